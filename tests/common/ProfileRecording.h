// What a test's profile callback saw: per camera id, each frame's number, point count, header flags and
// rate, and the extent of its points.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "yoxa/yoxa.h"

struct RecordedFrame {
    uint32_t number;
    int count;
    uint64_t flags;
    double frequency;
    float minX, maxX, minZ, maxZ;
};

class ProfileRecording {
public:
    void Add(const char* id, const RecordedFrame& frame) {
        std::lock_guard lock(mutex_);
        frames_.emplace_back(id, frame);
    }
    std::vector<RecordedFrame> Of(const std::string& id) {
        std::lock_guard lock(mutex_);
        std::vector<RecordedFrame> out;
        for (auto& [camera, frame] : frames_) {
            if (camera == id) out.push_back(frame);
        }
        return out;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        frames_.clear();
    }

    // The frame as a profile callback receives it.
    static RecordedFrame Summarise(const STRUCT_POINT* points, int count, const HEADER& header) {
        RecordedFrame f{
            header.frameNumber, count, header.flags, header.frequency.frequency, 1e9f, -1e9f, 1e9f, -1e9f};
        for (int i = 0; i < count; ++i) {
            f.minX = std::min(f.minX, points[i].x);
            f.maxX = std::max(f.maxX, points[i].x);
            f.minZ = std::min(f.minZ, points[i].z);
            f.maxZ = std::max(f.maxZ, points[i].z);
        }
        return f;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, RecordedFrame>> frames_;
};
