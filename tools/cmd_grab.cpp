// yoxa grab: peaks from a sensor into a PLY, PCD or CSV file, until a frame count, a time, or Ctrl-C.
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tools/Commands.h"
#include "tools/Grab.h"
#include "tools/Interrupt.h"
#include "tools/Session.h"
#include "tools/Tool.h"
#include "yoxa/yoxa.h"

const char kGrabHelp[] =
    "grab <sensor> [--frames N] [--seconds S] [--out FILE] [--ascii] [--units px|um | --um] [--json]\n"
    "           [--lines [--layers N]] [--batch N]\n"
    "Grab peaks (or, with --lines, processed lines) from a sensor into a point file, or (with --batch) one\n"
    "batch of lines into images.\n"
    "Grabs until N frames have arrived, S seconds have passed, or Ctrl-C (whichever comes first; two\n"
    "seconds when neither is given). Ctrl-C stops the sensor and completes the file with the frames so far.\n"
    "A live status line is shown when standard error is a terminal; the summary goes to standard output.\n"
    "\n"
    "  <sensor>      position in the discovery list (0) or id (0:1f:a:12:34:5)\n"
    "  --frames N    stop after N frames (1 to 1000000000)\n"
    "  --seconds S   stop after S: seconds (2, 0.5), or with a unit: 500ms, 2s, 1.5min (up to a day)\n"
    "  --out FILE    write the peaks to FILE: .ply (binary little-endian), .pcd (binary) or .csv\n"
    "  --ascii       write .ply as ASCII\n"
    "  --units U     px: x and z in pixels; um: in micrometres through the sensor's calibration (a failure\n"
    "                when it has none). Default: um when the sensor has a calibration, else px. Also for\n"
    "                --lines and --batch\n"
    "  --um          the same as --units um\n"
    "  --json        the summary as a JSON object\n"
    "  --lines       the sensor's processed lines instead of its peaks: one line per layer and frame\n"
    "  --layers N    with --lines, the layers 0 to N - 1 (1 to 10, 2 when not given)\n"
    "  --batch N     one batch of N lines of layer 0 (1 to 100000): --out FILE.tif gets the heights as a\n"
    "                32-bit float TIFF (no data as NaN, the lateral step and the row spacing in its\n"
    "                resolution tags), FILE-intensity.tif the intensities and FILE.png a 16-bit preview;\n"
    "                waits up to --seconds (a minute when not given) for the batch\n"
    "\n"
    "Every point has x (column), y (frame number counted from the file's first frame), z (peak position\n"
    "along the column), intensity and layer (the peak's order within its column, 0 first). The unit\n"
    "(pixel or micrometre), the sensor id and the first frame's number are comments in the file's\n"
    "header; the summary names the unit too. The file\n"
    "is written under a temporary name and appears under its own name when complete.\n"
    "With --lines, x is the column times the line's step, z the layer's height and layer the layer's index;\n"
    "columns where a layer has no surface are left out.\n";

namespace {

// Callbacks carry only the camera id, so the recorders are found by it. An entry is removed under the lock
// before its recorder goes, so a callback still running after the sensor stopped never finds a dead one.
struct Registry {
    std::mutex mutex;
    std::map<std::string, GrabRecorder*> recorders;
};

// A function-local static is built on first use with thread-safe initialisation, so the library's
// callback thread and the main thread share one registry.
Registry& Recorders() {
    static Registry registry;
    return registry;
}

// Runs on whatever thread the library calls back on. Frame runs while the registry lock is held,
// so RunGrab's cleanup, which erases entries under the same lock, waits for a running callback to
// return.
void OnPeaks(char* camera, STRUCT_PEAK_DATA* peaks, int* count, int* backlog, double* frequency,
             unsigned int* frameNumber) {
    Registry& registry = Recorders();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.recorders.find(camera);
    if (it != registry.recorders.end()) it->second->Frame(peaks, *count, *backlog, *frequency, *frameNumber);
}

char* Id(const std::string& id) {
    return const_cast<char*>(id.c_str());
}

}  // namespace

