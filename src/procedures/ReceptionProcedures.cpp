// The reception object's calibration-procedure operations.
#include "procedures/Visualization.h"
#include "reception/ImageReception.h"

// Draws the K1 and K2 maps of a Z-compensation file on disk. The result is
// VisualizeZCompensation's: 1 when the maps were made, 0 when the file is not valid or an image
// could not be written.
int CImageReception::ZCompensationCalibrationVisualizeResult(char* file, int yDirection, char* k1BmpPath,
                                                             char* k2BmpPath) {
    return VisualizeZCompensation(file, yDirection, k1BmpPath, k2BmpPath);
}

// The three unnamed text arguments are accepted and ignored. Only the camera, the smoothing flag
// and the target scale reach the intensity collection.
CameraStatus CImageReception::IntensityCalibrationStart(char* camera, char*, char*, char*, bool smoothing,
                                                        double targetScale) {
    return intensityCalibration->StartCollection(camera, smoothing, targetScale);
}

// The camera argument is ignored. The progress image goes to bmpPath, and the call returns the
// collection's progress figure unchanged.
double CImageReception::IntensityCalibrationProgress(char*, char* bmpPath) {
    return intensityCalibration->GetProgressInfo(bmpPath, true);
}

void CImageReception::IntensityCalibrationStop(char*, char* bmpPath) {
    intensityCalibration->EndCollection(bmpPath);
}

// Maps the save's boolean onto the 1/0 convention of the other integer-returning procedures.
int CImageReception::IntensityCalibrationSave(char*, char* path) {
    return intensityCalibration->SaveResult(path) ? 1 : 0;
}

// Clears results->method before the camera is looked up, so an unknown camera still leaves it at
// 0. Each camera index has one field-calibration run. It is created on the first start and reused
// by later starts, so Save below finds whichever run was started last for that camera.
CameraStatus CImageReception::FieldCalibrationStart(char* camera, char* xFile, char* zFile,
                                                    double* gapHeights, int gapHeightCount,
                                                    FieldCalibrationResults* results) {
    if (results != nullptr) results->method = 0;
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    std::unique_ptr<CalculateFieldCalibration>& run = fieldCalibrations[static_cast<size_t>(index)];
    if (!run) run = std::make_unique<CalculateFieldCalibration>();
    return run->Start(camera, cameras[static_cast<size_t>(index)].cameraHandle, xFile, zFile, gapHeights,
                      gapHeightCount, results);
}

CameraStatus CImageReception::FieldCalibrationSave(char* camera, char* path) {
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    const std::unique_ptr<CalculateFieldCalibration>& run = fieldCalibrations[static_cast<size_t>(index)];
    // A camera that was never started has no run. Saving it writes nothing and still reports
    // CS_SUCCESS.
    return run ? run->Save(path) : CS_SUCCESS;
}
