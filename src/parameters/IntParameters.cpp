// Integer parameters: the name dispatch of the integer set and get, and the register operations with
// validation that initialization and the presets call directly.
//
// Names handled before the table lookup ignore letter case; every later name has already matched the
// table exactly, so its handler is found by exact name.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "logging/Log.h"
#include "parameters/ParameterDispatch.h"
#include "parameters/ParameterTable.h"
#include "reception/ImageReception.h"
#include "reception/LineOutput.h"
#include "reception/SensorRegisters.h"
#include "transport/YoxaDll.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kMaxPulseFrequency = 50000;
constexpr int kLedPulseDelay = 5;
constexpr double kLedExposureMargin = 5.0;
// The threshold register of QVSkarvel sensors counts in units of the FIR length over 16 taps.
constexpr float kThresholdTaps = 16.0f;

// Any value starts the restart command; the register holds no setting.
constexpr uint32_t kDynSensorCtrlRestartCommand = 1;

int FamilyIndex(const CamProperties& cam) {
    return cam.familyIndex;
}
bool IsQvTarn(const CamProperties& cam) {
    return cam.family == FAMILY_QVTARN;
}

int WriteIntRegisterRaw(const CamProperties& cam, int reg, uint32_t value) {
    return yoxaSetRegisterInt(cam.cameraHandle, reg, &value);
}

CameraStatus WriteIntRegister(const CamProperties& cam, int reg, uint32_t value) {
    return ConvertReadWriteStatus(WriteIntRegisterRaw(cam, reg, value));
}

CameraStatus ReadIntRegister(const CamProperties& cam, int reg, uint32_t* value) {
    return ConvertReadWriteStatus(yoxaGetRegisterInt(cam.cameraHandle, reg, value));
}

// A stored float or double read as an integer: truncated toward zero, saturated instead of overflowing.
template <typename T>
int TruncateToInt(T value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<T>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (value <= static_cast<T>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// Rounds half away from zero into the register's range.
uint32_t RoundToRegister(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<uint32_t>::max()))
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(std::round(value));
}

std::string Hex(int value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(value));
    return text;
}

using dispatch::FoldedName;

// ---------------------------------------------------------------- set

struct IntSet {
    CImageReception& reception;
    CamProperties& cam;
    int index;
    char* camera;
    const char* name;
    int value;
    int reg;  // the table entry's register; 0 before the table lookup

    uint32_t Unsigned() const { return static_cast<uint32_t>(value); }
    bool Supported(CameraStatus* status) const {
        bool supported = false;
        *status = reception.GetParameterSupport(index, name, &supported);
        return supported;
    }
};

// Stage 1 handlers answer nullopt when the set goes on to the table lookup.
using EarlySetHandler = std::optional<CameraStatus> (*)(IntSet&);
using SetHandler = CameraStatus (*)(IntSet&);

// max_point_count also limits the sensor's own peak output. The register takes the value only when the
// library will accept it too, so that a refused value does not leave the sensor sending more peaks than
// the library keeps.
std::optional<CameraStatus> EarlyMaxPointCount(IntSet& s) {
    bool supported = false;
    s.reception.GetParameterSupport(s.index, "max_peaks_per_frame", &supported);
    if (supported && s.value >= 0 && !s.cam.grabbing) {
        if (WriteIntRegisterRaw(s.cam, reg::kMaxPeaksPerFrame, s.Unsigned()) == YOXA_STATUS_SUCCESS) {
            YLOG(TRACE) << "Camera#" << s.index << " Set REG_PEAK_MAX_PEAKS_PER_FRAME: " << s.value;
        } else {
            YLOG(TRACE) << "Camera#" << s.index << " Set REG_PEAK_MAX_PEAKS_PER_FRAME: failed";
        }
    }
    return std::nullopt;
}

std::optional<CameraStatus> EarlyHdrEnable(IntSet& s) {
    bool supported = false;
    s.reception.GetParameterSupport(s.index, "hdr_enable", &supported);
    if (!supported) s.value = 0;
    return std::nullopt;
}

CameraStatus SetPulseFrequency(IntSet& s) {
    if (s.Unsigned() > kMaxPulseFrequency) {
        YLOG(ERROR) << "Pulse Frequency: " << s.value << ", too high.";
        return CS_OUT_OF_RANGE;
    }
    int status = WriteIntRegisterRaw(s.cam, s.reg, s.Unsigned());
    s.reception.RegisterSleep(s.index);
    s.cam.pulseFrequency = s.value;
    return ConvertReadWriteStatus(status);
}

// QvTarn sensors negotiate their packet size and gap themselves.
CameraStatus SetNetworkRegister(IntSet& s) {
    if (IsQvTarn(s.cam)) {
        char id[18] = {};
        s.reception.GetCameraId(s.index, id);
        YLOG(TRACE) << "Parameter " << s.name << " managed by camera: " << id;
        return CS_SUCCESS;
    }
    return WriteIntRegister(s.cam, s.reg, s.Unsigned());
}

