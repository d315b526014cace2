// Layer parameters, peak-detection presets, the window fitted to a frame rate and the dynamic sensor
// control table, on simulated sensors of every family. Expected registers are read back from the
// simulator; rates and rows come from the sensors' timing formulas worked out by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "SlowBuild.h"
#include "TempDir.h"
#include "TestWorld.h"
#include "Worlds.h"
#include "api/Globals.h"
#include "calibration/ZCalibration.h"
#include "parameters/LayerLists.h"
#include "parameters/Presets.h"
#include "profile/ProfileHandler.h"
#include "reception/ImageReception.h"
#include "yoxa/yoxa.h"
#include "yoxasim.h"

using namespace std::chrono_literals;

namespace {

using Writes = std::vector<std::pair<int, unsigned>>;

// Indexes kSensors and kIds in this order. kUnknownCamera has the same value as kSensorCount, so
// only Id may take it; Mac, Record and Index need a real sensor.
enum Sensor { kSkarvel, kCam, kCam47, kTarn, kTarnOld, kSensorCount, kUnknownCamera = kSensorCount };

// Suffixes n to the mac, ip and serial, which keeps the three distinct for each simulated sensor.
SensorDescription Describe(const char* model, int n, const char* firmware) {
    SensorDescription sensor;
    sensor.model = model;
    sensor.mac = "00:1f:0a:00:16:0" + std::to_string(n);
    sensor.ip = "192.168.1.6" + std::to_string(n);
    sensor.firmware = firmware;
    sensor.serial = std::string("QX1600000") + std::to_string(n);
    return sensor;
}

// Must follow the enum order. kCam and kCam47 share a model and differ in firmware, as do kTarn
// and kTarnOld; the preset and window tests expect different results from each pair.
const SensorDescription kSensors[kSensorCount] = {
    Describe("QVSkarvel", 1, "2.7 (3)"), Describe("QVCAM_V2", 2, "4.9 (2)"),
    Describe("QVCAM_V2", 3, "4.7 (0)"),  Describe("QvTarn", 4, "1.4.0 "),
    Describe("QvTarn", 5, "1.1.2 "),
};
// Ids the library reports, in enum order: each is the mac of the same index with leading zeros
// dropped. Record and Index look cameras up by these.
const char* const kIds[kSensorCount] = {"0:1f:a:0:16:1", "0:1f:a:0:16:2", "0:1f:a:0:16:3", "0:1f:a:0:16:4",
                                        "0:1f:a:0:16:5"};

// The library's calls take char*, hence the cast. kUnknownCamera gets an id no simulated sensor
// has, so calls with it return CS_UNKNOWN_CAMERA.
char* Id(Sensor s) {
    return const_cast<char*>(s == kUnknownCamera ? "1:2:3:4:5:6" : kIds[s]);
}
const char* Mac(Sensor s) {
    return kSensors[s].mac.c_str();
}
// Null buffers with zero capacity return only the number of writes logged so far; tests keep it as
// a mark before the call under test.
int LogLength(Sensor s) {
    return yoxasimRegisterLog(Mac(s), nullptr, nullptr, 0);
}
// Reads the whole log, then keeps the entries from the mark on: exactly the writes since then, in
// the order the sensor took them.
Writes WritesSince(Sensor s, int from) {
    int total = LogLength(s);
    std::vector<int> regs(total);
    std::vector<unsigned> values(total);
    yoxasimRegisterLog(Mac(s), regs.data(), values.data(), total);
    Writes writes;
    for (int i = from; i < total; ++i) writes.emplace_back(regs[i], values[i]);
    return writes;
}
// Float registers are compared by bit pattern, so -1.0f, 0.0f and 3.5f match exactly; Bits(1.0f)
// is 0x3F800000.
unsigned Bits(float value) {
    return std::bit_cast<unsigned>(value);
}
// A failed peek fails the test with the register number and returns 0.
unsigned Peek(Sensor s, int reg) {
    unsigned value = 0;
    EXPECT_EQ(yoxasimPeekRegister(Mac(s), reg, &value), 0) << reg;
    return value;
}

// One world, one open and one connect serve every test in the suite, so state left by a test
// (layer lists, loaded tables, registers) carries to the next; tests clear what they rely on.
class SensorSettings : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The simulated world is built from the same five descriptions, so the library must find
        // exactly kSensorCount sensors.
        std::vector<SensorDescription> sensors(std::begin(kSensors), std::end(kSensors));
        world_ = std::make_unique<TestWorld>(WorldJson(sensors));
        ASSERT_TRUE(world_->ok());
        int count = 0;
        char** ids = nullptr;
        ASSERT_EQ(_Open(&count, &ids, 500), CS_SUCCESS);
        ASSERT_EQ(count, kSensorCount);
        // Tests reach the per-camera records through the concrete reception class, so the global
        // must be that class.
        reception_ = dynamic_cast<CImageReception*>(g_ImageReception);
        ASSERT_NE(reception_, nullptr);
        // Installed before connecting so messages from connecting are captured too.
        log_ = std::make_unique<LogCapture>();
        for (int p = 0; p < count; ++p)
            ASSERT_EQ(ConnectStatus(_Connect(ids[p], nullptr), CS_SUCCESS), CS_SUCCESS) << ids[p];
        dir_ = std::make_unique<TempDir>();
    }
    // The order matters: _Close first, so no library thread is left running when the log capture
    // goes.
    static void TearDownTestSuite() {
        // Removed after every thread of the library has ended: the logging library does not guard its
        // callback list against a thread logging meanwhile (stopped cameras still log discarded frames).
        _Close();
        log_.reset();
        dir_.reset();
        world_.reset();
        TestWorld builtIn;
    }

    // Gives tests the library's own record of a camera, which they read and change directly
    // (lists, Z table, image height).
    static CamProperties& Record(Sensor s) {
        int index = -1;
        EXPECT_EQ(reception_->GetCameraIndex(kIds[s], &index), CS_SUCCESS);
        return *reception_->GetCameraProperties(index);
    }
    // The library's index of the camera, used to fill the %d of expected log lines.
    static int Index(Sensor s) {
        int index = -1;
        EXPECT_EQ(reception_->GetCameraIndex(kIds[s], &index), CS_SUCCESS);
        return index;
    }
    // The simulator's true tables, selected through the string parameters.
    static void LoadTrueTables(Sensor s) {
        const std::string x = dir_->File(std::to_string(s) + "-x.dat"),
                          z = dir_->File(std::to_string(s) + "-z.dat");
        ASSERT_EQ(yoxasimWriteCalibrationFiles(Mac(s), x.c_str(), z.c_str(), -1, 0, 2048), 0);
        ASSERT_EQ(_SetStringParameter(Id(s), "sensor_x_calibration_file", const_cast<char*>(x.c_str())),
                  CS_SUCCESS);
        ASSERT_EQ(_SetStringParameter(Id(s), "sensor_calibration_file", const_cast<char*>(z.c_str())),
                  CS_SUCCESS);
    }

    static inline std::unique_ptr<TestWorld> world_;
    static inline std::unique_ptr<LogCapture> log_;
    static inline std::unique_ptr<TempDir> dir_;
    static inline CImageReception* reception_ = nullptr;
};

