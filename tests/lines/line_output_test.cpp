// Lines and batches through the public C interface against simulated sensors: the layers of the
// glass-on-steps scene at the scene's heights in micrometres, layer selection, resampling, the
// sequential mode's one-frame delay, the registration errors, batches whose rows follow the frame
// numbers, the time-out of a partial batch, and re-registering callbacks while streaming.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LineTestSupport.h"
#include "LogCapture.h"
#include "SlowBuild.h"
#include "TestWorld.h"
#include "Worlds.h"
#include "ZCompensationFile.h"
#include "api/Globals.h"
#include "reception/ImageReception.h"
#include "yoxasim.h"

namespace {

const SensorDescription kGlass = {.model = "QvTarn",
                                  .mac = "00:1f:0a:00:13:01",
                                  .ip = "192.168.1.61",
                                  .firmware = "1.4.0 ",
                                  .extra = R"("scene": "glass-on-steps", "frame_rate": 200, )"};
const SensorDescription kSteps = {.model = "QVCAM_V2",
                                  .mac = "00:1f:0a:00:13:02",
                                  .ip = "192.168.1.62",
                                  .firmware = "4.9 (2)",
                                  .extra = R"("scene": "steps", "frame_rate": 300, )"};
const SensorDescription kStripes = {.model = "QVCAM_V2",
                                    .mac = "00:1f:0a:00:13:03",
                                    .ip = "192.168.1.63",
                                    .firmware = "4.9 (2)",
                                    .extra = R"("scene": "stripes", "frame_rate": 200, )"};
const char* kGlassId = "0:1f:a:0:13:1";
const char* kStepsId = "0:1f:a:0:13:2";
const char* kStripesId = "0:1f:a:0:13:3";

class LineOutput : public testing::Test {
protected:
    static void SetUpTestSuite() {
        log = std::make_unique<LogCapture>();
        world = std::make_unique<TestWorld>(WorldJson({kGlass, kSteps, kStripes}));
        int count = 3;
        char** ids = nullptr;
        ASSERT_EQ(_Open(&count, &ids, 200), CS_SUCCESS);
        ASSERT_EQ(ConnectStatus(_Connect(C(kGlassId), nullptr), CS_SUCCESS), CS_SUCCESS);
        ASSERT_EQ(ConnectStatus(_Connect(C(kStepsId), nullptr), CS_SUCCESS), CS_SUCCESS);
        ASSERT_EQ(ConnectStatus(_Connect(C(kStripesId), nullptr), CS_SUCCESS), CS_SUCCESS);
    }
    static void TearDownTestSuite() {
        _Close();
        world.reset();
        log.reset();
        TestWorld reset;
    }
    void SetUp() override { Recorded().Clear(); }
    void TearDown() override {
        for (const char* id : {kGlassId, kStepsId, kStripesId}) {
            _StopGrabbing(C(id));
            for (int l = 0; l < 10; ++l) {
                _SetLineCallback(C(id), l, nullptr);
                _SetBatchCallback(C(id), l, nullptr);
            }
            _SetProfileCallback(C(id), nullptr);
            _SetFloatParameter(C(id), "resample_line_x_resolution", 0.0f);
            _SetIntParameter(C(id), "batch_length", 0);
            _SetIntParameter(C(id), "batch_timeout", 0);
            _SetIntParameter(C(id), "noise_removal", 0);
        }
    }

    static CamProperties& Camera(const char* id) {
        auto* reception = dynamic_cast<CImageReception*>(g_ImageReception);
        int index = -1;
        EXPECT_EQ(reception->GetCameraIndex(id, &index), CS_SUCCESS);
        return *reception->GetCameraProperties(index);
    }

    // Grabs until `done` holds (or a deadline), then stops.
    static bool GrabUntil(const char* id, const std::function<bool()>& done) {
        EXPECT_EQ(_StartGrabbing(C(id)), CS_SUCCESS);
        const bool ok = WaitFor(done, kSlowBuild ? 60s : 20s);
        EXPECT_EQ(_StopGrabbing(C(id)), CS_SUCCESS);
        return ok;
    }

