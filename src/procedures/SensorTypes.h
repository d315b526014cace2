// What the procedures know of a sensor type.
#pragma once

#include <cstdint>

// The height a sensor type is handled with: the rows an intensity calibration asks of the window, and
// the range of heights the K-factor maps span. 0 for a type the procedures do not know.
inline int SensorTypeHeight(int64_t type) {
    switch (type) {
        case 731: return 1100;
        case 2450: return 2800;
        case 2451:
        case 2470: return 3000;
        case 3150:
        case 3170: return 5500;
        default: return 0;
    }
}
