// The unit and calibration switches of the integer parameters, and the client's pixel/micrometre
// conversions.
//
// A switch that needs a model loads it from the path remembered for the camera, through the string
// parameter that selects that file. When no model can be had, the switch answers 18 (not available)
// and keeps its previous state: a client that reads the setting back sees what is in effect.
#include <cmath>

#include "calibration/EvaluateIntensity.h"
#include "calibration/UnitConverter.h"
#include "calibration/ZCalibration.h"
#include "reception/ImageReception.h"

namespace {

CamProperties* Slot(CImageReception& reception, int index) {
    return index >= 0 && index < kMaxCameras ? reception.GetCameraProperties(index) : nullptr;
}

}  // namespace

// Loads a model from the camera's remembered path through the parameter that selects it; true when
// the model is then present.
bool CImageReception::LoadFromStoredPath(int index, const char* parameter, char* path) {
    CamProperties* cam = Slot(*this, index);
    if (cam == nullptr || path == nullptr || path[0] == '\0') return false;
    return SetParameter(cam->cameraId, parameter, path) == CS_SUCCESS;
}

CameraStatus CImageReception::SetUnit(int index, bool xAxis, int value) {
    CamProperties* cam = Slot(*this, index);
    if (cam == nullptr) return CS_UNKNOWN_CAMERA;
    Setting<int32_t>& unit = xAxis ? cam->peak_x_unit : cam->peak_y_unit;
    if (value == 0) {
        unit = 0;
        return CS_SUCCESS;
    }
    if (value != 1) return CS_OUT_OF_RANGE;
    SharedModel<CZCalibration>& table = xAxis ? cam->xCalibration : cam->zCalibration;
    if (!table.Loaded()) {
        const bool loaded =
            xAxis ? LoadFromStoredPath(index, "sensor_x_calibration_file", cam->xCalibrationPath)
                  : LoadFromStoredPath(index, "sensor_calibration_file", cam->zCalibrationPath);
        if (!loaded || !table.Loaded()) return CS_NOT_AVAILABLE;
    }
    unit = 1;
    return CS_SUCCESS;
}

CameraStatus CImageReception::SetYUnit(int index, int value) {
    return SetUnit(index, false, value);
}

CameraStatus CImageReception::SetXUnit(int index, int value) {
    return SetUnit(index, true, value);
}

CameraStatus CImageReception::SetIntensityCalibration(int index, bool enable) {
    CamProperties* cam = Slot(*this, index);
    if (cam == nullptr) return CS_UNKNOWN_CAMERA;
    if (enable && !cam->intensityCalibration.Loaded()) {
        if (!LoadFromStoredPath(index, "sensor_intensity_calibration_file", cam->intensityCalibrationPath) ||
            !cam->intensityCalibration.Loaded())
            return CS_NOT_AVAILABLE;
    }
    cam->intensity_correction_enable = enable;
    return CS_SUCCESS;
}

// Switching on without a model loads the remembered file; when none can be had the switch is refused
// with 18 and keeps its setting, like the other calibration switches.
CameraStatus CImageReception::SetZCompensation(int index, bool xDirection, bool enable) {
    CamProperties* cam = Slot(*this, index);
    if (cam == nullptr) return CS_UNKNOWN_CAMERA;
    if (enable && !cam->zCompensation.Loaded() &&
        (!LoadFromStoredPath(index, "sensor_z_compensation_file", cam->zCompensationPath) ||
         !cam->zCompensation.Loaded()))
        return CS_NOT_AVAILABLE;
    (xDirection ? cam->z_compensation_x_direction : cam->z_compensation_y_direction) = enable;
    return CS_SUCCESS;
}

CameraStatus CImageReception::SetZCompensationOffset(int index, bool enable) {
    CamProperties* cam = Slot(*this, index);
    if (cam == nullptr) return CS_UNKNOWN_CAMERA;
    if (enable && !cam->zCompensation.Loaded() &&
        (!LoadFromStoredPath(index, "sensor_z_compensation_file", cam->zCompensationPath) ||
         !cam->zCompensation.Loaded()))
        return CS_NOT_AVAILABLE;
    cam->z_compensation_offset = enable;
    return CS_SUCCESS;
}

bool CImageReception::IsMicrometersEnabled(CamProperties* camera) {
    return camera != nullptr && (camera->peak_y_unit == 1 || camera->peak_x_unit == 1);
}

CameraStatus CImageReception::EnsureTables(int index, bool needX) {
    CamProperties* cam = Slot(*this, index);
    if (cam == nullptr) return CS_UNKNOWN_CAMERA;
    if (!cam->zCalibration.Loaded() &&
        (!LoadFromStoredPath(index, "sensor_calibration_file", cam->zCalibrationPath) ||
         !cam->zCalibration.Loaded()))
        return CS_NOT_AVAILABLE;
    if (needX && !cam->xCalibration.Loaded() &&
        (!LoadFromStoredPath(index, "sensor_x_calibration_file", cam->xCalibrationPath) ||
         !cam->xCalibration.Loaded()))
        return CS_NOT_AVAILABLE;
    return CS_SUCCESS;
}

CameraStatus CImageReception::ConvertPixelsToMicrometers(char* camera, float* x, float* z) {
    if (x == nullptr || z == nullptr) return CS_OUT_OF_RANGE;
    if (!(*z >= 0.0f && *z <= 1399.0f) || !(*x >= 0.0f && *x <= 2047.0f)) return CS_OUT_OF_RANGE;
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    if (CameraStatus status = EnsureTables(index, true); status != CS_SUCCESS) return status;
    STRUCT_POINT point{*x, *z, 0.0f, 0};
    int count = 1;
    CamProperties& cam = cameras[index];
    UnitConverter::ScaleToUm(cam.sensor_type, &point, &count, cam);
    // A pixel outside the calibrated area has no micrometres: saying so beats handing the pixels back as
    // if they were converted.
    if (count != 1) return CS_OUT_OF_RANGE;
    *x = point.x;
    *z = point.z;
    return CS_SUCCESS;
}

CameraStatus CImageReception::ConvertMicrometersToPixels(char* camera, float* x, float* z) {
    if (x == nullptr || z == nullptr) return CS_OUT_OF_RANGE;
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    if (CameraStatus status = EnsureTables(index, true); status != CS_SUCCESS) return status;
    float cx = *x, cz = *z;
    // Without a nearest pixel, or without a slope to interpolate the row on, there is no answer.
    if (!UnitConverter::ConvertMicrometersToPixels(cameras[index], &cx, &cz)) return CS_CALIBRATION_INVALID;
    *x = cx;
    *z = cz;
    return CS_SUCCESS;
}

CameraStatus CImageReception::ConvertZToPixels(char* camera, int column, float* z) {
    if (z == nullptr) return CS_OUT_OF_RANGE;
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    if (CameraStatus status = EnsureTables(index, false); status != CS_SUCCESS) return status;
    const int relative = column - cameras[index].imageOffsetX;
    if (relative < 0) return CS_CALIBRATION_INVALID;
    return UnitConverter::ConvertZToPixels(cameras[index], relative, z) ? CS_SUCCESS : CS_CALIBRATION_INVALID;
}
