// The intensity calibration procedure: how points land in the image, the coverage rule, the fits, and
// a closed loop on a simulated sensor whose optics dim the image towards its edges: the saved file,
// loaded and switched on, makes a uniform target read 127 x target everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SlowBuild.h"
#include "TempDir.h"
#include "TestWorld.h"
#include "Worlds.h"
#include "procedures/IntensityCalibration.h"
#include "yoxa/yoxa.h"
#include "yoxasim.h"

namespace {

using namespace std::chrono_literals;

STRUCT_POINT Point(float x, float z, float intensity) {
    return STRUCT_POINT{x, z, intensity, 0};
}

}  // namespace

TEST(IntensityCalibration, PointsLandInTheirPixel) {
    CalculateIntensityCalibration run;
    run.Allocate(16, 40, 0, 100);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const STRUCT_POINT points[] = {
        Point(7.6f, 103.0f, 50.0f),  // row 3, column 7
        Point(7.2f, 103.9f, 80.0f),  // the same pixel: the largest single intensity stays
        Point(7.5f, 103.5f, 60.0f),  Point(-0.5f, 110.0f, 90.0f),  // left of the window
        Point(16.0f, 103.0f, 90.0f),  // right of it: never folded into the next row
        Point(3.0f, 99.0f, 90.0f),    // above it
        Point(3.0f, 140.0f, 90.0f),   // below it
        Point(nan, 110.0f, 90.0f),   Point(3.0f, nan, 90.0f),
    };
    run.CallbackHandler(points, static_cast<int>(std::size(points)));
    EXPECT_EQ(run.MaxAt(7, 3), 80.0f);
    EXPECT_EQ(run.MaxAt(0, 4), 0.0f);
    EXPECT_EQ(run.MaxAt(15, 3), 0.0f);
    EXPECT_EQ(run.MaxAt(3, 0), 0.0f);
}

TEST(IntensityCalibration, CoverageNeedsTwentyRowsInEveryColumn) {
    TempDir dir;
    CalculateIntensityCalibration run;
    // Before anything was collected: 0 % and no image.
    EXPECT_EQ(run.GetProgressInfo(dir.File("none.bmp").c_str(), true), 0.0);
    EXPECT_FALSE(std::filesystem::exists(dir.File("none.bmp")));

    run.Allocate(100, 60, 0, 0);
    std::vector<STRUCT_POINT> points;
    // Five points in every evaluated pixel except column 99, which gets them in only 19 rows.
    for (int r = 10; r < 60; ++r) {
        for (int c = 0; c < 100; ++c) {
            if (c == 99 && r >= 29) continue;
            for (int k = 0; k < 5; ++k)
                points.push_back(Point(static_cast<float>(c), static_cast<float>(r), 100.0f));
        }
    }
    run.CallbackHandler(points.data(), static_cast<int>(points.size()));
    EXPECT_EQ(run.GetProgressInfo(nullptr, true), 19.0);
    // The 20th row of column 99 lifts the limit: 99 % of the pixels of the other rows plus full rows.
    std::vector<STRUCT_POINT> more(5, Point(99.0f, 29.0f, 100.0f));
    run.CallbackHandler(more.data(), 5);
    const double expected = (20 * 100.0 + 30 * 99.0) / 50.0;
    EXPECT_NEAR(run.GetProgressInfo(dir.File("p.bmp").c_str(), true), expected, 1e-9);
    EXPECT_TRUE(std::filesystem::exists(dir.File("p.bmp")));
}

TEST(IntensityCalibration, ColumnsWithoutAFitTakeTheNearestOne) {
    CalculateIntensityCalibration run;
    run.Allocate(4, 50, 0, 0);
    std::vector<STRUCT_POINT> points;
    for (int r = 0; r < 50; ++r) {
        // Columns 0 and 3 follow 100 + r; column 1 saturates (210 and more), column 2 has no light.
        points.push_back(Point(0.0f, static_cast<float>(r), 100.0f + r));
        points.push_back(Point(1.0f, static_cast<float>(r), 220.0f));
        points.push_back(Point(3.0f, static_cast<float>(r), 100.0f + r));
    }
    run.CallbackHandler(points.data(), static_cast<int>(points.size()));
    run.Fit();
    const auto& polynomials = run.Polynomials();
    ASSERT_EQ(polynomials.size(), 4u);
    for (const auto& [column, k] : polynomials) EXPECT_EQ(k.size(), 5u) << column;
    EXPECT_EQ(polynomials.at(1), polynomials.at(0));
    EXPECT_EQ(polynomials.at(2), polynomials.at(3));
    // The fit is the line 100 + r; the normalised image reads 127 where the light was.
    EXPECT_NEAR(polynomials.at(0)[0], 100.0, 1e-6);
    EXPECT_NEAR(polynomials.at(0)[1], 1.0, 1e-6);
    EXPECT_NEAR(run.ResultAt(0, 25), 127.0f, 1e-3);

    // Nothing fitted anywhere: nothing to save.
    CalculateIntensityCalibration empty;
    empty.Allocate(4, 50, 0, 0);
    empty.Fit();
    TempDir dir;
    EXPECT_FALSE(empty.SaveResult(dir.File("x.bin").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir.File("x.bin")));
}

