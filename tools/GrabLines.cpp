// yoxa grab --lines: the sensor's processed lines, one per layer, into a point file with a layer field;
// yoxa grab --batch N: one batch of N lines as height and intensity images.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/Grab.h"
#include "tools/ImageFile.h"
#include "tools/Interrupt.h"
#include "tools/Session.h"
#include "tools/Tool.h"
#include "yoxa/yoxa.h"

namespace {

// The lines of one sensor, received on its callback thread. A frame counts when its first layer
// arrives; the further layers of the frame that reached the count are still written.
class LineRecorder {
public:
    // maxFrames 0 means no frame limit, because Reached needs maxFrames_ > 0. With a null writer,
    // frames and losses are still counted but nothing is written.
    LineRecorder(std::string id, std::unique_ptr<PointFileWriter> writer, uint64_t maxFrames)
        : id_(std::move(id)), maxFrames_(maxFrames), writer_(std::move(writer)) {}

    // OnLine calls this on the callback thread while holding g_linesMutex, and the recorder's own
    // mutex is taken as well. A line whose frame number differs from the last one starts a new
    // frame. A forward gap adds to lost: with last 10 and next 13, lost grows by 2. Once the count
    // is reached, lines of new frames return early, but further layers carrying the last counted
    // number still pass and are written.
    void Line(int layer, const float* z, const float* intensity, int length, double step,
              const HEADER& header) {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        const uint32_t number = header.frameNumber;
        // Checking frames_ == 0 lets the very first line start a frame even when its number equals
        // lastFrame_'s initial 0.
        if (frames_ == 0 || number != lastFrame_) {
            if (Reached()) return;
            // Only a forward jump counts as loss; a smaller number starts a frame without adding
            // to lost.
            if (frames_ > 0 && number > lastFrame_ + 1) lost_ += number - lastFrame_ - 1;
            if (frames_ == 0) firstFrame_ = number;
            lastFrame_ = number;
            ++frames_;
        }
        if (!writer_ || length <= 0) return;
        writer_->Begin(firstFrame_);
        records_.clear();
        // y is the offset from the first counted frame: with the first frame 100 and this line's
        // 105, y is 5. All layers of one frame share a y and differ only in the layer field.
        const float y = static_cast<float>(number - firstFrame_);
        for (int c = 0; c < length; ++c) {
            // Columns without a surface carry the missing value.
            if (!(z[c] <= 9999998.0f)) continue;
            // x is the column times the line's step, so column 3 with step 0.5 gives 1.5. The
            // negated comparison above also skips NaN heights, since every comparison with NaN is
            // false.
            records_.push_back(
                {static_cast<float>(c * step), y, z[c], intensity[c], static_cast<uint8_t>(layer)});
        }
        writer_->Write(records_.data(), records_.size());
        // points_ counts only the records actually handed to the writer.
        points_ += records_.size();
    }
    // finished_ is set under the same mutex as Line, so a callback that arrives during shutdown
    // writes nothing after the file is completed. Without a writer this succeeds.
    bool Finish(std::string* error) {
        std::lock_guard lock(mutex_);
        finished_ = true;
        return !writer_ || writer_->Finish(error);
    }
    // frames_ is atomic, so the main thread can poll this without taking the mutex.
    bool Reached() const { return maxFrames_ > 0 && frames_ >= maxFrames_; }
    const std::string& Id() const { return id_; }
    uint64_t Frames() const { return frames_; }
    uint64_t Points() const { return points_; }
    uint64_t Lost() const { return lost_; }
    std::string File() const { return writer_ ? writer_->Path() : std::string(); }

private:
    std::string id_;
    uint64_t maxFrames_;
    std::mutex mutex_;
    std::unique_ptr<PointFileWriter> writer_;
    bool finished_ = false;
    // firstFrame_ fixes row 0 of the file, and lastFrame_ decides whether a line opens a new
    // frame. Both are guarded by mutex_.
    uint32_t firstFrame_ = 0;
    uint32_t lastFrame_ = 0;
    // A buffer reused for every line to hold that line's points.
    std::vector<PointRecord> records_;
    std::atomic<uint64_t> frames_{0};
    std::atomic<uint64_t> points_{0};
    std::atomic<uint64_t> lost_{0};
};

// Callbacks carry only the camera id; an entry is removed under the lock before its recorder goes.
std::mutex g_linesMutex;
// Keyed by camera id, because the C callback identifies its sensor only by that string.
std::map<std::string, LineRecorder*> g_lineRecorders;

// The registry lock is held for the whole call. Erasing an entry therefore waits for any callback
// already inside, so a recorder is never used after its entry has been removed.
void OnLine(char* camera, int layer, float* z, float* intensity, int length, double step, HEADER* header) {
    std::lock_guard lock(g_linesMutex);
    auto it = g_lineRecorders.find(camera);
    if (it != g_lineRecorders.end()) it->second->Line(layer, z, intensity, length, step, *header);
}

// The library's functions take a non-const char*. The pointer is valid only while id is alive and
// unchanged.
char* Id(const std::string& id) {
    return const_cast<char*>(id.c_str());
}

}  // namespace

