// Arbitrary bytes as a temperature drift file: the model is read for a sensor type and evaluated.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "calibration/Drift.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view json(reinterpret_cast<const char*>(data), size);
    for (int type : {2450, 730}) {
        Drift drift;
        if (drift.Parse(json, type)) {
            if (drift.TemperaturePolynomial.size() > Drift::kMaxCoefficients) __builtin_trap();
            if (!(drift.MinTemperature <= drift.MaxTemperature)) __builtin_trap();
            volatile double value = drift.Calculate(40.0);
            (void)value;
        }
    }
    return 0;
}
