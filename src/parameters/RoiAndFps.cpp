// The image window traded against the frame rate: the timing model of each family, and the window
// applied to the sensor through the integer parameters.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>

#include "logging/Log.h"
#include "parameters/ParameterTable.h"
#include "parameters/RoiRegisters.h"
#include "reception/ImageReception.h"
#include "reception/QvTarnHandler.h"

using namespace std::chrono_literals;

namespace {

// The value is a rate in Hz for modes 0, 1, 6 and 8, micrometres for 2 and 3, and rows for 4, 5
// and 7. The result is rows for 0, 1 and 6, a rate for 2, 3 and 7, an exposure for 8, and an
// offset for 4 and 5. Only modes 0, 2 and 6 go on to write the window to the camera.
enum RoiMode {
    kRowsForRateApply = 0,
    kRowsForRate = 1,
    kRateForMicrometersApply = 2,
    kRateForMicrometers = 3,
    kOffsetForRows = 4,
    kCentredOffsetForRows = 5,
    kRowsForRateCentred = 6,
    kRateForRows = 7,
    kExposureForRate = 8,
};

// The modes whose value is a rate, from which the row count is derived.
bool GivesRate(int mode) {
    return mode == kRowsForRateApply || mode == kRowsForRate || mode == kRowsForRateCentred ||
           mode == kExposureForRate;
}

// Saturating truncation: values the formulas give near their poles never overflow an int.
int Truncate(double value) {
    // The comparisons are negated so NaN also lands on INT32_MIN. For example, 3e9 gives
    // INT32_MAX.
    if (!(value > -2147483648.0)) return INT32_MIN;
    if (!(value < 2147483647.0)) return INT32_MAX;
    return static_cast<int>(value);
}

CameraStatus Unreachable(int rate) {
    YLOG(ERROR) << "Imaging ROI not possible to set properly for frequency: " << rate << " Hz.";
    return CS_OUT_OF_RANGE;
}

// The line clock of QVSkarvel and QVCAM_V2 sensors: 47.5 MHz, 129 clocks per row and 1548 per frame,
// less a read-out time that grows for short windows.
constexpr double kLineClock = 47500000.0;
constexpr double kClocksPerRow = 129.0;
constexpr double kClocksPerFrame = 1548.0;

// Example: 100 rows give 47500000 / 14448 ≈ 3287.6, less about 155 for the short-window term. That
// truncates to 3132 Hz.
double RateForRows(int rows) {
    return std::trunc(kLineClock / (rows * kClocksPerRow + kClocksPerFrame) -
                      653000.0 * std::pow(rows, -1.812));
}

struct Timing {
    int rows = 0;
    double rate = 0.0;
    double exposure = 0.0;
};

CameraStatus SensorTiming(int mode, int sensorHeight, Timing* t) {
    if (mode == kExposureForRate) {
        // This is integer division of a microsecond period: 1000 Hz gives 1000000 / 1000 - 10 =
        // 990. The rate here came from a value of at least 1, so the divisor is never 0.
        t->exposure = 1000000 / Truncate(t->rate) - 10;
        return CS_SUCCESS;
    }
    if (GivesRate(mode)) {
        // This inverts the frame formula without the read-out term, less 6 rows. Example: 1000 Hz
        // gives (0.001 - 0.0000326) × 368217 - 6 ≈ 350 rows, capped at the sensor height.
        // RateForRows(350) then gives 1001 Hz, the rate those rows reach.
        const double rows =
            (1.0 / t->rate - kClocksPerFrame / kLineClock) * (kLineClock / kClocksPerRow) - 6.0;
        t->rows = std::min(Truncate(rows), sensorHeight);
    }
    // Rows below one come from a rate too high for a single row. They also come from modes that
    // give rows directly, e.g. a micrometre range under one row.
    if (t->rows < 1) return Unreachable(Truncate(t->rate));
    t->rate = RateForRows(t->rows);
    return CS_SUCCESS;
}

}  // namespace

bool QvTarnHandler::CalcMaxRoiForFps(int width, int* rows, float* fps, float* exposure) {
    // Example: width 2048 gives 65 columns, and narrower windows never go below 45. Only a zero
    // fps, a zero row count or a non-positive exposure is filled in. For 100 rows at width 2048:
    // 74250000 / 7529 ≈ 9862 fps, and the exposure is ≈ 101.4 - 22.1 ≈ 79.3 µs.
    const int columns = std::max(width / 32 + 1, 45);
    if (*fps == 0.0f) *fps = 74250000.0f / static_cast<float>(*rows * columns + 1029);
    if (*rows == 0) *rows = (Truncate(74250000.0f / *fps) - 1029) / columns;
    if (*exposure <= 0.0f) *exposure = 1000000.0f / *fps - 2.0f - 10.10101f - 10.0f;
    return true;
}