// ---------------------------------------------------------------- layer parameters

enum class LayerOp { kSetInt, kSetFloat, kGetInt, kGetFloat };

// One row of the table-driven test. value is a float even for integer operations and is cast to
// int there; log is a printf format whose %d receives the camera index.
struct LayerCase {
    const char* name;  // of the row
    Sensor sensor;
    LayerOp op;
    int layer;
    const char* parameter;
    float value = 0;  // set: written; get: expected
    int status = CS_SUCCESS;
    const char* log = nullptr;
};

// Clears kCam's layer lists first so the rows start from empty lists whatever earlier tests
// stored; the rows then run in order and each one sees what earlier rows stored. The first
// successful set, layer 3 of the refractive index, makes a ten-entry list (layers 0 to 9) with
// filler 1.0; intensity type and max thickness fill with 0. Layers 10 and -1 are refused, and a
// refused set stores nothing, so the later get still finds no list.
TEST_F(SensorSettings, LayerParametersFromEmptyLists) {
    // clang-format off
    const std::vector<LayerCase> cases = {
        {"layer 10", kCam, LayerOp::kSetFloat, 10, "layer_refractive_index", 1.5f, CS_OUT_OF_RANGE,
         "Camera#" "%d" " LayerId 10 is not supported."},
        {"layer -1", kCam, LayerOp::kSetInt, -1, "layer_intensity_type", 1, CS_OUT_OF_RANGE},
        {"nothing stored by the refused sets", kCam, LayerOp::kGetFloat, 0, "layer_refractive_index", 0,
         CS_UNKNOWN_PARAMETER},
        {"intensity type unsupported on QVSkarvel", kSkarvel, LayerOp::kSetInt, 0, "layer_intensity_type", 1,
         CS_UNKNOWN_PARAMETER, "Camera#" "%d" " Parameter layer_intensity_type is not supported."},
        {"not in the table", kCam, LayerOp::kSetFloat, 0, "layer_thickness", 1, CS_UNKNOWN_PARAMETER},
        {"integer set of a float name", kCam, LayerOp::kSetInt, 0, "layer_max_thickness", 1, CS_UNKNOWN_PARAMETER},
        {"float set of the integer name", kCam, LayerOp::kSetFloat, 0, "layer_intensity_type", 1,
         CS_UNKNOWN_PARAMETER},
        {"unknown camera", kUnknownCamera, LayerOp::kSetFloat, 0, "layer_min_thickness", 1, CS_UNKNOWN_CAMERA},
        {"not a number", kCam, LayerOp::kSetFloat, 0, "layer_min_thickness", NAN, CS_OUT_OF_RANGE},
        {"index 3", kCam, LayerOp::kSetFloat, 3, "layer_refractive_index", 1.5f},
        {"index 3 reads back", kCam, LayerOp::kGetFloat, 3, "layer_refractive_index", 1.5f},
        {"filler below", kCam, LayerOp::kGetFloat, 0, "layer_refractive_index", 1.0f},
        {"filler above", kCam, LayerOp::kGetFloat, 9, "layer_refractive_index", 1.0f},
        {"beyond the list", kCam, LayerOp::kGetFloat, 10, "layer_refractive_index", 0, CS_UNKNOWN_PARAMETER},
        {"another list still empty", kCam, LayerOp::kGetFloat, 3, "layer_max_thickness", 0, CS_UNKNOWN_PARAMETER},
        {"the support query takes the exact name", kCam, LayerOp::kSetInt, 2, "Layer_Intensity_Type", 3,
         CS_UNKNOWN_PARAMETER},
        {"intensity type set", kCam, LayerOp::kSetInt, 2, "layer_intensity_type", 3},
        {"intensity type", kCam, LayerOp::kGetInt, 2, "layer_intensity_type", 3},
        {"intensity filler", kCam, LayerOp::kGetInt, 5, "layer_intensity_type", 0},
        {"integer get of a float name", kCam, LayerOp::kGetInt, 3, "layer_refractive_index", 0, CS_UNKNOWN_PARAMETER},
        {"max thickness", kCam, LayerOp::kSetFloat, 9, "layer_max_thickness", 120.5f},
        {"max thickness filler", kCam, LayerOp::kGetFloat, 0, "layer_max_thickness", 0.0f},
    };
    // clang-format on
    Record(kCam).layerLists.Clear();
    for (const LayerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per row, so Contains sees only lines logged by this row's call.
        log_->Clear();
        int status = 0;
        switch (c.op) {
            case LayerOp::kSetInt:
                status = _SetLayerIntParameter(Id(c.sensor), c.layer, c.parameter, static_cast<int>(c.value));
                break;
            case LayerOp::kSetFloat:
                status = _SetLayerFloatParameter(Id(c.sensor), c.layer, c.parameter, c.value);
                break;
            case LayerOp::kGetInt: {
                // -99 makes an unwritten output visible; the value is compared only when the call
                // succeeds.
                int value = -99;
                status = _GetLayerIntParameter(Id(c.sensor), c.layer, c.parameter, &value);
                if (status == CS_SUCCESS) {
                    EXPECT_EQ(value, static_cast<int>(c.value));
                }
                break;
            }
            case LayerOp::kGetFloat: {
                float value = -99;
                status = _GetLayerFloatParameter(Id(c.sensor), c.layer, c.parameter, &value);
                if (status == CS_SUCCESS) {
                    EXPECT_FLOAT_EQ(value, c.value);
                }
                break;
            }
        }
        EXPECT_EQ(status, c.status);
        if (c.log != nullptr) {
            char line[160];
            // Fills the camera index into the expected line; 160 characters hold every format in
            // the table.
            std::snprintf(line, sizeof(line), c.log, Index(c.sensor));
            EXPECT_TRUE(log_->Contains(line)) << line;
        }
    }
    // The float set without a layer replaces the minimum thickness list by one value.
    ASSERT_EQ(_SetLayerFloatParameter(Id(kCam), 4, "layer_min_thickness", 7.0f), CS_SUCCESS);
    float value = 0;
    // The layer set above left a ten-entry list, and the plain float get refuses it with
    // CS_WRONG_TYPE.
    EXPECT_EQ(_GetFloatParameter(Id(kCam), "layer_min_thickness", &value), CS_WRONG_TYPE);
    ASSERT_EQ(_SetFloatParameter(Id(kCam), "layer_min_thickness", 3.0f), CS_SUCCESS);
    EXPECT_EQ(_GetLayerFloatParameter(Id(kCam), 0, "layer_min_thickness", &value), CS_SUCCESS);
    EXPECT_FLOAT_EQ(value, 3.0f);
    // After the plain set the list holds layer 0 only, so layer 1 no longer exists.
    EXPECT_EQ(_GetLayerFloatParameter(Id(kCam), 1, "layer_min_thickness", &value), CS_UNKNOWN_PARAMETER);
}

