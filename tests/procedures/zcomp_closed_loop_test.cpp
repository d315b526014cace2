// The Z-compensation calibration closed through the public interface: a simulated sensor looks at
// reflectance stripes whose edges carry a false height of a strength that changes with the height and
// the column. The run measures it at three target heights, saves the file, and the file, loaded and
// switched on, takes the false height away at a fourth height: along the lines (X) and across them (Y).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SlowBuild.h"
#include "TempDir.h"
#include "TestWorld.h"
#include "Worlds.h"
#include "yoxa/yoxa.h"
#include "yoxasim.h"

namespace {

using namespace std::chrono_literals;

// Both sensors: stripes at 200 um with 40 um ramps, whose K grows by half per millimetre of height and
// by a fifth per 1000 columns. Along x darker stripes keep the intensities below saturation at the
// run's pulse width; the ramps keep each edge's intensities rising through the noise, so that where
// the sensor shows a false height the library also sees an edge.
const SensorDescription kAlongX = {
    .mac = "00:1f:0a:00:14:01",
    .ip = "192.168.1.71",
    .extra =
        R"("scene": "stripes", "frame_rate": 300, "stripes_dark": 0.1, "stripes_bright": 0.25, "stripes_ramp": 40,
                "stripes_k1": 40, "stripes_k2": 30, "stripes_k_height": 0.5, "stripes_k_column": 0.2, )"};
const SensorDescription kAlongY = {
    .mac = "00:1f:0a:00:14:02",
    .ip = "192.168.1.72",
    .extra = R"("scene": "stripes", "frame_rate": 300, "stripes_direction": "y", "stripes_ramp": 40,
                "stripes_k1": 400, "stripes_k2": 300, "stripes_k_height": 0.5, "stripes_k_column": 0.2,
                "encoder_counts_per_frame": 2, )"};
char kXId[] = "0:1f:a:0:14:1";
char kYId[] = "0:1f:a:0:14:2";
constexpr double kSurface = 200.0;
constexpr int kSensorType = 2450;

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + (kSlowBuild ? 4 * limit : limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct Recorded {
    std::mutex mutex;
    std::vector<std::vector<float>> z, intensity;  // lines, or the rows of batches
    std::vector<std::vector<int32_t>> encoders;    // of the rows of batches
    void Clear() {
        std::lock_guard lock(mutex);
        z.clear();
        intensity.clear();
        encoders.clear();
    }
    size_t Count() {
        std::lock_guard lock(mutex);
        return z.size();
    }
};
Recorded& Store() {
    static Recorded r;
    return r;
}

void OnLine(char*, int, float* z, float* intensity, int width, double, HEADER*) {
    std::lock_guard lock(Store().mutex);
    Store().z.emplace_back(z, z + width);
    Store().intensity.emplace_back(intensity, intensity + width);
}

// A batch is kept as its columns, each a sequence of rows.
void OnBatch(char*, int, float* z, float* intensity, int width, int height, double, HEADER* headers) {
    std::lock_guard lock(Store().mutex);
    std::vector<int32_t> encoders;
    for (int r = 0; r < height; ++r) encoders.push_back(headers[r].encoder);
    for (int c = 0; c < width; c += 32) {
        std::vector<float> zs, is;
        for (int r = 0; r < height; ++r) {
            zs.push_back(z[static_cast<size_t>(r) * width + c]);
            is.push_back(intensity[static_cast<size_t>(r) * width + c]);
        }
        Store().z.push_back(std::move(zs));
        Store().intensity.push_back(std::move(is));
        Store().encoders.push_back(encoders);
    }
}

// Mean deviation from the surface where the intensity rises and where it falls, found from the
// intensities alone: a sample strictly between its neighbours with a relative step beyond `least`.
struct EdgeBias {
    double rising = 0.0, falling = 0.0;
    int risingCount = 0, fallingCount = 0;
};
// The bias before compensation shows the scene's false steps; after it, the edges are flat.
void ExpectBiasRemoved(const char* axis, const EdgeBias& before, const EdgeBias& after, double leastFalling) {
    std::printf("%s rising %.2f -> %.2f um (%d edges), falling %+.2f -> %+.2f um (%d edges)\n", axis,
                before.rising, after.rising, after.risingCount, before.falling, after.falling,
                after.fallingCount);
    EXPECT_GT(after.risingCount, 100);
    EXPECT_GT(after.fallingCount, 100);
    EXPECT_LT(before.rising, -3.0) << "the scene shows its false steps";
    EXPECT_GT(before.falling, leastFalling);
    EXPECT_LT(std::fabs(after.rising), 0.5);
    EXPECT_LT(std::fabs(after.falling), 0.5);
}

EdgeBias MeasureEdges(double surface, double least) {
    std::lock_guard lock(Store().mutex);
    EdgeBias b;
    for (size_t k = 0; k < Store().z.size(); ++k) {
        const std::vector<float>& z = Store().z[k];
        const std::vector<float>& v = Store().intensity[k];
        for (size_t i = 1; i + 1 < z.size(); ++i) {
            if (!(z[i] <= 9999998.0f) || !(v[i - 1] > 1.0f) || !(v[i + 1] > 1.0f)) continue;
            const double d = (v[i + 1] - v[i - 1]) / (v[i + 1] + v[i - 1]);
            const bool monotone =
                (v[i - 1] < v[i] && v[i] < v[i + 1]) || (v[i - 1] > v[i] && v[i] > v[i + 1]);
            if (!monotone || std::fabs(d) < least) continue;
            if (d > 0) {
                b.rising += z[i] - surface;
                ++b.risingCount;
            } else {
                b.falling += z[i] - surface;
                ++b.fallingCount;
            }
        }
    }
    if (b.risingCount > 0) b.rising /= b.risingCount;
    if (b.fallingCount > 0) b.falling /= b.fallingCount;
    return b;
}

// The same across lines at the frames the scene's geometry puts on an edge: frames 10 um apart (two
// encoder counts each), a period of 400 um with 40 um ramps centred on 200 (rising) and 0 (falling), so
// the frames at 190, 200 and 210 um and at 390, 0 and 10 um lie strictly inside a ramp.
EdgeBias MeasureRows(double surface) {
    std::lock_guard lock(Store().mutex);
    EdgeBias b;
    for (size_t k = 0; k < Store().z.size(); ++k) {
        const std::vector<float>& z = Store().z[k];
        for (size_t i = 0; i < z.size(); ++i) {
            const int32_t encoder = Store().encoders[k][i];
            if (encoder == 0 || !(z[i] <= 9999998.0f)) continue;  // a row without a line
            const int u = (encoder / 2 % 40) * 10;
            if (u >= 190 && u <= 210) {
                b.rising += z[i] - surface;
                ++b.risingCount;
            } else if (u >= 390 || u <= 10) {
                b.falling += z[i] - surface;
                ++b.fallingCount;
            }
        }
    }
    if (b.risingCount > 0) b.rising /= b.risingCount;
    if (b.fallingCount > 0) b.falling /= b.fallingCount;
    return b;
}

class ZCompensationLoop : public testing::Test {
protected:
    static void SetUpTestSuite() {
        world = std::make_unique<TestWorld>(WorldJson({kAlongX, kAlongY}));
        ASSERT_TRUE(world->ok());
        int count = 2;
        char** ids = nullptr;
        ASSERT_EQ(_Open(&count, &ids, 500), CS_SUCCESS);
        ASSERT_EQ(count, 2);
        for (char* id : {kXId, kYId}) ASSERT_EQ(ConnectStatus(_Connect(id, nullptr), CS_SUCCESS), CS_SUCCESS);
    }
    static void TearDownTestSuite() {
        _Close();
        world.reset();
    }

    // The sensor's true calibration as its files, and micrometres.
    static void Prepare(const SensorDescription& sensor, char* id, const TempDir& dir) {
        const std::string x = dir.File(std::string(id) + "-x.dat"), z = dir.File(std::string(id) + "-z.dat");
        ASSERT_EQ(
            yoxasimWriteCalibrationFiles(sensor.mac.c_str(), x.c_str(), z.c_str(), kSensorType, 0, 2048), 0);
        ASSERT_EQ(_SetStringParameter(id, "sensor_x_calibration_file", const_cast<char*>(x.c_str())),
                  CS_SUCCESS);
        ASSERT_EQ(_SetStringParameter(id, "sensor_calibration_file", const_cast<char*>(z.c_str())),
                  CS_SUCCESS);
        ASSERT_EQ(_SetIntParameter(id, "peak_y_unit", 1), CS_SUCCESS);
        ASSERT_EQ(_SetIntParameter(id, "peak_x_unit", 1), CS_SUCCESS);
    }

    // Three levels with the target at -500, 0 and +500 um from its place.
    static void Calibrate(const SensorDescription& sensor, char* id, int yDirection,
                          const std::string& file) {
        const double shifts[] = {0.0, -500.0, 500.0};
        for (size_t level = 0; level < std::size(shifts); ++level) {
            ASSERT_EQ(yoxasimMoveTarget(sensor.mac.c_str(), shifts[level]), 0);
            if (level == 0) {
                ASSERT_EQ(_ZCompensationCalibrationStart(id, yDirection), CS_SUCCESS);
            } else {
                _ZCompensationCalibrationStartNewLevel(id, yDirection);
            }
            ASSERT_TRUE(
                WaitUntil([&] { return _ZCompensationCalibrationGetStatus(id) != ZCOMP_COLLECTING; }, 60s));
            ASSERT_EQ(_ZCompensationCalibrationGetStatus(id), ZCOMP_LEVEL_ADDED) << "level " << level;
        }
        double levels[4] = {};
        int xCount = -1, yCount = -1;
        double* mine = levels;
        const std::string bmp = file + ".progress.bmp";
        _ZCompensationCalibrationProgress(id, const_cast<char*>(bmp.c_str()), yDirection ? nullptr : mine,
                                          yDirection ? 0 : 4, &xCount, yDirection ? mine : nullptr,
                                          yDirection ? 4 : 0, &yCount);
        EXPECT_EQ(yDirection ? yCount : xCount, 3);
        EXPECT_EQ(yDirection ? xCount : yCount, 0);
        for (size_t level = 0; level < std::size(shifts); ++level)
            EXPECT_NEAR(levels[level], kSurface + shifts[level], 3.0) << "level " << level;
        const std::string k1 = file + ".k1.bmp", k2 = file + ".k2.bmp";
        EXPECT_EQ(_ZCompensationCalibrationVisualizeCurrent(id, yDirection, const_cast<char*>(k1.c_str()),
                                                            const_cast<char*>(k2.c_str())),
                  1);
        ASSERT_EQ(_ZCompensationCalibrationSave(id, const_cast<char*>(file.c_str())), 1);
        // YOXA_KEEP_IMAGES=<folder> keeps the pictures of the run for a look.
        if (const char* keep = std::getenv("YOXA_KEEP_IMAGES")) {
            for (const std::string& image : {bmp, k1, k2, file})
                std::filesystem::copy_file(
                    image, std::filesystem::path(keep) / std::filesystem::path(image).filename(),
                    std::filesystem::copy_options::overwrite_existing);
        }
    }

    static void Grab(char* id, size_t count) {
        Store().Clear();
        ASSERT_EQ(_StartGrabbing(id), CS_SUCCESS);
        const bool enough = WaitUntil([&] { return Store().Count() >= count; }, 30s);
        _StopGrabbing(id);
        ASSERT_TRUE(enough);
    }

    static std::unique_ptr<TestWorld> world;
};
std::unique_ptr<TestWorld> ZCompensationLoop::world;

// Before any run: an unknown camera and a camera without a run answer 0 (the start of an unknown one
// 11); a start whose batch handler cannot be registered (no batch length across the lines) fails with
// status 0 and leaves the sensor idle, and a save then writes a file without levels.
TEST_F(ZCompensationLoop, AnswersWithoutALevel) {
    char unknown[] = "1:2:3:4:5:6";
    TempDir dir;
    std::string file = dir.File("none.zCompensation"), k1 = dir.File("k1.bmp");
    double levels[2] = {-1.0, -1.0};
    struct Case {
        const char* name;
        char* id;
    };
    for (const Case& c : {Case{"unknown camera", unknown}, Case{"no run yet", kYId}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_ZCompensationCalibrationGetStatus(c.id), ZCOMP_IDLE);
        EXPECT_EQ(_ZCompensationCalibrationRemoveLatest(c.id, 1), 0);
        EXPECT_EQ(_ZCompensationCalibrationSave(c.id, file.data()), 0);
        EXPECT_EQ(_ZCompensationCalibrationVisualizeCurrent(c.id, 1, k1.data(), nullptr), 0);
        int xCount = -1, yCount = -1;
        _ZCompensationCalibrationProgress(c.id, nullptr, levels, 2, &xCount, levels, 2, &yCount);
        EXPECT_EQ(xCount, -1);
        EXPECT_EQ(yCount, -1);
        _ZCompensationCalibrationStartNewLevel(c.id, 1);
        EXPECT_EQ(_ZCompensationCalibrationGetStatus(c.id), ZCOMP_IDLE);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(_ZCompensationCalibrationStart(unknown, 1), CS_UNKNOWN_CAMERA);

    ASSERT_EQ(_SetIntParameter(kYId, "batch_length", 0), CS_SUCCESS);
    ASSERT_EQ(_ZCompensationCalibrationStart(kYId, 1), CS_SUCCESS);
    EXPECT_EQ(_ZCompensationCalibrationGetStatus(kYId), ZCOMP_IDLE);
    int grabbing = -1;
    ASSERT_EQ(_GetIntParameter(kYId, "grabbing", &grabbing), CS_SUCCESS);
    EXPECT_EQ(grabbing, 0);
    int xCount = -1, yCount = -1;
    _ZCompensationCalibrationProgress(kYId, nullptr, levels, 2, &xCount, levels, 2, &yCount);
    EXPECT_EQ(xCount, 0);
    EXPECT_EQ(yCount, 0);
    EXPECT_EQ(_ZCompensationCalibrationSave(kYId, file.data()), 1);
    EXPECT_EQ(std::filesystem::file_size(file), 64u) << "the header and two empty blocks";
    EXPECT_EQ(_ZCompensationCalibrationVisualizeCurrent(kYId, 1, k1.data(), nullptr), 1) << "nothing to draw";
    EXPECT_FALSE(std::filesystem::exists(k1));
}

TEST_F(ZCompensationLoop, AlongTheLinesTheSavedModelRemovesTheEdgeBias) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(Prepare(kAlongX, kXId, dir));
    const std::string file = dir.File("x.zCompensation");
    ASSERT_NO_FATAL_FAILURE(Calibrate(kAlongX, kXId, 0, file));

    // A height between the levels.
    ASSERT_EQ(yoxasimMoveTarget(kAlongX.mac.c_str(), 250.0), 0);
    const double surface = kSurface + 250.0;
    ASSERT_EQ(_SetLineCallback(kXId, 0, OnLine), CS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Grab(kXId, 50));
    const EdgeBias before = MeasureEdges(surface, 0.05);
    ASSERT_EQ(_SetStringParameter(kXId, "sensor_z_compensation_file", const_cast<char*>(file.c_str())),
              CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(kXId, "z_compensation_x_direction", 1), CS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Grab(kXId, 50));
    const EdgeBias after = MeasureEdges(surface, 0.05);
    _SetIntParameter(kXId, "z_compensation_x_direction", 0);
    _SetLineCallback(kXId, 0, nullptr);
    ExpectBiasRemoved("X", before, after, 3.0);
}

TEST_F(ZCompensationLoop, AcrossTheLinesTheSavedModelRemovesTheEdgeBias) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(Prepare(kAlongY, kYId, dir));
    // Two encoder counts per frame of 10 um: a pulse of four counts is 20 um.
    ASSERT_EQ(_SetFloatParameter(kYId, "encoder_pulse_width", 20.0f), CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(kYId, "batch_length", 800), CS_SUCCESS);
    const std::string file = dir.File("y.zCompensation");
    ASSERT_NO_FATAL_FAILURE(Calibrate(kAlongY, kYId, 1, file));

    ASSERT_EQ(yoxasimMoveTarget(kAlongY.mac.c_str(), 250.0), 0);
    const double surface = kSurface + 250.0;
    ASSERT_EQ(_SetIntParameter(kYId, "batch_length", 200), CS_SUCCESS);
    ASSERT_EQ(_SetBatchCallback(kYId, 0, OnBatch), CS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Grab(kYId, 128));
    const EdgeBias before = MeasureRows(surface);
    ASSERT_EQ(_SetStringParameter(kYId, "sensor_z_compensation_file", const_cast<char*>(file.c_str())),
              CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(kYId, "z_compensation_y_direction", 1), CS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Grab(kYId, 128));
    const EdgeBias after = MeasureRows(surface);
    _SetIntParameter(kYId, "z_compensation_y_direction", 0);
    _SetBatchCallback(kYId, 0, nullptr);
    ExpectBiasRemoved("Y", before, after, 2.5);
}

}  // namespace
