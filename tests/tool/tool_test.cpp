// The yoxa tool as a user runs it: command lines against simulated sensors, with standard output,
// standard error and exit status checked for each, and the point files read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PointFileReader.h"
#include "Worlds.h"
#include "yoxa/yoxa.h"

// The process environment, copied into each spawned run so the tool inherits everything except the
// variables ToolRun sets itself.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sensor ids as the tool prints them: each MAC byte in hex without leading zeros, so
// 00:1f:0a:12:35:17 becomes 0:1f:a:12:35:17.
const char* const kFirstId = "0:1f:a:12:34:5";
const char* const kSecondId = "0:1f:a:12:35:17";

// Two sensors; the first looks at glass on steps (two surfaces, so two layers) with a narrowed window.
std::string TwoSensors() {
    SensorDescription first;
    // The get cases on sensor 0 expect image_width = 1024, this width.
    first.maxWidth = 1024;
    first.extra = R"("scene": "glass-on-steps", "frame_rate": 400, )";
    SensorDescription second;
    second.model = "QvTarn";
    second.mac = "00:1f:0a:12:35:17";
    // The trailing space is checked by "info json one sensor by id", which expects "1.4.0" without
    // it.
    second.firmware = "1.4.0 ";
    second.extra = R"("frame_rate": 400, )";
    return WorldJson({first, second});
}

// A uniform plate sweeping through the range under optics that dim the edges.
std::string Sweep() {
    SensorDescription sensor;
    sensor.extra = R"("scene": "sweep", "intensity_profile": true, )";
    return WorldJson({sensor});
}

// Reflectance stripes with ramped edges whose false height a Z-compensation calibration measures.
std::string Stripes() {
    SensorDescription sensor;
    sensor.extra = R"("scene": "stripes", "frame_rate": 500, "stripes_dark": 0.1, "stripes_bright": 0.25,
                      "stripes_ramp": 40, "calibration_in_flash": 2450, )";
    return WorldJson({sensor});
}

// One sensor that carries its calibration in its flash (connecting fetches it into Calibration/).
std::string StoredCalibration() {
    SensorDescription sensor;
    sensor.extra = R"("scene": "steps", "frame_rate": 400, "calibration_in_flash": 2450, )";
    return WorldJson({sensor});
}

// A grooved calibration plate under a sensor whose stored Z calibration reads heights 3 % short.
std::string GroovedPlate() {
    SensorDescription sensor;
    sensor.extra = R"("scene": "grooves", "calibration_in_flash": 2450, "calibration_gain": 1.03,
        "grooves": [{"centre": -2600, "width": 1410, "depth": 200}, {"centre": 2600, "width": 1410, "depth": 500}], )";
    return WorldJson({sensor});
}

// The transport refuses to start.
std::string BrokenTransport() {
    std::string json = WorldJson({SensorDescription{}});
    // Swaps init status 0 for 5; 16 is the length of "\"init_status\": 0", and the "transport does
    // not start" case expects "yoxaInit() returned: 5".
    return json.replace(json.find("\"init_status\": 0"), 16, "\"init_status\": 5");
}

std::string Slurp(const fs::path& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls every 5 ms; the condition is tested before each deadline check, so one already true
// returns at once and one that turns true during the last sleep is still seen.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct Result {
    int exitCode = -1;  // -1: did not exit by itself
    std::string out;
    std::string err;
};

