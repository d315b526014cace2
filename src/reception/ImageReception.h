// CImageReception: the real-sensor reception object. One instance serves up to ten cameras.
//
// The class is declared here once; its operations are defined in the folder of the subsystem that owns
// them (connection here, parameters in parameters/, and so on).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "procedures/FieldCalibration.h"
#include "procedures/IntensityCalibration.h"
#include "reception/CamProperties.h"
#include "storage/SensorStorage.h"
#include "yoxa/ImageReception.h"

class BatchBuffer;

// The id list handed to the client by discovery; the library owns the strings.
class CameraList {
public:
    void Clear();
    // Replaces the list with count empty entries.
    void Reset(int count);
    void Set(int position, const char* id);
    char** Data() { return pointers_.empty() ? nullptr : pointers_.data(); }
    int Count() const { return static_cast<int>(ids_.size()); }
    const char* At(int position) const { return pointers_[position]; }

private:
    std::vector<std::array<char, 18>> ids_;
    std::vector<char*> pointers_;
};

// Ticks per second of a camera's frame timestamps.
double TimestampTickRate(const CamProperties& cam);

// A camera's id, its MAC printed "%x:%x:%x:%x:%x:%x"; with twoDigits, "%02x:..." (the serial number text).
void FormatCameraId(const uint8_t* mac, char* text, size_t size, bool twoDigits = false);

using RegisterList = std::vector<std::pair<int, uint32_t>>;

// Firmware update (firmware/): the updaters per product family, owned by the reception object.
class FirmwareUpdaters;
class SensorFirmwareUpdater;
struct FirmwareUpdatersDeleter {
    void operator()(FirmwareUpdaters* updaters) const;
};
std::unique_ptr<FirmwareUpdaters, FirmwareUpdatersDeleter> MakeFirmwareUpdaters();
using FloatRegisterList = std::vector<std::pair<int, float>>;

class CImageReception : public IImageReception {
public:
    CImageReception();
    ~CImageReception() override;
    CImageReception(const CImageReception&) = delete;
    CImageReception& operator=(const CImageReception&) = delete;

    // --- IImageReception ---
    CameraStatus SetLineCallback(const char* camera, int layer, LineCallback cb) override;
    CameraStatus SetBatchCallback(const char* camera, int layer, BatchCallback cb) override;
    CameraStatus InitializeByRecipe(char* recipe, int* count) override;
    CameraStatus Initialize(char* ipAddress, int* count) override;
    CameraStatus Discover(int* count, char*** ids, int timeoutMs) override;
    CameraStatus Initialize(char* camera, char* newIp) override;
    CameraStatus IsConnected(char* camera, bool* connected) override;
    CameraStatus IsGrabbing(char* camera, bool* grabbing) override;
    CameraStatus SetFrameGrabbedCallback(char* camera, FrameGrabbedCallback cb) override;
    CameraStatus SetRawImageCallback(char* camera, RawImageCallback cb) override;
    CameraStatus SetPeaksGrabbedCallback(const char* camera, PeaksGrabbedCallback cb) override;
    CameraStatus SetPointCloudCallback(const char* camera, PointCloudCallback cb) override;
    CameraStatus SetProfileCallback(const char* camera, ProfileCallback cb) override;
    CameraStatus StartGrabbing(char* camera) override;
    CameraStatus StopGrabbing(char* camera) override;
    CameraStatus SetParameter(char* camera, const char* name, char* value) override;
    CameraStatus SetParameter(char* camera, const char* name, int value) override;
    CameraStatus SetLayerParameter(char* camera, int layer, const char* name, int value) override;
    CameraStatus SetLayerParameter(char* camera, int layer, const char* name, float value) override;
    CameraStatus SetParameter(char* camera, const char* name, float value) override;
    CameraStatus SetParameter(char* camera, const char* name, double value) override;
    CameraStatus GetParameter(char* camera, const char* name, char* value) override;
    CameraStatus GetParameter(char* camera, const char* name, int* value) override;
    CameraStatus GetParameter(char* camera, const char* name, float* value) override;
    CameraStatus GetParameter(char* camera, const char* name, double* value) override;
    CameraStatus GetCameraId(int index, char* id) override;
    CameraStatus GetSerialNumber(char* camera, char* serial) override;
    CameraStatus GetDeviceVersion(char* camera, char* version) override;
    CameraStatus CheckFirmwareCompatibility(char* camera, const char* path) override;
    CameraStatus UpdateFirmware(char* camera, char* path) override;
    CameraStatus GetFirmwareUpdateProgress(char* camera, int* percent) override;
    CameraStatus Reboot(char* camera) override;
    CameraStatus WriteSensorData(char* camera, char* path) override;
    CameraStatus WriteSensorData(char* camera, unsigned char* data, int length) override;
    CameraStatus ReadSensorData(char* camera, unsigned char** data, int* length) override;
    CameraStatus ReadSensorData(char* camera, char* path) override;
    CameraStatus SetLineSortingOrder(char* camera, SurfaceSorting order) override;
    CameraStatus GetParameterSupport(char* camera, const char* name, bool* supported) override;
    CameraStatus GetLayerParameter(char* camera, int layer, const char* name, int* value) override;
    CameraStatus GetLayerParameter(char* camera, int layer, const char* name, float* value) override;
    CameraStatus SetPeakDetectionParameters(char* camera, MaterialType material,
                                            DetectionSensitivity sensitivity) override;
    CameraStatus SetYoxaApiLoggingEnabled(int enabled) override;
    CameraStatus ClearBatchBuffers(char* camera) override;
    CameraStatus CalibrationFlashWriter(char* camera, char* xPath, char* zPath, int sensorType,
                                        char* deviceSerialNumber) override;
    CameraStatus CalibrationFlashReader(char* camera, char* xPath, char* zPath) override;
    // ROI and frame rate, dynamic sensor control (parameters/).
    CameraStatus AdjustRoiAndFps(char* camera, int mode, int value, int* result) override;
    CameraStatus DynamicSensorCtrlParameters(char* camera, int count, DynSensorControl* points) override;
    CameraStatus GetDynamicSensorControl(char* camera, int& count, DynSensorControl* points) override;