// Exposes what a layer processor was given.
class InspectedHandler : public ProfileHandler {
public:
    // Fixed constructor arguments: the tests only read the four lists the using-declarations make
    // public.
    InspectedHandler() : ProfileHandler(1.0, 2048, false, 0.0f) {}
    using ProfileHandler::layerIntensityTypes;
    using ProfileHandler::maxThicknesses;
    using ProfileHandler::minThicknesses;
    using ProfileHandler::refractiveIndexes;
};

// ApplyLayerLists hands each list to the handler with its own size: no padding, no defaults added,
// and an empty list stays empty.
TEST(LayerLists, ApplyGivesEachListAsItIs) {
    LayerLists lists;
    lists.layer_intensity_type = {0, 2, 1};
    lists.layer_min_thickness = {12.5f};
    lists.layer_refractive_index.assign(10, 1.0);
    lists.layer_refractive_index[3] = 1.52;
    InspectedHandler handler;
    ApplyLayerLists(lists, handler);
    ASSERT_EQ(handler.layerIntensityTypes.size(), 3);
    EXPECT_EQ(handler.layerIntensityTypes[1], 2);
    ASSERT_EQ(handler.minThicknesses.size(), 1);
    EXPECT_FLOAT_EQ(handler.minThicknesses[0], 12.5f);
    EXPECT_EQ(handler.maxThicknesses.size(), 0);
    ASSERT_EQ(handler.refractiveIndexes.size(), 10);
    EXPECT_FLOAT_EQ(handler.refractiveIndexes[3], 1.52f);
    // Later lists replace earlier ones, emptied ones included.
    ApplyLayerLists(LayerLists{}, handler);
    EXPECT_EQ(handler.refractiveIndexes.size(), 0);
}

