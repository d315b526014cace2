// Soak: cycles of open, connect both built-in simulated sensors, stream, replace callbacks while
// streaming, stop, start, lose a link and reconnect, close. Checks that no callback runs after its
// replacement returned, that no frame arrives twice or out of order within an acquisition, and that
// resident memory stays flat; leaks and races are the sanitizers' part.
//
//   yoxa_soak [cycles]      (default 1000)
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "yoxa/yoxa.h"
#include "yoxasim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCameras = 2;
constexpr int kFramesPerPhase = 10;

// What one camera's callbacks saw in the current acquisition.
struct CameraLog {
    std::mutex mutex;
    std::string id;
    bool started = false;
    // While a callback is being replaced: registering one restarts the acquisition, and the old callback
    // may see the first frames of the new one before the call returns.
    bool replacing = false;
    uint32_t last = 0;
    uint64_t frames = 0;      // this acquisition
    uint64_t total = 0;       // the whole run
    uint64_t outOfOrder = 0;  // repeated or older frame numbers
    std::atomic<uint64_t> callsA{0}, callsB{0};
};

std::array<CameraLog, kCameras> logs;
std::atomic<uint64_t> unknownCamera{0};

CameraLog* Find(const char* camera) {
    for (CameraLog& log : logs) {
        std::lock_guard lock(log.mutex);
        if (log.id == camera) return &log;
    }
    return nullptr;
}

void Record(CameraLog& log, uint32_t number) {
    std::lock_guard lock(log.mutex);
    if (log.replacing && log.started && number < log.last) log.started = false;
    if (log.started && number <= log.last) {
        ++log.outOfOrder;
        std::fprintf(stderr, "frame %u after %u from %s\n", number, log.last, log.id.c_str());
    }
    log.started = true;
    log.last = number;
    ++log.frames;
    ++log.total;
}

void OnProfileA(char* camera, STRUCT_POINT*, int*, HEADER* header) {
    CameraLog* log = Find(camera);
    if (log == nullptr) return void(++unknownCamera);
    ++log->callsA;
    Record(*log, header->frameNumber);
}

void OnProfileB(char* camera, STRUCT_POINT*, int*, HEADER* header) {
    CameraLog* log = Find(camera);
    if (log == nullptr) return void(++unknownCamera);
    ++log->callsB;
    Record(*log, header->frameNumber);
}

void NewAcquisition(CameraLog& log) {
    std::lock_guard lock(log.mutex);
    log.started = false;
    log.frames = 0;
}

