// The calibration kept in the sensor at connection: its description into the camera record, and the
// calibration files fetched onto the host when it has none.
#include <memory>

#include "calibration/ZCalibration.h"
#include "logging/Log.h"
#include "reception/ImageReception.h"
#include "storage/SensorStorage.h"

CameraStatus CImageReception::LoadSensorCalibration(int index) {
    CamProperties& cam = *GetCameraProperties(index);
    const char* id = cam.cameraId;
    // A new connection may face another sensor or a rewritten flash.
    storage.caches[index].Invalidate();
    FlashWorker& worker = storage.flashWorker;
    worker.SetSensorDimensions(cam.sensorWidth, cam.sensorHeight);
    int type = -1;
    SensorInfo info{&type, cam.deviceSerialNumber, cam.userFlashWriteTime};
    const CameraStatus found = worker.GetSensorInfoFromFlash(cam.cameraId, &info);
    // Only a complete description means the sensor holds a calibration.
    if (found == CS_SUCCESS) {
        if (type != -1) cam.sensor_type = type;
        YLOG(TRACE) << "Camera " << id << " Calibration files available from sensor";
        cam.sensorDataInFlash = true;
    } else {
        YLOG(TRACE) << "Camera " << id << " Sensor calibration not available from sensor";
        cam.sensorDataInFlash = false;
    }
    CameraStatus status = worker.DefaultCalibrationStatus(&cam);
    if (status != CS_SUCCESS) {
        YLOG(TRACE) << "Camera " << id << " Failed to copy calibration files from sensor";
        if (status == CS_NO_SENSOR_DATA || status == CS_FLASH_READ_FAILED) status = CS_SUCCESS;
        return status;
    }
    YLOG(TRACE) << "Camera " << id << " Calibration files copied from sensor";
    LoadFetchedCalibration(*this, index);
    return CS_SUCCESS;
}

// Calibration selection hook: the tables are loaded straight from the files the connection found or
// fetched. Routing this through the string parameters that select calibration files keeps their
// checks and side effects in one place once they exist.
bool LoadFetchedCalibration(CImageReception& reception, int index) {
    CamProperties* cam = reception.GetCameraProperties(index);
    if (cam == nullptr || cam->xCalibrationPath[0] == '\0' || cam->zCalibrationPath[0] == '\0') return false;
    auto x = std::make_shared<CZCalibration>(cam->xCalibrationPath);
    auto z = std::make_shared<CZCalibration>(cam->zCalibrationPath);
    if (!x->IsLoaded() || !z->IsLoaded()) {
        YLOG(WARNING) << "Camera " << cam->cameraId << " calibration files could not be loaded";
        return false;
    }
    cam->xCalibration.Set(std::move(x));
    cam->zCalibration.Set(std::move(z));
    return true;
}