CameraStatus SetImageOffsetX(IntSet& s) {
    YLOG(DEBUG) << "X offset " << s.value << " handled by QVAPI.";
    s.cam.imageOffsetX = s.value;
    int written = s.value;
    if (int adjust = s.cam.offsetAdjustX; adjust != 0) {
        written += adjust;
        YLOG(TRACE) << "X offset " << adjust << " added.";
    }
    return WriteIntRegister(s.cam, s.reg, static_cast<uint32_t>(written));
}

CameraStatus SetImageOffsetY(IntSet& s) {
    CamProperties& cam = s.cam;
    int offset = s.value;
    if (offset < 0) {
        // Centre the window on the calibration's zero height.
        offset = std::max(cam.image_height_zero_position - cam.imageHeight / 2, 0);
        YLOG(TRACE) << "Height zero position used. Calculated offset " << offset;
        cam.heightZeroUsed = true;
    } else {
        cam.heightZeroUsed = false;
    }
    bool supported = false;
    s.reception.GetParameterSupport(s.index, "image_offsety", &supported);
    if (!supported) {
        // The library shifts the rows itself on firmware without the offset.
        YLOG(TRACE) << "Y offset " << offset << " handled by QVAPI.";
        cam.imageOffsetY = offset;
    }
    cam.lastOffsetY = offset;
    int written = offset;
    if (int adjust = cam.offsetAdjustY; adjust != 0) {
        written += adjust;
        YLOG(TRACE) << "Y offset " << adjust << " added.";
    }
    int status = WriteIntRegisterRaw(cam, s.reg, static_cast<uint32_t>(written));
    if (status != YOXA_STATUS_SUCCESS) {
        YLOG(ERROR) << "Could not change sensor offset to " << written << ", error " << status;
    }
    return ConvertReadWriteStatus(status);
}

// Switching between peak data and raw images while grabbing: the queues still hold frames of the old
// kind, so they are drained or dropped before the sensor switches, and the first frames after the switch
// are discarded while the sensor settles.
CameraStatus SetPeakMode(IntSet& s) {
    CamProperties& cam = s.cam;
    if (!cam.grabbing) {
        CameraStatus status = WriteIntRegister(cam, s.reg, s.Unsigned());
        if (status != CS_SUCCESS) return status;
        s.reception.RegisterSleep(s.index);
        cam.peakMode = s.value == 1;
        return CS_SUCCESS;
    }
    cam.grabbing = false;
    cam.holdPeakQueue = true;
    YLOG(TRACE) << "Stop grabbing for peak mode change";
    for (int round = 0; round < 200 && !s.reception.QueuesEmpty(s.index); ++round) {
        std::this_thread::sleep_for(10ms);
    }
    s.reception.ClearQueues(s.index);
    cam.holdPeakQueue = false;
    CameraStatus status = WriteIntRegister(cam, s.reg, s.Unsigned());
    if (status != CS_SUCCESS) {
        cam.grabbing = true;
        return status;
    }
    s.reception.RegisterSleep(s.index);
    cam.peakMode = s.value == 1;
    cam.discardFrames = true;
    cam.grabbing = true;
    std::this_thread::sleep_for(1000ms);
    YLOG(TRACE) << "Restart grabbing";
    cam.discardFrames = false;
    return CS_SUCCESS;
}

CameraStatus SetLedDurationParameter(IntSet& s) {
    if (IsQvTarn(s.cam)) {
        return s.reception.SetParameter(s.camera, "reg_pulse_width_float", static_cast<float>(s.value));
    }
    return s.reception.SetLedDuration(s.camera, s.value);
}

CameraStatus SetImageHeightParameter(IntSet& s) {
    // -1 passes as a large unsigned value; the sensor rejects it.
    if (s.Unsigned() <= 7) {
        YLOG(ERROR) << "Parameter " << s.name << " value too low: " << s.value;
        return CS_OUT_OF_RANGE;
    }
    uint32_t height = s.Unsigned();
    return s.reception.SetImageHeight(s.index, s.reg, &height);
}

CameraStatus SetAverageFirLength(IntSet& s) {
    CameraStatus status;
    if (!s.Supported(&status)) {
        YLOG(TRACE) << "Parameter " << s.name << " is not supported by current firmware";
        return status;
    }
    bool separateIntensityFilter = false;
    s.reception.GetParameterSupport(s.index, "signal_detection_filter_length", &separateIntensityFilter);
    status = WriteIntRegister(s.cam, reg::kSignalDetectionFilterLength, s.Unsigned());
    if (status != CS_SUCCESS || !separateIntensityFilter) return status;
    return WriteIntRegister(s.cam, reg::kPeakAverageIntensityFilterLength, s.Unsigned());
}

