// The exported functions: thin dispatchers to the process-wide reception object.
//
// No exception ever crosses this boundary: every export runs its body through one guard. The creating
// calls map construction failures to their documented codes; the rest answer 100 (unknown error).
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/Exceptions.h"
#include "api/Globals.h"
#include "logging/Log.h"
#include "reception/ImageReception.h"
#include "reception/QvTarnHandler.h"
#include "transport/YoxaDll.h"
#include "virtualcamera/VirtualCamera.h"

extern "C" {
// The one reception object every export dispatches through: null until _Open, _Initialize,
// _InitializeByRecipe or _UseVirtualCamera creates it, and set back to null by _Close; it holds
// either a CImageReception or a VirtualCamera.
YOXA_EXPORT IImageReception* g_ImageReception = nullptr;
YOXA_EXPORT CImageReception* gYoxaImageReception = nullptr;
YOXA_EXPORT YoxaDll* gYoxaApiDll = nullptr;
YOXA_EXPORT QvTarnHandler* gQvTarnCamera = nullptr;
}

namespace {

// Where a guard runs, taken at the call site like std::source_location, which clang 14 (the fuzzing
// build) does not provide with this standard library.
struct CallSite {
    // Defaults to an empty text, not null, so a default-constructed site still gives ExportName a
    // valid string_view to cut.
    const char* function = "";
    // __builtin_FUNCTION() as a default argument is evaluated at the caller, so when current() is
    // itself the default of a guard's parameter, the name recorded is that of the function that
    // called the guard without passing a site.
    static constexpr CallSite current(const char* function = __builtin_FUNCTION()) { return {function}; }
    const char* function_name() const { return function; }
};

// The exported function a guard runs for: its name without the signature.
std::string ExportName(const CallSite& where) {
    // Strips a return type and parameter list if the text holds them, e.g. "int _Open(int*,
    // char***, int)" cut at '(' gives "int _Open", and the last space leaves "_Open"; a bare name
    // passes through unchanged.
    std::string_view name = where.function_name();
    name = name.substr(0, name.find('('));
    if (size_t space = name.rfind(' '); space != std::string_view::npos) name.remove_prefix(space + 1);
    return std::string(name);
}

// Every exception that becomes a status leaves a trace: which export, and what was thrown.
void LogException(const CallSite& where, const char* what) {
    // One error line per caught exception, e.g. "_Open: exception: <what>", so the log names the
    // export rather than the helper that caught it.
    YLOG(ERROR) << ExportName(where) << ": exception: " << what;
}

// Returns the body's own result, which must convert to R; any exception is logged with the call
// site and turned into onException, so the noexcept wrapper lets nothing thrown by the body escape
// the C boundary.
template <typename R, typename F>
R Guarded(R onException, F&& body, CallSite where = CallSite::current()) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        LogException(where, e.what());
    } catch (...) {
        LogException(where, "unknown");
    }
    // Reached only after one of the handlers has logged the exception.
    return onException;
}

// The same guard for exports with no result: a thrown exception is logged and then dropped, so the
// caller gets no sign of failure.
template <typename F>
void GuardedVoid(F&& body, CallSite where = CallSite::current()) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        LogException(where, e.what());
    } catch (...) {
        LogException(where, "unknown");
    }
}

// Decides whether an operation may run and sets *status on every path, so status must be non-null:
// no object gives CS_NOT_CONNECTED, a failing query passes its own code through, otherwise
// CS_SUCCESS or CS_NOT_CONNECTED as reported; true only in the CS_SUCCESS case.
bool CheckConnection(char* camera, int* status) {
    if (g_ImageReception == nullptr) {
        *status = CS_NOT_CONNECTED;
        return false;
    }
    bool connected = false;
    // The object's own failure code is kept in status, so the caller learns why the query failed
    // rather than only that the camera is not connected.
    int result = g_ImageReception->IsConnected(camera, &connected);
    if (result != CS_SUCCESS) {
        *status = result;
        return false;
    }
    *status = connected ? CS_SUCCESS : CS_NOT_CONNECTED;
    return connected;
}

