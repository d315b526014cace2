// The byte layouts of sensor storage: the user flash record (length and padding header, 512-byte
// chunks) and the calibration image carried as its payload. Pure functions, so that the readers can be
// fuzzed and tested without a sensor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "yoxa/yoxa.h"

namespace flash {

constexpr uint64_t kUserFlashSize = 204800;
constexpr uint64_t kRecordHeaderSize = 8;
constexpr uint64_t kChunkSize = 512;
// The largest payload a record can carry.
constexpr uint64_t kMaxPayload = kUserFlashSize - kRecordHeaderSize;

struct RecordLayout {
    uint64_t total;    // header, payload and padding: a multiple of 512
    uint32_t padding;  // dummy bytes after the payload
};

// The layout of a record carrying `length` payload bytes; nullopt when it exceeds the user flash.
std::optional<RecordLayout> LayoutRecord(uint64_t length);
// The whole record: header, payload, zero padding.
std::vector<uint8_t> BuildRecord(const uint8_t* payload, uint32_t length);
// The total size a record header announces, computed in 64 bits so that no header can wrap.
uint64_t RecordTotal(const uint8_t* header, uint32_t* length, uint32_t* padding);

// --- calibration image ---

constexpr char kImageTag[9] = {'@', 'Q', 'V', '&', 'R', 'Z', 'T', '#', '\0'};
constexpr int32_t kImageVersion = 3;
// One table of coefficients (degree x lines) may hold at most this many values.
constexpr int64_t kMaxTableCoefficients = 10240;
constexpr size_t kMaxSerialLength = 63;
// An image shorter than this carries no calibration block a reader would accept.
constexpr size_t kMinImageWithBlocks = 100;

struct CalibrationBlock {
    int32_t degree = 0;                // coefficients per line; 0 or less ends the image's blocks
    std::vector<double> coefficients;  // line x degree + k
};

struct CalibrationImage {
    int32_t version = kImageVersion;
    int32_t sensorType = -1;
    bool hasTime = false;
    std::array<int32_t, 9> time{};  // struct tm fields, UTC
    CalibrationBlock x;
    CalibrationBlock z;
    bool hasSerial = false;
    std::string serial;
};

// The version-3 image. Blocks of degree 0 are written as an empty block (just the count) so that the
// serial number after them is found again; such an image is padded with NULs to 100 bytes.
std::vector<uint8_t> EncodeImage(const CalibrationImage& image);

enum class ImageRead {
    kFiles,  // the whole image for writing calibration files
    kInfo,   // only the descriptive part: blocks are skipped, not kept
};

// Parses an image of xLines X lines and zLines Z lines. Every bound is checked before anything is
// kept: 29 when it is no image (short, no tag, unknown version, not enough data), 23 when a block
// does not fit the payload or the coefficient buffer; 0 otherwise. With kFiles a block of degree 0
// or less ends the image (blocks after it and the serial are not read).
CameraStatus DecodeImage(const uint8_t* data, size_t length, int xLines, int zLines, ImageRead mode,
                         CalibrationImage* image);

// "%Y-%m-%d %H:%M:%S" of the image's time fields.
std::string FormatImageTime(const std::array<int32_t, 9>& time);

// One calibration table as calibration text: "j;c0;...;cD-1" per line (18 decimals), then the
// sensor type line and the identifier line.
std::string CalibrationText(const CalibrationBlock& block, int lines, int sensorType,
                            const std::string& identifier);

}  // namespace flash
