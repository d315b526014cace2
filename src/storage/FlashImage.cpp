/*
 * Encodes and decodes the little-endian byte layouts kept in sensor storage: the user flash
 * record, whose 8-byte header holds the payload length and then the padding, with its total
 * rounded up to 512 bytes, and the calibration image. The image is the 9-byte tag, then version,
 * sensor type, nine time fields from version 3 on, an X block and a Z block each led by its
 * degree, and an optional NUL-ended serial number. EncodeImage and DecodeImage share these offsets
 * (version at 9, type at 13, blocks at 17 or 53), so a change to one must be made in both.
 * CalibrationText turns a decoded block into the text of a calibration file.
 */
#include "storage/FlashImage.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace flash {
namespace {

// Little-endian whatever the host: byte k holds bits 8k to 8k+7, so 0x01020304 is stored as 04 03
// 02 01, the order GetU32 reads back.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void PutI32(std::vector<uint8_t>& out, int32_t v) {
    PutU32(out, static_cast<uint32_t>(v));
}
// memcpy takes the double's bits without breaking aliasing rules; the 8 bytes then go out least
// significant first, matching GetDouble.
void PutDouble(std::vector<uint8_t>& out, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(bits >> (8 * k)));
}
uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
int32_t GetI32(const uint8_t* p) {
    return static_cast<int32_t>(GetU32(p));
}
double GetDouble(const uint8_t* p) {
    uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits |= static_cast<uint64_t>(p[k]) << (8 * k);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

// Reads one block at *offset; every bound is checked before anything is kept. kFiles keeps the
// coefficients and ends at a count of 0 or less; kInfo only skips the block and ends at a negative
// count (an empty block, as written without calibration files, is stepped over).
enum class Block { kRead, kEnded, kBeyond, kTooLarge };
Block ReadBlock(const uint8_t* data, size_t length, size_t* offset, int lines, ImageRead mode,
                CalibrationBlock* block) {
    // Subtracting first keeps the test from wrapping; the callers keep offset at or below length,
    // since DecodeImage starts at 17 or 53 with at least 100 bytes.
    if (length - *offset < 4) return Block::kBeyond;
    block->degree = GetI32(data + *offset);
    *offset += 4;
    // A degree of 0 ends the blocks only in kFiles; in kInfo it gives count 0 and bytes 0, so the
    // block is read as empty and offset moves just past its count.
    if (block->degree < 0 || (block->degree == 0 && mode == ImageRead::kFiles)) return Block::kEnded;
    // Degree times lines in 64 bits: 5 coefficients over 2048 lines gives 10240, the most kFiles
    // accepts, while 6 would give 12288 and kTooLarge.
    const int64_t count = static_cast<int64_t>(block->degree) * lines;
    if (mode == ImageRead::kFiles && count > kMaxTableCoefficients) return Block::kTooLarge;
    const uint64_t bytes = static_cast<uint64_t>(count) * 8;
    // Compared with the bytes left rather than offset plus bytes, so no sum can overflow; the
    // coefficients are resized only after this passes.
    if (bytes > length - *offset) return Block::kBeyond;
    if (mode == ImageRead::kFiles) {
        block->coefficients.resize(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) block->coefficients[i] = GetDouble(data + *offset + i * 8);
    }
    *offset += static_cast<size_t>(bytes);
    return Block::kRead;
}

}  // namespace

std::optional<RecordLayout> LayoutRecord(uint64_t length) {
    uint64_t total = length + kRecordHeaderSize;
    uint32_t padding = 0;
    // Example: a 1000-byte payload gives 1008, 1008 % 512 = 496, padding 16, total 1024; a
    // 504-byte payload gives exactly 512 and no padding.
    if (total % kChunkSize != 0) {
        padding = static_cast<uint32_t>(kChunkSize - total % kChunkSize);
        total += padding;
    }
    // The user flash is 400 chunks, so the largest payload that fits is 204792 bytes with no
    // padding.
    if (total > kUserFlashSize) return std::nullopt;
    return RecordLayout{total, padding};
}

std::vector<uint8_t> BuildRecord(const uint8_t* payload, uint32_t length) {
    const std::optional<RecordLayout> layout = LayoutRecord(length);
    if (!layout) return {};
    std::vector<uint8_t> record;
    record.reserve(layout->total);
    PutU32(record, length);
    PutU32(record, layout->padding);
    if (length > 0) record.insert(record.end(), payload, payload + length);
    record.resize(layout->total, 0);
    return record;
}

uint64_t RecordTotal(const uint8_t* header, uint32_t* length, uint32_t* padding) {
    *length = GetU32(header);
    *padding = GetU32(header + 4);
    // Each part is widened before the sum, so even two maximal 32-bit fields add up without
    // wrapping; the caller compares the result with what it can hold.
    return kRecordHeaderSize + uint64_t{*length} + uint64_t{*padding};
}

