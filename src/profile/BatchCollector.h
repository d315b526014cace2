// Batch collection: consecutive processed lines of each layer stacked by frame number into height and
// intensity images, delivered when a batch is full or when lines stop arriving for a time-out.
//
// The collector is driven by one thread (the camera's delivery thread): AddLine for every processed
// line, CheckTimeout when no line is waiting, Clear when grabbing stops. Times are the caller's
// milliseconds, so that the same code serves the steady clock and tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "yoxa/yoxa.h"

// One layer of one batch frame.
class BatchBuffer {
public:
    static constexpr float kNoHeight = 9999999.0f;

    BatchBuffer(int width, int height);

    // Places the line in the row given by its frame number relative to the batch's first line. False
    // when it does not fit (the batch is then full and the line belongs to the next batch); a line from
    // before the batch start is dropped (true).
    bool CopyLine(const float* z, const float* intensity, int n, double step, const HEADER& header);
    void Clear();
    // Gives the first `rows` rows that received no line since the last Clear no height, no intensity
    // and an empty header: done once before a batch is handed on.
    void EmptyRowsWithoutLine(int rows);
    bool IsFull() const { return full || linesAdded == height; }

    float* GetZImageBuffer(int row) { return row >= 0 && row < height ? &zImage[Offset(row)] : nullptr; }
    float* GetIntensityImageBuffer(int row) {
        return row >= 0 && row < height ? &intensityImage[Offset(row)] : nullptr;
    }
    HEADER* Headers() { return headers.data(); }
    int Width() const { return width; }
    int Height() const { return height; }
    int LinesAdded() const { return linesAdded; }
    // Rows up to and including the last one that holds a line: the height of a partial batch.
    int RowsCovered() const { return lastRow + 1; }
    double Step() const { return step; }
    bool Sent() const { return sent; }
    void MarkSent() { sent = true; }
    uint32_t FirstFrameNumber() const { return firstFrameNumber; }
    uint32_t LastFrameNumber() const { return lastFrameNumber; }

private:
    size_t Offset(int row) const { return static_cast<size_t>(row) * static_cast<size_t>(width); }

    uint32_t baseFrameNumber = 0;
    int32_t linesAdded = 0;
    int32_t width;
    int32_t height;
    int32_t lastRow = -1;
    std::vector<float> zImage;
    std::vector<float> intensityImage;
    std::vector<uint8_t> rowFilled;
    bool full = false;
    double step = 5.5;
    bool sent = false;
    std::vector<HEADER> headers;
    uint32_t firstFrameNumber = 0;
    uint32_t lastFrameNumber = 0;
};

// One batch frame: a buffer per layer, all of one size.
struct BatchCollection {
    BatchCollection(int layers, int width, int height);
    std::vector<BatchBuffer> layers;
};

// Time-out of a partial batch, on the caller's clock (milliseconds).
class Timer {
public:
    explicit Timer(int64_t timeoutMs) : timeout(timeoutMs) {}
    int64_t elapsed(int64_t nowMs) const { return nowMs - start; }
    bool expired(int64_t nowMs) const { return timeout > 0 && running && elapsed(nowMs) >= timeout; }
    void reset(int64_t nowMs) {
        start = nowMs;
        running = true;
    }
    void stop() { running = false; }
    bool isRunning() const { return running; }

private:
    int64_t timeout;
    int64_t start = 0;
    // Not running until the first line: there is nothing to send before it.
    bool running = false;
};

// The lines of all layers of one processed frame, all of one width.
struct BatchLine {
    const float* z[10] = {};
    const float* intensity[10] = {};
    int width = 0;
    double step = 0.0;
};

class BatchCollector {
public:
    static constexpr int kLayers = 10;
    static constexpr int kMaxWidth = 2048;
    // All frames and layers together; beyond this a batch length is refused, not attempted.
    static constexpr int64_t kMaxBytes = int64_t{1} << 30;

    // Runs on a full batch before its layers are delivered (Z-compensation of layer 0).
    using FullBatchHook = std::function<void(int layer, BatchBuffer& buffer)>;

    // The collector for `height` lines of `width` columns per batch; 17 (nothing created) when the
    // sizes are out of range or the buffers cannot be allocated.
    static CameraStatus Create(const std::string& cameraId, int frames, int width, int height,
                               int64_t timeoutMs, std::unique_ptr<BatchCollector>* out);

    void SetFullBatchHook(FullBatchHook hook) { fullBatchHook = std::move(hook); }

    // Adds one processed line to every layer that has a callback; delivers the batch when it became
    // full. callbacks has kLayers entries.
    void AddLine(const BatchLine& line, const HEADER& header, const BatchCallback* callbacks, int64_t nowMs);
    // Delivers the unsent lines of the current batch when no line came for the time-out. True when
    // something was delivered.
    bool CheckTimeout(const BatchCallback* callbacks, int64_t nowMs);
    // Empties every batch and stops the timer (grabbing stopped, or the client asked).
    void Clear();

    // The ring of completed frames.
    bool IsFull();
    bool GetWriteFrame(int& n);
    bool GetReadFrame(int& n);
    bool NextWriteFrameNoIncrease(int& n);
    void NextWriteFrame();
    int GetCount();
    int FrameCount() const { return static_cast<int>(frames.size()); }
    BatchBuffer& Buffer(int frame, int layer) { return frames[frame]->layers[layer]; }
    const std::string& CameraId() const { return cameraId; }
    Timer& GetTimer() { return timer; }

private:
    BatchCollector(const std::string& cameraId, int64_t timeoutMs) : cameraId(cameraId), timer(timeoutMs) {}
    void DropOldestWhenFull();
    void Deliver(BatchBuffer& buffer, int layer, BatchCallback callback, int height);

    std::mutex mutex;
    int32_t writeIndex = 0;
    int32_t readIndex = 0;
    int32_t count = 0;
    std::string cameraId;
    std::vector<std::unique_ptr<BatchCollection>> frames;
    Timer timer;
    FullBatchHook fullBatchHook;
};
