// Host overhead of moving a full user flash record (204,800 bytes) to and from a simulated sensor,
// without the sensor's fixed commit wait. The simulator's own work is included.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "TestWorld.h"
#include "Worlds.h"
#include "api/Globals.h"
#include "reception/ImageReception.h"
#include "yoxa/yoxa.h"

namespace {

// The MAC of the world's one sensor, written without leading zeros; every call passes it as the
// sensor id, so it must stay in step with the MAC below.
char kId[] = "0:1f:a:0:15:1";

class Connected {
public:
    // The world is built in the initialiser list, before the body calls _Open, so the simulated
    // sensor exists when the library looks for it.
    Connected()
        : world_(WorldJson({{.model = "QVCAM_V2", .mac = "00:1f:0a:00:15:01", .ip = "192.168.1.71"}})) {
        int count = 1;
        char** ids = nullptr;
        ok_ = _Open(&count, &ids, 200) == CS_SUCCESS && _Connect(kId, nullptr) == CS_SUCCESS;
        // Zeroing the commit wait keeps the sensor's fixed wait out of the timings; it is touched
        // only after a successful connect.
        if (ok_) Reception().storage.timing.commitWait = std::chrono::milliseconds(0);
    }
    ~Connected() { _Close(); }
    bool ok() const { return ok_; }
    static CImageReception& Reception() { return *dynamic_cast<CImageReception*>(g_ImageReception); }

private:
    TestWorld world_;
    bool ok_ = false;
};

// A function-local static, so the sensor is opened on first use by either benchmark, shared by
// both, and closed at program exit.
Connected& Sensor() {
    static Connected connected;
    return connected;
}

void BM_WriteFullRecord(benchmark::State& state) {
    if (!Sensor().ok()) return state.SkipWithError("no sensor");
    std::vector<unsigned char> payload(204792, 0x5A);
    for (auto _ : state) {
        if (_WriteSensorData(kId, payload.data(), static_cast<int>(payload.size())) != CS_SUCCESS)
            return state.SkipWithError("write failed");
    }
    // Throughput is counted over the full 204,800-byte record, although the payload passed is
    // 204,792 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 204800);
}
BENCHMARK(BM_WriteFullRecord)->Unit(benchmark::kMillisecond);

void BM_ReadFullRecord(benchmark::State& state) {
    if (!Sensor().ok()) return state.SkipWithError("no sensor");
    std::vector<unsigned char> payload(204792, 0x5A);
    if (_WriteSensorData(kId, payload.data(), static_cast<int>(payload.size())) != CS_SUCCESS)
        return state.SkipWithError("write failed");
    // The sensor's slot in the storage caches, needed to invalidate its cache on each iteration.
    int index = -1;
    Connected::Reception().GetCameraIndex(kId, &index);
    for (auto _ : state) {
        // Every read goes to the sensor, not to the cache.
        Connected::Reception().storage.caches[index].Invalidate();
        unsigned char* data = nullptr;
        int length = 0;
        // A read counts only if it succeeds and returns the whole payload written above.
        if (_ReadSensorData(kId, &data, &length) != CS_SUCCESS || length != 204792)
            return state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 204800);
}
BENCHMARK(BM_ReadFullRecord)->Unit(benchmark::kMillisecond);

}  // namespace
