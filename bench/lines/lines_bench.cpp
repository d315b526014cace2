// The line output: the whole line path from a simulated QvTarn sensor to the line callbacks in
// micrometres, frames as fast as the chain takes them; batch assembly per line; Y-direction
// Z-compensation of a 2048 x 1000 batch.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestWorld.h"
#include "api/Globals.h"
#include "calibration/ZCalibration.h"
#include "calibration/ZCompensation.h"
#include "profile/BatchCollector.h"
#include "reception/ImageReception.h"
#include "yoxa/yoxa.h"
#include "yoxasim.h"

namespace {

// These atomics are written by the callback and reset by the benchmark thread. lastFrame and first
// are plain variables used by the callback.
std::atomic<uint64_t> lines{0};
std::atomic<uint64_t> lost{0};
uint32_t lastFrame = 0;
bool first = true;

// Only layer 0 is counted, so each frame counts once even though three layers are registered. A
// jump in frame number adds the gap to lost: going from 10 to 13 adds 2.
void OnLine(char*, int layer, float*, float*, int, double, HEADER* header) {
    if (layer != 0) return;
    if (!first && header->frameNumber > lastFrame + 1) lost += header->frameNumber - lastFrame - 1;
    first = false;
    lastFrame = header->frameNumber;
    ++lines;
}

// Glass on steps: three or four surfaces per column; layers 0 to 2 go to the line callback.
void BM_LinePathQvTarnMicrometres(benchmark::State& state) {
    // The length of each measurement window in seconds comes from YOXA_BENCH_SECONDS and defaults
    // to 10.
    const double seconds =
        std::getenv("YOXA_BENCH_SECONDS") ? std::atof(std::getenv("YOXA_BENCH_SECONDS")) : 10.0;
    const char* mac = "00:1f:0a:12:35:17";
    TestWorld world(
        R"json({"sensors": [{"model": "QvTarn", "mac": "00:1f:0a:12:35:17", "ip": "192.168.1.11",
        "firmware": "1.4.0 ", "serial": "QX21004567", "scene": "glass-on-steps", "frame_rate": "max"}]})json");
    int count = -1;
    char** ids = nullptr;
    // If the world, the open, the sensor count or the connect fails, the benchmark closes the
    // library and skips.
    if (!world.ok() || _Open(&count, &ids, 200) != CS_SUCCESS || count < 1 ||
        _Connect(ids[0], nullptr) != CS_SUCCESS) {
        state.SkipWithError("no simulated sensor");
        _Close();
        return;
    }
    char* id = ids[0];
    // Gets the properties of camera slot 0 from the library's reception object, so the calibration
    // tables can be installed on it directly.
    CamProperties* cam = dynamic_cast<CImageReception*>(g_ImageReception)->GetCameraProperties(0);
    const std::string base = "/tmp/yoxa-bench-lines-" + std::to_string(getpid());
    // The tables are written under a path that includes the process id, loaded, and then deleted.
    // The deletion must stay after both objects are constructed.
    yoxasimWriteCalibrationFiles(mac, (base + ".x").c_str(), (base + ".z").c_str(), -1, 0, 2048);
    cam->xCalibration.Set(std::make_shared<CZCalibration>((base + ".x").c_str()));
    cam->zCalibration.Set(std::make_shared<CZCalibration>((base + ".z").c_str()));
    std::remove((base + ".x").c_str());
    std::remove((base + ".z").c_str());
    // The units are requested only after the tables are in place. If either is refused, the
    // benchmark is skipped.
    if (_SetIntParameter(id, "peak_y_unit", 1) != CS_SUCCESS ||
        _SetIntParameter(id, "peak_x_unit", 1) != CS_SUCCESS) {
        state.SkipWithError("micrometres refused");
        _Close();
        return;
    }
    for (int l = 0; l < 3; ++l) _SetLineCallback(id, l, OnLine);
    for (auto _ : state) {
        // The counters are reset before grabbing starts, so they cover only this window.
        lines = lost = 0;
        first = true;
        _StartGrabbing(id);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        // The line count is read before the sensor is stopped, so it matches the elapsed time
        // measured with it.
        const uint64_t n = lines;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        _StopGrabbing(id);
        unsigned long long delivered = 0, dropped = 0;
        // Only the transport's dropped count is reported; delivered is read but not used.
        yoxasimStreamCounts(mac, &delivered, &dropped);
        // With manual time, the reported time is the measured window, not the time spent in the
        // loop body.
        state.SetIterationTime(elapsed);
        state.counters["frames_per_s"] = static_cast<double>(n) / elapsed;
        state.counters["frames_lost"] = static_cast<double>(lost);
        state.counters["transport_dropped"] = static_cast<double>(dropped);
    }
    // The line callbacks are cleared before the library is closed.
    for (int l = 0; l < 3; ++l) _SetLineCallback(id, l, nullptr);
    _Close();
}

