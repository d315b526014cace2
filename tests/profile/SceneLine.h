// The known scene of the layer processor tests: two transparent layers over a stepped substrate, with
// gaps, a stretch where the top surface is not seen, a short piece of debris, a small spike and isolated
// noise, delivered in random order.
#pragma once

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "yoxa/profile.h"

namespace {

// Surfaces: top of the upper film (600, columns 300..1700), top of the lower film (450, 200..1800) and
// the substrate (100..1950), 200 left of column 1024 and 260 from there on.
float Substrate(int c) {
    return c < 1024 ? 200.0f : 260.0f;
}

std::vector<kConfocalPoint> Scene() {
    std::vector<kConfocalPoint> points;
    auto add = [&](int c, float z, float intensity) {
        points.push_back(kConfocalPoint{static_cast<float>(c), z, intensity, 0.0f});
    };
    for (int c = 100; c <= 1950; ++c) {
        const bool topHidden = c >= 900 && c <= 919;  // the top surface is not seen here
        const bool topGap = c >= 1500 && c <= 1503;
        if (c >= 300 && c <= 1700 && !topHidden && !topGap) add(c, c == 800 ? 608.0f : 600.0f, 100);
        if (c >= 200 && c <= 1800 && c != 500 && c != 501) add(c, 450, 80);
        if (c < 1200 || c > 1202) add(c, Substrate(c), 150);
    }
    for (int c = 1300; c <= 1305; ++c) add(c, 1000, 30);  // debris: too short to be a surface
    for (auto [c, z] : {std::pair{150, 500.0f}, {700, 1000.0f}, {1100, 350.0f}, {1850, 50.0f}}) add(c, z, 20);
    std::shuffle(points.begin(), points.end(), std::mt19937(42));
    return points;
}

}  // namespace
