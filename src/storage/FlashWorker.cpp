// FlashWorker: the calibration image built from the two calibration files, written to the sensor,
// read back into files, and its descriptive part read at connection.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "calibration/ZCalibration.h"
#include "logging/Log.h"
#include "reception/ImageReception.h"
#include "storage/FlashImage.h"
#include "storage/SensorStorage.h"

namespace {

constexpr size_t kPathBuffer = 1024;

// Copies text into a path buffer of 1024 bytes; false, with the buffer untouched, when it does not fit.
bool CopyPath(char* dst, const std::string& text) {
    // Room is needed for the terminating NUL, so a 1024-character text already fails; the NUL is
    // copied with the text.
    if (text.size() >= kPathBuffer) return false;
    std::memcpy(dst, text.c_str(), text.size() + 1);
    return true;
}

// The path with its extension (from the last point of the file name) replaced.
std::string ReplaceExtension(const std::string& path, const char* extension) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot counts only after the last slash: "/a.b/file" has no extension and becomes
    // "/a.b/file.intensity", while "z-calibration_S.dat" becomes "z-calibration_S.intensity".
    const bool has = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (has ? path.substr(0, dot) : path) + extension;
}

// A temporary name beside path, its own to this process and call: two hosts' processes fetching the
// same sensor's files must not write into each other's temporary file.
std::string TemporaryName(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    // The process id separates processes and the atomic counter separates calls and threads within
    // one, so successive calls give ".tmp<pid>-0", ".tmp<pid>-1" and so on.
    return path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// Writes content to the temporary name tmp; false (with nothing left behind) on any failure.
bool WriteTemporary(const std::string& tmp, const std::string& content) {
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) {
        YLOG(ERROR) << "File open failed: " << tmp;
        return false;
    }
    // Both write and close are checked because fclose can report a failed flush of buffered data;
    // either failure removes the partial file.
    const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        YLOG(ERROR) << "File Close failed: " << tmp;
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool FlashWorker::FileExists(const char* path) {
    // access with F_OK tests only that the path exists, not that it is readable; a null path
    // counts as absent.
    return path != nullptr && access(path, F_OK) == 0;
}

CameraStatus FlashWorker::FetchSerialNumber(char* camera) {
    char text[256] = {};
    const CameraStatus status = reception_.GetSerialNumber(camera, text);
    if (status != CS_SUCCESS) return status;
    // The serial lands in the member serialNumber, which MakeCalibrationPaths, the format checks
    // and the written file text all read afterwards; snprintf cuts it to that member's size.
    std::snprintf(serialNumber, sizeof serialNumber, "%s", text);
    return CS_SUCCESS;
}

CameraStatus FlashWorker::ReadPayload(char* camera, const uint8_t** data, int* length) {
    unsigned char* bytes = nullptr;
    *length = 0;
    // data is handed out even when the read fails, but length is forced to 0 then, so a caller
    // checking status or length reads nothing.
    const CameraStatus status = reception_.ReadSensorData(camera, &bytes, length);
    *data = bytes;
    if (status != CS_SUCCESS) *length = 0;
    return status;
}

bool FlashWorker::GenerateCalibrationFilePaths(char* camera, char* xPath, char* zPath, char* intensityPath,
                                               char* zCompensationPath) {
    // true only when paths were built and both calibration files exist and pass the format check;
    // DefaultCalibrationStatus relies on this to skip reading the sensor.
    bool valid = false;
    return MakeCalibrationPaths(camera, xPath, zPath, intensityPath, zCompensationPath, &valid) && valid;
}

bool FlashWorker::MakeCalibrationPaths(char* camera, char* xPath, char* zPath, char* intensityPath,
                                       char* zCompensationPath, bool* valid) {
    *valid = false;
    if (xPath == nullptr || zPath == nullptr) return false;
    std::string directory;
    // An empty Z path selects the "Calibration" directory under the working directory; a given Z
    // path leaves directory empty, so the default names are then relative.
    if (zPath[0] == '\0') {
        char cwd[kPathBuffer];
        if (getcwd(cwd, sizeof cwd) == nullptr) return false;
        directory = std::string(cwd) + "/Calibration/";
    }
    // mkdir's result is ignored, so an existing directory is no error; any other failure shows
    // only when files are written later.
    if (!directory.empty()) mkdir(directory.c_str(), 0755);
    if (FetchSerialNumber(camera) != CS_SUCCESS) return false;
    std::string s;
    // Colons are dropped from the serial: "AB:CD:12" gives "ABCD12" and the default X name
    // "x-calibration_ABCD12.dat".
    for (const char* p = serialNumber; *p != '\0'; ++p)
        if (*p != ':') s.push_back(*p);

    // A given path is used only when it is non-empty and differs from the other one; two equal
    // given paths both fall back to the default names.
    const std::string givenX = xPath, givenZ = zPath;
    const std::string x =
        !givenX.empty() && givenX != givenZ ? givenX : directory + "x-calibration_" + s + ".dat";
    const std::string z =
        !givenZ.empty() && givenZ != givenX ? givenZ : directory + "z-calibration_" + s + ".dat";
    const std::string intensity = ReplaceExtension(z, ".intensity");
    const std::string compensation = ReplaceExtension(z, ".zCompensation");
    // A name cut short would name another file: a path that does not fit fails whole.
    if (x.size() >= kPathBuffer || z.size() >= kPathBuffer || compensation.size() >= kPathBuffer) {
        YLOG(ERROR) << "Calibration file path too long";
        return false;
    }
    // After the length check CopyPath cannot fail; the caller's buffers are overwritten in place,
    // which is how DefaultCalibrationStatus gets the chosen paths into the camera record.
    CopyPath(xPath, x);
    CopyPath(zPath, z);
    YLOG(DEBUG) << "X-file path: " << x;
    YLOG(DEBUG) << "Z-file path: " << z;
    if (intensityPath != nullptr) {
        CopyPath(intensityPath, intensity);
        YLOG(DEBUG) << "Intensity file path: " << intensity;
    }
    if (zCompensationPath != nullptr) {
        CopyPath(zCompensationPath, compensation);
        YLOG(DEBUG) << "Z-Compensation file path: " << compensation;
    }
    int type = -1;
    // A failed parameter read keeps the previous sensorType.
    if (reception_.GetParameter(camera, "sensor_type", &type) == CS_SUCCESS) sensorType = type;
    if (sensorType == -1) sensorType = xRowCount;
    // IsFormatValid takes the sensor type through a pointer, so checked is reset before each call
    // and the X check's result cannot carry into the Z check.
    int checked = sensorType;
    const bool xValid = FileExists(xPath) &&
                        CZCalibration::IsFormatValid(serialNumber, xPath, SENSOR_DIMENSION_X, &checked) == 0;
    checked = sensorType;
    const bool zValid = FileExists(zPath) &&
                        CZCalibration::IsFormatValid(serialNumber, zPath, SENSOR_DIMENSION_Z, &checked) == 0;
    *valid = xValid && zValid;
    // Returns true whenever paths were produced, even if the files are invalid; validity goes out
    // separately through *valid.
    return true;
}

CameraStatus FlashWorker::ClearFlashData(char* camera) {
    unsigned char cleared = 0;
    // A single zero byte replaces the payload; it is shorter than the 56 bytes a decoder needs, so
    // later reads report no sensor data.
    return reception_.WriteSensorData(camera, &cleared, 1);
}

CameraStatus FlashWorker::WriteSensorDataToFlash(char* camera, char* xPath, char* zPath,
                                                 char* deviceSerialNumber, SensorInfo* info) {
    if (deviceSerialNumber == nullptr || info == nullptr || info->sensorType == nullptr)
        return CS_FLASH_READ_FAILED;
    CameraStatus status = FetchSerialNumber(camera);
    if (status != CS_SUCCESS) return status;
    // The text "ClearFlash" as device serial erases instead of writing, and returns
    // CS_NO_SENSOR_DATA even on success, so callers treat the sensor as holding no calibration.
    if (std::strcmp(deviceSerialNumber, "ClearFlash") == 0) {
        YLOG(TRACE) << "Sensor user flash memory cleared";
        status = ClearFlashData(camera);
        if (status != CS_SUCCESS) return status;
        if (info->flashWriteTime != nullptr) info->flashWriteTime[0] = '\0';
        return CS_NO_SENSOR_DATA;
    }

    flash::CalibrationImage image;
    image.sensorType = *info->sensorType;
    // The write time is taken in UTC by gmtime_r and stored as raw struct tm fields, which
    // FormatImageTime prints back unchanged.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    image.hasTime = true;
    image.time = {utc.tm_sec,  utc.tm_min,  utc.tm_hour, utc.tm_mday, utc.tm_mon,
                  utc.tm_year, utc.tm_wday, utc.tm_yday, utc.tm_isdst};

    // With either path null the blocks keep degree 0, and an image carrying only type, time and
    // serial is still written.
    if (xPath != nullptr && zPath != nullptr) {
        struct Table {
            const char* path;
            SENSOR_DIMENSION dimension;
            int lines;
            flash::CalibrationBlock* block;
            const char* name;
        } tables[] = {{xPath, SENSOR_DIMENSION_X, xRowCount, &image.x, "x"},
                      {zPath, SENSOR_DIMENSION_Z, zColumnCount, &image.z, "z"}};
        for (const Table& t : tables) {
            int type = *info->sensorType;
            const int flags = CZCalibration::IsFormatValid(serialNumber, t.path, t.dimension, &type);
            // Flags below CALIBRATION_IDENTIFIER_MISMATCH are tolerated; that value or higher
            // refuses the whole write before anything reaches the sensor.
            if (flags >= CALIBRATION_IDENTIFIER_MISMATCH) {
                YLOG(ERROR) << "Invalid " << t.name << "-calibration file: " << t.path;
                return CS_CALIBRATION_INVALID;
            }
            CZCalibration table(t.path);
            const int degree = table.GetDegree();
            // The image holds at most 10240 values per table; the table object at most 2048 lines.
            if (degree <= 0 || t.lines <= 0 || t.lines > CALIBRATION_LINES ||
                static_cast<int64_t>(degree) * t.lines > flash::kMaxTableCoefficients) {
                YLOG(ERROR) << "Invalid " << t.name << "-calibration file: " << t.path << " (" << degree
                            << " coefficients x " << t.lines << " lines)";
                return CS_CALIBRATION_INVALID;
            }
            // Coefficients are stored line after line, value k of line j at j x degree + k, the
            // order EncodeImage writes and CalibrationText reads.
            t.block->degree = degree;
            t.block->coefficients.resize(static_cast<size_t>(degree) * t.lines);
            for (int line = 0; line < t.lines; ++line)
                for (int k = 0; k < degree; ++k)
                    t.block->coefficients[static_cast<size_t>(line) * degree + k] = table.GetPolynom(line, k);
        }
    } else {
        YLOG(ERROR) << "Calibration file path(s) empty";
    }
    if (deviceSerialNumber[0] != '\0') {
        image.hasSerial = true;
        // strnlen caps the serial at 63 bytes, the most EncodeImage writes.
        image.serial.assign(deviceSerialNumber, strnlen(deviceSerialNumber, flash::kMaxSerialLength));
        YLOG(DEBUG) << "Device S/N: " << image.serial;
    } else {
        YLOG(DEBUG) << "Device S/N is empty";
    }
    std::vector<uint8_t> bytes = flash::EncodeImage(image);
    status = reception_.WriteSensorData(camera, bytes.data(), static_cast<int>(bytes.size()));
    if (status != CS_SUCCESS) {
        YLOG(ERROR) << "Writing sensor data failed";
        return status;
    }
    const std::string time = flash::FormatImageTime(image.time);
    // flashWriteTime and deviceSerialNumber are written with a 64-byte limit, so callers' buffers
    // must hold at least 64 bytes.
    if (info->flashWriteTime != nullptr) std::snprintf(info->flashWriteTime, 64, "%s", time.c_str());
    YLOG(DEBUG) << "Flash data timestamp: " << time;
    if (info->deviceSerialNumber != nullptr)
        std::snprintf(info->deviceSerialNumber, 64, "%s", image.serial.c_str());
    YLOG(DEBUG) << "Device S/N: " << image.serial;
    return CS_SUCCESS;
}

CameraStatus FlashWorker::ReadSensorDataFromFlash(char* camera, char* xPath, char* zPath) {
    char xLocal[kPathBuffer] = {};
    char zLocal[kPathBuffer] = {};
    // A given path that does not fit is refused rather than cut into another file's name.
    if ((xPath != nullptr && !CopyPath(xLocal, xPath)) || (zPath != nullptr && !CopyPath(zLocal, zPath)))
        return CS_FLASH_FILE_FAILED;
    CameraStatus status = FetchSerialNumber(camera);
    if (status != CS_SUCCESS) return status;
    const uint8_t* data = nullptr;
    int length = 0;
    status = ReadPayload(camera, &data, &length);
    if (status != CS_SUCCESS) return status;

    // The whole image is checked before any file is touched.
    flash::CalibrationImage image;
    // Decoding with kFiles checks every block against the payload and the 10240-value limit before
    // any path is made or any file touched.
    status = flash::DecodeImage(data, static_cast<size_t>(length), xRowCount, zColumnCount,
                                flash::ImageRead::kFiles, &image);
    if (status == CS_NO_SENSOR_DATA) {
        YLOG(DEBUG) << "No calibration data available in sensor";
        return status;
    }
    if (status != CS_SUCCESS) {
        YLOG(ERROR) << "Something wrong in sensor data: a calibration block does not fit, length = "
                    << length;
        return status;
    }
    // The stored sensor type passes through CZCalibration::GetAlias before it is written into the
    // files and handed to the checks.
    const int mappedType = CZCalibration::GetAlias(image.sensorType);
    if (image.hasTime) {
        YLOG(DEBUG) << "Calibration data write timestamp: " << flash::FormatImageTime(image.time);
    }
    bool valid = false;
    if (!MakeCalibrationPaths(camera, xLocal, zLocal, nullptr, nullptr, &valid)) return CS_FLASH_FILE_FAILED;
    // An X block of degree 0 or less, as written without calibration files, carries no tables: the
    // paths are prepared, no file is written, and success is returned.
    if (image.x.degree <= 0) return CS_SUCCESS;

    struct File {
        const char* path;
        const flash::CalibrationBlock* block;
        int lines;
        SENSOR_DIMENSION dimension;
    };
    std::vector<File> files = {{xLocal, &image.x, xRowCount, SENSOR_DIMENSION_X}};
    // A Z file is written only when the image holds a Z block; with Z degree 0 only the X file is
    // replaced.
    if (image.z.degree > 0) files.push_back({zLocal, &image.z, zColumnCount, SENSOR_DIMENSION_Z});
    // Both files go to temporary names first and replace the old ones only when all are written.
    std::vector<std::string> temporary;
    for (size_t i = 0; i < files.size(); ++i) {
        YLOG(DEBUG) << "Read to File path: " << files[i].path;
        const std::string text =
            flash::CalibrationText(*files[i].block, files[i].lines, mappedType, serialNumber);
        temporary.push_back(TemporaryName(files[i].path));
        // On a failed write the earlier temporaries are removed, and WriteTemporary has already
        // removed its own, so the old files stay as they were.
        if (!WriteTemporary(temporary.back(), text)) {
            for (size_t j = 0; j < i; ++j) std::remove(temporary[j].c_str());
            return CS_FLASH_FILE_FAILED;
        }
    }
    for (size_t i = 0; i < files.size(); ++i) {
        const File& f = files[i];
        // POSIX rename replaces the target in one step, so each file is either old or new; if a
        // later rename fails, files already renamed stay new and only the remaining temporaries
        // are removed.
        if (std::rename(temporary[i].c_str(), f.path) != 0) {
            YLOG(ERROR) << "File Close failed: " << f.path << " (" << std::strerror(errno) << ")";
            for (size_t j = i; j < files.size(); ++j) std::remove(temporary[j].c_str());
            return CS_FLASH_FILE_FAILED;
        }
        YLOG(DEBUG) << "File saving succeed: " << f.path;
    }
    status = CS_SUCCESS;
    // Each written file is checked with type reset to the mapped type first; sensorType ends as
    // the type the last file reported (Z when present, else X), and any failed check makes the
    // result invalid while the files stay in place.
    int type = mappedType;
    for (const File& f : files) {
        type = mappedType;
        if (CZCalibration::IsFormatValid(serialNumber, f.path, f.dimension, &type) != 0)
            status = CS_CALIBRATION_INVALID;
    }
    sensorType = type;
    if (image.hasSerial) {
        YLOG(DEBUG) << "Device S/N: " << image.serial;
    }
    return status;
}

CameraStatus FlashWorker::GetSensorInfoFromFlash(char* camera, SensorInfo* info) {
    if (camera == nullptr || info == nullptr) {
        YLOG(DEBUG) << "Null pointers given to FlashWorker::GetSensorInfoFromFlash(), giving up";
        return CS_FLASH_READ_FAILED;
    }
    CameraStatus status = FetchSerialNumber(camera);
    if (status != CS_SUCCESS) return status;
    const uint8_t* data = nullptr;
    int length = 0;
    status = ReadPayload(camera, &data, &length);
    if (status != CS_SUCCESS) return status;
    // These checks repeat the start of DecodeImage so that a short payload and a missing tag are
    // logged apart.
    if (data == nullptr || length < 56) {
        YLOG(DEBUG) << "Error reading sensor data";
        return CS_NO_SENSOR_DATA;
    }
    if (std::memcmp(data, flash::kImageTag, sizeof flash::kImageTag) != 0) {
        YLOG(DEBUG) << "No calibration data available in sensor";
        return CS_NO_SENSOR_DATA;
    }
    flash::CalibrationImage image;
    status = flash::DecodeImage(data, static_cast<size_t>(length), xRowCount, zColumnCount,
                                flash::ImageRead::kInfo, &image);
    // DecodeImage stores the version before refusing 4 or later, so the version is tested here
    // ahead of the decode status.
    if (image.version >= 4) {
        YLOG(ERROR) << "User flash version not support";
        return CS_NO_SENSOR_DATA;
    }
    // Type and time are handed out before the status is checked, so a payload cut off after the
    // time still reports both, along with CS_NO_SENSOR_DATA.
    if (info->sensorType != nullptr) *info->sensorType = CZCalibration::GetAlias(image.sensorType);
    if (image.hasTime) {
        const std::string time = flash::FormatImageTime(image.time);
        YLOG(TRACE) << "Calibration data write timestamp: " << time;
        if (info->flashWriteTime != nullptr) std::snprintf(info->flashWriteTime, 64, "%s", time.c_str());
    }
    if (status != CS_SUCCESS) {
        YLOG(ERROR)
            << "Something wrong in sensor data (after timestamp): not enough calibration data, length = "
            << length;
        return CS_NO_SENSOR_DATA;
    }
    // The serial is copied only when the image had bytes after its blocks.
    if (image.hasSerial && info->deviceSerialNumber != nullptr) {
        std::snprintf(info->deviceSerialNumber, 64, "%s", image.serial.c_str());
        YLOG(TRACE) << "Device S/N: " << image.serial;
    }
    return CS_SUCCESS;
}

CameraStatus FlashWorker::ConvertCalibFileStatus(char* camera, const int* flags) {
    int inFlash = 0;
    const CameraStatus status = reception_.GetParameter(camera, "sensor_data_in_flash", &inFlash);
    if (status != CS_SUCCESS) return status;
    const int f = flags != nullptr ? *flags : 0;
    // With flags f (null counts as 0): f 0 is success; 1 to 3 are success when the sensor holds no
    // calibration, else unidentified; 4, 8 or 12 mean another sensor; anything else is invalid.
    // Example: not in flash with f 4 gives other sensor, in flash with f 2 gives unidentified.
    if (inFlash == 0 && f <= 3) return CS_SUCCESS;
    if (f == 0) return CS_SUCCESS;
    if (f >= 1 && f <= 3) return CS_CALIBRATION_UNIDENTIFIED;
    if (f == 4 || f == 8 || f == 12) return CS_CALIBRATION_OTHER_SENSOR;
    return CS_CALIBRATION_INVALID;
}

CameraStatus FlashWorker::DefaultCalibrationStatus(CamProperties* camera) {
    if (camera == nullptr) return CS_FLASH_READ_FAILED;
    SetSensorDimensions(camera->sensorWidth, camera->sensorHeight);
    // Local files that exist and pass the format check are used as they are and sensorDataInFlash
    // is set without reading the sensor; otherwise CalibrationFlashReader runs, and
    // LoadSensorCalibration turns its CS_NO_SENSOR_DATA or CS_FLASH_READ_FAILED into success.
    if (GenerateCalibrationFilePaths(camera->cameraId, camera->xCalibrationPath, camera->zCalibrationPath,
                                     camera->intensityCalibrationPath, camera->zCompensationPath)) {
        camera->sensorDataInFlash = true;
        return CS_SUCCESS;
    }
    const CameraStatus status = reception_.CalibrationFlashReader(camera->cameraId, camera->xCalibrationPath,
                                                                  camera->zCalibrationPath);
    if (status == CS_SUCCESS) camera->sensorDataInFlash = true;
    return status;
}
