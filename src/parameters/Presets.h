// Peak-detection presets: the filter lengths and threshold chosen for a material and a sensitivity.
#pragma once

#include "yoxa/yoxa.h"

class CImageReception;

struct PeakPreset {
    int firLength;               // peak_fir_length
    int averageFirLength;        // peak_aver_fir_length
    int signalDetectionLength;   // signal_detection_filter_length
    int averageIntensityLength;  // peak_average_intensity_filter_length
    int threshold;               // peak_treshold
};

namespace presets {

// The filter length that covers the thinnest layer: the smallest even length above round(t / h), 2 to
// 16. t is the thinnest layer and h the height of one pixel row, both in micrometres. 12 when either
// is not a positive finite number (no thickness, or no usable calibration).
CameraStatus FilterLengthForLayer(double thinnest, double pixelHeight, int* length);

// The preset of a material and sensitivity; n is the layer filter length of material 2. 14 for a
// material without a preset.
CameraStatus Choose(int material, int sensitivity, int n, PeakPreset* preset);

}  // namespace presets

class SetParams {
public:
    // Chooses and writes the preset of the camera in slot index through the integer set.
    static CameraStatus SetPeakDetectionParameters(CImageReception& reception, int index,
                                                   MaterialType material, DetectionSensitivity sensitivity);
};
