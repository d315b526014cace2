// Micrometres end to end: simulated sensors grab their scenes, the SDK converts with the simulator's
// true calibration (selected through the string parameters) and the point cloud must match the scene.
// Also the unit and calibration switches on a connected camera, the client's conversion operations,
// refused calibration files, and the temperature drift correction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "SlowBuild.h"
#include "TempDir.h"
#include "TestWorld.h"
#include "Worlds.h"
#include "api/Globals.h"
#include "calibration/EvaluateIntensity.h"
#include "calibration/TemperatureReader.h"
#include "calibration/ZCalibration.h"
#include "reception/ImageReception.h"
#include "yoxa/yoxa.h"
#include "yoxasim.h"

namespace {

using namespace std::chrono_literals;

struct Point {
    float x, z, intensity;
    uint32_t encoder;
};

std::mutex mutex;
std::vector<std::vector<Point>> frames;

void Record(STRUCT_POINT* points, int count, uint32_t encoder) {
    std::vector<Point> frame;
    for (int i = 0; i < count; ++i) frame.push_back({points[i].x, points[i].z, points[i].intensity, encoder});
    std::lock_guard lock(mutex);
    frames.push_back(std::move(frame));
}
void OnCloud(char*, STRUCT_POINT* points, int* count, int*, double*, unsigned*) {
    Record(points, *count, 0);
}
void OnProfile(char*, STRUCT_POINT* points, int* count, HEADER* header) {
    Record(points, *count, header->encoder);
}

const SensorDescription kMirror = {
    .model = "QVCAM_V2",
    .mac = "00:1f:0a:00:11:01",
    .ip = "192.168.1.51",
    .firmware = "4.9 (2)",
    .extra = R"("scene": "mirror", "frame_rate": 500, "intensity_profile": true, )"};
const SensorDescription kSteps = {.model = "QVCAM_V2",
                                  .mac = "00:1f:0a:00:11:02",
                                  .ip = "192.168.1.52",
                                  .firmware = "4.9 (2)",
                                  .extra = R"("scene": "steps", "frame_rate": 500, )"};
const char* kMirrorId = "0:1f:a:0:11:1";
const char* kStepsId = "0:1f:a:0:11:2";

char* C(const char* s) {
    return const_cast<char*>(s);
}

class Metric : public testing::Test {
protected:
    static void SetUpTestSuite() {
        log = std::make_unique<LogCapture>();
        world = std::make_unique<TestWorld>(WorldJson({kMirror, kSteps}));
        int count = 2;
        char** ids = nullptr;
        ASSERT_EQ(_Open(&count, &ids, 200), CS_SUCCESS);
        ASSERT_EQ(ConnectStatus(_Connect(C(kMirrorId), nullptr), CS_SUCCESS), CS_SUCCESS);
        ASSERT_EQ(ConnectStatus(_Connect(C(kStepsId), nullptr), CS_SUCCESS), CS_SUCCESS);
        dir = std::make_unique<TempDir>();
    }
    static void TearDownTestSuite() {
        _Close();
        dir.reset();
        world.reset();
        log.reset();
        TestWorld reset;
    }

    static CamProperties& Camera(const char* id) {
        auto* reception = dynamic_cast<CImageReception*>(g_ImageReception);
        int index = -1;
        EXPECT_EQ(reception->GetCameraIndex(id, &index), CS_SUCCESS);
        return *reception->GetCameraProperties(index);
    }

