// VirtualCamera: the reception object that plays recorded point files instead of driving sensors.
//
// A producer thread takes frames from the file handler at the frame rate set by reg_pulse_freq and puts
// them into a bounded queue; a sender thread takes them out and calls the profile callback and the line
// callback of layer 0. Both threads belong to the object: the constructor starts them, the destructor
// joins them, so no callback runs after destruction.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "virtualcamera/FileHandler.h"
#include "yoxa/ImageReception.h"

namespace virtualcamera {

// The frame rate without reg_pulse_freq, and the period of the producer's idle loop.
inline constexpr int kDefaultRate = 20;
inline constexpr int kDefaultPeriodMs = 10;
// Columns of a line handed to the line callback.
inline constexpr int kLineWidth = 2048;
// Value of a line column that no point fills.
inline constexpr float kMissing = 9999999.0f;

struct FramePace {
    int rate;      // 0: no frames
    int periodMs;  // at least 1
};
// The pace of the producer: rate and period from reg_pulse_freq when it was set. Rates above 1000 keep
// the period at 1 ms instead of 0, which would spin.
FramePace PaceFor(bool rateSet, int regPulseFreq);

// Width of a line column: the smallest positive finite distance between consecutive points' x, or
// 1000 when there is none.
double LineStep(const STRUCT_POINT* points, size_t count);
// Fills the columns x / step of z and intensity (kLineWidth each) with the points whose column lies in
// 0 <= x / step < kLineWidth, tested before truncation; the other columns are left as they are.
void FillLine(const STRUCT_POINT* points, size_t count, double step, float* z, float* intensity);

}  // namespace virtualcamera

class VirtualCamera : public IImageReception {
public:
    // folder must not be null (std::invalid_argument).
    VirtualCamera(const char* folder, char separator);
    ~VirtualCamera() override;
    VirtualCamera(const VirtualCamera&) = delete;
    VirtualCamera& operator=(const VirtualCamera&) = delete;

    // Plays another folder from its first file; 1 when folder is null (the current files keep playing).
    CameraStatus SetFileHandler(const char* folder, char separator);
    // Pause after each PCD file is loaded (1 s unless changed).
    void SetPcdLoadPause(std::chrono::milliseconds pause) { pcdPauseMs_ = static_cast<int>(pause.count()); }
    // Frames sent so far, and the producer's last measured rate.
    uint64_t FramesSent() const { return frameCounter_; }
    double MeasuredRate() const { return measuredRate_; }
    size_t QueuedFrames() {
        std::lock_guard lock(listMutex_);
        return frames_.size();
    }

    // Frames waiting for the sender; the producer waits when the queue is full.
    static constexpr size_t kQueueCapacity = 64;
    static constexpr const char* kCameraId = "virtual-camera";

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
    CameraStatus GetLayerParameter(char* camera, int layer, const char* name, int* value) override;
    CameraStatus GetLayerParameter(char* camera, int layer, const char* name, float* value) override;
    CameraStatus SetPeakDetectionParameters(char* camera, MaterialType material,
                                            DetectionSensitivity sensitivity) override;
    CameraStatus SetYoxaApiLoggingEnabled(int enabled) override;

private:
    void Stop();
    void Wake();
    void GrabbingThread();
    void SendingThread();
    // Waits until the deadline, StartGrabbing or destruction; false once stopping.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline);
    // Queues a frame, waiting while the queue is full; false when stopping or no longer grabbing.
    bool Push(virtualcamera::Frame frame);
    void Deliver(virtualcamera::Frame& frame);

    std::mutex fileMutex_;
    std::unique_ptr<CFileHandler> fileHandler_;

    std::mutex listMutex_;
    std::condition_variable frameQueued_;
    std::condition_variable frameTaken_;
    std::deque<virtualcamera::Frame> frames_;

    // Wakes the producer from its pacing waits.
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool wakeRequested_ = false;

    std::mutex parameterMutex_;
    std::map<std::string, int> intParameters_;
    std::map<std::string, float> floatParameters_;
    std::map<std::string, double> doubleParameters_;
    std::map<std::string, std::string> stringParameters_;
    // reg_pulse_freq as the producer reads it on every frame, without the parameter lock.
    std::atomic<bool> rateSet_{false};
    std::atomic<int> rate_{virtualcamera::kDefaultRate};

    char idText_[16] = "virtual-camera";
    char* idList_[1] = {idText_};

    std::atomic<bool> connected_{false};
    std::atomic<bool> grabbing_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<uint64_t> frameCounter_{0};
    std::atomic<double> measuredRate_{0.0};
    std::atomic<int> pcdPauseMs_{1000};

    std::atomic<RawImageCallback> rawImageCallback_{nullptr};
    std::atomic<PeaksGrabbedCallback> peaksCallback_{nullptr};
    std::atomic<PointCloudCallback> pointCloudCallback_{nullptr};
    std::atomic<ProfileCallback> profileCallback_{nullptr};
    std::array<std::atomic<LineCallback>, 10> lineCallbacks_{};
    std::array<std::atomic<BatchCallback>, 10> batchCallbacks_{};

    // The sender's line buffers, reused for every frame.
    std::vector<float> lineZ_;
    std::vector<float> lineIntensity_;

    // Last members: they start after everything above is built and are joined in the destructor.
    std::thread producer_;
    std::thread sender_;
};