// kPixels reports pixels and sends nothing to the sensor. kAuto tries micrometres in both
// directions and, on any refusal, sets both back to pixels and still returns true. kMicrometres
// goes through session.Call, which reports a refusal, and then returns false.
bool UseUnits(Session& session, const std::string& id, GrabUnits units, bool* micrometres) {
    *micrometres = false;
    if (units == GrabUnits::kPixels) return true;
    auto set = [&id](const char* name, int value) { return _SetIntParameter(Id(id), name, value); };
    if (units == GrabUnits::kAuto) {
        *micrometres = set("peak_y_unit", 1) == CS_SUCCESS && set("peak_x_unit", 1) == CS_SUCCESS;
        if (!*micrometres) {
            set("peak_y_unit", 0);
            set("peak_x_unit", 0);
        }
        return true;
    }
    // || short-circuits, so x is set only after z succeeded.
    if (session.Call("micrometres in z of " + id, [&] { return set("peak_y_unit", 1); }) != CS_SUCCESS ||
        session.Call("micrometres in x of " + id, [&] { return set("peak_x_unit", 1); }) != CS_SUCCESS)
        return false;
    *micrometres = true;
    return true;
}

// The order matters: set units, open the file, register the recorder, set the callbacks, start the
// sensor, poll, stop, and finish the file.
int RunGrabLines(Session& session, const std::string& command, const std::string& id,
                 const GrabOptions& options, std::vector<GrabSummary>* summaries) {
    bool micrometres = false;
    if (!UseUnits(session, id, options.units, &micrometres)) return kExitFailure;
    const char* unit = micrometres ? "micrometre" : "pixel";
    std::unique_ptr<PointFileWriter> writer;
    // The file is opened before anything starts, so a path that cannot be created is reported
    // without the sensor running.
    if (!options.out.empty()) {
        writer = std::make_unique<PointFileWriter>(options.out, options.format, id, unit);
        std::string error;
        if (!writer->Open(&error)) {
            PrintError(command, error);
            return kExitFailure;
        }
    }
    // The recorder is declared before stop, so stop's destructor removes the callbacks and the
    // registry entry before the recorder is destroyed.
    LineRecorder recorder(id, std::move(writer), options.frames);
    const InterruptGuard interrupts;
    // Undone whatever happens below: sensor stopped, callbacks removed, registry emptied.
    struct Stop {
        const std::string& id;
        int layers;
        // This runs on every return, early failures included. It clears the callbacks of all
        // lineLayers layers, including layers whose setting never succeeded.
        ~Stop() {
            _StopGrabbing(Id(id));
            for (int l = 0; l < layers; ++l) _SetLineCallback(Id(id), l, nullptr);
            {
                std::lock_guard lock(g_linesMutex);
                g_lineRecorders.erase(id);
            }
        }
    } stop{id, options.lineLayers};
    {
        std::lock_guard lock(g_linesMutex);
        // The recorder is registered before any callback is set, so the first line already finds
        // it.
        g_lineRecorders[id] = &recorder;
    }
    for (int l = 0; l < options.lineLayers; ++l) {
        if (session.Call("setting the line callback of layer " + std::to_string(l) + " of " + id,
                         [&] { return _SetLineCallback(Id(id), l, OnLine); }) != CS_SUCCESS)
            return kExitFailure;
    }
    if (session.Call("starting " + id, [&] { return _StartGrabbing(Id(id)); }) != CS_SUCCESS)
        return kExitFailure;
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // Polls every 20 ms until Ctrl-C, the time limit (when above 0) or the frame count. With
    // neither limit set, only Ctrl-C ends the grab.
    while (!InterruptGuard::Interrupted() && !(options.seconds > 0.0 && seconds() >= options.seconds) &&
           !recorder.Reached())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double elapsed = seconds();
    // Grabbing stops before Finish so no new lines arrive. Stop's destructor later calls
    // _StopGrabbing again.
    _StopGrabbing(Id(id));
    std::string error;
    if (!recorder.Finish(&error)) {
        PrintError(command, error);
        return kExitFailure;
    }
    if (summaries != nullptr) {
        summaries->push_back({recorder.Id(), recorder.File(), recorder.Frames(), recorder.Points(),
                              recorder.Lost(), elapsed, InterruptGuard::Interrupted(), micrometres});
    }
    return kExitOk;
}

