// Shared pieces of the line output tests: recording line and batch callbacks, and waiting with a
// deadline.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "yoxa/yoxa.h"

using namespace std::chrono_literals;

// Casting away const only lets string literals reach parameters declared char*; writing through
// the result would be undefined behaviour.
inline char* C(const char* s) {
    return const_cast<char*>(s);
}

// Polls `done` until it holds or the deadline passes; true when it held.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    // The deadline is fixed once on the steady clock, and done is checked before it, so a
    // condition that already holds returns true even with a zero limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct Line {
    int layer;
    std::vector<float> z;
    std::vector<float> intensity;
    double step;
    HEADER header;
};

struct Batch {
    int layer;
    int width;
    int height;
    double step;
    std::vector<float> z;
    std::vector<float> intensity;
    std::vector<HEADER> headers;
};

// What the callbacks received; one per test program (callbacks are plain function pointers).
struct Recorder {
    std::mutex mutex;
    std::vector<Line> lines;
    std::vector<Batch> batches;
    // Only lines are capped; batches grow without bound until Clear.
    size_t keepLines = 400;  // older lines are dropped beyond this

    void Clear() {
        std::lock_guard lock(mutex);
        lines.clear();
        batches.clear();
    }
    size_t LineCount(int layer) {
        std::lock_guard lock(mutex);
        return std::count_if(lines.begin(), lines.end(), [layer](const Line& l) { return l.layer == layer; });
    }
    size_t BatchCount() {
        std::lock_guard lock(mutex);
        return batches.size();
    }
};

// A function-local static lets OnLine and OnBatch, which receive no context pointer, reach the one
// shared Recorder; its initialisation is thread-safe.
inline Recorder& Recorded() {
    static Recorder recorder;
    return recorder;
}

// The heights, intensities and header are copied before locking, so z and intensity must hold
// length values and header must not be null.
inline void OnLine(char*, int layer, float* z, float* intensity, int length, double step, HEADER* header) {
    Line line{layer, std::vector<float>(z, z + length), std::vector<float>(intensity, intensity + length),
              step, *header};
    Recorder& r = Recorded();
    std::lock_guard lock(r.mutex);
    // Once 400 lines are held, the oldest is dropped, so a long grab keeps only the latest 400
    // across all layers.
    if (r.lines.size() >= r.keepLines) r.lines.erase(r.lines.begin());
    r.lines.push_back(std::move(line));
}

inline void OnBatch(char*, int layer, float* z, float* intensity, int width, int height, double step,
                    HEADER* headers) {
    // The product is formed in size_t to avoid int overflow, e.g. width 2048 and height 12 give
    // 24576 values, with one header per row.
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    Batch batch{layer,
                width,
                height,
                step,
                std::vector<float>(z, z + n),
                std::vector<float>(intensity, intensity + n),
                std::vector<HEADER>(headers, headers + height)};
    Recorder& r = Recorded();
    std::lock_guard lock(r.mutex);
    r.batches.push_back(std::move(batch));
}

// Any height above 9999998 counts as missing, so 9999999 does.
inline bool NoData(float z) {
    return z > 9999998.0f;
}