// Runs an operation on a connected camera, or returns the pre-check's status.
template <typename F>
int Connected(char* camera, F&& operation,
              CallSite where = CallSite::current()) noexcept {
    // The where of the export is forwarded rather than defaulted here, so logged exceptions name
    // the export and not this helper.
    return Guarded<int>(
        CS_UNKNOWN_ERROR,
        [&]() -> int {
            int status;
            if (!CheckConnection(camera, &status)) return status;
            // The pre-check above has proved the pointer non-null and the camera connected before
            // the operation sees the object.
            return operation(*g_ImageReception);
        },
        where);
}

// Runs an operation on the reception object without the connection pre-check.
template <typename R, typename F>
R Direct(R withoutObject, R onException, F&& operation,
         CallSite where = CallSite::current()) noexcept {
    // Like Connected but without the connection query: withoutObject answers when nothing has been
    // created yet, onException when the operation throws.
    return Guarded<R>(
        onException,
        [&]() -> R {
            if (g_ImageReception == nullptr) return withoutObject;
            // The cast lets an operation whose result type differs from R, such as a bool or
            // double status, still fit the export's return type.
            return static_cast<R>(operation(*g_ImageReception));
        },
        where);
}

// Creates the real-sensor reception object if none exists; construction failures become status codes.
int EnsureReception(int* count, CallSite where = CallSite::current()) {
    // Idempotent: an existing object, whether real or virtual, is kept and the call succeeds
    // without constructing anything.
    if (g_ImageReception != nullptr) return CS_SUCCESS;
    try {
        // The pointer is assigned only after construction completes, so a throwing constructor
        // leaves the global null and a later call tries again.
        g_ImageReception = std::make_unique<CImageReception>().release();
        return CS_SUCCESS;
    } catch (const filenotfound& e) {
        LogException(where, e.message().c_str());
        return CS_DRIVER_MISSING;
    } catch (const kalimastro_yoxa_error& e) {
        LogException(where, e.message().c_str());
        return CS_NOT_CONNECTED;
    } catch (const invalid_version& e) {
        LogException(where, e.message().c_str());
        return CS_INCOMPATIBLE;
    } catch (const std::runtime_error& e) {
        LogException(where, e.what());
        // Only this failure resets the caller's count, and only when a count pointer was given;
        // the other codes leave it untouched.
        if (count != nullptr) *count = 0;
        return CS_RUNTIME_ERROR;
    } catch (...) {
        LogException(where, "unknown");
        return CS_FAILED;
    }
}

}  // namespace

