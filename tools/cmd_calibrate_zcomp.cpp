// yoxa calibrate zcomp: the Z-compensation calibration, level by level, with a progress line; the
// levels found and the file saved.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/Commands.h"
#include "tools/Grab.h"
#include "tools/Interrupt.h"
#include "tools/Procedure.h"
#include "tools/Session.h"
#include "tools/Tool.h"
#include "yoxa/yoxa.h"

namespace {

// A status code not listed prints "unknown" instead of failing the run.
const char* LevelStatusText(int status) {
    switch (status) {
        case ZCOMP_IDLE:
            return "not started (the sensor refused the settings)";
        case ZCOMP_COLLECTING:
            return "still collecting";
        case ZCOMP_LEVEL_ADDED:
            return "level added";
        case ZCOMP_LINES_MISSING:
            return "lines missing, or an encoder pulse width below 0.5";
        case ZCOMP_TOO_MANY_UNMEASURED:
            return "too many unmeasured points";
        case ZCOMP_TOO_LITTLE_TEXTURE:
            return "too little texture";
        case ZCOMP_LEVEL_EXISTS:
            return "a level at this height exists already";
        default:
            return "unknown";
    }
}

// Items are split on commas, and each must be a whole finite number within ±100,000 um. The list
// must hold 1 to 32 levels, so "0,-500,500" gives three levels while "" and "0,,5" are refused.
std::optional<std::vector<double>> ParseLevels(const std::string& text) {
    std::vector<double> levels;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        char* end = nullptr;
        const double v = std::strtod(item.c_str(), &end);
        if (item.empty() || *end != '\0' || !std::isfinite(v) || std::fabs(v) > 1.0e5) return std::nullopt;
        levels.push_back(v);
    }
    if (levels.empty() || levels.size() > 32) return std::nullopt;
    return levels;
}

// The simulator moves its target itself; with a real sensor the user does.
using MoveTarget = int (*)(const char*, double);
MoveTarget SimulatorMove() {
    // Only a transport the library has loaded already; it stays loaded while the session lives.
    void* simulator = dlopen("libyoxabase.so", RTLD_NOW | RTLD_NOLOAD);
    if (simulator == nullptr) return nullptr;
    const auto move = reinterpret_cast<MoveTarget>(dlsym(simulator, "yoxasimMoveTarget"));
    dlclose(simulator);
    return move;
}

}  // namespace

int CmdCalibrateZCompensation(const Args& args) {
    ProcedureArgs read;
    if (const auto usage = ReadProcedureArgs(args, &read)) return *usage;
    const std::string direction = args.Has("--direction") ? args.Value("--direction") : "x";
    if (direction != "x" && direction != "y")
        return UsageError(kCalibrateHelp, "--direction: x or y, not " + direction);
    // The library calls take the direction as 0 for x or 1 for y.
    const int yDirection = direction == "y" ? 1 : 0;
    const auto levels = ParseLevels(args.Has("--levels") ? args.Value("--levels") : "0,-500,500");
    if (!levels) return UsageError(kCalibrateHelp, "--levels: a list of heights in um such as 0,-500,500");
    Session session;
    std::string id = ConnectForProcedure(session, read);
    if (id.empty()) return 1;
    char* cid = id.data();

    // The model is a function of the height the data path delivers: micrometres whenever the sensor's
    // calibration allows, as a client compensating metric data needs.
    bool micrometres = false;
    // Units are chosen automatically, and micrometres reports whether the data path delivers
    // micrometres or pixels.
    UseUnits(session, id, GrabUnits::kAuto, &micrometres);
    if (!micrometres)
        std::fprintf(stderr, "yoxa: no usable calibration; the levels are measured in pixels\n");

    const MoveTarget move = SimulatorMove();
    // Ctrl-C ends the run after the level being collected; the levels added so far are saved.
    const InterruptGuard guard;
    const bool terminal = isatty(fileno(stderr));
    // An interrupt is noticed only between levels and in the wait loop, and the status of the
    // level being collected is still printed.
    for (size_t level = 0; level < levels->size() && !InterruptGuard::Interrupted(); ++level) {
        const double height = (*levels)[level];
        if (move != nullptr) {
            move(cid, height);
        } else {
            std::fprintf(stderr, "place the target at level %zu (%g um) and press Enter\n", level + 1,
                         height);
            // The rest of the line is read up to Enter; EOF also continues, so a closed standard
            // input does not hang the run.
            for (int ch = std::getchar(); ch != '\n' && ch != EOF;) ch = std::getchar();
        }
        // The first level starts the calibration and fails the command if refused; later levels
        // are added with unchecked calls whose outcome shows in the status printed.
        if (level == 0) {
            if (session.Call("start", [&] { return _ZCompensationCalibrationStart(cid, yDirection); }) !=
                CS_SUCCESS)
                return 1;
        } else {
            _ZCompensationCalibrationStartNewLevel(cid, yDirection);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(read.seconds);
        // The status is read once before waiting, so a level that has already ended skips the
        // loop.
        int status = _ZCompensationCalibrationGetStatus(cid);
        while (status == ZCOMP_COLLECTING && std::chrono::steady_clock::now() < end &&
               !InterruptGuard::Interrupted()) {
            if (terminal) std::fprintf(stderr, "\rlevel %zu/%zu: collecting   ", level + 1, levels->size());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            status = _ZCompensationCalibrationGetStatus(cid);
        }
        // On a terminal, the result line printed next starts over the progress text.
        if (terminal) std::fputc('\r', stderr);
        std::printf("level %zu (%g um): %s\n", level + 1, height, LevelStatusText(status));
    }
    // The simulated target goes back to height 0 after the run.
    if (move != nullptr) move(cid, 0.0);

    // The buffer has one slot more than the levels requested, and that size is the capacity passed
    // to the library.
    std::vector<double> found(levels->size() + 1, 0.0);
    int xCount = 0, yCount = 0;
    std::string image = args.Has("--image") ? args.Value("--image") : "";
    double* mine = found.data();
    const int capacity = static_cast<int>(found.size());
    // Only the array of the chosen direction is passed; the other gets null and capacity 0, while
    // both counts are written.
    _ZCompensationCalibrationProgress(cid, image.empty() ? nullptr : image.data(),
                                      yDirection ? nullptr : mine, yDirection ? 0 : capacity, &xCount,
                                      yDirection ? mine : nullptr, yDirection ? capacity : 0, &yCount);
    const int count = yDirection ? yCount : xCount;
    std::printf("%d %s level(s) at mean heights (%s):", count, yDirection ? "Y" : "X",
                micrometres ? "um" : "px");
    // The loop is bounded by the capacity as well, so a count larger than the buffer prints only
    // what fits.
    for (int i = 0; i < count && i < capacity; ++i) std::printf(" %.1f", found[static_cast<size_t>(i)]);
    std::printf("\n");
    if (count == 0) {
        std::fprintf(stderr, "yoxa: no level was added; nothing saved\n");
        return 1;
    }
    std::string out = read.out;
    // As with the intensity save, success is reported as 1.
    if (_ZCompensationCalibrationSave(cid, out.data()) != 1) {
        std::fprintf(stderr, "yoxa: could not write %s\n", out.c_str());
        return 1;
    }
    std::printf("saved %s\n", out.c_str());
    return 0;
}