    // The simulator's true tables, selected through the string parameters. The files name no sensor
    // type unless one is given, which is then appended as the file's type line.
    static void LoadTrueTables(const char* mac, const char* id, int sensorType = -1) {
        const std::string x = dir->File(std::string(id) + "-x.dat"),
                          z = dir->File(std::string(id) + "-z.dat");
        ASSERT_EQ(yoxasimWriteCalibrationFiles(mac, x.c_str(), z.c_str(), -1, 0, 2048), 0);
        if (sensorType != -1) {
            for (const std::string& path : {x, z}) {
                std::ofstream(path, std::ios::app) << sensorType << "\n";
            }
        }
        ASSERT_EQ(_SetStringParameter(C(id), "sensor_x_calibration_file", C(x.c_str())), CS_SUCCESS);
        ASSERT_EQ(_SetStringParameter(C(id), "sensor_calibration_file", C(z.c_str())), CS_SUCCESS);
        char loaded[1024] = {};
        ASSERT_EQ(_GetStringParameter(C(id), "sensor_calibration_file", loaded), CS_SUCCESS);
        ASSERT_EQ(std::string(loaded), z);
    }

    static std::vector<std::vector<Point>> Grab(const char* id, size_t count, bool profile) {
        {
            std::lock_guard lock(mutex);
            frames.clear();
        }
        if (profile) {
            EXPECT_EQ(_SetProfileCallback(C(id), OnProfile), CS_SUCCESS);
        } else {
            EXPECT_EQ(_SetPointCloudCallback(C(id), OnCloud), CS_SUCCESS);
        }
        EXPECT_EQ(_StartGrabbing(C(id)), CS_SUCCESS);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (frames.size() >= count) break;
            }
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(_StopGrabbing(C(id)), CS_SUCCESS);
        EXPECT_EQ(_SetProfileCallback(C(id), nullptr), CS_SUCCESS);
        EXPECT_EQ(_SetPointCloudCallback(C(id), nullptr), CS_SUCCESS);
        std::lock_guard lock(mutex);
        return frames;
    }

    static std::unique_ptr<LogCapture> log;
    static std::unique_ptr<TestWorld> world;
    static std::unique_ptr<TempDir> dir;
};
std::unique_ptr<LogCapture> Metric::log;
std::unique_ptr<TestWorld> Metric::world;
std::unique_ptr<TempDir> Metric::dir;

TEST_F(Metric, SwitchesRefusedWithoutModelsKeepTheirSetting) {
    struct Case {
        const char* name;
        int value;
        int status;
    } cases[] = {
        {"peak_y_unit", 2, CS_OUT_OF_RANGE},
        {"peak_y_unit", 1, CS_NOT_AVAILABLE},
        {"peak_x_unit", 1, CS_NOT_AVAILABLE},
        {"intensity_correction_enable", 1, CS_NOT_AVAILABLE},
        {"z_compensation_y_direction", 1, CS_NOT_AVAILABLE},
        {"z_compensation_x_direction", 1, CS_NOT_AVAILABLE},
        {"z_compensation_offset", 1, CS_NOT_AVAILABLE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_SetIntParameter(C(kStepsId), c.name, c.value), c.status) << c.name;
        int value = -1;
        EXPECT_EQ(_GetIntParameter(C(kStepsId), c.name, &value), CS_SUCCESS) << c.name;
        EXPECT_EQ(value, 0) << c.name << " must keep its setting";
    }
    float x = 10, z = 1400;
    EXPECT_EQ(_ConvertPixelsToMicrometers(C(kStepsId), &x, &z), CS_OUT_OF_RANGE);
    EXPECT_EQ(g_ImageReception->ConvertPixelsToMicrometers(C("nope"), &x, &z), CS_OUT_OF_RANGE)
        << "the range is checked before the camera";
    z = 10;
    EXPECT_EQ(_ConvertPixelsToMicrometers(C(kStepsId), &x, &z), CS_NOT_AVAILABLE);
    EXPECT_EQ(_ConvertMicrometersToPixels(C(kStepsId), &x, &z), CS_NOT_AVAILABLE);
    EXPECT_EQ(_ConvertZToPixels(C(kStepsId), 10, &z), CS_NOT_AVAILABLE);
}

