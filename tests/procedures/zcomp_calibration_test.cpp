// The Z-compensation calibration procedure on batches built here: the edge search, the repairs of a
// batch, the statuses a level ends with, the file it saves and the pictures of a run in progress.
// Each batch carries a false height of a known K at its intensity edges, which the run must find.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "TempDir.h"
#include "calibration/ZCompensation.h"
#include "procedures/ZCompensationCalibration.h"

namespace {

// Height written into a batch to mark an unmeasured sample; the status cases below also count
// 9999998 and an infinite height as unmeasured.
constexpr float kMissing = 9999999.0f;
// Intensities of the dark and bright stripes; their ratio sets the relative step D that a ramp
// sample sees between its neighbours.
constexpr double kDark = 50.0, kBright = 120.0;

// Reflectance stripes of 40 samples with 4-sample ramps: dark to bright around 20, back around 0.
double Stripe(int i) {
    const int u = ((i % 40) + 40) % 40;
    // u = 20 gives t = 0.5, an intensity of 85; u = 39 takes the second branch, t = 0.75, 102.5; u
    // = 0 falls back into the first branch and reads kDark.
    const double t = u < 30 ? std::clamp((u - 18) / 4.0, 0.0, 1.0) : std::clamp((42 - u) / 4.0, 0.0, 1.0);
    return kDark + (kBright - kDark) * t;
}

// A batch of `lines` lines of `width` columns at height h. Along y (stripes from line to line) or x
// (from column to column) the samples strictly inside a ramp read h - K D / spacing, D the relative
// intensity step between their neighbours, K kRising or kFalling by the sign of D. A slight texture
// keeps the gradient of the flat stripes from being exactly 0.
struct Batch {
    int width, lines;
    // Row-major samples: line m, column c sits at m * width + c, as Index computes; z holds the
    // heights, intensity the reflectance.
    std::vector<float> z, intensity;
    // One header per line, carrying the encoder count and frame number that HandleBatch receives.
    std::vector<HEADER> headers;

