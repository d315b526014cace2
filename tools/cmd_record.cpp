// yoxa record: what a sensor delivers, as files the virtual camera plays back (a text file per frame, or
// one PCD file per run with the frame number as y). yoxa replay: plays such a folder through the virtual
// camera with a live status line.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/virtualcamera/RecordingWriter.h"
#include "tools/Commands.h"
#include "tools/Session.h"
#include "tools/Tool.h"
#include "yoxa/yoxa.h"

namespace {

using Clock = std::chrono::steady_clock;

// The profile callback hands frames to the main thread, which writes them: file writes must not hold up
// the library's delivery thread.
struct FrameInbox {
    // Records frames from a sensor, or replays a recorded folder through the library's virtual
    // camera. The library's profile callback, OnProfile, copies each frame into the FrameInbox
    // that gInbox points at and updates its counters. The main thread polls every 100 ms and
    // drains the queue; when recording, it writes each frame as a text file or into one PCD run.
    // Both commands set gInbox before installing the callback and clear it afterwards. Replay only
    // counts what arrives and shows a live status line until its time ends or SIGINT arrives.
    std::mutex mutex;
    // Guarded by mutex, while the counters beside it are atomics that Status reads without the
    // lock.
    std::deque<std::vector<STRUCT_POINT>> frames;
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> points{0};
    // The rate from the latest frame's header, not an average.
    std::atomic<double> frequency{0.0};
};

FrameInbox* gInbox = nullptr;  // set while a command runs

// Reads gInbox once, so when no command runs and the pointer is null the frame is dropped.
void OnProfile(char*, STRUCT_POINT* points, int* count, HEADER* header) {
    FrameInbox* inbox = gInbox;
    if (inbox == nullptr) return;
    // A null points array yields an empty frame that is still queued and counted.
    std::vector<STRUCT_POINT> frame(points, points + (points != nullptr ? *count : 0));
    inbox->points += frame.size();
    inbox->frequency = header->frequency.frequency;
    {
        std::lock_guard lock(inbox->mutex);
        inbox->frames.push_back(std::move(frame));
    }
    ++inbox->received;
}

// Swaps the whole queue out under the lock, so the caller writes files without holding it and the
// callback never waits on a file write.
std::deque<std::vector<STRUCT_POINT>> Drain(FrameInbox& inbox) {
    std::lock_guard lock(inbox.mutex);
    return std::exchange(inbox.frames, {});
}

std::atomic<bool> gInterrupted{false};
// Only sets an atomic flag, which the replay loop polls.
void OnInterrupt(int) {
    gInterrupted = true;
}

void Status(const FrameInbox& inbox, const char* extra = "") {
    // The \r rewrites the same line, and the trailing spaces clear leftovers from a longer
    // previous line.
    std::fprintf(stderr, "\r%llu frames, %.0f fps, %llu points%s   ",
                 static_cast<unsigned long long>(inbox.received.load()), inbox.frequency.load(),
                 static_cast<unsigned long long>(inbox.points.load()), extra);
}

// The separator that record's text frames use and replay reads by default, so the two match.
constexpr char kSeparator = ';';

}  // namespace

const char kRecordHelp[] =
    "record <sensor> [--seconds S] --out DIR [--pcd]\n"
    "Record what a sensor delivers as files the virtual camera plays back.\n"
    "  <sensor>       position in the discovery list (0) or id (0:1f:a:12:34:5)\n"
    "  --seconds S    how long to record (default 2)\n"
    "  --out DIR      the folder to write: one text file per frame\n"
    "  --pcd          one PCD file for the run instead, y = frame number\n";

const char kReplayHelp[] =
    "replay DIR [--seconds S] [--rate HZ] [--separator C]\n"
    "Play a recorded folder through the virtual camera, with a live status line.\n"
    "  DIR            a folder of text or PCD recordings\n"
    "  --seconds S    how long to play (default until Ctrl-C)\n"
    "  --rate HZ      frames per second (default 100)\n"
    "  --separator C  the field separator of text recordings (default ;)\n";