uint32_t PeakXFilterCode(int value) {
    switch (value) {
        case 0:
            return 0xF000;
        case 3:
            return 0x5500;
        case 5:
            return 0x3330;
        case 7:
            return 0x2222;
        default:
            return static_cast<uint32_t>(value);
    }
}

int PeakXFilterValue(uint32_t code) {
    switch (code) {
        case 0xF000:
            return 0;
        case 0x2222:
            return 7;
        case 0x3330:
            return 5;
        case 0x5500:
            return 3;
        default:
            return static_cast<int>(code);
    }
}

CameraStatus SetPeakXFilter(IntSet& s) {
    CameraStatus status;
    if (!s.Supported(&status)) {
        YLOG(TRACE) << "Parameter " << s.name << " is not supported by current firmware";
        return CS_SUCCESS;
    }
    if (s.value < 0 || s.value > 65535) {
        YLOG(ERROR) << "Parameter " << s.name << " invalid value: " << Hex(s.value);
        return CS_OUT_OF_RANGE;
    }
    return WriteIntRegister(s.cam, s.reg, PeakXFilterCode(s.value));
}

CameraStatus SetDynSensorControl(IntSet& s) {
    CameraStatus status;
    if (!s.Supported(&status)) return status;
    if (IsQvTarn(s.cam) && s.value == 1) {
        // The point table is read again from the start; a failure shows in the enable write below.
        WriteIntRegisterRaw(s.cam, reg::kDynSensorControlRestart, kDynSensorCtrlRestartCommand);
    }
    status = WriteIntRegister(s.cam, s.reg, s.Unsigned());
    s.cam.dyn_sensor_control_enable = s.value;
    return status;
}

CameraStatus SetMaxPointCount(IntSet& s) {
    if (s.value < 0) {
        YLOG(WARNING) << "Cannot set negative max. point (peak) count.";
        return CS_OUT_OF_RANGE;
    }
    // The peak buffers are sized by this count while grabbing.
    if (s.cam.grabbing) {
        YLOG(WARNING) << "Cannot change max. point (peak) count during live reception.";
        return CS_NOT_ALLOWED;
    }
    s.cam.maxPointCount = s.value;
    YLOG(TRACE) << "Changed max. point (peak) count to " << s.value;
    return CS_SUCCESS;
}

// Stores value in field when lo <= value <= hi, else 17.
template <auto Field, int Lo, int Hi>
CameraStatus StoreInRange(IntSet& s) {
    if (s.value < Lo || s.value > Hi) return CS_OUT_OF_RANGE;
    s.cam.*Field = s.value;
    return CS_SUCCESS;
}

template <auto Field>
CameraStatus StoreNonNegative(IntSet& s) {
    return StoreInRange<Field, 0, std::numeric_limits<int>::max()>(s);
}

// A median needs a window of at least three; 0 switches the filter off.
template <auto Field>
CameraStatus StoreMedianSize(IntSet& s) {
    if (s.value != 0 && (s.value < 3 || s.value > 2047)) return CS_OUT_OF_RANGE;
    s.cam.*Field = s.value;
    return CS_SUCCESS;
}

CameraStatus SetSensorType(IntSet& s) {
    // 24520 and 31520 use the calibration constants of 2470 and 3170.
    int type = s.value == 24520 ? 2470 : s.value == 31520 ? 3170 : s.value;
    if (type < 730 || type > 3170) return CS_OUT_OF_RANGE;
    s.cam.sensor_type = type;
    return CS_SUCCESS;
}

// ---------------------------------------------------------------- get

struct IntGet {
    CImageReception& reception;
    CamProperties& cam;
    int index;
    const char* name;
    int reg;  // the table entry's register; 0 before the table lookup
    int* value;

    CameraStatus Answer(int result) const {
        *value = result;
        return CS_SUCCESS;
    }
    // Reads a register and answers it through `translate` when the read succeeded.
    template <typename Translate>
    CameraStatus AnswerRegister(int reg, Translate translate) const {
        uint32_t raw = 0;
        CameraStatus status = ReadIntRegister(cam, reg, &raw);
        if (status == CS_SUCCESS) *value = translate(raw);
        return status;
    }
    CameraStatus AnswerRegister() const {
        return AnswerRegister(reg, [](uint32_t raw) { return static_cast<int>(raw); });
    }
};

using GetHandler = CameraStatus (*)(IntGet&);

// Registers of the second and third family that the first family lacks.
CameraStatus GetRegisterOnly(IntGet& g) {
    if (FamilyIndex(g.cam) == FAMILY_QVSKARVEL) return CS_NOT_SUPPORTED;
    return g.AnswerRegister();
}

