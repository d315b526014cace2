// Every fault the simulator injects, against the operation it meets, through the public interface: each
// row states the status the client gets, what shows that nothing was lost silently, and that the
// sensor is usable again afterwards (it streams frames, after a new connection where the link was lost).
// Faults during firmware transfers have their own table beside the update procedure (tests/firmware).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SlowBuild.h"
#include "TestWorld.h"
#include "Worlds.h"
#include "yoxa/yoxa.h"
#include "yoxa/yoxabase.h"
#include "yoxasim.h"

namespace {

using namespace std::chrono_literals;

const char* const kMac = "0:1f:a:12:34:5";  // also the library's id text of the sensor

struct Frame {
    uint32_t number;
    int count;
};

// What the profile callback saw since the last Clear.
struct Recording {
    std::mutex mutex;
    std::vector<Frame> frames;
    std::atomic<int> delayMs{0};  // a slow client
    std::atomic<int> maxBacklog{0};

    void Add(const Frame& f) {
        std::lock_guard lock(mutex);
        frames.push_back(f);
    }
    std::vector<Frame> Get() {
        std::lock_guard lock(mutex);
        return frames;
    }
    size_t Size() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    void Clear() {
        std::lock_guard lock(mutex);
        frames.clear();
    }
};
Recording recording;

void OnProfile(char*, STRUCT_POINT*, int* count, HEADER* header) {
    recording.Add({header->frameNumber, *count});
    const int backlog = static_cast<int>(header->queueBacklog);
    if (backlog > recording.maxBacklog.load()) recording.maxBacklog = backlog;
    if (const int ms = recording.delayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

char* Id() {
    return const_cast<char*>(kMac);
}

// Frame numbers that never reached the callback between the first and the last one seen.
uint64_t Gaps(const std::vector<Frame>& frames) {
    uint64_t gaps = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        if (frames[i].number > frames[i - 1].number + 1) gaps += frames[i].number - frames[i - 1].number - 1;
    }
    return gaps;
}

bool Ascending(const std::vector<Frame>& frames) {
    for (size_t i = 1; i < frames.size(); ++i) {
        if (frames[i].number <= frames[i - 1].number) return false;
    }
    return true;
}

// Frames the transport dropped because its buffer was full.
unsigned long long Dropped() {
    unsigned long long dropped = 0;
    yoxasimStreamCounts(kMac, nullptr, &dropped);
    return dropped;
}

// Streams until n more frames arrived; the frames seen.
std::vector<Frame> Stream(size_t n, const std::function<void()>& during = {}) {
    recording.Clear();
    EXPECT_EQ(_SetProfileCallback(Id(), OnProfile), CS_SUCCESS);
    EXPECT_EQ(_StartGrabbing(Id()), CS_SUCCESS);
    EXPECT_TRUE(WaitFor([] { return recording.Size() >= 20; })) << "no frames";
    if (during) during();
    const size_t target = recording.Size() + n;
    EXPECT_TRUE(WaitFor([&] { return recording.Size() >= target; })) << "frames stopped";
    EXPECT_EQ(_StopGrabbing(Id()), CS_SUCCESS);
    EXPECT_EQ(_SetProfileCallback(Id(), nullptr), CS_SUCCESS);
    return recording.Get();
}

void DropLinkAndWait() {
    ASSERT_EQ(yoxasimDropLink(kMac), 0);
    ASSERT_TRUE(WaitFor([] { return _IsConnected(Id()) == CS_NOT_CONNECTED; })) << "link loss not noticed";
}

int Connect() {
    return ConnectStatus(_Connect(Id(), nullptr), CS_SUCCESS);
}

int Reconnect() {
    int count = -1;
    char** ids = nullptr;
    if (!WaitFor([&] { return _Discover(&count, &ids, 200) == CS_SUCCESS && count == 1; })) return -1;
    return Connect();
}

class FaultMatrix : public testing::Test {
protected:
    static void SetUpTestSuite() {
        world_ = new TestWorld(WorldJson({SensorDescription{}}));
        ASSERT_TRUE(world_->ok());
        int count = 1;
        char** ids = nullptr;
        ASSERT_EQ(_Open(&count, &ids, 2000), CS_SUCCESS);
        ASSERT_EQ(count, 1);
        ASSERT_EQ(Connect(), CS_SUCCESS);
    }
    static void TearDownTestSuite() {
        _Close();
        delete world_;
    }
    // After every row: the sensor answers and streams whole frames in order.
    void TearDown() override {
        recording.delayMs = 0;
        if (_IsConnected(Id()) != CS_SUCCESS) {
            ASSERT_EQ(Reconnect(), CS_SUCCESS) << "sensor not usable again";
        }
        const std::vector<Frame> frames = Stream(20);
        EXPECT_TRUE(Ascending(frames));
        EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](const Frame& f) { return f.count > 100; }));
    }
    static TestWorld* world_;
};
TestWorld* FaultMatrix::world_ = nullptr;

