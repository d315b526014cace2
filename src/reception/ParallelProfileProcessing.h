// The processing stage of a camera: a pool of point buffers for the frame grabber, a worker pool that
// processes several frames at once, and the delivery to the callbacks in frame order on the calling
// (peak-poller) thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "reception/CamProperties.h"
#include "reception/PeakDecoding.h"
#include "reception/PeakPoller.h"

class CInterleaving;
class CProfile;

// A fixed set of workers sharing one FIFO of tasks.
class ThreadPool {
public:
    explicit ThreadPool(int threads);
    // Tasks already queued still run.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    template <typename F>
    std::future<std::invoke_result_t<F>> enqueue(F&& task) {
        using R = std::invoke_result_t<F>;
        auto packaged = std::make_shared<std::packaged_task<R()>>(std::forward<F>(task));
        std::future<R> result = packaged->get_future();
        {
            std::lock_guard lock(mutex_);
            if (stop_) throw std::runtime_error("enqueue on stopped ThreadPool");
            tasks_.emplace([packaged] { (*packaged)(); });
        }
        wake_.notify_one();
        return result;
    }

private:
    void Work();

    std::vector<std::thread> workers_;
    std::queue<std::function<void()>> tasks_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

// Microseconds on a monotonic clock.
class CPerfomanceCounter {
public:
    CPerfomanceCounter();
    // Microseconds since the start; restarts the counter when `restart` is true.
    int32_t Step(bool restart);
    // The start in microseconds since the first counter of the process.
    int64_t StartInMicroseconds() const;

private:
    std::chrono::steady_clock::time_point start_;
};

// The frame slot of one worker.
struct ParallelData {
    PeakArray array;
    std::atomic<bool> pending{false};
    std::atomic<bool> ready{false};
};

class ParallelProfileProcessing : public FrameSink {
public:
    ParallelProfileProcessing(int cameraIndex, CamProperties* camera, CInterleaving* interleaving);
    ~ParallelProfileProcessing() override;
    ParallelProfileProcessing(const ParallelProfileProcessing&) = delete;
    ParallelProfileProcessing& operator=(const ParallelProfileProcessing&) = delete;

    // Hardware threads, 1 when unknown: the size of the worker pool and of the line processor set.
    static int GetThreadCount();
    // Point buffers for a given number of workers: 2 per worker, at least 10, at most 255.
    static int PointBufferCount(int threads);

    // Grows the point buffers; only while the camera is not grabbing. Buffers still in flight (queued or
    // being delivered) are waited for up to `wait`; when they do not all come back in time the buffers
    // keep their size and false is returned (larger frames then get buffers of their own).
    bool Reallocate(int points, std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
    int BufferSize() const { return bufferSize; }
    int PointBufferCount() const { return static_cast<int>(pointBuffers.size()); }

    // A free point buffer of BufferSize() points, or null when all are in flight. Called by the grabber.
    STRUCT_POINT* GetNextPointsBuffer();
    // The buffer for the grabber's next frame of `points` points: a free pool buffer; when none is free
    // or the frame is larger, a spare kept from an earlier such frame (grown to the frame when needed);
    // when every spare is in flight too, one the array owns, after waiting up to `wait` for a buffer to
    // come back (the grabber's back-pressure: a queue that only grows costs a fresh allocation and its
    // page faults for every frame).
    PeakArray TakePointsBuffer(int points, std::chrono::microseconds wait = std::chrono::microseconds(0));
    // Returns a pool buffer or a spare; an unknown pointer is ignored.
    void FreePointsBuffer(STRUCT_POINT* points);
    // Spares kept at most: four per pool buffer, enough for the queue of a burst of frames.
    int SpareCapacity() const { return 4 * PointBufferCount(); }

    ParallelData* GetFirstArrayBuffer();
    ParallelData* GetCurrentArrayBuffer();
    std::atomic<int32_t> currentArrayBuffer{0};
    int ArrayBufferCount() const { return static_cast<int>(arrayBuffers.size()); }

    // Processes and delivers one given frame, or with null the currentArrayBuffer filled array buffers.
    void SendPeakData(PeakArray* frame) override;
    // Frees the frame's point buffer when it owns it, else returns it to the pool.
    void ReleasePoints(PeakArray& frame) override;

    // --- line output (LineOutputStage.cpp); on the peak poller's thread only ---
    // Takes over line processors and a batch collector handed over by a client thread; the old ones are
    // released here, where no worker or delivery uses them.
    void AdoptLineOutput();
    // Adds one processed line to the camera's batches.
    void BatchBufferControllerAllLayers(CamProperties& cam, CProfile* processor, const HEADER& header);
    // No frame was waiting: sends a partial batch whose time-out passed, serves a clear request.
    void SendExpiredData();
    // Empties the camera's batches.
    void ClearBatchBuffers();

private:
    CProfile* DoWork(int worker, PeakArray& frame);
    void SendToCallbacks(CamProperties& camera, CProfile* profile, PeakArray& frame);
    void AddTimingLog(int frames, CPerfomanceCounter counter);
    // Counts of the layers with line and with batch callbacks registered now (highest layer + 1).
    void CountLayerCallbacks();
    // The layer processing of one frame (settings, points, cross-line filter, sorting, filtering and
    // Z-compensation) on `current`; the result is in `result`.
    void FeedLine(PeakArray& frame, CProfile& current, CProfile& result, CProfile* older);
    // The result's layers to the line callbacks and the batches.
    void DeliverLines(CamProperties& cam, CProfile& processor);

    std::vector<std::unique_ptr<ParallelData>> arrayBuffers;
    std::vector<std::unique_ptr<STRUCT_POINT[]>> pointBuffers;
    // The buffers' addresses as the other threads look them up; pointBuffers changes only in Reallocate.
    std::unique_ptr<std::atomic<STRUCT_POINT*>[]> bufferAddress;
    std::unique_ptr<std::atomic<bool>[]> bufferInUse;
    std::atomic<int32_t> bufferSize;
    // Buffers beyond the pool, kept once allocated: a frame in a fresh allocation pays page faults on
    // every point it writes, and frames overflow the pool for as long as the queue is long.
    struct Spare {
        std::unique_ptr<STRUCT_POINT[]> points;
        int capacity = 0;
        bool inUse = false;
    };
    std::mutex spareMutex;
    std::vector<Spare> spares;
    // A grabber waiting in TakePointsBuffer; a release then wakes it under spareMutex.
    std::atomic<int32_t> bufferWaiters{0};
    std::condition_variable bufferReturned;
    int32_t cameraIndex;
    CamProperties* camera;
    CInterleaving* interleaving;
    std::unique_ptr<ThreadPool> pool;
    bool micrometresEnabled = false;
    std::atomic<bool> stopping{false};
    uint32_t rotation = 0;
    int32_t lineCallbackCount = 0;
    int32_t batchCallbackCount = 0;
    std::vector<std::pair<int, std::future<CProfile*>>> pendingWork;
    std::vector<CProfile*> workResults;
    std::mutex timingMutex;
    int32_t timingFrames = 0;
    int32_t timingCalls = 0;
    int32_t timingMicroseconds = 0;
};
