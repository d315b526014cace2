// The reception object's calibration-procedure operations that need no camera.
#include "procedures/Visualization.h"
#include "reception/ImageReception.h"

int CImageReception::ZCompensationCalibrationVisualizeResult(char* file, int yDirection, char* k1BmpPath,
                                                             char* k2BmpPath) {
    return VisualizeZCompensation(file, yDirection, k1BmpPath, k2BmpPath);
}

CameraStatus CImageReception::IntensityCalibrationStart(char* camera, char*, char*, char*, bool smoothing,
                                                        double targetScale) {
    return intensityCalibration->StartCollection(camera, smoothing, targetScale);
}

double CImageReception::IntensityCalibrationProgress(char*, char* bmpPath) {
    return intensityCalibration->GetProgressInfo(bmpPath, true);
}

void CImageReception::IntensityCalibrationStop(char*, char* bmpPath) {
    intensityCalibration->EndCollection(bmpPath);
}

int CImageReception::IntensityCalibrationSave(char*, char* path) {
    return intensityCalibration->SaveResult(path) ? 1 : 0;
}
