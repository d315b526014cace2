// Readers of the recorded point files the virtual camera plays: text point files (one frame per file) and
// binary PCD files (one frame per run of equal y). They work on bytes in memory, never throw, and read
// numbers the same way under every locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "yoxa/yoxa.h"

namespace virtualcamera {

using Frame = std::vector<STRUCT_POINT>;

// Intensity of every point played from a PCD file: the files carry no intensity the sensor would give.
inline constexpr float kPcdIntensity = 128.0f;
// Consecutive PCD points whose y differ by more than this belong to different frames.
inline constexpr double kPcdFrameTolerance = 0.0001;

// The fields between separators, including empty ones and the text after the last separator.
std::vector<std::string_view> Split(std::string_view line, char separator);

// Reads a decimal number the way the C library does in the "C" locale: leading blanks and a sign allowed,
// reading stops at the first character that cannot belong to the number. False when the field holds no
// number or the number is not finite.
bool ParseNumber(std::string_view field, double* value);

// Points of a text point file: lines "x<sep>z<sep>intensity"; a line containing "X [mm]" switches the
// rest of the file to millimetres (x and z times 1000). Lines with another field count, a field without a
// number or a value that is not finite as float are skipped.
Frame ParseTextPoints(std::string_view text, char separator);

// The frames of a binary PCD file, kept as one run of points and the index where each frame starts.
struct PcdCloud {
    std::vector<STRUCT_POINT> points;
    std::vector<size_t> starts;

    size_t FrameCount() const { return starts.size(); }
    Frame FrameAt(size_t frame) const;
    void Clear() {
        points.clear();
        starts.clear();
    }
};

// A PCD header may be no longer than this, and none of its lines longer than kPcdMaxLine.
inline constexpr size_t kPcdMaxHeader = 64 * 1024;
inline constexpr size_t kPcdMaxLine = 4096;
// Only records of x, y, z and one more 4-byte value are played.
inline constexpr size_t kPcdRecordBytes = 16;

// Parses a whole PCD file. Only "DATA binary" with x, y, z as the first three 4-byte floats of 16-byte
// records is accepted; otherwise false with the reason in *error. The point count of the header bounds
// what is read but never what is allocated; a partial last record and non-finite points are dropped.
bool ParsePcd(std::string_view bytes, PcdCloud* cloud, std::string* error);

}  // namespace virtualcamera