    static inline std::unique_ptr<LogCapture> log;
    static inline std::unique_ptr<TestWorld> world;
};

// The simulator's true calibration in micrometres, selected through the string parameters.
// Once per camera: sensor detection then knows the sensor type, which files without one do not match.
void UseTrueCalibration(const char* mac, const char* id) {
    char loaded[1024] = {};
    ASSERT_EQ(_GetStringParameter(C(id), "sensor_calibration_file", loaded), CS_SUCCESS);
    if (loaded[0] != '\0') {
        ASSERT_EQ(_SetIntParameter(C(id), "peak_y_unit", 1), CS_SUCCESS);
        ASSERT_EQ(_SetIntParameter(C(id), "peak_x_unit", 1), CS_SUCCESS);
        return;
    }
    const std::string x = testing::TempDir() + "lines-" + id + "-x.dat";
    const std::string z = testing::TempDir() + "lines-" + id + "-z.dat";
    ASSERT_EQ(yoxasimWriteCalibrationFiles(mac, x.c_str(), z.c_str(), -1, 0, 2048), 0);
    ASSERT_EQ(_SetStringParameter(C(id), "sensor_x_calibration_file", C(x.c_str())), CS_SUCCESS);
    ASSERT_EQ(_SetStringParameter(C(id), "sensor_calibration_file", C(z.c_str())), CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(C(id), "peak_y_unit", 1), CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(C(id), "peak_x_unit", 1), CS_SUCCESS);
}

// Glass on steps, where there is no coating (x < 0): the glass top at 660 µm, its bottom at -40 µm
// (seen 700 / 1.5 µm below the top) and, through the glass and the air beneath, the steps at -1200
// (x < -2500) and -900. The tolerance covers the sensor's noise (0.03 row, about 0.1 µm, times 1.5
// through the glass) and the binning of the lateral position into 4.6 µm columns.
TEST_F(LineOutput, GlassOnStepsLayersAtTheSceneHeightsInMicrometres) {
    ASSERT_NO_FATAL_FAILURE(UseTrueCalibration(kGlass.mac.c_str(), kGlassId));
    ASSERT_EQ(_SetLayerFloatParameter(C(kGlassId), 0, "layer_refractive_index", 1.5f), CS_SUCCESS);
    for (int l = 0; l < 3; ++l) ASSERT_EQ(_SetLineCallback(C(kGlassId), l, OnLine), CS_SUCCESS);
    const float x0 = Camera(kGlassId).flip_x_x0;
    ASSERT_FALSE(Camera(kGlassId).flip_x_enabled);
    ASSERT_TRUE(GrabUntil(kGlassId, [] { return Recorded().LineCount(2) >= 10; }));
    Camera(kGlassId).layerLists.Clear();

    constexpr double kTolerance = 1.5;
    auto expected = [](int layer, double x) {
        if (layer == 0) return 660.0;
        if (layer == 1) return -40.0;
        return x < -2500.0 ? -1200.0 : -900.0;
    };
    std::lock_guard lock(Recorded().mutex);
    int checked[3] = {}, bad[3] = {};
    for (const Line& line : Recorded().lines) {
        ASSERT_EQ(line.z.size(), 2048u);
        EXPECT_NEAR(line.step, 4.6, 0.1);
        for (size_t c = 0; c < line.z.size(); ++c) {
            const double x = x0 + (c + 0.5) * line.step;
            // Away from the edges of the steps and of the coating.
            if (x > -200.0 || x < -4500.0 || std::abs(x + 2500.0) < 30.0) continue;
            ++checked[line.layer];
            if (NoData(line.z[c]) || std::abs(line.z[c] - expected(line.layer, x)) > kTolerance) {
                if (bad[line.layer]++ < 3)
                    ADD_FAILURE() << "layer " << line.layer << " x " << x << " z " << line.z[c];
            }
        }
    }
    for (int l = 0; l < 3; ++l) {
        EXPECT_GT(checked[l], 5000) << "layer " << l;
        EXPECT_LE(bad[l], checked[l] / 100) << "layer " << l;
    }
}

TEST_F(LineOutput, OnlyTheRegisteredLayersAreCalled) {
    struct Case {
        std::vector<int> registered;
    };
    for (const Case& c : {Case{{3}}, Case{{0, 2}}, Case{{9}}}) {
        Recorded().Clear();
        for (int l : c.registered) ASSERT_EQ(_SetLineCallback(C(kStepsId), l, OnLine), CS_SUCCESS);
        const int last = c.registered.back();
        ASSERT_TRUE(GrabUntil(kStepsId, [last] { return Recorded().LineCount(last) >= 5; }));
        std::set<int> seen;
        {
            std::lock_guard lock(Recorded().mutex);
            for (const Line& line : Recorded().lines) seen.insert(line.layer);
        }
        EXPECT_EQ(seen, std::set<int>(c.registered.begin(), c.registered.end()));
        for (int l : c.registered) ASSERT_EQ(_SetLineCallback(C(kStepsId), l, nullptr), CS_SUCCESS);
    }
}

// Pixel units: 2048 columns of step 1. A resolution within 0.01 of the step, or below 0.1, leaves the
// line as it is; another one resamples to about 2048 / r points of step r.
TEST_F(LineOutput, ResamplingCases) {
    struct Case {
        float resolution;
        double step;
        int length;
    };
    ASSERT_EQ(_SetLineCallback(C(kStepsId), 0, OnLine), CS_SUCCESS);
    // The announced length is what the callback then receives.
    for (const Case& c : {Case{0.0f, 1.0, 2048}, Case{0.05f, 1.0, 2048}, Case{1.005f, 1.0, 2048},
                          Case{2.0f, 2.0, 1024}, Case{4.0f, 4.0, 512}}) {
        SCOPED_TRACE(c.resolution);
        Recorded().Clear();
        ASSERT_EQ(_SetFloatParameter(C(kStepsId), "resample_line_x_resolution", c.resolution), CS_SUCCESS);
        ASSERT_TRUE(GrabUntil(kStepsId, [] { return Recorded().LineCount(0) >= 3; }));
        std::lock_guard lock(Recorded().mutex);
        const Line& line = Recorded().lines.back();
        EXPECT_DOUBLE_EQ(line.step, c.step);
        EXPECT_NEAR(static_cast<int>(line.z.size()), c.length, 1);
        int valid = 0;
        for (float z : line.z) valid += NoData(z) ? 0 : 1;
        EXPECT_GT(valid, static_cast<int>(line.z.size()) / 2);
        int maxLength = 0;
        EXPECT_EQ(_GetIntParameter(C(kStepsId), "line_callback_max_length", &maxLength), CS_SUCCESS);
        EXPECT_EQ(maxLength, static_cast<int>(line.z.size()));
        float xres = 0.0f;
        EXPECT_EQ(_GetFloatParameter(C(kStepsId), "line_callback_xres", &xres), CS_SUCCESS);
        EXPECT_FLOAT_EQ(xres, static_cast<float>(line.step));
    }
}

TEST_F(LineOutput, PixelUnitsGiveStepOneAndTheFullWidth) {
    ASSERT_EQ(_SetLineCallback(C(kStepsId), 0, OnLine), CS_SUCCESS);
    int length = 0;
    float step = 0.0f;
    EXPECT_EQ(_GetIntParameter(C(kStepsId), "line_callback_max_length", &length), CS_SUCCESS);
    EXPECT_EQ(length, 2048);
    EXPECT_EQ(_GetFloatParameter(C(kStepsId), "line_callback_xres", &step), CS_SUCCESS);
    EXPECT_FLOAT_EQ(step, 1.0f);
}

// Each line of the sequential mode is the previous frame's, delivered while the profile callback
// receives the current one. Three processors take part, whatever the number of hardware threads.
std::atomic<uint32_t> lastProfileFrame{0};
std::mutex pairsMutex;
std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (line's frame, profile frame of the same call)
void OnProfileFrame(char*, STRUCT_POINT*, int*, HEADER* header) {
    lastProfileFrame = header->frameNumber;
}
void OnDelayedLine(char*, int, float*, float*, int, double, HEADER* header) {
    std::lock_guard lock(pairsMutex);
    pairs.emplace_back(header->frameNumber, lastProfileFrame.load());
}

TEST_F(LineOutput, SequentialModeDeliversThePreviousFrame) {
    {
        std::lock_guard lock(pairsMutex);
        pairs.clear();
    }
    ASSERT_EQ(_SetIntParameter(C(kStepsId), "noise_removal", 2), CS_SUCCESS);
    ASSERT_EQ(_SetProfileCallback(C(kStepsId), OnProfileFrame), CS_SUCCESS);
    ASSERT_EQ(_SetLineCallback(C(kStepsId), 0, OnDelayedLine), CS_SUCCESS);
    ASSERT_TRUE(GrabUntil(kStepsId, [] {
        std::lock_guard lock(pairsMutex);
        return pairs.size() >= 20;
    }));
    std::lock_guard lock(pairsMutex);
    for (const auto& [line, profile] : pairs) EXPECT_EQ(line + 1, profile);
}

TEST_F(LineOutput, RegistrationErrors) {
    struct Case {
        const char* camera;
        int layer;
        bool batch;
        int batchLength;
        int status;
        bool clear = false;
    };
    const Case cases[] = {
        {kStepsId, -1, false, 0, CS_OUT_OF_RANGE},
        {kStepsId, 10, false, 0, CS_OUT_OF_RANGE},
        {kStepsId, 0, true, 0, CS_OUT_OF_RANGE},
        {kStepsId, 10, true, 5, CS_OUT_OF_RANGE},
        {kStepsId, -1, true, 5, CS_OUT_OF_RANGE},
        {"1:2:3:4:5:6", 0, false, 0, CS_UNKNOWN_CAMERA},
        {"1:2:3:4:5:6", 0, true, 5, CS_UNKNOWN_CAMERA},
        // A callback set with a batch length, then cleared after the length went back to 0.
        {kStepsId, 0, true, 5, CS_SUCCESS},
        {kStepsId, 0, true, 0, CS_SUCCESS, true},
        // A batch too large to allocate: refused, not attempted.
        {kStepsId, 0, true, 2000000000, CS_OUT_OF_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.camera) + " layer " + std::to_string(c.layer) + " batch " +
                     std::to_string(c.batch) + " length " + std::to_string(c.batchLength) +
                     (c.clear ? " clearing" : ""));
        ASSERT_EQ(_SetIntParameter(C(kStepsId), "batch_length", c.batchLength), CS_SUCCESS);
        const int status = c.batch ? _SetBatchCallback(C(c.camera), c.layer, c.clear ? nullptr : OnBatch)
                                   : _SetLineCallback(C(c.camera), c.layer, c.clear ? nullptr : OnLine);
        EXPECT_EQ(status, c.status);
    }
    // A refused batch callback is not kept, a cleared one is gone.
    EXPECT_EQ(Camera(kStepsId).batchCallbacks[0].load(), nullptr);
    // Clearing a slot that holds nothing.
    EXPECT_EQ(_SetLineCallback(C(kStepsId), 4, nullptr), CS_SUCCESS);
    // Clearing batches while not grabbing.
    EXPECT_EQ(_ClearBatchBuffers(C(kStepsId)), CS_SUCCESS);
}

TEST_F(LineOutput, NonFiniteResamplingResolutionsAreRefused) {
    ASSERT_EQ(_SetFloatParameter(C(kStepsId), "resample_line_x_resolution", 3.0f), CS_SUCCESS);
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -1e300, 1e300}) {
        EXPECT_EQ(_SetDoubleParameter(C(kStepsId), "resample_line_x_resolution", bad), CS_OUT_OF_RANGE)
            << bad;
        EXPECT_EQ(_SetFloatParameter(C(kStepsId), "resample_line_x_resolution", static_cast<float>(bad)),
                  CS_OUT_OF_RANGE)
            << bad;
    }
    float value = 0.0f;
    EXPECT_EQ(_GetFloatParameter(C(kStepsId), "resample_line_x_resolution", &value), CS_SUCCESS);
    EXPECT_FLOAT_EQ(value, 3.0f);
}