// Points per line of a line callback, from the first layer's line processor. Line processors come with
// the line callbacks; until then no camera has one.
// The points a line callback delivers per line: the processors' width, or the resampled length.
CameraStatus GetLineCallbackMaxLength(IntGet& g) {
    const int width = g.cam.lineOutputWidth;
    if (width <= 0) {
        *g.value = 0;
        return CS_NOT_CONNECTED;
    }
    // Resampled lines hold about a third of a sample more than the width covers.
    const double r = g.cam.resample_line_x_resolution;
    const double step = g.cam.lineOutputStep;
    if (ResamplesLines(r, step)) return g.Answer(static_cast<int>((r / 3.0 + width * step) / r));
    return g.Answer(width);
}

template <auto Field>
CameraStatus AnswerField(IntGet& g) {
    return g.Answer(static_cast<int>((g.cam.*Field).load()));
}

// ---------------------------------------------------------------- the name table

CameraStatus AnswerRegister(IntGet& g) {
    return g.AnswerRegister();
}

// Offsets are reported in the client's window, without the sensor's own correction.
template <auto Adjust>
CameraStatus AnswerOffset(IntGet& g) {
    return g.AnswerRegister(g.reg, [&g](uint32_t raw) { return static_cast<int>(raw) - g.cam.*Adjust; });
}

// The stored values of float settings, cut towards zero.
template <auto Field>
CameraStatus AnswerTruncated(IntGet& g) {
    return g.Answer(TruncateToInt((g.cam.*Field).load()));
}

template <auto Field>
std::optional<CameraStatus> StoreAnyCase(IntSet& s) {
    using Value = decltype((s.cam.*Field).load());
    s.cam.*Field = static_cast<Value>(s.value);
    return CS_SUCCESS;
}

// Flags that only 1 switches on, and flags that any value but 0 switches on.
template <auto Field>
CameraStatus StoreOne(IntSet& s) {
    s.cam.*Field = s.value == 1;
    return CS_SUCCESS;
}

template <auto Field>
CameraStatus StoreNonZero(IntSet& s) {
    s.cam.*Field = s.value != 0;
    return CS_SUCCESS;
}

CameraStatus WritePlainRegister(IntSet& s) {
    int result = WriteIntRegisterRaw(s.cam, s.reg, s.Unsigned());
    s.reception.RegisterSleep(s.index);
    return ConvertReadWriteStatus(result);
}

// Custom names that are nothing but a register, but that the first sensor family lacks.
CameraStatus SetRegisterOnly(IntSet& s) {
    CameraStatus status;
    if (!s.Supported(&status)) return status;
    if (FamilyIndex(s.cam) == FAMILY_QVSKARVEL) return CS_NOT_SUPPORTED;
    return WriteIntRegister(s.cam, s.reg, s.Unsigned());
}

// One row per integer name. `set` and `get` take the names the parameter table has matched exactly and
// as integers; the two any-case handlers run first, before the table is consulted, for the names that
// ignore letter case (a set's any-case handler may let the set go on by answering nullopt).
struct IntRow {
    std::string_view name;
    SetHandler set = nullptr;  // null: refused (14), or the plain register for plain names
    GetHandler get = nullptr;  // null: unknown (12), or the plain register for plain names
    EarlySetHandler setAnyCase = nullptr;
    GetHandler getAnyCase = nullptr;
};