    // --- camera slots ---
    CameraStatus GetCameraIndex(const char* camera, int* index) const;
    // Runs operation(index, record) on the camera's slot, or answers unknown camera.
    template <typename F>
    CameraStatus ForCamera(const char* camera, F&& operation) {
        int index;
        if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
        return operation(index, cameras[index]);
    }
    bool TryGetCameraIndex(uint32_t handle, int* index) const;
    // Slots 0..9; position 10 is the settings template; null otherwise.
    CamProperties* GetCameraProperties(int index);
    const CamProperties* GetCameraProperties(int index) const {
        return const_cast<CImageReception*>(this)->GetCameraProperties(index);
    }
    int CameraCount() const { return cameraCount; }

    // --- parameter table and register access (parameters/) ---
    static bool MapParameter(const char* name, int* type, int* reg, bool* custom, CameraStatus* status);
    CameraStatus GetParameterSupport(int index, const char* name, bool* supported) const;
    CameraStatus SetParameterSupport(int index, const char* name, int support) const;
    CameraStatus SetRegisters(int index, const RegisterList& registers) const;
    CameraStatus ReadRegisters(int index, RegisterList& registers) const;
    CameraStatus SetFloatRegisters(int index, const FloatRegisterList& registers) const;
    CameraStatus ReadFloatRegisters(int index, FloatRegisterList& registers) const;
    void RegisterSleep(int index) const;
    static int stringCompare(std::string a, std::string b);

    // The FIR length selected by a peak filter register code.
    const std::map<uint32_t, int>& FirMap() const { return firMap; }

    // --- connection (reception/Connection.cpp) ---
    int DisconnectCameras();
    // Stops acquisition, joins the camera's threads, closes it when connected and empties its queues.
    void DisconnectCamera(int index);
    void Reset(CamProperties* slot);
    // Maps the cameras of a discovery that found `found` to slots: with keepConnected a connected camera
    // keeps its slot and state; every other slot that is connected or owns threads is disconnected before
    // it is reused or left; the cameras found take the free slots. Fills the id list.
    void AssignSlots(int found, bool keepConnected);
    // What both ways of connecting do once a camera is initialized.
    void AfterConnect(int index);
    int ConnectionClosedHandler(uint32_t handle);
    int ListCameras();
    int ConnectCameras();
    CameraStatus ConnectCamera(int index, char* newIp);
    CameraStatus SetIpAddress(int index, const char* address);
    void SetIpAddress(int index, uint32_t address);

