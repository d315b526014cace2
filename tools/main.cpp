// yoxa: discover, inspect, configure and grab from line-confocal profile sensors.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/Commands.h"
#include "tools/Tool.h"

namespace {

// Entry point: strips the global verbosity options wherever they stand, sets the verbosity, then
// dispatches the first remaining word to a command in kCommands or to help, version or manual
// output. A command receives an argv-style array that starts with its own name. The same help
// strings feed the overall help, each command's help and a roff manual page, split apart by
// HelpSynopsis, HelpSummary and HelpBody. main flushes standard output itself, so a failed write
// becomes exit status 1.
struct Command {
    const char* name;
    // Receives argc and argv with argv[0] the command name and argv[argc] null.
    int (*run)(int argc, char** argv);
    const char* help;  // see Tool.h: synopsis, summary, details
};

// One row per command, in the order of the help text.
const Command kCommands[] = {
    {"discover", CmdDiscover, kDiscoverHelp},
    {"info", CmdInfo, kInfoHelp},
    {"get", CmdGet, kGetHelp},
    {"set", CmdSet, kSetHelp},
    {"params", CmdParams, kParamsHelp},
    {"grab", CmdGrab, kGrabHelp},
    {"bench", CmdBench, kBenchHelp},
    {"record", CmdRecord, kRecordHelp},
    {"replay", CmdReplay, kReplayHelp},
    {"firmware", CmdFirmware, kFirmwareHelp},
    {"reboot", CmdReboot, kRebootHelp},
    {"flash", CmdFlash, kFlashHelp},
    {"calibration", CmdCalibration, kCalibrationHelp},
    {"calibrate", CmdCalibrate, kCalibrateHelp},
    {"recipe", CmdRecipe, kRecipeHelp},
    {"roi", CmdRoi, kRoiHelp},
    {"demo", CmdDemo, kDemoHelp},
};

const char kSummary[] = "discover, inspect, configure and grab from line-confocal 3-D profile sensors";

const char kOptions[] =
    "  -v, --verbose  show the library's banner and log on standard error: -v info, -vv debug,\n"
    "                 -vvv trace and the transport library's log\n"
    "  -q, --quiet    only error messages on standard error: no progress, no library log\n"
    "  -h, --help     this text; yoxa <command> --help describes a command\n"
    "  --version      the tool's version\n"
    "These options may stand before or after the command.\n";

const char kDetails[] =
    "Standard output carries only each command's result; --json makes it JSON. Messages, the live\n"
    "status line (only when standard error is a terminal) and the library's log go to standard error.\n"
    "Without -v the library's warnings and errors are shown only for a call that failed.\n"
    "The tool configures the library's logging itself; a yoxalog.conf in the working directory is not "
    "used.\n";

const char kExitStatus[] =
    "  0  success (also a grab ended by Ctrl-C: the file holds the frames received)\n"
    "  1  a failure: the library's status name is printed, e.g. CS_NOT_CONNECTED (2)\n"
    "  2  a usage error: the problem and the command's usage are printed\n";

const char kEnvironment[] =
    "  YOXA_SIM_WORLD  with the simulator as transport library: a world file choosing the simulated\n"
    "                  sensors (default: two sensors)\n"
    "  TMPDIR          where the tool makes its private directory while the library starts\n";

// Takes the stream: stdout when help was asked for, stderr when the help follows a usage error.
void PrintHelp(FILE* out) {
    std::fprintf(out, "usage: yoxa [-v|-q] <command> [arguments]\n\nyoxa: %s.\n\ncommands:\n", kSummary);
    // Each command's line shows only the summary part of its help text.
    for (const Command& c : kCommands) std::fprintf(out, "  %-9s %s\n", c.name, HelpSummary(c.help).c_str());
    std::fprintf(out, "\noptions:\n%s\n%s\nexit status:\n%s\nenvironment:\n%s", kOptions, kDetails,
                 kExitStatus, kEnvironment);
}

// Always writes to stdout and ends with the shared exit-status line.
void PrintCommandHelp(const Command& c) {
    std::printf("usage: yoxa %s\n\n%s\n\n%s", HelpSynopsis(c.help).c_str(), HelpSummary(c.help).c_str(),
                HelpBody(c.help).c_str());
    std::printf(
        "\nExit status 0 on success, 1 for a failure, 2 for a usage error; -v and -q as in yoxa --help.\n");
}

// Text for roff: backslashes and hyphens escaped, no line starting with a control character.
std::string Roff(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        // A line that starts with . or ' would be read as a roff request, and \& in front makes it
        // text: ".x" becomes "\&.x".
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            // Hyphens become \- so that option names such as -v render as minus signs.
            out += "\\-";
        } else {
            out += c;
        }
        // lineStart starts true, so the text's first character counts as a line start, and
        // afterwards it holds only right after a newline.
        lineStart = c == '\n';
    }
    return out;
}