// ---------------------------------------------------------------- yoxa grab --batch

namespace {

// The first batch of layer 0 of each sensor, copied on its callback thread.
struct BatchCapture {
    // Guards every field below, since OnBatch writes them on the callback thread while the main
    // thread polls done.
    std::mutex mutex;
    // Set once by the first complete layer-0 batch; any later batch is ignored.
    bool done = false;
    int width = 0;
    int height = 0;
    double step = 0.0;
    std::vector<float> z;
    std::vector<float> intensity;
    // One header per row, passed to BatchRowSpacing.
    std::vector<HEADER> headers;
};

std::mutex g_batchMutex;
std::map<std::string, BatchCapture*> g_batchCaptures;

// Copies the batch, because the buffers are only passed into the call. A batch 2048 wide and 500
// high copies 1,024,000 heights, 1,024,000 intensities and 500 headers. The registry lock is taken
// before the capture lock, which keeps the entry alive during the copy.
void OnBatch(char* camera, int layer, float* z, float* intensity, int width, int height, double step,
             HEADER* headers) {
    if (layer != 0 || width <= 0 || height <= 0) return;
    std::lock_guard lock(g_batchMutex);
    auto it = g_batchCaptures.find(camera);
    if (it == g_batchCaptures.end()) return;
    BatchCapture& c = *it->second;
    std::lock_guard captureLock(c.mutex);
    if (c.done) return;
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    c.width = width;
    c.height = height;
    c.step = step;
    c.z.assign(z, z + n);
    c.intensity.assign(intensity, intensity + n);
    c.headers.assign(headers, headers + height);
    c.done = true;
}

// FILE.tif with a suffix before the extension, or another extension.
std::string Beside(const std::string& path, const std::string& suffix, const std::string& extension) {
    // Only '/' separates directories. "scan.tif" with "-intensity" and ".tif" gives
    // "scan-intensity.tif". For "dir.v2/scan" the dot lies before the slash, so the whole path is
    // the stem and ".tif" is appended.
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const std::string stem =
        dot == std::string::npos || (slash != std::string::npos && dot < slash) ? path : path.substr(0, dot);
    return stem + suffix + extension;
}

}  // namespace

