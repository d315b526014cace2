// Batches into a height image, in C++.
//
//   example_batch [sensor-id [image.pgm]]     (default: the first sensor found, heights.pgm)
//
// With batch_length set, the library collects that many consecutive lines of a layer into a 2-D height
// image and an intensity image and hands them to the batch callback, on its own thread. Row r holds the
// line of frame (first frame + r): a frame the sensor lost leaves its row empty (9999999, zero header).
// The callback copies the batch and returns; the main thread writes the heights as a 16-bit PGM image.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "yoxa/yoxa.h"

namespace {

constexpr int kLines = 200;
constexpr float kMissingAbove = 9999998.0f;

// Closes the library on every way out of main.
struct Library {
    Library() = default;
    ~Library() { _Close(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

void Check(const char* what, int status) {
    if (status != CS_SUCCESS) {
        throw std::runtime_error(std::string(what) + ": " + YoxaCameraStatusName(status) + " (" +
                                 std::to_string(status) + ")");
    }
}

// The first batch of layer 0; callbacks are plain function pointers, so it is found through a global.
struct Capture {
    std::mutex mutex;
    std::condition_variable arrived;
    bool done = false;
    int width = 0;
    int height = 0;
    double step = 0.0;
    std::vector<float> z;
    std::vector<HEADER> headers;
} capture;

void OnBatch(char*, int layer, float* z, float*, int width, int height, double step, HEADER* headers) {
    if (layer != 0 || width <= 0 || height <= 0) return;
    std::lock_guard lock(capture.mutex);
    if (capture.done) return;
    capture.z.assign(z, z + static_cast<size_t>(width) * static_cast<size_t>(height));
    capture.headers.assign(headers, headers + height);
    capture.width = width;
    capture.height = height;
    capture.step = step;
    capture.done = true;
    capture.arrived.notify_one();
}

// Heights scaled from their lowest (1) to their highest (65535); no surface is 0. Written under a
// temporary name and renamed, so the image appears whole or not at all.
void WritePgm(const std::string& path, const std::vector<float>& z, int width, int height) {
    float lo = 0.0f, hi = 0.0f;
    bool any = false;
    for (float v : z) {
        if (!(v <= kMissingAbove)) continue;
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
    }
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary);
        out << "P5\n" << width << " " << height << "\n65535\n";
        for (float v : z) {
            unsigned value = 0;
            if (v <= kMissingAbove)
                value = 1 + static_cast<unsigned>(hi > lo ? (v - lo) / (hi - lo) * 65534.0f : 0.0f);
            const char bytes[2] = {static_cast<char>(value >> 8),
                                   static_cast<char>(value & 0xff)};  // big-endian
            out.write(bytes, 2);
        }
        if (!out.flush()) throw std::runtime_error("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        throw std::runtime_error("cannot rename " + temporary + " to " + path);
    }
}

}  // namespace

int main(int argc, char** argv) try {
    Library library;
    int count = 1;  // wait until at least one sensor answers
    char** ids = nullptr;
    Check("open", _Open(&count, &ids, 500));
    if (count == 0) throw std::runtime_error("no sensor");
    char* id = argc > 1 ? argv[1] : ids[0];
    const std::string image = argc > 2 ? argv[2] : "heights.pgm";
    Check("connect", _Connect(id, nullptr));
    // Micrometres need the sensor's calibration; without it the heights stay in pixels.
    const bool micrometres = _SetIntParameter(id, "peak_y_unit", 1) == CS_SUCCESS &&
                             _SetIntParameter(id, "peak_x_unit", 1) == CS_SUCCESS;
    if (!micrometres) {
        _SetIntParameter(id, "peak_y_unit", 0);
        _SetIntParameter(id, "peak_x_unit", 0);
    }
    Check("batch length", _SetIntParameter(id, "batch_length", kLines));
    Check("callback", _SetBatchCallback(id, 0, OnBatch));
    Check("start", _StartGrabbing(id));
    {
        std::unique_lock lock(capture.mutex);
        capture.arrived.wait_for(lock, std::chrono::seconds(20), [] { return capture.done; });
    }
    _StopGrabbing(id);
    Check("clear callback", _SetBatchCallback(id, 0, nullptr));  // no call runs after this returns

    std::lock_guard lock(capture.mutex);
    if (!capture.done) throw std::runtime_error("no batch of " + std::to_string(kLines) + " lines arrived");
    int filled = 0;
    for (int r = 0; r < capture.height; ++r)
        filled += capture.headers[static_cast<size_t>(r)].frameNumber ==
                          capture.headers[0].frameNumber + static_cast<unsigned>(r)
                      ? 1
                      : 0;
    WritePgm(image, capture.z, capture.width, capture.height);
    const char* unit = micrometres ? "um" : "px";
    std::printf("%s: batch of %d x %d from frame %u, %d rows filled, column step %.2f %s -> %s\n", id,
                capture.width, capture.height, capture.headers[0].frameNumber, filled, capture.step, unit,
                image.c_str());
    return filled > 0 ? 0 : 1;
} catch (const std::exception& e) {
    std::fprintf(stderr, "batch: %s\n", e.what());
    return 1;
}
