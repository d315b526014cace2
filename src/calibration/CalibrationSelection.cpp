// Calibration file selection for one camera slot, and sensor detection from the loaded X calibration.
//
// Every selection checks and builds the new model before touching the loaded one: a refused file leaves
// the previous calibration in effect, so frames keep arriving in the unit the client asked for.
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "calibration/Drift.h"
#include "calibration/EvaluateIntensity.h"
#include "calibration/TemperatureReader.h"
#include "calibration/UnitConverter.h"
#include "calibration/ZCalibration.h"
#include "calibration/ZCompensation.h"
#include "logging/Log.h"
#include "reception/ImageReception.h"
#include "transport/YoxaDll.h"

namespace {

using namespace std::chrono_literals;

// Paths are kept in 1024-byte buffers (the camera record's and the string get's).
constexpr std::size_t kMaxPath = 1024;
// The sensor board temperature; a float register on QvTarn sensors, whole degrees elsewhere.
constexpr int kRegBoardTemperature = 324;
constexpr int kRegSensorFlipY = 7;

bool PathTooLong(const char* path) {
    return strnlen(path, kMaxPath) >= kMaxPath;
}

bool CanOpen(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return file.is_open();
}

TemperatureReader::ReadFunction BoardTemperatureReader(bool floatRegister) {
    if (floatRegister) {
        return [](int32_t handle, float* value) {
            return yoxaGetRegisterFloat(handle, kRegBoardTemperature, value);
        };
    }
    return [](int32_t handle, float* value) {
        uint32_t whole = 0;
        const int status = yoxaGetRegisterInt(handle, kRegBoardTemperature, &whole);
        if (status == YOXA_STATUS_SUCCESS) *value = static_cast<float>(static_cast<int32_t>(whole));
        return status;
    };
}

// Checks a table file against the camera and reads it whole, before anything loaded is touched. Null
// with the status to answer when the file is refused; otherwise *check is the identification's status.
std::shared_ptr<CZCalibration> ReadCalibrationTable(CImageReception& reception, int index, const char* path,
                                                    SENSOR_DIMENSION dimension, int* type,
                                                    CameraStatus* check) {
    if (PathTooLong(path)) {
        *check = CS_OUT_OF_RANGE;
        return nullptr;
    }
    if (!CanOpen(path)) {
        *check = CS_FILE_OPEN_FAILED;
        return nullptr;
    }
    char serial[256] = {};
    reception.GetSerialNumber(reception.GetCameraProperties(index)->cameraId, serial);
    const int flags = CZCalibration::IsFormatValid(serial, path, dimension, type);
    *check = reception.CalibrationFileStatus(index, flags);
    if (*check == CS_CALIBRATION_INVALID || *check == CS_CALIBRATION_OTHER_SENSOR) return nullptr;
    auto table = std::make_shared<CZCalibration>(path);
    if (!table->Parsed() || !table->IsLoaded()) {
        YLOG(ERROR) << "Failed to load calibration file " << path;
        *check = CS_CALIBRATION_INVALID;
        return nullptr;
    }
    return table;
}

}  // namespace

CameraStatus CImageReception::CalibrationFileStatus(int index, int flags) {
    CamProperties* cam = GetCameraProperties(index);
    if (cam == nullptr) return CS_UNKNOWN_CAMERA;
    // A host file without identification is expected unless the sensor keeps its own files.
    if (!cam->sensorDataInFlash && flags <= 3) return CS_SUCCESS;
    if (flags == 0) return CS_SUCCESS;
    if (flags <= 3) return CS_CALIBRATION_UNIDENTIFIED;
    if (flags == CALIBRATION_IDENTIFIER_MISMATCH || flags == CALIBRATION_TYPE_INVALID ||
        flags == (CALIBRATION_IDENTIFIER_MISMATCH | CALIBRATION_TYPE_INVALID))
        return CS_CALIBRATION_OTHER_SENSOR;
    return CS_CALIBRATION_INVALID;
}

