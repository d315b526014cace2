// The reception object's firmware operations: update, its progress, reboot and the compatibility check.
#include <fstream>

#include "firmware/FirmwareRegisters.h"
#include "firmware/FirmwareUpdaters.h"
#include "logging/Log.h"
#include "reception/ImageReception.h"
#include "transport/YoxaDll.h"

// Deletes through the standard deleter, here where the FirmwareUpdaters type is complete, so the
// owning pointer can be declared where the type is only named.
void FirmwareUpdatersDeleter::operator()(FirmwareUpdaters* updaters) const {
    std::default_delete<FirmwareUpdaters>()(updaters);
}

// Builds the set with make_unique, then releases that one allocation into a pointer that carries
// the custom deleter, so ownership changes pointer type without a second object.
std::unique_ptr<FirmwareUpdaters, FirmwareUpdatersDeleter> MakeFirmwareUpdaters() {
    return std::unique_ptr<FirmwareUpdaters, FirmwareUpdatersDeleter>(
        std::make_unique<FirmwareUpdaters>().release());
}

namespace {

// True only when the path is non-null and the file opens for binary reading; the stream is a
// temporary, so the file is closed again before the caller goes on.
bool Readable(const char* path) {
    return path != nullptr && static_cast<bool>(std::ifstream(path, std::ios::binary));
}

}  // namespace

// Does nothing when the updater set was never made; otherwise stops every updater under the set's
// mutex, so no start, progress query or check runs in between.
void CImageReception::StopFirmwareUpdates() {
    if (!firmwareUpdaters) return;
    std::lock_guard lock(firmwareUpdaters->mutex());
    firmwareUpdaters->stopAll();
}

// Resolves the camera ID to its properties and returns the family's updater, creating it on first
// use, after pointing it at this camera's handle; for the Tarn family it also loads the packed
// firmware version and memory type that the compatibility check reads. Each caller here holds the
// set's mutex, since one updater serves all cameras of a family.
SensorFirmwareUpdater* CImageReception::FirmwareUpdater(char* camera) {
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) {
        YLOG(DEBUG) << "Sensor not found, ID: " << (camera != nullptr ? camera : "");
        return nullptr;
    }
    const CamProperties& cam = cameras[index];
    SensorFirmwareUpdater* updater = firmwareUpdaters->get(cam.family, true);
    if (updater == nullptr) return nullptr;
    updater->setSensorHandle(static_cast<unsigned int>(cam.cameraHandle));
    if (cam.family == FAMILY_QVTARN) {
        auto* tarn = static_cast<QvTarnFirmwareUpdater*>(updater);
        tarn->setSensorFwVersion(PackFirmwareVersion(cam.fwMajor, cam.fwMinor, cam.fwFeature, cam.fwBuild));
        tarn->setCameraMemoryType(static_cast<signed char>(cam.cameraRamType));
    }
    return updater;
}

CameraStatus CImageReception::UpdateFirmware(char* camera, char* path) {
    // The file is checked before the lock, so a bad path fails with a file error before any
    // updater is created.
    if (!Readable(path)) return CS_FILE_OPEN_FAILED;
    std::lock_guard lock(firmwareUpdaters->mutex());
    // One update at a time: a sensor being written must not lose the link's bandwidth or the host's
    // attention to a second one.
    if (firmwareUpdaters->anyRunning()) {
        YLOG(ERROR) << "Camera " << (camera != nullptr ? camera : "") << " firmware update refused: another "
                    << "update is running";
        return CS_NOT_ALLOWED;
    }
    SensorFirmwareUpdater* updater = FirmwareUpdater(camera);
    int status = YOXA_STATUS_ERROR;
    if (updater == nullptr) {
        YLOG(ERROR) << "Firmware updater instance not found";
    } else {
        YLOG(INFO) << "Starting firmware update";
        status = updater->startUpdate(path);
        // An updater that reports it is still busy maps to the same refusal as the anyRunning
        // check above.
        if (status == SensorFirmwareUpdater::kUpdateRunning) return CS_NOT_ALLOWED;
        LogYoxaApiStatus(status, "Started firmware update");
    }
    // A missing updater falls through with the generic error status, so both branches share one
    // conversion.
    return ConvertReadWriteStatus(status);
}