using P = CamProperties;
constexpr auto kIntRows = dispatch::Table(std::to_array<IntRow>({
    // Plain register names that need more than the register.
    {"hdr_enable", nullptr, nullptr, EarlyHdrEnable},
    {"image_width",
     [](IntSet& s) {
         s.cam.imageWidth = s.value;
         return WritePlainRegister(s);
     }},
    {"sensor_board_temperature",
     [](IntSet&) {
         YLOG(ERROR) << "Read only parameter";
         return CS_READ_ONLY;
     }},

    // The window and the acquisition.
    {"image_height", SetImageHeightParameter, AnswerRegister},
    {"image_offsetx", SetImageOffsetX, AnswerOffset<&P::offsetAdjustX>},
    {"image_offsety", SetImageOffsetY, AnswerOffset<&P::offsetAdjustY>},
    {"image_height_zero_position", nullptr, AnswerField<&P::image_height_zero_position>},
    {"reg_pulse_freq", SetPulseFrequency,
     [](IntGet& g) {
         CameraStatus status = g.AnswerRegister();
         if (status == CS_SUCCESS) g.cam.pulseFrequency = *g.value;
         return status;
     }},
    {"led_duration", SetLedDurationParameter},
    {"peak_enable", SetPeakMode, AnswerRegister},
    {"max_point_count", SetMaxPointCount, AnswerField<&P::maxPointCount>, EarlyMaxPointCount},
    {"sensor_type", SetSensorType, AnswerField<&P::sensor_type>},
    {"grabbing", nullptr, [](IntGet& g) { return g.Answer(g.cam.grabbing ? 1 : 0); }},
    {"camera_ram_type", nullptr, [](IntGet& g) { return g.Answer(g.cam.cameraRamType); }},
    {"sensor_data_in_flash", nullptr, [](IntGet& g) { return g.Answer(g.cam.sensorDataInFlash ? 1 : 0); }},
    {"flush_queue",
     [](IntSet& s) {
         CameraStatus status;
         return s.Supported(&status) ? s.reception.FlushQueue(s.camera, s.value) : status;
     }},
    {"dyn_sensor_control_enable", SetDynSensorControl, GetRegisterOnly},

    // The network.
    {"ifg", SetNetworkRegister, AnswerRegister},
    {"mtu", [](IntSet& s) { return s.value < 0 ? CS_OUT_OF_RANGE : SetNetworkRegister(s); }, AnswerRegister},
    {"ifg_10ge",
     [](IntSet& s) {
         return s.value < 0 || s.value > 65000 ? CS_OUT_OF_RANGE : WriteIntRegister(s.cam, s.reg, s.Unsigned());
     },
     AnswerRegister},

    // Peak detection.
    {"surface_mode",
     [](IntSet& s) {
         CameraStatus status;
         return s.Supported(&status) ? WriteIntRegister(s.cam, s.reg, s.Unsigned()) : status;
     },
     [](IntGet& g) {
         bool supported = false;
         CameraStatus status = g.reception.GetParameterSupport(g.index, g.name, &supported);
         return supported ? g.AnswerRegister() : status;
     }},
    {"peak_fir_length",
     [](IntSet& s) {
         uint32_t length = s.Unsigned();
         return s.reception.SetFirLength(s.index, &length);
     },
     [](IntGet& g) {
         uint32_t length = 0;
         CameraStatus status = g.reception.GetFirLength(g.index, &length);
         if (status == CS_SUCCESS) *g.value = static_cast<int>(length);
         return status;
     }},
    {"peak_aver_fir_length", SetAverageFirLength},
    {"peak_x_filter", SetPeakXFilter, [](IntGet& g) { return g.AnswerRegister(g.reg, PeakXFilterValue); }},
    {"peak_treshold", [](IntSet& s) { return s.reception.SetPeakCoreThreshold(s.index, s.reg, s.Unsigned()); },
     [](IntGet& g) {
         uint32_t threshold = 0;
         CameraStatus status = g.reception.GetPeakCoreThreshold(g.index, g.reg, &threshold);
         if (status == CS_SUCCESS) *g.value = static_cast<int>(threshold);
         return status;
     }},

    // Units, calibration and compensation.
    {"peak_y_unit", [](IntSet& s) { return s.reception.SetYUnit(s.index, s.value); }, AnswerField<&P::peak_y_unit>},
    {"peak_x_unit", [](IntSet& s) { return s.reception.SetXUnit(s.index, s.value); }, AnswerField<&P::peak_x_unit>},
    {"intensity_correction_enable",
     [](IntSet& s) { return s.reception.SetIntensityCalibration(s.index, s.value != 0); }, nullptr, nullptr,
     [](IntGet& g) { return g.Answer(g.cam.intensity_correction_enable ? 1 : 0); }},
    {"z_compensation_y_direction",
     [](IntSet& s) { return s.reception.SetZCompensation(s.index, false, s.value != 0); },
     AnswerField<&P::z_compensation_y_direction>},
    {"z_compensation_x_direction",
     [](IntSet& s) { return s.reception.SetZCompensation(s.index, true, s.value != 0); },
     AnswerField<&P::z_compensation_x_direction>},
    {"z_compensation_offset", [](IntSet& s) { return s.reception.SetZCompensationOffset(s.index, s.value != 0); },
     AnswerField<&P::z_compensation_offset>},
    {"z_compensation_interpolate", StoreOne<&P::z_compensation_interpolate>,
     AnswerField<&P::z_compensation_interpolate>},

    // Processing on the host.
    {"flip_x_enabled", StoreOne<&P::flip_x_enabled>, AnswerField<&P::flip_x_enabled>},
    // Readable like its X counterpart, so a recipe can save and restore it.
    {"flip_z_enabled", StoreOne<&P::flip_z_enabled>, AnswerField<&P::flip_z_enabled>},
    {"trim_edges", StoreOne<&P::trim_edges>, AnswerField<&P::trim_edges>},
    {"interleavefilter", StoreInRange<&P::interleavefilter, 0, 2>, AnswerField<&P::interleavefilter>},
    {"reordering", StoreNonZero<&P::reordering>, AnswerField<&P::reordering>},
    {"reordering_span", StoreInRange<&P::reordering_span, 1, 5000>, AnswerField<&P::reordering_span>},
    {"reordering_deviation", StoreInRange<&P::reordering_deviation, 1, 10000>,
     AnswerField<&P::reordering_deviation>},
    {"frequency_calculation", StoreNonZero<&P::frequency_calculation>, AnswerField<&P::frequency_calculation>},
    {"batch_length", StoreNonNegative<&P::batch_length>, AnswerField<&P::batch_length>},
    {"batch_timeout", StoreNonNegative<&P::batch_timeout>, AnswerField<&P::batch_timeout>},
    {"median_z_filter_size", StoreMedianSize<&P::median_z_filter_size>, AnswerField<&P::median_z_filter_size>},
    {"median_intensity_filter_size", StoreMedianSize<&P::median_intensity_filter_size>,
     AnswerField<&P::median_intensity_filter_size>},
    {"noise_removal",
     [](IntSet& s) {
         s.cam.noise_removal = (s.value & 1) != 0;
         s.cam.noise_removal_sequential = (s.value & 2) != 0;
         return CS_SUCCESS;
     },
     [](IntGet& g) { return g.Answer((g.cam.noise_removal ? 1 : 0) + (g.cam.noise_removal_sequential ? 2 : 0)); }},
    {"moving_direction",
     [](IntSet& s) {
         s.cam.moving_direction = s.value & 1;
         return CS_SUCCESS;
     },
     [](IntGet& g) { return g.Answer(g.cam.moving_direction != 0 ? 1 : 0); }},
    {"line_callback_max_length", nullptr, GetLineCallbackMaxLength},
    {"detect_missing_first_layer", nullptr, nullptr, StoreAnyCase<&P::detect_missing_first_layer>,
     AnswerTruncated<&P::detect_missing_first_layer>},
    {"detect_missing_first_layer_x", nullptr, nullptr, StoreAnyCase<&P::detect_missing_first_layer_x>,
     AnswerTruncated<&P::detect_missing_first_layer_x>},
    {"detect_missing_first_layer_min_length", nullptr, nullptr,
     StoreAnyCase<&P::detect_missing_first_layer_min_length>,
     AnswerTruncated<&P::detect_missing_first_layer_min_length>},
    {"thickness_mode", nullptr, nullptr, StoreAnyCase<&P::thickness_mode>, AnswerField<&P::thickness_mode>},

    // Registers of the second and third family that the first family lacks.
    {"trigger_source", SetRegisterOnly, GetRegisterOnly},
    {"trigger_disable_source", SetRegisterOnly, GetRegisterOnly},
    {"trigger_zero_source", SetRegisterOnly, GetRegisterOnly},
    {"trigger_minus_source", SetRegisterOnly, GetRegisterOnly},
    {"trigger_mask_start", SetRegisterOnly, GetRegisterOnly},
    {"trigger_mask_end", SetRegisterOnly, GetRegisterOnly},
    {"agc_enabled", SetRegisterOnly, GetRegisterOnly},
    {"agc_pulse_width_limit", SetRegisterOnly, GetRegisterOnly},
    {"agc_minimum_pulse_width_limit", SetRegisterOnly, GetRegisterOnly},
    {"output_pin_state", SetRegisterOnly, GetRegisterOnly},
    {"input_pin_state", SetRegisterOnly, GetRegisterOnly},
    {"duty_cycle_monitor_period", SetRegisterOnly, GetRegisterOnly},
    {"y_tolerance_min", SetRegisterOnly, GetRegisterOnly},
    {"y_tolerance_max", SetRegisterOnly, GetRegisterOnly},
    {"x_limit_min", SetRegisterOnly, GetRegisterOnly},
    {"x_limit_max", SetRegisterOnly, GetRegisterOnly},
    {"peak_count_limit", SetRegisterOnly, GetRegisterOnly},
    {"motor_target_position_reached", SetRegisterOnly, GetRegisterOnly},
    {"motor_parameter_address", SetRegisterOnly, GetRegisterOnly},
    {"motor_parameter_value_write", SetRegisterOnly},
    {"motor_parameter_value_read", nullptr, GetRegisterOnly},
    {"motor_last_accomplished_command", SetRegisterOnly, GetRegisterOnly},
    {"saturation_count", nullptr, GetRegisterOnly},
    {"average_frame_intensity", nullptr, GetRegisterOnly},
    {"firmware_update_status", nullptr, GetRegisterOnly},
}));

