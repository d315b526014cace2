// The virtual camera's costs: parsing a 2,048-point text frame, loading PCD files (MB/s), and whether
// playback keeps 1,000 frames/s of 2,048 points (the counters give the delivered rate and its ratio to
// the set rate).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VcTestFiles.h"
#include "virtualcamera/FileHandler.h"
#include "virtualcamera/RecordedFiles.h"
#include "virtualcamera/RecordingWriter.h"
#include "virtualcamera/VirtualCamera.h"

namespace {

// Points per frame; the text parse must give back exactly this many, and the playback callback
// counts only frames of this size.
constexpr int kPoints = 2048;

// A profile like a sensor's: a point per column, heights and intensities with fractions.
std::vector<STRUCT_POINT> Profile(int seed) {
    // Seeded generator: the same seed always gives the same profile, so frame f has the same data
    // in every run.
    std::mt19937 random(static_cast<unsigned>(seed));
    std::uniform_real_distribution<float> z(0.0f, 1088.0f), intensity(0.0f, 255.0f);
    std::vector<STRUCT_POINT> points;
    for (int c = 0; c < kPoints; ++c)
        points.push_back({static_cast<float>(c), z(random), intensity(random), 0});
    return points;
}

std::string ProfileText(int seed) {
    // A comment line, then one "x;z;intensity" line per point; %.9g prints enough digits to give
    // each float back exactly.
    std::string text = "# frame, 2048 points\n";
    char line[96];
    for (const STRUCT_POINT& p : Profile(seed)) {
        std::snprintf(line, sizeof line, "%.9g;%.9g;%.9g\n", static_cast<double>(p.x),
                      static_cast<double>(p.z), static_cast<double>(p.intensity));
        text += line;
    }
    return text;
}

std::string PcdBytes(int frames) {
    std::vector<PcdPoint> records;
    for (int f = 0; f < frames; ++f) {
        for (const STRUCT_POINT& p : Profile(f))
            records.push_back({p.x, static_cast<float>(f), p.z, p.intensity});
    }
    return PcdFile(records);
}

void BM_TextFrameParse(benchmark::State& state) {
    const std::string text = ProfileText(1);
    for (auto _ : state) {
        // The separator matches the one ProfileText writes.
        virtualcamera::Frame frame = virtualcamera::ParseTextPoints(text, ';');
        benchmark::DoNotOptimize(frame.data());
        if (frame.size() != kPoints) state.SkipWithError("points lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TextFrameParse)->Unit(benchmark::kMicrosecond);

void BM_PcdParse(benchmark::State& state) {
    const std::string bytes = PcdBytes(256);
    for (auto _ : state) {
        virtualcamera::PcdCloud cloud;
        std::string error;
        // The parse fails the run unless all 256 frames come back.
        if (!virtualcamera::ParsePcd(bytes, &cloud, &error) || cloud.FrameCount() != 256) {
            state.SkipWithError("not parsed");
        }
        benchmark::DoNotOptimize(cloud.points.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PcdParse)->Unit(benchmark::kMillisecond);

// From the file (in the page cache after the first run): read and parse.
void BM_PcdLoadFile(benchmark::State& state) {
    TempFolder folder;
    const std::string bytes = PcdBytes(256);
    const std::string path = folder.Write("run.pcd", bytes);
    // The handler is given the folder and the same separator as the text files.
    CFileHandler handler(folder.Path().c_str(), ';');
    for (auto _ : state) {
        std::string error;
        if (!handler.LoadPCDFile(path, &error)) state.SkipWithError(error.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PcdLoadFile)->Unit(benchmark::kMillisecond);

// Global because the callback is a plain function pointer; it counts only frames carrying all
// kPoints points.
std::atomic<uint64_t> gDelivered{0};
void OnProfile(char*, STRUCT_POINT*, int* count, HEADER*) {
    if (*count == kPoints) ++gDelivered;
}

// Playback at 1,000 frames/s of text files (one per frame, as recorded) or of one PCD file; each
// iteration counts what reaches the profile callback in two seconds after a warm-up.
void BM_Playback(benchmark::State& state) {
    // Argument 0 picks PCD (nonzero) or text playback; argument 1 is the set frame rate.
    const bool pcd = state.range(0) != 0;
    const int rate = static_cast<int>(state.range(1));
    TempFolder folder;
    if (pcd) {
        folder.Write("run.pcd", PcdBytes(1000));
    } else {
        // Text mode writes 50 frames through the recorder's own writer, one file each; PCD mode
        // writes one file of 1,000 frames.
        for (int f = 0; f < 50; ++f) {
            std::vector<STRUCT_POINT> points = Profile(f);
            virtualcamera::WriteTextFrame(folder.Path(), static_cast<uint64_t>(f), points.data(),
                                          points.size(), ';', nullptr);
        }
    }
    VirtualCamera camera(folder.Path().c_str(), ';');
    camera.SetPcdLoadPause(std::chrono::milliseconds(0));
    int count = 0;
    char** ids = nullptr;
    camera.Discover(&count, &ids, 0);
    camera.SetProfileCallback(nullptr, OnProfile);
    // The frame rate the counters are compared against.
    camera.SetParameter(nullptr, "reg_pulse_freq", rate);
    camera.StartGrabbing(nullptr);
    // A 500 ms warm-up, so start-up is not part of the measured rate.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double fps = 0.0;
    for (auto _ : state) {
        const uint64_t before = gDelivered;
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Delivered frames over the measured wall time: 1,960 frames in 2.0 s give 980 frames/s
        // and an of_set_rate of 0.98.
        fps = static_cast<double>(gDelivered - before) / seconds;
    }
    camera.StopGrabbing(nullptr);
    state.counters["frames_per_s"] = fps;
    state.counters["of_set_rate"] = fps / rate;
}
// One iteration per run, so fps holds that single two-second window; three repetitions give the
// spread, and real time is used because the thread sleeps.
BENCHMARK(BM_Playback)
    ->ArgNames({"pcd", "rate"})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
