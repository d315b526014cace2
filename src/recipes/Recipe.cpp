/*
 * Saves a camera's parameters to a JSON recipe file, loads them back, and makes the recipe folder
 * with its parents. Write reads each named value through the exported getters into a JSON object
 * and hands the formatted text to WriteFileAtomically. Read loads the whole file under a size cap
 * and lets recipe::Parse check every value before anything is set; Apply then sets the values in a
 * fixed order. CheckPath turns a recipe name into a file path below the folder chosen by the
 * constructor or by SetRecipeFolder.
 */
#include "recipes/Recipe.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "calibration/FileIo.h"
#include "logging/Log.h"
#include "reception/CamProperties.h"
#include "recipes/RecipeFile.h"

namespace {

// _mkdir, Write and Read refuse a name of this length or more before any path is built.
constexpr size_t kMaxPathLength = 4096;
// A recipe of every value and 100 points is a few kilobytes.
constexpr int64_t kMaxRecipeSize = 1 << 20;

enum class Entry { kMissing, kFolder, kOther };

// Any stat failure counts as missing, so an entry that cannot be reached goes on to mkdir and
// fails there.
Entry Examine(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return Entry::kMissing;
    return S_ISDIR(info.st_mode) ? Entry::kFolder : Entry::kOther;
}

bool MakeOne(const std::string& path, unsigned mode) {
    switch (Examine(path)) {
        case Entry::kFolder:
            return true;
        case Entry::kOther:
            return false;
        case Entry::kMissing:
            // EEXIST is still a success when a folder now stands at the path, since it appeared
            // between the stat and the mkdir.
            return mkdir(path.c_str(), mode) == 0 || (errno == EEXIST && Examine(path) == Entry::kFolder);
    }
    return false;
}

std::string HomeFolder() {
    // A HOME that is set but empty is skipped. The password entry is then read with the reentrant
    // call into a 16384-byte buffer, and any failure, including a buffer too small, gives an empty
    // string.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    return "";
}

}  // namespace

int _mkdir(const char* path, unsigned mode) {
    if (path == nullptr) return -1;
    std::string folder(path);
    if (folder.empty() || folder.size() >= kMaxPathLength) return -1;
    // Only one trailing slash is dropped, and never from "/" itself.
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (Examine(folder) == Entry::kFolder) return 0;
    // Starting at 1 skips the leading slash, so "/a/b/" makes "/a" and then "/a/b". A prefix that
    // exists as a file ends the walk with -1.
    for (size_t i = 1; i < folder.size(); ++i) {
        if (folder[i] != '/') continue;
        if (!MakeOne(folder.substr(0, i), mode)) return -1;
    }
    return MakeOne(folder, mode) ? 0 : -1;
}

Recipe::Recipe() {
    std::string base = HomeFolder();
    // Both folders end in '/', because CheckPath puts the folder straight in front of a relative
    // name.
    const std::string folder = base.empty() ? "/opt/qvsdk//recipes/" : base + "/.local/share/qvsdk/recipes/";
    // A folder that cannot be made shows as a file that cannot be opened later.
    SetRecipeFolder(folder, true);
}

bool Recipe::SetRecipeFolder(const std::string& folder, bool create) {
    // The folder is stored even when it cannot be created. With create false nothing is checked
    // and the result is true.
    recipeFolder = folder;
    if (!create) return true;
    return _mkdir(folder.c_str(), 0755) == 0;
}

void Recipe::CheckPath(const std::string& name, std::string& path) const {
    path = name;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        path += ".json";
    } else {
        // The last dot marks the extension, and up to four characters after it give way to json,
        // so "line.txt" becomes "line.json"; a name without a dot just gets ".json" appended.
        path = path.substr(0, dot + 1) + "json" + path.substr(std::min(path.size(), dot + 1 + 4));
    }
    // A leading '/' or a drive letter's colon marks the path absolute; the length test only guards
    // the indexing.
    const bool absolute = path.size() > 3 && (path[1] == ':' || path[0] == '/');
    if (!absolute) path = recipeFolder + path;
}