// Batches of the steps scene: every row holds the line of frame base + row; the frames the sensor
// skipped are empty rows (no heights, zero header), and no frame is lost or delivered twice.
TEST_F(LineOutput, BatchRowsFollowTheFrameNumbersWithSkippedFramesEmpty) {
    constexpr int kLength = 12;
    ASSERT_EQ(_SetIntParameter(C(kStepsId), "batch_length", kLength), CS_SUCCESS);
    ASSERT_EQ(_SetBatchCallback(C(kStepsId), 0, OnBatch), CS_SUCCESS);
    ASSERT_EQ(_StartGrabbing(C(kStepsId)), CS_SUCCESS);
    ASSERT_TRUE(WaitFor([] { return Recorded().BatchCount() >= 1; }));
    ASSERT_EQ(yoxasimInject(kSteps.mac.c_str(), "skip", 2), 0);
    ASSERT_TRUE(WaitFor([] { return Recorded().BatchCount() >= 6; }));
    ASSERT_EQ(_StopGrabbing(C(kStepsId)), CS_SUCCESS);

    std::lock_guard lock(Recorded().mutex);
    std::vector<uint32_t> frames;
    int emptyRows = 0;
    for (const Batch& b : Recorded().batches) {
        ASSERT_EQ(b.layer, 0);
        ASSERT_EQ(b.width, 2048);
        ASSERT_EQ(b.height, kLength);
        const uint32_t base = b.headers[0].frameNumber;
        for (int r = 0; r < b.height; ++r) {
            const float* row = &b.z[static_cast<size_t>(r) * b.width];
            const int valid =
                static_cast<int>(std::count_if(row, row + b.width, [](float z) { return !NoData(z); }));
            if (b.headers[r].frameNumber == 0 && r > 0) {
                ++emptyRows;
                EXPECT_EQ(valid, 0) << "an empty row holds heights";
                continue;
            }
            EXPECT_EQ(b.headers[r].frameNumber, base + static_cast<uint32_t>(r));
            EXPECT_GT(valid, 1500) << "row " << r << " of the batch from frame " << base;
            frames.push_back(b.headers[r].frameNumber);
        }
    }
    // From the first to the last line, only the two skipped frames are missing.
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
    EXPECT_EQ(std::adjacent_find(frames.begin(), frames.end()), frames.end()) << "a frame delivered twice";
    EXPECT_EQ(frames.back() - frames.front() + 1, frames.size() + 2);
    EXPECT_LE(emptyRows, 2);
}

