#include "reception/ParallelProfileProcessing.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "calibration/UnitConverter.h"
#include "logging/Log.h"
#include "profile/Profile.h"
#include "reception/Interleaving.h"
#include "yoxa/profile.h"

// ---------------------------------------------------------------- ThreadPool

ThreadPool::ThreadPool(int threads) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void ThreadPool::Work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            if (stop_ && tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop();
        }
        task();
    }
}

// ---------------------------------------------------------------- CPerfomanceCounter

namespace {
std::chrono::steady_clock::time_point ProcessEpoch() {
    static const std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
    return epoch;
}
}  // namespace

CPerfomanceCounter::CPerfomanceCounter() {
    ProcessEpoch();
    start_ = std::chrono::steady_clock::now();
}

int32_t CPerfomanceCounter::Step(bool restart) {
    auto now = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count();
    if (restart) start_ = now;
    return static_cast<int32_t>(std::max<int64_t>(elapsed, 0));
}

int64_t CPerfomanceCounter::StartInMicroseconds() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(start_ - ProcessEpoch()).count();
}

// ---------------------------------------------------------------- ParallelProfileProcessing

int ParallelProfileProcessing::GetThreadCount() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

int ParallelProfileProcessing::PointBufferCount(int threads) {
    return std::clamp(2 * threads, 10, 255);
}

ParallelProfileProcessing::ParallelProfileProcessing(int cameraIndex, CamProperties* camera,
                                                     CInterleaving* interleaving)
    : bufferSize(std::max<int32_t>(camera->maxPointCount, 1)),
      cameraIndex(cameraIndex),
      camera(camera),
      interleaving(interleaving) {
    const int n = GetThreadCount();
    for (int i = 0; i < n; ++i) arrayBuffers.push_back(std::make_unique<ParallelData>());
    YLOG(DEBUG) << "Buffers allocated to " << bufferSize << " points.";
    const int buffers = PointBufferCount(n);
    bufferInUse = std::make_unique<std::atomic<bool>[]>(buffers);
    bufferAddress = std::make_unique<std::atomic<STRUCT_POINT*>[]>(buffers);
    for (int i = 0; i < buffers; ++i) {
        pointBuffers.push_back(std::make_unique<STRUCT_POINT[]>(bufferSize));
        bufferAddress[i] = pointBuffers.back().get();
        bufferInUse[i] = false;
    }
    pool = std::make_unique<ThreadPool>(n);
}

ParallelProfileProcessing::~ParallelProfileProcessing() {
    stopping = true;
    for (auto& data : arrayBuffers) ReleasePoints(data->array);
    pool.reset();
}