TEST_F(Metric, MirrorInMicrometresThroughAPointCloudCallbackOnly) {
    LoadTrueTables("00:1f:0a:00:11:01", kMirrorId);
    ASSERT_EQ(_SetIntParameter(C(kMirrorId), "peak_y_unit", 1), CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(C(kMirrorId), "peak_x_unit", 1), CS_SUCCESS);
    const auto got = Grab(kMirrorId, 20, false);
    ASSERT_GE(got.size(), 20u);
    double worst = 0;
    float minX = 1e9f, maxX = -1e9f;
    for (const auto& frame : got) {
        EXPECT_GT(frame.size(), 2000u);
        for (const Point& p : frame) {
            worst = std::max(worst, std::fabs(p.z - (0.04 * p.x + 300.0)));
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
        }
    }
    EXPECT_LT(worst, 0.5) << "height against the scene z = 0.04 x + 300";
    // 2048 columns of about 5.5 µm about the middle column.
    EXPECT_NEAR(minX, -5632, 80);
    EXPECT_NEAR(maxX, 5632, 80);
    ASSERT_EQ(_SetIntParameter(C(kMirrorId), "peak_x_unit", 0), CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(C(kMirrorId), "peak_y_unit", 0), CS_SUCCESS);
}

// Points of the steps scene that are not where the scene is (µm), with the number of points and of
// points at a step's wall.
// Lateral positions count from x0, the origin sensor detection chose (the scene's 0 before it ran).
int StepsMismatches(const std::vector<std::vector<Point>>& got, int* total, int* walls, float x0 = 0.0f) {
    // The scene: seven steps of 1.5 mm; bars of 1 mm raise them by 150 µm every 2 mm along y.
    auto height = [](double x, uint32_t encoder) {
        const int step = std::clamp(static_cast<int>(std::floor((x + 5250.0) / 1500.0)), 0, 6);
        const double y = static_cast<double>(encoder % 200) * 10.0;
        return -900.0 + 300.0 * step + (y < 1000.0 ? 150.0 : 0.0);
    };
    int bad = 0;
    for (const auto& frame : got) {
        for (Point p : frame) {
            p.x += x0;
            ++*total;
            // Within 1 µm laterally of a place whose height is within 0.5 µm.
            bool ok = false;
            for (double dx : {0.0, -1.0, 1.0}) ok = ok || std::fabs(p.z - height(p.x + dx, p.encoder)) < 0.5;
            // A column whose line of sight meets a step's wall has no single true position: the
            // sensor places it a few micrometres off (its lateral scale depends on the row). There
            // the height must be one of the two steps'.
            const double below = height(p.x - 6.0, p.encoder), above = height(p.x + 6.0, p.encoder);
            if (!ok && below != above) ok = std::fabs(p.z - below) < 0.5 || std::fabs(p.z - above) < 0.5;
            if (ok && below != above) ++*walls;
            if (!ok && bad++ < 5) ADD_FAILURE() << "x " << p.x << " z " << p.z << " encoder " << p.encoder;
        }
    }
    return bad;
}

TEST_F(Metric, StepsInMicrometres) {
    LoadTrueTables("00:1f:0a:00:11:02", kStepsId);
    ASSERT_EQ(_SetIntParameter(C(kStepsId), "peak_y_unit", 1), CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(C(kStepsId), "peak_x_unit", 1), CS_SUCCESS);
    const auto got = Grab(kStepsId, 30, true);
    ASSERT_GE(got.size(), 30u);
    int total = 0, walls = 0;
    // Registering the profile callback builds line processors, which runs sensor detection.
    EXPECT_EQ(StepsMismatches(got, &total, &walls, Camera(kStepsId).flip_x_x0), 0);
    EXPECT_GT(total, 30 * 1500);
    EXPECT_LT(walls, 30 * 20) << "only the columns at the walls";
    ASSERT_EQ(_SetIntParameter(C(kStepsId), "peak_x_unit", 0), CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(C(kStepsId), "peak_y_unit", 0), CS_SUCCESS);
}