CameraStatus CImageReception::SelectZCalibration(int index, const char* path) {
    CamProperties* cam = GetCameraProperties(index);
    if (cam == nullptr || index >= kMaxCameras) return CS_UNKNOWN_CAMERA;
    // The processing threads read the window settings derived from the table.
    if (cam->grabbing) return CS_NOT_ALLOWED;
    if (path == nullptr) {
        cam->temperatureReader.Reset();
        cam->zCalibration.Reset();
        cam->pixelGridIndex.Reset();
        return CS_SUCCESS;
    }
    int type = cam->sensor_type;
    CameraStatus check;
    const std::shared_ptr<CZCalibration> table =
        ReadCalibrationTable(*this, index, path, SENSOR_DIMENSION_Z, &type, &check);
    if (table == nullptr) return check;

    Drift drift;
    const bool hasDrift = drift.Read(path, type);
    cam->zCalibration.Set(table);
    cam->pixelGridIndex.Reset();
    // The reader belongs to this calibration: a new one starts with the new model, none without.
    cam->temperatureReader.Reset();
    if (hasDrift) {
        TemperatureReader::Timing timing;
        timing.step = cam->temperatureStep;
        cam->temperatureReader.Set(std::make_shared<TemperatureReader>(
            cam->cameraHandle, index, BoardTemperatureReader(cam->family == FAMILY_QVTARN), std::move(drift),
            timing));
    }

    int zero = table->GetHeightZeroPosition(1024);
    if (cam->sensorFlipY != cam->calibrationFlipY) zero = std::max(cam->sensorHeight - zero - 1, 0);
    cam->image_height_zero_position = zero;

    int offset = 0, width = CALIBRATION_LINES;
    table->GetXWindow(type, offset, width);
    char* id = cam->cameraId;
    if (CameraStatus status = SetParameter(id, "image_offsetx", 0); status != CS_SUCCESS) return status;
    std::this_thread::sleep_for(50ms);
    if (CameraStatus status = SetParameter(id, "image_width", width); status != CS_SUCCESS) return status;
    std::this_thread::sleep_for(50ms);
    return SetParameter(id, "image_offsetx", offset);
}

CameraStatus CImageReception::SelectXCalibration(int index, const char* path) {
    CamProperties* cam = GetCameraProperties(index);
    if (cam == nullptr || index >= kMaxCameras) return CS_UNKNOWN_CAMERA;
    if (cam->grabbing) return CS_NOT_ALLOWED;
    if (path == nullptr) {
        cam->xCalibration.Reset();
        cam->pixelGridIndex.Reset();
        return CS_SUCCESS;
    }
    // Without a known type the row count tells the file's length.
    int type = cam->sensor_type != -1 ? cam->sensor_type.load() : cam->sensorHeight;
    CameraStatus check;
    const std::shared_ptr<CZCalibration> table =
        ReadCalibrationTable(*this, index, path, SENSOR_DIMENSION_X, &type, &check);
    if (table == nullptr) return check;
    cam->xCalibration.Set(table);
    cam->pixelGridIndex.Reset();
    if (type != -1) SetParameter(cam->cameraId, "sensor_type", type);
    DetectSensor(index);
    return check;
}

// Workers take a snapshot of the evaluator per frame, so the replacement is safe while grabbing.
CameraStatus CImageReception::SelectIntensityCalibration(int index, const char* path) {
    CamProperties* cam = GetCameraProperties(index);
    if (cam == nullptr || index >= kMaxCameras) return CS_UNKNOWN_CAMERA;
    if (path != nullptr && PathTooLong(path)) return CS_OUT_OF_RANGE;
    // An unknown sensor type does not restrict the file's type.
    int type = cam->sensor_type;
    auto model = path != nullptr
                     ? std::make_shared<EvaluateIntensity>(path, type != -1 ? &type : nullptr, cam->cameraId)
                     : nullptr;
    if (model == nullptr || !model->polynomial.IsValid()) {
        YLOG(ERROR) << "Failed to load intensity calibration";
        return CS_CALIBRATION_INVALID;
    }
    cam->intensityCalibration.Set(std::move(model));
    return CS_SUCCESS;
}

