// Arbitrary bytes as an intensity calibration file; a file that is accepted must give factors for
// every pixel, inside the table and beyond it.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "calibration/EvaluateIntensity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EvaluateIntensity evaluator;
    if (!evaluator.Parse(data, size, nullptr, nullptr)) return 0;
    if (!evaluator.IsValid()) __builtin_trap();
    for (float c : {-5.0f, 0.0f, 1e9f, NAN}) {
        for (float r : {-5.0f, 0.0f, 1e9f, NAN}) {
            const float f = evaluator.FactorAt(c, r);
            if (!std::isfinite(f) || f <= 0.0f) __builtin_trap();
        }
    }
    return 0;
}
