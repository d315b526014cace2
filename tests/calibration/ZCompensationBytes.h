// Z-compensation files for reader tests, written field by field (each entry its own polynomials).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "calibration/ZCompensation.h"

// One block of the file, written field by field.
struct Block {
    std::vector<std::pair<float, float>> ranges;
    double scale = 1.0;
    std::vector<std::vector<double>> k1, k2;  // per entry
    bool writeM = true;
    std::vector<std::vector<double>> offsets;  // M rows
};

class Bytes {
public:
    template <typename T>
    Bytes& Put(T v) {
        const char* p = reinterpret_cast<const char*>(&v);
        data.append(p, sizeof v);
        return *this;
    }
    Bytes& Put(const Block& b) {
        Put<uint64_t>(b.ranges.size());
        if (b.ranges.empty()) return *this;
        for (auto& r : b.ranges) Put(r.first).Put(r.second);
        Put(b.scale);
        Put<uint64_t>(b.k1.empty() ? 0 : b.k1[0].size());
        for (size_t e = 0; e < b.k1.size(); ++e) {
            for (double v : b.k1[e]) Put(v);
            for (double v : b.k2[e]) Put(v);
        }
        if (!b.writeM) return *this;
        Put<uint64_t>(b.offsets.size());
        for (auto& row : b.offsets)
            for (double v : row) Put(v);
        return *this;
    }
    std::string data;
};

inline std::string Header(int64_t type = 3150, const char* id = "AA:BB:CC:1:2:3") {
    Bytes b;
    b.Put<uint64_t>(QVSDK::Z_COMPENSATION_BINARY_VER1).Put<int64_t>(type);
    char text[32] = {};
    std::strncpy(text, id, sizeof text - 1);
    b.data.append(text, sizeof text);
    return b.data;
}

// A block of `entries` constant polynomials k1 = a, k2 = b over the heights 0..1000.
inline Block Constant(size_t entries, double a, double b) {
    Block block;
    for (size_t e = 0; e < entries; ++e) {
        block.ranges.emplace_back(0.0f, 1000.0f);
        block.k1.push_back({a});
        block.k2.push_back({b});
    }
    return block;
}
