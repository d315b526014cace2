// The virtual camera behind the exported functions: pacing, line columns, the fixed answers, the
// connection state, and playback through the profile and line callbacks.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "TestWorld.h"
#include "VcTestFiles.h"
#include "api/Globals.h"
#include "virtualcamera/VirtualCamera.h"
#include "yoxa/yoxa.h"

namespace {

using namespace std::chrono_literals;

// Polls the condition every millisecond and returns false once the timeout has passed. The
// condition is always tried at least once.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The exported functions take char*, so string literals are passed to them through this cast.
char* Id(const char* id) {
    return const_cast<char*>(id);
}

// Filled by the callbacks. OnProfile writes -1 into firstX for an empty frame.
struct Received {
    std::vector<float> firstX;  // x of each frame's first point, NaN for an empty frame
    std::vector<size_t> counts;
    std::vector<uint32_t> frameNumbers;
    std::vector<std::string> cameras;
    std::vector<double> steps;
    std::vector<std::vector<float>> lineZ;
    std::vector<bool> nullPoints;
};

// Guards gReceived, which the callback thread writes and the test thread reads.
std::mutex gMutex;
Received gReceived;
std::mutex gGate;  // held by a test to hold the sender inside the profile callback

// gGate is taken before gMutex, so a test holding only gGate stalls the sender here. Because
// gMutex is not yet held at that point, Frames() and Lines() still work from the test thread.
void OnProfile(char* camera, STRUCT_POINT* points, int* count, HEADER* header) {
    std::lock_guard gate(gGate);
    std::lock_guard lock(gMutex);
    gReceived.firstX.push_back(*count > 0 ? points[0].x : -1.0f);
    gReceived.counts.push_back(static_cast<size_t>(*count));
    gReceived.frameNumbers.push_back(header->frameNumber);
    gReceived.cameras.emplace_back(camera);
    gReceived.nullPoints.push_back(points == nullptr);
}

void OnLine(char*, int layer, float* z, float*, int length, double step, HEADER*) {
    std::lock_guard lock(gMutex);
    // Only full-width lines on layer 0 are recorded. The width check also ensures that four z
    // values can be read.
    if (layer != 0 || length != virtualcamera::kLineWidth) return;
    gReceived.steps.push_back(step);
    gReceived.lineZ.emplace_back(z, z + 4);
}

size_t Frames() {
    std::lock_guard lock(gMutex);
    return gReceived.counts.size();
}

size_t Lines() {
    std::lock_guard lock(gMutex);
    return gReceived.steps.size();
}

// Copies the record under the lock, so the checks that follow run while the callbacks go on.
Received Snapshot() {
    std::lock_guard lock(gMutex);
    return gReceived;
}

VirtualCamera* Camera() {
    // Returns null when the global object is missing or is some other implementation, such as a
    // real sensor.
    return dynamic_cast<VirtualCamera*>(g_ImageReception);
}

class VirtualCameraApi : public testing::Test {
protected:
    void SetUp() override {
        std::lock_guard lock(gMutex);
        // The received data is global and lives across tests, so each test starts from an empty
        // record.
        gReceived = {};
    }
    void TearDown() override { _Close(); }

    // Creates the camera on folder and makes it discoverable.
    void Open(const std::string& folder, char separator = ';') {
        // _UseVirtualCamera creates the camera, but _Discover is needed before it counts as
        // connected.
        ASSERT_EQ(_UseVirtualCamera(const_cast<char*>(folder.c_str()), separator), CS_SUCCESS);
        int count = 0;
        char** ids = nullptr;
        ASSERT_EQ(_Discover(&count, &ids, 0), CS_SUCCESS);
        // With no pause after a PCD file is loaded, the playback tests run without that delay.
        Camera()->SetPcdLoadPause(0ms);
    }

    // Members, so that they outlive the camera, which _Close ends in TearDown.
    TempFolder folder;
    TempFolder second;
};

}  // namespace