bool ParallelProfileProcessing::Reallocate(int points, std::chrono::milliseconds wait) {
    if (points <= bufferSize) return true;
    // Every buffer is taken out of the pool before any is replaced: one still queued or being delivered
    // is waited for, so that no frame ever points into freed memory and every release is recognized.
    const size_t n = pointBuffers.size();
    std::vector<bool> held(n, false);
    size_t heldCount = 0;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (heldCount < n) {
        for (size_t i = 0; i < n; ++i) {
            bool expected = false;
            if (!held[i] &&
                bufferInUse[i].compare_exchange_strong(expected, true, std::memory_order_acquire)) {
                held[i] = true;
                ++heldCount;
            }
        }
        if (heldCount == n) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            for (size_t i = 0; i < n; ++i) {
                if (held[i]) bufferInUse[i].store(false, std::memory_order_release);
            }
            YLOG(WARNING) << "Point buffers still in use: kept at " << bufferSize << " points.";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bufferSize = points;
    YLOG(DEBUG) << "Buffers reallocated to " << points << " points.";
    for (size_t i = 0; i < n; ++i) {
        pointBuffers[i] = std::make_unique<STRUCT_POINT[]>(static_cast<size_t>(points));
        bufferAddress[i].store(pointBuffers[i].get(), std::memory_order_relaxed);
        bufferInUse[i].store(false, std::memory_order_release);
    }
    return true;
}

STRUCT_POINT* ParallelProfileProcessing::GetNextPointsBuffer() {
    for (size_t i = 0; i < pointBuffers.size(); ++i) {
        bool expected = false;
        if (!bufferInUse[i].load(std::memory_order_relaxed) &&
            bufferInUse[i].compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return bufferAddress[i].load(std::memory_order_relaxed);
        }
    }
    return nullptr;
}

PeakArray ParallelProfileProcessing::TakePointsBuffer(int points, std::chrono::microseconds wait) {
    points = std::max(points, 0);
    // A pool buffer holds maxPointCount points as of the start of grabbing.
    const bool fitsPool = points <= bufferSize;
    if (fitsPool) {
        if (STRUCT_POINT* buffer = GetNextPointsBuffer()) return PeakArray::Borrowing(buffer);
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(spareMutex);
    // Counted before the pool is looked at again, so that a release after that look sees the waiter.
    bufferWaiters.fetch_add(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (;;) {
        if (fitsPool) {
            if (STRUCT_POINT* buffer = GetNextPointsBuffer()) {
                bufferWaiters.fetch_sub(1);
                return PeakArray::Borrowing(buffer);
            }
        }
        auto spare = std::find_if(spares.begin(), spares.end(), [](const Spare& s) { return !s.inUse; });
        if (spare == spares.end() && static_cast<int>(spares.size()) < SpareCapacity()) {
            spares.reserve(static_cast<size_t>(SpareCapacity()));
            spare = spares.emplace(spares.end());
        }
        if (spare != spares.end()) {
            bufferWaiters.fetch_sub(1);
            if (spare->capacity < points + 1) {
                spare->capacity = points + 1;
                spare->points =
                    std::make_unique_for_overwrite<STRUCT_POINT[]>(static_cast<size_t>(spare->capacity));
            }
            spare->inUse = true;
            return PeakArray::Borrowing(spare->points.get());
        }
        if (bufferReturned.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    bufferWaiters.fetch_sub(1);
    lock.unlock();
    return PeakArray::Owning(points + 1);
}

void ParallelProfileProcessing::FreePointsBuffer(STRUCT_POINT* points) {
    if (points == nullptr) return;
    for (size_t i = 0; i < pointBuffers.size(); ++i) {
        if (bufferAddress[i].load(std::memory_order_relaxed) == points) {
            bufferInUse[i].store(false, std::memory_order_seq_cst);
            // A waiter that looked at the pool before this store is in its wait once the lock is ours.
            if (bufferWaiters.load(std::memory_order_seq_cst) > 0) {
                { std::lock_guard lock(spareMutex); }
                bufferReturned.notify_one();
            }
            return;
        }
    }
    std::lock_guard lock(spareMutex);
    for (Spare& spare : spares) {
        if (spare.points.get() == points) {
            spare.inUse = false;
            if (bufferWaiters.load() > 0) bufferReturned.notify_one();
            return;
        }
    }
}

void ParallelProfileProcessing::ReleasePoints(PeakArray& frame) {
    if (frame.owned) {
        frame.owned.reset();
    } else if (frame.points != nullptr) {
        FreePointsBuffer(frame.points);
    }
    frame.points = nullptr;
    frame.count = 0;
}

ParallelData* ParallelProfileProcessing::GetFirstArrayBuffer() {
    currentArrayBuffer = 0;
    return arrayBuffers.front().get();
}

ParallelData* ParallelProfileProcessing::GetCurrentArrayBuffer() {
    int current = currentArrayBuffer;
    return current < static_cast<int>(arrayBuffers.size()) ? arrayBuffers[current].get() : nullptr;
}

void ParallelProfileProcessing::SendPeakData(PeakArray* frame) {
    CamProperties& cam = *camera;
    AdoptLineOutput();
    CountLayerCallbacks();
    micrometresEnabled = cam.peak_y_unit == 1 || cam.peak_x_unit == 1;
    const int k =
        frame != nullptr ? 1 : std::min<int>(currentArrayBuffer, static_cast<int>(arrayBuffers.size()));
    CPerfomanceCounter counter;
    const Interleaving settings = InterleavingSettings(cam);
    const bool sequential = cam.noise_removal_sequential;
    // Without line output a frame needs at most the calibration steps, a few microseconds: done here,
    // since a trip through the pool costs more in wake-ups than it saves.
    const bool inline_ = lineCallbackCount == 0 && batchCallbackCount == 0;

    // Reused from call to call: this runs once per batch of frames on the poller thread.
    std::vector<std::pair<int, std::future<CProfile*>>>& results = pendingWork;
    std::vector<CProfile*>& profiles = workResults;
    results.clear();
    profiles.assign(static_cast<size_t>(k), nullptr);
    if (sequential) {
        // One frame at a time, in frame order; also every frame of a batch gathered before the mode was
        // switched on.
        for (int i = 0; i < k; ++i) {
            PeakArray& f = frame != nullptr ? *frame : arrayBuffers[i]->array;
            if (interleaving != nullptr) interleaving->Apply(f, settings);
            arrayBuffers[i]->pending = false;
            CProfile* p = DoWork(-1, f);
            AddTimingLog(1, counter);
            SendToCallbacks(cam, p, f);
        }
        return;
    }
    for (int i = k - 1; i >= 0; --i) {
        PeakArray& f = frame != nullptr ? *frame : arrayBuffers[i]->array;
        if (interleaving != nullptr) interleaving->Apply(f, settings);
        arrayBuffers[i]->pending = false;
        if (inline_) {
            profiles[i] = DoWork(i, f);
        } else {
            results.emplace_back(i, pool->enqueue([this, i, &f] { return DoWork(i, f); }));
        }
    }
    for (auto& [i, result] : results) profiles[i] = result.get();
    AddTimingLog(k, counter);
    for (int i = 0; i < k; ++i) {
        PeakArray& f = frame != nullptr ? *frame : arrayBuffers[i]->array;
        SendToCallbacks(cam, profiles[i], f);
    }
}

CProfile* ParallelProfileProcessing::DoWork(int worker, PeakArray& frame) {
    // Each worker has its own processor; sequential mode rotates three, the result being the previous
    // frame's.
    std::vector<std::unique_ptr<CProfile>>& processors = camera->lineProcessors;
    CProfile* current = nullptr;
    CProfile* result = nullptr;
    CProfile* older = nullptr;
    if (worker >= 0) {
        if (worker < static_cast<int>(processors.size())) current = result = processors[worker].get();
    } else if (processors.size() >= 3) {
        const uint32_t r = rotation % 3;
        current = processors[r].get();
        result = processors[(r + 2) % 3].get();
        older = processors[(r + 1) % 3].get();
        rotation = (r + 1) % 3;
    }
    const bool lines = current != nullptr && (lineCallbackCount > 0 || batchCallbackCount > 0);
    if (current != nullptr) current->ready = false;
    const bool hasPoints = frame.points != nullptr && frame.count > 0;
    if (lines && hasPoints) {
        // The layer processor's input point has the layout of STRUCT_POINT.
        ProfileSetXPixels(current->Handler(), reinterpret_cast<const kConfocalPoint*>(frame.points),
                          frame.count);
    }
    // Calibration (calibration/): intensities, then pixels to micrometres; with or without line
    // processors, so that every callback receives the units asked for.
    if (hasPoints) {
        UnitConverter::CorrectIntensities(*camera, frame.points, frame.count);
        UnitConverter::ScaleFrame(*camera, frame.points, &frame.count);
    }
    if (lines) FeedLine(frame, *current, *result, older);
    if (result != nullptr) result->ready = true;
    return result;
}

void ParallelProfileProcessing::SendToCallbacks(CamProperties& cam, CProfile* profile, PeakArray& frame) {
    int backlog = frame.header.queueBacklog;
    if (frame.count <= 0 || frame.points == nullptr) {
        YLOG(TRACE) << "No data index: " << frame.header.frameNumber << " location: " << frame.header.encoder;
        ReleasePoints(frame);
        return;
    }
    char* id = cam.cameraId;
    {
        GateScope scope(cam.dataCallbackGate);
        // Read before the acquisition count: a start counts first and then sets `grabbing`, so a frame
        // that sees the new start's `grabbing` also sees its count and is dropped below, instead of an
        // earlier frame slipping into the new acquisition.
        const bool grabbing = cam.grabbing.load();
        // Grabbing started again since the frame was taken: it belongs to no running acquisition. (A
        // start waits for a delivery already under way.)
        if (frame.acquisition != cam.acquisition.load()) {
            ReleasePoints(frame);
            return;
        }
        ProfileCallback profileCb = cam.profileCallback.load();
        PointCloudCallback cloudCb = cam.pointCloudCallback.load();
        // What is registered now, not what ever was.
        bool anyLayer = false;
        for (int layer = 0; layer < kMaxLayers && !anyLayer; ++layer) {
            anyLayer =
                cam.lineCallbacks[layer].load() != nullptr || cam.batchCallbacks[layer].load() != nullptr;
        }
        if (grabbing && (profileCb != nullptr || cloudCb != nullptr || anyLayer)) {
            if (profileCb != nullptr) {
                profileCb(id, frame.points, &frame.count, &frame.header);
            } else if (cloudCb != nullptr) {
                cloudCb(id, frame.points, &frame.count, &backlog, &frame.header.frequency.frequency,
                        &frame.header.frameNumber);
            }
            if (profile != nullptr && profile->HasFrame()) DeliverLines(cam, *profile);
        } else if (PeaksGrabbedCallback peaksCb = cam.peaksGrabbedCallback.load();
                   peaksCb != nullptr && !micrometresEnabled) {
            // The records keep their place; only x changes its type.
            for (int i = 0; i < frame.count; ++i) {
                const int32_t column = static_cast<int32_t>(frame.points[i].x);
                std::memcpy(&frame.points[i].x, &column, sizeof column);
            }
            auto* peaks = reinterpret_cast<STRUCT_PEAK_DATA*>(frame.points);
            peaksCb(id, peaks, &frame.count, &backlog, &frame.header.frequency.frequency,
                    &frame.header.frameNumber);
        }
    }
    ReleasePoints(frame);
}

void ParallelProfileProcessing::AddTimingLog(int frames, CPerfomanceCounter counter) {
    std::lock_guard lock(timingMutex);
    timingFrames += frames;
    timingCalls += 1;
    timingMicroseconds += counter.Step(false);
    if (timingFrames > 10000 && timingCalls > 0) {
        YLOG(DEBUG) << "Profile timing " << timingMicroseconds / timingFrames << " us, Threads "
                    << timingFrames / timingCalls;
        timingFrames = timingCalls = timingMicroseconds = 0;
    }
}
