// yoxa bench: the whole chain at the fastest sensor mode on a simulated sensor that sends frames as fast
// as they are taken: 2,048 peaks per frame (a flat mirror across the full width).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tools/Commands.h"
#include "tools/Grab.h"
#include "tools/Session.h"
#include "tools/Tool.h"
#include "yoxa/yoxa.h"

// Writes a one-sensor simulated world to a temporary file and names it to the library's simulator
// through an environment variable. It then opens a session, connects to the first sensor
// discovered and runs the shared grab loop for the requested time. BenchWorld is declared before
// Session, so the file exists when the library starts the simulator and is removed only after the
// session has been destroyed. Each grab summary becomes frames and points per second, printed as a
// text line or as JSON.
const char kBenchHelp[] =
    "bench [--seconds S] [--json]\n"
    "Measure the whole chain at the fastest mode on a simulated sensor.\n"
    "  --seconds S   how long to grab: 10, 0.5, 500ms, 2min (default 10 s; at most a day)\n"
    "  --json        the result as a JSON object\n"
    "\n"
    "The simulated sensor (QVCAM_V2, a mirror across the full width) sends frames as fast as they are\n"
    "taken; the result is frames and points per second and the frames lost. Ctrl-C ends it early.\n";

namespace {

// An unset or empty TMPDIR falls back to /tmp; an empty value would otherwise put the file at the
// filesystem root.
std::string TemporaryDirectory() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && base[0] != '\0' ? base : "/tmp";
}

// The simulated world of the benchmark, for the lifetime of the object.
class BenchWorld {
public:
    // The process id in the name keeps two benchmarks running at once from sharing one world file.
    BenchWorld() : path_(TemporaryDirectory() + "/yoxa-bench-world-" + std::to_string(getpid()) + ".json") {
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before setenv and before any session reads it.
        std::ofstream(path_) << R"json({"sensors": [{"model": "QVCAM_V2", "mac": "00:1f:0a:12:34:05",
            "ip": "192.168.1.10", "firmware": "4.9 (2)", "serial": "QC21000123", "scene": "mirror",
            "frame_rate": "max"}]})json";
        // The simulator reads it when the library starts it.
        setenv("YOXA_SIM_WORLD", path_.c_str(), 1);
    }
    ~BenchWorld() { std::remove(path_.c_str()); }
    // Copying is deleted so that only one object owns the path and removes the file.
    BenchWorld(const BenchWorld&) = delete;
    BenchWorld& operator=(const BenchWorld&) = delete;

private:
    std::string path_;
};

}  // namespace

int CmdBench(int argc, char** argv) {
    // One valued option, one flag and no positional arguments; anything else is a usage error.
    Args args(argc, argv, kBenchHelp, {{"--seconds"}, {"--json"}, 0, 0, {}});
    if (!args.Ok()) return kExitUsage;
    GrabOptions options;
    options.seconds = 10.0;
    if (args.Has("--seconds")) {
        auto seconds = ParseDuration(args.Value("--seconds"));
        if (!seconds) {
            return UsageError(kBenchHelp,
                              "--seconds: '" + args.Value("--seconds") +
                                  "' is not a duration above zero (10, 0.5, 500ms, 2min; at most a day)");
        }
        options.seconds = *seconds;
    }
    // The progress line is shown only when not quiet and standard error is a terminal, so
    // redirected output holds no carriage-return updates.
    options.progress = CurrentVerbosity() >= Verbosity::kNormal && ::isatty(STDERR_FILENO) == 1;
    BenchWorld world;
    Session session("bench");
    if (!session.Ok()) return kExitFailure;
    if (session.Ids().empty()) {
        PrintError("bench", "the simulated sensor did not answer");
        return kExitFailure;
    }
    // Only the first discovered sensor is measured; the world file describes just one.
    const std::string id = session.Ids()[0];
    if (!session.Connect(id)) return kExitFailure;
    std::vector<GrabSummary> summaries;
    int result = RunGrab(session, "bench", {id}, options, &summaries);
    if (result != kExitOk) return result;
    for (const GrabSummary& s : summaries) {
        // A zero duration gives rates of 0 instead of a division by zero; for example 1,200 frames
        // over 10.0 s gives 120 frames/s.
        double framesPerSecond = s.seconds > 0 ? static_cast<double>(s.frames) / s.seconds : 0.0;
        double pointsPerSecond = s.seconds > 0 ? static_cast<double>(s.points) / s.seconds : 0.0;
        if (args.Flag("--json")) {
            // The shared summary fields come first, and the two rates are appended after them
            // because an ordered JSON object keeps insertion order.
            nlohmann::ordered_json json = SummaryJson(s, options);
            json["frames_per_second"] = framesPerSecond;
            json["points_per_second"] = pointsPerSecond;
            std::printf("%s\n", json.dump(2).c_str());
        } else {
            // With %.3g the points rate keeps three significant digits, so 2,457,600 points/s
            // prints as 2.46e+06.
            std::printf("%.0f frames/s, %.3g points/s, %llu frames lost, %llu frames in %.1f s%s\n",
                        framesPerSecond, pointsPerSecond, static_cast<unsigned long long>(s.lost),
                        static_cast<unsigned long long>(s.frames), s.seconds,
                        s.interrupted ? " (interrupted)" : "");
        }
    }
    return kExitOk;
}