// Link loss against the operations that meet it.
TEST_F(FaultMatrix, LinkLoss) {
    struct Row {
        const char* when;
        std::function<int()> operation;
        int status;
    } rows[] = {
        {"before streaming: start",
         [] {
             DropLinkAndWait();
             return _StartGrabbing(Id());
         },
         CS_NOT_CONNECTED},
        {"before streaming: a register parameter",
         [] {
             DropLinkAndWait();
             return _SetFloatParameter(Id(), "exposure", 120.0f);
         },
         CS_NOT_CONNECTED},
        {"during streaming: the camera reports the loss",
         [] {
             recording.Clear();
             _SetProfileCallback(Id(), OnProfile);
             _StartGrabbing(Id());
             WaitFor([] { return recording.Size() >= 20; });
             DropLinkAndWait();
             _StopGrabbing(Id());
             _SetProfileCallback(Id(), nullptr);
             return _IsConnected(Id());
         },
         CS_NOT_CONNECTED},
        {"after streaming: start again",
         [] {
             Stream(10);
             DropLinkAndWait();
             return _StartGrabbing(Id());
         },
         CS_NOT_CONNECTED},
        {"a new connection after the loss",
         [] {
             DropLinkAndWait();
             return Reconnect();
         },
         CS_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.when);
        EXPECT_EQ(row.operation(), row.status);
        if (_IsConnected(Id()) != CS_SUCCESS) {
            ASSERT_EQ(Reconnect(), CS_SUCCESS) << "sensor not usable again";
        }
        const std::vector<Frame> frames = Stream(10);
        EXPECT_TRUE(Ascending(frames));
    }
}

// A transport status becomes the client's status the same way wherever a register fails.
TEST_F(FaultMatrix, RegisterFaults) {
    struct Row {
        const char* where;
        int reg;
        int transport;
        std::function<int()> operation;
        int status;
    } rows[] = {
        {"initialization, out of range", 30005, YOXA_STATUS_OUT_OF_RANGE, Connect, CS_OUT_OF_RANGE},
        {"initialization, no answer", 30005, YOXA_STATUS_NO_RESPONSE, Connect, CS_NOT_CONNECTED},
        {"initialization, error", 30005, YOXA_STATUS_ERROR, Connect, CS_UNKNOWN_ERROR},
        {"parameter set, out of range", 25, YOXA_STATUS_OUT_OF_RANGE,
         [] { return _SetFloatParameter(Id(), "exposure", 120.0f); }, CS_OUT_OF_RANGE},
        {"parameter set, no answer", 25, YOXA_STATUS_NO_RESPONSE,
         [] { return _SetFloatParameter(Id(), "exposure", 120.0f); }, CS_NOT_CONNECTED},
        {"parameter set, error", 25, YOXA_STATUS_ERROR,
         [] { return _SetFloatParameter(Id(), "exposure", 120.0f); }, CS_UNKNOWN_ERROR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.where);
        ASSERT_EQ(yoxasimSetRegisterFaultCount(kMac, row.reg, row.transport, 1), 0);
        EXPECT_EQ(row.operation(), row.status);
        // The fault was spent: the same operation now succeeds.
        EXPECT_EQ(row.operation(), CS_SUCCESS);
    }
}

