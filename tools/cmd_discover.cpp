// yoxa discover: the sensors on the network. yoxa demo: the main job, every sensor described and grabbed.
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/Commands.h"
#include "tools/Grab.h"
#include "tools/Session.h"
#include "tools/Tool.h"
#include "yoxa/yoxa.h"

const char kDiscoverHelp[] =
    "discover [--timeout MS] [--json]\n"
    "List the sensors on the network.\n"
    "  --timeout MS  wait up to MS milliseconds for answers (1 to 60000; default 1000)\n"
    "  --json        a JSON array of {\"position\", \"id\", \"mac\"}\n"
    "\n"
    "The position (0, 1, ...) or the id names a sensor in the other commands.\n";

const char kDemoHelp[] =
    "demo\n"
    "The main job: every sensor connected, described, and grabbed for two seconds.\n"
    "The peaks of each sensor go to peaks-<id>.csv in the working directory, in micrometres through the\n"
    "calibration the sensor carries (fetched from its flash when connecting), else in pixels.\n";

// Prints a failing status with its library name to standard error and passes the status back
// unchanged, so a caller can write return ReportStatus(...) and exit with it. Success prints
// nothing.
int ReportStatus(const char* what, int status) {
    if (status != CS_SUCCESS)
        std::fprintf(stderr, "yoxa: %s: %s (%d)\n", what, YoxaCameraStatusName(status), status);
    return status;
}

namespace {

// The MAC address with two digits per byte, as the id's bytes.
std::string MacOf(const std::string& id) {
    std::string mac;
    size_t start = 0;
    // Splits the id at each colon and pads one-character parts with a leading zero, so
    // "0:1f:a:12:34:5" becomes "00:1f:0a:12:34:05". Parts of any other length pass unchanged. The
    // <= bound lets a trailing colon yield a final empty part.
    while (start <= id.size()) {
        size_t colon = id.find(':', start);
        std::string part = id.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!mac.empty()) mac += ':';
        mac += part.size() == 1 ? "0" + part : part;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return mac;
}

}  // namespace

int CmdDiscover(int argc, char** argv) {
    // Accepts --timeout with a value and --json as a flag.
    Args args(argc, argv, kDiscoverHelp, {{"--timeout"}, {"--json"}, 0, 0, {}});
    if (!args.Ok()) return kExitUsage;
    int timeoutMs = 1000;
    if (args.Has("--timeout")) {
        // A value that is not a number, or lies outside 1 to 60000, is a usage error; it is not
        // clamped.
        auto timeout = ParseCount(args.Value("--timeout"), 1, 60000);
        if (!timeout) {
            return UsageError(kDiscoverHelp, "--timeout: '" + args.Value("--timeout") +
                                                 "' is not a number of milliseconds from 1 to 60000");
        }
        timeoutMs = static_cast<int>(*timeout);
    }
    // The position printed for each sensor is its index in this list, which is what other commands
    // accept as a sensor.
    Session session("discover", timeoutMs);
    if (!session.Ok()) return kExitFailure;
    const std::vector<std::string>& ids = session.Ids();
    if (args.Flag("--json")) {
        // ordered_json keeps the keys in the order position, id, mac instead of sorting them.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (size_t i = 0; i < ids.size(); ++i)
            list.push_back({{"position", i}, {"id", ids[i]}, {"mac", MacOf(ids[i])}});
        std::printf("%s\n", list.dump(2).c_str());
        return kExitOk;
    }
    std::printf("%-3s  %-20s  %s\n", "#", "id", "mac");
    for (size_t i = 0; i < ids.size(); ++i)
        std::printf("%-3zu  %-20s  %s\n", i, ids[i].c_str(), MacOf(ids[i]).c_str());
    // One sensor gives "1 sensor found"; any other count, zero included, takes the plural.
    std::printf("%zu sensor%s found\n", ids.size(), ids.size() == 1 ? "" : "s");
    return kExitOk;
}

int CmdDemo(int argc, char** argv) {
    Args args(argc, argv, kDemoHelp, {});
    if (!args.Ok()) return kExitUsage;
    Session session("demo");
    if (!session.Ok()) return kExitFailure;
    std::printf("%zu sensor%s found\n", session.Ids().size(), session.Ids().size() == 1 ? "" : "s");
    std::vector<std::string> connected;
    for (const std::string& id : session.Ids()) {
        // A sensor that fails to connect is skipped, and the demo goes on with the rest. It fails
        // only when none connected.
        if (!session.Connect(id)) continue;
        PrintInfo(id);
        connected.push_back(id);
    }
    if (connected.empty()) return kExitFailure;
    GrabOptions options;
    options.seconds = 2.0;
    // With idInName set, RunGrab passes this name through PointFileFor even for a single sensor,
    // so "0:1f:a:12:34:5" writes "peaks-0-1f-a-12-34-5.csv".
    options.out = "peaks.csv";
    options.format = PointFormat::kCsv;
    options.idInName = true;
    // The live status line appears only when standard error is a terminal and verbosity is at
    // least normal, so redirected output gets no carriage-return redraws.
    options.progress = CurrentVerbosity() >= Verbosity::kNormal && ::isatty(STDERR_FILENO) == 1;
    std::vector<GrabSummary> summaries;
    int result = RunGrab(session, "demo", connected, options, &summaries);
    // The summaries are printed only when every recorder completed its file.
    if (result != kExitOk) return result;
    for (const GrabSummary& s : summaries) {
        std::printf("%s: %llu frames, %llu points in %s, %llu lost in %.1f s -> %s%s\n", s.id.c_str(),
                    static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.points),
                    s.micrometres ? "micrometres" : "pixels", static_cast<unsigned long long>(s.lost),
                    s.seconds, s.file.c_str(), s.interrupted ? " (interrupted)" : "");
    }
    return kExitOk;
}
