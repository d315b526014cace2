// Arbitrary bytes as a user flash record and as the calibration image it carries: both readers, in
// both modes, for the sensor sizes served and for a tiny one that lets blocks and serials be reached.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "storage/FlashImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 8) {
        uint32_t length = 0, padding = 0;
        const uint64_t total = flash::RecordTotal(data, &length, &padding);
        if (total < 8) __builtin_trap();
    }
    const int sizes[][2] = {{1088, 2048}, {1400, 2048}, {2, 3}, {0, 0}};
    for (const auto& s : sizes) {
        for (flash::ImageRead mode : {flash::ImageRead::kFiles, flash::ImageRead::kInfo}) {
            flash::CalibrationImage image;
            const CameraStatus status = flash::DecodeImage(data, size, s[0], s[1], mode, &image);
            if (status != CS_SUCCESS) continue;
            if (image.serial.size() > flash::kMaxSerialLength) __builtin_trap();
            if (mode == flash::ImageRead::kFiles) {
                if (image.x.degree > 0 && image.x.coefficients.size() !=
                                              static_cast<size_t>(image.x.degree) * static_cast<size_t>(s[0]))
                    __builtin_trap();
                if (image.x.coefficients.size() > flash::kMaxTableCoefficients ||
                    image.z.coefficients.size() > flash::kMaxTableCoefficients)
                    __builtin_trap();
            }
        }
    }
    return 0;
}