uint64_t Frames(CameraLog& log) {
    std::lock_guard lock(log.mutex);
    return log.frames;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Failure {
    int cycle;
    std::string what;
};
std::vector<Failure> failures;

void Fail(int cycle, const std::string& what) {
    failures.push_back({cycle, what});
    std::fprintf(stderr, "cycle %d: %s\n", cycle, what.c_str());
}

// A connection counts when the call succeeded, or when only the grabbing self test failed: a loaded
// sanitizer build slows the pipeline below the test's rate, and the sensor is connected all the same.
bool Connected(int status) {
    return status == CS_SUCCESS || status == 31;
}

bool WaitFrames(int cycle, const char* phase) {
    for (CameraLog& log : logs) {
        if (!WaitFor([&] { return Frames(log) >= kFramesPerPhase; })) {
            Fail(cycle, std::string(phase) + ": no frames from " + log.id);
            return false;
        }
    }
    return true;
}

bool StartAll(int cycle) {
    for (CameraLog& log : logs) {
        NewAcquisition(log);
        const int status = _StartGrabbing(log.id.data());
        if (status != CS_SUCCESS) {
            Fail(cycle, "start " + log.id + ": " + YoxaCameraStatusName(status));
            return false;
        }
    }
    return true;
}

void StopAll(int cycle) {
    for (CameraLog& log : logs) {
        const int status = _StopGrabbing(log.id.data());
        if (status != CS_SUCCESS) Fail(cycle, "stop " + log.id + ": " + YoxaCameraStatusName(status));
    }
}

// With YOXA_SOAK_VERBOSE set, how long each phase of a cycle took.
struct Phases {
    bool on = std::getenv("YOXA_SOAK_VERBOSE") != nullptr;
    Clock::time_point last = Clock::now();
    void operator()(const char* name) {
        if (!on) return;
        const auto now = Clock::now();
        std::printf("  %-12s %6.0f ms\n", name,
                    std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    }
};

void Cycle(int cycle) {
    Phases phase;
    int count = kCameras;
    char** ids = nullptr;
    if (_Open(&count, &ids, 2000) != CS_SUCCESS || count != kCameras) {
        Fail(cycle, "open found " + std::to_string(count) + " sensors");
        _Close();
        return;
    }
    phase("open");
    for (int i = 0; i < kCameras; ++i) {
        std::lock_guard lock(logs[i].mutex);
        logs[i].id = ids[i];
    }
    for (CameraLog& log : logs) {
        const int status = _Connect(log.id.data(), nullptr);
        if (!Connected(status)) {
            Fail(cycle, "connect " + log.id + ": " + YoxaCameraStatusName(status));
            _Close();
            return;
        }
        _SetProfileCallback(log.id.data(), OnProfileA);
    }
    phase("connect");
    if (!StartAll(cycle) || !WaitFrames(cycle, "first start")) return _Close();
    phase("stream");

    // Replace the callbacks while streaming: once the call returned, the old one never runs again.
    for (CameraLog& log : logs) {
        {
            std::lock_guard lock(log.mutex);
            log.replacing = true;
        }
        _SetProfileCallback(log.id.data(), OnProfileB);
        {
            std::lock_guard lock(log.mutex);
            log.replacing = false;
        }
        const uint64_t a = log.callsA.load();
        NewAcquisition(log);
        if (!WaitFor([&] { return Frames(log) >= kFramesPerPhase; }))
            Fail(cycle, "no frames after replacing");
        if (log.callsA.load() != a) Fail(cycle, "replaced callback ran for " + log.id);
    }
    phase("replace");
    StopAll(cycle);
    if (!StartAll(cycle) || !WaitFrames(cycle, "restart")) return _Close();
    phase("restart");

    // Lose the first sensor's link while it streams, find it again and reconnect it.
    CameraLog& lost = logs[0];
    if (yoxasimDropLink(lost.id.c_str()) != 0) Fail(cycle, "the simulator refused to drop the link");
    if (!WaitFor([&] { return _IsConnected(lost.id.data()) != CS_SUCCESS; }))
        Fail(cycle, "link loss not noticed");
    phase("link loss");
    _StopGrabbing(logs[1].id.data());
    if (!WaitFor([&] {
            count = -1;
            return _Discover(&count, &ids, 200) == CS_SUCCESS && count == kCameras;
        }))
        Fail(cycle, "rediscovery found " + std::to_string(count) + " sensors");
    phase("rediscover");
    const int status = _Connect(lost.id.data(), nullptr);
    if (!Connected(status)) {
        Fail(cycle, "reconnect: " + std::string(YoxaCameraStatusName(status)));
    } else {
        _SetProfileCallback(lost.id.data(), OnProfileA);
        NewAcquisition(lost);
        if (_StartGrabbing(lost.id.data()) != CS_SUCCESS ||
            !WaitFor([&] { return Frames(lost) >= kFramesPerPhase; }))
            Fail(cycle, "no frames after reconnecting");
        _StopGrabbing(lost.id.data());
    }
    phase("reconnect");
    _Close();
    phase("close");
}

double Mean(const std::vector<long>& v, size_t from, size_t to) {
    if (to <= from) return 0.0;
    return std::accumulate(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to), 0.0) /
           static_cast<double>(to - from);
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (cycles <= 0) {
        std::fprintf(stderr, "usage: yoxa_soak [cycles > 0]\n");
        return 2;
    }
    if (yoxasimLoadWorld(nullptr) != 0) {
        std::fprintf(stderr, "no simulated world\n");
        return 1;
    }
    std::vector<long> rss;
    const auto start = Clock::now();
    for (int c = 0; c < cycles; ++c) {
        Cycle(c);
        rss.push_back(ResidentKiB());
        if (std::getenv("YOXA_SOAK_VERBOSE") || (c + 1) % 50 == 0 || c + 1 == cycles)
            std::printf("cycle %d: %ld KiB resident, %zu failures\n", c + 1, rss.back(), failures.size());
        std::fflush(stdout);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t frames = 0, disorder = 0;
    for (CameraLog& log : logs) {
        frames += log.total;
        disorder += log.outOfOrder;
    }
    const size_t n = rss.size(), window = std::min<size_t>(100, n);
    std::printf(
        "soak: %d cycles in %.0f s, %llu frames, %llu repeated or out of order, %llu from unknown "
        "cameras, resident KiB first %zu cycles %.0f, last %zu cycles %.0f, %zu failures\n",
        cycles, seconds, static_cast<unsigned long long>(frames), static_cast<unsigned long long>(disorder),
        static_cast<unsigned long long>(unknownCamera.load()), window, Mean(rss, 0, window), window,
        Mean(rss, n - window, n), failures.size());
    return failures.empty() && disorder == 0 && unknownCamera == 0 ? 0 : 1;
}