// Frame numbers start again with every start of grabbing: the batch filled when grabbing stopped is
// discarded, so the lines of the new run fill batches from their first frame on.
TEST_F(LineOutput, BatchesStartAnewWithEveryStartOfGrabbing) {
    constexpr int kLength = 7;
    ASSERT_EQ(_SetIntParameter(C(kStepsId), "batch_length", kLength), CS_SUCCESS);
    ASSERT_EQ(_SetBatchCallback(C(kStepsId), 0, OnBatch), CS_SUCCESS);
    for (int run = 0; run < 2; ++run) {
        Recorded().Clear();
        ASSERT_TRUE(GrabUntil(kStepsId, [] { return Recorded().BatchCount() >= 3; }));
        std::lock_guard lock(Recorded().mutex);
        const Batch& b = Recorded().batches.front();
        EXPECT_LT(b.headers[0].frameNumber, 3u * kLength) << "run " << run;
        for (int r = 0; r < b.height; ++r) EXPECT_EQ(b.headers[r].frameNumber, b.headers[0].frameNumber + r);
    }
}

// Lines stop after two frames (the stream pauses): after the time-out the two lines come as a batch
// of height 2, and are never sent again.
std::atomic<int> linesSeen{0};
void OnLinePausing(char*, int, float*, float*, int, double, HEADER*) {
    if (++linesSeen == 2) yoxasimPauseStream(kSteps.mac.c_str(), 1);
}

