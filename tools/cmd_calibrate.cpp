// yoxa calibrate: runs a calibration procedure on a sensor as a user would, with a progress line, and
// saves the file it produces.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "tools/Commands.h"
#include "tools/Interrupt.h"
#include "tools/Procedure.h"
#include "tools/Session.h"
#include "tools/Tool.h"
#include "yoxa/yoxa.h"

// Runs the intensity calibration end to end: procedure options are read, the sensor is connected
// and the library's collection is started. Coverage is then polled every half second until it
// reaches 100 %, the time runs out or Ctrl-C arrives, and finally the collection is stopped and
// the result saved. The library calls go in the order start, progress, stop and save, all on the
// same camera id. The field procedure is dispatched on the raw arguments, while zcomp gets the
// arguments parsed here.
const char kCalibrateHelp[] =
    "calibrate intensity <sensor> --out FILE [--seconds S] [--target T] [--no-smoothing]\n"
    "          [--sensor-type N] [--image BMP]\n"
    "Run the intensity calibration: a uniform target moves through the measuring range while the sensor\n"
    "collects the brightest intensity of every pixel; then a polynomial per column is fitted and saved.\n"
    "  <sensor>          position in the discovery list (0) or id (0:1f:a:12:34:5)\n"
    "  --out FILE        the intensity calibration file to write\n"
    "  --seconds S       how long to collect at most (default 60; Ctrl-C ends it early)\n"
    "  --target T        the intensity the correction aims at, x 127 (default 1)\n"
    "  --no-smoothing    fit the raw image instead of one averaged over 41 columns\n"
    "  --sensor-type N   set the sensor type first (the procedure knows 731, 2450, 2451, 2470, 3150, 3170)\n"
    "  --image BMP       also write the normalised image\n"
    "The collection also ends when every pixel has been seen five times (coverage 100 %).\n"
    "\n"
    "calibrate zcomp <sensor> --out FILE [--direction x|y] [--levels Z1,Z2,...] [--seconds S]\n"
    "          [--sensor-type N] [--image BMP]\n"
    "Run the Z-compensation calibration: a textured target is measured at several heights and the false\n"
    "height at its intensity edges is saved per column as a function of the height.\n"
    "  --direction x|y   along the lines (x, default) or across them (y, needs batch_length and the\n"
    "                    encoder pulse width set)\n"
    "  --levels Z,...    the target heights in um, one level each (default 0,-500,500); the simulated\n"
    "                    sensor moves its target there, with a real one you are asked to\n"
    "  --seconds S       how long to wait for each level at most (default 60)\n"
    "  --image BMP       also write the progress image of the last level\n"
    "\n"
    "calibrate field <sensor> --plate mirror|grooves [--out FILE]: see yoxa calibrate field --help.\n";

int CmdCalibrate(int argc, char** argv) {
    // Field is dispatched before parsing because its options (--plate, --x, --z) are not in the
    // list below and would be refused.
    if (argc > 1 && std::string(argv[1]) == "field") return CmdCalibrateField(argc, argv);
    // The list joins the intensity and zcomp options so that one parse serves both; exactly two
    // positionals are needed, the procedure and the sensor.
    Args args(argc, argv, kCalibrateHelp,
              {{"--out", "--seconds", "--target", "--sensor-type", "--image", "--direction", "--levels"},
               {"--no-smoothing"},
               2,
               2,
               {"intensity", "<sensor>"}});
    if (!args.Ok()) return kExitUsage;
    if (args.Positional()[0] == "zcomp") return CmdCalibrateZCompensation(args);
    if (args.Positional()[0] != "intensity")
        return UsageError(kCalibrateHelp, "unknown procedure: " + args.Positional()[0]);
    ProcedureArgs read;
    // A returned value is the exit status of a usage error; otherwise read holds the output file
    // and the time limit.
    if (const auto usage = ReadProcedureArgs(args, &read)) return *usage;
    double target = 1.0;
    if (args.Has("--target")) {
        char* end = nullptr;
        const std::string& text = args.Value("--target");
        // The end pointer makes the whole text count: "1.5" passes, while "1.5x", "", "inf", "0"
        // and "-2" are refused.
        target = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !std::isfinite(target) || target <= 0.0)
            return UsageError(kCalibrateHelp, "--target: not a positive number: " + text);
    }
    Session session;
    std::string id = ConnectForProcedure(session, read);
    if (id.empty()) return 1;
    // The library calls take a mutable char*; id stays in scope for every call that uses cid.
    char* cid = id.data();
    if (session.Call("start", [&] {
            // Smoothing stays on unless --no-smoothing is given, and the target is passed as
            // parsed (default 1).
            return _IntensityCalibrationStart(cid, nullptr, nullptr, nullptr, !args.Flag("--no-smoothing"),
                                              target);
        }) != CS_SUCCESS)
        return 1;

    // Ctrl-C ends the collection; what was collected is saved.
    const InterruptGuard guard;
    // The deadline is fixed once, and a fractional limit such as 0.5 s works through the double
    // duration.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(read.seconds);
    const bool terminal = isatty(fileno(stderr));
    double coverage = 0.0;
    while (!InterruptGuard::Interrupted() && std::chrono::steady_clock::now() < end) {
        // The sleep comes first, so the first reading is half a second after start; the default 60
        // s allows about 120 polls.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        coverage = _IntensityCalibrationProgress(cid, nullptr);
        if (terminal) std::fprintf(stderr, "\rcoverage %5.1f %%   ", coverage);
        if (coverage >= 100.0) break;
    }
    if (terminal) std::fputc('\n', stderr);
    // Coverage is read once more after the loop, so the printed value includes the last interval,
    // also after an interrupt or the deadline.
    coverage = _IntensityCalibrationProgress(cid, nullptr);
    std::string image = args.Has("--image") ? args.Value("--image") : "";
    // With no --image a null is passed, so no normalised image is written.
    _IntensityCalibrationStop(cid, image.empty() ? nullptr : image.data());
    std::string out = read.out;
    // This call reports success as 1, not CS_SUCCESS; the copy in out gives it a mutable buffer.
    const bool saved = _IntensityCalibrationSave(cid, out.data()) == 1;
    // Coverage is printed whether or not anything was saved, which helps explain a failed save.
    std::printf("coverage %.1f %%\n", coverage);
    if (!saved) {
        std::fprintf(stderr, "yoxa: no intensity calibration to save (too few rows lit in every column?)\n");
        return 1;
    }
    std::printf("saved %s\n", out.c_str());
    return 0;
}