namespace {

// The intensities of the frames the profile callback saw.
struct Seen {
    std::mutex mutex;
    std::vector<STRUCT_POINT> points;
    std::atomic<int> frames{0};
};
Seen seen;

void OnProfile(char*, STRUCT_POINT* points, int* count, HEADER*) {
    std::lock_guard lock(seen.mutex);
    seen.points.insert(seen.points.end(), points, points + *count);
    ++seen.frames;
}

std::vector<STRUCT_POINT> Grab(char* id, int frames) {
    {
        std::lock_guard lock(seen.mutex);
        seen.points.clear();
    }
    seen.frames = 0;
    EXPECT_EQ(_SetProfileCallback(id, OnProfile), CS_SUCCESS);
    EXPECT_EQ(_StartGrabbing(id), CS_SUCCESS);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (seen.frames < frames && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(_StopGrabbing(id), CS_SUCCESS);
    EXPECT_EQ(_SetProfileCallback(id, nullptr), CS_SUCCESS);
    std::lock_guard lock(seen.mutex);
    return seen.points;
}

// Largest relative deviation from `target` of the mean intensity in blocks of 256 columns by 8 row
// bands: the noise of single points averages out, the shading of the optics does not.
double WorstBlock(const std::vector<STRUCT_POINT>& points, double target, int rows) {
    std::vector<double> sum(8 * 8, 0.0);
    std::vector<int> n(8 * 8, 0);
    for (const STRUCT_POINT& p : points) {
        const int bx = std::clamp(static_cast<int>(p.x) / 256, 0, 7);
        const int by = std::clamp(static_cast<int>(p.z) * 8 / rows, 0, 7);
        sum[by * 8 + bx] += p.intensity;
        ++n[by * 8 + bx];
    }
    double worst = 0.0;
    for (size_t i = 0; i < sum.size(); ++i) {
        if (n[i] < 50) continue;
        worst = std::max(worst, std::fabs(sum[i] / n[i] / target - 1.0));
    }
    return worst;
}

}  // namespace

TEST(IntensityCalibration, RecoversTheVignettingOfTheOptics) {
    SensorDescription sensor;
    sensor.extra = R"("scene": "sweep", "intensity_profile": true, )";
    TestWorld world(WorldJson({sensor}));
    ASSERT_TRUE(world.ok());
    int count = 1;
    char** ids = nullptr;
    ASSERT_EQ(_Open(&count, &ids, 2000), CS_SUCCESS);
    ASSERT_EQ(count, 1);
    char* id = ids[0];
    ASSERT_EQ(ConnectStatus(_Connect(id, nullptr), CS_SUCCESS), CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(id, "sensor_type", 2450), CS_SUCCESS);
    int rows = 0;
    ASSERT_EQ(_GetIntParameter(id, "image_height", &rows), CS_SUCCESS);

    TempDir dir;
    const double target = 1.2;
    ASSERT_EQ(_IntensityCalibrationStart(id, nullptr, nullptr, nullptr, true, target), CS_SUCCESS);
    // At least two sweeps of the plate through the range.
    std::this_thread::sleep_for(kSlowBuild ? 8s : 4s);
    const std::string preview = dir.File("preview.bmp");
    const double coverage = _IntensityCalibrationProgress(id, const_cast<char*>(preview.c_str()));
    EXPECT_GE(coverage, 0.0);
    EXPECT_LE(coverage, 100.0);
    std::printf("coverage %.1f %%\n", coverage);
    EXPECT_TRUE(std::filesystem::exists(preview));
    const std::string result = dir.File("result.bmp");
    _IntensityCalibrationStop(id, const_cast<char*>(result.c_str()));
    EXPECT_TRUE(std::filesystem::exists(result));
    // YOXA_KEEP_IMAGES=<folder> keeps the pictures of the run for a look.
    if (const char* keep = std::getenv("YOXA_KEEP_IMAGES")) {
        for (const std::string& image : {preview, result})
            std::filesystem::copy_file(image,
                                       std::filesystem::path(keep) / std::filesystem::path(image).filename(),
                                       std::filesystem::copy_options::overwrite_existing);
    }
    const std::string file = dir.File("intensity.bin");
    ASSERT_EQ(_IntensityCalibrationSave(id, const_cast<char*>(file.c_str())), 1);

    // Uncorrected, the edges read well below the middle.
    const std::vector<STRUCT_POINT> raw = Grab(id, 400);
    ASSERT_FALSE(raw.empty());
    double middle = 0.0;
    int inMiddle = 0;
    for (const STRUCT_POINT& p : raw) {
        if (std::fabs(p.x - 1024.0f) < 64.0f && std::fabs(p.z - rows / 2.0f) < rows / 8.0f) {
            middle += p.intensity;
            ++inMiddle;
        }
    }
    ASSERT_GT(inMiddle, 0);
    middle /= inMiddle;
    const double before = WorstBlock(raw, middle, rows);
    EXPECT_GT(before, 0.15) << "the optics should dim the edges";

    ASSERT_EQ(_SetStringParameter(id, "sensor_intensity_calibration_file", const_cast<char*>(file.c_str())),
              CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(id, "intensity_correction_enable", 1), CS_SUCCESS);
    const std::vector<STRUCT_POINT> corrected = Grab(id, 400);
    ASSERT_FALSE(corrected.empty());
    const double after = WorstBlock(corrected, 127.0 * target, rows);
    EXPECT_LT(after, 0.03);
    std::printf("largest block deviation: %.1f %% before, %.2f %% after correction\n", 100 * before,
                100 * after);
    _Close();
}