// The row of a name in any letter case, and the same row only when the name matched exactly.
const IntRow* AnyCaseRow(const char* name) {
    return dispatch::Find(kIntRows, FoldedName(name).View());
}
const IntRow* ExactRow(const IntRow* row, const char* name) {
    return row != nullptr && row->name == std::string_view(name) ? row : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- the integer set and get

CameraStatus CImageReception::SetParameter(char* camera, const char* name, int value) {
    return ForCamera(camera, [&](int index, CamProperties& cam) {
        return SetIntParameter(index, cam, camera, name, value);
    });
}

CameraStatus CImageReception::SetIntParameter(int index, CamProperties& cam, char* camera, const char* name,
                                              int value) {
    YLOG(TRACE) << "Camera#" << index << " Set int parameter " << (name != nullptr ? name : "") << ": "
                << value;

    IntSet set{*this, cam, index, camera, name, value, 0};
    const IntRow* row = AnyCaseRow(name);
    if (row != nullptr && row->setAnyCase != nullptr) {
        if (std::optional<CameraStatus> result = row->setAnyCase(set)) return *result;
    }

    int type = 0;
    bool custom = false;
    CameraStatus status;
    if (!MapParameter(name, &type, &set.reg, &custom, &status)) return status;
    if ((type & YOXA_PARAMETER_INT) == 0) {
        YLOG(ERROR) << "Invalid param type, parameter: " << name << " is not integer";
        return CS_WRONG_TYPE;
    }
    row = ExactRow(row, name);
    if (row != nullptr && row->set != nullptr) return row->set(set);
    if (!custom) return WritePlainRegister(set);

    bool supported = false;
    status = GetParameterSupport(index, name, &supported);
    if (!supported) return status;
    YLOG(ERROR) << "Not supported parameter";
    return CS_NOT_ALLOWED;
}

CameraStatus CImageReception::GetParameter(char* camera, const char* name, int* value) {
    return ForCamera(camera,
                     [&](int index, CamProperties& cam) { return GetIntParameter(index, cam, name, value); });
}

CameraStatus CImageReception::GetIntParameter(int index, CamProperties& cam, const char* name, int* value) {
    IntGet get{*this, cam, index, name, 0, value};
    const IntRow* row = AnyCaseRow(name);
    if (row != nullptr && row->getAnyCase != nullptr) return row->getAnyCase(get);

    int type = 0;
    bool custom = false;
    CameraStatus status;
    if (!MapParameter(name, &type, &get.reg, &custom, &status)) return status;
    if (type != YOXA_PARAMETER_INT) {
        YLOG(ERROR) << "Invalid param type, parameter: " << name << " is not integer";
        return CS_WRONG_TYPE;
    }
    row = ExactRow(row, name);
    if (row != nullptr && row->get != nullptr) return row->get(get);
    if (!custom) return get.AnswerRegister();
    return CS_UNKNOWN_PARAMETER;
}
// ---------------------------------------------------------------- register operations with validation

CameraStatus CImageReception::SetImageHeight(int index, int reg, uint32_t* value) {
    char id[18] = {};
    bool wasGrabbing = false;
    if (index < 0 || index >= cameraCount || GetCameraId(index, id) != CS_SUCCESS ||
        IsGrabbing(id, &wasGrabbing) != CS_SUCCESS) {
        return CS_UNKNOWN_CAMERA;
    }
    CamProperties& cam = cameras[index];
    if (wasGrabbing) {
        StopGrabbing(id);
        std::this_thread::sleep_for(500ms);
    }
    // QvTarn sensors apply a new window at once; the others need time to reconfigure.
    auto writeHeight = [&] {
        int result = WriteIntRegisterRaw(cam, reg, *value);
        if (!IsQvTarn(cam)) std::this_thread::sleep_for(100ms);
        return result;
    };
    int status = writeHeight();
    if (status != YOXA_STATUS_SUCCESS) {
        // The sensor refuses a window that would reach past its last row: retry from offset 0, then put
        // the offset back so that the register ends as it was.
        uint32_t offset = 0;
        if (yoxaGetRegisterInt(cam.cameraHandle, reg::kImageOffsetY, &offset) == YOXA_STATUS_SUCCESS) {
            SetParameter(id, "image_offsety", 0);
            YLOG(TRACE) << "Write height " << *value;
            status = writeHeight();
            SetParameter(id, "image_offsety", static_cast<int>(offset) - cam.offsetAdjustY);
        }
    }
    if (status != YOXA_STATUS_SUCCESS) {
        YLOG(ERROR) << "Could not change sensor height to " << *value << ", error "
                    << YoxaApiStatusString(status) << " (" << status << ")";
    } else {
        cam.imageHeight = static_cast<int32_t>(*value);
    }
    if (wasGrabbing) StartGrabbing(id);
    return ConvertReadWriteStatus(status);
}

CameraStatus CImageReception::SetFirLength(int index, uint32_t* value) {
    if (index < 0 || index >= kMaxCameras) return CS_UNKNOWN_CAMERA;
    CamProperties& cam = cameras[index];
    // firLength scales the threshold of QVSkarvel sensors, so it follows only a length the sensor took.
    if (FamilyIndex(cam) != FAMILY_QVSKARVEL) {
        CameraStatus status = WriteIntRegister(cam, reg::kPeakFirLength, *value);
        if (status == CS_SUCCESS) cam.firLength = static_cast<int32_t>(*value);
        // Firmware with separate intensity and detection filters starts them at the peak filter's length
        // unless they were set before.
        char id[18] = {};
        bool separate = false;
        if (GetCameraId(index, id) == CS_SUCCESS &&
            GetParameterSupport(id, "peak_average_intensity_filter_length", &separate) == CS_SUCCESS &&
            separate) {
            for (const char* name :
                 {"signal_detection_filter_length", "peak_average_intensity_filter_length"}) {
                int current = -1;
                if (GetParameter(id, name, &current) == CS_SUCCESS && current == 0) {
                    SetParameter(id, name, static_cast<int>(*value));
                }
            }
        }
        return status;
    }
    auto code = std::find_if(firMap.begin(), firMap.end(), [length = *value](const auto& entry) {
        return entry.second == static_cast<int>(length);
    });
    if (code == firMap.end()) return CS_NO_FILTER_CODE;
    CameraStatus status = WriteIntRegister(cam, reg::kPeakFilterCoeff, code->first);
    if (status == CS_SUCCESS) cam.firLength = static_cast<int32_t>(*value);
    return status;
}

CameraStatus CImageReception::GetFirLength(int index, uint32_t* value) {
    if (index < 0 || index >= kMaxCameras) return CS_UNKNOWN_CAMERA;
    const CamProperties& cam = cameras[index];
    if (FamilyIndex(cam) != FAMILY_QVSKARVEL) return ReadIntRegister(cam, reg::kPeakFirLength, value);
    uint32_t code = 0;
    CameraStatus status = ReadIntRegister(cam, reg::kPeakFilterCoeff, &code);
    if (status == CS_SUCCESS) {
        auto entry = firMap.find(code);
        *value = entry == firMap.end() ? 0u : static_cast<uint32_t>(entry->second);
    }
    return status;
}

CameraStatus CImageReception::SetPeakCoreThreshold(int index, int reg, uint32_t value) {
    if (index < 0 || index >= kMaxCameras) return CS_UNKNOWN_CAMERA;
    const CamProperties& cam = cameras[index];
    uint32_t written = value;
    if (FamilyIndex(cam) == FAMILY_QVSKARVEL) {
        float scaled = static_cast<float>(value) * static_cast<float>(cam.firLength) / kThresholdTaps;
        written = RoundToRegister(scaled);
    }
    return WriteIntRegister(cam, reg, written);
}

CameraStatus CImageReception::GetPeakCoreThreshold(int index, int reg, uint32_t* value) {
    if (index < 0 || index >= kMaxCameras) return CS_UNKNOWN_CAMERA;
    const CamProperties& cam = cameras[index];
    uint32_t raw = 0;
    CameraStatus status = ReadIntRegister(cam, reg, &raw);
    if (status != CS_SUCCESS) return status;
    // Without a known FIR length the scale is unknown: the register is reported as it stands.
    const int firLength = cam.firLength;
    if (FamilyIndex(cam) == FAMILY_QVSKARVEL && firLength > 0) {
        raw = RoundToRegister(static_cast<double>(raw) * kThresholdTaps / firLength);
    }
    *value = raw;
    return CS_SUCCESS;
}

CameraStatus CImageReception::SetLedDuration(char* camera, int duration) {
    return ForCamera(camera, [&](int, CamProperties& cam) { return SetLedDuration(cam, camera, duration); });
}

CameraStatus CImageReception::SetLedDuration(const CamProperties& cam, char* camera, int duration) {
    const bool wasGrabbing = cam.grabbing;
    if (wasGrabbing) {
        if (CameraStatus status = StopGrabbing(camera); status != CS_SUCCESS) return status;
    }
    // The exposure window covers the pulse with a margin on either side.
    CameraStatus status = SetParameter(camera, "exposure", duration + kLedExposureMargin);
    if (status == CS_SUCCESS) status = SetParameter(camera, "reg_pulse_delay", kLedPulseDelay);
    if (status == CS_SUCCESS) {
        status = FamilyIndex(cam) != FAMILY_QVSKARVEL
                     ? SetParameter(camera, "reg_pulse_width_float", static_cast<float>(duration))
                     : SetParameter(camera, "reg_pulse_width", duration);
    }
    // A failed step must not leave the camera stopped.
    if (wasGrabbing) {
        CameraStatus restart = StartGrabbing(camera);
        if (status == CS_SUCCESS) status = restart;
    }
    return status;
}
