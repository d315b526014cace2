// The calibration kept in the sensor at connection: its description into the camera record, and the
// calibration files fetched onto the host when it has none.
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
    // The files are in place and their paths remembered; the tables are loaded from them through the
    // calibration file selection, with its checks and its sensor detection, when a unit switch or a
    // conversion first needs them, as for files a client selects.
    YLOG(TRACE) << "Camera " << id << " Calibration files copied from sensor";
    return CS_SUCCESS;
}
