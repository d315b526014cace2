/*
 * Plays recorded point files as a camera: a producer thread takes frames from the file handler at
 * a set rate and queues them, and a sender thread takes them off the queue and hands them to the
 * registered profile and line callbacks. The queue, holding at most kQueueCapacity frames, and
 * stopRequested_ are guarded by listMutex_, with frameQueued_ and frameTaken_ waking each side;
 * the producer sleeps on wake_, so Stop, StartGrabbing and a rate change cut its wait short.
 * SetFileHandler may replace the handler at any time under fileMutex_. Many interface methods only
 * return success, the parameter setters store values, and reg_pulse_freq sets the playing rate.
 */
#include "virtualcamera/VirtualCamera.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "logging/Log.h"

using virtualcamera::Frame;
using Clock = std::chrono::steady_clock;

namespace {
// How far the producer may fall behind its schedule and still make the frames up.
constexpr std::chrono::milliseconds kMaxCatchUp(50);
}  // namespace

namespace virtualcamera {

// With no rate set the defaults apply; a positive rate gives a period of 1000 / rate ms but at
// least 1, so 30 gives 33 ms and 2000 gives 1 ms. Any other rate keeps the default period, and a
// rate of 0 pauses the producer.
FramePace PaceFor(bool rateSet, int regPulseFreq) {
    if (!rateSet) return {kDefaultRate, kDefaultPeriodMs};
    if (regPulseFreq > 0) return {regPulseFreq, std::max(1, 1000 / regPulseFreq)};
    return {regPulseFreq, kDefaultPeriodMs};
}

// The smallest positive x distance between neighbours: x values 0, 0.5, 0.5, 2 give 0.5. With
// fewer than two points or all x equal, the step stays 1000.
double LineStep(const STRUCT_POINT* points, size_t count) {
    double step = 1000.0;
    for (size_t i = 1; i < count; ++i) {
        // Equal or non-finite neighbours say nothing about the spacing; a step of 0 would divide by zero.
        const double d = std::fabs(static_cast<double>(points[i].x - points[i - 1].x));
        if (std::isfinite(d) && d > 0.0 && d < step) step = d;
    }
    return step;
}

// Each point goes to column x / step, truncated: with step 0.5, x = 1.2 gives 2.4 and column 2. A
// later point in the same column overwrites an earlier one, and z and intensity must hold
// kLineWidth values each.
void FillLine(const STRUCT_POINT* points, size_t count, double step, float* z, float* intensity) {
    if (!(step > 0.0) || !std::isfinite(step)) return;
    for (size_t i = 0; i < count; ++i) {
        // Tested before truncation: x just below 0 truncates to column 0 but lies outside the line.
        const double column = static_cast<double>(points[i].x) / step;
        // The negated form also skips a NaN column.
        if (!(column >= 0.0 && column < kLineWidth)) continue;
        const auto c = static_cast<size_t>(column);
        z[c] = points[i].z;
        intensity[c] = points[i].intensity;
    }
}

}  // namespace virtualcamera

VirtualCamera::VirtualCamera(const char* folder, char separator)
    : fileHandler_(std::make_unique<CFileHandler>(folder, separator)),
      lineZ_(virtualcamera::kLineWidth),
      lineIntensity_(virtualcamera::kLineWidth) {
    // The producer starts first; if the sender cannot be created it is stopped and joined before
    // rethrowing, since no destructor runs for a throwing constructor and destroying a joinable
    // std::thread terminates the program.
    producer_ = std::thread(&VirtualCamera::GrabbingThread, this);
    try {
        sender_ = std::thread(&VirtualCamera::SendingThread, this);
    } catch (...) {
        Stop();
        producer_.join();
        throw;
    }
}

// Both threads use the members, so they are joined before any member is destroyed.
VirtualCamera::~VirtualCamera() {
    Stop();
    producer_.join();
    sender_.join();
}

// The flag is set under listMutex_ so a thread that has just tested its wait predicate cannot miss
// the notification; Wake then ends the producer's timed sleep as well.
void VirtualCamera::Stop() {
    {
        std::lock_guard lock(listMutex_);
        stopRequested_ = true;
    }
    frameQueued_.notify_all();
    frameTaken_.notify_all();
    Wake();
}

