// The peak poller: takes decoded frames from the peak queue in order, optionally restoring the sensor's
// frame order, and hands them to the processing stage.
#include "reception/PeakPoller.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <thread>
#include <vector>

#include "logging/Log.h"
#include "reception/ImageReception.h"
#include "reception/ParallelProfileProcessing.h"

// ---------------------------------------------------------------- ProfileBuffer

ProfileBuffer::ProfileBuffer(int capacity)
    : capacity(std::max(capacity, 1)), points(std::make_unique<STRUCT_POINT[]>(this->capacity)) {}

// When n exceeds the capacity, the storage is replaced by a new one of n + 500 points (for
// example, 1200 points into a 1000-point buffer gives 1700), so later frames of similar size fit
// without another allocation; the old points are dropped, not copied. A negative n copies nothing
// and leaves count at 0.
void ProfileBuffer::AddPoints(const STRUCT_POINT* source, int n, const HEADER& frameHeader) {
    if (n > capacity) {
        capacity = n + 500;
        points = std::make_unique<STRUCT_POINT[]>(capacity);
    }
    if (n > 0) std::copy(source, source + n, points.get());
    header = frameHeader;
    count = std::max(n, 0);
}

// Resetting `owned` keeps `out` from freeing storage that still belongs to this buffer; `out` must
// not be used after this buffer is erased.
void ProfileBuffer::UsePoints(PeakArray& out) {
    out.owned.reset();
    out.header = header;
    out.count = count;
    out.points = points.get();
    out.acquisition = acquisition;
}

// ---------------------------------------------------------------- reordering

bool PeakReorderer::SpanPassed(int spanMs) const {
    // Measured from timer_, which StartTimer, an in-order frame, a flush after a jump, and a span
    // flush in Take each reset.
    return std::chrono::duration<double, std::milli>(Clock::now() - timer_).count() > spanMs;
}

// The held copy is sized to the frame (at least one point), so the stage's array buffer can be
// reused at once.
void PeakReorderer::HoldBack(PeakArray& frame) {
    held_.emplace_back(frame.count);
    held_.back().AddPoints(frame.points, frame.count, frame.header);
    held_.back().acquisition = frame.acquisition;
    // The copy is ours now: the frame's buffer goes back where it came from.
    sink_.ReleasePoints(frame);
}

// Advancing last_ here lets Take's loop look for the frame after this one.
void PeakReorderer::Dispatch(ProfileBuffer& held) {
    PeakArray frame;
    held.UsePoints(frame);
    last_ = frame.header.frameNumber;
    sink_.SendPeakData(&frame);
}

// Frames go out in ascending frame number order whatever their arrival order: held 7, 5, 6 are
// sent as 5, 6, 7. A duplicate number appears twice in `numbers`, and each lookup finds the copy
// that is still left, so every held frame is sent exactly once.
void PeakReorderer::CleanReorderingBuffer() {
    std::vector<uint32_t> numbers;
    for (const ProfileBuffer& held : held_) numbers.push_back(held.header.frameNumber);
    std::sort(numbers.begin(), numbers.end());
    for (uint32_t number : numbers) {
        auto it = std::find_if(held_.begin(), held_.end(), [number](const ProfileBuffer& held) {
            return held.header.frameNumber == number;
        });
        if (it != held_.end()) {
            Dispatch(*it);
            held_.erase(it);
        }
    }
    held_.clear();
    gap_ = false;
}

// On the first frame of a run, last_ is set one below it so that frame counts as in order. seen_
// stays 0 while stale frames are skipped, so each following frame is checked again until
// `received` passes 99.
void PeakReorderer::Take(PeakArray& current, int received, int spanMs, int deviation) {
    const uint32_t number = current.header.frameNumber;
    if (seen_ == 0) {
        last_ = number - 1;
        // A queue that starts with high numbers holds stale frames from before: skip up to 99 of them.
        if (number > 100 && received <= 99) {
            sink_.ReleasePoints(current);
            return;
        }
    }
    ++seen_;
    // The difference is taken modulo 2^32, so a counter wrap still counts as in order: last_
    // 0xFFFFFFFF and number 0 give a diff of 1.
    const int32_t diff = static_cast<int32_t>(number - last_);
    // With deviation 10, last_ 20 and number 500, the frame is sent at once and last_ becomes 500.
    // Held frames are then sent in the order they arrived, not sorted.
    if (std::abs(static_cast<int64_t>(diff)) > deviation) {
        if (gap_) {
            HoldBack(current);
        } else {
            sink_.SendPeakData(nullptr);
            last_ = number;
        }
        if (!held_.empty()) {
            for (ProfileBuffer& held : held_) Dispatch(held);
            held_.clear();
            timer_ = Clock::now();
        }
        if (gap_) last_ = number;
        gap_ = false;
        return;
    }
    // A diff of 1 sends the frame. Any other small diff, including 0 or a negative one, holds the
    // frame back. For example, with last_ 10, frame 12 is held; when 11 arrives, it is sent and
    // the loop below sends 12.
    if (diff == 1) {
        timer_ = Clock::now();
        last_ = number;
        sink_.SendPeakData(nullptr);
        // Frames held back for this one follow it at once instead of after the span.
        if (held_.empty()) return;
    } else {
        gap_ = true;
        HoldBack(current);
    }
    // Each Dispatch advances last_, so a run of consecutive held frames leaves in one pass.
    for (;;) {
        auto next = std::find_if(held_.begin(), held_.end(), [this](const ProfileBuffer& h) {
            return h.header.frameNumber == last_ + 1;
        });
        if (next == held_.end()) break;
        Dispatch(*next);
        gap_ = false;
        held_.erase(next);
    }
    if (SpanPassed(spanMs) && !held_.empty()) {
        CleanReorderingBuffer();
        timer_ = Clock::now();
    }
}

