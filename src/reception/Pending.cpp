// Operations whose subsystems are not built yet: they answer as for a camera that is not connected.
#include "logging/Log.h"
#include "logging/Logging.h"
#include "reception/ImageReception.h"
#include "transport/YoxaDll.h"

namespace {
template <typename R>
CameraStatus NotYet(const R& reception, const char* camera) {
    int index;
    return reception.GetCameraIndex(camera, &index) == CS_SUCCESS ? CS_NOT_CONNECTED : CS_UNKNOWN_CAMERA;
}
}  // namespace

CameraStatus CImageReception::GetParameterSupport(char* camera, const char* name, bool* supported) {
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    return GetParameterSupport(index, name, supported);
}

CameraStatus CImageReception::SetYoxaApiLoggingEnabled(int enabled) {
    return SetYoxaApiLoggingEnabledImpl(enabled);
}