int RunGrabBatch(Session& session, const std::string& command, const std::string& id,
                 const GrabOptions& options, std::vector<GrabSummary>* summaries) {
    bool micrometres = false;
    if (!UseUnits(session, id, options.units, &micrometres)) return kExitFailure;
    // batch_length is set before the sensor starts, so the first batch has the requested number of
    // lines.
    if (session.Call("setting batch_length of " + id, [&] {
            return _SetIntParameter(Id(id), "batch_length", options.batchLength);
        }) != CS_SUCCESS)
        return kExitFailure;
    // Declared before stop, so it outlives the registry entry and the callback removal.
    BatchCapture capture;
    const InterruptGuard interrupts;
    struct Stop {
        const std::string& id;
        ~Stop() {
            _StopGrabbing(Id(id));
            _SetBatchCallback(Id(id), 0, nullptr);
            {
                std::lock_guard lock(g_batchMutex);
                g_batchCaptures.erase(id);
            }
        }
    } stop{id};
    {
        std::lock_guard lock(g_batchMutex);
        g_batchCaptures[id] = &capture;
    }
    if (session.Call("setting the batch callback of " + id,
                     [&] { return _SetBatchCallback(Id(id), 0, OnBatch); }) != CS_SUCCESS ||
        session.Call("starting " + id, [&] { return _StartGrabbing(Id(id)); }) != CS_SUCCESS)
        return kExitFailure;
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    auto done = [&] {
        std::lock_guard lock(capture.mutex);
        return capture.done;
    };
    // Without a time limit a batch gets a minute.
    const double limit = options.seconds > 0.0 ? options.seconds : 60.0;
    // Polls every 20 ms until a batch is copied, the limit passes or Ctrl-C.
    while (!InterruptGuard::Interrupted() && seconds() < limit && !done())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double elapsed = seconds();
    _StopGrabbing(Id(id));
    // The lock is held through the file writes. A late callback waiting on it finds done set and
    // returns without copying.
    std::lock_guard lock(capture.mutex);
    if (!capture.done) {
        PrintError(command,
                   "no batch of " + std::to_string(options.batchLength) + " lines arrived from " + id);
        return kExitFailure;
    }
    // Rows are frames: their spacing follows the encoder.
    const int rows = capture.height;
    double pulse = 0.0;
    // When the encoder parameter cannot be read, 0 is passed to BatchRowSpacing.
    if (_GetDoubleParameter(Id(id), "encoder_pulse_width", &pulse) != CS_SUCCESS) pulse = 0.0;
    const double rowSpacing = BatchRowSpacing(capture.headers.data(), rows, pulse, capture.step);
    // A copy, so the missing value becomes NaN in the image while capture.z is left as received.
    std::vector<float> height(capture.z);
    for (float& v : height) {
        if (!(v <= 9999998.0f)) v = std::numeric_limits<float>::quiet_NaN();
    }
    std::string file;
    if (!options.out.empty()) {
        // For out "scan.tif" this gives "scan-intensity.tif" and "scan.png".
        const std::string intensityPath = Beside(options.out, "-intensity", ".tif");
        const std::string previewPath = Beside(options.out, "", ".png");
        std::string error =
            WriteFloatTiff(options.out, height.data(), capture.width, rows, capture.step, rowSpacing);
        // Each write runs only if the previous one succeeded; files already written stay when a
        // later one fails.
        if (error.empty())
            error = WriteFloatTiff(intensityPath, capture.intensity.data(), capture.width, rows, capture.step,
                                   rowSpacing);
        if (error.empty()) error = WritePreviewPng(previewPath, height.data(), capture.width, rows);
        if (!error.empty()) {
            PrintError(command, error);
            return kExitFailure;
        }
        // The file is recorded only when all three images were written.
        file = options.out;
    }
    uint64_t points = 0;
    // Valid heights are counted even without an output file. lost is always 0 for a batch.
    for (float v : height) points += std::isnan(v) ? 0 : 1;
    if (summaries != nullptr)
        summaries->push_back({id, file, static_cast<uint64_t>(rows), points, 0, elapsed,
                              InterruptGuard::Interrupted(), micrometres});
    return kExitOk;
}
