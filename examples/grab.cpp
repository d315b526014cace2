// Connect the first sensor and grab points for a moment, in C++.
//
// The callback runs on a library thread, once per frame, in frame order; it copies the frame into a
// queue and returns, and the main thread does the work.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "yoxa/yoxa.h"

namespace {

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

struct Frame {
    unsigned number = 0;
    std::vector<STRUCT_POINT> points;
};

// Callbacks are plain function pointers: the queue they fill is found through a global.
struct FrameQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Frame> frames;
    size_t capacity = 16;
    unsigned dropped = 0;
} queue;

void OnPoints(char*, STRUCT_POINT* points, int* count, int*, double*, unsigned* frameNumber) {
    Frame frame{*frameNumber, std::vector<STRUCT_POINT>(points, points + *count)};
    std::lock_guard lock(queue.mutex);
    if (queue.frames.size() >= queue.capacity) {
        ++queue.dropped;  // the main thread is behind; never block the library's thread
        return;
    }
    queue.frames.push_back(std::move(frame));
    queue.changed.notify_one();
}

}  // namespace

int main() try {
    Library library;
    int count = 1;  // wait until at least one sensor answers
    char** ids = nullptr;
    Check("open", _Open(&count, &ids, 500));
    if (count == 0) throw std::runtime_error("no sensor");
    char* id = ids[0];
    Check("connect", _Connect(id, nullptr));
    Check("callback", _SetPointCloudCallback(id, OnPoints));
    Check("start", _StartGrabbing(id));

    size_t frames = 0;
    size_t points = 0;
    float zMin = 0.0f, zMax = 0.0f;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frames < 50) {
        Frame frame;
        {
            std::unique_lock lock(queue.mutex);
            if (!queue.changed.wait_until(lock, deadline, [] { return !queue.frames.empty(); })) break;
            frame = std::move(queue.frames.front());
            queue.frames.pop_front();
        }
        for (const STRUCT_POINT& p : frame.points) {
            if (points == 0 || p.z < zMin) zMin = p.z;
            if (points == 0 || p.z > zMax) zMax = p.z;
            ++points;
        }
        ++frames;
    }
    _StopGrabbing(id);
    Check("clear callback", _SetPointCloudCallback(id, nullptr));  // no call runs after this returns

    std::printf("%s: %zu frames, %zu points, z from %.2f to %.2f, %u dropped\n", id, frames, points, zMin,
                zMax, queue.dropped);
    return frames > 0 ? 0 : 1;
} catch (const std::exception& e) {
    std::fprintf(stderr, "grab: %s\n", e.what());
    return 1;
}
