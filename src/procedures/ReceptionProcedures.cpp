// The reception object's calibration-procedure operations that need no camera.
#include "procedures/Visualization.h"
#include "reception/ImageReception.h"

int CImageReception::ZCompensationCalibrationVisualizeResult(char* file, int yDirection, char* k1BmpPath,
                                                             char* k2BmpPath) {
    return VisualizeZCompensation(file, yDirection, k1BmpPath, k2BmpPath);
}