void VirtualCamera::Wake() {
    {
        std::lock_guard lock(wakeMutex_);
        wakeRequested_ = true;
    }
    wake_.notify_all();
}

// The handler is built before taking the lock, so a slow constructor does not hold up the
// producer; the swap itself waits for a GetNextPoints call in progress. A null folder fails and
// keeps the current handler.
CameraStatus VirtualCamera::SetFileHandler(const char* folder, char separator) {
    if (folder == nullptr) return CS_FAILED;
    auto handler = std::make_unique<CFileHandler>(folder, separator);
    std::lock_guard lock(fileMutex_);
    fileHandler_ = std::move(handler);
    return CS_SUCCESS;
}

// Ends at the deadline, on Wake or on Stop; clearing wakeRequested_ lets one Wake end one wait,
// and a Wake sent while the producer is busy still ends its next wait early. Returns false only
// once stop is requested.
bool VirtualCamera::WaitUntil(Clock::time_point deadline) {
    std::unique_lock lock(wakeMutex_);
    wake_.wait_until(lock, deadline, [&] { return stopRequested_.load() || wakeRequested_; });
    wakeRequested_ = false;
    return !stopRequested_;
}

// Blocks while the queue is full, so a slow client slows the producer instead of growing the
// queue; on stop the frame is dropped and false returned.
bool VirtualCamera::Push(Frame frame) {
    {
        std::unique_lock lock(listMutex_);
        frameTaken_.wait(lock, [&] { return stopRequested_.load() || frames_.size() < kQueueCapacity; });
        if (stopRequested_) return false;
        frames_.push_back(std::move(frame));
    }
    frameQueued_.notify_one();
    return true;
}

void VirtualCamera::GrabbingThread() {
    YLOG(INFO) << "Start GrabbingThread";
    Clock::time_point next{};
    Clock::time_point previous{};
    bool pacing = false;
    bool hasPrevious = false;
    double interval = 0.0;  // seconds between frames, averaged
    while (!stopRequested_) {
        // The pace is read on every pass, so a rate change takes effect with the next frame.
        const virtualcamera::FramePace pace = virtualcamera::PaceFor(rateSet_, rate_);
        const std::chrono::milliseconds period(pace.periodMs);
        // While paused the producer polls once per period, and the schedule and averaging restart
        // so resuming begins afresh.
        if (!grabbing_ || pace.rate == 0) {
            pacing = false;
            hasPrevious = false;
            interval = 0.0;
            WaitUntil(Clock::now() + period);
            continue;
        }
        // Frames follow a fixed schedule, so that waking late does not slow the rate down: a frame that
        // is late by a little is made up at once. After a long stall (a full queue, a large file) the
        // schedule starts again instead of catching up in a burst.
        const Clock::time_point now = Clock::now();
        // The catch-up window is the larger of period and 50 ms: with a 33 ms period, waking 40 ms
        // late keeps the schedule and the frame follows at once, while 200 ms late starts it anew.
        if (!pacing || now > next + std::max<Clock::duration>(period, kMaxCatchUp)) next = now;
        pacing = true;
        Frame frame;
        bool loadedPcd = false;
        {
            std::lock_guard lock(fileMutex_);
            frame = fileHandler_->GetNextPoints(&loadedPcd);
        }
        if (loadedPcd && pcdPauseMs_ > 0) {
            if (!WaitUntil(Clock::now() + std::chrono::milliseconds(pcdPauseMs_.load()))) break;
            // The schedule restarts after the pause so the pause is not made up with a burst of
            // frames.
            next = Clock::now();
        }
        if (!Push(std::move(frame))) break;
        const Clock::time_point queued = Clock::now();
        if (hasPrevious) {
            // Averaged over about ten frames: a frame made up after a late one would otherwise show a
            // rate far above the set one.
            const double dt = std::chrono::duration<double>(queued - previous).count();
            // Weight 0.1 on the newest interval: from 0.033 s, one frame 0.001 s later gives
            // 0.0298 s, shown as about 33.6 per second instead of 1000.
            interval = interval > 0.0 ? 0.9 * interval + 0.1 * dt : dt;
            measuredRate_ = interval > 0.0 ? 1.0 / interval : 0.0;
        }
        previous = queued;
        hasPrevious = true;
        // Advancing from the last scheduled time rather than from now keeps late wake-ups from
        // adding up to a lower rate.
        next += period;
        WaitUntil(next);
    }
}

