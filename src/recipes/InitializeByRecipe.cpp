// The legacy start-up by recipe name: it names two settings files of an older layout, keeps the
// settings template as it is, and connects the cameras. No recipe file is read.
#include <cstdio>
#include <cstring>
#include <string>

#include "reception/ImageReception.h"

CameraStatus CImageReception::InitializeByRecipe(char* recipe, int* count) {
    // A null name names an empty recipe rather than reading through a null pointer.
    const std::string name = recipe != nullptr ? std::string(recipe, strnlen(recipe, 2047)) : std::string();
    char settings[1024];
    char camera[1024];
    std::snprintf(settings, sizeof(settings), "..\\recipe\\%s\\yoxa.ini", name.c_str());
    std::snprintf(camera, sizeof(camera), "..\\recipe\\%s\\camera.ini", name.c_str());
    legacyRecipePaths = std::string(settings) + '\n' + camera + '\n' + name;
    SetDefaultParams();
    ConnectCameras();
    if (count != nullptr) *count = cameraCount;
    return CS_SUCCESS;
}