// columnPeaks_ holds a per-frame peak counter for each of 2048 pixel columns. Peaks whose column
// falls outside that range get layer 0.
GrabRecorder::GrabRecorder(std::string id, std::unique_ptr<PointFileWriter> writer, uint64_t maxFrames,
                           bool micrometres)
    : id_(std::move(id)),
      maxFrames_(maxFrames),
      micrometres_(micrometres),
      writer_(std::move(writer)),
      columnPeaks_(2048, 0) {}

void GrabRecorder::Frame(const STRUCT_PEAK_DATA* peaks, int count, int backlog, double frequency,
                         unsigned frameNumber) {
    // The recorder's own lock orders each frame against Finish.
    std::lock_guard<std::mutex> lock(mutex_);
    // Frames that arrive after Finish, or once Reached() is true, change nothing.
    if (finished_ || Reached()) return;
    // Only forward gaps count as lost: if the last frame was 10 and this one is 13, 2 are added. A
    // repeated or smaller frame number adds nothing.
    if (frames_ > 0 && frameNumber > lastFrame_ + 1) lost_ += frameNumber - lastFrame_ - 1;
    if (frames_ == 0) firstFrame_ = frameNumber;
    lastFrame_ = frameNumber;
    backlog_ = backlog;
    frequency_ = frequency;
    size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    if (writer_ || micrometres_) {
        if (writer_) writer_->Begin(firstFrame_);
        records_.resize(n);
        // y is the frame number relative to the first recorded frame, so the file starts at y = 0.
        const float y = static_cast<float>(frameNumber - firstFrame_);
        for (size_t i = 0; i < n; ++i) {
            const STRUCT_PEAK_DATA& p = peaks[i];
            // The layer is how many peaks this frame has already put in the same column: the first
            // gets 0, the second 1. The count stops at 255 so the uint8_t cannot wrap.
            uint8_t layer = 0;
            if (p.x >= 0 && static_cast<size_t>(p.x) < columnPeaks_.size()) {
                uint8_t& seen = columnPeaks_[static_cast<size_t>(p.x)];
                layer = seen;
                if (seen < 255) ++seen;
            }
            records_[i] = {static_cast<float>(p.x), y, p.z, p.intensity, layer};
        }
        const size_t received = n;
        // From here on, n is the number of converted points, so points_ counts only what was kept
        // and written.
        if (micrometres_) n = ToMicrometres(n);
        if (writer_) writer_->Write(records_.data(), n);
        // Only the columns this frame touched are reset, which avoids clearing all 2048 counters
        // every frame. It walks peaks rather than records_ because the conversion may have
        // compacted records_.
        for (size_t i = 0; i < received; ++i) {
            if (peaks[i].x >= 0 && static_cast<size_t>(peaks[i].x) < columnPeaks_.size())
                columnPeaks_[static_cast<size_t>(peaks[i].x)] = 0;
        }
    }
    // Without a writer or a unit conversion, the peaks are only counted, using the library's count
    // with negatives read as zero.
    points_ += n;
    ++frames_;
}

// The peak's layer comes from its pixel column, so the conversion follows it, point by point; the kept
// records close up in place.
size_t GrabRecorder::ToMicrometres(size_t n) {
    // Each record is converted on a copy and kept only when the library reports success. With 5
    // records where index 2 fails, indices 3 and 4 move to 2 and 3, and 4 is returned.
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        PointRecord r = records_[i];
        if (_ConvertPixelsToMicrometers(const_cast<char*>(id_.c_str()), &r.x, &r.z) == CS_SUCCESS)
            records_[kept++] = r;
    }
    return kept;
}

bool GrabRecorder::Finish(std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting finished_ under the lock makes any later callback return before it touches the
    // writer.
    finished_ = true;
    // Without a writer there is nothing to complete, so Finish succeeds.
    return !writer_ || writer_->Finish(error);
}

