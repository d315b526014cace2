// Temperature drift: the model file, its polynomial, and the reader thread that follows the temperature.
#include "calibration/Drift.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "TempDir.h"
#include "calibration/TemperatureReader.h"

namespace {

using namespace std::chrono_literals;

// Only the extension of the last path component is replaced. .txt, .dat and .z become .json, and
// .calib becomes .jsonb, while a name without an extension is kept even under a dotted directory.
TEST(Drift, FileNameOfACalibrationPath) {
    const struct {
        const char* calibration;
        const char* drift;
    } cases[] = {
        {"a.txt", "a.json"},
        {"b.calib", "b.jsonb"},
        {"/cal/z-calibration_0.dat", "/cal/z-calibration_0.json"},
        {"c.z", "c.json"},
        {"plain", "plain"},
        // A dot of a directory is no extension.
        {"/cal.v2/plain", "/cal.v2/plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(Drift::FilePath(c.calibration), c.drift) << c.calibration;
}

TEST(Drift, ClampedPolynomial) {
    Drift drift;
    ASSERT_TRUE(drift.Parse(
        R"({"2450": {"MinTemperature": 20, "MaxTemperature": 60, "TemperaturePolynomial": [1, 0.5]}})",
        2450));
    EXPECT_TRUE(drift.IsValid());
    // The polynomial 1 + 0.5 t is evaluated at the temperature clamped to 20..60. So 80 gives 1 +
    // 30 = 31, 0 gives 1 + 10 = 11, and 30 lies inside the range, giving 16.
    EXPECT_DOUBLE_EQ(drift.Calculate(80.0), 31.0);
    EXPECT_DOUBLE_EQ(drift.Calculate(0.0), 11.0);
    EXPECT_DOUBLE_EQ(drift.Calculate(30.0), 16.0);

    // Read, but a single coefficient is no model.
    ASSERT_TRUE(drift.Parse(
        R"({"730": {"MinTemperature": 0, "MaxTemperature": 100, "TemperaturePolynomial": [4]}})", 730));
    EXPECT_FALSE(drift.IsValid());
}

// Whatever the file holds, a bad model is "no drift", never an exception.
TEST(Drift, MalformedFilesAreNoModel) {
    // The cases in order are: empty, truncated, not an object, an entry that is not an object,
    // only another type's key, a missing minimum, a minimum given as text, a polynomial that is no
    // array, a coefficient that is no number, a minimum above the maximum, and a maximum that
    // overflows a double.
    const char* cases[] = {
        "",
        "{",
        "[1, 2]",
        R"({"2450": 3})",
        R"({"3150": {"MinTemperature": 20, "MaxTemperature": 60, "TemperaturePolynomial": [1, 0.5]}})",
        R"({"2450": {"MaxTemperature": 60, "TemperaturePolynomial": [1, 0.5]}})",
        R"({"2450": {"MinTemperature": "20", "MaxTemperature": 60, "TemperaturePolynomial": [1, 0.5]}})",
        R"({"2450": {"MinTemperature": 20, "MaxTemperature": 60, "TemperaturePolynomial": 1}})",
        R"({"2450": {"MinTemperature": 20, "MaxTemperature": 60, "TemperaturePolynomial": [1, "a"]}})",
        R"({"2450": {"MinTemperature": 70, "MaxTemperature": 60, "TemperaturePolynomial": [1, 0.5]}})",
        R"({"2450": {"MinTemperature": 20, "MaxTemperature": 1e999, "TemperaturePolynomial": [1, 0.5]}})",
    };
    for (const char* json : cases) {
        Drift drift;
        EXPECT_FALSE(drift.Parse(json, 2450)) << json;
        EXPECT_FALSE(drift.IsValid()) << json;
    }
}

TEST(Drift, ReadFromTheFileBesideTheCalibration) {
    TempDir dir;
    dir.Write("z.json",
              R"({"2450": {"MinTemperature": 0, "MaxTemperature": 100, "TemperaturePolynomial": [2, 1]}})");
    Drift drift;
    // Read derives z.json from the calibration path z.dat, so the drift is 2 + 1 × 10 = 12. The
    // same file has no entry 730, and no json exists beside missing.dat.
    EXPECT_TRUE(drift.Read(dir.File("z.dat"), 2450));
    EXPECT_DOUBLE_EQ(drift.Calculate(10.0), 12.0);
    EXPECT_FALSE(drift.Read(dir.File("z.dat"), 730));
    EXPECT_FALSE(drift.Read(dir.File("missing.dat"), 2450));
}

// The wide range keeps the clamp out of the way, so the drift is c0 + c1 × temperature.
Drift Linear(double c0, double c1) {
    Drift drift;
    drift.TemperaturePolynomial = {c0, c1};
    drift.MinTemperature = -50.0;
    drift.MaxTemperature = 150.0;
    return drift;
}

// A 1 ms step keeps the reader thread's cycles short, so the tests finish quickly.
TemperatureReader::Timing Fast() {
    TemperatureReader::Timing timing;
    timing.step = 1ms;
    timing.startSteps = 2;
    timing.rampSteps = 10;
    return timing;
}

template <typename F>
bool WaitFor(F condition) {
    // Polling every millisecond with a ten-second limit turns a condition that never holds into a
    // failed ASSERT instead of a hung test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The drift follows the filtered temperature; "has a reading" does not depend on its value, so a sensor
// at 0 °C is corrected too.
TEST(TemperatureReader, FollowsTheTemperature) {
    // This is atomic because the reader thread reads it in the callback while the test writes it.
    std::atomic<float> temperature{0.0f};
    TemperatureReader reader(
        7, 0,
        [&](int32_t handle, float* value) {
            // The first constructor argument is the handle passed back to the callback.
            EXPECT_EQ(handle, 7);
            *value = temperature;
            return 0;
        },
        Linear(1.0, 0.5), Fast());
    double drift = -1.0;
    ASSERT_TRUE(WaitFor([&] { return reader.GetDrift(drift); }));
    // 1 + 0.5 × 0 = 1, so a zero reading was accepted as a reading.
    EXPECT_DOUBLE_EQ(drift, 1.0);
    temperature = 40.0f;
    // 1 + 0.5 x 40 once the filter has caught up.
    ASSERT_TRUE(WaitFor([&] { return reader.GetDrift(drift) && std::fabs(drift - 21.0) < 0.05; }));
    EXPECT_NEAR(reader.GetTemperature(), 40.0, 0.1);
}

// Readings that are not numbers are dropped: with nothing else the reader never reports a drift.
TEST(TemperatureReader, NonFiniteReadingsAreDropped) {
    std::atomic<int> calls{0};
    std::atomic<bool> finite{false};
    TemperatureReader reader(
        1, 0,
        [&](int32_t, float* value) {
            ++calls;
            *value = finite ? 30.0f : std::numeric_limits<float>::quiet_NaN();
            return 0;
        },
        Linear(0.0, 1.0), Fast());
    // Ten calls give the reader many cycles in which it could have accepted a reading.
    ASSERT_TRUE(WaitFor([&] { return calls >= 10; }));
    double drift = 0.0;
    EXPECT_FALSE(reader.GetDrift(drift));
    // With no accepted reading, the temperature stays at 0.
    EXPECT_EQ(reader.GetTemperature(), 0.0);
}

TEST(TemperatureReader, FailedReadsKeepTheFilter) {
    std::atomic<int> calls{0};
    TemperatureReader reader(
        1, 0,
        [&](int32_t, float* value) {
            // Good first readings, then only NaN and transport failures.
            const int n = calls++;
            if (n < 10) {
                *value = 25.0f;
                return 0;
            }
            *value = std::numeric_limits<float>::infinity();
            // After ten readings of 25, every reading is infinite, and every other call also
            // reports a failure status.
            return n % 2 == 0 ? 0 : -4;
        },
        Linear(0.0, 2.0), Fast());
    double drift = 0.0;
    ASSERT_TRUE(WaitFor([&] { return calls >= 15; }));
    ASSERT_TRUE(reader.GetDrift(drift));
    // 2 × 25 = 50, so neither the infinite readings nor the failing calls moved the filtered
    // temperature.
    EXPECT_DOUBLE_EQ(drift, 50.0);
    EXPECT_DOUBLE_EQ(reader.GetTemperature(), 25.0);
}

// Destruction ends the start-up wait at once.
TEST(TemperatureReader, StopsWhileWaiting) {
    TemperatureReader::Timing slow;
    slow.step = 10s;
    auto reader = std::make_unique<TemperatureReader>(
        1, 0, [](int32_t, float*) { return 0; }, Linear(0.0, 1.0), slow);
    // With a ten-second step the reader is still waiting, and the test only finishes if
    // destruction ends that wait.
    reader.reset();
    SUCCEED();
}

}  // namespace
