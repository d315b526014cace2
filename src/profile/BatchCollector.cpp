#include "profile/BatchCollector.h"

#include <algorithm>
#include <cstring>
#include <new>

BatchBuffer::BatchBuffer(int w, int h)
    : width(w),
      height(h),
      zImage(static_cast<size_t>(w) * static_cast<size_t>(h), kNoHeight),
      intensityImage(static_cast<size_t>(w) * static_cast<size_t>(h), 0.0f),
      rowFilled(static_cast<size_t>(h), 0),
      headers(static_cast<size_t>(h)) {}

bool BatchBuffer::CopyLine(const float* z, const float* intensity, int n, double lineStep,
                           const HEADER& header) {
    if (linesAdded == 0) baseFrameNumber = firstFrameNumber = header.frameNumber;
    step = lineStep;
    if (linesAdded >= height) return false;
    n = std::clamp(n, 0, width);
    // Frame numbers wrap at 32 bits; the row is their difference read as signed.
    const int64_t row = static_cast<int32_t>(header.frameNumber - baseFrameNumber);
    if (row >= height) {
        full = true;
        return false;
    }
    if (row < 0) return true;
    const size_t at = Offset(static_cast<int>(row));
    // Rows are not cleared between batches (see Clear): every column of the row is written here.
    const size_t copied = static_cast<size_t>(n);
    const size_t rest = static_cast<size_t>(width) - copied;
    if (z != nullptr) {
        std::memcpy(&zImage[at], z, copied * sizeof(float));
        std::fill_n(&zImage[at + copied], rest, kNoHeight);
    } else {
        std::fill_n(&zImage[at], static_cast<size_t>(width), kNoHeight);
    }
    if (intensity != nullptr) {
        std::memcpy(&intensityImage[at], intensity, copied * sizeof(float));
        std::fill_n(&intensityImage[at + copied], rest, 0.0f);
    } else {
        std::fill_n(&intensityImage[at], static_cast<size_t>(width), 0.0f);
    }
    headers[static_cast<size_t>(row)] = header;
    lastFrameNumber = header.frameNumber;
    // A repeated frame number replaces its row; it is not a further line.
    if (!rowFilled[static_cast<size_t>(row)]) {
        rowFilled[static_cast<size_t>(row)] = 1;
        ++linesAdded;
    }
    lastRow = std::max(lastRow, static_cast<int32_t>(row));
    return true;
}

// Only the bookkeeping is reset: clearing the images of every layer for every batch cost more than
// collecting the lines. Rows that get no line are emptied when the batch is delivered.
void BatchBuffer::Clear() {
    std::fill(rowFilled.begin(), rowFilled.end(), 0);
    linesAdded = 0;
    lastRow = -1;
    full = false;
    sent = false;
    baseFrameNumber = 0;
}

void BatchBuffer::EmptyRowsWithoutLine(int rows) {
    rows = std::clamp(rows, 0, height);
    for (int row = 0; row < rows; ++row) {
        if (rowFilled[static_cast<size_t>(row)]) continue;
        const size_t at = Offset(row);
        std::fill_n(&zImage[at], static_cast<size_t>(width), kNoHeight);
        std::fill_n(&intensityImage[at], static_cast<size_t>(width), 0.0f);
        headers[static_cast<size_t>(row)] = HEADER{};
    }
}

BatchCollection::BatchCollection(int count, int width, int height) {
    layers.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) layers.emplace_back(width, height);
}

CameraStatus BatchCollector::Create(const std::string& cameraId, int frameCount, int width, int height,
                                    int64_t timeoutMs, std::unique_ptr<BatchCollector>* out) {
    if (out == nullptr) return CS_OUT_OF_RANGE;
    out->reset();
    if (frameCount < 2 || frameCount > 16 || width <= 0 || width > kMaxWidth || height <= 0)
        return CS_OUT_OF_RANGE;
    // Heights and intensities of every layer of every frame.
    const int64_t bytes = int64_t{frameCount} * kLayers * width * height * 2 * int64_t{sizeof(float)};
    if (bytes > kMaxBytes) return CS_OUT_OF_RANGE;
    try {
        std::unique_ptr<BatchCollector> collector(new BatchCollector(cameraId, timeoutMs));
        for (int f = 0; f < frameCount; ++f)
            collector->frames.push_back(std::make_unique<BatchCollection>(kLayers, width, height));
        *out = std::move(collector);
    } catch (const std::bad_alloc&) {
        return CS_OUT_OF_RANGE;
    }
    return CS_SUCCESS;
}

bool BatchCollector::IsFull() {
    std::lock_guard<std::mutex> lock(mutex);
    return count >= FrameCount();
}

bool BatchCollector::GetWriteFrame(int& n) {
    std::lock_guard<std::mutex> lock(mutex);
    n = writeIndex;
    return true;
}

