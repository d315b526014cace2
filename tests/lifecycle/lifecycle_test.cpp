// The camera lifecycle through the public interface against the simulated sensors: sequences of
// connect, grab, reboot, rediscovery, lost links and close, each step with the status it must answer,
// grabbed data checked against the simulator's ranges, and every camera thread gone after close.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ProfileRecording.h"
#include "SlowBuild.h"
#include "TestWorld.h"
#include "Worlds.h"
#include "api/Globals.h"
#include "reception/ImageReception.h"
#include "yoxa/yoxa.h"
#include "yoxasim.h"

namespace {

using namespace std::chrono_literals;

using Frame = RecordedFrame;
ProfileRecording recording;

void OnProfile(char* camera, STRUCT_POINT* points, int* count, HEADER* header) {
    recording.Add(camera, ProfileRecording::Summarise(points, *count, *header));
}

char* C(const std::string& s) {
    return const_cast<char*>(s.c_str());
}

std::string IdOf(const SensorDescription& sensor) {
    unsigned b[6];
    std::sscanf(sensor.mac.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    char id[18];
    std::snprintf(id, sizeof id, "%x:%x:%x:%x:%x:%x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return id;
}

int ThreadCount() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
        closedir(dir);
    }
    return n;
}

template <typename Done>
bool WaitFor(Done done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Sensors of the sequences. Frame rates are fixed so that the reported frequency can be checked.
SensorDescription Cam(int n, const std::string& extra = "") {
    return {.model = "QVCAM_V2",
            .mac = "00:1f:0a:00:01:0" + std::to_string(n),
            .ip = "192.168.1.4" + std::to_string(n),
            .firmware = "4.9 (2)",
            .extra = R"("scene": "mirror", "frame_rate": 200, "reboot_ms": 3000, )" + extra};
}
// Firmware before 1.2.0: timestamps at 9.9 MHz, and no self test; its window offsets are adjusted.
SensorDescription Tarn(int n) {
    return {.model = "QvTarn",
            .mac = "00:1f:0a:00:02:0" + std::to_string(n),
            .ip = "192.168.1.5" + std::to_string(n),
            .firmware = "1.1.2 ",
            .serial = "QX25000001",
            .maxWidth = 2112,
            .maxHeight = 1440,
            .extra = R"("scene": "glass-on-steps", "frame_rate": 200, "reboot_ms": 3000, )"};
}
SensorDescription Skarvel(int n) {
    return {.model = "QVSkarvel",
            .mac = "00:1f:0a:00:03:0" + std::to_string(n),
            .ip = "192.168.1.6" + std::to_string(n),
            .firmware = "3.7 (4)",
            .extra = R"("scene": "mirror", "frame_rate": 200, )"};
}

enum class Op {
    kOpen,         // _Open; `value` cameras found
    kDiscover,     // _Discover with one attempt; `value` cameras found
    kAwaitFound,   // discovers until `value` cameras answer
    kConnect,      // _Connect
    kConnectAll,   // _Initialize; `value` cameras connected
    kStart,        // _StartGrabbing
    kStop,         // _StopGrabbing
    kGrab,         // profile callback, start, 20 frames, stop: data in range at the sensor's frame rate
    kReboot,       // the reboot parameter; waits until the link is gone
    kDropLink,     // the simulator drops the link; waits until the library noticed
    kIsConnected,  // _IsConnected
    kSetInt,       // _SetIntParameter(name, value)
    kGetInt,       // _GetIntParameter(name) answers value
    kRegister,     // the sensor's register `value2` holds `value`
    kWritten,      // the last write the sensor received for register `value2` was `value`
    kClose,        // _Close; no thread of the library is left
};

struct Step {
    Op op;
    int camera = 0;  // index into the sequence's sensors
    int status = CS_SUCCESS;
    int value = 0;
    const char* name = nullptr;
    int value2 = 0;
};

struct Sequence {
    const char* what;
    std::vector<SensorDescription> sensors;
    std::vector<Step> steps;
};

const std::vector<Sequence>& Sequences() {
    // clang-format off
    static const std::vector<Sequence> sequences = {
        {"close after a reboot and a rediscovery that no longer finds the camera", {Cam(1)},
         {{.op = Op::kOpen, .value = 1}, {.op = Op::kConnect}, {.op = Op::kGrab}, {.op = Op::kReboot}, {.op = Op::kDiscover, .value = 0},
          {.op = Op::kClose}}},
        {"rediscovery keeps a streaming camera in its slot", {Cam(1), Skarvel(2)},
         {{.op = Op::kOpen, .value = 2}, {.op = Op::kConnect, .camera = 1}, {.op = Op::kStart, .camera = 1}, {.op = Op::kDiscover, .value = 2},
          {.op = Op::kIsConnected, .camera = 1}, {.op = Op::kStop, .camera = 1}, {.op = Op::kGrab, .camera = 1}, {.op = Op::kClose}}},
        {"re-addressing another camera keeps a streaming camera", {Cam(1), Skarvel(2)},
         {{.op = Op::kOpen, .value = 2}, {.op = Op::kConnect, .camera = 1}, {.op = Op::kStart, .camera = 1}, {.op = Op::kConnect, .camera = 0, .name = "192.168.1.77"},
          {.op = Op::kIsConnected, .camera = 1}, {.op = Op::kStop, .camera = 1}, {.op = Op::kGrab, .camera = 0}, {.op = Op::kGrab, .camera = 1}, {.op = Op::kClose}}},
        {"a camera vanishing while it streams is stopped by the next discovery", {Cam(1), Skarvel(2)},
         {{.op = Op::kOpen, .value = 2}, {.op = Op::kConnect, .camera = 0}, {.op = Op::kConnect, .camera = 1}, {.op = Op::kStart, .camera = 0}, {.op = Op::kReboot, .camera = 0},
          {.op = Op::kDiscover, .value = 1}, {.op = Op::kIsConnected, .camera = 0, .status = CS_UNKNOWN_CAMERA}, {.op = Op::kGrab, .camera = 1}, {.op = Op::kClose}}},
        {"link loss, then rediscovery and a new connection", {Cam(1)},
         {{.op = Op::kOpen, .value = 1}, {.op = Op::kConnect}, {.op = Op::kGrab}, {.op = Op::kDropLink}, {.op = Op::kIsConnected, .camera = 0, .status = CS_NOT_CONNECTED},
          {.op = Op::kStart, .camera = 0, .status = CS_NOT_CONNECTED}, {.op = Op::kDiscover, .value = 1}, {.op = Op::kConnect}, {.op = Op::kGrab}, {.op = Op::kClose}}},
        {"connect-all, then grab", {Cam(1)},
         {{.op = Op::kConnectAll, .value = 1}, {.op = Op::kGrab}, {.op = Op::kClose}}},
        {"connect-all while a camera streams starts it anew", {Cam(1), Skarvel(2)},
         {{.op = Op::kOpen, .value = 2}, {.op = Op::kConnect, .camera = 1}, {.op = Op::kStart, .camera = 1}, {.op = Op::kConnectAll, .value = 2},
          {.op = Op::kGrab, .camera = 0}, {.op = Op::kGrab, .camera = 1}, {.op = Op::kClose}}},
        // The QVCAM_V2 lands in the slot the QvTarn used: no window offset adjustment and no 9.9 MHz clock
        // of the QvTarn stay behind, and the QvTarn's threads do not serve it.
        {"two families through one slot", {Tarn(1), Cam(2)},
         {{.op = Op::kOpen, .value = 2}, {.op = Op::kConnect, .camera = 0}, {.op = Op::kGrab, .camera = 0}, {.op = Op::kReboot, .camera = 0}, {.op = Op::kDiscover, .value = 1},
          {.op = Op::kConnect, .camera = 1}, {.op = Op::kWritten, .camera = 1, .value = 0, .value2 = 5}, {.op = Op::kWritten, .camera = 1, .value = 0, .value2 = 4},
          {.op = Op::kGrab, .camera = 1}, {.op = Op::kClose}}},
        // Peak units, flips and the interleave filter are settings of the slot, not of the next camera.
        {"rediscovery and a new connection reset the slot's library settings", {Cam(1)},
         {{.op = Op::kOpen, .value = 1}, {.op = Op::kConnect}, {.op = Op::kSetInt, .value = 1, .name = "flip_x_enabled"},
          {.op = Op::kSetInt, .value = 1, .name = "flip_z_enabled"}, {.op = Op::kSetInt, .value = 2, .name = "interleavefilter"},
          {.op = Op::kSetInt, .value = 500, .name = "max_point_count"}, {.op = Op::kDiscover, .value = 1}, {.op = Op::kConnect},
          {.op = Op::kGetInt, .value = 0, .name = "flip_x_enabled"}, {.op = Op::kGetInt, .value = 0, .name = "flip_z_enabled"},
          {.op = Op::kGetInt, .value = 0, .name = "interleavefilter"}, {.op = Op::kGetInt, .value = 0, .name = "peak_x_unit"},
          {.op = Op::kGetInt, .value = 0, .name = "peak_y_unit"}, {.op = Op::kGetInt, .value = 10000, .name = "max_point_count"},
          {.op = Op::kClose}}},
        // Too slow for the grabbing self test: connecting says so, and the heartbeat is still written.
        {"a failed self test is the answer of the connection", {Cam(1, R"("frame_rate": 4, )")},
         {{.op = Op::kOpen, .value = 1}, {.op = Op::kConnect, .camera = 0, .status = CS_SELF_TEST_FAILED},
          {.op = Op::kRegister, .value = 5000, .value2 = 206}, {.op = Op::kIsConnected}, {.op = Op::kClose}}},
    };
    // clang-format on
    return sequences;
}

class Lifecycle : public testing::TestWithParam<Sequence> {
protected:
    void TearDown() override {
        _Close();
        TestWorld builtIn;
    }
};

void RunStep(const Step& step, const std::vector<SensorDescription>& sensors) {
    const SensorDescription& sensor = sensors[static_cast<size_t>(step.camera)];
    const std::string id = IdOf(sensor);
    int count = -1;
    char** ids = nullptr;
    switch (step.op) {
        case Op::kOpen:
            ASSERT_EQ(_Open(&count, &ids, 200), step.status);
            EXPECT_EQ(count, step.value);
            break;
        case Op::kDiscover:
            ASSERT_EQ(_Discover(&count, &ids, 100), step.status);
            EXPECT_EQ(count, step.value);
            break;
        case Op::kAwaitFound:
            EXPECT_TRUE(WaitFor([&] {
                count = -1;
                return _Discover(&count, &ids, 100) == CS_SUCCESS && count == step.value;
            }));
            break;
        case Op::kConnect:
            EXPECT_EQ(ConnectStatus(_Connect(C(id), const_cast<char*>(step.name)), step.status), step.status);
            break;
        case Op::kConnectAll:
            ASSERT_EQ(_Initialize(nullptr, &count), step.status);
            EXPECT_EQ(count, step.value);
            break;
        case Op::kStart:
            EXPECT_EQ(_StartGrabbing(C(id)), step.status);
            break;
        case Op::kStop:
            EXPECT_EQ(_StopGrabbing(C(id)), step.status);
            break;
        case Op::kGrab: {
            int height = 0;
            ASSERT_EQ(_GetIntParameter(C(id), "image_height", &height), CS_SUCCESS);
            recording.Clear();
            ASSERT_EQ(_SetProfileCallback(C(id), OnProfile), CS_SUCCESS);
            ASSERT_EQ(_StartGrabbing(C(id)), step.status);
            EXPECT_TRUE(WaitFor([&] { return recording.Of(id).size() >= 20; })) << "frames did not arrive";
            EXPECT_EQ(_StopGrabbing(C(id)), CS_SUCCESS);
            EXPECT_EQ(_SetProfileCallback(C(id), nullptr), CS_SUCCESS);
            std::vector<Frame> frames = recording.Of(id);
            ASSERT_GE(frames.size(), 20u);
            std::vector<double> rates;
            for (size_t i = 0; i < frames.size(); ++i) {
                const Frame& f = frames[i];
                EXPECT_GT(f.count, 100) << f.number;
                EXPECT_GE(f.minX, 0.0f) << f.number;
                EXPECT_LT(f.maxX, 2048.0f) << f.number;
                EXPECT_GE(f.minZ, -1.0f) << f.number;
                EXPECT_LT(f.maxZ, static_cast<float>(height)) << f.number;
                // The rate between two frames that followed each other (a slow build may lose some).
                if (i > 0 && f.number == frames[i - 1].number + 1 && f.frequency > 0.0)
                    rates.push_back(f.frequency);
                if (testing::Test::HasFailure()) break;
            }
            // The sensor stamps its frames 200 times a second.
            ASSERT_FALSE(rates.empty());
            std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
            EXPECT_NEAR(rates[rates.size() / 2], 200.0, 0.5);
            break;
        }
        case Op::kReboot:
            ASSERT_EQ(_SetIntParameter(C(id), "reboot", 1), step.status);
            EXPECT_TRUE(WaitFor([&] { return _IsConnected(C(id)) != CS_SUCCESS; }));
            break;
        case Op::kDropLink:
            ASSERT_EQ(yoxasimDropLink(sensor.mac.c_str()), 0);
            EXPECT_TRUE(WaitFor([&] { return _IsConnected(C(id)) != CS_SUCCESS; }));
            break;
        case Op::kIsConnected:
            EXPECT_EQ(_IsConnected(C(id)), step.status);
            break;
        case Op::kSetInt:
            EXPECT_EQ(_SetIntParameter(C(id), step.name, step.value), step.status);
            break;
        case Op::kGetInt: {
            int value = -1;
            EXPECT_EQ(_GetIntParameter(C(id), step.name, &value), step.status);
            EXPECT_EQ(value, step.value) << step.name;
            break;
        }
        case Op::kRegister: {
            unsigned value = 0xDEADBEEF;
            ASSERT_EQ(yoxasimPeekRegister(sensor.mac.c_str(), step.value2, &value), 0);
            EXPECT_EQ(value, static_cast<unsigned>(step.value)) << "register " << step.value2;
            break;
        }
        case Op::kWritten: {
            const int total = yoxasimRegisterLog(sensor.mac.c_str(), nullptr, nullptr, 0);
            std::vector<int> regs(static_cast<size_t>(std::max(total, 0)));
            std::vector<unsigned> values(regs.size());
            yoxasimRegisterLog(sensor.mac.c_str(), regs.data(), values.data(), total);
            auto last = std::find(regs.rbegin(), regs.rend(), step.value2);
            ASSERT_NE(last, regs.rend()) << "register " << step.value2 << " never written";
            EXPECT_EQ(values[static_cast<size_t>(regs.rend() - last - 1)], static_cast<unsigned>(step.value))
                << "register " << step.value2;
            break;
        }
        case Op::kClose:
            _Close();
            break;
    }
}

}  // namespace

TEST_P(Lifecycle, Sequence) {
    const Sequence& sequence = GetParam();
    TestWorld world(WorldJson(sequence.sensors));
    ASSERT_TRUE(world.ok());
    const int threadsBefore = ThreadCount();
    for (size_t s = 0; s < sequence.steps.size(); ++s) {
        SCOPED_TRACE(testing::Message() << "step " << s);
        RunStep(sequence.steps[s], sequence.sensors);
        if (HasFatalFailure()) return;
    }
    // Every thread the library started for the cameras ended with the close.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threadsBefore; }, 5s))
        << ThreadCount() << " threads, " << threadsBefore << " before";
}

INSTANTIATE_TEST_SUITE_P(Sequences, Lifecycle, testing::ValuesIn(Sequences()),
                         [](const testing::TestParamInfo<Sequence>& info) {
                             std::string name = info.param.what;
                             for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// A stop followed at once by a start: each acquisition delivers only frames it took itself. The sensor
// numbers the frames of every acquisition from 0, so what arrives is runs of ascending numbers, each
// starting at 0; a frame of an earlier acquisition arriving late breaks a run elsewhere.
class Closing : public testing::Test {
protected:
    void TearDown() override {
        _Close();
        TestWorld builtIn;
    }
};
using Restart = Closing;
using TarnSelfTest = Closing;

TEST_F(Restart, AnAcquisitionDeliversOnlyItsOwnFrames) {
    const SensorDescription sensor = {.model = "QVCAM_V2",
                                      .mac = "00:1f:0a:00:04:01",
                                      .ip = "192.168.1.71",
                                      .firmware = "4.9 (2)",
                                      .extra = R"("scene": "mirror", "frame_rate": 2000, )"};
    TestWorld world(WorldJson({sensor}));
    const std::string id = IdOf(sensor);
    int count = -1;
    char** ids = nullptr;
    ASSERT_EQ(_Open(&count, &ids, 200), CS_SUCCESS);
    ASSERT_EQ(ConnectStatus(_Connect(C(id), nullptr), CS_SUCCESS), CS_SUCCESS);
    recording.Clear();
    ASSERT_EQ(_SetProfileCallback(C(id), OnProfile), CS_SUCCESS);
    constexpr int kRestarts = 30;
    for (int run = 0; run < kRestarts; ++run) {
        const size_t before = recording.Of(id).size();
        ASSERT_EQ(_StartGrabbing(C(id)), CS_SUCCESS);
        EXPECT_TRUE(WaitFor([&] { return recording.Of(id).size() >= before + 30; }));
        ASSERT_EQ(_StopGrabbing(C(id)), CS_SUCCESS);
    }
    _SetProfileCallback(C(id), nullptr);
    _Close();

    const std::vector<Frame> frames = recording.Of(id);
    std::string breaks;
    int runs = frames.empty() || frames[0].number != 0 ? 0 : 1;
    for (size_t i = 1; i < frames.size(); ++i) {
        if (frames[i].number > frames[i - 1].number) continue;
        if (frames[i].number == 0) {
            ++runs;
        } else {
            breaks += " " + std::to_string(frames[i - 1].number) + " then " +
                      std::to_string(frames[i].number) + ";";
        }
    }
    EXPECT_EQ(breaks, "");
    EXPECT_EQ(runs, kRestarts);
    TestWorld builtIn;
}

// Raw images queued in the library when grabbing stops and starts again at once: the new acquisition
// delivers none of them. The first raw callback holds the image poller over the stop and the start, so
// that images of the first acquisition pile up behind it. The sensor numbers the frames of every
// acquisition from 0: after the held image (0) the client must see the new acquisition's 0, 1, 2, ...
struct RawImages {
    std::mutex mutex;
    std::vector<uint32_t> numbers;
    std::atomic<bool> held{false};
};
RawImages rawImages;

void OnRawImage(char*, unsigned char*, int*, HEADER* header) {
    {
        std::lock_guard lock(rawImages.mutex);
        rawImages.numbers.push_back(header->frameNumber);
    }
    if (!rawImages.held.exchange(true)) std::this_thread::sleep_for(300ms);
}

TEST_F(Restart, QueuedRawImagesOfAnEarlierAcquisitionAreNotDelivered) {
    const SensorDescription sensor = {.model = "QVCAM_V2",
                                      .mac = "00:1f:0a:00:04:02",
                                      .ip = "192.168.1.72",
                                      .firmware = "4.9 (2)",
                                      .maxWidth = 128,
                                      .extra = R"("scene": "mirror", "frame_rate": 100, )"};
    TestWorld world(WorldJson({sensor}));
    const std::string id = IdOf(sensor);
    int count = -1;
    char** ids = nullptr;
    ASSERT_EQ(_Open(&count, &ids, 200), CS_SUCCESS);
    ASSERT_EQ(ConnectStatus(_Connect(C(id), nullptr), CS_SUCCESS), CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(C(id), "image_width", 128), CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(C(id), "peak_enable", 0), CS_SUCCESS);
    ASSERT_EQ(_SetRawImageCallback(C(id), OnRawImage), CS_SUCCESS);
    ASSERT_EQ(_StartGrabbing(C(id)), CS_SUCCESS);
    EXPECT_TRUE(WaitFor([] { return rawImages.held.load(); }));
    // Images arrive behind the held callback.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(_StopGrabbing(C(id)), CS_SUCCESS);
    ASSERT_EQ(_StartGrabbing(C(id)), CS_SUCCESS);
    EXPECT_TRUE(WaitFor([] {
        std::lock_guard lock(rawImages.mutex);
        return rawImages.numbers.size() >= 10;
    }));
    ASSERT_EQ(_StopGrabbing(C(id)), CS_SUCCESS);
    _SetRawImageCallback(C(id), nullptr);
    _Close();

    const std::vector<uint32_t>& seen = rawImages.numbers;
    ASSERT_GE(seen.size(), 10u);
    EXPECT_EQ(seen[0], 0u);
    EXPECT_EQ(seen[1], 0u) << "an image of the earlier acquisition came after the restart";
    EXPECT_TRUE(std::is_sorted(seen.begin() + 1, seen.end()));
}

// The QvTarn's test-pattern self test at connection: the imager registers it writes (select 54, value
// 55), what a refused write answers, and that a failure neither restarts nor reboots the sensor here
// but is still the answer of the connection, after the heartbeat was written.
TEST_F(TarnSelfTest, PatternWritesAndRefusals) {
    struct Case {
        const char* what;
        int faultRegister;  // 0: none
        int status;
        std::vector<std::pair<int, unsigned>> writes;  // to 54, 55, 206, 322 and 20113, in order
    } cases[] = {
        {"pattern on, then off", 0, CS_SUCCESS, {{54, 114}, {55, 12160}, {54, 114}, {55, 3968}, {206, 5000}}},
        {"imager select refused", 54, CS_OUT_OF_RANGE, {{54, 114}, {54, 114}, {206, 5000}}},
        {"imager value refused",
         55,
         CS_OUT_OF_RANGE,
         {{54, 114}, {55, 12160}, {54, 114}, {55, 3968}, {206, 5000}}},
    };
    const SensorDescription sensor = {.model = "QvTarn",
                                      .mac = "00:1f:0a:00:05:01",
                                      .ip = "192.168.1.81",
                                      .firmware = "1.4.0 ",
                                      .serial = "QX25000051",
                                      .maxWidth = 2112,
                                      .maxHeight = 1440,
                                      .extra = R"("scene": "mirror", "frame_rate": 400, )"};
    TestWorld world(WorldJson({sensor}));
    const std::string id = IdOf(sensor);
    const char* mac = sensor.mac.c_str();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int count = -1;
        char** ids = nullptr;
        ASSERT_EQ(_Open(&count, &ids, 200), CS_SUCCESS);
        if (c.faultRegister != 0) {
            ASSERT_EQ(yoxasimSetRegisterFault(mac, c.faultRegister, -3), 0);
        }
        EXPECT_EQ(ConnectStatus(_Connect(C(id), nullptr), c.status), c.status);
        if (c.faultRegister != 0) yoxasimSetRegisterFault(mac, c.faultRegister, 0);
        const int total = yoxasimRegisterLog(mac, nullptr, nullptr, 0);
        std::vector<int> regs(static_cast<size_t>(total));
        std::vector<unsigned> values(regs.size());
        yoxasimRegisterLog(mac, regs.data(), values.data(), total);
        std::vector<std::pair<int, unsigned>> writes;
        for (size_t i = 0; i < regs.size(); ++i) {
            if (regs[i] == 54 || regs[i] == 55 || regs[i] == 206 || regs[i] == 322 || regs[i] == 20113)
                writes.emplace_back(regs[i], values[i]);
        }
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(_IsConnected(C(id)), CS_SUCCESS);
        _Close();
    }
    TestWorld builtIn;
}

// The QvTarn's self test when the test pattern does not come: each pass that sees no pattern restarts
// the sensor through register 20113 (reading 386 after it) and, when no pass saw the pattern, reboots it
// through 322. Checked in the sensor's register log: the writes in order, and the settling pause after
// each restart write (the simulated restart is instant, so only the host's pause separates the restart
// write from the next one).
TEST_F(TarnSelfTest, RestartPathWhenThePatternIsWithheld) {
    using Writes = std::vector<std::pair<int, unsigned>>;
    const Writes pass = {{54, 114}, {55, 12160}, {54, 114}, {55, 3968}};
    auto join = [](std::initializer_list<Writes> parts) {
        Writes all;
        for (const Writes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const Writes restart = {{20113, 2}};
    struct Case {
        const char* what;
        int sensor;    // 0: its restart reports 0 in register 386; 1: it reports 1
        int withheld;  // acquisitions without the pattern
        int status;
        Writes writes;  // to 54, 55, 322 and 20113, in order
    } cases[] = {
        {"pattern back after one restart", 0, 1, CS_SUCCESS, join({pass, restart, pass})},
        {"pattern never comes, restarts report a failure", 1, 3, CS_SELF_TEST_FAILED,
         join({pass,
               restart,
               restart,
               restart,
               pass,
               restart,
               restart,
               restart,
               pass,
               restart,
               restart,
               restart,
               {{322, 1}}})},
    };
    auto tarn = [](const char* mac, const char* ip, int selfTestResult) {
        return SensorDescription{
            .model = "QvTarn",
            .mac = mac,
            .ip = ip,
            .firmware = "1.4.0 ",
            .serial = "QX25000052",
            .extra = R"("scene": "mirror", "frame_rate": 400, "restart_ms": 0, "reboot_ms": 100, )"
                     R"("self_test_result": )" +
                     std::to_string(selfTestResult) + ", "};
    };
    const SensorDescription sensors[] = {tarn("00:1f:0a:00:05:02", "192.168.1.82", 0),
                                         tarn("00:1f:0a:00:05:03", "192.168.1.83", 1)};
    TestWorld world(WorldJson({sensors[0], sensors[1]}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SensorDescription& sensor = sensors[c.sensor];
        const std::string id = IdOf(sensor);
        const char* mac = sensor.mac.c_str();
        int count = -1;
        char** ids = nullptr;
        ASSERT_EQ(_Open(&count, &ids, 200), CS_SUCCESS);
        // A pass without the pattern waits this long before it restarts the sensor. Where the pattern
        // comes back, the wait also covers a sanitizer build's slow first frame on a loaded machine (a
        // pass ends at its first pattern frame); where it never comes, every pass waits it out.
        auto& timing = dynamic_cast<CImageReception&>(*g_ImageReception).selfTestTiming;
        timing.patternWait = !kSlowBuild ? 1s : c.status == CS_SUCCESS ? 15s : 3s;
        ASSERT_EQ(yoxasimWithholdTestPattern(mac, c.withheld), 0);
        // The restart path opens the camera again: the log goes on across it.
        ASSERT_EQ(yoxasimKeepRegisterLog(mac, 1), 0);
        EXPECT_EQ(ConnectStatus(_Connect(C(id), nullptr), c.status), c.status);

        const int total = yoxasimRegisterLog(mac, nullptr, nullptr, 0);
        std::vector<int> regs(static_cast<size_t>(total));
        std::vector<unsigned> values(regs.size());
        std::vector<double> times(regs.size());
        yoxasimRegisterLog(mac, regs.data(), values.data(), total);
        ASSERT_EQ(yoxasimRegisterLogTimes(mac, times.data(), total), total);
        Writes writes;
        for (size_t i = 0; i < regs.size(); ++i) {
            if (regs[i] == 54 || regs[i] == 55 || regs[i] == 322 || regs[i] == 20113)
                writes.emplace_back(regs[i], values[i]);
            if (regs[i] == 20113 && i + 1 < regs.size()) {
                EXPECT_GE(times[i + 1] - times[i], 0.045) << "no settling pause after restart write " << i;
            }
        }
        EXPECT_EQ(writes, c.writes);
        if (c.status == CS_SUCCESS) {
            EXPECT_EQ(_IsConnected(C(id)), CS_SUCCESS);
        } else {
            // Rebooted: once back on the network it is found again and connects, its pattern shown again.
            EXPECT_TRUE(WaitFor([&] {
                int found = -1;
                char** list = nullptr;
                return _Discover(&found, &list, 200) == CS_SUCCESS &&
                       ConnectStatus(_Connect(C(id), nullptr), CS_SUCCESS) == CS_SUCCESS;
            }));
        }
        _Close();
    }
    TestWorld builtIn;
}