// Each command becomes a .TP entry, and a non-empty help body goes between .nf and .fi so its
// columns keep their spacing.
void PrintManual() {
    std::printf(".TH YOXA 1 \"\" \"yoxa %s\" \"User Commands\"\n", YOXA_TOOL_VERSION);
    std::printf(".SH NAME\nyoxa \\- %s\n", Roff(kSummary).c_str());
    std::printf(".SH SYNOPSIS\n.B yoxa\n[\\-v|\\-q] \\fIcommand\\fR [\\fIarguments\\fR]\n");
    std::printf(".SH DESCRIPTION\n%s", Roff(kDetails).c_str());
    std::printf(".SH OPTIONS\n.nf\n%s.fi\n", Roff(kOptions).c_str());
    std::printf(".SH COMMANDS\n");
    for (const Command& c : kCommands) {
        std::printf(".TP\n.B yoxa %s\n%s\n", Roff(HelpSynopsis(c.help)).c_str(),
                    Roff(HelpSummary(c.help)).c_str());
        std::string body = HelpBody(c.help);
        if (!body.empty()) std::printf(".nf\n%s.fi\n", Roff(body).c_str());
    }
    std::printf(".SH EXIT STATUS\n.nf\n%s.fi\n", Roff(kExitStatus).c_str());
    std::printf(".SH ENVIRONMENT\n.nf\n%s.fi\n", Roff(kEnvironment).c_str());
}

bool IsHelp(const char* arg) {
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

// -v, -vv, -vvv, --verbose, -q, --quiet: the change of verbosity, 0 for other arguments.
int VerbosityChange(const char* arg) {
    if (std::strcmp(arg, "--verbose") == 0) return 1;
    // A large negative value, so the caller reads it as quiet rather than as a verbosity step.
    if (std::strcmp(arg, "-q") == 0 || std::strcmp(arg, "--quiet") == 0) return -10;
    // Matches only a dash followed by one or more v's: "-vvv" gives 3, while "-vx" and "-" give 0.
    if (arg[0] == '-' && arg[1] == 'v' && std::strspn(arg + 1, "v") == std::strlen(arg + 1))
        return static_cast<int>(std::strlen(arg + 1));
    return 0;
}

int Run(int argc, char** argv) {
    // Global options out of the way, wherever they stand.
    int level = static_cast<int>(Verbosity::kNormal);
    bool quiet = false;
    std::vector<char*> rest;
    // Any argument that matches a verbosity option is removed, even one meant as a command's
    // value.
    for (int i = 1; i < argc; ++i) {
        int change = VerbosityChange(argv[i]);
        if (change < 0) quiet = true;
        if (change > 0) level += change;
        if (change == 0) rest.push_back(argv[i]);
    }
    // Quiet combined with any -v is a usage error, whereas repeating -q is allowed.
    if (quiet && level > static_cast<int>(Verbosity::kNormal)) {
        std::fprintf(stderr, "yoxa: -q and -v exclude each other\n");
        return kExitUsage;
    }
    level =
        quiet ? static_cast<int>(Verbosity::kQuiet) : std::min(level, static_cast<int>(Verbosity::kTrace));
    SetVerbosity(static_cast<Verbosity>(level));

    if (rest.empty()) {
        PrintHelp(stderr);
        return kExitUsage;
    }
    const char* first = rest[0];
    // "help <command>" and "--help <command>" print that command's help, and an unknown name is a
    // usage error.
    if (IsHelp(first) || std::strcmp(first, "help") == 0) {
        if (rest.size() > 1) {
            for (const Command& c : kCommands) {
                if (std::strcmp(rest[1], c.name) == 0) {
                    PrintCommandHelp(c);
                    return kExitOk;
                }
            }
            std::fprintf(stderr, "yoxa: no command '%s'\n", rest[1]);
            return kExitUsage;
        }
        PrintHelp(stdout);
        return kExitOk;
    }
    if (std::strcmp(first, "--version") == 0) {
        std::printf("yoxa %s\n", YOXA_TOOL_VERSION);
        return kExitOk;
    }
    if (std::strcmp(first, "--man") == 0) {
        PrintManual();
        return kExitOk;
    }
    for (const Command& c : kCommands) {
        if (std::strcmp(first, c.name) != 0) continue;
        // A -h or --help anywhere after the command name shows that command's help instead of
        // running it.
        for (size_t i = 1; i < rest.size(); ++i) {
            if (IsHelp(rest[i])) {
                PrintCommandHelp(c);
                return kExitOk;
            }
        }
        // Null-terminates the array like the real argv; the count passed excludes the terminator.
        rest.push_back(nullptr);
        return c.run(static_cast<int>(rest.size() - 1), rest.data());
    }
    std::fprintf(stderr, "yoxa: no command '%s'\n\n", first);
    PrintHelp(stderr);
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that went away shows as a write error below instead of killing the process; the library's
    // log pipe may also outlive its reader at exit.
    signal(SIGPIPE, SIG_IGN);
    int status = Run(argc, argv);
    // fflush reports errors in the output still buffered, and ferror catches errors that earlier
    // writes already hit.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // A closed pipe still gives failure status, only without a message.
        if (errno != EPIPE) std::fprintf(stderr, "yoxa: cannot write the result: %s\n", std::strerror(errno));
        return kExitFailure;
    }
    return status;
}
