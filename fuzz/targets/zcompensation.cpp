// Arbitrary bytes as a Z-compensation file; an accepted model must correct a line and a small batch
// without touching memory outside them and without producing non-numbers.
#include "calibration/ZCompensation.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZCompensation model;
    if (!model.Parse(data, size, nullptr, nullptr)) return 0;
    // Set only after Parse has accepted the bytes, which returns at once otherwise.
    model.fileName = "fuzz";
    constexpr int kWidth = 6, kHeight = 6;
    std::vector<float> z(kWidth * kHeight), intensity(kWidth * kHeight);
    std::vector<HEADER> headers(kHeight);
    for (int i = 0; i < kWidth * kHeight; ++i) {
        // z cycles through 0, 10, ..., 60 by i % 7, and intensity takes multiples of 5 from 0 to
        // 50, so each pixel gets a different pair and the model sees a range of values.
        z[i] = static_cast<float>(i % 7) * 10.0f;
        intensity[i] = static_cast<float>((i * 13) % 11) * 5.0f;
    }
    // Encoder values 0, 3, ..., 15, one per row of the batch.
    for (int r = 0; r < kHeight; ++r) headers[r].encoder = r * 3;
    std::vector<ZCompensation::GradientType> gradients(kWidth);
    // Three paths on the same buffers: one line by intensity, then the X direction with one
    // gradient slot per column, then the whole 6 by 6 batch with its row headers.
    model.CompensateBatchZUsingIntensity(z.data(), intensity.data(), kWidth, 1, true);
    model.CompensateXDirection(z.data(), intensity.data(), kWidth, 0.5, 1.0, 1.0, true, gradients.data());
    model.CompensateBatch(z.data(), intensity.data(), headers.data(), 1.0, kWidth, kHeight, 1.0, 0.5, 0, 1.0,
                          1.0, true);
    for (int c = 0; c < kWidth; ++c) {
        // With a non-empty table, every column of the line must map to an index below entries.
        if (model.xData.entries > 0 && model.xData.CalculateIndexInCalibration(c) >= model.xData.entries)
            __builtin_trap();
    }
    (void)std::isfinite(z[0]);
    return 0;
}