TEST_F(Metric, ClientConversionsRoundTrip) {
    LoadTrueTables("00:1f:0a:00:11:02", kStepsId);
    const float columns[] = {0, 17, 1024, 2047};
    const float rows[] = {1.5f, 300.25f, 543.75f, 1080.125f};
    for (float c : columns) {
        for (float r : rows) {
            float x = c, z = r;
            ASSERT_EQ(_ConvertPixelsToMicrometers(C(kStepsId), &x, &z), CS_SUCCESS);
            float height = z;
            ASSERT_EQ(_ConvertMicrometersToPixels(C(kStepsId), &x, &z), CS_SUCCESS);
            EXPECT_EQ(x, c);
            EXPECT_NEAR(z, r, 1e-3) << c << ", " << r;
            ASSERT_EQ(_ConvertZToPixels(C(kStepsId), static_cast<int>(c), &height), CS_SUCCESS);
            EXPECT_NEAR(height, r, 1e-3) << c << ", " << r;
        }
    }
    float x = NAN, z = 0;
    EXPECT_EQ(_ConvertMicrometersToPixels(C(kStepsId), &x, &z), CS_CALIBRATION_INVALID);
    z = 1e7f;
    EXPECT_EQ(_ConvertZToPixels(C(kStepsId), 100, &z), CS_CALIBRATION_INVALID);
}

TEST_F(Metric, IntensityCorrectionFlattensTheOptics) {
    const std::string path = dir->File("mirror.intensity");
    // The file names the camera's sensor type, which a loaded X calibration may have set.
    int type = -1;
    ASSERT_EQ(_GetIntParameter(C(kMirrorId), "sensor_type", &type), CS_SUCCESS);
    ASSERT_EQ(yoxasimWriteIntensityCalibration("00:1f:0a:00:11:01", path.c_str(), type), 0);
    ASSERT_EQ(_SetStringParameter(C(kMirrorId), "sensor_intensity_calibration_file", C(path.c_str())),
              CS_SUCCESS);
    ASSERT_TRUE(Camera(kMirrorId).intensityCalibration.Get()->IsValid());
    auto spread = [](const std::vector<std::vector<Point>>& got) {
        double sum = 0, sum2 = 0, n = 0;
        for (const auto& frame : got)
            for (const Point& p : frame) {
                sum += p.intensity;
                sum2 += static_cast<double>(p.intensity) * p.intensity;
                n += 1;
            }
        const double mean = sum / n;
        return std::sqrt(std::max(sum2 / n - mean * mean, 0.0)) / mean;
    };
    const double raw = spread(Grab(kMirrorId, 10, false));
    ASSERT_EQ(_SetIntParameter(C(kMirrorId), "intensity_correction_enable", 1), CS_SUCCESS);
    const double corrected = spread(Grab(kMirrorId, 10, false));
    EXPECT_GT(raw, 0.05) << "the optics dim the edges";
    EXPECT_LT(corrected, 0.03) << "flat within the 2 % noise";
    ASSERT_EQ(_SetIntParameter(C(kMirrorId), "intensity_correction_enable", 0), CS_SUCCESS);
}