TEST(VirtualCameraPace, FramePeriodFromRate) {
    struct Case {
        const char* name;
        bool set;
        int rate;
        virtualcamera::FramePace pace;
    } cases[] = {
        {"not set", false, 0, {20, 10}},
        {"50 Hz", true, 50, {50, 20}},
        {"0: no frames", true, 0, {0, 10}},
        {"1000 Hz", true, 1000, {1000, 1}},
        {"above 1000: 1 ms, not 0", true, 5000, {5000, 1}},
        {"3 Hz", true, 3, {3, 333}},
        {"negative", true, -5, {-5, 10}},
    };
    for (const Case& c : cases) {
        virtualcamera::FramePace pace = virtualcamera::PaceFor(c.set, c.rate);
        EXPECT_EQ(pace.rate, c.pace.rate) << c.name;
        EXPECT_EQ(pace.periodMs, c.pace.periodMs) << c.name;
    }
}

TEST(VirtualCameraLine, ColumnsFromXAndStep) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> x;
        double step;
        std::map<int, float> filled;  // column -> z (the point's index + 1)
    } cases[] = {
        {"half steps", {0.0f, 0.5f, 1.0f}, 0.5, {{0, 1}, {1, 2}, {2, 3}}},
        {"equal x does not make the step 0", {0.0f, 0.0f, 1.0f, 1.0f, 2.0f}, 1.0, {{0, 2}, {1, 4}, {2, 5}}},
        {"a NaN x is left out and gives no step", {0.0f, nan, 0.5f, 1.0f}, 0.5, {{0, 1}, {1, 3}, {2, 4}}},
        {"one point: step 1000", {500.0f}, 1000.0, {{0, 1}}},
        {"all equal: step 1000", {3.0f, 3.0f}, 1000.0, {{0, 2}}},
        {"just below 0 is outside", {-0.1f, 0.5f, 1.0f}, 0.5, {{1, 2}, {2, 3}}},
        {"column 2048 is outside, 2047 inside",
         {0.0f, 1.0f, 2047.0f, 2048.0f, 5000.0f},
         1.0,
         {{0, 1}, {1, 2}, {2047, 3}}},
    };
    // In these cases the step is the smallest positive gap between consecutive finite x values, or
    // 1000 when there is none. The column is x / step, and a later point overwrites an earlier one
    // in the same column. A negative column, or column 2048, is left out.
    for (const Case& c : cases) {
        std::vector<STRUCT_POINT> points;
        for (size_t i = 0; i < c.x.size(); ++i) {
            // z is the point's index + 1 and intensity is ten times that, so each filled column
            // shows which point landed in it.
            points.push_back({c.x[i], static_cast<float>(i + 1), 10.0f * static_cast<float>(i + 1), 0});
        }
        const double step = virtualcamera::LineStep(points.data(), points.size());
        EXPECT_DOUBLE_EQ(step, c.step) << c.name;
        // Both buffers are prefilled with kMissing, so columns that FillLine did not touch can be
        // told apart.
        std::vector<float> z(virtualcamera::kLineWidth, virtualcamera::kMissing);
        std::vector<float> intensity(virtualcamera::kLineWidth, virtualcamera::kMissing);
        virtualcamera::FillLine(points.data(), points.size(), step, z.data(), intensity.data());
        for (int col = 0; col < virtualcamera::kLineWidth; ++col) {
            auto it = c.filled.find(col);
            const float expected = it == c.filled.end() ? virtualcamera::kMissing : it->second;
            ASSERT_EQ(z[static_cast<size_t>(col)], expected) << c.name << " column " << col;
            ASSERT_EQ(intensity[static_cast<size_t>(col)],
                      it == c.filled.end() ? virtualcamera::kMissing : 10.0f * it->second)
                << c.name << " column " << col;
        }
    }
}

TEST_F(VirtualCameraApi, NullFolderIsAnError) {
    EXPECT_EQ(_UseVirtualCamera(nullptr, ';'), CS_FAILED);
    EXPECT_EQ(g_ImageReception, nullptr);
    ASSERT_EQ(_UseVirtualCamera(const_cast<char*>(folder.Path().c_str()), ';'), CS_SUCCESS);
    IImageReception* first = g_ImageReception;
    // A null folder after a successful call fails but leaves the existing camera in place.
    EXPECT_EQ(_UseVirtualCamera(nullptr, ';'), CS_FAILED);
    EXPECT_EQ(_UseVirtualCamera(const_cast<char*>(folder.Path().c_str()), ';'), CS_SUCCESS);
    EXPECT_EQ(g_ImageReception, first) << "a second call replaces the files, not the object";
}

