// The per-camera record: identity, settings, flags, queues, callbacks and processing objects of one slot.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calibration/SharedModel.h"
#include "parameters/LayerLists.h"
#include "reception/LineOutput.h"
#include "reception/PeakDecoding.h"
#include "reception/Queues.h"
#include "yoxa/yoxa.h"

class CInterleaving;
class ParallelProfileProcessing;
class CZCalibration;
class EvaluateIntensity;
struct PixelGridIndex;
class TemperatureReader;
class ZCompensation;
class CalibrateZCompensation;

// Deletes a Z-compensation calibration run where its type is complete (procedures/).
struct ZCompensationCalibrationDeleter {
    void operator()(CalibrateZCompensation* run) const;
};

// A value written by client threads and read by the camera's worker threads without a lock: a reader
// sees either the old or the new value.
template <typename T>
class Setting {
public:
    Setting(T value = T{}) : value_(value) {}
    Setting(const Setting& other) : value_(other.load()) {}
    Setting& operator=(const Setting& other) {
        store(other.load());
        return *this;
    }
    Setting& operator=(T value) {
        store(value);
        return *this;
    }
    operator T() const { return load(); }
    T load() const { return value_.load(std::memory_order_relaxed); }
    void store(T value) { value_.store(value, std::memory_order_relaxed); }

private:
    std::atomic<T> value_;
};

// Product families: the index into the parameter table's support words and the behaviour branches.
constexpr int FAMILY_QVSKARVEL = 0;
constexpr int FAMILY_QVCAM_V2 = 1;
constexpr int FAMILY_QVTARN = 2;

constexpr int kMaxCameras = 10;
constexpr int kMaxLayers = 10;
// Images the transport keeps for a camera before it drops frames.
constexpr int kTransportImages = 200;