// Flash transfers report every failure, and a failed write is never read back as data.
TEST_F(FaultMatrix, FlashTransferFaults) {
    std::vector<uint8_t> data(1500);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(_WriteSensorData(Id(), data.data(), static_cast<int>(data.size())), CS_SUCCESS);
    std::vector<uint8_t> other(data.rbegin(), data.rend());
    struct Row {
        const char* what;
        std::function<void()> inject;
        std::function<int()> operation;
        int status;
    } rows[] = {
        {"commit register refuses the write", [] { yoxasimStorageRegisterFault(kMac, 20004, 1, -3); },
         [&] { return _WriteSensorData(Id(), other.data(), static_cast<int>(other.size())); },
         CS_FLASH_WRITE_FAILED},
        {"memory write fails", [] { yoxasimStorageMemoryFault(kMac, 1, 0, 1, -3); },
         [&] { return _WriteSensorData(Id(), other.data(), static_cast<int>(other.size())); },
         CS_FLASH_WRITE_FAILED},
        {"memory read fails", [] { yoxasimStorageMemoryFault(kMac, 0, 0, 1, -3); },
         [] {
             unsigned char* back = nullptr;
             int length = 0;
             return _ReadSensorData(Id(), &back, &length);
         },
         CS_FLASH_READ_FAILED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.inject();
        EXPECT_EQ(row.operation(), row.status);
        // What the sensor holds is the old data, the new data (a commit that failed after every chunk
        // arrived) or nothing; never a mix.
        unsigned char* back = nullptr;
        int length = 0;
        const int status = _ReadSensorData(Id(), &back, &length);
        if (status == CS_SUCCESS) {
            ASSERT_EQ(length, static_cast<int>(data.size()));
            EXPECT_TRUE(std::equal(data.begin(), data.end(), back) ||
                        std::equal(other.begin(), other.end(), back));
            ASSERT_EQ(_WriteSensorData(Id(), data.data(), static_cast<int>(data.size())), CS_SUCCESS);
        } else {
            EXPECT_EQ(status, CS_NO_SENSOR_DATA);
            ASSERT_EQ(_WriteSensorData(Id(), data.data(), static_cast<int>(data.size())), CS_SUCCESS);
        }
    }
}

// Stream faults: every frame the client does not get whole is visible to it.
TEST_F(FaultMatrix, StreamFaults) {
    struct Row {
        const char* fault;
        int value;
        bool reordering;
        int damaged;  // frames passed on without points, or missing from the numbers
    } rows[] = {
        {"lose_bytes", 3, false, 3},
        {"skip", 4, false, 4},
        {"swap", 1, true, 0},
        {"frame_number", 5000, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        ASSERT_EQ(_SetIntParameter(Id(), "reordering", row.reordering ? 1 : 0), CS_SUCCESS);
        const std::vector<Frame> frames =
            Stream(100, [&] { ASSERT_EQ(yoxasimInject(kMac, row.fault, row.value), 0); });
        const auto empty =
            std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.count == 0; });
        EXPECT_TRUE(Ascending(frames));
        // A restarted counter jumps on purpose; elsewhere each damaged frame shows.
        if (std::string(row.fault) != "frame_number") {
            EXPECT_EQ(static_cast<uint64_t>(empty) + Gaps(frames), static_cast<uint64_t>(row.damaged));
        }
    }
    ASSERT_EQ(_SetIntParameter(Id(), "reordering", 0), CS_SUCCESS);

    // Images waiting from an earlier acquisition are never delivered.
    ASSERT_EQ(yoxasimInject(kMac, "stale", 5), 0);
    for (const Frame& f : Stream(50)) EXPECT_LT(f.number, 100000u);
}

// A client slower than the sensor: the library's queues take the surplus, so the transport's buffer never
// overflows and no frame is lost; the client sees the backlog growing in the header.
TEST_F(FaultMatrix, SlowClient) {
    const unsigned long long before = Dropped();
    recording.delayMs = 10;  // 100 frames/s against the sensor's 200
    const std::vector<Frame> frames = Stream(150);
    recording.delayMs = 0;
    EXPECT_EQ(Dropped() - before, 0u);
    EXPECT_TRUE(Ascending(frames));
    EXPECT_EQ(Gaps(frames), 0u);
    EXPECT_GT(recording.maxBacklog.load(), 50);
}

}  // namespace
