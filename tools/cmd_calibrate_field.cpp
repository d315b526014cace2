// yoxa calibrate field: the field calibration with a calibration plate under the sensor, a progress
// line while the run blocks, the outcome, and the corrected Z table saved.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/Commands.h"
#include "tools/Session.h"
#include "tools/Tool.h"
#include "yoxa/yoxa.h"

// Resolves and connects the sensor and picks the X and Z tables to start from: the option, else
// the camera's loaded file, else the file a connection fetched into Calibration/. It runs the
// blocking field calibration while a second thread draws the elapsed time, using an atomic flag
// the two threads share. Results are printed according to the method the sensor recognised. The
// table is saved only when that method matches the plate named with --plate.
const char kCalibrateFieldHelp[] =
    "calibrate field <sensor> --plate mirror|grooves [--out FILE] [--x FILE] [--z FILE]\n"
    "Run the field calibration with a calibration plate under the sensor: a flat mirror corrects the\n"
    "offset of every column of the Z table, a plate with grooves of 1000, 500, 200 and 30 um one gain.\n"
    "  --plate P         the plate under the sensor; the run fails when it recognises another\n"
    "  --out FILE        where the corrected Z table goes (default: the Z table's name + .field)\n"
    "  --x FILE, --z FILE  the X and Z tables to start from (default: the camera's loaded files, or\n"
    "                    those a connection fetched from the sensor into Calibration/)\n";

namespace {

// An empty string on any failure lets the caller fall back to the fetched file.
std::string LoadedFile(char* camera, const char* parameter) {
    std::vector<char> text(4096, '\0');
    if (_GetStringParameter(camera, parameter, text.data()) != CS_SUCCESS) return "";
    return std::string(text.data());
}

// The file a connection fetches from the sensor: Calibration/<kind>-calibration_<MAC, 12 hex digits>.dat
// below the working directory; empty when it is not there.
std::string FetchedFile(const std::string& id, const char* kind) {
    unsigned m[6];
    // Parsing each byte as hex makes 0:1f:a:12:34:5 and 00:1f:0a:12:34:05 both give the name
    // suffix 001f0a123405; each byte is masked to 8 bits before it is printed.
    if (std::sscanf(id.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6)
        return "";
    char name[64];
    std::snprintf(name, sizeof name, "Calibration/%s-calibration_%02x%02x%02x%02x%02x%02x.dat", kind,
                  m[0] & 0xff, m[1] & 0xff, m[2] & 0xff, m[3] & 0xff, m[4] & 0xff, m[5] & 0xff);
    // Only a file this process can read counts; otherwise the result is empty and the caller asks
    // for --x and --z.
    return access(name, R_OK) == 0 ? name : "";
}

}  // namespace

int CmdCalibrateField(int argc, char** argv) {
    Args args(argc, argv, kCalibrateFieldHelp,
              {{"--plate", "--out", "--x", "--z"}, {}, 2, 2, {"field", "<sensor>"}});
    if (!args.Ok()) return kExitUsage;
    const std::string which = args.Positional()[1];
    // The sensor text is checked before any session opens, so a bad id is a usage error and not a
    // connection failure.
    if (!ParseSensorRef(which)) return UsageError(kCalibrateFieldHelp, BadSensorMessage(which));
    const std::string plate = args.Has("--plate") ? args.Value("--plate") : "";
    // A missing --plate leaves the text empty, which fails this check, so the option is required
    // even though the parser treats it as optional.
    if (plate != "mirror" && plate != "grooves")
        return UsageError(kCalibrateFieldHelp, "--plate: mirror or grooves");

    Session session;
    // One empty id covers both a session that failed and a sensor that could not be resolved.
    std::string id = session.Ok() ? session.Resolve(which) : "";
    if (id.empty() || !session.Connect(id)) return 1;
    char* cid = id.data();
    std::string x = args.Has("--x") ? args.Value("--x") : LoadedFile(cid, "sensor_x_calibration_file");
    std::string z = args.Has("--z") ? args.Value("--z") : LoadedFile(cid, "sensor_calibration_file");
    if (x.empty()) x = FetchedFile(id, "x");
    if (z.empty()) z = FetchedFile(id, "z");
    if (x.empty() || z.empty()) {
        std::fprintf(stderr, "yoxa: no X and Z calibration files: give --x and --z\n");
        return 1;
    }
    // For example, a Z table Calibration/z-calibration_001f0a123405.dat gives
    // Calibration/z-calibration_001f0a123405.dat.field.
    std::string out = args.Has("--out") ? args.Value("--out") : z + ".field";

    // The run blocks for several seconds: a progress line from a second thread meanwhile.
    std::atomic<bool> done{false};
    const bool terminal = isatty(fileno(stderr));
    // The thread only reads done and terminal by reference; done is atomic because the main thread
    // writes it while the thread reads it.
    std::thread progress([&] {
        const auto start = std::chrono::steady_clock::now();
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // The display is updated every 200 ms, for example "field calibration running  12.4
            // s".
            if (terminal) std::fprintf(stderr, "\rfield calibration running %5.1f s   ", s);
        }
        if (terminal) std::fputc('\n', stderr);
    });
    // Value-initialised, so any field the call does not fill reads as zero.
    FieldCalibrationResults results{};
    const int status = _FieldCalibrationStart(cid, x.data(), z.data(), nullptr, 0, &results);
    // The flag is set and the thread joined before any return; destroying a joinable std::thread
    // would call std::terminate.
    done = true;
    progress.join();
    if (status != CS_SUCCESS) {
        std::fprintf(stderr, "yoxa: field calibration failed: status %d\n", status);
        return 1;
    }
    const char* names[] = {"none (unknown plate)", "mirror", "height"};
    std::printf("method %lld %s\n", static_cast<long long>(results.method),
                names[results.method >= 0 && results.method <= 2 ? results.method : 0]);
    std::printf("pulse width %.2f, average intensity %.1f, deviation mean %.3f um (min %.3f, max %.3f)\n",
                results.pulseWidth, results.averageIntensity, results.stdDevMean, results.stdDevMin,
                results.stdDevMax);
    if (results.method == 1) {
        std::printf("offsets mean %.3f um, max %.3f um\n", results.offsetMean, results.offsetMax);
        if (results.valueCount > 0) {
            std::printf("flatness %.3f um\n", results.values[0]);
        } else {
            std::printf("flatness not measured\n");
        }
    } else if (results.method == 2) {
        std::printf("gain %.5f; depths", results.gainCorrection);
        // At most five values are printed, fewer when valueCount is smaller.
        for (int64_t i = 0; i < results.valueCount && i < 5; ++i) std::printf(" %.2f", results.values[i]);
        std::printf(" um\n");
    }
    // A mirror plate must give method 1 and grooves method 2; method 0 never matches, so an
    // unrecognised plate saves nothing.
    const int64_t expected = plate == "mirror" ? 1 : 2;
    if (results.method != expected) {
        std::fprintf(stderr, "yoxa: the sensor does not see a %s plate; nothing saved\n", plate.c_str());
        return 1;
    }
    if (_FieldCalibrationSave(cid, out.data()) != CS_SUCCESS) {
        std::fprintf(stderr, "yoxa: could not write %s\n", out.c_str());
        return 1;
    }
    std::printf("saved %s\n", out.c_str());
    return 0;
}