void VirtualCamera::SendingThread() {
    for (;;) {
        Frame frame;
        {
            std::unique_lock lock(listMutex_);
            // On stop the thread returns at once, even if frames are still queued; callbacks run
            // after the lock is released so the producer can keep queuing.
            frameQueued_.wait(lock, [&] { return stopRequested_.load() || !frames_.empty(); });
            if (stopRequested_) return;
            frame = std::move(frames_.front());
            frames_.pop_front();
        }
        frameTaken_.notify_one();
        Deliver(frame);
    }
}

void VirtualCamera::Deliver(Frame& frame) {
    HEADER header{};
    // The header copy each callback receives is made from this one, so a change one callback makes
    // does not reach the next.
    header.frequency.frequency = measuredRate_;
    // The header carries the low 32 bits; the count itself does not wrap.
    header.frameNumber = static_cast<uint32_t>(frameCounter_++);
    // The client receives its own copy of the id: callbacks take it as writable text.
    char id[sizeof idText_];
    // The callback is read once into cb, so the test and the call use the same value; an empty
    // frame is passed as a null pointer with count 0.
    if (ProfileCallback cb = profileCallback_) {
        std::memcpy(id, idText_, sizeof id);
        int n = static_cast<int>(frame.size());
        HEADER h = header;
        cb(id, n > 0 ? frame.data() : nullptr, &n, &h);
    }
    // Only layer 0 of the line callbacks is delivered.
    if (LineCallback cb = lineCallbacks_[0]) {
        const double step = virtualcamera::LineStep(frame.data(), frame.size());
        // Columns that receive no point keep kMissing.
        std::fill(lineZ_.begin(), lineZ_.end(), virtualcamera::kMissing);
        std::fill(lineIntensity_.begin(), lineIntensity_.end(), virtualcamera::kMissing);
        virtualcamera::FillLine(frame.data(), frame.size(), step, lineZ_.data(), lineIntensity_.data());
        std::memcpy(id, idText_, sizeof id);
        HEADER h = header;
        cb(id, 0, lineZ_.data(), lineIntensity_.data(), virtualcamera::kLineWidth, step, &h);
    }
}

// ------------------------------------------------------------------ the interface

CameraStatus VirtualCamera::SetLineCallback(const char*, int layer, LineCallback cb) {
    // The valid layers are the indices of lineCallbacks_.
    if (layer < 0 || layer >= static_cast<int>(lineCallbacks_.size())) return CS_OUT_OF_RANGE;
    lineCallbacks_[static_cast<size_t>(layer)] = cb;
    return CS_SUCCESS;
}

CameraStatus VirtualCamera::SetBatchCallback(const char*, int layer, BatchCallback cb) {
    if (layer < 0 || layer >= static_cast<int>(batchCallbacks_.size())) return CS_OUT_OF_RANGE;
    batchCallbacks_[static_cast<size_t>(layer)] = cb;
    return CS_SUCCESS;
}

// Reports exactly one camera and marks it connected; ids receives idList_, which lives as long as
// this camera.
CameraStatus VirtualCamera::Discover(int* count, char*** ids, int) {
    connected_ = true;
    if (count != nullptr) *count = 1;
    if (ids != nullptr) *ids = idList_;
    return CS_SUCCESS;
}

CameraStatus VirtualCamera::IsConnected(char*, bool* connected) {
    if (connected != nullptr) *connected = connected_;
    return CS_SUCCESS;
}

CameraStatus VirtualCamera::StartGrabbing(char*) {
    grabbing_ = true;
    Wake();
    return CS_SUCCESS;
}

CameraStatus VirtualCamera::StopGrabbing(char*) {
    grabbing_ = false;
    return CS_SUCCESS;
}