// A callback that does nothing, so only the assembly is timed.
void NoBatch(char*, int, float*, float*, int, int, double, HEADER*) {}

// One layer, lines of 2048 columns, batches of 1000 lines: the cost of placing one line, with the
// delivery of every thousandth.
void BM_BatchAssemblyPerLine(benchmark::State& state) {
    std::unique_ptr<BatchCollector> collector;
    if (BatchCollector::Create("bench", 2, 2048, 1000, 0, &collector) != CS_SUCCESS) {
        state.SkipWithError("no collector");
        return;
    }
    std::vector<float> z(2048, 100.0f), intensity(2048, 50.0f);
    BatchLine line;
    line.z[0] = z.data();
    line.intensity[0] = intensity.data();
    line.width = 2048;
    line.step = 5.5;
    // Only the first layer gets NoBatch; the remaining entries are value-initialised to null.
    BatchCallback callbacks[BatchCollector::kLayers] = {NoBatch};
    HEADER header{};
    for (auto _ : state) {
        collector->AddLine(line, header, callbacks, 0);
        // The frame number advances with every line, so each line carries a new number.
        ++header.frameNumber;
    }
    state.SetItemsProcessed(state.iterations());
}

// Y-direction compensation of a 2048 x 1000 batch with intensity edges every 16 columns and rows.
void BM_CompensateBatch(benchmark::State& state) {
    ZCompensation model;
    model.yData.entries = 2048;
    model.yData.coefficientCount = 2;
    // There are 2048 entries with 2 coefficients each, so k1 and k2 each hold 4,096 values.
    model.yData.ranges.assign(2048, {-5000.0, 5000.0});
    model.yData.k1.assign(2048 * 2, 0.001);
    model.yData.k2.assign(2048 * 2, 0.002);
    model.fileName = "bench";
    const size_t w = 2048, h = 1000;
    std::vector<float> z0(w * h), intensity(w * h);
    std::vector<HEADER> headers(h);
    for (size_t r = 0; r < h; ++r) {
        headers[r].encoder = static_cast<int32_t>(4 * r);
        for (size_t c = 0; c < w; ++c) {
            z0[r * w + c] = 100.0f + 0.01f * static_cast<float>(c);
            // The intensity steps up by 10 every 4 rows (cycling through four levels) and by 1 per
            // column within each group of 16. For row 5, column 17 that is 20 + 10 + 1 = 31.
            intensity[r * w + c] =
                20.0f + 10.0f * static_cast<float>((r / 4) % 4) + static_cast<float>(c % 16);
        }
    }
    std::vector<float> z;
    for (auto _ : state) {
        // The height copy is left out of the timing. CompensateBatch gets z as a writable buffer,
        // and each call starts from the same uncompensated heights.
        state.PauseTiming();
        z = z0;
        state.ResumeTiming();
        benchmark::DoNotOptimize(model.CompensateBatch(z.data(), intensity.data(), headers.data(), 5.5, w, h,
                                                       1.0, 0.0, 0, 1.0, 1.0, false));
    }
}

}  // namespace

// Each benchmark runs as one measured window, reported in seconds.
BENCHMARK(BM_LinePathQvTarnMicrometres)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BatchAssemblyPerLine);
BENCHMARK(BM_CompensateBatch)->Unit(benchmark::kMillisecond);
