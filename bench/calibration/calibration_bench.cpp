// The per-point calibration steps of the data path and the client's micrometre-to-pixel search, on the
// simulator's true calibration: ns per point for ScaleToUm and the intensity correction (frames of
// 2,048 peaks; the conversion also on its scalar path), ms per call for ConvertMicrometersToPixels (fast and
// exhaustive).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestWorld.h"
#include "calibration/EvaluateIntensity.h"
#include "calibration/UnitConverter.h"
#include "calibration/ZCalibration.h"
#include "reception/CamProperties.h"
#include "yoxasim.h"

namespace {

struct Setup {
    Setup() {
        TestWorld world(R"json({"sensors": [{"model": "QVCAM_V2", "mac": "00:1f:0a:12:34:05",
            "scene": "mirror", "intensity_profile": true}]})json");
        const std::string base = "/tmp/yoxa-bench-cal-" + std::to_string(getpid());
        yoxasimWriteCalibrationFiles("00:1f:0a:12:34:05", (base + ".x").c_str(), (base + ".z").c_str(), -1, 0,
                                     2048);
        yoxasimWriteIntensityCalibration("00:1f:0a:12:34:05", (base + ".intensity").c_str(), 3150);
        cam.sensorHeight = 1088;
        cam.xCalibration.Set(std::make_shared<CZCalibration>((base + ".x").c_str()));
        cam.zCalibration.Set(std::make_shared<CZCalibration>((base + ".z").c_str()));
        cam.intensityCalibration.Set(
            std::make_shared<EvaluateIntensity>(base + ".intensity", nullptr, nullptr));
        cam.intensity_correction_enable = true;
        for (const char* ext : {".x", ".z", ".intensity"}) std::remove((base + ext).c_str());
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> row(100, 1000);
        for (int c = 0; c < 2048; ++c) frame.push_back({static_cast<float>(c), row(rng), 100.0f, 0});
    }
    CamProperties cam;
    std::vector<STRUCT_POINT> frame;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

// ScaleFrame converts the points in place, so every iteration has to start again from the unscaled
// frame held in the shared fixture.
void BM_ScaleToUm(benchmark::State& state) {
    Setup& s = Shared();
    s.cam.peak_y_unit = 1;
    s.cam.peak_x_unit = 1;
    std::vector<STRUCT_POINT> work(s.frame.size());
    for (auto _ : state) {
        // The copy restores the unscaled frame before each call. Its cost is included in this
        // timing and is measured on its own by BM_FrameCopy. The count is passed by pointer, so it
        // is reset each time as well.
        work = s.frame;
        int count = static_cast<int>(work.size());
        UnitConverter::ScaleFrame(s.cam, work.data(), &count);
        benchmark::DoNotOptimize(work.data());
    }
    // kIsRate divides the total points by the elapsed seconds, and kInvert turns that into seconds
    // per point. For example, 1,000 iterations of 2,048 points in 2 ms gives 2,048,000 points,
    // which is about 0.98 ns per point.
    state.counters["ns_per_point"] =
        benchmark::Counter(static_cast<double>(state.iterations() * s.frame.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The scalar path, as processors without AVX2 take it.
void BM_ScaleToUmScalar(benchmark::State& state) {
    Setup& s = Shared();
    s.cam.peak_y_unit = 1;
    s.cam.peak_x_unit = 1;
    // The snapshot is taken once, outside the timed loop, so only the scalar conversion is timed.
    // ScaleFrame in BM_ScaleToUm is given the properties themselves instead.
    const ConversionSnapshot snapshot = ConversionSnapshot::Take(s.cam);
    std::vector<STRUCT_POINT> work(s.frame.size());
    for (auto _ : state) {
        work = s.frame;
        int count = static_cast<int>(work.size());
        UnitConverter::ScaleToUm(snapshot, work.data(), &count, UnitConverter::ConversionPath::Scalar);
        benchmark::DoNotOptimize(work.data());
    }
    state.counters["ns_per_point"] =
        benchmark::Counter(static_cast<double>(state.iterations() * s.frame.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_IntensityCorrection(benchmark::State& state) {
    Setup& s = Shared();
    std::vector<STRUCT_POINT> work(s.frame.size());
    for (auto _ : state) {
        work = s.frame;
        // Corrects the frame in place, using the intensity calibration and the enable flag that
        // the fixture set.
        UnitConverter::CorrectIntensities(s.cam, work.data(), static_cast<int>(work.size()));
        benchmark::DoNotOptimize(work.data());
    }
    state.counters["ns_per_point"] =
        benchmark::Counter(static_cast<double>(state.iterations() * s.frame.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The copy of the frame alone, to subtract from the two above.
void BM_FrameCopy(benchmark::State& state) {
    Setup& s = Shared();
    std::vector<STRUCT_POINT> work(s.frame.size());
    for (auto _ : state) {
        work = s.frame;
        benchmark::DoNotOptimize(work.data());
    }
    state.counters["ns_per_point"] =
        benchmark::Counter(static_cast<double>(state.iterations() * s.frame.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void MicrometresToPixels(benchmark::State& state, bool exhaustive) {
    Setup& s = Shared();
    // The fixed seed 9 makes every run query the same sequence of positions: x from -5000 to 5000
    // and z from -1400 to 1500.
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> x(-5000, 5000), z(-1400, 1500);
    float warmX = 0, warmZ = 0;
    // This call runs before the loop, so the first timed iteration does not pay for building the
    // index. BM_MicrometresToPixelsIndexBuild times that cost on its own.
    UnitConverter::ConvertMicrometersToPixels(s.cam, &warmX, &warmZ);  // builds the search index once
    for (auto _ : state) {
        float px = x(rng), pz = z(rng);
        const bool ok = exhaustive ? UnitConverter::ConvertMicrometersToPixelsExhaustive(s.cam, &px, &pz)
                                   : UnitConverter::ConvertMicrometersToPixels(s.cam, &px, &pz);
        // Only the success flag is kept, so that the call is not discarded. The converted px and
        // pz are not used.
        benchmark::DoNotOptimize(ok);
    }
}
void BM_MicrometresToPixels(benchmark::State& state) {
    MicrometresToPixels(state, false);
}
void BM_MicrometresToPixelsExhaustive(benchmark::State& state) {
    MicrometresToPixels(state, true);
}

void BM_MicrometresToPixelsIndexBuild(benchmark::State& state) {
    Setup& s = Shared();
    for (auto _ : state) {
        // Resetting the shared index before each call forces a rebuild every time. Each iteration
        // therefore times one build plus one lookup at (0, 0).
        s.cam.pixelGridIndex.Reset();
        float px = 0, pz = 0;
        benchmark::DoNotOptimize(UnitConverter::ConvertMicrometersToPixels(s.cam, &px, &pz));
    }
}

}  // namespace

// Benchmarks run in the order they are registered. The copy baseline comes first, and its first
// call to Shared() builds the fixture.
BENCHMARK(BM_FrameCopy);
BENCHMARK(BM_ScaleToUm);
BENCHMARK(BM_ScaleToUmScalar);
BENCHMARK(BM_IntensityCorrection);
BENCHMARK(BM_MicrometresToPixels)->Unit(benchmark::kMillisecond);
// These two use fixed iteration counts, 10 and 5, instead of the library's automatic count.
BENCHMARK(BM_MicrometresToPixelsExhaustive)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_MicrometresToPixelsIndexBuild)->Unit(benchmark::kMillisecond)->Iterations(5);