// The line workers take a snapshot of the model per line, so the replacement is safe while grabbing.
CameraStatus CImageReception::SelectZCompensation(int index, const char* path) {
    CamProperties* cam = GetCameraProperties(index);
    if (cam == nullptr || index >= kMaxCameras) return CS_UNKNOWN_CAMERA;
    if (path != nullptr && PathTooLong(path)) return CS_OUT_OF_RANGE;
    // An unknown sensor type does not restrict the file's type.
    int type = cam->sensor_type;
    auto model = path != nullptr
                     ? std::make_shared<ZCompensation>(path, type != -1 ? &type : nullptr, cam->cameraId)
                     : nullptr;
    if (model == nullptr || !model->IsValid()) {
        YLOG(ERROR) << "Failed to load Z-compensation file";
        return CS_CALIBRATION_INVALID;
    }
    cam->zCompensation.Set(std::move(model));
    return CS_SUCCESS;
}

// Mirror settings and the sensor model from the loaded X calibration.
void CImageReception::DetectSensor(int index) {
    CamProperties* cam = GetCameraProperties(index);
    if (cam == nullptr || index >= kMaxCameras) return;
    const std::shared_ptr<const CZCalibration> x = cam->xCalibration.Get();
    if (!x) return;
    const std::shared_ptr<const CZCalibration> z = cam->zCalibration.Get();
    char* id = cam->cameraId;
    int type = -1;
    GetParameter(id, "sensor_type", &type);
    int start = 0, width = CALIBRATION_LINES;
    if (z) z->GetXWindow(type, start, width);
    calibration_properties pixel{1.0, 0.0, 2048.0};
    double carried = 1.0;
    const bool linear = x->GetPixelSize(&carried);
    if (linear) {
        pixel.averagePixelSize = carried;
    } else {
        pixel = x->GetAveragePixelSize(type, start, width);
    }
    if (type == -1) {
        cam->sensorFlipY = cam->calibrationFlipY = false;
        const double size = pixel.averagePixelSize;
        if (!linear && size > 6.4 && size < 8.8) {
            YLOG(TRACE) << "RZT3150 Detected. X coordinates flipped.";
            SetParameter(id, "flip_x_enabled", 1);
            SetParameter(id, "flip_x_x0", static_cast<float>(pixel.max));
            SetParameter(id, "sensor_type", 3150);
        } else if (std::abs(size - 5.5) < 1.0) {
            SetParameter(id, "sensor_type", 2450);
        } else if (std::abs(size - 2.2) < 1.0) {
            SetParameter(id, "sensor_type", 730);
        }
        return;
    }
    const CalibFileParams* params = FindCalibFileParams(type);
    if (params == nullptr) return;
    pixel = x->GetAveragePixelSize(type, start, width);
    if (params->flipX) {
        YLOG(TRACE) << "RZT" << type << "  Detected. X coordinates flipped.";
        SetParameter(id, "flip_x_enabled", 1);
        SetParameter(id, "flip_x_x0", static_cast<float>(pixel.max));
    } else {
        SetParameter(id, "flip_x_x0", static_cast<float>(pixel.min));
    }
    if (params->flipZ && z) {
        const calibration_properties zPixel = z->GetAveragePixelSize(type, start, width);
        YLOG(TRACE) << "RZT" << type << "  Detected. Z coordinates flipped.";
        SetParameter(id, "flip_z_enabled", 1);
        SetParameter(id, "flip_z_z0", static_cast<float>(zPixel.max));
    }
    YLOG(TRACE) << "Sensor flip-y: " << (params->sensorFlipY ? 1 : 0);
    uint32_t flip = params->sensorFlipY ? 1u : 0u;
    yoxaSetRegisterInt(cam->cameraHandle, kRegSensorFlipY, &flip);
    cam->sensorFlipY = params->sensorFlipY;
    cam->calibrationFlipY = params->calibrationFlipY;
}