int CmdRecord(int argc, char** argv) {
    Args args(argc, argv, kRecordHelp, {{"--seconds", "--out"}, {"--pcd"}, 1, 1, {"<sensor>"}});
    if (!args.Ok()) return kExitUsage;
    if (!ParseSensorRef(args.Positional()[0]))
        return UsageError(kRecordHelp, BadSensorMessage(args.Positional()[0]));
    const std::string which = args.Positional()[0];
    if (!args.Has("--out") || args.Value("--out").empty())
        return UsageError(kRecordHelp, "missing --out DIR");
    const std::string out = args.Value("--out");
    double seconds = 2.0;
    if (args.Has("--seconds")) {
        const auto parsed = ParseDuration(args.Value("--seconds"));
        if (!parsed)
            return UsageError(kRecordHelp, "--seconds: not a positive duration: " + args.Value("--seconds"));
        seconds = *parsed;
    }
    const bool pcd = args.Flag("--pcd");
    std::error_code ec;
    // The folder is created before the library starts, so a path that cannot be created fails
    // without touching the sensor.
    std::filesystem::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "yoxa: cannot create %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }
    Session session;
    std::string id = session.Ok() ? session.Resolve(which) : "";
    if (id.empty() || !session.Connect(id)) return 1;
    char* cid = const_cast<char*>(id.c_str());

    FrameInbox inbox;
    gInbox = &inbox;
    std::unique_ptr<virtualcamera::PcdRunWriter> run;
    // With --pcd every frame goes into out/run.pcd, and the frame number passed is the running
    // count in written.
    if (pcd) run = std::make_unique<virtualcamera::PcdRunWriter>(out + "/run.pcd");
    uint64_t written = 0;
    std::string error;
    bool failed = false;
    // Writes whatever has arrived, numbering frames from 0 in arrival order; once a text write
    // fails, the remaining drained frames are not written.
    auto write = [&] {
        for (const std::vector<STRUCT_POINT>& frame : Drain(inbox)) {
            if (failed) return;
            if (run) {
                run->Add(frame.data(), frame.size(), written);
            } else if (!virtualcamera::WriteTextFrame(out, written, frame.data(), frame.size(), kSeparator,
                                                      &error)) {
                failed = true;
            }
            ++written;
        }
    };

    int result = ReportStatus("profile callback", _SetProfileCallback(cid, OnProfile));
    if (result == CS_SUCCESS) result = ReportStatus("start grabbing", _StartGrabbing(cid));
    if (result == CS_SUCCESS) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        // Polls every 100 ms until the time is up or a write has failed.
        while (Clock::now() < end && !failed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            write();
            Status(inbox);
        }
        _StopGrabbing(cid);
    }
    // The callback is removed before gInbox is cleared, and the final write then drains frames
    // that arrived after the last poll.
    _SetProfileCallback(cid, nullptr);
    gInbox = nullptr;
    std::fprintf(stderr, "\n");
    write();
    // The PCD run is finished only when no frame write failed.
    if (!failed && run && !run->Finish(&error)) failed = true;
    // A write error takes precedence over the library status when choosing the message and the
    // exit.
    if (failed) {
        std::fprintf(stderr, "yoxa: %s\n", error.c_str());
        return 1;
    }
    if (result != CS_SUCCESS) return 1;
    std::printf("%llu frames, %llu points -> %s%s\n", static_cast<unsigned long long>(written),
                static_cast<unsigned long long>(inbox.points.load()), out.c_str(), pcd ? "/run.pcd" : "");
    return 0;
}

int CmdReplay(int argc, char** argv) {
    Args args(argc, argv, kReplayHelp, {{"--seconds", "--rate", "--separator"}, {}, 1, 1, {"DIR"}});
    if (!args.Ok()) return kExitUsage;
    const std::string folder = args.Positional()[0];
    double seconds = 0.0;  // 0: until interrupted
    if (args.Has("--seconds")) {
        const auto parsed = ParseDuration(args.Value("--seconds"));
        if (!parsed)
            return UsageError(kReplayHelp, "--seconds: not a positive duration: " + args.Value("--seconds"));
        seconds = *parsed;
    }
    // 0 leaves the frame rate as the library has it; only --rate writes reg_pulse_freq.
    int rate = 0;
    if (args.Has("--rate")) {
        const auto parsed = ParseCount(args.Value("--rate"), 1, 100000);
        if (!parsed)
            return UsageError(kReplayHelp, "--rate: not a rate from 1 to 100000: " + args.Value("--rate"));
        rate = static_cast<int>(*parsed);
    }
    char separator = kSeparator;
    if (args.Has("--separator")) {
        if (args.Value("--separator").size() != 1)
            return UsageError(kReplayHelp, "--separator: one character: " + args.Value("--separator"));
        separator = args.Value("--separator")[0];
    }
    std::error_code folderError;
    if (!std::filesystem::is_directory(folder, folderError))
        return UsageError(kReplayHelp, "not a folder: " + folder);
    // Set up before _Discover, and the calls that follow pass nullptr where record passes a camera
    // id.
    if (ReportStatus("virtual camera", _UseVirtualCamera(const_cast<char*>(folder.c_str()), separator)) !=
        CS_SUCCESS) {
        return 1;
    }
    FrameInbox inbox;
    gInbox = &inbox;
    int count = 0;
    char** ids = nullptr;
    int result = ReportStatus("discovery", _Discover(&count, &ids, 0));
    if (result == CS_SUCCESS)
        result = ReportStatus("profile callback", _SetProfileCallback(nullptr, OnProfile));
    if (result == CS_SUCCESS && rate != 0) {
        result = ReportStatus("frame rate", _SetIntParameter(nullptr, "reg_pulse_freq", rate));
    }
    if (result == CS_SUCCESS) result = ReportStatus("start grabbing", _StartGrabbing(nullptr));
    if (result == CS_SUCCESS) {
        // The handler is installed only for the loop and reset to the default right after it.
        std::signal(SIGINT, OnInterrupt);
        const auto start = Clock::now();
        while (!gInterrupted &&
               (seconds <= 0.0 || Clock::now() - start < std::chrono::duration<double>(seconds))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Drained frames are discarded here, since replay reports only the counters.
            Drain(inbox);
            Status(inbox, seconds <= 0.0 ? " (Ctrl-C ends)" : "");
        }
        std::signal(SIGINT, SIG_DFL);
        _StopGrabbing(nullptr);
        std::fprintf(stderr, "\n");
    }
    // Runs on every path once the virtual camera was set up, including a failed discovery.
    _Close();
    gInbox = nullptr;
    if (result != CS_SUCCESS) return 1;
    std::printf("%llu frames, %llu points played from %s\n",
                static_cast<unsigned long long>(inbox.received.load()),
                static_cast<unsigned long long>(inbox.points.load()), folder.c_str());
    // A folder that gives no point at all is most likely not a recording.
    return inbox.points > 0 ? 0 : 1;
}