std::vector<uint8_t> EncodeImage(const CalibrationImage& image) {
    std::vector<uint8_t> out(kImageTag, kImageTag + sizeof kImageTag);
    PutI32(out, image.version);
    PutI32(out, image.sensorType);
    // The time fields are written only from version 3 on, matching the offset of 53 that
    // DecodeImage uses for the blocks then.
    if (image.version >= 3)
        for (int32_t v : image.time) PutI32(out, v);
    bool empty = true;
    for (const CalibrationBlock* block : {&image.x, &image.z}) {
        PutI32(out, block->degree);
        for (double c : block->coefficients) PutDouble(out, c);
        empty = empty && block->degree <= 0;
    }
    // Example: no blocks and serial "S123" give 9+4+4+36+4+4 = 61 bytes, plus 5 for the serial and
    // NUL, 66, padded to 100; DecodeImage in kInfo steps over both empty blocks and finds the
    // serial at offset 61.
    if (image.hasSerial && !image.serial.empty()) {
        const size_t n = std::min(image.serial.size(), kMaxSerialLength);
        out.insert(out.end(), image.serial.begin(), image.serial.begin() + static_cast<ptrdiff_t>(n));
        out.push_back(0);
        // Readers want 100 bytes before they look past the write time.
        if (empty && out.size() < kMinImageWithBlocks) out.resize(kMinImageWithBlocks, 0);
    }
    return out;
}

CameraStatus DecodeImage(const uint8_t* data, size_t length, int xLines, int zLines, ImageRead mode,
                         CalibrationImage* image) {
    *image = CalibrationImage{};
    // 56 bytes cover the tag, version, type and the nine time fields ending at 53, so every read
    // up to there is in bounds.
    if (data == nullptr || length < 56 || std::memcmp(data, kImageTag, sizeof kImageTag) != 0)
        return CS_NO_SENSOR_DATA;
    image->version = GetI32(data + 9);
    // The version is stored before it is refused, which lets GetSensorInfoFromFlash report an
    // unsupported version by reading image->version.
    if (image->version >= 4) return CS_NO_SENSOR_DATA;
    image->sensorType = GetI32(data + 13);
    size_t offset = 17;
    if (image->version >= 3) {
        image->hasTime = true;
        for (int k = 0; k < 9; ++k) image->time[k] = GetI32(data + 17 + 4 * k);
        offset = 53;
    }
    // Checked after the time is read, so a short image still hands its version and time to the
    // caller while reporting no data.
    if (length < kMinImageWithBlocks) return CS_NO_SENSOR_DATA;
    if (xLines < 0 || zLines < 0) return CS_CALIBRATION_INVALID;
    const Block x = ReadBlock(data, length, &offset, xLines, mode, &image->x);
    if (mode == ImageRead::kFiles) {
        if (x == Block::kBeyond || x == Block::kTooLarge) return CS_CALIBRATION_INVALID;
        if (x == Block::kEnded) return CS_SUCCESS;
        const Block z = ReadBlock(data, length, &offset, zLines, mode, &image->z);
        if (z == Block::kBeyond || z == Block::kTooLarge) return CS_CALIBRATION_INVALID;
        if (z == Block::kEnded) return CS_SUCCESS;
    } else {
        // In kInfo a block that does not fit means no data rather than an invalid calibration, and
        // kTooLarge cannot arise there.
        if (x == Block::kBeyond) return CS_NO_SENSOR_DATA;
        if (x == Block::kEnded) return CS_SUCCESS;
        // A Z block reaching the end leaves no room for a serial number.
        if (ReadBlock(data, length, &offset, zLines, mode, &image->z) != Block::kRead) return CS_SUCCESS;
    }
    if (offset < length) {
        const char* text = reinterpret_cast<const char*>(data + offset);
        // strnlen bounds the serial by the bytes left and by 63, so a serial with no NUL is cut at
        // whichever comes first.
        const size_t n = strnlen(text, std::min(length - offset, kMaxSerialLength));
        image->hasSerial = true;
        image->serial.assign(text, n);
    }
    return CS_SUCCESS;
}

std::string FormatImageTime(const std::array<int32_t, 9>& time) {
    std::tm tm{};
    tm.tm_sec = time[0];
    tm.tm_min = time[1];
    tm.tm_hour = time[2];
    tm.tm_mday = time[3];
    tm.tm_mon = time[4];
    tm.tm_year = time[5];
    tm.tm_wday = time[6];
    tm.tm_yday = time[7];
    tm.tm_isdst = time[8];
    char text[64] = {};
    // strftime returns 0 when the text does not fit or is empty, and an empty string is returned
    // then; %Y and %m print tm_year + 1900 and tm_mon + 1, so the stored fields are raw struct tm
    // values.
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) return {};
    return text;
}

std::string CalibrationText(const CalibrationBlock& block, int lines, int sensorType,
                            const std::string& identifier) {
    std::string text;
    text.reserve(static_cast<size_t>(lines) * (16 + 28 * static_cast<size_t>(block.degree)));
    char number[64];
    for (int j = 0; j < lines; ++j) {
        text += std::to_string(j);
        for (int k = 0; k < block.degree; ++k) {
            std::snprintf(number, sizeof number, ";%.18f",
                          block.coefficients[static_cast<size_t>(j) * block.degree + k]);
            text += number;
        }
        text += '\n';
    }
    text += std::to_string(sensorType) + "\n" + identifier + "\n";
    return text;
}

}  // namespace flash
