// The reception object's Z-compensation calibration operations and the batch handlers, which find the
// run of the camera they are called for in its record.
#include <memory>

#include "api/Globals.h"
#include "procedures/ZCompensationCalibration.h"
#include "reception/ImageReception.h"

namespace {

// Looks up a camera's run for the batch handlers through the global reception object. It returns
// null when there is no reception, the id is unknown, the camera has no properties or it has no
// run, and the batch is then dropped. Unlike ZCompensationRun it never settles, since the handler
// runs on the camera's poller and cannot stop it.
CalibrateZCompensation* RunOfCallback(const char* camera) {
    CImageReception* reception = gYoxaImageReception;
    int index;
    if (reception == nullptr || reception->GetCameraIndex(camera, &index) != CS_SUCCESS) return nullptr;
    CamProperties* cam = reception->GetCameraProperties(index);
    return cam != nullptr ? cam->zCompensationCalibration.get() : nullptr;
}

}  // namespace

// The Y-direction handler passes false as horizontal; the layer argument is ignored.
void BatchCallbackHandler(char* camera, int, float* z, float* intensity, int width, int lines, double step,
                          HEADER* headers) {
    if (CalibrateZCompensation* run = RunOfCallback(camera))
        run->HandleBatch(false, z, intensity, width, lines, step, headers);
}

// The X-direction handler passes true as horizontal, so HandleBatch analyses along the lines.
void BatchCallbackHandlerHorizontal(char* camera, int, float* z, float* intensity, int width, int lines,
                                    double step, HEADER* headers) {
    if (CalibrateZCompensation* run = RunOfCallback(camera))
        run->HandleBatch(true, z, intensity, width, lines, step, headers);
}

// Every client operation below goes through here, so the run is settled (grabbing stopped and
// handler removed once its batch was judged) before anything is read or started.
CalibrateZCompensation* CImageReception::ZCompensationRun(const char* camera) {
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return nullptr;
    CalibrateZCompensation* run = cameras[index].zCompensationCalibration.get();
    if (run != nullptr) run->Settle();
    return run;
}

CameraStatus CImageReception::ZCompensationCalibrationStart(char* camera, int yDirection) {
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    CamProperties& cam = cameras[index];
    // The handler of the run being replaced must be gone before its object is.
    if (cam.zCompensationCalibration != nullptr) cam.zCompensationCalibration->StopLevel();
    cam.zCompensationCalibration.reset(std::make_unique<CalibrateZCompensation>(cam.cameraId).release());
    // A zero yDirection starts an X-direction (horizontal) level. Success only means the camera is
    // known; how far the start got is read through the status.
    cam.zCompensationCalibration->StartBatch(yDirection == 0);
    return CS_SUCCESS;
}

void CImageReception::ZCompensationCalibrationStartNewLevel(char* camera, int yDirection) {
    // Keeps the levels collected so far and adds one in the requested direction; an unknown camera
    // or a camera without a run does nothing.
    if (CalibrateZCompensation* run = ZCompensationRun(camera)) run->StartBatch(yDirection == 0);
}

int CImageReception::ZCompensationCalibrationRemoveLatest(char* camera, int yDirection) {
    CalibrateZCompensation* run = ZCompensationRun(camera);
    // Here a nonzero yDirection selects the Y levels, which matches StartBatch receiving
    // yDirection == 0 as horizontal.
    return run != nullptr && run->RemoveLatest(yDirection != 0) ? 1 : 0;
}

int CImageReception::ZCompensationCalibrationVisualizeCurrent(char* camera, int yDirection, char* k1BmpPath,
                                                              char* k2BmpPath) {
    CalibrateZCompensation* run = ZCompensationRun(camera);
    return run != nullptr ? VisualizeCurrentZCompensation(*run, yDirection, k1BmpPath, k2BmpPath) : 0;
}

void CImageReception::ZCompensationCalibrationProgress(char* camera, char* bmpPath, double* xLevels,
                                                       int xCapacity, int* xCount, double* yLevels,
                                                       int yCapacity, int* yCount) {
    // Without a run the output arrays and counts are left as the caller passed them.
    if (CalibrateZCompensation* run = ZCompensationRun(camera))
        run->GetProgressInfo(bmpPath, xLevels, xCapacity, xCount, yLevels, yCapacity, yCount);
}

int CImageReception::ZCompensationCalibrationSave(char* camera, char* path) {
    CalibrateZCompensation* run = ZCompensationRun(camera);
    return run != nullptr && run->Save(path) ? 1 : 0;
}

ZCompensationCalibrationStatus CImageReception::ZCompensationCalibrationGetStatus(char* camera) {
    CalibrateZCompensation* run = ZCompensationRun(camera);
    // A camera without a run reports ZCOMP_IDLE, the same as a run that was never started.
    return run != nullptr ? run->Status() : ZCOMP_IDLE;
}