CameraStatus Recipe::Write(const std::string& name, char* camera, CamProperties* record) {
    if (name.size() >= kMaxPathLength) return CS_FILE_OPEN_FAILED;
    std::string path;
    CheckPath(name, path);

    nlohmann::json document = nlohmann::json::object();
    for (const std::string& key : recipe::IntNames()) {
        int value = 0;
        // With a record whose zero-position height is in use, the offset is saved as -1 instead of
        // the camera's value. Any value whose get fails is left out of the file.
        if (record != nullptr && key == "image_offsety" && record->heightZeroUsed) {
            document[key] = -1;
        } else if (_GetIntParameter(camera, key.c_str(), &value) == CS_SUCCESS) {
            document[key] = value;
        }
    }
    for (const std::string& key : recipe::FloatNames()) {
        double value = 0;
        // Infinite and NaN values are left out, since a file holding them would not parse back.
        if (_GetDoubleParameter(camera, key.c_str(), &value) == CS_SUCCESS && std::isfinite(value))
            document[key] = value;
    }
    for (int layer = 0; layer < recipe::kLayers; ++layer) {
        for (const std::string& key : recipe::LayerIntNames()) {
            int value = 0;
            if (_GetLayerIntParameter(camera, layer, key.c_str(), &value) == CS_SUCCESS)
                document[recipe::LayerKey(layer)][key] = value;
        }
    }
    for (int layer = 0; layer < recipe::kLayers; ++layer) {
        for (const std::string& key : recipe::LayerFloatNames()) {
            float value = 0;
            if (_GetLayerFloatParameter(camera, layer, key.c_str(), &value) == CS_SUCCESS &&
                std::isfinite(value))
                document[recipe::LayerKey(layer)][key] = static_cast<double>(value);
        }
    }
    // count goes in as the capacity and comes back as the number filled. The loop still caps it at
    // kMaxPoints, and a point with zero location and zero height ends the list, as it does in
    // Parse.
    std::vector<DynSensorControl> points(recipe::kMaxPoints);
    int count = recipe::kMaxPoints;
    if (_GetDynamicSensorCtrlParameters(camera, &count, points.data()) == CS_SUCCESS) {
        for (int i = 0; i < std::min(count, recipe::kMaxPoints); ++i) {
            const DynSensorControl& p = points[i];
            if (p.location == 0 && p.height == 0) break;
            nlohmann::json& object = document[recipe::PointKey(i)];
            object["dyn_ctrl_location"] = p.location;
            object["dyn_ctrl_height"] = p.height;
            object["dyn_ctrl_offset"] = p.offset;
            // The pulse width is stored as a double, and Format writes it through FloatText at
            // single precision.
            object["dyn_ctrl_pulse_width"] = static_cast<double>(p.pulse_width);
            object["dyn_ctrl_threshold"] = p.threshold;
        }
    }
    if (!WriteFileAtomically(path, recipe::Format(document))) {
        YLOG(ERROR) << "Recipe " << path << " could not be written";
        return CS_FILE_OPEN_FAILED;
    }
    return CS_SUCCESS;
}

namespace {

// Applies checked values in the order that leaves the sensor able to take each of them.
CameraStatus Apply(char* camera, const recipe::Values& values) {
    // If the height cannot be read, both sets are skipped; their statuses are not checked in any
    // case. Example: a window of 1400 rows becomes 700 rows at offset 0 before the recipe's own
    // height and offset are set.
    int height = 0;
    if (_GetIntParameter(camera, "image_height", &height) == CS_SUCCESS) {
        // Room for the height and offset that follow: a window may not reach past the last row.
        _SetIntParameter(camera, "image_height", height / 2);
        _SetIntParameter(camera, "image_offsety", 0);
    }
    CameraStatus status;
    // The two unit values go in before the dynamic sensor control points and are skipped in the
    // main loop, so each is set once.
    for (const auto& [name, value] : values.ints) {
        if ((name == "peak_x_unit" || name == "peak_y_unit") &&
            (status = static_cast<CameraStatus>(_SetIntParameter(camera, name.c_str(), value))) != CS_SUCCESS)
            return status;
    }
    // Points are sent only when the first has a non-zero location; Parse has already cut the list
    // at the first all-zero point.
    if (!values.points.empty() && values.points.front().location != 0) {
        std::vector<DynSensorControl> points = values.points;
        status = static_cast<CameraStatus>(
            _DynamicSensorCtrlParameters(camera, static_cast<int>(points.size()), points.data()));
        if (status != CS_SUCCESS) return status;
    }
    // The ints follow IntNames order, so image_height is set before image_offsety. The first
    // failure returns at once and leaves the earlier values applied.
    for (const auto& [name, value] : values.ints) {
        // The sensor type belongs to the sensor the recipe was saved from.
        if (name == "sensor_type" || name == "peak_x_unit" || name == "peak_y_unit") continue;
        if ((status = static_cast<CameraStatus>(_SetIntParameter(camera, name.c_str(), value))) != CS_SUCCESS)
            return status;
    }
    for (const auto& [name, value] : values.floats) {
        if ((status = static_cast<CameraStatus>(_SetDoubleParameter(camera, name.c_str(), value))) !=
            CS_SUCCESS)
            return status;
    }
    for (const auto& [layer, name, value] : values.layerInts) {
        if ((status = static_cast<CameraStatus>(_SetLayerIntParameter(camera, layer, name.c_str(), value))) !=
            CS_SUCCESS)
            return status;
    }
    for (const auto& [layer, name, value] : values.layerFloats) {
        if ((status = static_cast<CameraStatus>(_SetLayerFloatParameter(
                 camera, layer, name.c_str(), static_cast<float>(value)))) != CS_SUCCESS)
            return status;
    }
    return CS_SUCCESS;
}

}  // namespace

CameraStatus Recipe::Read(const std::string& name, char* camera) {
    if (name.size() >= kMaxPathLength) return CS_FILE_OPEN_FAILED;
    std::string path;
    CheckPath(name, path);
    std::string text;
    std::string error;
    // The file is read whole, up to kMaxRecipeSize bytes, and parsed before any set, so a damaged
    // file changes nothing. Names that Parse lists as missing keep the camera's current values.
    if (ReadWholeFile(path, kMaxRecipeSize, &text, &error) != ReadResult::kOk) {
        YLOG(ERROR) << "Recipe " << path << " could not be read: " << error;
        return CS_FILE_OPEN_FAILED;
    }
    recipe::Values values;
    if (recipe::Parse(text, &values) != CS_SUCCESS) {
        YLOG(ERROR) << "Recipe " << path << " is not a valid recipe";
        return CS_FILE_OPEN_FAILED;
    }
    return Apply(camera, values);
}
