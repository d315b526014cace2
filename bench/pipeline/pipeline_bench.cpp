// The whole acquisition chain, simulated sensor to peaks callback, at the sensor's fastest mode:
// 2,048 peaks per frame, frames as fast as the chain takes them. Reports frames and points per second,
// frames lost (numbers missing at the callback) and the CPU time per frame of each thread.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "TestWorld.h"
#include "api/Globals.h"
#include "calibration/ZCalibration.h"
#include "reception/ImageReception.h"
#include "yoxa/yoxa.h"
#include "yoxasim.h"

namespace {

// These atomics are written by the peaks callback and reset by the benchmark thread. lastFrame is
// a plain variable touched only in the callback.
std::atomic<uint64_t> frames{0};
std::atomic<uint64_t> points{0};
std::atomic<uint64_t> lost{0};
uint32_t lastFrame = 0;

// Gap counting starts once a frame has arrived: going from 41 to 44 adds 2 lost. The number of
// points is summed from each frame's count.
void OnPeaks(char*, STRUCT_PEAK_DATA*, int* count, int*, double*, unsigned* frameNumber) {
    if (frames > 0 && *frameNumber > lastFrame + 1) lost += *frameNumber - lastFrame - 1;
    lastFrame = *frameNumber;
    points += static_cast<uint64_t>(*count);
    ++frames;
}

// Reads the CPU time the thread has used so far from its per-thread clock. It returns 0 if the
// clock id or the read fails.
double ThreadCpuSeconds(Worker& thread) {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread.NativeHandle(), &clock) != 0 || clock_gettime(clock, &ts) != 0)
        return 0.0;
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void BM_PipelineMaxRate(benchmark::State& state) {
    // The window length in seconds comes from YOXA_BENCH_SECONDS and defaults to 10.
    const double seconds =
        std::getenv("YOXA_BENCH_SECONDS") ? std::atof(std::getenv("YOXA_BENCH_SECONDS")) : 10.0;
    TestWorld world(
        R"json({"sensors": [{"model": "QVCAM_V2", "mac": "00:1f:0a:12:34:05", "ip": "192.168.1.10",
        "firmware": "4.9 (2)", "serial": "QC21000123", "scene": "mirror", "frame_rate": "max",
        "max_width": 2048, "max_height": 1088}]})json");
    int count = -1;
    char** ids = nullptr;
    if (!world.ok() || _Open(&count, &ids, 200) != CS_SUCCESS || count < 1 ||
        _Connect(ids[0], nullptr) != CS_SUCCESS) {
        state.SkipWithError("no simulated sensor");
        _Close();
        return;
    }
    char* id = ids[0];
    // Camera slot 0 owns the grabber and poller threads whose CPU time is sampled below.
    CamProperties* cam = dynamic_cast<CImageReception*>(g_ImageReception)->GetCameraProperties(0);
    for (auto _ : state) {
        // The counters are reset so each window counts only its own frames.
        frames = points = lost = 0;
        _SetPeaksGrabbedCallback(id, OnPeaks);
        _StartGrabbing(id);
        // The start values are read after grabbing begins, and the end values before it stops. The
        // differences therefore cover only the measured window.
        const double grabberStart = ThreadCpuSeconds(cam->frameGrabber);
        const double pollerStart = ThreadCpuSeconds(cam->peakPoller);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const uint64_t n = frames;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double grabberCpu = ThreadCpuSeconds(cam->frameGrabber) - grabberStart;
        const double pollerCpu = ThreadCpuSeconds(cam->peakPoller) - pollerStart;
        _StopGrabbing(id);
        _SetPeaksGrabbedCallback(id, nullptr);
        state.SetIterationTime(elapsed);
        state.counters["frames_per_s"] = static_cast<double>(n) / elapsed;
        state.counters["points_per_s"] = static_cast<double>(points) / elapsed;
        state.counters["frames_lost"] = static_cast<double>(lost);
        // CPU seconds are divided by frames and scaled to microseconds: 0.5 s over 10,000 frames
        // gives 50 µs per frame. With zero frames it reports 0 instead of dividing.
        state.counters["grabber_us_per_frame"] = n ? grabberCpu / static_cast<double>(n) * 1e6 : 0.0;
        state.counters["poller_us_per_frame"] = n ? pollerCpu / static_cast<double>(n) * 1e6 : 0.0;
    }
    _Close();
}