// One thread of a camera and its stop flag. Started once; stopping sets the flag and joins, so that no
// thread outlives its owner and none is destroyed joinable.
class Worker {
public:
    Worker() = default;
    ~Worker() { Stop(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts body unless the thread already runs; body polls StopRequested().
    template <typename F>
    void Start(F&& body) {
        if (thread_.joinable()) return;
        stop_ = false;
        thread_ = std::thread(std::forward<F>(body));
    }
    bool Running() const { return thread_.joinable(); }
    bool StopRequested() const { return stop_.load(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::thread::native_handle_type NativeHandle() { return thread_.native_handle(); }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The settings a connection copies from a template into a slot and writes to the sensor. The member
// values are the general template's defaults; the QvTarn template changes a few of them.
struct CameraSettings {
    Setting<int32_t> imageWidth{2048};
    Setting<int32_t> imageHeight{1088};
    Setting<int32_t> imageOffsetY{0};
    Setting<int32_t> imageOffsetX{0};
    Setting<int32_t> lastOffsetY{0};
    // A QvTarn centres its window on the largest one; 0 for every other family.
    Setting<int32_t> offsetAdjustX{0};
    Setting<int32_t> offsetAdjustY{0};
    Setting<double> gainValue{1.0};
    Setting<double> exposure{7.0};
    Setting<float> pulseWidth{2.0f};
    Setting<int32_t> pulseFrequency{50};
    Setting<int32_t> mtu{1500};
    Setting<int32_t> ifg{200};
    Setting<int32_t> peakThreshold{20};
    Setting<uint32_t> peak_filter_coeff{0x11111111u};
    Setting<bool> peakMode{true};
    Setting<int32_t> pulseFrequencyRegister{50};
    Setting<int32_t> pulseWidthRegister{2};
    Setting<int32_t> pulseDivider{1};
    Setting<int32_t> pulseDelay{5};
    Setting<int32_t> internalPulsing{0};
    Setting<int32_t> hdrEnable{0};
    Setting<int32_t> hdrVlow2{68};
    Setting<int32_t> hdrVlow3{105};
    Setting<int32_t> hdrKp1Pos{1};
    Setting<int32_t> hdrKp2Pos{98};
    Setting<int32_t> heartbeat{5000};
    Setting<int32_t> overcurrentDrive{0};
    Setting<float> interleave{1.0f};
    Setting<int32_t> firLength{16};
    // The FIR length from before an interleave factor other than 1 halved it; 0 while none has.
    Setting<int32_t> firLengthBeforeInterleave{0};
    Setting<int32_t> register30018{240};

    // Processing settings the template carries, named after their parameters.
    Setting<float> detect_missing_first_layer{0.0f};
    Setting<float> detect_missing_first_layer_x{0.0f};
    Setting<double> detect_missing_first_layer_min_length{0.0};
    Setting<float> clustering_distance_x{0.0f};
    Setting<float> clustering_distance_z{0.0f};
    Setting<float> cluster_minimum_length{0.0f};
    Setting<float> fill_gap_x_max{0.0f};
    Setting<float> resample_line_x_resolution{0.0f};
    Setting<float> average_z_filter_size{0.0f};
    Setting<float> average_intensity_filter_size{0.0f};
    Setting<int32_t> median_z_filter_size{0};
    Setting<int32_t> median_intensity_filter_size{0};
    Setting<int32_t> image_height_zero_position{0};
    Setting<int32_t> batch_length{0};
    Setting<int32_t> batch_timeout{0};

    CameraSettings& Settings() { return *this; }
    const CameraSettings& Settings() const { return *this; }
};

// The library-side settings a discovery puts back to their defaults when it reuses a slot.
struct SlotDefaults {
    Setting<int32_t> peak_x_unit{0};
    Setting<int32_t> peak_y_unit{0};
    Setting<bool> flip_x_enabled{false};
    Setting<bool> flip_z_enabled{false};
    Setting<int32_t> interleavefilter{0};
    Setting<int32_t> maxPointCount{10000};

    SlotDefaults& Defaults() { return *this; }
};

struct CamProperties : CameraSettings, SlotDefaults {
    CamProperties();
    ~CamProperties();
    CamProperties(const CamProperties&) = delete;
    CamProperties& operator=(const CamProperties&) = delete;

    // Identity and connection.
    int32_t numPoints = 0;
    uint32_t ipAddress = 0;
    char ipString[64] = {};
    uint8_t mac[6] = {};
    // Read by the link-lost handler on a transport thread.
    std::atomic<int32_t> cameraHandle{-1};
    std::atomic<bool> connected{false};
    // Found by the last discovery: its id can be looked up.
    std::atomic<bool> listed{false};
    char cameraId[512] = {};
    std::atomic<int32_t> familyIndex{-1};  // read by the peak poller while a reconnection writes it
    std::atomic<int32_t> family{-1};
    int32_t cameraRamType = 0;
    int32_t sensorWidth = -1;
    int32_t sensorHeight = -1;
    int32_t fwMajor = -1;
    int32_t fwMinor = -1;
    int32_t fwFeature = -1;
    int32_t fwBuild = -1;
    std::string serialNumberText;
    std::string deviceVersionText;
    char deviceSerialNumber[64] = {};
    char userFlashWriteTime[64] = {};
    std::atomic<int32_t> selfTestCount{0};  // counted on a poller thread during the self test
    Setting<bool> heightZeroUsed{false};
    std::atomic<bool> supportsSignalDetectionFilterLength{false};

    // Library-side parameters, named after the parameters.
    Setting<int32_t> thickness_mode{0};
    Setting<float> interleavetargetintensity{0.0f};
    Setting<float> interleaveythreshold{0.0f};
    Setting<float> flip_x_x0{0.0f};
    Setting<float> flip_z_z0{0.0f};
    Setting<int32_t> sensor_type{-1};
    Setting<bool> noise_removal{false};             // bit 0 of the parameter
    Setting<bool> noise_removal_sequential{false};  // bit 1: one frame at a time, in sequence
    Setting<bool> trim_edges{false};
    Setting<float> line_callback_xres{0.0f};
    Setting<bool> intensity_correction_enable{false};
    Setting<bool> z_compensation_y_direction{false};
    Setting<bool> z_compensation_x_direction{false};
    Setting<bool> z_compensation_offset{false};
    Setting<bool> z_compensation_interpolate{false};
    Setting<float> z_compensation_threshold{0.0f};
    Setting<double> encoder_pulse_width{4.0};
    Setting<int32_t> moving_direction{0};
    Setting<double> z_compensation_x_bright_to_dark_mul{1.0};
    Setting<double> z_compensation_y_bright_to_dark_mul{1.0};
    Setting<double> z_compensation_x_dark_to_bright_mul{1.0};
    Setting<double> z_compensation_y_dark_to_bright_mul{1.0};
    Setting<int32_t> dyn_sensor_control_enable{0};
    std::array<DynSensorControl, 32> dynSensorControlPoints{};
    bool sensorDataInFlash = false;
    bool sensorFlipY = false;
    bool calibrationFlipY = false;
    std::atomic<bool> dualIntensity{false};  // set by the grabber per frame, read by the workers

    // Reordering and statistics.
    Setting<bool> reordering{false};
    Setting<int32_t> reordering_span{300};
    Setting<int32_t> reordering_deviation{3000};
    Setting<bool> frequency_calculation{true};
    std::atomic<double> maxFrequency{0.0};
    std::atomic<double> minFrequency{0.0};
    std::atomic<double> maxLag{0.0};
    std::atomic<double> minLag{0.0};

    // Acquisition flags.
    std::atomic<bool> grabbing{false};
    std::atomic<bool> holdPeakQueue{false};
    std::atomic<bool> discardFrames{false};
    std::atomic<bool> peakPollerSpinning{false};
    // Counts the starts of grabbing: frames carry the count of the acquisition they were taken in, and
    // one taken before the latest start is never delivered.
    std::atomic<uint32_t> acquisition{0};
    // Held by the frame grabber while it reads the count and takes an image, and by a start while it
    // starts the sensor and counts: every image is taken wholly before or wholly after a start.
    std::mutex acquisitionMutex;

    // Callbacks.
    std::atomic<FrameGrabbedCallback> frameGrabbedCallback{nullptr};
    std::atomic<RawImageCallback> rawImageCallback{nullptr};
    std::atomic<PeaksGrabbedCallback> peaksGrabbedCallback{nullptr};
    std::atomic<PointCloudCallback> pointCloudCallback{nullptr};
    std::atomic<ProfileCallback> profileCallback{nullptr};
    std::array<std::atomic<LineCallback>, kMaxLayers> lineCallbacks{};
    std::array<std::atomic<BatchCallback>, kMaxLayers> batchCallbacks{};
    Setting<int32_t> lineSortingOrder{0};
    // Calls of the raw-image and frame-grabbed callbacks (image poller) and of the data callbacks (peak
    // poller), so that replacing a callback can wait for a running call of the old one.
    CallbackGate imageCallbackGate;
    CallbackGate dataCallbackGate;

    // Queues and threads of acquisition.
    SyncQueue<Image> imageQueue;
    SyncQueue<PeakArray> peakQueue;
    Worker frameGrabber;
    Worker imagePoller;
    Worker peakPoller;
    std::atomic<bool> clearBatchRequest{false};
    // Set when grabbing stops: the peak poller starts its frame ordering anew.
    std::atomic<bool> reorderRestart{false};

    // Processing objects.
    std::unique_ptr<CInterleaving> interleaving;
    std::unique_ptr<ParallelProfileProcessing> processing;

    // --- Calibration models (calibration/): each replaced whole; conversions work on snapshots. ---
    SharedModel<CZCalibration> zCalibration;
    SharedModel<CZCalibration> xCalibration;
    SharedModel<EvaluateIntensity> intensityCalibration;
    // The search index of the micrometre-to-pixel search, built for one pair of tables and window.
    SharedModel<PixelGridIndex> pixelGridIndex;
    // Calibration file paths remembered for the camera, used to load a table when a switch needs it.
    char xCalibrationPath[1024] = {};
    char zCalibrationPath[1024] = {};
    char intensityCalibrationPath[1024] = {};
    char zCompensationPath[1024] = {};

    // --- Float and string parameters, temperature drift ---
    // The per-layer settings (layer parameters); the line workers take snapshots of them.
    GuardedLayerLists layerLists;
    // Polls the sensor temperature while the loaded Z calibration has a drift model for the sensor.
    SharedModel<TemperatureReader> temperatureReader;
    // The reader's pacing step; tests shorten it.
    std::chrono::microseconds temperatureStep{100000};

    // --- Line output: line processors, batches, layer lists and Z-compensation ---
    // New processors and collectors wait here until the peak poller adopts them.
    LineOutputHandoff lineOutputHandoff;
    // The peak poller's: used by it and its workers only (or while no poller runs).
    std::vector<std::unique_ptr<CProfile>> lineProcessors;
    std::unique_ptr<BatchCollector> batchCollector;
    // Width and step of the processors built last (0 when none), for the parameter answers.
    std::atomic<int32_t> lineOutputWidth{0};
    std::atomic<double> lineOutputStep{0.0};
    SharedModel<ZCompensation> zCompensation;
    // The Z-compensation calibration run of the camera, replaced by every start; its batch handlers
    // find it here by the camera they are called for.
    std::unique_ptr<CalibrateZCompensation, ZCompensationCalibrationDeleter> zCompensationCalibration;
};