// A refused file leaves the loaded calibration in effect: the steps still arrive in micrometres.
TEST_F(Metric, RefusedCalibrationFilesKeepTheLoadedOne) {
    LoadTrueTables("00:1f:0a:00:11:02", kStepsId);
    const std::string good = dir->File(std::string(kStepsId) + "-z.dat");
    const std::string table = TempDir::Read(good);
    std::string unparsable;
    std::string unparsableX;
    for (int i = 0; i < 2048; ++i) {
        unparsable += std::to_string(i) + ";abc;1;2\n";
        if (i < 1088) unparsableX += std::to_string(i) + ";1;abc;2\n";
    }
    const std::string longPath(1024, 'a');
    const std::string otherSensor = table + "2450\n11:22:33:44:55:66\n";
    const struct {
        const char* name;
        std::string path;
        int status;
    } cases[] = {
        {"sensor_calibration_file", dir->Write("unparsable.dat", unparsable), CS_CALIBRATION_INVALID},
        {"sensor_calibration_file", dir->Write("short.dat", table.substr(0, table.size() / 2)),
         CS_CALIBRATION_INVALID},
        {"sensor_calibration_file", dir->Write("other.dat", otherSensor), CS_CALIBRATION_OTHER_SENSOR},
        {"sensor_calibration_file", dir->File("missing.dat"), CS_FILE_OPEN_FAILED},
        {"sensor_calibration_file", longPath, CS_OUT_OF_RANGE},
        {"sensor_x_calibration_file", dir->Write("unparsable-x.dat", unparsableX), CS_CALIBRATION_INVALID},
        {"sensor_x_calibration_file", longPath, CS_OUT_OF_RANGE},
        {"sensor_intensity_calibration_file", dir->Write("bad.intensity", "not an intensity file"),
         CS_CALIBRATION_INVALID},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_SetStringParameter(C(kStepsId), c.name, C(c.path.c_str())), c.status)
            << c.name << " " << c.path;
    }
    EXPECT_EQ(_SetStringParameter(C(kStepsId), "sensor_intensity_calibration_file", nullptr),
              CS_CALIBRATION_INVALID);
    EXPECT_EQ(_SetStringParameter(C(kStepsId), "sensor_z_compensation_file", nullptr),
              CS_CALIBRATION_INVALID);
    char loaded[1024] = {};
    ASSERT_EQ(_GetStringParameter(C(kStepsId), "sensor_calibration_file", loaded), CS_SUCCESS);
    EXPECT_EQ(std::string(loaded), good);

    ASSERT_EQ(_SetIntParameter(C(kStepsId), "peak_y_unit", 1), CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(C(kStepsId), "peak_x_unit", 1), CS_SUCCESS);
    // Not while grabbing: the workers convert with the table's window.
    ASSERT_EQ(_SetProfileCallback(C(kStepsId), OnProfile), CS_SUCCESS);
    ASSERT_EQ(_StartGrabbing(C(kStepsId)), CS_SUCCESS);
    EXPECT_EQ(_SetStringParameter(C(kStepsId), "sensor_calibration_file", C(good.c_str())), CS_NOT_ALLOWED);
    ASSERT_EQ(_StopGrabbing(C(kStepsId)), CS_SUCCESS);
    ASSERT_EQ(_SetProfileCallback(C(kStepsId), nullptr), CS_SUCCESS);
    const auto got = Grab(kStepsId, 5, true);
    ASSERT_GE(got.size(), 5u);
    int total = 0, walls = 0;
    EXPECT_EQ(StepsMismatches(got, &total, &walls, Camera(kStepsId).flip_x_x0), 0);
    EXPECT_GT(total, 5 * 1500);

    // A null path unloads; the unit then has no table to stand on.
    ASSERT_EQ(_SetIntParameter(C(kStepsId), "peak_y_unit", 0), CS_SUCCESS);
    EXPECT_EQ(_SetStringParameter(C(kStepsId), "sensor_calibration_file", nullptr), CS_SUCCESS);
    std::strcpy(loaded, "untouched");
    ASSERT_EQ(_GetStringParameter(C(kStepsId), "sensor_calibration_file", loaded), CS_SUCCESS);
    EXPECT_STREQ(loaded, "");
    EXPECT_EQ(_SetIntParameter(C(kStepsId), "peak_y_unit", 1), CS_NOT_AVAILABLE);
    ASSERT_EQ(_SetIntParameter(C(kStepsId), "peak_x_unit", 0), CS_SUCCESS);
}

