// The stripes scene through the true calibration: a flat surface whose peaks show the stated false
// height at the stated reflectance edges, across columns and from frame to frame, and nowhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "SimTest.h"
#include "StreamDecoder.h"
#include "StreamWorld.h"

namespace {

constexpr double kHeight = 200.0;
constexpr double kDark = 0.3;
constexpr double kBright = 0.75;
constexpr double kPeriod = 400.0;

// The false height the README states for an edge: -K * (after - before) / (after + before).
double StatedBias(double before, double after, double k) {
    return -k * (after - before) / (after + before);
}

std::vector<Frame> Grab(int32_t handle, int count) {
    StartClean(handle);
    std::vector<Frame> frames = TakeFrames(handle, count);
    EXPECT_EQ(yoxaStopImageAcquisition(handle), 0);
    EXPECT_EQ(frames.size(), static_cast<size_t>(count));
    return frames;
}

TEST(Stripes, AcrossColumnsEachSharpEdgeRaisesOrLowersItsTwoColumns) {
    ScopedWorld world(
        WorldJson({SensorJson(1, "QVCAM_V2", "4.9 (2)",
                              R"(, "scene": "stripes", "frame_rate": 2000, "stripes_period": 400,
                                               "stripes_dark": 0.3, "stripes_bright": 0.75, "stripes_k1": 40,
                                               "stripes_k2": 30, "stripes_height": 200)")}));
    ASSERT_EQ(world.status(), 0);
    ASSERT_EQ(Discover().size(), 1u);
    ASSERT_EQ(yoxaOpenCamera(1, nullptr), 0);
    const TrueCalibrationTables cal = LoadTrueCalibration(1, 2048, 1088, 1088);
    const Decoded line = Decode(Grab(1, 1).at(0), Format::kDual, true);

    std::map<int, double> x, z, intensity;
    for (const Point& p : line.points) {
        double xUm = 0, zUm = 0;
        ASSERT_TRUE(cal.ToMicrometres(p, &xUm, &zUm));
        const int c = static_cast<int>(p.x);
        ASSERT_EQ(x.count(c), 0u) << "one peak per column, column " << c;
        x[c] = xUm;
        z[c] = zUm;
        intensity[c] = p.intensity;
    }
    ASSERT_GT(x.size(), 2000u);

    // Edges lie at multiples of half the period: dark to bright at 200 + 400 m, bright to dark at 400 m.
    // The columns on both sides of an edge carry its bias; an edge within half a micrometre of a column
    // may fall on either side of it and is left out.
    std::map<int, double> expected;
    std::map<int, bool> unclear;
    int edges = 0;
    for (auto it = x.begin(); std::next(it) != x.end(); ++it) {
        const int c = it->first;
        if (std::next(it)->first != c + 1) continue;
        const double left = it->second, right = std::next(it)->second;
        const double edge = std::ceil(left / (kPeriod / 2)) * (kPeriod / 2);
        if (edge > right) continue;
        const bool rising = std::fmod(std::fabs(edge), kPeriod) == kPeriod / 2;
        const double bias = rising ? StatedBias(kDark, kBright, 40) : StatedBias(kBright, kDark, 30);
        if (edge - left < 0.5 || right - edge < 0.5) {
            unclear[c] = unclear[c + 1] = true;
            continue;
        }
        expected[c] = expected[c + 1] = bias;
        ++edges;
    }
    EXPECT_GT(edges, 40);
    int biased = 0;
    for (const auto& [c, height] : z) {
        if (unclear.count(c) || c < 3 || c > 2044) continue;
        const double bias = expected.count(c) ? expected.at(c) : 0.0;
        EXPECT_NEAR(height, kHeight + bias, 1.0) << "column " << c << " at " << x.at(c) << " um";
        biased += bias != 0.0;
    }
    EXPECT_GT(biased, 80);
    // About -17 um where a bright stripe starts, +13 um where a dark one does.
    EXPECT_NEAR(StatedBias(kDark, kBright, 40), -120.0 / 7.0, 1e-9);
    EXPECT_NEAR(StatedBias(kBright, kDark, 30), 90.0 / 7.0, 1e-9);

    // The intensity follows the reflectance away from the edges (middle columns share one current).
    std::vector<double> dark, bright;
    for (const auto& [c, v] : intensity) {
        if (std::abs(c - 1024) > 500 || expected.count(c) || unclear.count(c)) continue;
        const double u = x.at(c) - kPeriod * std::floor(x.at(c) / kPeriod);
        if (std::fabs(u - kPeriod / 2) < 10 || u < 10 || kPeriod - u < 10) continue;
        (u < kPeriod / 2 ? dark : bright).push_back(v);
    }
    ASSERT_FALSE(dark.empty());
    ASSERT_FALSE(bright.empty());
    std::nth_element(dark.begin(), dark.begin() + dark.size() / 2, dark.end());
    std::nth_element(bright.begin(), bright.begin() + bright.size() / 2, bright.end());
    EXPECT_NEAR(bright[bright.size() / 2] / dark[dark.size() / 2], kBright / kDark, 0.2);
}

// Reflectance along y with 40 um ramps centred on the edges at multiples of 200 um.
double RampedReflectance(double y) {
    const double u = y - kPeriod * std::floor(y / kPeriod);
    for (double edge : {0.0, kPeriod / 2, kPeriod}) {
        const double d = u - edge;
        if (std::fabs(d) >= 20.0) continue;
        const bool rising = edge == kPeriod / 2;
        const double from = rising ? kDark : kBright, to = rising ? kBright : kDark;
        return from + (to - from) * (d + 20.0) / 40.0;
    }
    return u < kPeriod / 2 ? kDark : kBright;
}

TEST(Stripes, FromFrameToFrameTheRampedEdgesCarryTheBiasOverTheLineSpacing) {
    ScopedWorld world(
        WorldJson({SensorJson(1, "QVCAM_V2", "4.9 (2)",
                              R"(, "scene": "stripes", "frame_rate": 2000, "stripes_direction": "y",
                                               "stripes_period": 400, "stripes_ramp": 40, "stripes_dark": 0.3,
                                               "stripes_bright": 0.75, "stripes_k1": 400, "stripes_k2": 300,
                                               "stripes_height": 200)")}));
    ASSERT_EQ(world.status(), 0);
    ASSERT_EQ(Discover().size(), 1u);
    ASSERT_EQ(yoxaOpenCamera(1, nullptr), 0);
    const TrueCalibrationTables cal = LoadTrueCalibration(1, 2048, 1088, 1088);
    int biased = 0;
    for (const Frame& f : Grab(1, 100)) {
        const Decoded d = Decode(f, Format::kDual, true);
        const auto middle =
            std::find_if(d.points.begin(), d.points.end(), [](const Point& p) { return p.x == 1024; });
        ASSERT_NE(middle, d.points.end());
        double xUm = 0, zUm = 0;
        ASSERT_TRUE(cal.ToMicrometres(*middle, &xUm, &zUm));
        // 10 um per encoder count; the library's line spacing between the frames around this one is 20 um,
        // and an edge is a frame strictly between its neighbours.
        const double y = (d.encoder % 40) * 10.0;
        const double before = RampedReflectance(y - 10), here = RampedReflectance(y),
                     after = RampedReflectance(y + 10);
        const bool edge = (before < here && here < after) || (before > here && here > after);
        const double k = after > before ? 400.0 : 300.0;
        const double bias = edge ? StatedBias(before, after, k) / 20.0 : 0.0;
        EXPECT_NEAR(zUm, kHeight + bias, 1.0) << "encoder " << d.encoder;
        biased += bias != 0.0;
    }
    // Three frames of each ramp, two ramps per 40 frames.
    EXPECT_GE(biased, 12);
}

}  // namespace