bool BatchCollector::GetReadFrame(int& n) {
    std::lock_guard<std::mutex> lock(mutex);
    if (count == 0) return false;
    --count;
    n = readIndex;
    readIndex = (readIndex + 1) % FrameCount();
    return true;
}

bool BatchCollector::NextWriteFrameNoIncrease(int& n) {
    std::lock_guard<std::mutex> lock(mutex);
    if (count >= FrameCount() - 1) {
        --count;
        readIndex = (readIndex + 1) % FrameCount();
    }
    n = (writeIndex + 1) % FrameCount();
    return true;
}

void BatchCollector::NextWriteFrame() {
    std::lock_guard<std::mutex> lock(mutex);
    if (count >= FrameCount() - 1) {
        --count;
        readIndex = (readIndex + 1) % FrameCount();
    }
    ++count;
    writeIndex = (writeIndex + 1) % FrameCount();
}

int BatchCollector::GetCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
}

void BatchCollector::DropOldestWhenFull() {
    int oldest = 0;
    if (IsFull()) GetReadFrame(oldest);
}

void BatchCollector::Deliver(BatchBuffer& buffer, int layer, BatchCallback callback, int height) {
    // The buffer's own width is the row stride: the client reads exactly the rows it was given.
    std::string id = cameraId;
    callback(id.data(), layer, buffer.GetZImageBuffer(0), buffer.GetIntensityImageBuffer(0), buffer.Width(),
             height, buffer.Step(), buffer.Headers());
    buffer.MarkSent();
}

void BatchCollector::AddLine(const BatchLine& line, const HEADER& header, const BatchCallback* callbacks,
                             int64_t nowMs) {
    if (callbacks == nullptr) return;
    DropOldestWhenFull();
    int w = 0;
    GetWriteFrame(w);
    timer.reset(nowMs);
    bool becameFull = false;
    bool overflow[kLayers] = {};
    for (int l = 0; l < kLayers; ++l) {
        if (callbacks[l] == nullptr) continue;
        BatchBuffer& buffer = Buffer(w, l);
        const bool ok = buffer.CopyLine(line.z[l], line.intensity[l], line.width, line.step, header);
        overflow[l] = !ok;
        if (buffer.IsFull()) becameFull = true;
    }
    if (!becameFull) return;
    for (int l = 0; l < kLayers; ++l) {
        BatchBuffer& buffer = Buffer(w, l);
        if (callbacks[l] == nullptr || buffer.LinesAdded() == 0) continue;
        buffer.EmptyRowsWithoutLine(buffer.Height());
        if (fullBatchHook) fullBatchHook(l, buffer);
        Deliver(buffer, l, callbacks[l], buffer.Height());
    }
    // The ring moves on once per completed batch; the line that did not fit starts the next one.
    NextWriteFrame();
    int next = 0;
    GetWriteFrame(next);
    for (int l = 0; l < kLayers; ++l) {
        BatchBuffer& buffer = Buffer(next, l);
        buffer.Clear();
        if (overflow[l] && callbacks[l] != nullptr)
            buffer.CopyLine(line.z[l], line.intensity[l], line.width, line.step, header);
    }
    // Nothing waits in the new batch unless a line overflowed into it.
    bool pending = false;
    for (int l = 0; l < kLayers; ++l) pending = pending || Buffer(next, l).LinesAdded() > 0;
    if (!pending) timer.stop();
}

bool BatchCollector::CheckTimeout(const BatchCallback* callbacks, int64_t nowMs) {
    if (callbacks == nullptr || !timer.expired(nowMs)) return false;
    timer.stop();
    int w = 0;
    GetWriteFrame(w);
    bool delivered = false;
    for (int l = 0; l < kLayers; ++l) {
        BatchBuffer& buffer = Buffer(w, l);
        if (callbacks[l] == nullptr || buffer.LinesAdded() == 0 || buffer.Sent()) continue;
        // Partial batches are not Z-compensated: too few rows may be there for the gradients.
        buffer.EmptyRowsWithoutLine(buffer.RowsCovered());
        Deliver(buffer, l, callbacks[l], buffer.RowsCovered());
        delivered = true;
    }
    if (!delivered) return false;
    // The delivered lines are never sent again: later lines start a new batch.
    NextWriteFrame();
    int next = 0;
    GetWriteFrame(next);
    for (int l = 0; l < kLayers; ++l) Buffer(next, l).Clear();
    return true;
}

void BatchCollector::Clear() {
    timer.stop();
    for (auto& frame : frames) {
        for (auto& buffer : frame->layers) buffer.Clear();
    }
    std::lock_guard<std::mutex> lock(mutex);
    writeIndex = readIndex = count = 0;
}