// One run of the tool in its own directory, standard output and error captured in files.
class ToolRun {
public:
    // argv[0] is the tool path; the environment is this process's minus YOXA_SIM_WORLD, TMPDIR and
    // HOME, which are then set afresh, so the outer environment cannot point the tool at another
    // world, temporary folder or recipe location.
    ToolRun(const fs::path& dir, const std::vector<std::string>& args, const fs::path& world,
            const fs::path& tmp)
        : dir_(dir) {
        fs::create_directories(dir);
        std::vector<std::string> argStrings = {YOXA_TOOL_PATH};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The char pointers point into argStrings and envStrings, which stay alive through the
        // posix_spawn call below.
        for (std::string& a : argStrings) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            if (entry.rfind("YOXA_SIM_WORLD=", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0 &&
                entry.rfind("HOME=", 0) != 0)
                envStrings.push_back(entry);
        }
        // Recipes go below HOME: a scratch folder beside the temporary one.
        envStrings.push_back("HOME=" + (tmp.parent_path() / "home").string());
        envStrings.push_back("YOXA_SIM_WORLD=" + world.string());
        envStrings.push_back("TMPDIR=" + tmp.string());
        std::vector<char*> envp;
        for (std::string& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // File actions run in the child in order, so the chdir comes first and the relative names
        // "stdout" and "stderr" are created inside dir; standard input reads /dev/null and sees
        // end of file at once.
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "stdout", O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "stderr", O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // On a failed spawn pid_ is -1, so Finish reports exit -1 without waiting and the
        // destructor has nothing to kill.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // A run still alive here, never finished or timed out, is killed and reaped, so no tool
    // process outlives its ToolRun.
    ~ToolRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Two copies would both kill and reap the same pid.
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    pid_t Pid() const { return pid_; }
    const fs::path& Dir() const { return dir_; }

    // Waits for the exit; a run that does not end within the timeout is killed and reported as -1.
    Result Finish(std::chrono::seconds timeout = 60s) {
        Result result;
        int status = 0;
        // waitpid with WNOHANG returns the pid only once the child has ended, so WaitUntil polls
        // it until exit or the timeout.
        bool exited = pid_ > 0 && WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (exited) {
            pid_ = -1;
            // A run ended by a signal is reported as 128 plus the signal number, as shells do:
            // SIGKILL (9) gives 137.
            result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // Output is read even after a timeout, giving whatever the run wrote so far; the
        // destructor kills the run later.
        result.out = Slurp(dir_ / "stdout");
        result.err = Slurp(dir_ / "stderr");
        return result;
    }

private:
    fs::path dir_;
    pid_t pid_ = -1;
};

class ToolTest : public ::testing::Test {
protected:
    // Runs once per test binary: one root per process id with every world and recipe file written
    // there, so cases name them by file name alone.
    static void SetUpTestSuite() {
        root_ = fs::temp_directory_path() / ("yoxa-tool-test-" + std::to_string(getpid()));
        fs::create_directories(root_ / "tmp");
        std::ofstream(root_ / "world.json") << TwoSensors();
        std::ofstream(root_ / "broken.json") << BrokenTransport();
        std::ofstream(root_ / "sweep.json") << Sweep();
        std::ofstream(root_ / "stripes.json") << Stripes();
        // The recipe that the "recipe load" case loads into sensor 1.
        std::ofstream(root_ / "gain-recipe.json") << "{\"gain\": 2.0}\n";
        std::ofstream(root_ / "stored.json") << StoredCalibration();
        std::ofstream(root_ / "plate.json") << GroovedPlate();
    }
    static void TearDownTestSuite() { fs::remove_all(root_); }

    static fs::path root_;
};
fs::path ToolTest::root_;

// kAny leaves standard output unchecked, kEmpty requires it empty, kJson requires it to parse as
// JSON.
enum class Out { kAny, kEmpty, kJson };

struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    Out out;
    std::vector<std::string> outHas;  // pieces of standard output
    std::vector<std::string> errHas;  // pieces of standard error; empty: standard error must be empty
    // Run only when the exit status equals exit.
    std::function<void(const Result&, const fs::path& dir)> check = nullptr;
    std::string world = "world.json";
};

// A calibration procedure streams at full rate for tens of seconds; next to it the connections of other
// runs can fall below the self test's frame rate on a small machine (status 31), so it runs alone.
bool RunsAlone(const Case& c) {
    // A usage error (status 2) stops before the library starts, so only calibrate runs expected to
    // reach the sensor need to run alone.
    return c.args.size() > 1 && c.args[0] == "calibrate" && c.exit != 2;
}

// The run stopped at connecting because the sensor's self test counted too few frames.
bool StarvedAtConnect(const Result& r) {
    // Both texts must appear in the standard error of a run that exited with 1.
    return r.exitCode == 1 && r.err.find(": connecting ") != std::string::npos &&
           r.err.find("CS_SELF_TEST_FAILED (31)") != std::string::npos;
}

// Usage errors come before the library starts: nothing on standard output, the problem and the usage on
// standard error, status 2.
Case Usage(std::string name, std::vector<std::string> args, std::string problem) {
    // The expected usage line names the command: args {"grab", "0", "--frames"} expect "usage:
    // yoxa grab"; args must hold at least one element.
    std::string command = args[0];
    return {name, args, 2, Out::kEmpty, {}, {problem, "usage: yoxa " + command}};
}

// Standard output that must be exactly the result, with nothing of the library's around it.
std::function<void(const Result&, const fs::path&)> Exactly(std::string out) {
    // out is captured by value so the check outlives the caller's string.
    return [out](const Result& r, const fs::path&) { EXPECT_EQ(r.out, out); };
}

nlohmann::json Json(const Result& r) {
    // Throws on output that is not JSON; CommandLines turns that into one failure for the row.
    return nlohmann::json::parse(r.out);
}

// A grab file read back: complete, with the sensor's id and the unit, and frames distinct in y.
void CheckGrabFile(const fs::path& file, const std::string& sensor, size_t frames, const Result& r) {
    // Besides completeness, the points must span exactly frames distinct y values starting at 0,
    // so each frame gets its own y.
    PointFileContents contents = ReadPointFile(file.string());
    ASSERT_EQ(contents.error, "") << file;
    EXPECT_EQ(contents.comments["unit"], "pixel");
    EXPECT_EQ(contents.comments["sensor"], sensor);
    ASSERT_FALSE(contents.points.empty());
    std::set<float> ys;
    unsigned maxLayer = 0;
    for (const ReadPoint& p : contents.points) {
        ys.insert(p.y);
        maxLayer = std::max(maxLayer, p.layer);
    }
    EXPECT_EQ(ys.size(), frames);
    EXPECT_EQ(*ys.begin(), 0.0f);
    // Glass on steps shows two surfaces.
    if (sensor == kFirstId) {
        EXPECT_GE(maxLayer, 1u);
    }
    // Only a JSON summary reports the point count, so text output skips this comparison.
    if (r.out.rfind("{", 0) == 0) {
        EXPECT_EQ(Json(r)["points"].get<size_t>(), contents.points.size());
    }
}

std::vector<Case> Cases(const fs::path& root) {
    // Builds a check that reads file back from the run's directory and then counts what else is
    // there.
    auto grabFile = [](std::string file, std::string sensor, size_t frames) {
        return [file, sensor, frames](const Result& r, const fs::path& dir) {
            CheckGrabFile(dir / file, sensor, frames, r);
            // Beside the captured output only the file is left: the temporary name went with the rename.
            // (Connecting fetches the sensor's calibration files into Calibration/.)
            size_t entries = 0;
            // Entries other than Calibration are the point file plus the captured stdout and
            // stderr, hence 3; a leftover temporary would make 4.
            for (const auto& entry : fs::directory_iterator(dir))
                entries += entry.path().filename() != "Calibration";
            EXPECT_EQ(entries, 3u);
        };
    };
    // The order here is the run order: each case runs in directory case<index> under root, up to
    // four at a time.
    return {
        // Help and version: standard output, nothing else.
        {"help", {"--help"}, 0, Out::kAny, {"commands:", "discover", "grab", "exit status:"}, {}},
        {"command help", {"grab", "--help"}, 0, Out::kAny, {"usage: yoxa grab <sensor>", "--frames N"}, {}},
        {"help command", {"help", "set"}, 0, Out::kAny, {"usage: yoxa set <sensor> <name> <value>"}, {}},
        {"version", {"--version"}, 0, Out::kAny, {"yoxa "}, {}},
        {"params", {"params"}, 0, Out::kAny, {"image_width", "peak_enable"}, {}},
        {"params json",
         {"params", "--json"},
         0,
         Out::kJson,
         {},
         {},
         [](const Result& r, const fs::path&) {
             nlohmann::json list = Json(r);
             // One entry per parameter the library declares.
             ASSERT_EQ(list.size(), static_cast<size_t>(YOXA_PARAMETER_COUNT));
             // Positions 14, 1, 185 and 20 pin one parameter of each type to its index in the
             // list.
             EXPECT_EQ(list[14]["name"], "image_width");
             EXPECT_EQ(list[14]["type"], "int");
             EXPECT_EQ(list[1]["type"], "float");
             EXPECT_EQ(list[185]["name"], "encoder_pulse_width");
             EXPECT_EQ(list[185]["type"], "double");
             EXPECT_EQ(list[20]["type"], "string");
         }},

        // Valid commands against the sensors: results only, and nothing at all on standard error (no banner,
        // no library log, no progress when standard error is not a terminal).
        {"discover",
         {"discover"},
         0,
         Out::kAny,
         {kFirstId, kSecondId, "00:1f:0a:12:35:17", "2 sensors found"},
         {}},
        {"discover json",
         {"discover", "--json", "--timeout", "500"},
         0,
         Out::kJson,
         {},
         {},
         [](const Result& r, const fs::path&) {
             nlohmann::json list = Json(r);
             // Both sensors of the world, in the world's order.
             ASSERT_EQ(list.size(), 2u);
             EXPECT_EQ(list[0]["id"], kFirstId);
             EXPECT_EQ(list[1]["id"], kSecondId);
             // The id is the short form; the full MAC stays in the mac field.
             EXPECT_EQ(list[1]["mac"], "00:1f:0a:12:35:17");
         }},
        {"info json one sensor by id",
         {"info", "00:1f:0a:12:35:17", "--json"},
         0,
         Out::kJson,
         {},
         {},
         [](const Result& r, const fs::path&) {
             nlohmann::json list = Json(r);
             // A full MAC as the sensor argument selects just that one sensor.
             ASSERT_EQ(list.size(), 1u);
             EXPECT_EQ(list[0]["id"], kSecondId);
             EXPECT_EQ(list[0]["family"], "QvTarn");
             // The world's "1.4.0 " comes back without its trailing space.
             EXPECT_EQ(list[0]["firmware"], "1.4.0");
         }},
        {"get", {"get", "0", "image_width"}, 0, Out::kAny, {}, {}, Exactly("image_width = 1024\n")},
        {"get json",
         {"get", kFirstId, "image_width", "--json"},
         0,
         Out::kJson,
         {},
         {},
         [](const Result& r, const fs::path&) {
             nlohmann::json value = Json(r);
             EXPECT_EQ(value["sensor"], kFirstId);
             EXPECT_EQ(value["type"], "int");
             // A JSON number, not a string.
             EXPECT_EQ(value["value"], 1024);
         }},
        {"set reads back",
         {"set", "0", "image_width", "0x200"},
         0,
         Out::kAny,
         {},
         {},
         Exactly("image_width = 512\n")},
        // Float, double and string parameters through their own typed calls.
        {"set float reads back",
         {"set", "0", "exposure", "120.5"},
         0,
         Out::kAny,
         {},
         {},
         Exactly("exposure = 120.5\n")},
        {"get float json",
         {"get", "0", "gain", "--json"},
         0,
         Out::kJson,
         {},
         {},
         [](const Result& r, const fs::path&) {
             nlohmann::json value = Json(r);
             EXPECT_EQ(value["type"], "float");
             EXPECT_EQ(value["value"], 1.0);
         }},
        {"get double",
         {"get", "1", "encoder_pulse_width"},
         0,
         Out::kAny,
         {},
         {},
         Exactly("encoder_pulse_width = 4.0\n")},
        {"set double json",
         {"set", "1", "z_compensation_threshold", "0.1", "--json"},
         0,
         Out::kJson,
         {},
         {},
         [](const Result& r, const fs::path&) {
             nlohmann::json value = Json(r);
             EXPECT_EQ(value["type"], "double");
             // Held in double precision after the float path: the float nearest 0.1.
             EXPECT_EQ(value["value"].get<double>(), static_cast<double>(0.1f));
         }},
        {"get string json",
         {"get", "0", "device_serial_number", "--json"},
         0,
         Out::kJson,
         {},
         {},
         [](const Result& r, const fs::path&) {
             nlohmann::json value = Json(r);
             EXPECT_EQ(value["type"], "string");
             // The serial number of the sensor in stored.json.
             EXPECT_EQ(value["value"], "QC21000123");
         },
         "stored.json"},
        {"set string selects a calibration file",
         {"set", "0", "sensor_calibration_file", "Calibration/z-calibration_001f0a123405.dat"},
         0,
         Out::kAny,
         {"sensor_calibration_file = ", "z-calibration_001f0a123405.dat\n"},
         {},
         nullptr,
         "stored.json"},

        // Micrometres when the sensor has a calibration, pixels when asked or when it has none.
        {"grab micrometres by default with a calibration",
         {"grab", "0", "--frames", "3", "--out", "m.csv", "--json"},
         0,
         Out::kJson,
         {},
         {},
         [](const Result& r, const fs::path& dir) {
             // stored.json carries a calibration, so without --units the grab is in micrometres.
             EXPECT_EQ(Json(r)["unit"], "micrometre");
             PointFileContents contents = ReadPointFile((dir / "m.csv").string());
             ASSERT_EQ(contents.error, "");
             EXPECT_EQ(contents.comments["unit"], "micrometre");
             ASSERT_FALSE(contents.points.empty());
             EXPECT_EQ(Json(r)["points"].get<size_t>(), contents.points.size());
             // The x extent of the points gives the width the window covers in micrometres.
             float low = contents.points[0].x, high = low;
             for (const ReadPoint& p : contents.points) {
                 low = std::min(low, p.x);
                 high = std::max(high, p.x);
             }
             // The window's 2048 columns span millimetres.
             EXPECT_GT(high - low, 2048.0f);
         },
         "stored.json"},
        {"grab pixels when asked",
         {"grab", "0", "--frames", "2", "--units", "px"},
         0,
         Out::kAny,
         {"points in pixels"},
         {},
         nullptr,
         "stored.json"},
        {"grab summary names micrometres",
         {"grab", "0", "--frames", "2"},
         0,
         Out::kAny,
         {"points in micrometres"},
         {},
         nullptr,
         "stored.json"},
        {"grab pixels without a calibration",
         {"grab", "0", "--frames", "2", "--json"},
         0,
         Out::kJson,
         {},
         {},
         [](const Result& r, const fs::path&) { EXPECT_EQ(Json(r)["unit"], "pixel"); }},
        {"grab micrometres without a calibration",
         {"grab", "0", "--units", "um"},
         1,
         Out::kEmpty,
         {},
         {"using the calibration of 0:1f:a:12:34:5: CS_NOT_AVAILABLE (18)"}},

        // The calibration goes back into the sensor with the device serial number it carries.
        {"calibration restore keeps the device serial number",
         {"calibration", "restore", "0", "Calibration"},
         0,
         Out::kAny,
         {"device serial number \"QC21000123\"", "verified"},
         {},
         nullptr,
         "stored.json"},

        {"verbose shows the banner and log on standard error",
         {"-v", "get", "0", "image_width"},
         0,
         Out::kAny,
         {},
         {"YOXA API Version: 0x02010000", "INFO"},
         Exactly("image_width = 1024\n")},
        {"grab ply binary",
         {"grab", "0", "--frames", "3", "--out", "g.ply", "--json"},
         0,
         Out::kJson,
         {},
         {},
         grabFile("g.ply", kFirstId, 3)},
        {"grab ply ascii",
         {"grab", "1", "--frames", "2", "--out", "g.PLY", "--ascii"},
         0,
         Out::kAny,
         {"2 frames"},
         {},
         grabFile("g.PLY", kSecondId, 2)},
        {"grab pcd",
         {"grab", "0", "--frames=4", "--out=g.pcd", "--json"},
         0,
         Out::kJson,
         {},
         {},
         grabFile("g.pcd", kFirstId, 4)},
        {"grab csv",
         {"-q", "grab", "0", "--frames", "2", "--out", "g.csv", "--json"},
         0,
         Out::kJson,
         {},
         {},
         grabFile("g.csv", kFirstId, 2)},
        {"grab by time",
         {"grab", "0", "--seconds", "100ms", "--json"},
         0,
         Out::kJson,
         {},
         {},
         [](const Result& r, const fs::path&) {
             nlohmann::json s = Json(r);
             // At least the 0.1 seconds asked for with "100ms".
             EXPECT_GE(s["seconds"].get<double>(), 0.1);
             EXPECT_GT(s["frames"].get<int>(), 0);
             EXPECT_FALSE(s["interrupted"].get<bool>());
             // Without --out no file is written and the summary names none.
             EXPECT_FALSE(s.contains("file"));
         }},

        // Bad arguments: every kind, each refused before the library starts.
        {"no command", {}, 2, Out::kEmpty, {}, {"usage: yoxa"}},
        {"unknown command", {"frobnicate"}, 2, Out::kEmpty, {}, {"no command 'frobnicate'"}},
        {"quiet and verbose", {"-q", "-v", "params"}, 2, Out::kEmpty, {}, {"exclude each other"}},
        Usage("unknown option", {"discover", "--bogus"}, "unknown option '--bogus'"),
        Usage("extra argument", {"discover", "now"}, "unexpected argument 'now'"),
        Usage("timeout zero", {"discover", "--timeout", "0"}, "--timeout: '0'"),
        Usage("timeout not a number", {"discover", "--timeout", "1s"}, "--timeout: '1s'"),
        Usage("option without its value", {"grab", "0", "--frames"}, "option --frames needs a value"),
        Usage("option twice", {"grab", "0", "--frames", "1", "--frames", "2"}, "option --frames given twice"),
        Usage("flag with a value", {"params", "--json=yes"}, "option --json takes no value"),
        Usage("sensor not an id", {"info", "camera1"}, "'camera1' is not a sensor"),
        Usage("sensor id with a bad byte", {"get", "0:1f:zz:12:34:5", "image_width"},
              "'0:1f:zz:12:34:5' is not"),
        Usage("sensor id too short", {"get", "0:1f:a:12:34", "image_width"}, "is not a sensor"),
        Usage("sensor position too large", {"get", "10", "image_width"}, "'10' is not a sensor"),
        Usage("missing name", {"get", "0"}, "missing <name>"),
        Usage("missing sensor", {"grab"}, "missing <sensor>"),
        Usage("unknown parameter", {"get", "0", "no_such_parameter"}, "no parameter 'no_such_parameter'"),
        Usage("value not a number", {"set", "0", "exposure", "fast"}, "'fast' is not a value of exposure"),
        Usage("value not finite", {"set", "0", "exposure", "nan"}, "'nan' is not a value of exposure"),
        Usage("value beyond float", {"set", "0", "exposure", "1e39"}, "'1e39' is not a value of exposure"),
        Usage("unknown unit", {"grab", "0", "--units", "mm"}, "--units: 'mm' is not px or um"),
        Usage("value not an integer", {"set", "0", "image_width", "wide"},
              "'wide' is not a value of image_width"),
        Usage("value beyond int", {"set", "0", "image_width", "4294967296"}, "'4294967296' is not a value"),
        Usage("negative seconds", {"grab", "0", "--seconds", "-1"}, "--seconds: '-1'"),
        Usage("zero seconds", {"grab", "0", "--seconds", "0"}, "--seconds: '0'"),
        Usage("infinite seconds", {"grab", "0", "--seconds", "1e999"}, "--seconds: '1e999'"),
        Usage("seconds with an unknown unit", {"grab", "0", "--seconds", "2h"}, "--seconds: '2h'"),
        Usage("seconds beyond a day", {"bench", "--seconds", "2000min"}, "--seconds: '2000min'"),
        Usage("zero frames", {"grab", "0", "--frames", "0"}, "--frames: '0'"),
        Usage("fractional frames", {"grab", "0", "--frames", "1.5"}, "--frames: '1.5'"),
        Usage("negative frames", {"grab", "0", "--frames", "-3"}, "--frames: '-3'"),
        Usage("unknown extension", {"grab", "0", "--out", "peaks.txt"}, "must end in .ply, .pcd or .csv"),
        Usage("no extension", {"grab", "0", "--out", "peaks"}, "must end in .ply, .pcd or .csv"),
        Usage("ascii without a file", {"grab", "0", "--ascii"}, "--ascii needs --out"),
        Usage("ascii for csv", {"grab", "0", "--out", "a.csv", "--ascii"}, "--ascii applies to .ply"),

        // Failures: status 1 and the reason; at normal verbosity the library's own words for a failed call.
        {"sensor not found",
         {"get", "5", "image_width"},
         1,
         Out::kEmpty,
         {},
         {"no sensor at position 5 (2 sensors found)"}},
        {"sensor id not found",
         {"info", "0:1f:a:99:99:99"},
         1,
         Out::kEmpty,
         {},
         {"no sensor 0:1f:a:99:99:99"}},
        {"read-only parameter",
         {"set", "0", "sensor_board_temperature", "5"},
         1,
         Out::kEmpty,
         {},
         {"setting sensor_board_temperature to 5: CS_READ_ONLY (30)",
          "libyoxa:", "ERROR Read only parameter"}},
        {"quiet failure keeps only the message",
         {"-q", "set", "0", "sensor_board_temperature", "5"},
         1,
         Out::kEmpty,
         {},
         {"CS_READ_ONLY (30)"},
         [](const Result& r, const fs::path&) {
             // -q drops the library's log lines, which the "read-only parameter" case shows under
             // the prefix "libyoxa:".
             EXPECT_EQ(r.err.find("libyoxa"), std::string::npos) << r.err;
         }},
        {"transport does not start",
         {"discover"},
         1,
         Out::kEmpty,
         {},
         {"starting the library: CS_NOT_CONNECTED (2)", "yoxaInit() returned: 5"},
         nullptr,
         "broken.json"},
        {"intensity calibration",
         {"calibrate", "intensity", "0", "--sensor-type", "2450", "--seconds", "2", "--out", "ic.bin"},
         0,
         Out::kAny,
         {"coverage ", "saved ic.bin"},
         {},
         [](const Result&, const fs::path& dir) { EXPECT_GT(fs::file_size(dir / "ic.bin"), 1000u); },
         "sweep.json"},
        {"intensity calibration of a sensor type it does not know",
         {"calibrate", "intensity", "0", "--seconds", "1", "--out", "ic.bin"},
         1,
         Out::kEmpty,
         {},
         {"CS_NOT_AVAILABLE (18)"},
         nullptr,
         "sweep.json"},
        {"z-compensation calibration, the simulated target moved between two levels",
         {"calibrate", "zcomp", "0", "--levels", "0,-400", "--out", "zc.bin"},
         0,
         Out::kAny,
         {"level 1 (0 um): level added", "level 2 (-400 um): level added",
          "2 X level(s) at mean heights (um)", "saved zc.bin"},
         {},
         [](const Result&, const fs::path& dir) { EXPECT_GT(fs::file_size(dir / "zc.bin"), 1000u); },
         "stripes.json"},
        {"z-compensation calibration in no direction",
         {"calibrate", "zcomp", "0", "--direction", "z", "--out", "zc.bin"},
         2,
         Out::kEmpty,
         {},
         {"--direction: x or y, not z"}},
        {"field calibration on a grooved plate",
         {"calibrate", "field", "0", "--plate", "grooves", "--out", "f.dat"},
         0,
         Out::kAny,
         {"method 2 height", "saved f.dat"},
         {},
         [](const Result& r, const fs::path& dir) {
             // The number right after "gain " (five characters) is the measured gain; the world's
             // sensor reads heights 3 % short, so it must come out within 0.003 of 1.03.
             const size_t at = r.out.find("gain ");
             ASSERT_NE(at, std::string::npos) << r.out;
             EXPECT_NEAR(std::strtod(r.out.c_str() + at + 5, nullptr), 1.03, 0.003) << r.out;
             EXPECT_GT(fs::file_size(dir / "f.dat"), 1000u);
         },
         "plate.json"},
        {"field calibration expecting another plate",
         {"calibrate", "field", "0", "--plate", "mirror", "--out", "f.dat"},
         1,
         Out::kAny,
         {"method 2 height"},
         {"does not see a mirror plate; nothing saved"},
         [](const Result&, const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "f.dat")); },
         "plate.json"},
        {"field calibration without a plate",
         {"calibrate", "field", "0", "--out", "f.dat"},
         2,
         Out::kEmpty,
         {},
         {"--plate: mirror or grooves"}},
        {"unknown procedure",
         {"calibrate", "gain", "0", "--out", "x"},
         2,
         Out::kEmpty,
         {},
         {"unknown procedure: gain"}},
        {"unwritable file",
         {"grab", "0", "--out", "no/such/dir/a.ply"},
         1,
         Out::kEmpty,
         {},
         {"cannot write no/such/dir/a.ply"}},
        // Processed lines: every layer asked for, each frame once per layer, no missing values.
        {"grab lines csv",
         {"grab", "0", "--lines", "--layers", "3", "--frames", "3", "--out", "l.csv", "--json"},
         0,
         Out::kJson,
         {},
         {},
         [](const Result& r, const fs::path& dir) {
             // --layers 3 over 3 frames, read back as CSV in pixels since the default world has no
             // calibration.
             PointFileContents contents = ReadPointFile((dir / "l.csv").string());
             ASSERT_EQ(contents.error, "");
             EXPECT_EQ(contents.comments["unit"], "pixel");
             std::set<unsigned> layers;
             std::set<float> ys;
             for (const ReadPoint& p : contents.points) {
                 layers.insert(p.layer);
                 ys.insert(p.y);
                 EXPECT_LT(p.z, 9999998.0f);
             }
             // Exactly layers 0, 1 and 2: every layer asked for and none beyond.
             EXPECT_EQ(layers, (std::set<unsigned>{0, 1, 2}));
             // One distinct y per frame.
             EXPECT_EQ(ys.size(), 3u);
             EXPECT_EQ(Json(r)["frames"].get<int>(), 3);
             // The summary's point count equals the rows written.
             EXPECT_EQ(Json(r)["points"].get<size_t>(), contents.points.size());
         }},
        {"grab lines ply, one layer",
         {"grab", "0", "--lines", "--layers=1", "--frames", "2", "--out", "l.ply"},
         0,
         Out::kAny,
         {"2 frames"},
         {},
         [](const Result&, const fs::path& dir) {
             PointFileContents contents = ReadPointFile((dir / "l.ply").string());
             ASSERT_EQ(contents.error, "");
             ASSERT_FALSE(contents.points.empty());
             // With --layers=1 every point is on layer 0.
             for (const ReadPoint& p : contents.points) EXPECT_EQ(p.layer, 0u);
         }},
        // Lines take the unit the same way as peaks: micrometres when the calibration can be used.
        {"grab lines in the sensor's unit",
         {"grab", "0", "--lines", "--layers=1", "--frames", "2", "--out", "l.csv", "--json"},
         0,
         Out::kJson,
         {},
         {},
         [](const Result& r, const fs::path& dir) {
             // The file comment and the summary agree on micrometres, since stored.json has a
             // calibration.
             EXPECT_EQ(ReadPointFile((dir / "l.csv").string()).comments["unit"], "micrometre");
             EXPECT_EQ(Json(r)["unit"], "micrometre");
         },
         "stored.json"},
        {"grab lines in pixels when asked",
         {"grab", "0", "--lines", "--layers=1", "--frames", "2", "--out", "l.csv", "--units", "px"},
         0,
         Out::kAny,
         {"in pixels"},
         {},
         [](const Result&, const fs::path& dir) {
             // --units px overrides the calibration for lines as for peaks.
             EXPECT_EQ(ReadPointFile((dir / "l.csv").string()).comments["unit"], "pixel");
         },
         "stored.json"},
        {"grab lines in micrometres without a calibration",
         {"grab", "0", "--lines", "--um", "--frames", "2"},
         1,
         Out::kEmpty,
         {},
         {"CS_NOT_AVAILABLE"}},
        // One batch as images: the heights and intensities as TIFF, a PNG preview of the heights.
        {"grab batch",
         {"grab", "0", "--batch", "5", "--out", "b.tif", "--json"},
         0,
         Out::kJson,
         {},
         {},
         [](const Result& r, const fs::path& dir) {
             for (const char* name : {"b.tif", "b-intensity.tif"}) {
                 const std::string tiff = Slurp(dir / name);
                 // Each TIFF must exceed 5 lines of 2048 four-byte floats, 40960 bytes, and start
                 // with the little-endian TIFF signature "II*\0".
                 ASSERT_GT(tiff.size(), 5u * 2048 * 4) << name;
                 EXPECT_EQ(tiff.substr(0, 4), std::string("II*\0", 4)) << name;
             }
             // Bytes 1 to 3 of every PNG file are "PNG".
             EXPECT_EQ(Slurp(dir / "b.png").substr(1, 3), "PNG");
             EXPECT_EQ(Json(r)["frames"].get<int>(), 5);
             EXPECT_EQ(Json(r)["format"], "tiff");
             EXPECT_GT(Json(r)["points"].get<int>(), 0);
         }},
        Usage("batch of zero lines", {"grab", "0", "--batch", "0"}, "--batch: '0'"),
        Usage("batch into a point file", {"grab", "0", "--batch", "3", "--out", "b.ply"}, "must end in .tif"),
        Usage("batch and lines", {"grab", "0", "--batch", "3", "--lines"}, "exclude each other"),
        Usage("layers without lines", {"grab", "0", "--layers", "2"}, "--layers needs --lines"),
        Usage("two different units", {"grab", "0", "--um", "--units", "px"},
              "--um and --units px exclude each other"),
        Usage("zero layers", {"grab", "0", "--lines", "--layers", "0"}, "--layers: '0'"),
        Usage("eleven layers", {"grab", "0", "--lines", "--layers", "11"}, "--layers: '11'"),

        // Recipes and the window for a line rate.
        {"recipe save",
         {"recipe", "save", "0", "r1"},
         0,
         Out::kAny,
         {"saved 0:1f:a:12:34:5 r1"},
         {},
         [root](const Result&, const fs::path&) {
             // ToolRun sets HOME to root/home, the parent of root/tmp plus "home", so the saved
             // recipe lands below it.
             const nlohmann::json saved =
                 nlohmann::json::parse(Slurp(root / "home/.local/share/qvsdk/recipes/r1.json"));
             // The recipe holds the sensor's current values: image_height 1088 and gain 1.0 in
             // this world.
             EXPECT_EQ(saved["image_height"], 1088);
             EXPECT_EQ(saved["gain"], 1.0);
         }},
        {"recipe load",
         {"recipe", "load", "1", (root / "gain-recipe.json").string()},
         0,
         Out::kAny,
         {"loaded"},
         {}},
        {"recipe load missing",
         {"recipe", "load", "0", "none"},
         1,
         Out::kEmpty,
         {},
         {"recipe load: CS_FILE_OPEN_FAILED (16)"}},
        Usage("recipe action", {"recipe", "copy", "0", "r1"}, "unknown action copy"),
        Usage("recipe name missing", {"recipe", "save", "0"}, "missing <name>"),
        {"roi",
         {"roi", "0", "--rate", "1000"},
         0,
         Out::kAny,
         {},
         {},
         Exactly("window 350 rows at row 369, 1001 Hz\n")},
        {"roi json",
         {"roi", "1", "--rate", "1000", "--json"},
         0,
         Out::kJson,
         {},
         {},
         [](const Result& r, const fs::path&) {
             const nlohmann::json window = Json(r);
             EXPECT_GT(window["rows"].get<int>(), 0);
             // The text case prints 1001 Hz for 1000, so the rate reached is held to within 1 Hz
             // of the rate asked for.
             EXPECT_NEAR(window["rate"].get<int>(), 1000, 1);
         }},
        {"roi rate no window reaches",
         {"roi", "0", "--rate", "100000"},
         1,
         Out::kEmpty,
         {},
         {"CS_OUT_OF_RANGE (17)"}},
        Usage("roi without rate", {"roi", "0"}, "missing --rate HZ"),
        Usage("roi rate zero", {"roi", "0", "--rate", "0"}, "--rate: not a positive whole number: 0"),
    };
}