// Workers copy the lists for every line while a client resizes them: a snapshot stays whole.
TEST(LayerLists, SnapshotsStayWholeWhileTheListsAreReplaced) {
    // Update changes the lists and publishes them; Snapshot returns a whole published copy. The
    // worker flags any copy whose size is neither 1 nor 10 or whose values differ, either of which
    // would show a copy taken during an update.
    GuardedLayerLists guarded;
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0};
    std::thread worker([&] {
        while (!stop) {
            const auto lists = guarded.Snapshot();
            const auto& m = lists->layer_min_thickness;
            // Every published list is either one value or ten equal values.
            if (!m.empty() && m.size() != 1 && m.size() != 10) ++torn;
            for (float v : m) {
                if (v != m.front()) ++torn;
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // Odd i publishes ten copies of i, even i one; i = 3 gives ten entries of 3.0.
        guarded.Update([i](LayerLists& l) { l.layer_min_thickness.assign(i % 2 ? 10 : 1, float(i)); });
    }
    stop = true;
    worker.join();
    // Each update publishes a list of one or ten equal values, so any count above zero means a
    // copy was taken mid-update.
    EXPECT_EQ(torn, 0);
}

// ---------------------------------------------------------------- presets

struct LengthCase {
    // Thickness of the thinnest layer and the pixel size, in the same unit; n is the expected
    // filter length, checked only on success.
    double thinnest;
    double pixel;
    int status;
    int n;
};

// The expected lengths agree with k = round(thinnest / pixel) and n = the even number above k, at
// least 2 and at most 16: 39 / 3 = 13 gives 14, 25 / 3 rounds to 8 and gives 10, 60 / 3 = 20 is
// capped at 16. A zero or NaN pixel, or a zero or infinite thickness, gives CS_UNKNOWN_PARAMETER.
TEST(PeakPresets, FilterLengthOfTheThinnestLayer) {
    const double nan = std::nan("");
    const std::vector<LengthCase> cases = {
        {25, 3, CS_SUCCESS, 10},  // round(8.33) = 8
        {3, 3, CS_SUCCESS, 2},
        {60, 3, CS_SUCCESS, 16},  // k = 1 and k = 20
        {42, 3, CS_SUCCESS, 16},
        {39, 3, CS_SUCCESS, 14},  // k = 14 and 13
        {7.5, 3, CS_SUCCESS, 4},
        {0.1, 3, CS_SUCCESS, 2},  // 2.5 rounds up; k = 0
        {25, 0, CS_UNKNOWN_PARAMETER, 0},
        {25, nan, CS_UNKNOWN_PARAMETER, 0},
        {0, 3, CS_UNKNOWN_PARAMETER, 0},
        {INFINITY, 3, CS_UNKNOWN_PARAMETER, 0},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.thinnest) + " / " + std::to_string(c.pixel));
        int n = 0;
        EXPECT_EQ(presets::FilterLengthForLayer(c.thinnest, c.pixel, &n), c.status);
        if (c.status == CS_SUCCESS) {
            EXPECT_EQ(n, c.n);
        }
    }
}

// minThicknesses are counted in rows and are multiplied by h, the micrometres of one row, before
// they are set. writes is the full expected sequence, so an empty one asserts that nothing was
// written.
struct PresetCase {
    const char* name;
    Sensor sensor;
    int material;
    int sensitivity;
    std::vector<float> minThicknesses;  // in pixel rows of the loaded table; empty: leave the lists empty
    int status;
    Writes writes;  // the registers written, in order
};