// The mirror's heights move with its temperature (2 µm per degree); with the matching drift model the
// library's reader follows the temperature and the heights stay on the scene.
TEST_F(Metric, DriftCorrectionKeepsHeightsInPlace) {
    const char* mac = "00:1f:0a:00:11:01";
    constexpr double kPerDegree = 2.0, kReference = 30.0;
    CamProperties& cam = Camera(kMirrorId);
    // Lateral positions count from the origin sensor detection chose.
    auto worst = [&cam](const std::vector<std::vector<Point>>& got, double offset) {
        double w = 0.0;
        for (const auto& frame : got)
            for (const Point& p : frame)
                w = std::max(w, std::fabs(p.z - (0.04 * (p.x + cam.flip_x_x0) + 300.0) - offset));
        return w;
    };
    cam.temperatureStep = 200us;
    ASSERT_EQ(yoxasimSetTemperature(mac, 40.0, kPerDegree, kReference), 0);
    LoadTrueTables(mac, kMirrorId, 2450);
    ASSERT_EQ(_SetIntParameter(C(kMirrorId), "peak_y_unit", 1), CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(C(kMirrorId), "peak_x_unit", 1), CS_SUCCESS);
    // Without a model the heights are off by the drift.
    EXPECT_LT(worst(Grab(kMirrorId, 5, false), 20.0), 0.5);

    const std::string z = dir->File(std::string(kMirrorId) + "-z.dat");
    dir->Write(
        std::string(kMirrorId) + "-z.json",
        R"({"2450": {"MinTemperature": -40, "MaxTemperature": 120, "TemperaturePolynomial": [-60, 2]}})");
    ASSERT_EQ(_SetStringParameter(C(kMirrorId), "sensor_calibration_file", C(z.c_str())), CS_SUCCESS);
    auto settled = [&](double celsius) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            const auto reader = cam.temperatureReader.Get();
            double drift = 0.0;
            if (reader && reader->GetDrift(drift) && std::fabs(reader->GetTemperature() - celsius) < 0.05)
                return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
    };
    ASSERT_TRUE(settled(40.0));
    EXPECT_LT(worst(Grab(kMirrorId, 5, false), 0.0), 0.5);
    // A ramp of a degree at a time: the correction follows to within 1 µm (the reader's filter lags by
    // less than 0.05 °C, the drift ramp by less than a tenth of a step, the height noise is below 0.5 µm).
    for (double celsius : {41.0, 42.0, 43.0}) {
        ASSERT_EQ(yoxasimSetTemperature(mac, celsius, kPerDegree, kReference), 0);
        ASSERT_TRUE(settled(celsius)) << celsius;
        EXPECT_LT(worst(Grab(kMirrorId, 3, false), 0.0), 1.0) << celsius;
    }
    // A new calibration without a drift file ends the correction.
    ASSERT_EQ(yoxasimSetTemperature(mac, NAN, 0.0, 0.0), 0);
    std::remove((dir->File(std::string(kMirrorId) + "-z.json")).c_str());
    ASSERT_EQ(_SetStringParameter(C(kMirrorId), "sensor_calibration_file", C(z.c_str())), CS_SUCCESS);
    EXPECT_EQ(cam.temperatureReader.Get(), nullptr);
    ASSERT_EQ(_SetIntParameter(C(kMirrorId), "peak_x_unit", 0), CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(C(kMirrorId), "peak_y_unit", 0), CS_SUCCESS);
}

// Files as a sensor writes them, closed by its type and identifier lines: the sensor's own are
// selected, another sensor's are refused as such.
TEST_F(Metric, FilesWithTheirSensorsIdentity) {
    const struct {
        const char* what;
        const char* mac;
        int status;
    } cases[] = {
        {"the sensor's own files", "00:1f:0a:00:11:02", CS_SUCCESS},
        {"the other sensor's files", "00:1f:0a:00:11:01", CS_CALIBRATION_OTHER_SENSOR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string x = dir->File(std::string(c.mac) + "-own-x.dat"),
                          z = dir->File(std::string(c.mac) + "-own-z.dat");
        ASSERT_EQ(yoxasimWriteCalibrationFiles(c.mac, x.c_str(), z.c_str(), 2450, 0, 2048), 0);
        EXPECT_EQ(_SetStringParameter(C(kStepsId), "sensor_calibration_file", C(z.c_str())), c.status);
        EXPECT_EQ(_SetStringParameter(C(kStepsId), "sensor_x_calibration_file", C(x.c_str())), c.status);
    }
}

}  // namespace
