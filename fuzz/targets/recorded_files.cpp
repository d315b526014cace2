// Arbitrary files through the readers of the virtual camera: the first byte picks the reader (PCD, or a
// text point file with the byte as separator); the rest is the file.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "virtualcamera/RecordedFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] == 'P') {
        virtualcamera::PcdCloud cloud;
        std::string error;
        const bool ok = virtualcamera::ParsePcd(file, &cloud, &error);
        // Never more points than whole records in the file, every frame non-empty, every point finite.
        if (cloud.points.size() > file.size() / virtualcamera::kPcdRecordBytes) __builtin_trap();
        if (!ok && (!cloud.points.empty() || error.empty())) __builtin_trap();
        for (size_t f = 0; f < cloud.FrameCount(); ++f) {
            if (cloud.FrameAt(f).empty()) __builtin_trap();
        }
        for (const STRUCT_POINT& p : cloud.points) {
            if (!std::isfinite(p.x) || !std::isfinite(p.z)) __builtin_trap();
        }
        return 0;
    }
    const virtualcamera::Frame points = virtualcamera::ParseTextPoints(file, static_cast<char>(data[0]));
    for (const STRUCT_POINT& p : points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.z) || !std::isfinite(p.intensity)) __builtin_trap();
    }
    return 0;
}