    // --- camera initialization (reception/Initialization.cpp) ---
    void SetDefaultParams();
    void WriteSettings(int index);
    CameraStatus InitializeCamera(int index);
    void ParseFwVersion(int index);
    CameraStatus SetInternalPulsing(int index, int selector);
    CameraStatus SelfTestForGrabbing(int index);
    void DetectSensor(int index);
    // One register write followed by the sensor's settling pause; the converted transport status.
    CameraStatus WriteRegister(int index, int reg, uint32_t value);
    CameraStatus WriteFloatRegister(int index, int reg, float value);
    // Reads what the sensor's flash holds about its calibration (storage/).
    CameraStatus LoadSensorCalibration(int index);
    // Releases the camera's per-layer line processors.
    void ReleaseLineProcessors(int index);

    // --- integer parameters (parameters/IntParameters.cpp) ---
    CameraStatus SetImageHeight(int index, int reg, uint32_t* value);
    CameraStatus SetFirLength(int index, uint32_t* value);
    CameraStatus GetFirLength(int index, uint32_t* value);
    CameraStatus SetPeakCoreThreshold(int index, int reg, uint32_t value);
    CameraStatus GetPeakCoreThreshold(int index, int reg, uint32_t* value);
    CameraStatus SetLedDuration(char* camera, int duration);
    CameraStatus SetLedDuration(const CamProperties& cam, char* camera, int duration);
    // The integer set and get on a slot found by its id.
    CameraStatus SetIntParameter(int index, CamProperties& cam, char* camera, const char* name, int value);
    CameraStatus GetIntParameter(int index, CamProperties& cam, const char* name, int* value);

    // --- calibration switches (calibration/) ---
    CameraStatus SetYUnit(int index, int value);
    CameraStatus SetXUnit(int index, int value);
    CameraStatus SetIntensityCalibration(int index, bool enable);
    CameraStatus SetZCompensation(int index, bool xDirection, bool enable);
    CameraStatus SetZCompensationOffset(int index, bool enable);
    // --- unit conversion (calibration/) ---
    CameraStatus ConvertPixelsToMicrometers(char* camera, float* x, float* z) override;
    CameraStatus ConvertMicrometersToPixels(char* camera, float* x, float* z) override;
    CameraStatus ConvertZToPixels(char* camera, int column, float* z) override;
    int ZCompensationCalibrationVisualizeResult(char* file, int yDirection, char* k1BmpPath,
                                                char* k2BmpPath) override;
    CameraStatus IntensityCalibrationStart(char* camera, char* text1, char* text2, char* text3,
                                           bool smoothing, double targetScale) override;
    double IntensityCalibrationProgress(char* camera, char* bmpPath) override;
    void IntensityCalibrationStop(char* camera, char* bmpPath) override;
    int IntensityCalibrationSave(char* camera, char* path) override;
    // Z-compensation calibration (procedures/ZCompensationProcedures.cpp).
    CameraStatus ZCompensationCalibrationStart(char* camera, int yDirection) override;
    void ZCompensationCalibrationStartNewLevel(char* camera, int yDirection) override;
    int ZCompensationCalibrationRemoveLatest(char* camera, int yDirection) override;
    int ZCompensationCalibrationVisualizeCurrent(char* camera, int yDirection, char* k1BmpPath,
                                                 char* k2BmpPath) override;
    void ZCompensationCalibrationProgress(char* camera, char* bmpPath, double* xLevels, int xCapacity,
                                          int* xCount, double* yLevels, int yCapacity, int* yCount) override;
    int ZCompensationCalibrationSave(char* camera, char* path) override;
    ZCompensationCalibrationStatus ZCompensationCalibrationGetStatus(char* camera) override;
    // The camera's calibration run, settled (a judged level stops grabbing); null without one.
    CalibrateZCompensation* ZCompensationRun(const char* camera);
    CameraStatus FieldCalibrationStart(char* camera, char* xCalibrationFile, char* zCalibrationFile,
                                       double* gapHeights, int gapHeightCount,
                                       FieldCalibrationResults* results) override;
    CameraStatus FieldCalibrationSave(char* camera, char* path) override;
    static bool IsMicrometersEnabled(CamProperties* camera);
    CameraStatus SetUnit(int index, bool xAxis, int value);
    // Loads the Z table (and the X table when needX) from the remembered paths when missing; 18 when
    // one cannot be had.
    CameraStatus EnsureTables(int index, bool needX);
    bool LoadFromStoredPath(int index, const char* parameter, char* path);