std::string PointFileFor(const std::string& out, const std::string& id, bool several) {
    // A single sensor without idInName writes to the given name itself.
    if (!several) return out;
    std::string safe = id;
    // Colons become dashes, then the id goes before the extension: "scans/peaks.csv" with id
    // "0:1f:a" gives "scans/peaks-0-1f-a.csv".
    for (char& c : safe) c = c == ':' ? '-' : c;
    size_t slash = out.rfind('/');
    size_t dot = out.rfind('.');
    // A dot that appears only in a directory name, as in "run.1/peaks", is not an extension, so
    // the id is appended at the end: "run.1/peaks-0-1f-a".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return out + "-" + safe;
    return out.substr(0, dot) + "-" + safe + out.substr(dot);
}

int RunGrab(Session& session, const std::string& command, const std::vector<std::string>& ids,
            const GrabOptions& options, std::vector<GrabSummary>* summaries) {
    InterruptGuard interrupts;
    std::vector<std::unique_ptr<GrabRecorder>> recorders;
    for (const std::string& id : ids) {
        // A pixel the library converts shows that the sensor's calibration can be used.
        bool micrometres = false;
        if (options.units != GrabUnits::kPixels) {
            // One test pixel is converted per sensor before anything starts. Success selects
            // micrometres for that sensor's whole grab; unless micrometres were demanded, a
            // failure quietly falls back to pixels.
            float x = 1024.0f, z = 100.0f;
            const int status = _ConvertPixelsToMicrometers(Id(id), &x, &z);
            micrometres = status == CS_SUCCESS;
            if (!micrometres && options.units == GrabUnits::kMicrometres) {
                // The probe's status is passed to session.Call so it is reported in the session's
                // usual form. No sensor has been started yet, so returning here leaves nothing to
                // stop.
                session.Call("using the calibration of " + id, [&] { return status; });
                return kExitFailure;
            }
        }
        std::unique_ptr<PointFileWriter> writer;
        if (!options.out.empty()) {
            writer = std::make_unique<PointFileWriter>(
                PointFileFor(options.out, id, ids.size() > 1 || options.idInName), options.format, id,
                micrometres ? "micrometre" : "pixel");
            std::string error;
            // Every file is opened before any sensor starts, so an unwritable path fails without
            // grabbing anything.
            if (!writer->Open(&error)) {
                PrintError(command, error);
                return kExitFailure;
            }
        }
        recorders.push_back(
            std::make_unique<GrabRecorder>(id, std::move(writer), options.frames, micrometres));
    }
    // Undone in reverse whatever happens below: callbacks removed, sensors stopped, registry emptied.
    struct Stop {
        const std::vector<std::string>& ids;
        ~Stop() {
            for (const std::string& id : ids) {
                // Each sensor is stopped before its callback is removed, and the registry is
                // emptied last.
                _StopGrabbing(Id(id));
                _SetPeaksGrabbedCallback(Id(id), nullptr);
            }
            std::lock_guard<std::mutex> lock(Recorders().mutex);
            for (const std::string& id : ids) Recorders().recorders.erase(id);
        }
    } stop{ids};
    {
        std::lock_guard<std::mutex> lock(Recorders().mutex);
        // Recorders are registered before any callback is set, so the first frame already finds
        // its recorder.
        for (auto& r : recorders) Recorders().recorders[r->Id()] = r.get();
    }
    for (const std::string& id : ids) {
        // If any sensor fails here, the return still runs stop for every listed id, including ones
        // never started.
        if (session.Call("setting the peaks callback of " + id,
                         [&] { return _SetPeaksGrabbedCallback(Id(id), OnPeaks); }) != CS_SUCCESS ||
            session.Call("starting " + id, [&] { return _StartGrabbing(Id(id)); }) != CS_SUCCESS) {
            return kExitFailure;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    auto done = [&] {
        // The time limit is checked first. With no frame limit, only time or Ctrl-C ends the grab.
        if (options.seconds > 0.0 && seconds() >= options.seconds) return true;
        if (options.frames == 0) return false;
        // With a frame limit, the grab ends only once every recorder has reached it.
        for (auto& r : recorders) {
            if (!r->Reached()) return false;
        }
        return true;
    };
    auto lastProgress = start;
    while (!done() && !InterruptGuard::Interrupted()) {
        // Polling every 20 ms bounds how late the limits and Ctrl-C are noticed. The status line
        // is redrawn at most every 250 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (options.progress &&
            std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(250)) {
            lastProgress = std::chrono::steady_clock::now();
            std::string line;
            for (auto& r : recorders) {
                char text[200];
                std::snprintf(text, sizeof text, "%s: %llu frames, %.0f fps, backlog %d, lost %llu   ",
                              r->Id().c_str(), static_cast<unsigned long long>(r->Frames()), r->Frequency(),
                              r->Backlog(), static_cast<unsigned long long>(r->Lost()));
                line += text;
            }
            std::fprintf(stderr, "\r%s", line.c_str());
        }
    }
    // The elapsed time and the interrupt flag are taken before stopping, so the summary describes
    // the grab itself.
    const double elapsed = seconds();
    const bool interrupted = InterruptGuard::Interrupted();
    // The sensors are stopped here, before Finish, so files are completed while no frames arrive.
    // stop's destructor repeats the call on return.
    for (const std::string& id : ids) _StopGrabbing(Id(id));
    // A carriage return followed by the ANSI erase-to-end-of-line sequence clears the status line
    // before the summary is printed.
    if (options.progress) std::fprintf(stderr, "\r\033[K");
    int result = kExitOk;
    for (auto& r : recorders) {
        std::string error;
        // A file that fails to complete still gets its summary, but the result becomes
        // kExitFailure, so the callers here print none of the summaries.
        if (!r->Finish(&error)) {
            PrintError(command, error);
            result = kExitFailure;
        }
        if (summaries != nullptr) {
            summaries->push_back({r->Id(), r->File(), r->Frames(), r->Points(), r->Lost(), elapsed,
                                  interrupted, r->Micrometres()});
        }
    }
    return result;
}

// The file and format keys appear only when a file was written.
nlohmann::ordered_json SummaryJson(const GrabSummary& s, const GrabOptions& options) {
    nlohmann::ordered_json json = {{"sensor", s.id},
                                   {"frames", s.frames},
                                   {"points", s.points},
                                   {"lost", s.lost},
                                   {"seconds", s.seconds},
                                   {"interrupted", s.interrupted},
                                   {"unit", s.micrometres ? "micrometre" : "pixel"}};
    if (!s.file.empty()) {
        json["file"] = s.file;
        json["format"] = PointFormatName(options.format);
    }
    return json;
}

int CmdGrab(int argc, char** argv) {
    // Lists the options that take a value, then the flags, then the positional sensor for the help
    // text.
    Args args(argc, argv, kGrabHelp,
              {{"--frames", "--seconds", "--out", "--layers", "--batch", "--units"},
               {"--ascii", "--json", "--lines", "--um"},
               1,
               1,
               {"<sensor>"}});
    if (!args.Ok()) return kExitUsage;
    // The sensor text is checked for form before any discovery, so a malformed one is a usage
    // error.
    std::optional<SensorRef> sensor = ParseSensorRef(args.Positional()[0]);
    if (!sensor) return UsageError(kGrabHelp, BadSensorMessage(args.Positional()[0]));
    GrabOptions options;
    if (args.Has("--frames")) {
        auto frames = ParseCount(args.Value("--frames"), 1, 1000000000);
        if (!frames)
            return UsageError(kGrabHelp, "--frames: '" + args.Value("--frames") +
                                             "' is not a whole number from 1 to 1000000000");
        options.frames = *frames;
    }
    if (args.Has("--seconds")) {
        auto seconds = ParseDuration(args.Value("--seconds"));
        if (!seconds) {
            return UsageError(kGrabHelp,
                              "--seconds: '" + args.Value("--seconds") +
                                  "' is not a duration above zero (2, 0.5, 500ms, 1.5min; at most a day)");
        }
        options.seconds = *seconds;
    }
    if (args.Has("--batch")) {
        auto length = ParseCount(args.Value("--batch"), 1, 100000);
        if (!length)
            return UsageError(
                kGrabHelp, "--batch: '" + args.Value("--batch") + "' is not a whole number from 1 to 100000");
        if (args.Flag("--lines")) return UsageError(kGrabHelp, "--batch and --lines exclude each other");
        options.batchLength = static_cast<int>(*length);
        if (args.Has("--out")) {
            const std::string out = args.Value("--out");
            // The comparison ignores case, and the name must be longer than the extension, so
            // "scan.TIFF" passes while ".tif" alone does not.
            auto endsWith = [&out](const std::string& e) {
                return out.size() > e.size() &&
                       strcasecmp(out.c_str() + out.size() - e.size(), e.c_str()) == 0;
            };
            if (!endsWith(".tif") && !endsWith(".tiff"))
                return UsageError(kGrabHelp, "--out: with --batch the file must end in .tif or .tiff");
            options.out = out;
        }
    } else if (!args.Has("--frames") && !args.Has("--seconds")) {
        options.seconds = 2.0;
    }
    // In batch mode, --out was already taken above and --ascii is not consulted.
    if (options.batchLength > 0) {
        // The images are written below.
    } else if (args.Has("--out")) {
        std::string error;
        // The point format comes from the file name and --ascii. When they do not fit, the message
        // to print comes back in error.
        auto format = PointFormatFor(args.Value("--out"), args.Flag("--ascii"), &error);
        if (!format) return UsageError(kGrabHelp, error);
        options.out = args.Value("--out");
        options.format = *format;
    } else if (args.Flag("--ascii")) {
        return UsageError(kGrabHelp, "--ascii needs --out FILE.ply");
    }
    if (args.Has("--units")) {
        const std::string& units = args.Value("--units");
        if (units != "px" && units != "um")
            return UsageError(kGrabHelp, "--units: '" + units + "' is not px or um");
        // --um together with --units um is accepted; only the conflicting pair is rejected.
        if (args.Flag("--um") && units == "px")
            return UsageError(kGrabHelp, "--um and --units px exclude each other");
        options.units = units == "px" ? GrabUnits::kPixels : GrabUnits::kMicrometres;
    } else if (args.Flag("--um")) {
        options.units = GrabUnits::kMicrometres;
    }
    options.progress = CurrentVerbosity() >= Verbosity::kNormal && ::isatty(STDERR_FILENO) == 1;
    if (args.Flag("--lines")) {
        // Without --layers, lines cover layers 0 and 1.
        options.lineLayers = 2;
        if (args.Has("--layers")) {
            auto layers = ParseCount(args.Value("--layers"), 1, 10);
            if (!layers)
                return UsageError(kGrabHelp, "--layers: '" + args.Value("--layers") +
                                                 "' is not a whole number from 1 to 10");
            options.lineLayers = static_cast<int>(*layers);
        }
    } else if (args.Has("--layers")) {
        return UsageError(kGrabHelp, "--layers needs --lines");
    }

    Session session("grab");
    if (!session.Ok()) return kExitFailure;
    // An unknown sensor or a failed connect ends with kExitFailure.
    std::string id = session.Resolve(*sensor);
    if (id.empty() || !session.Connect(id)) return kExitFailure;
    std::vector<GrabSummary> summaries;
    // Batch is checked first, then lines (the two exclude each other above); otherwise peaks are
    // grabbed from the one sensor through RunGrab.
    int result = options.batchLength > 0  ? RunGrabBatch(session, "grab", id, options, &summaries)
                 : options.lineLayers > 0 ? RunGrabLines(session, "grab", id, options, &summaries)
                                          : RunGrab(session, "grab", {id}, options, &summaries);
    if (result != kExitOk) return result;
    for (const GrabSummary& s : summaries) {
        if (args.Flag("--json")) {
            nlohmann::ordered_json json = SummaryJson(s, options);
            // Batch output is TIFF images, so the point format set by SummaryJson is replaced.
            if (options.batchLength > 0 && !s.file.empty()) json["format"] = "tiff";
            std::printf("%s\n", json.dump(2).c_str());
        } else {
            // The arrow and file name are printed only when a file was written.
            std::printf("%s: %llu frames, %llu points in %s, %llu lost in %.1f s%s%s%s\n", s.id.c_str(),
                        static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.points),
                        s.micrometres ? "micrometres" : "pixels", static_cast<unsigned long long>(s.lost),
                        s.seconds, s.file.empty() ? "" : " -> ", s.file.c_str(),
                        s.interrupted ? " (interrupted)" : "");
        }
    }
    return kExitOk;
}
