// Per-layer parameters and the peak-detection presets derived from the thinnest layer.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "calibration/UnitConverter.h"
#include "calibration/ZCalibration.h"
#include "logging/Log.h"
#include "parameters/LayerLists.h"
#include "parameters/ParameterDispatch.h"
#include "parameters/Presets.h"
#include "profile/ProfileHandler.h"
#include "reception/ImageReception.h"

namespace {

// True only for a non-null name that stringCompare reports equal to expected. A null name never
// matches, so each setter and getter falls through to its unknown-parameter status.
bool Is(const char* name, std::string_view expected) {
    return name != nullptr && CImageReception::stringCompare(name, std::string(expected)) == 0;
}

// The first layer set of a list gives it all kMaxLayers entries, the others holding the filler.
template <typename T>
void StoreAt(std::vector<T>& list, int layer, T value, T filler) {
    // Lists only grow here. Once a list holds kMaxLayers entries the check is false and later sets
    // overwrite one entry. Example: setting layer 3 first on an empty thickness list gives
    // kMaxLayers entries, all 0.0f except entry 3. LayerSet has already kept layer below
    // kMaxLayers.
    if (list.size() < static_cast<size_t>(kMaxLayers)) list.resize(kMaxLayers, filler);
    list[layer] = value;
}

template <typename T, typename Out>
CameraStatus ReadAt(const std::vector<T>& list, int layer, Out* value) {
    // A list never set is empty, so any layer of it fails with CS_UNKNOWN_PARAMETER rather than
    // reading a filler. After the first set, every layer below kMaxLayers reads back, with unset
    // ones holding the filler.
    if (layer < 0 || static_cast<size_t>(layer) >= list.size()) return CS_UNKNOWN_PARAMETER;
    *value = static_cast<Out>(list[layer]);
    return CS_SUCCESS;
}

}  // namespace

void ApplyLayerLists(const LayerLists& lists, ProfileHandler& handler) {
    // Each list goes with its own length. A list never set reaches the handler with a count of 0,
    // and lists of different lengths are handed over as they are.
    auto count = [](const auto& list) { return static_cast<int>(list.size()); };
    handler.SetLayerIntensityTypes(lists.layer_intensity_type.data(), count(lists.layer_intensity_type));
    handler.SetMinThicknesses(lists.layer_min_thickness.data(), count(lists.layer_min_thickness));
    handler.SetMaxThicknesses(lists.layer_max_thickness.data(), count(lists.layer_max_thickness));
    handler.SetRefractiveIndexes(lists.layer_refractive_index.data(), count(lists.layer_refractive_index));
}