CameraStatus CImageReception::GetFirmwareUpdateProgress(char* camera, int* percent) {
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    std::lock_guard lock(firmwareUpdaters->mutex());
    // Looks the updater up without creating it, so asking for progress before any update was
    // started reports an error instead of making an idle updater; only then does FirmwareUpdater
    // set the handle whose progress is read.
    if (firmwareUpdaters->get(cameras[index].family, false) == nullptr) {
        LogYoxaApiStatus(YOXA_STATUS_ERROR,
                         "Firmware updater instance not found: couldn't get update progress");
        return CS_UNKNOWN_ERROR;
    }
    SensorFirmwareUpdater* updater = FirmwareUpdater(camera);
    int value = 0;
    int status = updater->progress(&value);
    // The value is handed back even when the status is an error, so callers see the last progress
    // next to the failure.
    if (percent != nullptr) *percent = value;
    if (status == YOXA_STATUS_NO_RESPONSE) {
        YLOG(ERROR) << "Alert on firmware update: sensor not responding. Wait until updating finishes, then "
                       "restart sensor.";
    } else if (status != YOXA_STATUS_SUCCESS) {
        YLOG(ERROR) << "Error in firmware update: couldn't get update progress";
    }
    return ConvertReadWriteStatus(status);
}

CameraStatus CImageReception::Reboot(char* camera) {
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    {
        // A reboot while files are sent or written would leave the sensor half updated.
        std::lock_guard lock(firmwareUpdaters->mutex());
        if (firmwareUpdaters->anyRunning()) {
            YLOG(ERROR) << "Camera#" << index << " reboot refused: a firmware update is running";
            return CS_NOT_ALLOWED;
        }
    }
    // The scope above has already released the set's mutex, so the register write runs without
    // holding it.
    uint32_t one = 1;
    int status = yoxaSetRegisterInt(cameras[index].cameraHandle, REG_REBOOT, &one);
    LogYoxaApiStatus(status, "yoxaSetRegisterInt", index);
    return ConvertReadWriteStatus(status);
}

CameraStatus CImageReception::CheckFirmwareCompatibility(char* camera, const char* path) {
    YLOG(DEBUG) << "CheckFirmwareCompatibility()";
    if (!Readable(path)) {
        YLOG(INFO) << "Couldn't find firmware file " << (path != nullptr ? path : "");
        return CS_FILE_OPEN_FAILED;
    }
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) {
        YLOG(INFO) << "Couldn't find sensor with ID " << (camera != nullptr ? camera : "");
        return CS_UNKNOWN_CAMERA;
    }
    // Only the Tarn family has a compatibility check; every other family passes without looking at
    // the file's content.
    if (cameras[index].family != FAMILY_QVTARN) return CS_SUCCESS;
    std::lock_guard lock(firmwareUpdaters->mutex());
    auto* updater = static_cast<QvTarnFirmwareUpdater*>(FirmwareUpdater(camera));
    if (updater == nullptr) {
        YLOG(ERROR) << "Firmware updater instance not found";
        return CS_UNKNOWN_ERROR;
    }
    YLOG(INFO) << "Checking firmware compatibility for file " << path;
    // The verdict maps 0 to success, 1 to incompatible, 2 to firmware too old, and any other
    // value, including the -1 returned when the version or file is missing, to an unknown error.
    switch (updater->checkCompatibility(path)) {
        case 0:
            return CS_SUCCESS;
        case 1:
            return CS_INCOMPATIBLE;
        case 2:
            return CS_FIRMWARE_TOO_OLD;
        default:
            return CS_UNKNOWN_ERROR;
    }
}
