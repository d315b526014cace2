// The running median per window size, and whole lines through the standalone interface.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "profile/MedianFilter.h"
#include "profile/ProfileHandler.h"
#include "yoxa/profile.h"

namespace {

// This is the length of every test signal and filtered output.
constexpr int RUN = 2048;

void BM_RunningMedian(benchmark::State& state) {
    // The window comes from the argument, from 3 up to 2047, which is one element short of the
    // whole run.
    const int window = static_cast<int>(state.range(0));
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 5.0f);
    std::vector<float> src(RUN);
    // The signal is a slow sine, 400 ± 30 with period 160π, plus Gaussian noise with standard
    // deviation 5. The fixed seed makes it identical every run.
    for (int i = 0; i < RUN; ++i) src[i] = 400.0f + 30.0f * std::sin(i / 80.0f) + noise(rng);
    std::vector<float> dst(RUN);
    MedianFilter filter;
    for (auto _ : state) {
        filter.Filter(src.data(), dst.data(), RUN, window);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // Seconds per element, shown with its SI prefix (n for nanoseconds).
    state.counters["per_element"] =
        benchmark::Counter(RUN, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunningMedian)->Arg(3)->Arg(5)->Arg(9)->Arg(15)->Arg(31)->Arg(101)->Arg(301)->Arg(2047);

// A line of a linear camera: two surfaces over most of the width with jitter and gaps, plus noise.
std::vector<kConfocalPoint> Line(std::mt19937& rng) {
    // In each column, the top surface exists only from 60 to 1989 and is kept with 98% chance. The
    // bottom rises from 400 to 460 past column 1024, also kept with 98% chance. About 3% of
    // columns get a stray point at a random height with intensity 20.
    std::normal_distribution<float> jitter(0.0f, 1.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<kConfocalPoint> points;
    for (int c = 0; c < 2048; ++c) {
        const float x = static_cast<float>(c);
        const float top = 700.0f + 40.0f * std::sin(c / 150.0f) + jitter(rng);
        const float bottom = 400.0f + (c > 1024 ? 60.0f : 0.0f) + jitter(rng);
        if (c >= 60 && c < 1990 && unit(rng) > 0.02f) points.push_back({x, top, 120 + 10 * jitter(rng), 0});
        if (unit(rng) > 0.02f) points.push_back({x, bottom, 90 + 10 * jitter(rng), 0});
        if (unit(rng) < 0.03f) points.push_back({x, 1000.0f * unit(rng), 20, 0});
    }
    return points;
}

// Takes a ProfileHandler pointer, so the same settings can be applied to the TimedProcessor
// subclass in BM_ProcessLineSteps.
void Configure(ProfileHandler* handle) {
    ProfileSetNoiseRemoval(handle, true);
    ProfileSetClusteringDistances(handle, 3, 10);
    ProfileSetClusterMinimumLength(handle, 20);
    ProfileSetFillGapXMax(handle, 5);
    ProfileSetMedianFilterSizes(handle, 5, 5);
    ProfileSetAverageFilterSizes(handle, 3, 3);
}

// Sixteen lines from the fixed seed 2. The benchmarks cycle through them, so consecutive calls see
// different input.
std::vector<std::vector<kConfocalPoint>> Lines() {
    std::mt19937 rng(2);
    std::vector<std::vector<kConfocalPoint>> lines;
    for (int k = 0; k < 16; ++k) lines.push_back(Line(rng));
    return lines;
}

void BM_ProcessLine(benchmark::State& state) {
    ProfileHandler* handle = ProfileCreate(2048, true, 1.0);
    Configure(handle);
    const std::vector<std::vector<kConfocalPoint>> lines = Lines();
    size_t next = 0;
    for (auto _ : state) {
        // next++ modulo 16 walks the lines in turn and starts over at the end.
        const std::vector<kConfocalPoint>& line = lines[next++ % lines.size()];
        ProfileProcessPoints(handle, line.data(), static_cast<int>(line.size()), SORT_HEIGHT_DESCENDING, 2,
                             false);
        benchmark::DoNotOptimize(ProfileGetZOutput(handle, 1));
    }
    // A counter of 1 with an iteration-invariant rate gives iterations per second, which is lines
    // per second.
    state.counters["lines/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
    ProfileFree(handle);
}
BENCHMARK(BM_ProcessLine);

// Lines of `layers` stacked surfaces over the whole width, each layer resampled to a coarser spacing
// as a line client asks for it.
std::vector<std::vector<kConfocalPoint>> StackedLines(int layers) {
    // Layer l is centred at 950 - 90l, so with 10 layers the lowest lies near 140. Each point
    // drops out with 2% chance.
    std::mt19937 rng(3);
    std::normal_distribution<float> jitter(0.0f, 1.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<std::vector<kConfocalPoint>> lines;
    for (int k = 0; k < 16; ++k) {
        std::vector<kConfocalPoint> points;
        for (int c = 0; c < 2048; ++c) {
            const float x = static_cast<float>(c);
            for (int l = 0; l < layers; ++l) {
                const float z = 950.0f - 90.0f * l + 20.0f * std::sin(c / 150.0f + l) + jitter(rng);
                if (unit(rng) > 0.02f) points.push_back({x, z, 100 + 10 * jitter(rng), 0});
            }
        }
        lines.push_back(std::move(points));
    }
    return lines;
}

void BM_ProcessLineLayersResampled(benchmark::State& state) {
    const int layers = static_cast<int>(state.range(0));
    ProfileHandler* handle = ProfileCreate(2048, true, 1.0);
    Configure(handle);
    const std::vector<std::vector<kConfocalPoint>> lines = StackedLines(layers);
    size_t next = 0;
    for (auto _ : state) {
        const std::vector<kConfocalPoint>& line = lines[next++ % lines.size()];
        ProfileProcessPoints(handle, line.data(), static_cast<int>(line.size()), SORT_HEIGHT_DESCENDING,
                             layers, false);
        for (int l = 0; l < layers; ++l) {
            // After processing, each layer is resampled at spacing 1.5 and its output read back.
            ProfileResample(handle, l, 1.5);
            benchmark::DoNotOptimize(ProfileGetResampledZ(handle));
        }
    }
    state.counters["lines/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
    ProfileFree(handle);
}
// The arguments are the layer counts 1, 4 and 10; each one is also passed as the number of layers
// to process.
BENCHMARK(BM_ProcessLineLayersResampled)->Arg(1)->Arg(4)->Arg(10);

// Where a line's time goes: the processor's step hooks, timed.
// Thread CPU time, so that other work on a shared machine does not count.
double CpuNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

class TimedProcessor : public ProfileHandler_QVSDK {
public:
    static constexpr int STEPS = 9;
    TimedProcessor() : ProfileHandler_QVSDK(1.0, 2048, true) {}
    void StartPerformanceMeasurement() override { last = CpuNanoseconds(); }
    // Adds the CPU time since the previous hook to the given step and moves the mark forward. The
    // step must be 0 to 8, since the array has STEPS entries.
    void StepPerformanceMeasurement(int step) override {
        const double now = CpuNanoseconds();
        nanoseconds[step] += now - last;
        last = now;
    }
    // These totals accumulate over all iterations and are divided by the iteration count after the
    // loop.
    double nanoseconds[STEPS] = {};

private:
    double last = 0;
};

void BM_ProcessLineSteps(benchmark::State& state) {
    TimedProcessor processor;
    Configure(&processor);
    const std::vector<std::vector<kConfocalPoint>> lines = Lines();
    size_t next = 0;
    double setPoints = 0;
    for (auto _ : state) {
        const std::vector<kConfocalPoint>& line = lines[next++ % lines.size()];
        const double start = CpuNanoseconds();
        // SetPoints is timed with its own pair of clock reads. Sort's time reaches the counters
        // only through the overridden hooks.
        processor.SetPoints(line.data(), static_cast<int>(line.size()), SORT_HEIGHT_DESCENDING, 2, false);
        setPoints += CpuNanoseconds() - start;
        processor.Sort(true);
    }
    // The names are listed in the same index order as the steps passed to
    // StepPerformanceMeasurement.
    const char* names[TimedProcessor::STEPS] = {"order", "offsets", "holes", "cluster", "firstLayer",
                                                "burr",  "collect", "edges", "filter"};
    const double lineCount = static_cast<double>(state.iterations());
    state.counters["setPoints"] = setPoints / lineCount;
    for (int k = 0; k < TimedProcessor::STEPS; ++k) {
        // Steps averaging under 50 ns per line are left out of the reported counters.
        if (processor.nanoseconds[k] / lineCount >= 50)
            state.counters[names[k]] = processor.nanoseconds[k] / lineCount;
    }
}
BENCHMARK(BM_ProcessLineSteps);

}  // namespace