TEST_F(VirtualCameraApi, ConnectedOnlyAfterDiscovery) {
    ASSERT_EQ(_UseVirtualCamera(const_cast<char*>(folder.Path().c_str()), ';'), CS_SUCCESS);
    EXPECT_EQ(_IsConnected(nullptr), CS_NOT_CONNECTED);
    EXPECT_EQ(_IsConnected(Id("virtual-camera")), CS_NOT_CONNECTED);
    EXPECT_EQ(_StartGrabbing(nullptr), CS_NOT_CONNECTED);
    int count = 0;
    char** ids = nullptr;
    ASSERT_EQ(_Discover(&count, &ids, 0), CS_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(ids[0], "virtual-camera");
    // After discovery, any id counts as connected, including an empty one or null.
    for (const char* id : {"virtual-camera", "", "0:1f:a:12:34:5", "anything"}) {
        EXPECT_EQ(_IsConnected(Id(id)), CS_SUCCESS) << id;
    }
    EXPECT_EQ(_IsConnected(nullptr), CS_SUCCESS);
}

TEST_F(VirtualCameraApi, FixedAnswers) {
    Open(folder.Path());
    char text[64];
    // Index 3 makes no difference; the id is fixed.
    EXPECT_EQ(_GetCameraID(3, text), CS_SUCCESS);
    EXPECT_STREQ(text, "Virtual-Id");
    EXPECT_EQ(_GetSerialNumber(nullptr, text), CS_SUCCESS);
    EXPECT_STREQ(text, "Virtual-SN");
    EXPECT_EQ(_GetDeviceVersion(nullptr, text), CS_SUCCESS);
    EXPECT_STREQ(text, "Virtual-device");

    // Each call runs when the array is initialized, in the order listed, before any status is
    // checked. Line and batch layers from 0 to 9 are accepted.
    struct Case {
        const char* name;
        int status;
        int expected;
    } cases[] = {
        {"line callback layer 10", _SetLineCallback(nullptr, 10, OnLine), CS_OUT_OF_RANGE},
        {"line callback layer -1", _SetLineCallback(nullptr, -1, OnLine), CS_OUT_OF_RANGE},
        {"line callback layer 9", _SetLineCallback(nullptr, 9, nullptr), CS_SUCCESS},
        {"batch callback layer 10", _SetBatchCallback(nullptr, 10, nullptr), CS_OUT_OF_RANGE},
        {"batch callback layer 0", _SetBatchCallback(nullptr, 0, nullptr), CS_SUCCESS},
        {"pixels to micrometres", _ConvertPixelsToMicrometers(nullptr, nullptr, nullptr), CS_NOT_AVAILABLE},
        {"clear batch buffers", _ClearBatchBuffers(nullptr), CS_FAILED},
        {"parameter support", _GetParameterSupport(nullptr, "reg_pulse_freq", nullptr), CS_UNKNOWN_PARAMETER},
        {"dynamic sensor control", _DynamicSensorCtrlParameters(nullptr, 0, nullptr), CS_NOT_CONNECTED},
        {"field calibration save", _FieldCalibrationSave(nullptr, nullptr), CS_FAILED},
        {"string parameter", _SetStringParameter(nullptr, "name", Id("value")), CS_SUCCESS},
        {"float parameter", _SetFloatParameter(nullptr, "name", 1.5f), CS_SUCCESS},
        {"reboot", _Reboot(nullptr), CS_SUCCESS},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.name;
    EXPECT_DOUBLE_EQ(_IntensityCalibrationProgress(nullptr, nullptr), 0.0);

    // Getters leave their outputs alone.
    int value = 77;
    EXPECT_EQ(_SetIntParameter(nullptr, "reg_pulse_freq", 5), CS_SUCCESS);
    EXPECT_EQ(_GetIntParameter(nullptr, "reg_pulse_freq", &value), CS_SUCCESS);
    EXPECT_EQ(value, 77);
}

TEST_F(VirtualCameraApi, RealSensorObjectIsNotReplaced) {
    TestWorld world;
    int count = 0;
    char** ids = nullptr;
    // After _Open succeeds inside the TestWorld, the global holds a non-virtual device, which
    // _UseVirtualCamera refuses to replace.
    ASSERT_EQ(_Open(&count, &ids, 100), CS_SUCCESS);
    EXPECT_EQ(_UseVirtualCamera(const_cast<char*>(folder.Path().c_str()), ';'), CS_NOT_ALLOWED);
    EXPECT_EQ(Camera(), nullptr);
}

// Text files in order through both callbacks; frame numbers count up; the id is the virtual camera's.
TEST_F(VirtualCameraApi, PlaysFilesThroughTheCallbacks) {
    folder.Write("a.txt", "0,1,10\n0.5,2,20\n1,3,30\n");
    folder.Write("b.txt", "7,1,1\n");
    // A single field per line is not a point, so c.txt gives an empty frame on its turn.
    folder.Write("c.txt", "# nothing\n");
    Open(folder.Path(), ',');
    ASSERT_EQ(_SetProfileCallback(nullptr, OnProfile), CS_SUCCESS);
    ASSERT_EQ(_SetLineCallback(nullptr, 0, OnLine), CS_SUCCESS);
    // 1000 Hz gives a 1 ms period, so the seven frames arrive quickly.
    ASSERT_EQ(_SetIntParameter(nullptr, "reg_pulse_freq", 1000), CS_SUCCESS);
    ASSERT_EQ(_StartGrabbing(nullptr), CS_SUCCESS);
    ASSERT_TRUE(WaitFor([] { return Frames() >= 7 && Lines() >= 7; }));
    ASSERT_EQ(_StopGrabbing(nullptr), CS_SUCCESS);
    Received r = Snapshot();
    for (size_t i = 0; i < 7; ++i) {
        // The three files play in turn with 3, 1 and 0 points, so frame i comes from file i % 3.
        const size_t file = i % 3;
        EXPECT_EQ(r.counts[i], (std::vector<size_t>{3, 1, 0})[file]) << "frame " << i;
        EXPECT_EQ(r.nullPoints[i], file == 2) << "an empty frame has no point buffer";
        EXPECT_EQ(r.frameNumbers[i], i);
        EXPECT_EQ(r.cameras[i], "virtual-camera");
    }
    ASSERT_GE(r.steps.size(), 7u);
    EXPECT_DOUBLE_EQ(r.steps[0], 0.5);
    // a.txt has x 0, 0.5 and 1 with step 0.5, which fills columns 0, 1 and 2 with z 1, 2 and 3 and
    // leaves column 3 missing.
    EXPECT_EQ(r.lineZ[0], (std::vector<float>{1, 2, 3, virtualcamera::kMissing}));
    EXPECT_DOUBLE_EQ(r.steps[1], 1000.0);
    EXPECT_EQ(r.lineZ[1][0], 1.0f) << "x 7 / step 1000 is column 0";
}

TEST_F(VirtualCameraApi, SecondFolderReplacesTheFirst) {
    folder.Write("a.txt", "1;0;0\n");
    second.Write("a.txt", "2;0;0\n");
    Open(folder.Path());
    ASSERT_EQ(_SetProfileCallback(nullptr, OnProfile), CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(nullptr, "reg_pulse_freq", 500), CS_SUCCESS);
    ASSERT_EQ(_StartGrabbing(nullptr), CS_SUCCESS);
    ASSERT_TRUE(WaitFor([] { return Frames() >= 1; }));
    // Switching folders while grabbing keeps the same camera object, and the frames soon come from
    // the new folder.
    ASSERT_EQ(_UseVirtualCamera(const_cast<char*>(second.Path().c_str()), ';'), CS_SUCCESS);
    ASSERT_TRUE(WaitFor([] {
        Received r = Snapshot();
        return !r.firstX.empty() && r.firstX.back() == 2.0f;
    }));
    EXPECT_EQ(Snapshot().firstX.front(), 1.0f);
}

// A client slower than the rate: the producer waits at a full queue instead of piling frames up, and
// nothing is lost or reordered when the client catches up.
TEST_F(VirtualCameraApi, SlowClientFillsTheBoundedQueue) {
    for (int i = 0; i < 5; ++i) folder.Write("f" + std::to_string(i) + ".txt", std::to_string(i) + ";0;0\n");
    Open(folder.Path());
    ASSERT_EQ(_SetProfileCallback(nullptr, OnProfile), CS_SUCCESS);
    // 100000 Hz gives a 1 ms period, far faster than a client stalled at the gate.
    ASSERT_EQ(_SetIntParameter(nullptr, "reg_pulse_freq", 100000), CS_SUCCESS);
    {
        // Holding gGate stalls the callback thread inside OnProfile, so frames can only pile up in
        // the queue.
        std::lock_guard hold(gGate);
        ASSERT_EQ(_StartGrabbing(nullptr), CS_SUCCESS);
        ASSERT_TRUE(WaitFor([] { return Camera()->QueuedFrames() == VirtualCamera::kQueueCapacity; }));
        // For about 20 ms the queue never goes past its capacity, which shows the producer waits
        // rather than growing the queue.
        for (int i = 0; i < 20; ++i) {
            ASSERT_LE(Camera()->QueuedFrames(), VirtualCamera::kQueueCapacity);
            std::this_thread::sleep_for(1ms);
        }
    }
    const size_t wanted = VirtualCamera::kQueueCapacity + 20;
    ASSERT_TRUE(WaitFor([&] { return Frames() >= wanted; }));
    Received r = Snapshot();
    // Frame i must carry x of i % 5 and frame number i, so no frame was dropped or reordered while
    // the client was stalled.
    for (size_t i = 0; i < wanted; ++i) {
        EXPECT_EQ(r.firstX[i], static_cast<float>(i % 5)) << "frame " << i;
        EXPECT_EQ(r.frameNumbers[i], i);
    }
}

// Closing while frames flow at the highest rate: every thread has ended when _Close returns.
TEST_F(VirtualCameraApi, CloseWhileGrabbingEndsTheCallbacks) {
    folder.Write("a.pcd", PcdFile({{0, 0, 1, 0}, {1, 1, 1, 0}, {2, 2, 1, 0}}));
    folder.Write("b.txt", "1;2;3\n");
    for (int round = 0; round < 3; ++round) {
        Open(folder.Path());
        ASSERT_EQ(_SetProfileCallback(nullptr, OnProfile), CS_SUCCESS);
        ASSERT_EQ(_SetLineCallback(nullptr, 0, OnLine), CS_SUCCESS);
        ASSERT_EQ(_SetIntParameter(nullptr, "reg_pulse_freq", 2000), CS_SUCCESS);
        ASSERT_EQ(_StartGrabbing(nullptr), CS_SUCCESS);
        // gReceived keeps growing across rounds, because SetUp clears it only once per test, so
        // each round waits for ten frames beyond the count it started from.
        const size_t before = Frames();
        ASSERT_TRUE(WaitFor([&] { return Frames() >= before + 10; }));
        // The close happens while frames are flowing. The camera is opened again in the next
        // round, which shows that _Close left nothing running.
        _Close();
        EXPECT_EQ(g_ImageReception, nullptr);
    }
}

// Closing during the pause after a PCD file is loaded does not wait for the pause to end.
TEST_F(VirtualCameraApi, CloseDuringThePcdPause) {
    folder.Write("a.pcd", PcdFile({{0, 0, 1, 0}}));
    ASSERT_EQ(_UseVirtualCamera(const_cast<char*>(folder.Path().c_str()), ';'), CS_SUCCESS);
    // The pause is set to an hour, and StartGrabbing is called on the object directly because the
    // camera was never discovered.
    Camera()->SetPcdLoadPause(std::chrono::hours(1));
    ASSERT_EQ(Camera()->StartGrabbing(nullptr), CS_SUCCESS);
    // _Close must return at once instead of waiting out the hour, or the test would hang.
    _Close();
    EXPECT_EQ(g_ImageReception, nullptr);
}
