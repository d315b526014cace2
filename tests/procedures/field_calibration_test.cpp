// Field calibration: the run's schedule (pulse widths, collection steps, waits), the recognition of
// the plate from collected profiles, and closed loops on simulated sensors whose host calibration is
// off from their true one: a mirror takes out an offset bow, a grooved plate a gain.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SlowBuild.h"
#include "TempDir.h"
#include "TestWorld.h"
#include "Worlds.h"
#include "calibration/ZCalibration.h"
#include "procedures/FieldCalibration.h"
#include "yoxa/yoxa.h"
#include "yoxasim.h"

namespace {

using namespace std::chrono_literals;
using Field = CalculateFieldCalibration;

}  // namespace

TEST(FieldCalibration, RunSettingsPerSensorType) {
    struct Case {
        int type;
        int height, offsetY, frequency, iterations, target, sparse;
        double start;
        int maxWidth;
    } cases[] = {
        {730, 1088, 0, 200, 50, 79, 99, 50.0, 2000},  {731, 1088, 0, 200, 50, 79, 99, 50.0, 2000},
        {2470, 600, 400, 800, 30, 80, 80, 1.0, 300},  {3170, 600, 400, 800, 30, 80, 80, 1.0, 300},
        {24520, 600, 400, 800, 30, 80, 80, 1.0, 300}, {31520, 600, 400, 800, 30, 80, 80, 1.0, 300},
        {2450, 700, 194, 200, 30, 79, 79, 1.0, 300},  {-1, 700, 194, 200, 30, 79, 79, 1.0, 300},
    };
    for (const Case& c : cases) {
        const Field::RunSettings s = Field::SettingsFor(c.type);
        EXPECT_EQ(s.imageHeight, c.height) << c.type;
        EXPECT_EQ(s.imageOffsetY, c.offsetY) << c.type;
        EXPECT_EQ(s.pulseFrequency, c.frequency) << c.type;
        EXPECT_EQ(s.iterations, c.iterations) << c.type;
        EXPECT_EQ(s.intensityTarget, c.target) << c.type;
        EXPECT_EQ(s.intensityTargetSparse, c.sparse) << c.type;
        EXPECT_EQ(s.startPulseWidth, c.start) << c.type;
        EXPECT_EQ(s.maxPulseWidth, c.maxWidth) << c.type;
    }
}

TEST(FieldCalibration, PulseWidthSchedule) {
    // The search doubles up to 128, then goes on in steps of 10 up to the limit.
    const std::vector<double> widths = Field::SearchPulseWidths(300);
    const std::vector<double> head = {1, 2, 4, 8, 16, 32, 64, 128, 138, 148};
    ASSERT_GE(widths.size(), head.size());
    EXPECT_EQ(std::vector<double>(widths.begin(), widths.begin() + head.size()), head);
    EXPECT_EQ(widths.back(), 298.0);
    EXPECT_EQ(Field::SearchPulseWidths(2000).back(), 1998.0);

    // The width kept is the one tried before the first that was too bright; the first stays.
    for (auto [tried, kept] :
         {std::pair{1.0, 1.0}, {2.0, 1.0}, {4.0, 2.0}, {128.0, 64.0}, {138.0, 128.0}, {298.0, 288.0}})
        EXPECT_EQ(Field::PulseWidthBefore(tried), kept) << tried;

    // The collection's steps: 0.2 below 3, 1 below 10, 3 below 100, then 5.
    for (auto [from, to] : {std::pair{1.0, 1.2},
                            {2.9, 3.1},
                            {3.0, 4.0},
                            {9.5, 10.5},
                            {10.0, 13.0},
                            {99.0, 102.0},
                            {100.0, 105.0}})
        EXPECT_NEAR(Field::NextCollectionPulseWidth(from), to, 1e-12) << from;

    // One collection step waits 100000 / frequency + 300 ms (and as long again when short of profiles).
    for (auto [frequency, ms] : {std::pair{200, 800}, {800, 425}, {50, 2300}})
        EXPECT_EQ(Field::ProfileWaitMs(frequency), ms) << frequency;
}