// Loads the simulator's own tables so material 2 can turn micrometre thicknesses into rows and
// back. h is measured through the same public conversion the library uses, so the row counts in
// the cases survive any table.
TEST_F(SensorSettings, PeakDetectionPresets) {
    LoadTrueTables(kCam);
    // The height of one row at the zero height of the middle column, from the public conversion.
    const auto table = Record(kCam).zCalibration.Get();
    ASSERT_TRUE(table);
    int offset = 0, width = 2048;
    // Fills the window's first column and width; with offset 0 and width 2048 the middle column is
    // 1024.
    table->GetXWindow(Record(kCam).sensor_type, offset, width);
    const int column = offset + width / 2;
    // h is taken at the zero-height row of that column, between it and the row below.
    const int row = table->GetHeightZeroPosition(column);
    float x0 = column, z0 = row, x1 = column, z1 = row + 1;
    ASSERT_EQ(_ConvertPixelsToMicrometers(Id(kCam), &x0, &z0), CS_SUCCESS);
    ASSERT_EQ(_ConvertPixelsToMicrometers(Id(kCam), &x1, &z1), CS_SUCCESS);
    const float h = std::fabs(z1 - z0);
    // A flat table would give a zero h and make every thickness zero.
    ASSERT_GT(h, 0.1f);

    // clang-format off
    const std::vector<PresetCase> cases = {
        {"material 0, sensitive", kCam, 0, 1, {}, CS_SUCCESS, {{30008, 16}, {30011, 2}, {30015, 16}, {30006, 10}}},
        {"material 0", kCam, 0, 0, {}, CS_SUCCESS, {{30008, 16}, {30011, 16}, {30015, 16}, {30006, 17}}},
        {"material 1", kCam, 1, 0, {}, CS_SUCCESS, {{30008, 10}, {30011, 10}, {30015, 2}, {30006, 17}}},
        {"material 3 writes nothing", kCam, 3, 1, {}, CS_WRONG_TYPE, {}},
        {"a negative material writes nothing", kCam, -1, 1, {}, CS_WRONG_TYPE, {}},
        {"sensitivity 2 is the default", kCam, 0, 2, {}, CS_SUCCESS, {{30008, 16}, {30011, 16}, {30015, 16}, {30006, 17}}},
        {"a negative sensitivity is the default", kCam, 1, -5, {}, CS_SUCCESS, {{30008, 10}, {30011, 10}, {30015, 2}, {30006, 17}}},
        {"material 2 without thickness", kCam, 2, 1, {}, CS_UNKNOWN_PARAMETER, {}},
        {"material 2: 40 and 25 um over 3 um rows", kCam, 2, 0, {40.0f / 3, 25.0f / 3}, CS_SUCCESS,
         {{30008, 10}, {30011, 10}, {30015, 10}, {30006, 17}}},
        {"material 2, sensitive, k = 1", kCam, 2, 1, {1.2f}, CS_SUCCESS,
         {{30008, 2}, {30011, 2}, {30015, 2}, {30006, 10}}},
        {"material 2, k = 20", kCam, 2, 0, {20.2f, 30.0f}, CS_SUCCESS,
         {{30008, 16}, {30011, 16}, {30015, 16}, {30006, 17}}},
        {"material 2 without a Z table", kSkarvel, 2, 0, {5.0f}, CS_UNKNOWN_PARAMETER, {}},
        {"firmware 4.7.0: no intensity filter", kCam47, 1, 1, {}, CS_SUCCESS, {{30008, 10}, {30011, 10}, {30006, 10}}},
    };
    // clang-format on
    for (const PresetCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so one case's thicknesses never reach the next.
        Record(c.sensor).layerLists.Clear();
        // Thicknesses go to layers 0, 1, ... of a ten-entry list: its filler zeros are no thickness.
        for (size_t i = 0; i < c.minThicknesses.size(); ++i) {
            // Case "40 and 25 um": rows 13.33 and 8.33 times h; the thinnest, 8.33 rows, rounds to
            // k = 8 and gives the length 10 seen in the three registers.
            ASSERT_EQ(_SetLayerFloatParameter(Id(c.sensor), static_cast<int>(i), "layer_min_thickness",
                                              c.minThicknesses[i] * h),
                      CS_SUCCESS);
        }
        // Only this call's writes are compared: registers 30008, 30011, 30015 and 30006, in that
        // order. The kCam47 row expects no 30015, and refused calls none at all.
        const int mark = LogLength(c.sensor);
        EXPECT_EQ(_SetPeakDetectionParameters(Id(c.sensor), MaterialType(c.material),
                                              DetectionSensitivity(c.sensitivity)),
                  c.status);
        EXPECT_EQ(WritesSince(c.sensor, mark), c.writes);
    }
    // The log is not cleared in this test, so these lines may come from any case above: material 2
    // without thicknesses on kCam and material 2 on kSkarvel, which has no Z table.
    EXPECT_TRUE(log_->Contains("SetPeakDetectionParameters failed. Minimum layer thickness is not given."));
    EXPECT_TRUE(log_->Contains("SetPeakDetectionParameters failed. Z calibration is not set."));
}