// --- the same chain in micrometres: the simulator's true tables, both units on, a point-cloud callback ---

std::atomic<uint64_t> cloudFrames{0};
// These counters are separate from the peaks benchmark's, so the two benchmarks do not share
// state.
std::atomic<uint64_t> cloudLost{0};
uint32_t lastCloudFrame = 0;

// Gaps are counted as in OnPeaks: going from 7 to 9 adds 1 lost.
void OnCloud(char*, STRUCT_POINT*, int*, int*, double*, unsigned* frameNumber) {
    if (cloudFrames > 0 && *frameNumber > lastCloudFrame + 1) cloudLost += *frameNumber - lastCloudFrame - 1;
    lastCloudFrame = *frameNumber;
    ++cloudFrames;
}

void BM_PipelineMicrometres(benchmark::State& state) {
    const double seconds =
        std::getenv("YOXA_BENCH_SECONDS") ? std::atof(std::getenv("YOXA_BENCH_SECONDS")) : 10.0;
    TestWorld world(
        R"json({"sensors": [{"model": "QVCAM_V2", "mac": "00:1f:0a:12:34:05", "ip": "192.168.1.10",
        "firmware": "4.9 (2)", "serial": "QC21000123", "scene": "mirror", "frame_rate": "max",
        "max_width": 2048, "max_height": 1088}]})json");
    int count = -1;
    char** ids = nullptr;
    if (!world.ok() || _Open(&count, &ids, 200) != CS_SUCCESS || count < 1 ||
        _Connect(ids[0], nullptr) != CS_SUCCESS) {
        state.SkipWithError("no simulated sensor");
        _Close();
        return;
    }
    char* id = ids[0];
    CamProperties* cam = dynamic_cast<CImageReception*>(g_ImageReception)->GetCameraProperties(0);
    // The tables are written under a path that includes the process id and deleted once both
    // objects are built from them.
    const std::string base = "/tmp/yoxa-bench-pipeline-" + std::to_string(getpid());
    yoxasimWriteCalibrationFiles("00:1f:0a:12:34:05", (base + ".x").c_str(), (base + ".z").c_str(), -1, 0,
                                 2048);
    cam->xCalibration.Set(std::make_shared<CZCalibration>((base + ".x").c_str()));
    cam->zCalibration.Set(std::make_shared<CZCalibration>((base + ".z").c_str()));
    std::remove((base + ".x").c_str());
    std::remove((base + ".z").c_str());
    // The units are requested after the tables are installed; a refusal skips the benchmark.
    if (_SetIntParameter(id, "peak_y_unit", 1) != CS_SUCCESS ||
        _SetIntParameter(id, "peak_x_unit", 1) != CS_SUCCESS) {
        state.SkipWithError("micrometres refused");
        _Close();
        return;
    }
    for (auto _ : state) {
        cloudFrames = cloudLost = 0;
        _SetPointCloudCallback(id, OnCloud);
        _StartGrabbing(id);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        // The frame count is read before the sensor is stopped, so it matches the elapsed time
        // measured with it.
        const uint64_t n = cloudFrames;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        _StopGrabbing(id);
        // The callback is cleared once grabbing has stopped and before the next window or the
        // close.
        _SetPointCloudCallback(id, nullptr);
        unsigned long long delivered = 0, dropped = 0;
        // Only the simulator's dropped count is reported; delivered is read but not used.
        yoxasimStreamCounts("00:1f:0a:12:34:05", &delivered, &dropped);
        state.SetIterationTime(elapsed);
        state.counters["frames_per_s"] = static_cast<double>(n) / elapsed;
        state.counters["frames_lost"] = static_cast<double>(cloudLost);
        state.counters["transport_dropped"] = static_cast<double>(dropped);
    }
    _Close();
}

}  // namespace

// Each benchmark is a single manually timed window, reported in seconds.
BENCHMARK(BM_PipelineMaxRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PipelineMicrometres)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