CameraStatus VirtualCamera::SetParameter(char*, const char* name, char* value) {
    // A null name reports an unknown parameter and a null value an out-of-range one; a name set
    // again replaces its earlier value.
    if (name == nullptr) return CS_UNKNOWN_PARAMETER;
    if (value == nullptr) return CS_OUT_OF_RANGE;
    std::lock_guard lock(parameterMutex_);
    stringParameters_[name] = value;
    return CS_SUCCESS;
}

CameraStatus VirtualCamera::SetParameter(char*, const char* name, int value) {
    if (name == nullptr) return CS_UNKNOWN_PARAMETER;
    {
        std::lock_guard lock(parameterMutex_);
        intParameters_[name] = value;
        // Only reg_pulse_freq changes playing; every other name is just stored.
        if (std::strcmp(name, "reg_pulse_freq") != 0) return CS_SUCCESS;
        rate_ = value;
        rateSet_ = true;
    }
    // Woken after the lock is released, so the producer takes the new pace now instead of
    // finishing a wait of the old period.
    Wake();
    return CS_SUCCESS;
}

CameraStatus VirtualCamera::SetParameter(char*, const char* name, float value) {
    if (name == nullptr) return CS_UNKNOWN_PARAMETER;
    std::lock_guard lock(parameterMutex_);
    floatParameters_[name] = value;
    return CS_SUCCESS;
}

CameraStatus VirtualCamera::SetParameter(char*, const char* name, double value) {
    if (name == nullptr) return CS_UNKNOWN_PARAMETER;
    std::lock_guard lock(parameterMutex_);
    doubleParameters_[name] = value;
    return CS_SUCCESS;
}

CameraStatus VirtualCamera::SetRawImageCallback(char*, RawImageCallback cb) {
    rawImageCallback_ = cb;
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::SetPeaksGrabbedCallback(const char*, PeaksGrabbedCallback cb) {
    peaksCallback_ = cb;
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::SetPointCloudCallback(const char*, PointCloudCallback cb) {
    pointCloudCallback_ = cb;
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::SetProfileCallback(const char*, ProfileCallback cb) {
    profileCallback_ = cb;
    return CS_SUCCESS;
}

namespace {
// Copies without a bound, so out must hold the text and its terminator: "Virtual-device" needs 15
// bytes.
CameraStatus WriteText(char* out, const char* text) {
    if (out == nullptr) return CS_OUT_OF_RANGE;
    std::strcpy(out, text);
    return CS_SUCCESS;
}
}  // namespace

CameraStatus VirtualCamera::GetCameraId(int, char* id) {
    return WriteText(id, "Virtual-Id");
}
CameraStatus VirtualCamera::GetSerialNumber(char*, char* serial) {
    return WriteText(serial, "Virtual-SN");
}
CameraStatus VirtualCamera::GetDeviceVersion(char*, char* version) {
    return WriteText(version, "Virtual-device");
}

// Operations without meaning for a recording: they succeed and leave their outputs as they are.
CameraStatus VirtualCamera::InitializeByRecipe(char*, int*) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::Initialize(char*, int*) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::Initialize(char*, char*) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::IsGrabbing(char*, bool*) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::SetFrameGrabbedCallback(char*, FrameGrabbedCallback) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::GetParameter(char*, const char*, char*) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::GetParameter(char*, const char*, int*) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::GetParameter(char*, const char*, float*) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::GetParameter(char*, const char*, double*) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::SetLayerParameter(char*, int, const char*, int) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::SetLayerParameter(char*, int, const char*, float) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::GetLayerParameter(char*, int, const char*, int*) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::GetLayerParameter(char*, int, const char*, float*) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::SetPeakDetectionParameters(char*, MaterialType, DetectionSensitivity) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::SetYoxaApiLoggingEnabled(int) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::CheckFirmwareCompatibility(char*, const char*) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::UpdateFirmware(char*, char*) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::GetFirmwareUpdateProgress(char*, int*) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::Reboot(char*) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::WriteSensorData(char*, char*) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::WriteSensorData(char*, unsigned char*, int) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::ReadSensorData(char*, unsigned char**, int*) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::ReadSensorData(char*, char*) {
    return CS_SUCCESS;
}
CameraStatus VirtualCamera::SetLineSortingOrder(char*, SurfaceSorting) {
    return CS_SUCCESS;
}
