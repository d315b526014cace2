// Grabbing peaks into point files, shared by the grab, demo and bench commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/PointFile.h"
#include "yoxa/yoxa.h"

class Session;

// What the points' x and z are: pixels as decoded, or micrometres through the sensor's calibration.
// kAuto: micrometres when the sensor has a calibration the library can use, else pixels.
enum class GrabUnits { kAuto, kPixels, kMicrometres };

struct GrabOptions {
    uint64_t frames = 0;    // stop after this many frames per sensor (0: no frame limit)
    double seconds = 0.0;   // stop after this long (0: no time limit)
    std::string out;        // the point file; several sensors get their id in the name
    bool idInName = false;  // the id in the name also for one sensor
    PointFormat format = PointFormat::kPlyBinary;
    bool progress = false;  // a live status line on standard error
    GrabUnits units = GrabUnits::kAuto;
    int lineLayers = 0;   // --lines: the processed lines of layers 0 .. lineLayers - 1 instead of peaks
    int batchLength = 0;  // --batch N: one batch of N lines as images instead of peaks
};

struct GrabSummary {
    std::string id;
    std::string file;  // empty when nothing was written
    uint64_t frames = 0;
    uint64_t points = 0;
    uint64_t lost = 0;
    double seconds = 0.0;
    bool interrupted = false;
    bool micrometres = false;  // x and z in micrometres, else in pixels
};

// One sensor's frames, received on its callback thread; the main thread reads the counters and finishes.
class GrabRecorder {
public:
    // micrometres: every peak goes through the library's conversion; peaks it cannot convert are left out.
    GrabRecorder(std::string id, std::unique_ptr<PointFileWriter> writer, uint64_t maxFrames,
                 bool micrometres = false);

    void Frame(const STRUCT_PEAK_DATA* peaks, int count, int backlog, double frequency, unsigned frameNumber);
    // Completes the file; later frames are ignored. False with a message in error when the file failed.
    bool Finish(std::string* error);

    const std::string& Id() const { return id_; }
    bool Reached() const { return maxFrames_ > 0 && frames_ >= maxFrames_; }
    uint64_t Frames() const { return frames_; }
    uint64_t Points() const { return points_; }
    uint64_t Lost() const { return lost_; }
    int Backlog() const { return backlog_; }
    double Frequency() const { return frequency_; }
    std::string File() const { return writer_ ? writer_->Path() : std::string(); }
    bool Micrometres() const { return micrometres_; }

private:
    size_t ToMicrometres(size_t n);

    std::string id_;
    uint64_t maxFrames_;
    bool micrometres_;
    std::mutex mutex_;  // the writer and the per-frame state below
    std::unique_ptr<PointFileWriter> writer_;
    bool finished_ = false;
    uint32_t firstFrame_ = 0;
    unsigned lastFrame_ = 0;
    std::vector<uint8_t> columnPeaks_;
    std::vector<PointRecord> records_;
    std::atomic<uint64_t> frames_{0};
    std::atomic<uint64_t> points_{0};
    std::atomic<uint64_t> lost_{0};
    std::atomic<int> backlog_{0};
    std::atomic<double> frequency_{0.0};
};

// The file name of one sensor's points when several sensors share a name: the id goes before the extension.
std::string PointFileFor(const std::string& out, const std::string& id, bool several);

// Switches the sensor's peak units for lines, batches and procedures. kAuto: micrometres when the
// sensor's calibration can be used, else pixels in both directions. False after a failure the user
// was told about (micrometres asked for and refused).
bool UseUnits(Session& session, const std::string& id, GrabUnits units, bool* micrometres);

// The processed lines of one connected sensor, one layer per line, with the layer in the file's layer
// field; x is the column times the line's step.
int RunGrabLines(Session& session, const std::string& command, const std::string& id,
                 const GrabOptions& options, std::vector<GrabSummary>* summaries);

// One batch of layer 0 of a connected sensor: the heights as a 32-bit float TIFF (no data as NaN, the
// lateral step and the row spacing in its resolution tags), the intensities beside it ("-intensity"),
// and a 16-bit PNG preview of the heights. The summary counts rows as frames and valid heights as points.
int RunGrabBatch(Session& session, const std::string& command, const std::string& id,
                 const GrabOptions& options, std::vector<GrabSummary>* summaries);

// A summary as the --json output gives it.
nlohmann::ordered_json SummaryJson(const GrabSummary& summary, const GrabOptions& options);

// Grabs from connected sensors until the frame count or the time is reached, or Ctrl-C. Files that cannot be
// created are reported before grabbing starts. Returns an exit status; summaries are filled when it is 0.
int RunGrab(Session& session, const std::string& command, const std::vector<std::string>& ids,
            const GrabOptions& options, std::vector<GrabSummary>* summaries);