TEST(FieldCalibration, GrooveWindowsAndDepthMatching) {
    // Measured depths near the plate's grooves are refined with that groove's width; others are not.
    for (auto [depth, width] : {std::pair{30.0, 500.0},
                                {39.9, 500.0},
                                {40.0, 0.0},
                                {212.0, 1410.0},
                                {171.0, 1410.0},
                                {170.0, 0.0},
                                {529.0, 1410.0},
                                {971.0, 3000.0},
                                {1030.0, 0.0},
                                {300.0, 0.0}})
        EXPECT_EQ(Field::GrooveWidthFor(depth), width) << depth;

    struct Case {
        double nominal, measured;
        bool matches;
    } cases[] = {
        {50, 45, true}, {1000, 905, true}, {1000, 899, false}, {200, 212, true}, {200, 221, false},
        {30, 21, true}, {30, 19, false},   {5, -1, false},  // a groove that could not be fitted
        {8, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Field::MatchesNominal(c.nominal, c.measured), c.matches) << c.nominal << " " << c.measured;
}

namespace {

constexpr int kWidth = 2048;
constexpr double kPixel = 5.0;     // micrometres per column of the synthetic X table
constexpr double kRowPitch = 3.0;  // micrometres per row of the synthetic Z table

// A linear X table (kPixel per column) and a Z table of kRowPitch / gain per row, plus an offset per
// column in micrometres.
std::pair<std::unique_ptr<CZCalibration>, std::unique_ptr<CZCalibration>> Tables(
    double gain, const std::vector<double>& offsets = {}) {
    auto z = std::make_unique<CZCalibration>();
    auto x = std::make_unique<CZCalibration>();
    z->SetDegree(2);
    x->SetDegree(2);
    for (int line = 0; line < CALIBRATION_LINES; ++line) {
        z->SetPolynom(line, 0, offsets.empty() ? 0.0 : offsets[static_cast<size_t>(line)] / 1000.0);
        z->SetPolynom(line, 1, kRowPitch / gain / 1000.0);
        x->SetPolynom(line, 1, kPixel / 1000.0);
    }
    return {std::move(z), std::move(x)};
}

// Profiles of a surface given as the row per column (NaN: no peak), skipping the first ten as the run
// does.
void Feed(Field& run, const std::vector<double>& rows, int profiles = 30) {
    std::vector<STRUCT_POINT> points;
    for (int c = 0; c < static_cast<int>(rows.size()); ++c) {
        if (!std::isnan(rows[c]))
            points.push_back({static_cast<float>(c), static_cast<float>(rows[c]), 100.0f, 0});
    }
    for (int i = 0; i < profiles + Field::kSkipProfiles; ++i)
        run.AddLayerProfile(points.data(), static_cast<int>(points.size()));
}

// A plate at row 500 with one groove `depth` um deep and 1410 um wide centred on `centre` (um): the
// columns on its walls see nothing.
std::vector<double> GroovedPlate(double centre, double depth) {
    std::vector<double> rows(kWidth);
    const double left = centre - 705.0, right = centre + 705.0;
    for (int c = 0; c < kWidth; ++c) {
        const double x = c * kPixel;
        if (std::fabs(x - left) < kPixel / 2 || std::fabs(x - right) < kPixel / 2) {
            rows[c] = std::numeric_limits<double>::quiet_NaN();
        } else {
            rows[c] = 500.0 - (x > left && x < right ? depth / kRowPitch : 0.0);
        }
    }
    return rows;
}

}  // namespace

TEST(FieldCalibration, RecognisesTheGroovedPlate) {
    struct Case {
        const char* what;
        double centre, tableGain;
        int64_t method;
        double gain;
    } cases[] = {
        // The table reads 200 um as 190.5: the gain that corrects it is 1.05.
        {"groove in the middle", 5120.0, 1.05, 2, 1.05},
        {"groove read true", 5120.0, 1.0, 2, 1.0},
        // Too little land to its right for the fit: the groove's depth is -1 and matches nothing.
        {"groove at the edge", 9300.0, 1.05, 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Field run;
        auto [z, x] = Tables(c.tableGain);
        run.Prepare(kWidth, 0, std::move(z), std::move(x));
        Feed(run, GroovedPlate(c.centre, 200.0));
        run.DiscardSparseColumns();
        run.Calculate();
        const FieldCalibrationResults& r = run.Results();
        EXPECT_EQ(r.method, c.method);
        if (c.method != 2) continue;
        EXPECT_NEAR(r.gainCorrection, c.gain, 1e-6);
        ASSERT_EQ(r.valueCount, 1);
        EXPECT_NEAR(r.values[0], 200.0 / c.tableGain, 1e-3);
        // The corrected table gives the true row pitch again.
        EXPECT_NEAR(run.ZTable()->GetPolynom(700, 1) * 1000.0, kRowPitch, 1e-6);
    }
}

TEST(FieldCalibration, MirrorTakesOutTheColumnOffsets) {
    // A table whose offsets bow by 4 um over the columns, looking at a flat mirror at row 400.
    std::vector<double> bow(CALIBRATION_LINES);
    for (int c = 0; c < CALIBRATION_LINES; ++c) {
        const double e = (c - 1024.0) / 1024.0;
        bow[static_cast<size_t>(c)] = 4.0 * (1.0 - e * e);
    }
    Field run;
    auto [z, x] = Tables(1.0, bow);
    run.Prepare(kWidth, 0, std::move(z), std::move(x));
    Feed(run, std::vector<double>(kWidth, 400.0));
    run.DiscardSparseColumns();
    run.Calculate();
    const FieldCalibrationResults& r = run.Results();
    ASSERT_EQ(r.method, 1);
    EXPECT_GT(r.offsetMax, 1.0);
    // The mirror has a flatness: the middle third spans far more than 21 columns.
    EXPECT_EQ(r.valueCount, 1);
    // Corrected, the table reads the mirror flat (up to a line) away from the smoothing's edges.
    std::vector<double> read;
    for (int c = 100; c < kWidth - 100; ++c) read.push_back(run.ZTable()->GetCalibratedY(c, 400.0));
    const double slope = (read.back() - read.front()) / (read.size() - 1);
    double worst = 0.0;
    for (size_t i = 0; i < read.size(); ++i)
        worst = std::max(worst, std::fabs(read[i] - read.front() - slope * i));
    EXPECT_LT(worst, 0.05);
}

TEST(FieldCalibration, ProfilesKeepToTheWindowAndTheTable) {
    // A 2112-column window: the table has 2048 lines, columns beyond them are left out.
    Field run;
    auto [z, x] = Tables(1.0);
    run.Prepare(2112, 0, std::move(z), std::move(x));
    const std::vector<STRUCT_POINT> points = {
        {5.0f, 29.0f, 50.0f, 0},    // above the rows used
        {6.0f, 1371.0f, 50.0f, 0},  // below them
        {7.0f, 500.0f, 50.0f, 0},    {2047.0f, 500.0f, 50.0f, 0},
        {2100.0f, 500.0f, 50.0f, 0},  // beyond the table
        {-1.0f, 500.0f, 50.0f, 0},
    };
    for (int i = 0; i < Field::kSkipProfiles; ++i) run.AddLayerProfile(points.data(), 6);
    EXPECT_EQ(run.ProfileCount(), 0u);
    for (int i = 0; i < 120; ++i) run.AddLayerProfile(points.data(), 6);
    EXPECT_EQ(run.ProfileCount(), static_cast<size_t>(Field::kMaxProfiles));
    run.Calculate();
    const FieldCalibrationResults& r = run.Results();
    for (int column : {5, 6, 8}) EXPECT_EQ(r.meanZ[column], 0.0) << column;
    EXPECT_NEAR(r.meanZ[7], 1500.0, 1e-9);
    EXPECT_NEAR(r.meanZ[2047], 1500.0, 1e-9);

    // A window further right: its columns past line 2047 of the table are left out as well.
    Field shifted;
    auto [z2, x2] = Tables(1.0);
    shifted.Prepare(2048, 64, std::move(z2), std::move(x2));
    const STRUCT_POINT far[] = {{1983.0f, 500.0f, 50.0f, 0}, {1984.0f, 500.0f, 50.0f, 0}};
    for (int i = 0; i < 30; ++i) shifted.AddLayerProfile(far, 2);
    shifted.Calculate();
    EXPECT_NEAR(shifted.Results().meanZ[1983], 1500.0, 1e-9);
    EXPECT_EQ(shifted.Results().meanZ[1984], 0.0);
}

// ------------------------------------------------------------------ closed loops on simulated sensors

namespace {

struct Files {
    std::string x, z, trueX, trueZ;
};

Files WriteFiles(const TempDir& dir, const char* mac, const std::string& name) {
    Files f{dir.File(name + "-x.dat"), dir.File(name + "-z.dat"), dir.File(name + "-tx.dat"),
            dir.File(name + "-tz.dat")};
    EXPECT_EQ(yoxasimWriteCalibration(mac, f.x.c_str(), f.z.c_str()), 0);
    EXPECT_EQ(yoxasimWriteTrueCalibration(mac, f.trueX.c_str(), f.trueZ.c_str()), 0);
    return f;
}

// Largest difference of two tables' offsets (c0, um) over the inner columns after taking out the line
// through the differences.
double OffsetMismatch(const CZCalibration& a, const CZCalibration& b) {
    std::vector<double> d;
    for (int c = 150; c < 2048 - 150; ++c) d.push_back(1000.0 * (a.GetPolynom(c, 0) - b.GetPolynom(c, 0)));
    const double n = static_cast<double>(d.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < d.size(); ++i) {
        sx += i;
        sy += d[i];
        sxx += double(i) * i;
        sxy += i * d[i];
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double offset = (sy - slope * sx) / n;
    double worst = 0.0;
    for (size_t i = 0; i < d.size(); ++i) worst = std::max(worst, std::fabs(d[i] - offset - slope * i));
    return worst;
}

char* Text(std::string& s) {
    return s.data();
}

// Closes the library however the test ends, so that the next test can load its world.
struct Closer {
    ~Closer() { _Close(); }
};

// The world's only sensor, found and connected.
void OpenAndConnectTheSensor(std::string* id) {
    int count = 1;
    char** ids = nullptr;
    ASSERT_EQ(_Open(&count, &ids, 2000), CS_SUCCESS);
    ASSERT_EQ(count, 1);
    *id = ids[0];
    ASSERT_EQ(ConnectStatus(_Connect(Text(*id), nullptr), CS_SUCCESS), CS_SUCCESS);
}

}  // namespace

TEST(FieldCalibration, MirrorRunRecoversTheTrueOffsets) {
    SensorDescription mirror, empty;
    mirror.extra = R"("scene": "mirror", "calibration_bow": 6.0, )";
    empty.mac = "00:1f:0a:12:34:06";
    empty.ip = "192.168.1.12";
    empty.extra = R"("scene": "empty", )";
    TestWorld world(WorldJson({mirror, empty}));
    ASSERT_TRUE(world.ok());
    int count = 2;
    char** ids = nullptr;
    ASSERT_EQ(_Open(&count, &ids, 2000), CS_SUCCESS);
    ASSERT_EQ(count, 2);
    std::string a = ids[0], b = ids[1];
    Closer closer;
    ASSERT_EQ(ConnectStatus(_Connect(Text(a), nullptr), CS_SUCCESS), CS_SUCCESS);
    // With nothing in view the self test sees no profiles; the camera is connected all the same.
    const int connected = _Connect(Text(b), nullptr);
    ASSERT_TRUE(connected == CS_SUCCESS || connected == CS_SELF_TEST_FAILED) << connected;
    TempDir dir;
    Files fa = WriteFiles(dir, "00:1f:0a:12:34:05", "a");
    Files fb = WriteFiles(dir, "00:1f:0a:12:34:06", "b");

    // Nothing to save before a run.
    std::string early = dir.File("early.dat");
    EXPECT_EQ(_FieldCalibrationSave(Text(a), Text(early)), CS_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(early));

    // Bad nominal depths are refused before the sensor is touched.
    const int writesBefore = yoxasimRegisterLog("00:1f:0a:12:34:05", nullptr, nullptr, 0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::vector<double> bad : {std::vector<double>{200.0, nan}, {0.0}, {-30.0}, {500.0, INFINITY}}) {
        FieldCalibrationResults r{};
        r.method = 7;
        EXPECT_EQ(_FieldCalibrationStart(Text(a), Text(fa.x), Text(fa.z), bad.data(),
                                         static_cast<int>(bad.size()), &r),
                  CS_OUT_OF_RANGE);
        EXPECT_EQ(r.method, 0);
    }
    EXPECT_EQ(_FieldCalibrationStart(Text(a), Text(fa.x), Text(fa.z), nullptr, 2, nullptr), CS_OUT_OF_RANGE);
    EXPECT_EQ(yoxasimRegisterLog("00:1f:0a:12:34:05", nullptr, nullptr, 0), writesBefore);
    std::string unknown = "1:2:3:4:5:6";
    EXPECT_EQ(_FieldCalibrationStart(Text(unknown), Text(fa.x), Text(fa.z), nullptr, 0, nullptr),
              CS_UNKNOWN_CAMERA);

    // The mirror run; while it goes on a run on the other camera is refused.
    auto results = std::make_unique<FieldCalibrationResults>();
    int status = -1;
    std::thread run(
        [&] { status = _FieldCalibrationStart(Text(a), Text(fa.x), Text(fa.z), nullptr, 0, results.get()); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (g_fieldCalib.load() == nullptr && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(_FieldCalibrationStart(Text(b), Text(fb.x), Text(fb.z), nullptr, 0, nullptr), CS_NOT_ALLOWED);
    // Nor can the table be saved while the run corrects it.
    std::this_thread::sleep_for(100ms);
    std::string during = dir.File("during.dat");
    EXPECT_EQ(_FieldCalibrationSave(Text(a), Text(during)), CS_NOT_ALLOWED);
    EXPECT_FALSE(std::filesystem::exists(during));
    run.join();
    ASSERT_EQ(status, CS_SUCCESS);
    EXPECT_EQ(results->method, 1);
    std::printf(
        "mirror: pulse width %.2f, intensity %.1f, deviation %.3f um, offsets mean %.3f max %.3f um, "
        "flatness %.3f um\n",
        results->pulseWidth, results->averageIntensity, results->stdDevMean, results->offsetMean,
        results->offsetMax, results->valueCount > 0 ? results->values[0] : -1.0);

    const std::string saved = dir.File("corrected.dat");
    std::string savedText = saved;
    ASSERT_EQ(_FieldCalibrationSave(Text(a), Text(savedText)), CS_SUCCESS);
    const CZCalibration corrected(saved.c_str()), truth(fa.trueZ.c_str()), given(fa.z.c_str());
    ASSERT_TRUE(corrected.IsLoaded());
    const double before = OffsetMismatch(given, truth);
    const double after = OffsetMismatch(corrected, truth);
    std::printf("mirror: offsets off the true calibration by %.3f um before, %.3f um after\n", before, after);
    EXPECT_GT(before, 1.0);
    EXPECT_LT(after, 0.3);
    // A write that fails is reported.
    std::string nowhere = dir.File("missing/corrected.dat");
    EXPECT_EQ(_FieldCalibrationSave(Text(a), Text(nowhere)), CS_FILE_OPEN_FAILED);

    // Nothing under the other sensor: no plate, a successful call, and nothing to save.
    auto none = std::make_unique<FieldCalibrationResults>();
    EXPECT_EQ(_FieldCalibrationStart(Text(b), Text(fb.x), Text(fb.z), nullptr, 0, none.get()), CS_SUCCESS);
    EXPECT_EQ(none->method, 0);
    std::string emptySave = dir.File("empty.dat");
    EXPECT_EQ(_FieldCalibrationSave(Text(b), Text(emptySave)), CS_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(emptySave));
}

TEST(FieldCalibration, GroovedPlateRunRecoversTheGain) {
    SensorDescription sensor;
    // Grooves 200, 30 and 500 um deep with land of at least a groove width beside each.
    sensor.extra = R"("scene": "grooves", "calibration_gain": 1.03, "grooves": [
        {"centre": -2600, "width": 1410, "depth": 200}, {"centre": 0, "width": 500, "depth": 30},
        {"centre": 2600, "width": 1410, "depth": 500}], )";
    TestWorld world(WorldJson({sensor}));
    ASSERT_TRUE(world.ok());
    std::string id;
    Closer closer;
    ASSERT_NO_FATAL_FAILURE(OpenAndConnectTheSensor(&id));
    TempDir dir;
    Files f = WriteFiles(dir, "00:1f:0a:12:34:05", "g");

    auto results = std::make_unique<FieldCalibrationResults>();
    ASSERT_EQ(_FieldCalibrationStart(Text(id), Text(f.x), Text(f.z), nullptr, 0, results.get()), CS_SUCCESS);
    ASSERT_EQ(results->method, 2);
    std::printf("grooves: pulse width %.2f, intensity %.1f, gain %.5f, depths", results->pulseWidth,
                results->averageIntensity, results->gainCorrection);
    for (int64_t i = 0; i < results->valueCount; ++i) std::printf(" %.3f", results->values[i]);
    std::printf("\n");
    EXPECT_NEAR(results->gainCorrection, 1.03, 0.003);
    EXPECT_EQ(results->valueCount, 3);

    std::string saved = dir.File("corrected.dat");
    ASSERT_EQ(_FieldCalibrationSave(Text(id), Text(saved)), CS_SUCCESS);
    const CZCalibration corrected(saved.c_str()), truth(f.trueZ.c_str());
    ASSERT_TRUE(corrected.IsLoaded());
    EXPECT_NEAR(corrected.GetPolynom(1024, 1) / truth.GetPolynom(1024, 1), 1.0, 0.003);
}

TEST(FieldCalibration, TarnMirrorRunLetsTheAgcSettleThePulseWidth) {
    // The 3170 type collects with the sensor's automatic gain control instead of stepping the width.
    SensorDescription sensor;
    sensor.model = "QvTarn";
    sensor.mac = "00:1f:0a:12:35:17";
    sensor.firmware = "1.4.0 ";
    sensor.extra = R"("scene": "mirror", "calibration_bow": 6.0, )";
    TestWorld world(WorldJson({sensor}));
    ASSERT_TRUE(world.ok());
    std::string id;
    Closer closer;
    ASSERT_NO_FATAL_FAILURE(OpenAndConnectTheSensor(&id));
    ASSERT_EQ(_SetIntParameter(Text(id), "sensor_type", 3170), CS_SUCCESS);
    TempDir dir;
    Files f = WriteFiles(dir, "00:1f:0a:12:35:17", "t");
    auto results = std::make_unique<FieldCalibrationResults>();
    ASSERT_EQ(_FieldCalibrationStart(Text(id), Text(f.x), Text(f.z), nullptr, 0, results.get()), CS_SUCCESS);
    EXPECT_EQ(results->method, 1);
    // The width the control settled on brings the mirror to the target of 80, and the control is off.
    EXPECT_NEAR(results->averageIntensity, 80.0, 5.0);
    unsigned agc = 1;
    ASSERT_EQ(yoxasimPeekRegister("00:1f:0a:12:35:17", 20144, &agc), 0);
    EXPECT_EQ(agc, 0u);

    std::string saved = dir.File("corrected.dat");
    ASSERT_EQ(_FieldCalibrationSave(Text(id), Text(saved)), CS_SUCCESS);
    const CZCalibration corrected(saved.c_str()), truth(f.trueZ.c_str());
    ASSERT_TRUE(corrected.IsLoaded());
    const double after = OffsetMismatch(corrected, truth);
    std::printf(
        "QvTarn mirror: pulse width %.2f, intensity %.1f, offsets off the true calibration by %.3f um\n",
        results->pulseWidth, results->averageIntensity, after);
    EXPECT_LT(after, 0.3);
}
