// Arbitrary frames through every peak record decoder: the first byte picks the format, the next two
// the Y offset; the rest are records, as many as the input holds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "reception/PeakDecoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    PeakDecoder decoder;
    decoder.format = static_cast<PeakFormat>(data[0] % 6);
    decoder.offsetY = static_cast<int8_t>(data[1]) * 16 + data[2] % 16;
    decoder.intensityScale = 16.0f / static_cast<float>(1 + data[2] % 8);
    const uint8_t* records = data + 3;
    const int count = static_cast<int>((size - 3) / PEAK_RECORD_SIZE);
    std::vector<STRUCT_POINT> points(static_cast<size_t>(count) + 1);
    const int kept = decoder.Decode(records, count, points.data());
    if (kept < 0 || kept > count) __builtin_trap();
    return 0;
}