// Starts cases in list order with at most kParallel uncollected at once, and collects them in the
// same order.
TEST_F(ToolTest, CommandLines) {
    const std::vector<Case> cases = Cases(root_);
    // A few runs at a time: each connects to its own simulated sensors, mostly waiting on register pauses.
    constexpr size_t kParallel = 4;
    // Kept to the end so the checks below can reach each run's directory.
    std::vector<std::unique_ptr<ToolRun>> runs(cases.size());
    std::vector<Result> results(cases.size());
    size_t next = 0;
    size_t finished = 0;
    while (finished < cases.size()) {
        // next - finished is the number of runs started but not yet collected.
        while (next < cases.size() && next - finished < kParallel) {
            const bool othersRunning = next > finished;
            const bool aloneRunning = std::any_of(cases.begin() + static_cast<long>(finished),
                                                  cases.begin() + static_cast<long>(next), RunsAlone);
            // While anything is in flight, a case that runs alone waits for all others, and while
            // it is in flight nothing else starts: with cases 10 to 12 running and 13 a
            // calibration, 13 starts only once finished reaches 13, and 14 only after 13 is
            // collected.
            if (othersRunning && (aloneRunning || RunsAlone(cases[next]))) break;
            const Case& c = cases[next];
            runs[next] = std::make_unique<ToolRun>(root_ / ("case" + std::to_string(next)), c.args,
                                                   root_ / c.world, root_ / "tmp");
            ++next;
        }
        // Waits on the oldest run even if a newer one ended first, so a slow case holds back new
        // starts until it is collected.
        results[finished] = runs[finished]->Finish();
        ++finished;
    }
    // On a small machine the other runs' streaming can starve a run's connection below the sensor's
    // self-test frame count (status 31): that says nothing of the tool, so such a run goes again alone.
    for (size_t i = 0; i < cases.size(); ++i) {
        // Only a run whose status differs from the expected one and whose standard error shows the
        // starved self test goes again.
        if (results[i].exitCode == cases[i].exit || !StarvedAtConnect(results[i])) continue;
        std::printf("[ NOTE     ] %s: self test starved at connect, run again alone\n",
                    cases[i].name.c_str());
        // The "-alone" directory keeps the first attempt's files apart; replacing runs[i] destroys
        // the earlier ToolRun, already collected.
        runs[i] = std::make_unique<ToolRun>(root_ / ("case" + std::to_string(i) + "-alone"), cases[i].args,
                                            root_ / cases[i].world, root_ / "tmp");
        // Nothing else runs now, since every run was collected above.
        results[i] = runs[i]->Finish();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Result& r = results[i];
        SCOPED_TRACE(c.name);
        // A wrong status prints both captured outputs.
        EXPECT_EQ(r.exitCode, c.exit) << "stdout:\n" << r.out << "stderr:\n" << r.err;
        if (c.out == Out::kEmpty) {
            EXPECT_EQ(r.out, "");
        }
        if (c.out == Out::kJson) {
            EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
        }
        for (const std::string& piece : c.outHas)
            EXPECT_NE(r.out.find(piece), std::string::npos) << piece << " in\n" << r.out;
        // An empty errHas means standard error must be empty.
        if (c.errHas.empty()) {
            EXPECT_EQ(r.err, "");
        }
        for (const std::string& piece : c.errHas)
            EXPECT_NE(r.err.find(piece), std::string::npos) << piece << " in\n" << r.err;
        // The checks read the files of a run that ended as expected; with a wrong status the row
        // is reported once, by the status check above.
        if (c.check && r.exitCode == c.exit) {
            // A row whose output does not parse fails alone; the other rows are still checked.
            try {
                // For a case run again alone, Dir is its "-alone" directory.
                c.check(r, runs[i]->Dir());
            } catch (const std::exception& e) {
                // A JSON parse or type error thrown inside a check fails this row only.
                ADD_FAILURE() << e.what() << " in\n" << r.out;
            }
        }
    }
    // The private directories the tool makes while the library starts are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "tmp"), fs::directory_iterator()), 0);
}

