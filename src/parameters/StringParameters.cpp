// String parameters: calibration file selection, recipes, and the texts the sensor's flash provides.
// One row per name with its set and get.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "calibration/EvaluateIntensity.h"
#include "calibration/ZCalibration.h"
#include "calibration/ZCompensation.h"
#include "logging/Log.h"
#include "parameters/ParameterDispatch.h"
#include "reception/ImageReception.h"
#include "recipes/Recipe.h"

namespace {

// Texts written into the caller's buffer stay below the path buffers' size.
constexpr std::size_t kMaxText = 1024;
// Longer recipe names are refused by the recipe reader and writer; reading stops here.
constexpr std::size_t kMaxRecipeName = 4096;

// Bundles reception, camera properties and slot, so every row's set and get share one signature.
struct StringCall {
    CImageReception& reception;
    CamProperties& cam;
    int index;
};

using StringSet = CameraStatus (*)(StringCall&, char*);
using StringGet = CameraStatus (*)(StringCall&, char*);

struct StringRow {
    std::string_view name;
    StringSet set;  // null: refused as not supported (14)
    StringGet get;  // null: nothing to read (12)
};

// Copies a text with its terminator; 16 when it would not fit the caller's buffer.
CameraStatus WriteText(const std::string& text, char* out) {
    // The limit counts the terminator: 1023 characters fit. 1024 characters give
    // CS_FILE_OPEN_FAILED and leave out untouched.
    if (text.size() >= kMaxText) return CS_FILE_OPEN_FAILED;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return CS_SUCCESS;
}

// Model points to a calibration member of CamProperties. With no table loaded, the result is an
// empty string and success. A loaded table without a file name gives CS_FILE_OPEN_FAILED.
template <auto Model>
CameraStatus GetTableFile(StringCall& c, char* out) {
    const auto table = (c.cam.*Model).Get();
    if (!table) {
        out[0] = '\0';
        return CS_SUCCESS;
    }
    if (table->FileName().empty()) return CS_FILE_OPEN_FAILED;
    return WriteText(table->FileName(), out);
}

// A stored text from the sensor's flash: an empty one leaves the caller's buffer as it is.
template <auto Field>
CameraStatus GetFlashText(StringCall& c, char* out) {
    const char* text = c.cam.*Field;
    // strnlen is bounded by the field. A field filled without a terminator counts as full and,
    // like an empty one, leaves out unwritten.
    const std::size_t length = strnlen(text, sizeof(c.cam.*Field));
    if (length == 0 || length == sizeof(c.cam.*Field)) return CS_SUCCESS;
    std::memcpy(out, text, length + 1);
    return CS_SUCCESS;
}

// Loading stops grabbing for the window changes a recipe makes, and gives it back afterwards.
CameraStatus LoadRecipe(StringCall& c, char* name) {
    // A null name is refused before grabbing is touched.
    if (name == nullptr) return CS_NOT_ALLOWED;
    char id[18] = {};
    FormatCameraId(c.cam.mac, id, sizeof(id));
    const bool wasGrabbing = c.cam.grabbing;
    // Grabbing stops by slot and restarts by id, with a 500 ms pause after the stop. The recipe's
    // status is returned whatever the restart gives.
    if (wasGrabbing) {
        c.reception.StopGrabbing(c.index);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The name is cut at kMaxRecipeName characters, so an unterminated buffer is read no further.
    const CameraStatus status = Recipe().Read(std::string(name, strnlen(name, kMaxRecipeName)), id);
    if (wasGrabbing) c.reception.StartGrabbing(id);
    return status;
}

CameraStatus SaveRecipe(StringCall& c, char* name) {
    if (name == nullptr) return CS_NOT_ALLOWED;
    char id[18] = {};
    FormatCameraId(c.cam.mac, id, sizeof(id));
    return Recipe().Write(std::string(name, strnlen(name, kMaxRecipeName)), id, &c.cam);
}

// dispatch::Table sorts the rows at compile time for Find's bisection and fails the build on a
// repeated name. The rows may therefore be listed in any order.
constexpr auto kStringRows = dispatch::Table(std::to_array<StringRow>({
    {"sensor_calibration_file",
     [](StringCall& c, char* path) { return c.reception.SelectZCalibration(c.index, path); },
     GetTableFile<&CamProperties::zCalibration>},
    {"sensor_x_calibration_file",
     [](StringCall& c, char* path) { return c.reception.SelectXCalibration(c.index, path); },
     GetTableFile<&CamProperties::xCalibration>},
    {"sensor_intensity_calibration_file",
     [](StringCall& c, char* path) { return c.reception.SelectIntensityCalibration(c.index, path); },
     [](StringCall& c, char* out) {
         const auto model = c.cam.intensityCalibration.Get();
         if (!model) {
             out[0] = '\0';
             return CS_SUCCESS;
         }
         return WriteText(model->polynomial.fileName, out);
     }},
    {"sensor_z_compensation_file",
     [](StringCall& c, char* path) { return c.reception.SelectZCompensation(c.index, path); },
     [](StringCall& c, char* out) {
         const auto model = c.cam.zCompensation.Get();
         if (!model) {
             out[0] = '\0';
             return CS_SUCCESS;
         }
         return WriteText(model->fileName, out);
     }},
    {"load_recipe", LoadRecipe, nullptr},
    {"save_recipe", SaveRecipe, nullptr},
    {"device_serial_number", nullptr, GetFlashText<&CamProperties::deviceSerialNumber>},
    {"user_flash_write_time", nullptr, GetFlashText<&CamProperties::userFlashWriteTime>},
}));

}  // namespace

CameraStatus CImageReception::SetParameter(char* camera, const char* name, char* value) {
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) {
        YLOG(ERROR) << "Camera not found";
        return CS_UNKNOWN_CAMERA;
    }
    // A null value is only logged differently and still reaches the row's set. The recipe sets
    // refuse it with CS_NOT_ALLOWED.
    if (value != nullptr) {
        YLOG(TRACE) << "Camera#" << index << " Set string parameter " << (name != nullptr ? name : "") << ": "
                    << std::string_view(value, strnlen(value, kMaxText));
    } else {
        YLOG(DEBUG) << "Camera#" << index << " Set empty string for parameter "
                    << (name != nullptr ? name : "");
    }
    int type = 0;
    int reg = 0;
    bool custom = false;
    CameraStatus status;
    if (!MapParameter(name, &type, &reg, &custom, &status)) return status;
    // Only custom names are looked up, using the name exactly as given. A missing row, or one
    // without a set, gives CS_WRONG_TYPE.
    const StringRow* row = custom ? dispatch::Find(kStringRows, name) : nullptr;
    if (row == nullptr || row->set == nullptr) {
        YLOG(ERROR) << "Not supported parameter";
        return CS_WRONG_TYPE;
    }
    StringCall call{*this, cameras[index], index};
    return row->set(call, value);
}

CameraStatus CImageReception::GetParameter(char* camera, const char* name, char* value) {
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    int type = 0;
    int reg = 0;
    bool custom = false;
    CameraStatus status;
    if (!MapParameter(name, &type, &reg, &custom, &status)) return status;
    if (type != YOXA_PARAMETER_STRING) {
        YLOG(ERROR) << "Invalid param type, parameter: " << name << " is not string";
        return CS_WRONG_TYPE;
    }
    if (!custom) return CS_UNKNOWN_PARAMETER;
    if (value == nullptr) return CS_OUT_OF_RANGE;
    // Unlike the set, the get folds the name to lower case first, so Device_Serial_Number finds
    // device_serial_number. A name over 64 characters folds to empty and finds no row.
    const StringRow* row = dispatch::Find(kStringRows, dispatch::FoldedName(name).View());
    if (row == nullptr || row->get == nullptr) return CS_UNKNOWN_PARAMETER;
    StringCall call{*this, cameras[index], index};
    return row->get(call, value);
}