CameraStatus QvTarnHandler::CheckMaxRoiForFps(CImageReception& reception, int index, int* rows, float* fps,
                                              float* exposure) {
    CamProperties* cam = reception.GetCameraProperties(index);
    if (cam == nullptr || index >= kMaxCameras) return CS_UNKNOWN_CAMERA;
    // On this firmware the camera derives the timing. A given rate is written as the reference
    // frequency, and the row count is read back. With no rate, height and pulse width are written
    // only if they differ from the cached values. The rate then comes from the shortest frame
    // period, e.g. 500 µs gives 2000 fps.
    if (FW(cam->fwMajor, cam->fwMinor, cam->fwFeature) >= QV_TARN_TS_FREQ_FIXED_FW_VERSION) {
        char id[18] = {};
        FormatCameraId(cam->mac, id, sizeof(id));
        if (*fps != 0.0f) {
            CameraStatus status = reception.WriteFloatRegister(index, reg::kReferenceFrequency, *fps);
            if (status != CS_SUCCESS) {
                YLOG(ERROR) << "Set Reference frequency failed.";
                return status;
            }
            RegisterList height{{reg::kReferenceRows, 0}};
            if ((status = reception.ReadRegisters(index, height)) != CS_SUCCESS) {
                YLOG(ERROR) << "Read Camera height failed.";
                return status;
            }
            *rows = static_cast<int>(std::min<uint32_t>(height[0].second, INT32_MAX));
        } else {
            CameraStatus status;
            if (*rows > 0 && *rows != cam->imageHeight &&
                (status = reception.SetParameter(id, "image_height", *rows)) != CS_SUCCESS) {
                YLOG(ERROR) << "Set Camera height failed.";
                return status;
            }
            if (*exposure > 0.0f && *exposure != cam->pulseWidth &&
                (status = reception.SetParameter(id, "reg_pulse_width_float", *exposure)) != CS_SUCCESS) {
                YLOG(ERROR) << "Set Led Pulse failed.";
                return status;
            }
            FloatRegisterList period{{reg::kTriggerRejectTime, 0.0f}};
            if ((status = reception.ReadFloatRegisters(index, period)) != CS_SUCCESS) {
                YLOG(ERROR) << "Read MTR from camera failed.";
                return status;
            }
            // A period of zero or one that is not a number gives no rate.
            if (!std::isfinite(period[0].second) || period[0].second <= 0.0f) {
                YLOG(ERROR) << "Read MTR from camera failed. Period " << period[0].second << " us.";
                return CS_OUT_OF_RANGE;
            }
            *fps = 1000000.0f / period[0].second;
        }
        // Only the exposure is taken from the model. r and f are copies, so the rows and rate from
        // the camera stay as they are.
        if (*exposure == 0.0f) {
            int r = *rows;
            float f = *fps;
            float e = *exposure;
            CalcMaxRoiForFps(cam->imageWidth, &r, &f, &e);
            *exposure = e;
        }
        return CS_SUCCESS;
    }
    char id[18] = {};
    FormatCameraId(cam->mac, id, sizeof(id));
    YLOG(DEBUG) << "Camera " << id << " ROI height calculated for desired frame rate not supported.";
    // Older firmware gets the model alone, with rows capped at the sensor height.
    int r = *rows;
    float f = *fps;
    float e = *exposure;
    CalcMaxRoiForFps(cam->imageWidth, &r, &f, &e);
    *rows = std::min(r, cam->sensorHeight);
    *fps = f;
    *exposure = e;
    return CS_SUCCESS;
}

namespace {

CameraStatus TarnTiming(CImageReception& reception, int index, int mode, Timing* t) {
    // Rate modes pass zero rows so the rows get derived; other modes pass rows and a zero rate.
    // Modes 3 and 7 use only the model and leave the camera alone. Every other mode goes through
    // CheckMaxRoiForFps, which on newer firmware writes to the camera.
    int rows = GivesRate(mode) ? 0 : t->rows;
    float rate = GivesRate(mode) ? static_cast<float>(t->rate) : 0.0f;
    float exposure = 0.0f;
    if (mode == kRateForMicrometers || mode == kRateForRows) {
        if (rows < 1) return CS_OUT_OF_RANGE;
        QvTarnHandler::CalcMaxRoiForFps(reception.GetCameraProperties(index)->imageWidth, &rows, &rate,
                                        &exposure);
    } else {
        CameraStatus status = QvTarnHandler::CheckMaxRoiForFps(reception, index, &rows, &rate, &exposure);
        if (status != CS_SUCCESS) return status;
    }
    if (!std::isfinite(rate) || !std::isfinite(exposure)) return Unreachable(Truncate(t->rate));
    // Only the exposure mode accepts zero rows, since it returns no rows.
    if (mode != kExposureForRate && rows < 1) return Unreachable(Truncate(rate));
    t->rows = rows;
    t->rate = rate;
    t->exposure = exposure;
    return CS_SUCCESS;
}

}  // namespace

