// yoxa firmware / reboot: check a firmware package against a sensor, update the sensor with a live
// progress line, and restart a sensor.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/Commands.h"
#include "yoxa/yoxa.h"

namespace {

// The library takes char* ids. This hands over the string's own buffer without copying, so the
// string must outlive the call.
char* Id(const std::string& id) {
    return const_cast<char*>(id.c_str());
}

// The library, open for the life of the object, with the sensor named on the command line connected.
class Connection {
public:
    // Resolves name against a discovery that waits 1000 ms. It matches either an exact id or a
    // whole decimal number equal to a position. "1" picks the second sensor, while strtol stops
    // "0:1f:a" at the colon, so that text can only match as an id.
    explicit Connection(const char* name) {
        int count = -1;
        char** ids = nullptr;
        int status = _Open(&count, &ids, 1000);
        if (status != CS_SUCCESS) {
            std::fprintf(stderr, "yoxa: discovery: %s (%d)\n", YoxaCameraStatusName(status), status);
            return;
        }
        char* end = nullptr;
        long position = std::strtol(name, &end, 10);
        for (int i = 0; i < count; ++i) {
            // The loop does not stop at a match, so when several entries match, the last one is
            // kept.
            if (std::strcmp(ids[i], name) == 0 || (*name != '\0' && *end == '\0' && position == i))
                id_ = ids[i];
        }
        if (id_.empty()) {
            std::fprintf(stderr, "yoxa: no sensor '%s' (see yoxa discover)\n", name);
            return;
        }
        status = _Connect(Id(id_), nullptr);
        if (status != CS_SUCCESS) {
            std::fprintf(stderr, "yoxa: connect %s: %s (%d)\n", id_.c_str(), YoxaCameraStatusName(status),
                         status);
            // Clearing the id after a failed connect makes Ok() false, so callers treat this like
            // an unknown sensor.
            id_.clear();
        }
    }
    // Runs even when construction stopped early, closing the library whatever stage was reached.
    ~Connection() { _Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Ok() const { return !id_.empty(); }
    const std::string& id() const { return id_; }

    // After a reboot the sensor leaves the network for a moment: connects it again once it answers.
    bool Reconnect(std::chrono::seconds timeout) {
        // Each pass waits up to 500 ms for discovery answers and then 200 ms more, so a 30 s
        // timeout allows roughly forty attempts. A sensor that is seen but refuses the connection
        // is tried again on the next pass.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int count = -1;
            char** ids = nullptr;
            if (_Discover(&count, &ids, 500) == CS_SUCCESS) {
                for (int i = 0; i < count; ++i) {
                    if (id_ == ids[i] && _Connect(Id(id_), nullptr) == CS_SUCCESS) return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

private:
    std::string id_;
};

std::string Version(const std::string& id) {
    // Starts as "?" so there is always text to print. The call's status is not checked.
    char version[64] = "?";
    _GetDeviceVersion(Id(id), version);
    return version;
}

// Turns a compatibility status into wording for the report line. Any status not listed reads as
// undecided, and the raw status name is printed beside it.
const char* Verdict(int status) {
    switch (status) {
        case CS_SUCCESS:
            return "compatible";
        case CS_INCOMPATIBLE:
            return "not compatible with this sensor";
        case CS_FIRMWARE_TOO_OLD:
            return "older than what this sensor's firmware accepts";
        case CS_FILE_OPEN_FAILED:
            return "package file not readable";
        default:
            return "compatibility undecided";
    }
}

int Usage() {
    std::fprintf(stderr,
                 "usage: yoxa firmware [--check] [--force] <id> <package>\n       yoxa reboot <id>\n");
    // Exit code 2 marks wrong usage, as distinct from the 1 returned for sensor and update
    // failures.
    return 2;
}

}  // namespace

const char kFirmwareHelp[] =
    "firmware [--check] [--force] <sensor> <package>\n"
    "Check a firmware package against a sensor, then update it with a live progress line.\n"
    "  <sensor>   position in the discovery list (0) or id (0:1f:a:12:34:5)\n"
    "  <package>  the firmware package file\n"
    "  --check    only check compatibility\n"
    "  --force    update even when the package is not compatible\n";

const char kRebootHelp[] =
    "reboot <sensor>\n"
    "Reboot a sensor.\n"
    "  <sensor>   position in the discovery list (0) or id (0:1f:a:12:34:5)\n";

int CmdFirmware(int argc, char** argv) {
    bool check = false, force = false;
    std::vector<const char*> args;
    // argv[0] is the command name. The known flags may appear anywhere. Any other argument
    // starting with "--" is a usage error, and everything else, including text with a single "-",
    // counts as a positional.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) {
            check = true;
        } else if (std::strcmp(argv[i], "--force") == 0) {
            force = true;
        } else if (argv[i][0] == '-' && argv[i][1] == '-') {
            return Usage();
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.size() != 2) return Usage();
    char* package = const_cast<char*>(args[1]);
    Connection sensor(args[0]);
    if (!sensor.Ok()) return 1;
    const std::string before = Version(sensor.id());
    const int compatibility = _CheckFirmwareCompatibility(Id(sensor.id()), package);
    std::printf("sensor %s, firmware %s: package %s is %s (%s)\n", sensor.id().c_str(), before.c_str(),
                package, Verdict(compatibility), YoxaCameraStatusName(compatibility));
    // With --check, the exit code alone reports compatibility: 0 only for CS_SUCCESS.
    if (check) return compatibility == CS_SUCCESS ? 0 : 1;
    // An unreadable package stops here even with --force, since there is nothing to write.
    if (compatibility == CS_FILE_OPEN_FAILED) return 1;
    if (compatibility != CS_SUCCESS && !force) {
        std::printf("not updating (--force updates anyway)\n");
        return 1;
    }

    int status = _UpdateFirmware(Id(sensor.id()), package);
    if (status != CS_SUCCESS) {
        std::printf("firmware update not started: %s (%d)\n", YoxaCameraStatusName(status), status);
        return 1;
    }
    // shown starts at -1 so the first reading, even 0 percent, is drawn.
    int percent = 0;
    int shown = -1;
    for (;;) {
        status = _GetFirmwareUpdateProgress(Id(sensor.id()), &percent);
        if (percent != shown) {
            // The carriage return redraws the same line. The flush is needed because the line has
            // no newline to push it out of stdout's buffer.
            std::printf("\rupdating %s: %3d %%", sensor.id().c_str(), percent);
            std::fflush(stdout);
            shown = percent;
        }
        // Polls every 100 ms until the library reports an error or at least 100 percent.
        if (status != CS_SUCCESS || percent >= 100) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("\n");
    if (status != CS_SUCCESS) {
        std::printf(
            "firmware update FAILED: %s (%d); the sensor keeps its firmware unless it says otherwise in "
            "the log. Do not switch it off while it may still be writing.\n",
            YoxaCameraStatusName(status), status);
        return 1;
    }
    std::printf("firmware update finished; waiting for the sensor to come back...\n");
    // The sensor restarts after the update, so the connection is rebuilt before its new version is
    // read.
    if (!sensor.Reconnect(std::chrono::seconds(30))) {
        std::printf("the sensor did not come back within 30 s; connect it again later\n");
        return 1;
    }
    std::printf("sensor %s runs firmware %s (was %s)\n", sensor.id().c_str(), Version(sensor.id()).c_str(),
                before.c_str());
    return 0;
}

int CmdReboot(int argc, char** argv) {
    // argc counts the command name, so exactly one sensor argument is accepted.
    if (argc != 2) return Usage();
    Connection sensor(argv[1]);
    if (!sensor.Ok()) return 1;
    const int status = _Reboot(Id(sensor.id()));
    std::printf("reboot %s: %s\n", sensor.id().c_str(),
                status == CS_SUCCESS ? "requested" : YoxaCameraStatusName(status));
    return status == CS_SUCCESS ? 0 : 1;
}