// ---------------------------------------------------------------- ROI and frame rate

struct RoiCase {
    // result starts at -7 in the loop, so an expected -7 means the call left it untouched.
    const char* name;
    Sensor sensor;
    int mode;
    int value;
    int status;
    int result;
};

// QvTarn rows for a rate: (trunc(74 250 000 / f) - 1029) / max(width / 32 + 1, 45) with the window
// 2048 wide (65 clocks per row); the rate for rows: 74 250 000 / (rows x 65 + 1029).
TEST_F(SensorSettings, RoiAndRateWithoutChangingTheSensor) {
    // clang-format off
    const std::vector<RoiCase> cases = {
        {"mode 9", kCam, 9, 1000, CS_OUT_OF_RANGE, -7},
        {"no rate", kCam, 0, 0, CS_OUT_OF_RANGE, -7},
        {"rows for 1000 Hz", kCam, 1, 1000, CS_SUCCESS, 350},
        {"rate of 350 rows", kCam, 7, 350, CS_SUCCESS, 1001},
        {"rate of more rows than the sensor has", kCam, 7, 5000, CS_SUCCESS, 332},
        {"longest exposure at 1000 Hz", kCam, 8, 1000, CS_SUCCESS, 990},
        {"centred offset of 200 rows", kCam, 5, 200, CS_SUCCESS, 444},
        {"offset without a Z table", kCam47, 4, 200, CS_SUCCESS, 444},
        {"rate no window reaches", kCam, 1, 100000, CS_OUT_OF_RANGE, -7},
        {"rate of no rows", kCam, 7, 0, CS_OUT_OF_RANGE, -7},
        {"micrometres out of range", kCam, 3, 20001, CS_OUT_OF_RANGE, -7},
        {"unknown camera", kUnknownCamera, 1, 1000, CS_UNKNOWN_CAMERA, -7},
        {"QvTarn old firmware, rows for 1000 Hz", kTarnOld, 1, 1000, CS_SUCCESS, 1126},
        {"QvTarn old firmware, rows capped", kTarnOld, 1, 50, CS_SUCCESS, 1400},
        {"QvTarn rows from the sensor", kTarn, 1, 1000, CS_SUCCESS, 1126},
        {"QvTarn rate of 500 rows", kTarn, 7, 500, CS_SUCCESS, 2214},
        {"QvTarn longest exposure at 1000 Hz", kTarn, 8, 1000, CS_SUCCESS, 977},
    };
    // clang-format on
    for (const RoiCase& c : cases) {
        SCOPED_TRACE(c.name);
        // kUnknownCamera has no record, so its row reads kCam's height instead. The height is kept
        // to show the call only computes and does not change the window.
        const int height = Record(c.sensor == kUnknownCamera ? kCam : c.sensor).imageHeight;
        int result = -7;
        // Worked for kTarn at 1000 Hz: 74 250 000 / 1000 = 74 250, minus 1029 is 73 221, over 65
        // is 1126 rows. For 500 rows: 500 x 65 + 1029 = 33 529, and 74 250 000 / 33 529 gives 2214
        // Hz. The kCam offsets agree with (1088 - rows) / 2: (1088 - 200) / 2 = 444.
        EXPECT_EQ(_AdjustRoiAndFps(Id(c.sensor), c.mode, c.value, &result), c.status);
        EXPECT_EQ(result, c.result);
        if (c.sensor != kUnknownCamera) {
            EXPECT_EQ(Record(c.sensor).imageHeight, height);
        }
    }
    EXPECT_TRUE(log_->Contains("Imaging ROI not possible to set properly for frequency: 0 Hz."));
    // A null result pointer is refused, even for a rate that succeeds with a pointer.
    EXPECT_EQ(_AdjustRoiAndFps(Id(kCam), 1, 1000, nullptr), CS_OUT_OF_RANGE);
}

// Once a Z table is loaded, mode 4 returns -1 while mode 5 still gives the centred offset 444.
TEST_F(SensorSettings, OffsetFollowsTheZeroHeightOfALoadedTable) {
    LoadTrueTables(kCam);
    ASSERT_NE(Record(kCam).image_height_zero_position, 0);
    int result = 0;
    EXPECT_EQ(_AdjustRoiAndFps(Id(kCam), 4, 200, &result), CS_SUCCESS);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(_AdjustRoiAndFps(Id(kCam), 5, 200, &result), CS_SUCCESS);
    EXPECT_EQ(result, 444);
}

// The highest rate measured between two consecutive frames: frames the transport drops on a loaded
// machine lower the rate measured across the gap, never raise it.
std::atomic<double> gTopFrequency{0.0};
// Written by the library's threads and read by the test thread, hence atomics.
std::atomic<int> gFrames{0};
void OnPeaks(char*, STRUCT_PEAK_DATA*, int*, int*, double* frequency, unsigned*) {
    if (*frequency > gTopFrequency.load()) gTopFrequency = *frequency;
    ++gFrames;
}