    // --- acquisition (reception/Grabbing.cpp) ---
    // Waits up to timeoutMs for the camera's queues to drain, then discards what is left.
    CameraStatus FlushQueue(char* camera, int timeoutMs);
    // True when the image queue and the peak queue of the camera are both empty.
    bool QueuesEmpty(int index);
    // Pops and frees every raw image and peak array still queued for the camera.
    void ClearQueues(int index);
    void StopGrabbing(int index);
    void PushImage(const unsigned char* data, int size, const HEADER& header, int index,
                   uint32_t acquisition);
    // True when the queue was empty.
    bool PopImage(Image* out, int index);
    void PushPeaks(PeakArray& array, int index);
    // 1 when the queue was empty or out is null, 0 when an array was taken.
    int PopPeaks(PeakArray* out, int index);
    // The interleave factor (register 128); other than 1 it halves the FIR length.
    CameraStatus SetInterleaving(int index, float factor);
    // Builds the camera's line processors (line output).
    void InitProfileHandler(int index);
    // --- line output (reception/LineOutput.cpp) ---
    // A new batch collector for the camera; 17 when its buffers cannot be had.
    CameraStatus InitBatchBuffer(int index, int layer);
    // Y-direction Z-compensation of a full batch's layer 0, when switched on.
    static void CompensateFullBatch(CamProperties& cam, int layer, BatchBuffer& buffer);
    CameraStatus PostProcessBufferZCompensationY(char* camera, float* z, const float* intensity,
                                                 const HEADER* headers, double step, size_t offset,
                                                 size_t width, size_t stride, size_t height) override;

    // --- firmware update (firmware/) ---
    // The camera's family updater, told the camera's handle (and, for QvTarn, its version); null when
    // the camera is unknown or its family has none. Call with Firmware().mutex() held.
    SensorFirmwareUpdater* FirmwareUpdater(char* camera);
    FirmwareUpdaters& Firmware() { return *firmwareUpdaters; }
    // Cancels a running firmware update and joins its thread; first thing the destructor does.
    void StopFirmwareUpdates();
    // Calibration file selection of one camera slot (the string parameters and the connect-time fetch):
    // the new model is validated and built first and replaces the loaded one only on success; a null
    // Z or X path unloads. Statuses: 9 grabbing (Z, X), 16 cannot open, 17 path of 1024 bytes or more,
    // 23 invalid, 33 accepted without the sensor's identification (X), 34 another sensor's file.
    CameraStatus SelectZCalibration(int index, const char* path);
    CameraStatus SelectXCalibration(int index, const char* path);
    CameraStatus SelectIntensityCalibration(int index, const char* path);
    CameraStatus SelectZCompensation(int index, const char* path);
    // The status of a calibration file's check flags for the camera (0, 33, 34 or 23).
    CameraStatus CalibrationFileStatus(int index, int flags);

private:
    // Thread bodies, one of each per camera.
    void RunFrameGrabbing(int index);
    void PollImageQueue(int index);
    void PollPeakQueue(int index);

public:
private:
    void LoadTransport();

    std::array<int, kMaxCameras> discoveryHandles{};
    // The discovery handle of each slot's camera, and the slot of each position of the id list.
    std::array<int, kMaxCameras> slotHandles{};
    std::array<int, kMaxCameras> slotOfPosition{};
    std::array<CamProperties, kMaxCameras> cameras;
    CamProperties defaults;
    // Read by the transport's link-lost thread while a client thread discovers or disconnects.
    std::atomic<int> cameraCount{0};
    CameraList cameraList;
    std::map<uint32_t, int> firMap;
    // The legacy recipe initialization's paths; while set, the settings template is kept.
    std::string legacyRecipePaths;
    std::unique_ptr<FirmwareUpdaters, FirmwareUpdatersDeleter> firmwareUpdaters = MakeFirmwareUpdaters();

public:
    // Sensor storage (storage/): the calibration image, the flash caches and the transfer timing.
    SensorStorage storage{*this};
    // Calibration procedures (procedures/): the intensity calibration run, fed by a profile callback
    // that the disconnection in the destructor has stopped before this goes.
    std::unique_ptr<CalculateIntensityCalibration> intensityCalibration =
        std::make_unique<CalculateIntensityCalibration>();
    // The field calibration of each camera slot, made by its first run; its table stays for the save.
    std::array<std::unique_ptr<CalculateFieldCalibration>, kMaxCameras> fieldCalibrations;

    // The waits of the QvTarn self test at connection: for the test pattern in each pass, and for a
    // restart to finish. Real sensors need them in full; tests shorten them.
    struct SelfTestTiming {
        std::chrono::milliseconds patternWait{120000};
        std::chrono::milliseconds restartWait{60000};
    };
    SelfTestTiming selfTestTiming;
};