TEST_F(LineOutput, ATimeOutSendsThePartialBatch) {
    linesSeen = 0;
    ASSERT_EQ(_SetIntParameter(C(kStepsId), "batch_length", 50), CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(C(kStepsId), "batch_timeout", 100), CS_SUCCESS);
    ASSERT_EQ(_SetLineCallback(C(kStepsId), 0, OnLinePausing), CS_SUCCESS);
    ASSERT_EQ(_SetBatchCallback(C(kStepsId), 0, OnBatch), CS_SUCCESS);
    ASSERT_EQ(_StartGrabbing(C(kStepsId)), CS_SUCCESS);
    ASSERT_TRUE(WaitFor([] { return Recorded().BatchCount() >= 1; }));
    {
        std::lock_guard lock(Recorded().mutex);
        const Batch& b = Recorded().batches.front();
        // Normally exactly two; a frame already on its way when the stream paused adds a line.
        EXPECT_EQ(b.height, linesSeen.load());
        EXPECT_GE(b.height, 2);
        EXPECT_EQ(b.width, 2048);
        for (int r = 1; r < b.height; ++r) EXPECT_EQ(b.headers[r].frameNumber, b.headers[0].frameNumber + r);
    }
    // Nothing more while paused; after resuming, the next batch starts after the partial one.
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(Recorded().BatchCount(), 1u);
    ASSERT_EQ(yoxasimPauseStream(kSteps.mac.c_str(), 0), 0);
    ASSERT_EQ(_SetIntParameter(C(kStepsId), "batch_timeout", 0), CS_SUCCESS);
    ASSERT_TRUE(WaitFor([] { return Recorded().BatchCount() >= 2; }));
    ASSERT_EQ(_StopGrabbing(C(kStepsId)), CS_SUCCESS);
    std::lock_guard lock(Recorded().mutex);
    const Batch& first = Recorded().batches[0];
    const Batch& second = Recorded().batches[1];
    EXPECT_GT(second.headers[0].frameNumber, first.headers[first.height - 1].frameNumber);
}

// Client threads replace the line and batch callbacks while the camera streams: no delivery may use
// a released processor or collector, and the last registration wins.
std::atomic<int> linesA{0}, linesB{0};
void OnLineA(char*, int, float*, float*, int, double, HEADER*) {
    ++linesA;
}
void OnLineB(char*, int, float*, float*, int, double, HEADER*) {
    ++linesB;
}
std::atomic<int> batchesA{0};
void OnBatchA(char*, int, float*, float*, int, int, double, HEADER*) {
    ++batchesA;
}

TEST_F(LineOutput, ReRegisteringCallbacksWhileStreaming) {
    ASSERT_EQ(_SetIntParameter(C(kStepsId), "batch_length", 4), CS_SUCCESS);
    ASSERT_EQ(_SetLineCallback(C(kStepsId), 0, OnLineA), CS_SUCCESS);
    ASSERT_EQ(_StartGrabbing(C(kStepsId)), CS_SUCCESS);
    std::atomic<bool> stop{false};
    std::thread batches([&] {
        for (int i = 0; i < 2 && !stop; ++i) {
            EXPECT_EQ(_SetBatchCallback(C(kStepsId), i % 2, OnBatchA), CS_SUCCESS);
            EXPECT_EQ(_SetBatchCallback(C(kStepsId), 1 - i % 2, nullptr), CS_SUCCESS);
        }
    });
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(_SetLineCallback(C(kStepsId), i % 3, i % 2 ? OnLineA : OnLineB), CS_SUCCESS);
        ASSERT_EQ(_SetLineCallback(C(kStepsId), (i + 1) % 3, nullptr), CS_SUCCESS);
        std::this_thread::sleep_for(5ms);
    }
    stop = true;
    batches.join();
    for (int l = 0; l < 10; ++l) ASSERT_EQ(_SetLineCallback(C(kStepsId), l, nullptr), CS_SUCCESS);
    ASSERT_EQ(_SetLineCallback(C(kStepsId), 0, OnLineB), CS_SUCCESS);
    linesA = 0;
    const int before = linesB;
    ASSERT_TRUE(WaitFor([before] { return linesB >= before + 10; }));
    EXPECT_EQ(linesA.load(), 0);
    const int batchesBefore = batchesA;
    ASSERT_TRUE(WaitFor([batchesBefore] { return batchesA > batchesBefore; }));
    ASSERT_EQ(_StopGrabbing(C(kStepsId)), CS_SUCCESS);
}

}  // namespace

