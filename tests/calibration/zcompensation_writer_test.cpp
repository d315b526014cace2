// The test helper's Z-compensation files load in the library, and their model removes exactly the false
// heights the simulator's stripes scene states (simulator/README.md), along and across lines.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "TempDir.h"
#include "ZCompensationFile.h"
#include "calibration/ZCompensation.h"

namespace {

constexpr double kK1 = 40.0, kK2 = 30.0;
constexpr float kDark = 60.0f, kBright = 150.0f;

// The stated false height of an edge between intensities before and after.
double Stated(double before, double after, double k) {
    return -k * (after - before) / (after + before);
}

TEST(ZCompensationWriter, ModelLoadsAndRemovesTheStripesBiasAlongALine) {
    TempDir dir;
    ZCompensationDirection x;
    x.entries = 2048;
    x.k1 = {kK1};
    x.k2 = {kK2};
    const std::string path = dir.File("stripes.zCompensation");
    ASSERT_EQ(WriteZCompensationFile(path, 3150, "stripes", x, ZCompensationDirection{}), "");
    int type = 3150;
    char id[] = "stripes";
    ZCompensation model(path, &type, id);
    ASSERT_TRUE(model.IsValid());
    EXPECT_EQ(model.xData.entries, 2048u);
    EXPECT_EQ(model.yData.entries, 0u);

    // Stripes 36 columns wide; the last column before and the first after each edge carry its bias.
    const int width = 2048;
    std::vector<float> z(width, 200.0f), intensity(width);
    for (int c = 0; c < width; ++c) intensity[c] = (c / 36) % 2 == 0 ? kDark : kBright;
    for (int c = 36; c < width; c += 36) {
        const bool rising = intensity[c] > intensity[c - 1];
        const double bias = Stated(intensity[c - 1], intensity[c], rising ? kK1 : kK2);
        z[c - 1] = static_cast<float>(200.0 + bias);
        z[c] = static_cast<float>(200.0 + bias);
    }
    std::vector<ZCompensation::GradientType> gradients(width);
    ASSERT_TRUE(model.CompensateXDirection(z.data(), intensity.data(), width, 0.0, 1.0, 1.0, false,
                                           gradients.data()));
    for (int c = 0; c < width; ++c) EXPECT_NEAR(z[c], 200.0f, 1e-3) << "column " << c;
}

TEST(ZCompensationWriter, ModelRemovesTheStripesBiasAcrossLines) {
    TempDir dir;
    ZCompensationDirection y;
    y.entries = 4;
    y.k1 = {kK1 * 10};
    y.k2 = {kK2 * 10};
    const std::string path = dir.File("stripes-y.zCompensation");
    ASSERT_EQ(WriteZCompensationFile(path, 3150, "stripes", ZCompensationDirection{}, y), "");
    ZCompensation model(path, nullptr, nullptr);
    ASSERT_TRUE(model.IsValid());

    // Lines 10 um apart, one encoder count each: a ramp from dark to bright over lines 10..14 and back
    // over 30..34. A line strictly between its neighbours carries K * step / 20 um.
    const int width = 4, height = 48;
    std::vector<float> z(width * height), intensity(width * height);
    std::vector<HEADER> headers(height);
    auto level = [](int j) {
        if (j < 10 || j > 34) return kDark;
        if (j <= 14) return kDark + (kBright - kDark) * (j - 10) / 4.0f;
        if (j < 30) return kBright;
        return kBright + (kDark - kBright) * (j - 30) / 4.0f;
    };
    for (int j = 0; j < height; ++j) {
        headers[j] = HEADER{};
        headers[j].encoder = j;
        const float before = level(j - 1), here = level(j), after = level(j + 1);
        const bool edge = (before < here && here < after) || (before > here && here > after);
        const double k = after > before ? kK1 * 10 : kK2 * 10;
        const double bias = edge ? Stated(before, after, k) / 20.0 : 0.0;
        for (int c = 0; c < width; ++c) {
            z[j * width + c] = static_cast<float>(200.0 + bias);
            intensity[j * width + c] = here;
        }
    }
    // 4 quadrature counts per pulse width: 40 gives the 20 um between the lines around each line.
    ASSERT_TRUE(model.CompensateBatch(z.data(), intensity.data(), headers.data(), 1.0, width, height, 40.0,
                                      0.0, 0, 1.0, 1.0, false));
    for (int j = 1; j + 1 < height; ++j)
        for (int c = 0; c < width; ++c) EXPECT_NEAR(z[j * width + c], 200.0f, 1e-3) << "line " << j;
}

TEST(ZCompensationWriter, UnequalCoefficientCountsAreRefused) {
    TempDir dir;
    ZCompensationDirection x;
    x.entries = 2;
    x.k1 = {1.0, 2.0};
    x.k2 = {1.0};
    EXPECT_NE(WriteZCompensationFile(dir.File("bad"), 1, "id", x, ZCompensationDirection{}), "");
}

}  // namespace