CameraStatus CImageReception::AdjustRoiAndFps(char* camera, int mode, int value, int* result) {
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    if (mode < kRowsForRateApply || mode > kExposureForRate || result == nullptr) return CS_OUT_OF_RANGE;
    CamProperties& cam = cameras[index];
    char id[18] = {};
    FormatCameraId(cam.mac, id, sizeof(id));

    Timing t;
    if (GivesRate(mode)) {
        if (value < 1) return Unreachable(value);
        t.rate = value;
    } else if (mode == kRateForMicrometersApply || mode == kRateForMicrometers) {
        if (value < 1 || value > 20000) {
            YLOG(ERROR) << "Invalid ROI value: " << value << " um.";
            return CS_OUT_OF_RANGE;
        }
        const int column = cam.sensorWidth / 2;
        // The height is split evenly around zero, and each half is converted to a row at the
        // middle column. Example: 2000 µm converts -1000 and +1000 µm, and their row distance,
        // capped at the sensor height, is the window.
        float low = -value / 2.0f;
        float high = value / 2.0f;
        CameraStatus status = ConvertZToPixels(id, column, &low);
        if (status == CS_SUCCESS) status = ConvertZToPixels(id, column, &high);
        if (status != CS_SUCCESS) return status;
        if (!std::isfinite(low) || !std::isfinite(high)) return CS_OUT_OF_RANGE;
        t.rows = std::min(Truncate(std::fabs(high - low)), static_cast<int>(cam.sensorHeight));
    } else {
        t.rows = std::min(value, static_cast<int>(cam.sensorHeight));
    }

    if (mode != kOffsetForRows && mode != kCentredOffsetForRows) {
        CameraStatus status = cam.family == FAMILY_QVTARN ? TarnTiming(*this, index, mode, &t)
                                                          : SensorTiming(mode, cam.sensorHeight, &t);
        if (status != CS_SUCCESS) return status;
    }
    switch (mode) {
        case kRowsForRateApply:
        case kRowsForRate:
        case kRowsForRateCentred:
            *result = t.rows;
            break;
        case kRateForMicrometersApply:
        case kRateForMicrometers:
        case kRateForRows:
            *result = Truncate(t.rate);
            break;
        case kExposureForRate:
            *result = Truncate(t.exposure);
            break;
        default:
            break;
    }
    // The calculation-only modes stop here and leave the camera unchanged.
    if (mode == kRowsForRate || mode == kRateForMicrometers || mode == kRateForRows ||
        mode == kExposureForRate)
        return CS_SUCCESS;

    // -1 lets the integer set centre the window on the calibration's zero height.
    int offset = (cam.sensorHeight - t.rows) / 2;
    if ((mode == kRowsForRateApply || mode == kRateForMicrometersApply || mode == kOffsetForRows) &&
        cam.zCalibration.Loaded() && cam.image_height_zero_position != 0)
        offset = -1;
    if (mode == kOffsetForRows || mode == kCentredOffsetForRows) {
        *result = offset;
        return CS_SUCCESS;
    }

    const int rows = t.rows;
    const bool wasGrabbing = cam.grabbing;
    // Grabbing stops only when the height or offset will change. The 100 ms pause comes between
    // the stop and the first window write.
    if (wasGrabbing && (cam.imageHeight != rows || cam.imageOffsetY != offset)) {
        StopGrabbing(id);
        std::this_thread::sleep_for(100ms);
    }
    CameraStatus status = CS_SUCCESS;
    if (cam.imageHeight != rows) {
        // When the offset also changes, the current window is first halved at offset 0. The new
        // height is then written before the new offset is applied.
        if (cam.lastOffsetY != offset) {
            // Room for the new height: the window may not reach past the sensor's last row.
            int height = 0;
            if (GetParameter(id, "image_height", &height) == CS_SUCCESS)
                SetParameter(id, "image_height", height / 2);
            SetParameter(id, "image_offsety", 0);
        }
        status = SetParameter(id, "image_height", rows);
    }
    if (status == CS_SUCCESS && cam.lastOffsetY != offset) status = SetParameter(id, "image_offsety", offset);
    // A failed change still gives the client its acquisition back.
    if (wasGrabbing) {
        CameraStatus started = StartGrabbing(id);
        // A restart failure is reported only if the window writes succeeded; otherwise the first
        // failure is returned.
        if (status == CS_SUCCESS) status = started;
    }
    return status;
}