// While grabbing, a new window stops acquisition, makes room (half the height at offset 0), sets the
// height and then the offset, and starts again; the sensor then runs at the rate of the new window.
TEST_F(SensorSettings, WindowForARateWhileGrabbing) {
    // A known window first: 1088 rows at offset 0, so the writes expected below follow from it.
    ASSERT_EQ(_SetIntParameter(Id(kCam47), "image_height", 1088), CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(Id(kCam47), "image_offsety", 0), CS_SUCCESS);
    ASSERT_EQ(_SetPeaksGrabbedCallback(Id(kCam47), OnPeaks), CS_SUCCESS);
    ASSERT_EQ(_StartGrabbing(Id(kCam47)), CS_SUCCESS);
    const int mark = LogLength(kCam47);
    int rows = 0;
    // 1000 Hz gives 350 rows, as for kCam in the table above; grabbing does not change the result.
    ASSERT_EQ(_AdjustRoiAndFps(Id(kCam47), 0, 1000, &rows), CS_SUCCESS);
    EXPECT_EQ(rows, 350);
    Writes window;
    for (const auto& w : WritesSince(kCam47, mark)) {
        // Registers 3 and 5 receive the height and the offset: 544 is half of 1088, and 369 =
        // (1088 - 350) / 2 centres the new window.
        if (w.first == 3 || w.first == 5) window.push_back(w);
    }
    EXPECT_EQ(window, (Writes{{3, 544}, {5, 0}, {3, 350}, {5, 369}}));
    EXPECT_EQ(Peek(kCam47, 3), 350u);
    EXPECT_EQ(Peek(kCam47, 5), 369u);
    bool grabbing = false;
    EXPECT_EQ(reception_->IsGrabbing(Id(kCam47), &grabbing), CS_SUCCESS);
    EXPECT_TRUE(grabbing);
    // The rate the library measures from the frame headers follows the window (1001 Hz).
    gFrames = 0;
    gTopFrequency = 0.0;
    // Waits up to 20 s for 200 frames; if the deadline passes first, the check below uses whatever
    // rate was measured by then.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (gFrames < 200 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // A 5% band: 1001 Hz within about 50 Hz.
    EXPECT_NEAR(gTopFrequency.load(), 1001.0, 1001.0 * 0.05);
    ASSERT_EQ(_StopGrabbing(Id(kCam47)), CS_SUCCESS);
    // Removed after the stop so OnPeaks is no longer called once the test ends.
    _SetPeaksGrabbedCallback(Id(kCam47), nullptr);

    // The same window again changes nothing.
    const int again = LogLength(kCam47);
    // Mode 6 at the same rate leaves the 350-row window as it is, so not a single register is
    // written.
    EXPECT_EQ(_AdjustRoiAndFps(Id(kCam47), 6, 1000, &rows), CS_SUCCESS);
    EXPECT_EQ(WritesSince(kCam47, again), Writes{});
}

// ---------------------------------------------------------------- dynamic sensor control

DynSensorControl Point(uint32_t location, uint32_t height = 100, uint32_t offset = 20, float pulse = 3.5f,
                       uint32_t threshold = 0) {
    return {location, height, offset, pulse, threshold};
}

// The older families keep point k in four registers from 20190 + 4k: location, height, offset and
// pulse bits. No threshold is written. Point 2 uses 20198 to 20201.
Writes PointWrites(int k, const DynSensorControl& p) {
    const int base = 20190 + 4 * k;
    return {{base, p.location}, {base + 1, p.height}, {base + 2, p.offset}, {base + 3, Bits(p.pulse_width)}};
}