namespace {

// Steps shared by both layer sets: camera, support and layer index.
template <typename F>
CameraStatus LayerSet(CImageReception& reception, char* camera, int layer, const char* name, const char* kind,
                      double value, F&& store) {
    // Checks run in a fixed order: unknown camera, then a name the camera does not support, then a
    // layer outside 0 to kMaxLayers-1. A null name counts as unsupported because supported stays
    // false. Only after all three does store run, and store matches the name itself.
    int index;
    if (reception.GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    bool supported = false;
    if (name != nullptr) reception.GetParameterSupport(index, name, &supported);
    if (!supported) {
        YLOG(TRACE) << "Camera#" << index << " Parameter " << (name != nullptr ? name : "")
                    << " is not supported.";
        return CS_UNKNOWN_PARAMETER;
    }
    if (layer < 0 || layer >= kMaxLayers) {
        YLOG(TRACE) << "Camera#" << index << " LayerId " << layer << " is not supported.";
        return CS_OUT_OF_RANGE;
    }
    YLOG(DEBUG) << "Camera#" << index << " Set " << kind << " parameter " << name << ": " << value
                << " for layer " << layer;
    return store(*reception.GetCameraProperties(index));
}

}  // namespace

// A supported name other than layer_intensity_type passes every LayerSet check and is then refused
// here with CS_UNKNOWN_PARAMETER. Unset layers of this list hold 0.
CameraStatus CImageReception::SetLayerParameter(char* camera, int layer, const char* name, int value) {
    return LayerSet(*this, camera, layer, name, "int", value, [&](CamProperties& cam) {
        if (!Is(name, "layer_intensity_type")) return CS_UNKNOWN_PARAMETER;
        cam.layerLists.Update(
            [&](LayerLists& l) { StoreAt(l.layer_intensity_type, layer, int32_t{value}, 0); });
        return CS_SUCCESS;
    });
}

CameraStatus CImageReception::SetLayerParameter(char* camera, int layer, const char* name, float value) {
    return LayerSet(*this, camera, layer, name, "float", value, [&](CamProperties& cam) {
        // Non-finite values would reach the line processor's thickness arithmetic.
        if (!std::isfinite(value)) return CS_OUT_OF_RANGE;
        // Each name publishes its own new LayerLists through Update. Thickness fillers are 0.0f,
        // and the refractive index filler is 1.0. The float is widened to double for the index
        // list.
        if (Is(name, "layer_max_thickness")) {
            cam.layerLists.Update([&](LayerLists& l) { StoreAt(l.layer_max_thickness, layer, value, 0.0f); });
        } else if (Is(name, "layer_min_thickness")) {
            cam.layerLists.Update([&](LayerLists& l) { StoreAt(l.layer_min_thickness, layer, value, 0.0f); });
        } else if (Is(name, "layer_refractive_index")) {
            cam.layerLists.Update(
                [&](LayerLists& l) { StoreAt(l.layer_refractive_index, layer, double{value}, 1.0); });
        } else {
            return CS_UNKNOWN_PARAMETER;
        }
        return CS_SUCCESS;
    });
}

// A null out pointer gives CS_OUT_OF_RANGE before the name is checked. The read uses one snapshot,
// so a concurrent Update cannot change the list between the range check and the read.
CameraStatus CImageReception::GetLayerParameter(char* camera, int layer, const char* name, int* value) {
    return ForCamera(camera, [&](int, CamProperties& cam) {
        if (value == nullptr) return CS_OUT_OF_RANGE;
        if (!Is(name, "layer_intensity_type")) return CS_UNKNOWN_PARAMETER;
        return ReadAt(cam.layerLists.Snapshot()->layer_intensity_type, layer, value);
    });
}

CameraStatus CImageReception::GetLayerParameter(char* camera, int layer, const char* name, float* value) {
    return ForCamera(camera, [&](int, CamProperties& cam) {
        if (value == nullptr) return CS_OUT_OF_RANGE;
        // One snapshot serves whichever list the name picks. The refractive index is stored as
        // double and narrowed to float on return.
        const auto lists = cam.layerLists.Snapshot();
        if (Is(name, "layer_max_thickness")) return ReadAt(lists->layer_max_thickness, layer, value);
        if (Is(name, "layer_min_thickness")) return ReadAt(lists->layer_min_thickness, layer, value);
        if (Is(name, "layer_refractive_index")) return ReadAt(lists->layer_refractive_index, layer, value);
        return CS_UNKNOWN_PARAMETER;
    });
}

// ---------------------------------------------------------------- peak-detection presets

CameraStatus presets::FilterLengthForLayer(double thinnest, double pixelHeight, int* length) {
    // Zero, negative, infinite or NaN inputs give CS_UNKNOWN_PARAMETER and leave length untouched.
    if (!std::isfinite(thinnest) || thinnest <= 0.0 || !std::isfinite(pixelHeight) || pixelHeight <= 0.0)
        return CS_UNKNOWN_PARAMETER;
    const double rows = std::round(thinnest / pixelHeight);  // halves away from zero
    // The length is the first even m from 2 to 14 that exceeds the rounded row count, else 16.
    // Example: a 10 µm layer over 3 µm rows is 3.33 rows, which rounds to 3, so n is 4. A value of
    // 1.4 rounds to 1 and gives 2, and 14 rows or more give 16.
    int n = 16;
    for (int m = 2; m <= 14; m += 2) {
        if (rows < m) {
            n = m;
            break;
        }
    }
    *length = n;
    return CS_SUCCESS;
}

CameraStatus presets::Choose(int material, int sensitivity, int n, PeakPreset* preset) {
    const bool sensitive = sensitivity == SENSITIVITY_ALTERNATIVE;
    // Any sensitivity other than SENSITIVITY_ALTERNATIVE uses threshold 17; the alternative uses
    // 10.
    const int threshold = sensitive ? 10 : 17;
    // Materials 0 and 1 have fixed lengths and ignore n. Material 2 uses n everywhere except the
    // signal detection length, which drops to 2 when sensitive. Fields go in PeakPreset order:
    // fir, average fir, signal detection, average intensity, threshold.
    switch (material) {
        case MATERIAL_0:
            *preset = sensitive ? PeakPreset{16, 2, 2, 16, threshold} : PeakPreset{16, 16, 16, 16, threshold};
            return CS_SUCCESS;
        case MATERIAL_1:
            *preset = PeakPreset{10, 10, 10, 2, threshold};
            return CS_SUCCESS;
        case MATERIAL_2:
            *preset = PeakPreset{n, n, sensitive ? 2 : n, n, threshold};
            return CS_SUCCESS;
        default:
            return CS_WRONG_TYPE;
    }
}

namespace {

// The height in micrometres of one sensor row at the zero height of the calibration's middle column.
CameraStatus PixelHeightAtZero(CamProperties& cam, double* height) {
    // Without a Z calibration table no row height can be found, so material 2 gets no preset.
    const auto table = cam.zCalibration.Get();
    if (!table) {
        YLOG(ERROR) << "SetPeakDetectionParameters failed. Z calibration is not set.";
        return CS_UNKNOWN_PARAMETER;
    }
    // offset and width start at 0 and 2048 and are passed to GetXWindow for the sensor type. The
    // column is the middle of that window, e.g. 0 + 2048 / 2 = 1024.
    int offset = 0;
    int width = 2048;
    table->GetXWindow(cam.sensor_type, offset, width);
    const int column = offset + width / 2;
    const int row = table->GetHeightZeroPosition(column);
    // Two points in one column, at the zero-height row and the row after it, are scaled together.
    // Their z difference in micrometres is the height of one row there.
    STRUCT_POINT points[2] = {};
    points[0].x = points[1].x = static_cast<float>(column);
    points[0].z = static_cast<float>(row);
    points[1].z = static_cast<float>(row + 1);
    int count = 2;
    UnitConverter::ScaleToUm(cam.sensor_type, points, &count, cam);
    // A row outside the calibrated area gives no height.
    if (count != 2) return CS_UNKNOWN_PARAMETER;
    *height = static_cast<double>(std::fabs(points[1].z - points[0].z));
    return CS_SUCCESS;
}

}  // namespace

CameraStatus SetParams::SetPeakDetectionParameters(CImageReception& reception, int index,
                                                   MaterialType material, DetectionSensitivity sensitivity) {
    CamProperties& cam = *reception.GetCameraProperties(index);
    // n stays 0 for materials 0 and 1, whose presets ignore it. Only material 2 needs the layer
    // thicknesses and the calibration.
    int n = 0;
    if (material == MATERIAL_2) {
        const auto lists = cam.layerLists.Snapshot();
        // Layers never set hold the filler 0, which is no thickness.
        float thinnest = 0.0f;
        // Takes the smallest positive minimum thickness; e.g. [0, 25, 12, 0, ...] gives 12. A list
        // never set is empty and leaves thinnest at 0.
        for (float t : lists->layer_min_thickness) {
            if (t > 0.0f && (thinnest == 0.0f || t < thinnest)) thinnest = t;
        }
        if (thinnest == 0.0f) {
            YLOG(ERROR) << "SetPeakDetectionParameters failed. Minimum layer thickness is not given.";
            return CS_UNKNOWN_PARAMETER;
        }
        double pixelHeight = 0.0;
        CameraStatus status = PixelHeightAtZero(cam, &pixelHeight);
        if (status != CS_SUCCESS) return status;
        status = presets::FilterLengthForLayer(thinnest, pixelHeight, &n);
        if (status != CS_SUCCESS) {
            YLOG(ERROR) << "SetPeakDetectionParameters failed. Pixel height " << pixelHeight
                        << " is not usable.";
            return status;
        }
    }
    PeakPreset preset{};
    // Choose fails only for a material without a preset.
    if (presets::Choose(material, sensitivity, n, &preset) != CS_SUCCESS) return CS_WRONG_TYPE;

    char id[18] = {};
    FormatCameraId(cam.mac, id, sizeof(id));
    // peak_fir_length and peak_treshold are always written. The two newer filter names are written
    // together when peak_average_intensity_filter_length is supported. Otherwise
    // peak_aver_fir_length is written if supported, and if not, neither is.
    reception.SetParameter(id, "peak_fir_length", preset.firLength);
    bool supported = false;
    reception.GetParameterSupport(index, "peak_average_intensity_filter_length", &supported);
    if (supported) {
        reception.SetParameter(id, "signal_detection_filter_length", preset.signalDetectionLength);
        reception.SetParameter(id, "peak_average_intensity_filter_length", preset.averageIntensityLength);
    } else if (reception.GetParameterSupport(index, "peak_aver_fir_length", &supported), supported) {
        reception.SetParameter(id, "peak_aver_fir_length", preset.averageFirLength);
    }
    reception.SetParameter(id, "peak_treshold", preset.threshold);
    return CS_SUCCESS;
}

CameraStatus CImageReception::SetPeakDetectionParameters(char* camera, MaterialType material,
                                                         DetectionSensitivity sensitivity) {
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    return SetParams::SetPeakDetectionParameters(*this, index, material, sensitivity);
}