// Ctrl-C in the middle of a grab: the sensor stops, the file is complete with the frames so far, exit 0.
TEST_F(ToolTest, InterruptedGrabLeavesACompleteFile) {
    for (const std::string file : {"i.ply", "i.pcd", "i.csv"}) {
        SCOPED_TRACE(file);
        fs::path dir = root_ / ("interrupt-" + file);
        ToolRun run(dir, {"grab", "0", "--seconds", "60", "--out", file, "--json"}, root_ / "world.json",
                    root_ / "tmp");
        // A failed spawn leaves Pid at -1.
        ASSERT_GT(run.Pid(), 0);
        // Frames are being written once the temporary file has grown past its header.
        auto growing = [&] {
            for (const auto& e : fs::directory_iterator(dir)) {
                // Past 20000 bytes the temporary .part file holds more than its header, so frames
                // are being written.
                if (e.path().extension() == ".part" && e.file_size() > 20000) return true;
            }
            return false;
        };
        ASSERT_TRUE(WaitUntil(growing, 30s));
        // SIGINT is the signal Ctrl-C sends.
        kill(run.Pid(), SIGINT);
        // A stopped grab must end within 30 s.
        Result r = run.Finish(30s);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        nlohmann::json summary = Json(r);
        EXPECT_TRUE(summary["interrupted"].get<bool>());
        // Below the 60 s asked for, so the grab ended on the signal.
        EXPECT_LT(summary["seconds"].get<double>(), 60.0);
        PointFileContents contents = ReadPointFile((dir / file).string());
        ASSERT_EQ(contents.error, "");
        // ReadPointFile accepted the file as complete, and it holds exactly the points the summary
        // reports.
        EXPECT_EQ(contents.points.size(), summary["points"].get<size_t>());
        EXPECT_GT(summary["frames"].get<int>(), 0);
        // The temporary was renamed, not left beside the result.
        for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".part");
    }
}

// The manual page holds every command that yoxa --help lists.
TEST_F(ToolTest, ManualPageListsEveryCommand) {
    ToolRun help(root_ / "man", {"--help"}, root_ / "world.json", root_ / "tmp");
    Result r = help.Finish();
    ASSERT_EQ(r.exitCode, 0);
    std::string manual = Slurp(YOXA_MAN_PAGE);
    ASSERT_NE(manual.find(".TH YOXA 1"), std::string::npos);
    // Starts at the "commands:" heading; the first getline consumes the heading itself, and the
    // command lines after it end at the first empty line.
    std::istringstream lines(r.out.substr(r.out.find("commands:")));
    std::string line;
    std::getline(lines, line);
    int commands = 0;
    while (std::getline(lines, line) && !line.empty()) {
        // Command lines are indented by two spaces: "  grab ..." gives the name grab, the text up
        // to the next space.
        std::string name = line.substr(2, line.find(' ', 2) - 2);
        // The manual must hold ".B yoxa " followed by the command name.
        EXPECT_NE(manual.find(".B yoxa " + name), std::string::npos) << name;
        ++commands;
    }
    // At least one command must be found, so an empty list cannot pass.
    EXPECT_GT(commands, 0);
}

}  // namespace