// Locations must rise. Twelve points fill the ten slots with no end marker; fewer points are
// followed by an all-zero entry. A descending location is refused after the points before it are
// written, and then no marker is written.
TEST_F(SensorSettings, ControlPointsOfTheOlderFamilies) {
    std::vector<DynSensorControl> twelve;
    for (uint32_t i = 0; i < 12; ++i)
        twelve.push_back(Point(100 * (i + 1), 50 + i, i, i % 3 == 0 ? -1.0f : 2.0f));
    struct Case {
        const char* name;
        std::vector<DynSensorControl> points;
        int status;
        int pointsWritten;  // points of the caller written, in order
        bool endMarker;
    };
    const std::vector<Case> cases = {
        {"twelve: ten written, no end marker", twelve, CS_SUCCESS, 10, false},
        {"three and an end marker", {Point(10), Point(20), Point(30, 0, 0, 0.0f)}, CS_SUCCESS, 3, true},
        {"descending stops after the first", {Point(100), Point(50)}, CS_OUT_OF_RANGE, 1, false},
        {"none: only the end marker", {}, CS_SUCCESS, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int mark = LogLength(kCam);
        // A non-null pointer is passed even with zero points, because a null pointer is refused.
        DynSensorControl dummy{};
        EXPECT_EQ(_DynamicSensorCtrlParameters(
                      Id(kCam), static_cast<int>(c.points.size()),
                      c.points.empty() ? &dummy : const_cast<DynSensorControl*>(c.points.data())),
                  c.status);
        Writes expected;
        for (int k = 0; k < c.pointsWritten; ++k) {
            for (const auto& w : PointWrites(k, c.points[k])) expected.push_back(w);
        }
        if (c.endMarker) {
            for (const auto& w : PointWrites(c.pointsWritten, DynSensorControl{})) expected.push_back(w);
        }
        EXPECT_EQ(WritesSince(kCam, mark), expected);
        // Every write was taken, pulse widths of 0 or less included.
        for (const auto& w : expected) EXPECT_EQ(Peek(kCam, w.first), w.second) << w.first;
    }
    // Reading: at most 32 entries, up to the first empty one.
    ASSERT_EQ(_DynamicSensorCtrlParameters(Id(kCam), 3, std::vector{Point(1), Point(2), Point(3)}.data()),
              CS_SUCCESS);
    std::vector<DynSensorControl> read(40, Point(9999));
    int count = 40;
    EXPECT_EQ(_GetDynamicSensorCtrlParameters(Id(kCam), &count, read.data()), CS_SUCCESS);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(read[2].location, 3u);
    EXPECT_EQ(read[3].location, 9999u);
    count = 2;
    EXPECT_EQ(_GetDynamicSensorCtrlParameters(Id(kCam), &count, read.data()), CS_SUCCESS);
    EXPECT_EQ(count, 2);
    // A null point array, or a null count when reading, gives CS_OUT_OF_RANGE.
    EXPECT_EQ(_DynamicSensorCtrlParameters(Id(kCam), 1, nullptr), CS_OUT_OF_RANGE);
    EXPECT_EQ(_GetDynamicSensorCtrlParameters(Id(kCam), nullptr, read.data()), CS_OUT_OF_RANGE);
}

// kTarn writes points one at a time through fixed registers instead of a block per point, and
// reads them back from the sensor.
TEST_F(SensorSettings, ControlPointsOfQvTarn) {
    // Zero points: control off, table cleared, no point written.
    int mark = LogLength(kTarn);
    DynSensorControl none{};
    EXPECT_EQ(_DynamicSensorCtrlParameters(Id(kTarn), 0, &none), CS_SUCCESS);
    // Registers 20189 and 20501 are set to 0 and nothing else is written.
    EXPECT_EQ(WritesSince(kTarn, mark), (Writes{{20189, 0}, {20501, 0}}));

    // A location of 0 stops with 17 after the points before it.
    std::vector<DynSensorControl> points = {Point(10, 200, 30, 4.0f, 40), Point(20, 0, 0, 0.0f, 0), Point(0)};
    mark = LogLength(kTarn);
    // The third point has location 0, so the first two are stored and the call then fails.
    EXPECT_EQ(_DynamicSensorCtrlParameters(Id(kTarn), 3, points.data()), CS_OUT_OF_RANGE);
    // Each point: 20480 takes its index (0, then 1), then the fields go to their own registers,
    // and 20496 is set to 1 after each. 20189 and 20501 stay at 0.
    const Writes expected = {{20189, 0},
                             {20501, 0},
                             {20480, 0},
                             {20486, Bits(4.0f)},
                             {20481, 10},
                             {20484, 200},
                             {20485, 30},
                             {20487, 40},
                             {20496, 1},
                             // no height, pulse or threshold: only the location is stored
                             {20480, 1},
                             {20481, 20},
                             {20496, 1}};
    EXPECT_EQ(WritesSince(kTarn, mark), expected);

    // Read back from the sensor: the two stored points, up to the first empty entry.
    std::vector<DynSensorControl> read(40);
    int count = 40;
    // Returns the two stored points, the threshold included; the older families never write a
    // threshold.
    EXPECT_EQ(_GetDynamicSensorCtrlParameters(Id(kTarn), &count, read.data()), CS_SUCCESS);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(read[0].location, 10u);
    EXPECT_EQ(read[0].height, 200u);
    EXPECT_EQ(read[0].offset, 30u);
    EXPECT_FLOAT_EQ(read[0].pulse_width, 4.0f);
    EXPECT_EQ(read[0].threshold, 40u);
    EXPECT_EQ(read[1].location, 20u);

    // Descending locations stop as on the other families.
    points = {Point(100), Point(50)};
    // 100 then 50 descends, so the second point is refused as on the older families.
    EXPECT_EQ(_DynamicSensorCtrlParameters(Id(kTarn), 2, points.data()), CS_OUT_OF_RANGE);
}

}  // namespace