    // alongY picks the direction in which the stripes change, h is the true height, and kRising
    // and kFalling are the K the run must recover.
    Batch(int w, int l, bool alongY, double h, double kRising, double kFalling)
        : width(w),
          lines(l),
          z(static_cast<size_t>(w) * l),
          intensity(z.size()),
          headers(static_cast<size_t>(l)) {
        // The stripe index is the line when alongY, otherwise the column; the texture factor stays
        // within 1 ± 0.004. value is defined for any m and c, so neighbours outside the batch are
        // computed rather than read.
        auto value = [&](int m, int c) {
            const int i = alongY ? m : c;
            return Stripe(i) * (1.0 + 0.004 * std::sin(2.1 * m + 0.7 * c));
        };
        for (int m = 0; m < lines; ++m) {
            headers[static_cast<size_t>(m)].encoder = 2 * m;  // 2 counts per line: a spacing of 1 pulse
            // Frame numbers simply count the lines from 0.
            headers[static_cast<size_t>(m)].frameNumber = static_cast<uint32_t>(m);
            for (int c = 0; c < width; ++c) {
                // The neighbours one step before and after along the stripe direction; the bias
                // depends only on them, not on any stored sample.
                const double before = alongY ? value(m - 1, c) : value(m, c - 1);
                const double here = value(m, c);
                const double after = alongY ? value(m + 1, c) : value(m, c + 1);
                // Worked example with K 3 at u = 20, texture ignored: before 67.5, after 102.5, so
                // d = 35 / 170 ≈ 0.206 and the height reads h - 0.62.
                const double d = (after - before) / (after + before);
                // Only samples strictly between their neighbours count as edges; the plateau
                // samples at u = 18 and u = 22 are never biased.
                const bool edge = (before < here && here < after) || (before > here && here > after);
                // The |d| > 0.05 limit keeps flat stripes unbiased, because there the texture
                // alone can make three samples rise or fall while changing them by under 1 %.
                const double bias = edge && std::fabs(d) > 0.05 ? -(d > 0 ? kRising : kFalling) * d : 0.0;
                At(m, c) = static_cast<float>(h + bias);
                intensity[Index(m, c)] = static_cast<float>(here);
            }
        }
    }
    // Row-major index; m and c must lie inside the batch, since nothing here checks them.
    size_t Index(int m, int c) const { return static_cast<size_t>(m) * width + c; }
    float& At(int m, int c) { return z[Index(m, c)]; }
    // Hands the whole batch over with a fixed step of 5.5, which comes back as the level's step in
    // Levels() and in the saved file. false feeds the Y levels read by Levels(true), true the X
    // levels read by Levels(false).
    void Feed(CalibrateZCompensation& run, bool horizontal) {
        run.HandleBatch(horizontal, z.data(), intensity.data(), width, lines, 5.5, headers.data());
    }
};

template <typename T>
T Read(const std::string& bytes, size_t offset) {
    // memcpy rather than a cast, so unaligned offsets into the string work; offset + sizeof(T)
    // must stay within bytes.
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

std::string FileContent(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes; a file that cannot be opened yields an empty string,
    // which the size checks below then reject.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(ZCompensationCalibration, LocalExtremesOneIndexPerRunAndFiveValuesSkippedAfterIt) {
    struct Case {
        const char* name;
        std::vector<double> g;
        std::vector<int> maxima;
    };
    // Each case gives the gradient values and the indices FindLocalMaximums must return for the
    // second argument 2.0.
    const Case cases[] = {
        {"one run, its largest value", {0, 0.1, 0.6, 1.0, 0.7, 0.1, 0}, {3}},
        {"values at half the maximum count", {0, 0.5, 0, 0, 0, 0, 0, 0, 1.0, 0}, {1, 8}},
        {"the five values after a run are not looked at", {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, {1, 10}},
        {"a run at index 0 is not reported", {1, 0.9, 0, 0, 0, 0, 0, 0, 0.8, 0}, {8}},
        {"a run that never ends is not reported", {0, 0, 0, 1.0}, {}},
        {"nothing above 0: no extremes", {0, -1, 0, -0.5, 0}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CalibrateZCompensation::FindLocalMaximums(c.g, 2.0), c.maxima) << c.name;
        // Negating every value turns the maxima into minima, so FindLocalMinimums must return the
        // same indices.
        std::vector<double> mirrored;
        for (double v : c.g) mirrored.push_back(-v);
        EXPECT_EQ(CalibrateZCompensation::FindLocalMinimums(mirrored, 2.0), c.maxima)
            << c.name << " (minima)";
    }
}

TEST(ZCompensationCalibration, FixProfileEndsRepairsEmptyLinesAndLineEnds) {
    struct Case {
        const char* name;
        int width;
        std::function<void(std::vector<float>&, int)> damage;
        std::function<void(const std::vector<float>&, const std::vector<float>&, int)> check;
    };
    // Lines 0..3: heights 10 x line + column / 100, intensity 2 x that.
    const Case cases[] = {
        {"an empty line becomes the mean of its neighbours", 32,
         [](std::vector<float>& z, int w) { std::fill(z.begin() + w, z.begin() + 2 * w, kMissing); },
         [](const std::vector<float>& z, const std::vector<float>& i, int w) {
             EXPECT_FLOAT_EQ(z[static_cast<size_t>(w) + 5], (0.05f + 20.05f) / 2);
             EXPECT_FLOAT_EQ(i[static_cast<size_t>(w) + 5], (0.1f + 40.1f) / 2);
         }},
        {"one valid neighbour is taken as it is", 32,
         [](std::vector<float>& z, int w) {
             std::fill(z.begin() + w, z.begin() + 2 * w, kMissing);
             z[2 * static_cast<size_t>(w) + 7] = kMissing;
         },
         [](const std::vector<float>& z, const std::vector<float>&, int w) {
             EXPECT_FLOAT_EQ(z[static_cast<size_t>(w) + 7], 0.07f);
         }},
        {"the ends of a line take its first and last valid values", 32,
         [](std::vector<float>& z, int w) {
             for (int c : {0, 1, 2, 30, 31}) z[static_cast<size_t>(2 * w + c)] = kMissing;
         },
         [](const std::vector<float>& z, const std::vector<float>& i, int w) {
             EXPECT_FLOAT_EQ(z[static_cast<size_t>(2 * w)], 20.03f);
             // The intensity of a filled end takes the same column as the height: 2 × 20.03 =
             // 40.06.
             EXPECT_FLOAT_EQ(i[static_cast<size_t>(2 * w + 1)], 40.06f);
             EXPECT_FLOAT_EQ(z[static_cast<size_t>(2 * w + 31)], 20.29f);
         }},
        {"a line narrower than 30 columns stays as it is", 29,
         [](std::vector<float>& z, int w) { std::fill(z.begin() + w, z.begin() + 2 * w, kMissing); },
         [](const std::vector<float>& z, const std::vector<float>&, int w) {
             // With 29 columns the repair does nothing, so the empty line still reads kMissing.
             EXPECT_EQ(z[static_cast<size_t>(w) + 3], kMissing);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> z, intensity;
        for (int m = 0; m < 4; ++m) {
            for (int col = 0; col < c.width; ++col) {
                z.push_back(10.0f * m + col / 100.0f);
                intensity.push_back(2.0f * z.back());
            }
        }
        c.damage(z, c.width);
        CalibrateZCompensation::FixProfileEnds(z, intensity, c.width, 4);
        c.check(z, intensity, c.width);
    }
}

TEST(ZCompensationCalibration, FitsKeepTheirCoefficientCount) {
    struct Case {
        const char* name;
        std::vector<double> x, y;
        int degree;
        std::vector<double> expected;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"three points on 1 + 2x + 3x^2", {0, 1, 2}, {1, 6, 17}, 2, {1, 2, 3}},
        {"one height: the degree drops, zeros pad", {5, 5, 5}, {2, 4, 6}, 2, {4, 0, 0}},
        {"points that are not numbers are left out", {0, 1, nan, 3}, {1, 3, 7, 7}, 1, {1, 2}},
        {"no point at all", {}, {}, 3, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const std::vector<double> k = CalibrateZCompensation::FitCoefficients(c.x, c.y, c.degree);
        // Every case expects degree + 1 coefficients, even when the fit had fewer points or none
        // at all.
        ASSERT_EQ(k.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < k.size(); ++i)
            EXPECT_NEAR(k[i], c.expected[i], 1e-9) << c.name << " [" << i << "]";
    }
}

// One Y level from a batch with K 3 at rising and 2 at falling edges, line spacing 1 pulse of 20 um.
TEST(ZCompensationCalibration, LevelStatusesAcrossLines) {
    struct Case {
        const char* name;
        int lines;
        double pulseWidth;
        std::function<void(Batch&)> damage;
        ZCompensationCalibrationStatus expected;
    };
    const Case cases[] = {
        {"a textured batch adds its level", 700, 20.0, [](Batch&) {}, ZCOMP_LEVEL_ADDED},
        {"309 lines are ignored, the level still collects", 309, 20.0, [](Batch&) {}, ZCOMP_COLLECTING},
        {"an encoder pulse width of 0.4", 700, 0.4, [](Batch&) {}, ZCOMP_LINES_MISSING},
        {"five lost lines", 700, 20.0,
         [](Batch& b) {
             for (int m = 400; m < 700; ++m)
                 b.headers[static_cast<size_t>(m)].encoder += 2 * ((m - 400) / 60 + 1);
         },
         ZCOMP_LINES_MISSING},
        {"three lost lines are tolerated", 700, 20.0,
         [](Batch& b) {
             // Within a flat stripe, where the longer spacing meets no edge.
             for (int m = 410; m < 700; ++m) b.headers[static_cast<size_t>(m)].encoder += 2;
         },
         ZCOMP_LEVEL_ADDED},
        {"1501 unmeasured points", 700, 20.0,
         [](Batch& b) {
             for (int k = 0; k < 1501; ++k) b.At(310 + k / 10, 10 + k % 10) = kMissing;
         },
         ZCOMP_TOO_MANY_UNMEASURED},
        {"heights of 9999998 are unmeasured too", 700, 20.0,
         [](Batch& b) {
             for (int k = 0; k < 1501; ++k) b.At(310 + k / 10, 10 + k % 10) = 9999998.0f;
         },
         ZCOMP_TOO_MANY_UNMEASURED},
        {"1500 unmeasured points are tolerated", 700, 20.0,
         [](Batch& b) {
             // One point fewer than the case above; together the two cases put the limit between
             // 1500 and 1501 points.
             for (int k = 0; k < 1500; ++k) b.At(310 + k / 10, 10 + k % 10) = kMissing;
         },
         ZCOMP_LEVEL_ADDED},
        {"no texture", 700, 20.0, [](Batch& b) { std::fill(b.intensity.begin(), b.intensity.end(), 80.0f); },
         ZCOMP_TOO_LITTLE_TEXTURE},
        {"an infinite height counts as unmeasured", 700, 20.0,
         [](Batch& b) { b.At(500, 3) = std::numeric_limits<float>::infinity(); }, ZCOMP_LEVEL_ADDED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh run for each case, so no level from an earlier case can refuse or count towards
        // this one.
        CalibrateZCompensation run("0:1f:a:12:34:5");
        run.Prepare(2450, c.pulseWidth, 1);
        // 40 columns whose stripes change from line to line, at height 300, with K 3 at rising and
        // 2 at falling edges.
        Batch batch(40, c.lines, true, 300.0, 3.0, 2.0);
        c.damage(batch);
        batch.Feed(run, false);
        EXPECT_EQ(run.Status(), c.expected);
        const CalibrateZCompensation::Data y = run.Levels(true);
        // Only an added level is stored; every other status leaves the Y levels empty.
        ASSERT_EQ(y.Levels(), c.expected == ZCOMP_LEVEL_ADDED ? 1u : 0u);
        if (y.Levels() == 0) continue;
        EXPECT_EQ(y.step, 5.5);
        for (int col : {0, 20, 39}) {
            EXPECT_NEAR(y.heights[0][static_cast<size_t>(col)], 300.0, 0.2);
            // The batch biases per line spacing of one pulse, so the stored K scales with the
            // pulse width: 3 × 20 = 60 µm, within 5 %.
            EXPECT_NEAR(y.kRising[0][static_cast<size_t>(col)], 3.0 * c.pulseWidth, 0.05 * c.pulseWidth);
            EXPECT_NEAR(y.kFalling[0][static_cast<size_t>(col)], 2.0 * c.pulseWidth, 0.05 * c.pulseWidth);
        }
    }
}

TEST(ZCompensationCalibration, LevelStatusesAlongLines) {
    struct Case {
        const char* name;
        int width, lines;
        ZCompensationCalibrationStatus expected;
    };
    const Case cases[] = {
        {"400 columns of 30 lines: 300 edges of each kind", 400, 330, ZCOMP_LEVEL_ADDED},
        {"400 columns of 15 lines: 150 edges", 400, 315, ZCOMP_TOO_LITTLE_TEXTURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrateZCompensation run("0:1f:a:12:34:5");
        run.Prepare(2450, 0.0, 1);  // the encoder takes no part along the lines
        // Ten 40-column periods per line; the case names count 30 and 15 of these lines, giving
        // 300 and 150 edges of each kind.
        Batch(c.width, c.lines, false, -100.0, 12.0, 9.0).Feed(run, true);
        EXPECT_EQ(run.Status(), c.expected);
        const CalibrateZCompensation::Data x = run.Levels(false);
        ASSERT_EQ(x.Levels(), c.expected == ZCOMP_LEVEL_ADDED ? 1u : 0u);
        if (x.Levels() == 0) continue;
        // Columns in flat stripes: an edge's columns are biased in every line.
        for (int col : {10, 210, 390}) {
            EXPECT_NEAR(x.heights[0][static_cast<size_t>(col)], -100.0, 0.5);
            // Without an encoder the stored K equals the batch's K: 12 rising and 9 falling.
            EXPECT_NEAR(x.kRising[0][static_cast<size_t>(col)], 12.0, 0.5);
            EXPECT_NEAR(x.kFalling[0][static_cast<size_t>(col)], 9.0, 0.5);
            EXPECT_NEAR(x.slopes[0][static_cast<size_t>(col)], 0.0, 0.01)
                << "no height follows the intensity";
        }
    }
}

TEST(ZCompensationCalibration, ALevelCloserThanTwoToAnotherIsRefused) {
    struct Case {
        double second;
        ZCompensationCalibrationStatus expected;
    };
    for (const Case& c :
         {Case{301.5, ZCOMP_LEVEL_EXISTS}, Case{298.5, ZCOMP_LEVEL_EXISTS}, Case{302.5, ZCOMP_LEVEL_ADDED}}) {
        CalibrateZCompensation run("0:1f:a:12:34:5");
        run.Prepare(2450, 20.0, 1);
        Batch(40, 500, true, 300.0, 3.0, 2.0).Feed(run, false);
        ASSERT_EQ(run.Status(), ZCOMP_LEVEL_ADDED);
        // Prepare is called again before each further level, as in every multi-level test here.
        run.Prepare(2450, 20.0, 1);
        Batch(40, 500, true, c.second, 3.0, 2.0).Feed(run, false);
        EXPECT_EQ(run.Status(), c.expected) << c.second;
        EXPECT_EQ(run.Levels(true).Levels(), c.expected == ZCOMP_LEVEL_ADDED ? 2u : 1u);
    }
}

// K that grows with the height, fed at three levels: the saved file holds per column the polynomial
// through them, and the library's reader evaluates it in between.
TEST(ZCompensationCalibration, SavedFileLayoutAndItsPolynomials) {
    struct Case {
        const char* name;
        std::vector<double> heights;
        uint64_t coefficients;
    };
    const Case cases[] = {
        {"one level: a constant", {300.0}, 1},
        {"two levels: a line", {100.0, 500.0}, 2},
        {"five levels: at most a cubic", {-300.0, -100.0, 100.0, 300.0, 500.0}, 4},
    };
    // K grows with the height: 3 at 0, 4 at 200 and 4.5 at 300.
    auto kAt = [](double h) { return 3.0 + h / 200.0; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrateZCompensation run("0:1f:a:12:34:5");
        for (double h : c.heights) {
            // With a pulse width of 1, the stored K equals the batch's K, so kAt can be checked
            // directly after reading the file.
            run.Prepare(2450, 1.0, 1);
            Batch(40, 500, true, h, kAt(h), 2.0).Feed(run, false);
            ASSERT_EQ(run.Status(), ZCOMP_LEVEL_ADDED) << h;
        }
        const std::string bytes = run.Serialize();
        EXPECT_EQ(Read<uint64_t>(bytes, 0), 0x551ECCFAEAB73ull);
        EXPECT_EQ(Read<int64_t>(bytes, 8), 2450);
        // A NUL-terminated text at 16; the X count that follows at 48 leaves this field bytes 16
        // to 47.
        EXPECT_EQ(std::string(bytes.data() + 16), "0:1f:a:12:34:5");
        EXPECT_EQ(Read<int64_t>(bytes, 48), 0) << "no X levels";
        const size_t y = 56;
        ASSERT_EQ(Read<int64_t>(bytes, y), 40);
        // The first of 40 eight-byte column entries from y + 8, read as two floats: the lowest and
        // highest fed height.
        EXPECT_NEAR(Read<float>(bytes, y + 8), c.heights.front(), 0.2);
        EXPECT_NEAR(Read<float>(bytes, y + 12), c.heights.back(), 0.2);
        EXPECT_EQ(Read<double>(bytes, y + 8 + 40 * 8), 5.5);
        // 1, 2 and 4 coefficients for 1, 2 and 5 levels: the degree follows the number of levels
        // but stays at most cubic.
        ASSERT_EQ(Read<uint64_t>(bytes, y + 16 + 40 * 8), c.coefficients);
        // Two polynomials (K1 and K2) per column follow the count. For 4 coefficients: 56 + 24 +
        // 320 + 2560 = 2960, and the file ends at 2960 + 8 + 1280 = 4248 bytes.
        const size_t slopes = y + 24 + 40 * 8 + 40 * 2 * c.coefficients * 8;
        ASSERT_EQ(Read<int64_t>(bytes, slopes), 40);
        EXPECT_EQ(bytes.size(), slopes + 8 + 40 * c.coefficients * 8) << "every column has its coefficients";

        TempDir dir;
        const std::string path = dir.File("run.zCompensation");
        ASSERT_TRUE(run.Save(path.c_str()));
        ZCompensation model;
        ASSERT_TRUE(model.Read(path, nullptr, nullptr));
        // Between two fed levels it checks 200, where kAt gives 4; a single level is checked at
        // its own 300.
        const double between = c.heights.size() > 1 ? 200.0 : 300.0;
        EXPECT_NEAR(model.yData.EvaluateK1(20, between), kAt(between), 0.1);
        EXPECT_NEAR(model.yData.EvaluateK2(20, between), 2.0, 0.1);
    }
}

TEST(ZCompensationCalibration, ProgressLevelsAndRemoval) {
    CalibrateZCompensation run("0:1f:a:12:34:5");
    // Two Y levels at 100 and 400, each prepared and fed like a separate run.
    for (double h : {100.0, 400.0}) {
        run.Prepare(2450, 20.0, 1);
        Batch(40, 500, true, h, 3.0, 2.0).Feed(run, false);
    }
    struct Case {
        const char* name;
        bool nullArray;
        int capacity;
        int expectedCount;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {"room for both", false, 4, 2, {100.0, 400.0, -1.0, -1.0}},
        {"room for one: the count still tells both", false, 1, 2, {100.0, -1.0, -1.0, -1.0}},
        {"a null array with a capacity: nothing written", true, 4, -1, {-1.0, -1.0, -1.0, -1.0}},
        {"a null array without capacity: the count only", true, 0, 2, {-1.0, -1.0, -1.0, -1.0}},
    };
    for (const Case& c : cases) {
        std::vector<double> levels(4, -1.0);
        int yCount = -1, xCount = -1;
        // Arguments in order: no image path, a null, 0, the X count, the level array and its
        // capacity, then the Y count.
        run.GetProgressInfo(nullptr, nullptr, 0, &xCount, c.nullArray ? nullptr : levels.data(), c.capacity,
                            &yCount);
        EXPECT_EQ(xCount, 0) << c.name;
        EXPECT_EQ(yCount, c.expectedCount) << c.name;
        // Tolerance 0.2, because the stored heights come from the batch's measured samples rather
        // than the h that was asked for.
        for (size_t i = 0; i < levels.size(); ++i) EXPECT_NEAR(levels[i], c.expected[i], 0.2) << c.name << i;
    }
    TempDir dir;
    const std::string image = dir.File("progress.bmp");
    run.GetProgressInfo(image.c_str(), nullptr, 0, nullptr, nullptr, 0, nullptr);
    const std::string bmp = FileContent(image);
    ASSERT_GE(bmp.size(), 54u);
    // BMP header fields: the width at byte 18 and the height at 22; 200 rows are 500 lines minus
    // the first 300.
    EXPECT_EQ(Read<int32_t>(bmp, 18), 40);
    EXPECT_EQ(Read<int32_t>(bmp, 22), 200) << "the lines after the first 300";

    // No X level was added, so there is nothing to remove; the two Y levels go one per call, and a
    // third call finds none.
    EXPECT_FALSE(run.RemoveLatest(false));
    EXPECT_TRUE(run.RemoveLatest(true));
    EXPECT_TRUE(run.RemoveLatest(true));
    EXPECT_FALSE(run.RemoveLatest(true));
}

// The maps of a run in progress go through a temporary file of a fixed name in the working directory:
// a link planted there is not written through, and the file is gone afterwards.
TEST(ZCompensationCalibration, VisualizeCurrentNeverFollowsAPlantedLink) {
    TempDir dir;
    const std::string victim = dir.Write("victim", "keep me");
    const std::filesystem::path temporary = "__temp__.zCompensation";
    // Clears any leftover from an earlier run so create_symlink does not fail on an existing
    // entry.
    std::filesystem::remove(temporary);
    std::filesystem::create_symlink(victim, temporary);

    CalibrateZCompensation run("0:1f:a:12:34:5");
    run.Prepare(2450, 20.0, 1);
    Batch(40, 500, true, 300.0, 3.0, 2.0).Feed(run, false);
    const std::string k1 = dir.File("k1.bmp"), k2 = dir.File("k2.bmp");
    EXPECT_EQ(VisualizeCurrentZCompensation(run, 1, k1.c_str(), k2.c_str()), 1);
    EXPECT_EQ(FileContent(victim), "keep me");
    // symlink_status, so that a link left dangling would still be counted as present.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
    for (const std::string& path : {k1, k2}) {
        const std::string bmp = FileContent(path);
        ASSERT_GE(bmp.size(), 54u) << path;
        EXPECT_EQ(Read<int32_t>(bmp, 18), 40) << "one column per entry";
        EXPECT_EQ(Read<int32_t>(bmp, 22), 280) << "2800 um of type 2450 in 10 um rows";
    }
    // X has no levels: nothing to draw, still made.
    const std::string k1x = dir.File("k1x.bmp");
    // Asking for X, which has no levels, still returns 1 but writes no file, so an empty k2 path
    // is never used.
    EXPECT_EQ(VisualizeCurrentZCompensation(run, 0, k1x.c_str(), ""), 1);
    EXPECT_FALSE(std::filesystem::exists(k1x));
}