extern "C" {

// ------------------------------------------------------------------ lifetime and connection

YOXA_EXPORT int _Open(int* count, char*** ids, int timeoutMs) {
    // Creation failures come back with their specific codes, and discovery runs only on an object
    // that now exists.
    int status = EnsureReception(count);
    if (status != CS_SUCCESS) return status;
    return Guarded<int>(CS_UNKNOWN_ERROR, [&] { return g_ImageReception->Discover(count, ids, timeoutMs); });
}

// Unlike _Open this never creates the object; with none it answers CS_NOT_CONNECTED.
YOXA_EXPORT int _Discover(int* count, char*** ids, int timeoutMs) {
    return Direct<int>(CS_NOT_CONNECTED, CS_UNKNOWN_ERROR,
                       [&](IImageReception& r) { return r.Discover(count, ids, timeoutMs); });
}

// Forwards the camera name and the new address to the object's Initialize, with no connection
// pre-check.
YOXA_EXPORT int _Connect(char* camera, char* newIp) {
    return Direct<int>(CS_NOT_CONNECTED, CS_UNKNOWN_ERROR,
                       [&](IImageReception& r) { return r.Initialize(camera, newIp); });
}

// Every creation failure collapses to CS_FAILED here, unlike _Open, and passing nullptr means no
// count is reset on a runtime error.
YOXA_EXPORT int _Initialize(char* ipAddress, int* count) {
    return Guarded<int>(CS_FAILED, [&]() -> int {
        if (EnsureReception(nullptr) != CS_SUCCESS) return CS_FAILED;
        return g_ImageReception->Initialize(ipAddress, count);
    });
}

// Same creation path as _Initialize, then initialisation from the recipe text.
YOXA_EXPORT int _InitializeByRecipe(char* recipe, int* count) {
    return Guarded<int>(CS_FAILED, [&]() -> int {
        if (EnsureReception(nullptr) != CS_SUCCESS) return CS_FAILED;
        return g_ImageReception->InitializeByRecipe(recipe, count);
    });
}

YOXA_EXPORT int _UseVirtualCamera(char* folder, char mode) {
    return Guarded<int>(CS_FAILED, [&]() -> int {
        // A null folder names nothing to play.
        if (folder == nullptr) return CS_FAILED;
        if (g_ImageReception == nullptr) {
            // A virtual camera is built only when no reception object exists yet; it then serves
            // every export like the real one.
            g_ImageReception = std::make_unique<VirtualCamera>(folder, mode).release();
            return CS_SUCCESS;
        }
        // A second call plays another folder; replacing a live real-sensor object is not allowed.
        auto* camera = dynamic_cast<VirtualCamera*>(g_ImageReception);
        return camera != nullptr ? camera->SetFileHandler(folder, mode) : CS_NOT_ALLOWED;
    });
}

YOXA_EXPORT void _Close(void) {
    GuardedVoid([] {
        // The unique_ptr takes ownership and deletes the object when the lambda ends, after the
        // global has already been cleared; a second call deletes null and does nothing.
        std::unique_ptr<IImageReception> reception(g_ImageReception);
        g_ImageReception = nullptr;
    });
}

YOXA_EXPORT void _Destructor(void) {
    // Another name for _Close with the same effect.
    _Close();
}

// Reports only the status of the connection check: CS_SUCCESS when connected, otherwise the
// reason.
YOXA_EXPORT int _IsConnected(char* camera) {
    return Guarded<int>(CS_UNKNOWN_ERROR, [&] {
        int status;
        CheckConnection(camera, &status);
        return status;
    });
}

// ------------------------------------------------------------------ acquisition and callbacks

YOXA_EXPORT int _StartGrabbing(char* camera) {
    // Each export in this group runs only on a connected camera; otherwise it returns the
    // pre-check's status without calling the object.
    return Connected(camera, [&](IImageReception& r) { return r.StartGrabbing(camera); });
}
YOXA_EXPORT int _StopGrabbing(char* camera) {
    return Connected(camera, [&](IImageReception& r) { return r.StopGrabbing(camera); });
}
YOXA_EXPORT int _ClearBatchBuffers(char* camera) {
    return Connected(camera, [&](IImageReception& r) { return r.ClearBatchBuffers(camera); });
}
YOXA_EXPORT int _SetRawImageCallback(char* camera, RawImageCallback cb) {
    return Connected(camera, [&](IImageReception& r) { return r.SetRawImageCallback(camera, cb); });
}
YOXA_EXPORT int _SetFrameGrabbedCallback(char* camera, FrameGrabbedCallback cb) {
    return Connected(camera, [&](IImageReception& r) { return r.SetFrameGrabbedCallback(camera, cb); });
}
YOXA_EXPORT int _SetPeaksGrabbedCallback(char* camera, PeaksGrabbedCallback cb) {
    return Connected(camera, [&](IImageReception& r) { return r.SetPeaksGrabbedCallback(camera, cb); });
}
YOXA_EXPORT int _SetPointCloudCallback(char* camera, PointCloudCallback cb) {
    return Connected(camera, [&](IImageReception& r) { return r.SetPointCloudCallback(camera, cb); });
}
YOXA_EXPORT int _SetProfileCallback(char* camera, ProfileCallback cb) {
    return Connected(camera, [&](IImageReception& r) { return r.SetProfileCallback(camera, cb); });
}
// The layer index is passed through unchecked; any range handling is the object's.
YOXA_EXPORT int _SetLineCallback(char* camera, int layer, LineCallback cb) {
    return Connected(camera, [&](IImageReception& r) { return r.SetLineCallback(camera, layer, cb); });
}
YOXA_EXPORT int _SetBatchCallback(char* camera, int layer, BatchCallback cb) {
    return Connected(camera, [&](IImageReception& r) { return r.SetBatchCallback(camera, layer, cb); });
}
YOXA_EXPORT int _SetLineSortingOrder(char* camera, SurfaceSorting order) {
    return Connected(camera, [&](IImageReception& r) { return r.SetLineSortingOrder(camera, order); });
}

// ------------------------------------------------------------------ parameters

YOXA_EXPORT int _SetStringParameter(char* camera, const char* name, char* value) {
    // The value's type, text, int, float or double, selects the matching SetParameter overload;
    // the getters below pick theirs by pointer type the same way.
    return Connected(camera, [&](IImageReception& r) { return r.SetParameter(camera, name, value); });
}
YOXA_EXPORT int _SetIntParameter(char* camera, const char* name, int value) {
    return Connected(camera, [&](IImageReception& r) { return r.SetParameter(camera, name, value); });
}
YOXA_EXPORT int _SetFloatParameter(char* camera, const char* name, float value) {
    return Connected(camera, [&](IImageReception& r) { return r.SetParameter(camera, name, value); });
}
YOXA_EXPORT int _SetDoubleParameter(char* camera, const char* name, double value) {
    return Connected(camera, [&](IImageReception& r) { return r.SetParameter(camera, name, value); });
}
YOXA_EXPORT int _GetStringParameter(char* camera, const char* name, char* value) {
    return Connected(camera, [&](IImageReception& r) { return r.GetParameter(camera, name, value); });
}
YOXA_EXPORT int _GetIntParameter(char* camera, const char* name, int* value) {
    return Connected(camera, [&](IImageReception& r) { return r.GetParameter(camera, name, value); });
}
YOXA_EXPORT int _GetFloatParameter(char* camera, const char* name, float* value) {
    return Connected(camera, [&](IImageReception& r) { return r.GetParameter(camera, name, value); });
}
YOXA_EXPORT int _GetDoubleParameter(char* camera, const char* name, double* value) {
    return Connected(camera, [&](IImageReception& r) { return r.GetParameter(camera, name, value); });
}
// As with the plain parameters, the value type chooses the layer overload, and the layer is
// forwarded as given.
YOXA_EXPORT int _SetLayerIntParameter(char* camera, int layer, const char* name, int value) {
    return Connected(camera,
                     [&](IImageReception& r) { return r.SetLayerParameter(camera, layer, name, value); });
}
YOXA_EXPORT int _SetLayerFloatParameter(char* camera, int layer, const char* name, float value) {
    return Connected(camera,
                     [&](IImageReception& r) { return r.SetLayerParameter(camera, layer, name, value); });
}
YOXA_EXPORT int _GetLayerIntParameter(char* camera, int layer, const char* name, int* value) {
    return Connected(camera,
                     [&](IImageReception& r) { return r.GetLayerParameter(camera, layer, name, value); });
}
YOXA_EXPORT int _GetLayerFloatParameter(char* camera, int layer, const char* name, float* value) {
    return Connected(camera,
                     [&](IImageReception& r) { return r.GetLayerParameter(camera, layer, name, value); });
}
YOXA_EXPORT int _SetPeakDetectionParameters(char* camera, MaterialType material,
                                            DetectionSensitivity sensitivity) {
    return Connected(camera, [&](IImageReception& r) {
        return r.SetPeakDetectionParameters(camera, material, sensitivity);
    });
}
YOXA_EXPORT int _GetParameterSupport(char* camera, const char* name, bool* supported) {
    return Connected(camera,
                     [&](IImageReception& r) { return r.GetParameterSupport(camera, name, supported); });
}
// mode, value and the result pointer are forwarded untouched to the object.
YOXA_EXPORT int _AdjustRoiAndFps(char* camera, int mode, int value, int* result) {
    return Connected(camera,
                     [&](IImageReception& r) { return r.AdjustRoiAndFps(camera, mode, value, result); });
}
YOXA_EXPORT int _DynamicSensorCtrlParameters(char* camera, int count, DynSensorControl* points) {
    return Connected(
        camera, [&](IImageReception& r) { return r.DynamicSensorCtrlParameters(camera, count, points); });
}
YOXA_EXPORT int _GetDynamicSensorCtrlParameters(char* camera, int* count, DynSensorControl* points) {
    return Connected(camera, [&](IImageReception& r) -> int {
        // A null count is rejected before any dereference; otherwise the dereferenced count is
        // what the object receives.
        if (count == nullptr) return CS_OUT_OF_RANGE;
        return r.GetDynamicSensorControl(camera, *count, points);
    });
}

// ------------------------------------------------------------------ unit conversion and Z-compensation

YOXA_EXPORT int _ConvertPixelsToMicrometers(char* camera, float* x, float* z) {
    return Connected(camera, [&](IImageReception& r) { return r.ConvertPixelsToMicrometers(camera, x, z); });
}
YOXA_EXPORT int _ConvertMicrometersToPixels(char* camera, float* x, float* z) {
    return Connected(camera, [&](IImageReception& r) { return r.ConvertMicrometersToPixels(camera, x, z); });
}
YOXA_EXPORT int _ConvertZToPixels(char* camera, int column, float* z) {
    return Connected(camera, [&](IImageReception& r) { return r.ConvertZToPixels(camera, column, z); });
}
YOXA_EXPORT int _PostProcessBufferZCompensationY(char* camera, float* z, const float* intensity,
                                                 const HEADER* headers, double step, int offset, int width,
                                                 int stride, int height) {
    // Converts each int through int64 and uint64 to size_t with no range check: 640 stays 640,
    // while -1 becomes the largest size_t on a 64-bit build.
    auto widen = [](int v) { return static_cast<size_t>(static_cast<uint64_t>(static_cast<int64_t>(v))); };
    return Connected(camera, [&](IImageReception& r) {
        return r.PostProcessBufferZCompensationY(camera, z, intensity, headers, step, widen(offset),
                                                 widen(width), widen(stride), widen(height));
    });
}

// ------------------------------------------------------------------ firmware and sensor storage

YOXA_EXPORT int _CheckFirmwareCompatibility(char* camera, const char* path) {
    return Connected(camera, [&](IImageReception& r) { return r.CheckFirmwareCompatibility(camera, path); });
}
YOXA_EXPORT int _UpdateFirmware(char* camera, char* path) {
    return Connected(camera, [&](IImageReception& r) { return r.UpdateFirmware(camera, path); });
}
// Without the connection check: the update ends with the sensor's reboot, which drops the link, and the
// client must still see how it ended.
YOXA_EXPORT int _GetFirmwareUpdateProgress(char* camera, int* percent) {
    // Direct keeps the progress query reachable after the link drops; with no object it answers
    // CS_NOT_CONNECTED.
    return Direct<int>(CS_NOT_CONNECTED, CS_UNKNOWN_ERROR,
                       [&](IImageReception& r) { return r.GetFirmwareUpdateProgress(camera, percent); });
}
YOXA_EXPORT int _Reboot(char* camera) {
    return Connected(camera, [&](IImageReception& r) { return r.Reboot(camera); });
}
// The path and the buffer forms share the WriteSensorData name and are told apart by their
// argument types; the reads below work the same way.
YOXA_EXPORT int _WriteSensorDataFromFile(char* camera, char* path) {
    return Connected(camera, [&](IImageReception& r) { return r.WriteSensorData(camera, path); });
}
YOXA_EXPORT int _WriteSensorData(char* camera, unsigned char* data, int length) {
    return Connected(camera, [&](IImageReception& r) { return r.WriteSensorData(camera, data, length); });
}
YOXA_EXPORT int _ReadSensorData(char* camera, unsigned char** data, int* length) {
    return Connected(camera, [&](IImageReception& r) { return r.ReadSensorData(camera, data, length); });
}
YOXA_EXPORT int _ReadSensorDataToFile(char* camera, char* path) {
    return Connected(camera, [&](IImageReception& r) { return r.ReadSensorData(camera, path); });
}
// Forwards the two calibration file paths, the sensor type and the serial text to
// CalibrationFlashWriter on a connected camera.
YOXA_EXPORT int _ff1(char* camera, char* xPath, char* zPath, int sensorType, char* deviceSerialNumber) {
    return Connected(camera, [&](IImageReception& r) {
        return r.CalibrationFlashWriter(camera, xPath, zPath, sensorType, deviceSerialNumber);
    });
}
// Forwards the two output paths to CalibrationFlashReader on a connected camera.
YOXA_EXPORT int _ff2(char* camera, char* xPath, char* zPath) {
    return Connected(camera,
                     [&](IImageReception& r) { return r.CalibrationFlashReader(camera, xPath, zPath); });
}

// ------------------------------------------------------------------ identification

YOXA_EXPORT int _GetCameraID(int index, char* id) {
    // Works by index with no connection check, so identifiers are available as soon as an object
    // exists.
    return Direct<int>(CS_NOT_CONNECTED, CS_UNKNOWN_ERROR,
                       [&](IImageReception& r) { return r.GetCameraId(index, id); });
}
YOXA_EXPORT int _GetSerialNumber(char* camera, char* serial) {
    return Direct<int>(CS_NOT_CONNECTED, CS_UNKNOWN_ERROR,
                       [&](IImageReception& r) { return r.GetSerialNumber(camera, serial); });
}
YOXA_EXPORT int _GetDeviceVersion(char* camera, char* version) {
    return Direct<int>(CS_NOT_CONNECTED, CS_UNKNOWN_ERROR,
                       [&](IImageReception& r) { return r.GetDeviceVersion(camera, version); });
}

// ------------------------------------------------------------------ calibration procedures

YOXA_EXPORT int _FieldCalibrationStart(char* camera, char* xCalibrationFile, char* zCalibrationFile,
                                       double* gapHeights, int gapHeightCount,
                                       FieldCalibrationResults* results) {
    return Connected(camera, [&](IImageReception& r) {
        return r.FieldCalibrationStart(camera, xCalibrationFile, zCalibrationFile, gapHeights, gapHeightCount,
                                       results);
    });
}
// Saving needs only an object, not a live connection.
YOXA_EXPORT int _FieldCalibrationSave(char* camera, char* path) {
    return Direct<int>(CS_NOT_CONNECTED, CS_UNKNOWN_ERROR,
                       [&](IImageReception& r) { return r.FieldCalibrationSave(camera, path); });
}
YOXA_EXPORT int _IntensityCalibrationStart(char* camera, char* text1, char* text2, char* text3,
                                           bool smoothing, double targetScale) {
    return Connected(camera, [&](IImageReception& r) {
        return r.IntensityCalibrationStart(camera, text1, text2, text3, smoothing, targetScale);
    });
}
YOXA_EXPORT double _IntensityCalibrationProgress(char* camera, char* bmpPath) {
    // Status codes are returned as doubles through the same channel as the progress value, so the
    // caller must tell a status such as CS_NOT_CONNECTED apart from a progress result.
    return Guarded<double>(static_cast<double>(CS_UNKNOWN_ERROR), [&]() -> double {
        int status;
        if (!CheckConnection(camera, &status)) return static_cast<double>(status);
        return g_ImageReception->IntensityCalibrationProgress(camera, bmpPath);
    });
}
YOXA_EXPORT void _IntensityCalibrationStop(char* camera, char* bmpPath) {
    // Does nothing without an object, and the caller gets no status either way.
    GuardedVoid([&] {
        if (g_ImageReception != nullptr) g_ImageReception->IntensityCalibrationStop(camera, bmpPath);
    });
}
YOXA_EXPORT int _IntensityCalibrationSave(char* camera, char* path) {
    // Both a missing object and an exception answer 0, so those cases return the same value as an
    // operation that itself returns 0.
    return Direct<int>(0, 0, [&](IImageReception& r) { return r.IntensityCalibrationSave(camera, path); });
}
YOXA_EXPORT int _ZCompensationCalibrationStart(char* camera, int yDirection) {
    return Connected(camera,
                     [&](IImageReception& r) { return r.ZCompensationCalibrationStart(camera, yDirection); });
}
YOXA_EXPORT void _ZCompensationCalibrationStartNewLevel(char* camera, int yDirection) {
    GuardedVoid([&] {
        // Without an object the call is silently skipped.
        if (g_ImageReception != nullptr)
            g_ImageReception->ZCompensationCalibrationStartNewLevel(camera, yDirection);
    });
}
YOXA_EXPORT int _ZCompensationCalibrationRemoveLatest(char* camera, int yDirection) {
    // Like the save above, missing object and exception both give 0.
    return Direct<int>(
        0, 0, [&](IImageReception& r) { return r.ZCompensationCalibrationRemoveLatest(camera, yDirection); });
}
YOXA_EXPORT int _ZCompensationCalibrationVisualizeResult(char* zCompensationFile, int yDirection,
                                                         char* k1BmpPath, char* k2BmpPath) {
    // Takes a compensation file rather than a camera, yet still requires an object to exist;
    // otherwise 0.
    return Direct<int>(0, 0, [&](IImageReception& r) {
        return r.ZCompensationCalibrationVisualizeResult(zCompensationFile, yDirection, k1BmpPath, k2BmpPath);
    });
}
YOXA_EXPORT int _ZCompensationCalibrationVisualizeCurrent(char* camera, int yDirection, char* k1BmpPath,
                                                          char* k2BmpPath) {
    // Visualises the calibration in progress on the named camera; 0 without an object or on an
    // exception.
    return Direct<int>(0, 0, [&](IImageReception& r) {
        return r.ZCompensationCalibrationVisualizeCurrent(camera, yDirection, k1BmpPath, k2BmpPath);
    });
}
YOXA_EXPORT void _ZCompensationCalibrationProgress(char* camera, char* bmpPath, double* xLevels,
                                                   int xCapacity, int* xCount, double* yLevels, int yCapacity,
                                                   int* yCount) {
    // Without an object the output counts and level arrays are left untouched, so the caller must
    // have set them beforehand.
    GuardedVoid([&] {
        if (g_ImageReception != nullptr) {
            g_ImageReception->ZCompensationCalibrationProgress(camera, bmpPath, xLevels, xCapacity, xCount,
                                                               yLevels, yCapacity, yCount);
        }
    });
}
YOXA_EXPORT int _ZCompensationCalibrationSave(char* camera, char* path) {
    // 0 without an object or on an exception, matching the other compensation exports.
    return Direct<int>(0, 0,
                       [&](IImageReception& r) { return r.ZCompensationCalibrationSave(camera, path); });
}
YOXA_EXPORT int _ZCompensationCalibrationGetStatus(char* camera) {
    // Both a missing object and an exception report ZCOMP_IDLE, so the caller sees no calibration
    // running in either case.
    return Direct<int>(ZCOMP_IDLE, ZCOMP_IDLE,
                       [&](IImageReception& r) { return r.ZCompensationCalibrationGetStatus(camera); });
}

// ------------------------------------------------------------------ logging

YOXA_EXPORT int _SetYoxaApiLoggingEnabled(int enabled) {
    // Logging can be switched only once an object exists; before creation this answers
    // CS_NOT_CONNECTED.
    return Direct<int>(CS_NOT_CONNECTED, CS_UNKNOWN_ERROR,
                       [&](IImageReception& r) { return r.SetYoxaApiLoggingEnabled(enabled); });
}

}  // extern "C"