// ---------------------------------------------------------------- Z-compensation through the library

namespace {

// A Z-compensation file: the X block with `xEntries` entries (constant polynomials k1 = k2 = 0 and the
// offset `offset` per intensity unit when given), then, unless `yBlock` is false, a Y block of two
// entries with k1 = 5 and k2 = 7 over heights 0..1000 and no offset table.
std::string WriteZCompensation(const std::string& name, const char* id, int64_t type, size_t xEntries,
                               double offset, bool withOffsets, bool yBlock) {
    std::string data;
    auto put = [&data](const auto& v) { data.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(uint64_t{0x551ECCFAEAB73ull});
    put(type);
    char text[32] = {};
    std::strncpy(text, id, sizeof text - 1);
    data.append(text, sizeof text);
    put(uint64_t{xEntries});
    for (size_t e = 0; e < xEntries; ++e) {
        put(-10000.0f);
        put(10000.0f);
    }
    if (xEntries > 0) {
        put(1.0);
        put(uint64_t{1});
    }
    for (size_t e = 0; e < xEntries; ++e) {
        put(0.0);
        put(0.0);
    }
    if (xEntries == 0) {
        // An empty block ends with its count.
    } else if (withOffsets) {
        put(uint64_t{xEntries});
        for (size_t e = 0; e < xEntries; ++e) put(offset);
    } else if (yBlock) {
        put(uint64_t{0});
    }
    if (yBlock) {
        put(uint64_t{2});
        for (int e = 0; e < 2; ++e) {
            put(0.0f);
            put(1000.0f);
        }
        put(1.0);
        put(uint64_t{1});
        for (int e = 0; e < 2; ++e) {
            put(5.0);
            put(7.0);
        }
    }
    const std::string path = testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

}  // namespace

// The heights of one column over eight rows, with the intensities rising from 10 to 40 in the middle:
// the corrections worked out by hand from k1 = 5 (rising edge) with the travel of 4 encoder steps of
// pulse width 1 between neighbours.
TEST_F(LineOutput, PostProcessBufferZCompensationY) {
    int type = -1;
    ASSERT_EQ(_GetIntParameter(C(kStepsId), "sensor_type", &type), CS_SUCCESS);
    const std::string path =
        WriteZCompensation("lines-zc-y.zCompensation", kStepsId, type, 0, 0.0, false, true);
    ASSERT_EQ(_SetStringParameter(C(kStepsId), "sensor_z_compensation_file", C(path.c_str())), CS_SUCCESS);
    char loaded[1024] = {};
    ASSERT_EQ(_GetStringParameter(C(kStepsId), "sensor_z_compensation_file", loaded), CS_SUCCESS);
    EXPECT_EQ(std::string(loaded), path);
    // Another sensor's file is refused and the loaded model stays.
    const std::string other =
        WriteZCompensation("lines-zc-other.zCompensation", "1:2:3:4:5:6", type, 0, 0.0, false, true);
    EXPECT_EQ(_SetStringParameter(C(kStepsId), "sensor_z_compensation_file", C(other.c_str())),
              CS_CALIBRATION_INVALID);
    ASSERT_EQ(_GetStringParameter(C(kStepsId), "sensor_z_compensation_file", loaded), CS_SUCCESS);
    EXPECT_EQ(std::string(loaded), path);

    ASSERT_EQ(_SetDoubleParameter(C(kStepsId), "encoder_pulse_width", 1.0), CS_SUCCESS);
    constexpr float M = 9999999.0f;
    const std::vector<float> column = {10, 10, 10, 20, 30, 40, 40, 40};
    const std::vector<float> untouched(8, 100);
    const std::vector<int32_t> steady = {0, 4, 8, 12, 16, 20, 24, 28};
    struct Case {
        const char* name;
        bool on;
        double multiplier;
        float threshold;
        std::vector<int32_t> encoders;
        int status;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"corrected",
         true,
         1.0,
         0.0f,
         steady,
         CS_SUCCESS,
         {100, 100, 100, 101.25f, 100.8333f, 100, 100, 100}},
        {"multipliers 0", true, 0.0, 0.0f, steady, CS_SUCCESS, untouched},
        {"switched off", false, 1.0, 0.0f, steady, CS_SUCCESS, untouched},
        {"row without travel",
         true,
         1.0,
         0.0f,
         {0, 4, 8, 12, 8, 20, 24, 28},
         CS_SUCCESS,
         {100, 100, 100, 100, 100.8333f, 100, 100, 100}},
        // Travel below 10: three rows before the edge, the edge and two after.
        {"too strong, six removed", true, 1.0, 1.0f, steady, CS_SUCCESS, {M, M, M, M, M, M, 100, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(_SetIntParameter(C(kStepsId), "z_compensation_y_direction", c.on ? 1 : 0), CS_SUCCESS);
        ASSERT_EQ(_SetDoubleParameter(C(kStepsId), "z_compensation_y_dark_to_bright_mul", c.multiplier),
                  CS_SUCCESS);
        ASSERT_EQ(_SetDoubleParameter(C(kStepsId), "z_compensation_y_bright_to_dark_mul", c.multiplier),
                  CS_SUCCESS);
        ASSERT_EQ(_SetFloatParameter(C(kStepsId), "z_compensation_threshold", c.threshold), CS_SUCCESS);
        // Two columns in rows of three values, the first at offset 1.
        std::vector<float> z(24, 100), intensity(24, 0);
        std::vector<HEADER> headers(8);
        for (int r = 0; r < 8; ++r) {
            intensity[3 * r + 1] = intensity[3 * r + 2] = column[r];
            headers[r].encoder = c.encoders[r];
        }
        ASSERT_EQ(_PostProcessBufferZCompensationY(C(kStepsId), z.data(), intensity.data(), headers.data(),
                                                   1.0, 1, 2, 3, 8),
                  c.status);
        for (int r = 0; r < 8; ++r) {
            EXPECT_FLOAT_EQ(z[3 * r], 100.0f) << "outside the buffer's columns, row " << r;
            for (int col = 1; col < 3; ++col)
                EXPECT_NEAR(z[3 * r + col], c.expected[r], 0.001) << "row " << r;
        }
    }

    // Arguments that cannot describe a buffer.
    std::vector<float> z(24, 100), intensity(24, 10);
    std::vector<HEADER> headers(8);
    struct Bad {
        const char* name;
        float* z;
        const float* intensity;
        const HEADER* headers;
        int offset, width, stride, height;
    };
    const Bad bad[] = {
        {"negative width", z.data(), intensity.data(), headers.data(), 0, -2, 3, 8},
        {"negative height", z.data(), intensity.data(), headers.data(), 0, 2, 3, -8},
        {"negative stride", z.data(), intensity.data(), headers.data(), 0, 2, -3, 8},
        {"negative offset", z.data(), intensity.data(), headers.data(), -1, 2, 3, 8},
        {"null heights", nullptr, intensity.data(), headers.data(), 0, 2, 3, 8},
        {"null intensities", z.data(), nullptr, headers.data(), 0, 2, 3, 8},
        {"null headers", z.data(), intensity.data(), nullptr, 0, 2, 3, 8},
        {"stride below width", z.data(), intensity.data(), headers.data(), 0, 3, 2, 8},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(_PostProcessBufferZCompensationY(C(kStepsId), b.z, b.intensity, b.headers, 1.0, b.offset,
                                                   b.width, b.stride, b.height),
                  CS_OUT_OF_RANGE)
            << b.name;
    }
    EXPECT_EQ(z, std::vector<float>(24, 100));
    // A camera without a model.
    EXPECT_EQ(_PostProcessBufferZCompensationY(C(kGlassId), z.data(), intensity.data(), headers.data(), 1.0,
                                               0, 2, 3, 8),
              CS_CALIBRATION_UNIDENTIFIED);
    ASSERT_EQ(_SetIntParameter(C(kStepsId), "z_compensation_y_direction", 0), CS_SUCCESS);
}

// A file that ends right after the X block's coefficient rows: an empty Y block, no offset table.
TEST_F(LineOutput, ZCompensationFileEndingAfterTheXBlockLoads) {
    int type = -1;
    ASSERT_EQ(_GetIntParameter(C(kStepsId), "sensor_type", &type), CS_SUCCESS);
    const std::string path =
        WriteZCompensation("lines-zc-short.zCompensation", kStepsId, type, 4, 0.0, false, false);
    EXPECT_EQ(_SetStringParameter(C(kStepsId), "sensor_z_compensation_file", C(path.c_str())), CS_SUCCESS);
    EXPECT_EQ(_SetIntParameter(C(kStepsId), "z_compensation_x_direction", 1), CS_SUCCESS);
    EXPECT_EQ(_SetIntParameter(C(kStepsId), "z_compensation_x_direction", 0), CS_SUCCESS);
}

// The intensity-proportional offset on the line path: layer 0 lowered by offset x intensity in every
// column, against the heights of the glass top.
TEST_F(LineOutput, IntensityOffsetOnTheLines) {
    ASSERT_NO_FATAL_FAILURE(UseTrueCalibration(kGlass.mac.c_str(), kGlassId));
    int type = -1;
    ASSERT_EQ(_GetIntParameter(C(kGlassId), "sensor_type", &type), CS_SUCCESS);
    constexpr double kOffset = 0.05;
    const std::string path =
        WriteZCompensation("lines-zc-offset.zCompensation", kGlassId, type, 2048, kOffset, true, false);
    ASSERT_EQ(_SetStringParameter(C(kGlassId), "sensor_z_compensation_file", C(path.c_str())), CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(C(kGlassId), "z_compensation_offset", 1), CS_SUCCESS);
    ASSERT_EQ(_SetLineCallback(C(kGlassId), 0, OnLine), CS_SUCCESS);
    const float x0 = Camera(kGlassId).flip_x_x0;
    ASSERT_TRUE(GrabUntil(kGlassId, [] { return Recorded().LineCount(0) >= 5; }));
    ASSERT_EQ(_SetIntParameter(C(kGlassId), "z_compensation_offset", 0), CS_SUCCESS);

    std::lock_guard lock(Recorded().mutex);
    int checked = 0, bad = 0;
    double shift = 0;
    for (const Line& line : Recorded().lines) {
        for (size_t c = 0; c < line.z.size(); ++c) {
            const double x = x0 + (c + 0.5) * line.step;
            if (x > -200.0 || x < -4500.0 || NoData(line.z[c])) continue;
            ++checked;
            shift += kOffset * line.intensity[c];
            // The glass top at 660 µm, lowered by the offset; the sensor's noise is about 0.1 µm.
            if (std::abs(660.0 - line.z[c] - kOffset * line.intensity[c]) > 0.6 && bad++ < 3)
                ADD_FAILURE() << "x " << x << " z " << line.z[c] << " intensity " << line.intensity[c];
        }
    }
    EXPECT_GT(checked, 3000);
    EXPECT_GT(shift / std::max(checked, 1), 1.0) << "the offset must be large enough to be seen";
}

// Stripes of two reflectances on a flat surface at 200 µm: where the reflectance changes the sensor
// measures a false height of -K1 or +K2 times the relative intensity step (K1 40, K2 30). A model with
// those constants in its X block corrects the edges it recognizes.
TEST_F(LineOutput, ZCompensationAlongTheLinesCorrectsTheFalseSteps) {
    ASSERT_NO_FATAL_FAILURE(UseTrueCalibration(kStripes.mac.c_str(), kStripesId));
    ASSERT_EQ(_SetLineCallback(C(kStripesId), 0, OnLine), CS_SUCCESS);
    int type = -1;
    ASSERT_EQ(_GetIntParameter(C(kStripesId), "sensor_type", &type), CS_SUCCESS);
    ZCompensationDirection x;
    x.entries = 2048;
    x.k1 = {40.0};
    x.k2 = {30.0};
    const std::string path = testing::TempDir() + "lines-stripes.zCompensation";
    ASSERT_EQ(WriteZCompensationFile(path, type, kStripesId, x, ZCompensationDirection{}), "");
    ASSERT_EQ(_SetStringParameter(C(kStripesId), "sensor_z_compensation_file", C(path.c_str())), CS_SUCCESS);

    // Columns per line more than 3 µm off the surface, and the worst deviation.
    auto measure = [](double* worst) {
        std::lock_guard lock(Recorded().mutex);
        size_t off = 0;
        *worst = 0;
        for (const Line& line : Recorded().lines) {
            for (float z : line.z) {
                if (NoData(z)) continue;
                *worst = std::max(*worst, std::abs(z - 200.0));
                off += std::abs(z - 200.0) > 3.0 ? 1 : 0;
            }
        }
        return static_cast<double>(off) / static_cast<double>(std::max<size_t>(Recorded().lines.size(), 1));
    };
    double worstBefore = 0, worstAfter = 0;
    ASSERT_TRUE(GrabUntil(kStripesId, [] { return Recorded().LineCount(0) >= 5; }));
    const double before = measure(&worstBefore);
    Recorded().Clear();
    ASSERT_EQ(_SetIntParameter(C(kStripesId), "z_compensation_x_direction", 1), CS_SUCCESS);
    ASSERT_TRUE(GrabUntil(kStripesId, [] { return Recorded().LineCount(0) >= 5; }));
    ASSERT_EQ(_SetIntParameter(C(kStripesId), "z_compensation_x_direction", 0), CS_SUCCESS);
    const double after = measure(&worstAfter);
    EXPECT_GT(worstBefore, 10.0) << "the scene shows its false steps";
    EXPECT_GT(before, 50.0) << "columns off per line";
    // An edge whose five intensities the sensor's noise leaves out of order is not classified as an
    // edge and keeps its false step: about half of the edge columns are corrected.
    EXPECT_LT(after, 0.7 * before) << "columns off per line";
}