void PeakReorderer::Idle(int spanMs) {
    if (SpanPassed(spanMs) && !held_.empty()) CleanReorderingBuffer();
}

// ---------------------------------------------------------------- the poller

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

// Each pass pops into the stage's first array buffer; a currentArrayBuffer of 1 marks one filled
// buffer. Without reordering, the pass keeps filling the following buffers until the queue is
// empty or no buffer is left, then sends them together.
void CImageReception::PollPeakQueue(int index) {
    CamProperties& cam = cameras[index];
    cam.dataCallbackGate.SetOwner(std::this_thread::get_id());
    ParallelProfileProcessing& processing = *cam.processing;

    int received = 0;
    int logged = 0;
    bool idle = false;
    PeakReorderer reorderer(processing);
    Clock::time_point lastReceive = Clock::now();
    Clock::time_point lastLog = lastReceive;

    while (!cam.peakPoller.StopRequested()) {
        if (cam.reorderRestart.exchange(false)) reorderer.Restart();
        ParallelData* arr = processing.GetFirstArrayBuffer();
        const bool taken = !cam.holdPeakQueue && PopPeaks(&arr->array, index) == 0;
        if (taken) {
            // The timers start at the first frame, so the span and the rate do not count the wait
            // before grabbing.
            if (received == 0) {
                reorderer.StartTimer();
                lastReceive = lastLog = Clock::now();
            }
            processing.currentArrayBuffer = 1;
            ++received;
            if (cam.reordering) {
                reorderer.Take(arr->array, received, cam.reordering_span, cam.reordering_deviation);
            } else {
                if (!cam.noise_removal_sequential) {
                    while (ParallelData* more = processing.GetCurrentArrayBuffer()) {
                        if (PopPeaks(&more->array, index) != 0) break;
                        ++processing.currentArrayBuffer;
                        ++received;
                    }
                }
                processing.SendPeakData(nullptr);
            }
            lastReceive = Clock::now();
            idle = false;
            continue;
        }

        reorderer.Idle(cam.reordering_span);
        processing.SendExpiredData();
        // For example, 5000 new frames over 1.25 s log 4000 fps. The lag spread is converted to
        // milliseconds, and a value outside 0..100000 is logged as 0.
        if (received != logged && MillisecondsSince(lastLog) > 1000.0) {
            const double seconds = MillisecondsSince(lastLog) / 1000.0;
            const double fps = (received - logged) / seconds;
            int64_t jitter = static_cast<int64_t>((cam.maxLag.load() - cam.minLag.load()) * 1000.0);
            if (jitter < 0 || jitter > 100000) jitter = 0;
            YLOG(DEBUG) << "Camera#" << index << " frames received " << received << ", fps "
                        << static_cast<long>(fps) << ", min fps "
                        << static_cast<long>(cam.minFrequency.load()) << ", max fps "
                        << static_cast<long>(cam.maxFrequency.load()) << ", jitter [ms] " << jitter;
            logged = received;
            cam.maxFrequency = 0.0;
            cam.minFrequency = 0.0;
            lastLog = Clock::now();
        }
        // Only one poller spins at a time: this one sleeps while another connected, grabbing
        // camera's poller spins. Once asleep, `idle` keeps it sleeping 1 ms per empty pass until a
        // frame is taken.
        bool otherBusy = false;
        for (int other = 0; other < kMaxCameras && !otherBusy; ++other) {
            const CamProperties& o = cameras[other];
            otherBusy = other != index && o.connected && o.grabbing && o.peakPollerSpinning;
        }
        if (idle || otherBusy || cam.family == FAMILY_QVTARN || MillisecondsSince(lastReceive) > 100.0) {
            cam.peakPollerSpinning = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            idle = true;
        } else {
            cam.peakPollerSpinning = true;
            std::this_thread::yield();
        }
    }
}
