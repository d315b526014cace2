// Float and double parameters: one row per name with its set and get, the plain float registers, and
// the HDR float names that fall back to their integer counterparts on sensors without them.
//
// Non-finite values are refused before anything else: a NaN would pass every range check below (all
// comparisons with it are false) and reach a register or a setting read by the processing threads.
#include <chrono>
#include <cmath>
#include <string_view>
#include <thread>

#include "calibration/UnitConverter.h"
#include "logging/Log.h"
#include "parameters/ParameterDispatch.h"
#include "reception/ImageReception.h"
#include "reception/LineOutput.h"
#include "transport/YoxaDll.h"

namespace {

using namespace std::chrono_literals;

// Fixed register numbers: the gain, float pulse width and interleave handlers use these, not the
// register MapParameter found for the name.
constexpr int kRegGain = 32;
constexpr int kRegPulseWidthFloat = 20092;
constexpr int kRegInterleave = 128;
// QvTarn sensors amplify at least twofold and need time to settle after a gain change.
constexpr float kQvTarnMinimumGain = 2.0f;
// Each QvTarn gain set blocks the caller this long after the write, whether or not the write
// succeeded.
constexpr auto kQvTarnGainSettle = 300ms;

// The arguments of one row handler, built per call by SetParameter or GetParameter. reg is
// MapParameter's register and only the family-register handlers use it. It holds references and
// lives only for that call.
struct FloatCall {
    CImageReception& reception;
    CamProperties& cam;
    int index;
    const char* name;
    int reg;
};

using FloatSet = CameraStatus (*)(FloatCall&, float);
using FloatGet = CameraStatus (*)(FloatCall&, float*);

// Rows are looked up by the name exactly as given, after MapParameter has accepted it and marked
// it custom.
struct FloatRow {
    std::string_view name;
    FloatSet set;  // null: the name is refused as not supported
    FloatGet get;  // null: unknown to the get (12)
};

CameraStatus WriteFloat(const CamProperties& cam, int reg, float value) {
    return ConvertReadWriteStatus(yoxaSetRegisterFloat(cam.cameraHandle, reg, &value));
}

// The result goes through a local, so a failed read leaves *value as the caller had it.
CameraStatus ReadFloat(const CamProperties& cam, int reg, float* value) {
    float read = 0.0f;
    CameraStatus status = ConvertReadWriteStatus(yoxaGetRegisterFloat(cam.cameraHandle, reg, &read));
    if (status == CS_SUCCESS) *value = read;
    return status;
}

// Stored settings, with the bounds of the names that have them (exclusive or inclusive as named).
template <auto Field>
CameraStatus Store(FloatCall& c, float value) {
    // Writes into the CamProperties member the pointer names; no register is touched.
    c.cam.*Field = value;
    return CS_SUCCESS;
}
// Whole-number bounds: floating-point template arguments are beyond some compilers we build with.
template <auto Field, int Low, int High>
CameraStatus StoreInclusive(FloatCall& c, float value) {
    // Example for interleavetargetintensity, bounds 0 and 255: 0 and 255 are stored, while 255.5
    // and -0.1 are refused.
    if (value < static_cast<float>(Low) || value > static_cast<float>(High)) return CS_OUT_OF_RANGE;
    return Store<Field>(c, value);
}
template <auto Field, int Low, int High>
CameraStatus StoreExclusive(FloatCall& c, float value) {
    // Example for fill_gap_x_max, bounds -1 and 18000: -0.5, 0 and 17999.9 are stored, while -1
    // and 18000 themselves are refused.
    if (!(value > static_cast<float>(Low) && value < static_cast<float>(High))) return CS_OUT_OF_RANGE;
    return Store<Field>(c, value);
}
template <auto Field>
CameraStatus Answer(FloatCall& c, float* value) {
    *value = static_cast<float>((c.cam.*Field).load());
    return CS_SUCCESS;
}

// Register-backed names that QVSkarvel sensors do not have; the support query decides first.
CameraStatus SetFamilyRegister(FloatCall& c, float value) {
    bool supported = false;
    CameraStatus status = c.reception.GetParameterSupport(c.index, c.name, &supported);
    // An unsupported name ends here with the support query's own status and no write.
    if (!supported) return status;
    const std::string_view name(c.name);
    // Only the two current names carry a range, 0 to 1 inclusive.
    if ((name == "pulse_current_middle" || name == "pulse_current_edges") &&
        !(value >= 0.0f && value <= 1.0f)) {
        YLOG(ERROR) << "Invalid current value";
        return CS_OUT_OF_RANGE;
    }
    // This comes after the range check, so a bad current on a QVSkarvel sensor still reports
    // CS_OUT_OF_RANGE.
    if (c.cam.familyIndex == FAMILY_QVSKARVEL) return CS_NOT_SUPPORTED;
    return WriteFloat(c.cam, c.reg, value);
}
CameraStatus GetFamilyRegister(FloatCall& c, float* value) {
    if (c.cam.familyIndex == FAMILY_QVSKARVEL) return CS_NOT_SUPPORTED;
    return ReadFloat(c.cam, c.reg, value);
}

CameraStatus SetGain(FloatCall& c, float value) {
    // QvTarn sensors take at least 2.0, so 1.5 is raised to 2.0 first. Changing their gain while
    // grabbing is refused with CS_NOT_ALLOWED, and gainValue stays as it was.
    const bool tarn = c.cam.family == FAMILY_QVTARN;
    if (tarn) {
        if (value < kQvTarnMinimumGain) {
            value = kQvTarnMinimumGain;
            YLOG(TRACE) << "Camera#" << c.index << " Minimum value 2.0 used for parameter " << c.name;
        }
        if (c.cam.grabbing) {
            YLOG(ERROR) << "Camera#" << c.index << " Set parameter " << c.name
                        << " not allowed when grabbing.";
            return CS_NOT_ALLOWED;
        }
    }
    // gainValue takes the value before the write, so a failed write still changes it.
    c.cam.gainValue = value;
    CameraStatus status = WriteFloat(c.cam, kRegGain, value);
    if (tarn) std::this_thread::sleep_for(kQvTarnGainSettle);
    return status;
}
CameraStatus GetGain(FloatCall& c, float* value) {
    // The cached gainValue follows only a successful read.
    CameraStatus status = ReadFloat(c.cam, kRegGain, value);
    if (status == CS_SUCCESS) c.cam.gainValue = *value;
    return status;
}

CameraStatus SetPulseWidth(FloatCall& c, float value) {
    // pulseWidth is stored whatever the write returns. Unlike the read, the write is tried on
    // every family.
    CameraStatus status = WriteFloat(c.cam, kRegPulseWidthFloat, value);
    c.cam.pulseWidth = value;
    return status;
}
CameraStatus GetPulseWidth(FloatCall& c, float* value) {
    if (c.cam.familyIndex == FAMILY_QVSKARVEL) return CS_NOT_SUPPORTED;
    CameraStatus status = ReadFloat(c.cam, kRegPulseWidthFloat, value);
    if (status == CS_SUCCESS) c.cam.pulseWidth = *value;
    return status;
}

// The line step: the step the line callback receives (the client's resolution when the lines are
// resampled, else the processors' own); without processors the client's resolution when set.
CameraStatus GetLineCallbackXres(FloatCall& c, float* value) {
    // Without line processors (step 0 or below), the client's resolution is answered when above
    // 0.01, else CS_UNKNOWN_ERROR. Example: resolution 0.05 gives 0.05, and resolution 0 gives the
    // error.
    const float resolution = c.cam.resample_line_x_resolution;
    const double step = c.cam.lineOutputStep;
    if (step <= 0.0) {
        if (resolution <= 0.01f) return CS_UNKNOWN_ERROR;
        *value = resolution;
        return CS_SUCCESS;
    }
    // The step the line callback receives.
    *value = ResamplesLines(resolution, step) ? resolution : static_cast<float>(step);
    return CS_SUCCESS;
}

// Exclusive bounds for the filter sizes and the gap: accepted values lie strictly between -1 and
// 18000, so 0 passes.
constexpr int kFilterLow = -1;
constexpr int kFilterHigh = 18000;

using P = CamProperties;
// Consulted only for names MapParameter marks custom. A row with a null set, or a name missing
// here, falls through to the support query: unsupported returns the query's status, supported
// gives CS_NOT_ALLOWED. A null get, or a missing name, gives CS_UNKNOWN_PARAMETER.
constexpr auto kFloatRows = dispatch::Table(std::
                                                to_array<FloatRow>({
                                                    {"gain", SetGain, GetGain},
                                                    {"reg_pulse_width_float", SetPulseWidth, GetPulseWidth},
                                                    {"interleavefactor",
                                                     [](FloatCall& c, float v) {
                                                         // The set goes through SetInterleaving, while the
                                                         // get reads the interleave register directly.
                                                         return c.reception.SetInterleaving(c.index, v);
                                                     },
                                                     [](FloatCall& c, float* v) {
                                                         return ReadFloat(c.cam, kRegInterleave, v);
                                                     }},
                                                    {"pulse_current_middle", SetFamilyRegister,
                                                     GetFamilyRegister},
                                                    {"pulse_current_edges", SetFamilyRegister,
                                                     GetFamilyRegister},
                                                    {"agc_gain", SetFamilyRegister, GetFamilyRegister},
                                                    {"agc_target", SetFamilyRegister, GetFamilyRegister},
                                                    {"trigger_debounce", SetFamilyRegister,
                                                     GetFamilyRegister},
                                                    // Write-only: the mirror origins follow the calibration
                                                    // and are not reported back.
                                                    {"flip_x_x0", Store<&P::flip_x_x0>, nullptr},
                                                    {"flip_z_z0", Store<&P::flip_z_z0>, nullptr},
                                                    {"interleavetargetintensity",
                                                     StoreInclusive<&P::interleavetargetintensity, 0, 255>,
                                                     Answer<&P::interleavetargetintensity>},
                                                    {"interleaveythreshold", Store<&P::interleaveythreshold>,
                                                     Answer<&P::interleaveythreshold>},
                                                    {"detect_missing_first_layer",
                                                     Store<&P::detect_missing_first_layer>,
                                                     Answer<&P::detect_missing_first_layer>},
                                                    {"detect_missing_first_layer_x",
                                                     Store<&P::detect_missing_first_layer_x>,
                                                     Answer<&P::detect_missing_first_layer_x>},
                                                    {"detect_missing_first_layer_min_length",
                                                     Store<&P::detect_missing_first_layer_min_length>,
                                                     Answer<&P::detect_missing_first_layer_min_length>},
                                                    {"clustering_distance_x",
                                                     Store<&P::clustering_distance_x>, Answer<&P::clustering_distance_x>},
                                                    {"clustering_distance_z",
                                                     Store<&P::clustering_distance_z>, Answer<&P::clustering_distance_z>},
                                                    {"cluster_minimum_length",
                                                     Store<&P::cluster_minimum_length>,
                                                     Answer<&P::cluster_minimum_length>},
                                                    {"fill_gap_x_max",
                                                     StoreExclusive<&P::fill_gap_x_max, kFilterLow,
                                                                    kFilterHigh>,
                                                     Answer<&P::fill_gap_x_max>},
                                                    {"resample_line_x_resolution",
                                                     Store<&P::resample_line_x_resolution>,
                                                     Answer<&P::resample_line_x_resolution>},
                                                    {"average_z_filter_size",
                                                     StoreExclusive<&P::average_z_filter_size, kFilterLow, kFilterHigh>,
                                                     Answer<&P::average_z_filter_size>},
                                                    {"average_intensity_filter_size",
                                                     StoreExclusive<&P::average_intensity_filter_size, kFilterLow, kFilterHigh>,
                                                     Answer<&P::average_intensity_filter_size>},
                                                    {"encoder_pulse_width",
                                                     Store<&P::encoder_pulse_width>, Answer<&P::encoder_pulse_width>},
                                                    {"z_compensation_threshold",
                                                     Store<&P::z_compensation_threshold>,
                                                     Answer<&P::z_compensation_threshold>},
                                                    {"z_compensation_x_bright_to_dark_mul",
                                                     Store<&P::z_compensation_x_bright_to_dark_mul>, Answer<&P::z_compensation_x_bright_to_dark_mul>},
                                                    {"z_compensation_x_dark_to_bright_mul",
                                                     Store<&P::z_compensation_x_dark_to_bright_mul>, Answer<&P::z_compensation_x_dark_to_bright_mul>},
                                                    {"z_compensation_y_bright_to_dark_mul",
                                                     Store<&P::z_compensation_y_bright_to_dark_mul>, Answer<&P::z_compensation_y_bright_to_dark_mul>},
                                                    {"z_compensation_y_dark_to_bright_mul",
                                                     Store<&P::z_compensation_y_dark_to_bright_mul>, Answer<&P::z_compensation_y_dark_to_bright_mul>},
                                                    {"line_callback_xres", nullptr, GetLineCallbackXres},
                                                    {"average_x_pixel_size", nullptr,
                                                     [](FloatCall& c, float* v) {
                                                         *v = static_cast<float>(
                                                             UnitConverter::CalculateAverageXPixelSize(
                                                                 c.cam));
                                                         // Both pixel sizes are computed from the camera's
                                                         // properties at each call and narrowed to float;
                                                         // they have no set.
                                                         return CS_SUCCESS;
                                                     }},
                                                    {"average_z_pixel_size", nullptr,
                                                     [](FloatCall& c, float* v) {
                                                         *v = static_cast<float>(
                                                             UnitConverter::CalculateAverageZPixelSize(
                                                                 c.cam));
                                                         return CS_SUCCESS;
                                                     }},
                                                }));

// The HDR float names and the integer names that stand in for them on sensors without float registers.
constexpr auto kHdrFloatNames = dispatch::Table(std::to_array<std::pair<std::string_view, const char*>>({
    {"hdr_kp1_pos_float", "hdr_kp1_pos"},
    {"hdr_kp2_pos_float", "hdr_kp2_pos"},
    {"hdr_vlow2_float", "hdr_vlow2"},
    {"hdr_vlow3_float", "hdr_vlow3"},
}));

// The integer name when the camera lacks the float one, else null.
const char* HdrIntegerStandIn(CImageReception& reception, char* camera, const char* name) {
    // The name is folded before lookup, so any letter case of a float HDR name matches. Example:
    // hdr_kp1_pos_float on a sensor without it gives hdr_kp1_pos.
    const auto* row = dispatch::Find(kHdrFloatNames, dispatch::FoldedName(name).View());
    if (row == nullptr) return nullptr;
    bool supported = false;
    // The query's status is ignored: a failed query leaves supported false, so the integer name is
    // used.
    reception.GetParameterSupport(camera, name, &supported);
    return supported ? nullptr : row->second;
}

// Halves away from zero; the value is finite, and the register takes 32 bits.
int RoundToInt(float value) {
    // Example: 2.5 gives 3, -2.5 gives -3, and 3e9 saturates to 2147483647. The float widens to
    // double exactly, and the comparisons run before the cast, so the cast always gets a value in
    // range.
    const double rounded = std::round(static_cast<double>(value));
    if (rounded >= 2147483647.0) return 2147483647;
    if (rounded <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(rounded);
}

bool IsLayerMinThickness(const char* name) {
    return dispatch::FoldedName(name).View() == "layer_min_thickness";
}

}  // namespace

CameraStatus CImageReception::SetParameter(char* camera, const char* name, float value) {
    if (!std::isfinite(value)) {
        YLOG(ERROR) << "Parameter " << (name != nullptr ? name : "") << " invalid value: " << value;
        return CS_OUT_OF_RANGE;
    }
    // Example: 12.5 for hdr_vlow2_float on a sensor without it sets hdr_vlow2 to 13.
    if (const char* integer = HdrIntegerStandIn(*this, camera, name)) {
        return SetParameter(camera, integer, RoundToInt(value));
    }
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    CamProperties& cam = cameras[index];
    YLOG(TRACE) << "Camera#" << index << " Set float parameter " << (name != nullptr ? name : "") << ": "
                << value;
    if (IsLayerMinThickness(name)) {
        // Any list of several layers is replaced by a single layer holding this value.
        cam.layerLists.Update([value](LayerLists& lists) { lists.layer_min_thickness.assign(1, value); });
        return CS_SUCCESS;
    }

    int type = 0;
    int reg = 0;
    bool custom = false;
    CameraStatus status;
    if (!MapParameter(name, &type, &reg, &custom, &status)) return status;
    // The set accepts any type carrying the float bit, while the get needs the type to equal it
    // exactly.
    if ((type & YOXA_PARAMETER_FLOAT) == 0) {
        YLOG(ERROR) << "Invalid param type, parameter: " << name << " is not float";
        return CS_WRONG_TYPE;
    }
    // Refused only after MapParameter and the type check have accepted the name.
    if (std::string_view(name) == "sensor_temperature") {
        YLOG(ERROR) << "Read only parameter";
        return CS_READ_ONLY;
    }
    if (!custom) {
        int result = yoxaSetRegisterFloat(cam.cameraHandle, reg, &value);
        // The pause follows the write even when it failed.
        RegisterSleep(index);
        return ConvertReadWriteStatus(result);
    }
    FloatCall call{*this, cam, index, name, reg};
    const FloatRow* row = dispatch::Find(kFloatRows, name);
    if (row != nullptr && row->set != nullptr) return row->set(call, value);

    // Reached for custom names with no set handler in kFloatRows.
    bool supported = false;
    status = GetParameterSupport(index, name, &supported);
    if (!supported) return status;
    YLOG(ERROR) << "Not supported parameter";
    return CS_NOT_ALLOWED;
}

// There is no double register: doubles pass through the float path. A double beyond the float range
// becomes infinite there and is refused.
CameraStatus CImageReception::SetParameter(char* camera, const char* name, double value) {
    // Example: 1e39 narrows to infinity and is refused. 0.1 arrives as the nearest float, so any
    // precision beyond the float's is lost.
    return SetParameter(camera, name, static_cast<float>(value));
}

CameraStatus CImageReception::GetParameter(char* camera, const char* name, float* value) {
    if (value == nullptr) return CS_OUT_OF_RANGE;
    if (const char* integer = HdrIntegerStandIn(*this, camera, name)) {
        // The integer is converted only on success; on failure *value keeps what it held.
        int read = 0;
        CameraStatus status = GetParameter(camera, integer, &read);
        if (status == CS_SUCCESS) *value = static_cast<float>(read);
        return status;
    }
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    CamProperties& cam = cameras[index];
    if (IsLayerMinThickness(name)) {
        // Several layers are read one by one through the layer parameters.
        const auto lists = cam.layerLists.Snapshot();
        const std::vector<float>& layers = lists->layer_min_thickness;
        if (layers.size() > 1) return CS_WRONG_TYPE;
        *value = layers.empty() ? 0.0f : layers.front();
        return CS_SUCCESS;
    }

    int type = 0;
    int reg = 0;
    bool custom = false;
    CameraStatus status;
    if (!MapParameter(name, &type, &reg, &custom, &status)) return status;
    if (type != YOXA_PARAMETER_FLOAT) {
        YLOG(ERROR) << "Invalid param type, parameter: " << name << " is not float";
        return CS_WRONG_TYPE;
    }
    // Plain float registers are read directly, with no pause after the read.
    if (!custom) return ReadFloat(cam, reg, value);
    FloatCall call{*this, cam, index, name, reg};
    const FloatRow* row = dispatch::Find(kFloatRows, name);
    if (row != nullptr && row->get != nullptr) return row->get(call, value);
    return CS_UNKNOWN_PARAMETER;
}

CameraStatus CImageReception::GetParameter(char* camera, const char* name, double* value) {
    // Null is checked here too, since the float read writes into a local; *value changes only on
    // success.
    if (value == nullptr) return CS_OUT_OF_RANGE;
    float narrow = 0.0f;
    CameraStatus status = GetParameter(camera, name, &narrow);
    if (status == CS_SUCCESS) *value = narrow;
    return status;
}
