// The product-family handler of QvTarn sensors: their settings template, window offsets and self test.
// Created once per process and kept in gQvTarnCamera.
#pragma once

#include "reception/CamProperties.h"

class CImageReception;

class QvTarnHandler {
public:
    QvTarnHandler();

    // The QvTarn settings template.
    void SetTwCamDefaultParams();
    // Copies the template into a camera record.
    void WriteTwCamSettings(CamProperties* record) const;
    // Centres the 2048 x 1400 window on the sensor's largest window; the result is not checked by callers.
    CameraStatus AdjustCameraOffsets(CImageReception& reception, CamProperties* record);
    // The test-pattern self test of a single connect.
    static CameraStatus SelfTestForGrabbing(CImageReception& reception, int index);

    const CameraSettings& Template() const { return template_; }

    // ROI and frame rate (parameters/RoiAndFps.cpp). A zero rows or fps is computed from the other; an
    // exposure of 0 or less becomes the longest one at the rate.
    static bool CalcMaxRoiForFps(int width, int* rows, float* fps, float* exposure);
    static CameraStatus CheckMaxRoiForFps(CImageReception& reception, int index, int* rows, float* fps,
                                          float* exposure);
    // The dynamic sensor control table (parameters/DynamicSensorControl.cpp).
    static CameraStatus SetDynamicSensorControl(CImageReception& reception, int index, int first, int count,
                                                DynSensorControl* points);
    static CameraStatus GetDynamicSensorControl(CImageReception& reception, int index, int first, int& count,
                                                DynSensorControl* points);

private:
    CameraSettings template_;
};
