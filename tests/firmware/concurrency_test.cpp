// One firmware update at a time, progress per camera, and closing the library while an update runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "FirmwareTestSupport.h"
#include "SlowBuild.h"

using namespace fwtest;

namespace {

// Large enough that the transfer is still running when the test acts on it.
std::string LargePackage(const std::string& version) {
    return PackageText({{"/opt/firmware/image.bin", RandomBytes(4 << 20, 3)}, {kVersionFile, version}},
                       "1.5.0");
}

int Threads() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                          std::filesystem::directory_iterator()));
}

int Progress(const char* id, int* percent) {
    return _GetFirmwareUpdateProgress(const_cast<char*>(id), percent);
}

class FirmwareConcurrency : public testing::Test {
protected:
    static void SetUpTestSuite() { world = std::make_unique<TestWorld>(World()); }
    static void TearDownTestSuite() { world.reset(); }
    // Connecting takes a while (every register write is followed by the sensor's pause): only these.
    static void Open(std::initializer_list<Sensor> sensors) {
        int count = 3;
        char** ids = nullptr;
        ASSERT_EQ(_Open(&count, &ids, 200), CS_SUCCESS);
        ASSERT_EQ(count, 3);
        for (const Sensor& s : sensors)
            ASSERT_EQ(ConnectStatus(_Connect(const_cast<char*>(s.id), nullptr), CS_SUCCESS), CS_SUCCESS);
        std::lock_guard lock(Reception()->Firmware().mutex());
        Reception()->Firmware().setTiming(FastTiming());
    }
    void TearDown() override { _Close(); }

    static std::unique_ptr<TestWorld> world;
};

std::unique_ptr<TestWorld> FirmwareConcurrency::world;

}  // namespace

TEST_F(FirmwareConcurrency, OneUpdateAtATimeWithProgressPerCamera) {
    Open({kTarnA, kTarnB, kCam});
    PackageFile large(LargePackage("1.5.0 "));
    PackageFile other(LargePackage("1.6.0 "));
    ASSERT_EQ(_UpdateFirmware(const_cast<char*>(kTarnA.id), large.path()), CS_SUCCESS);
    // While it runs, no second update of any sensor and no reboot.
    EXPECT_EQ(_UpdateFirmware(const_cast<char*>(kTarnB.id), other.path()), CS_NOT_ALLOWED);
    EXPECT_EQ(_UpdateFirmware(const_cast<char*>(kTarnA.id), other.path()), CS_NOT_ALLOWED);
    EXPECT_EQ(_UpdateFirmware(const_cast<char*>(kCam.id), other.path()), CS_NOT_ALLOWED);
    EXPECT_EQ(_Reboot(const_cast<char*>(kTarnA.id)), CS_NOT_ALLOWED);
    // The other camera of the family has no update of its own.
    int percent = -1;
    EXPECT_EQ(Progress(kTarnB.id, &percent), CS_SUCCESS);
    EXPECT_EQ(percent, 0);

    EXPECT_EQ(FollowUpdate(kTarnA.id, nullptr), CS_SUCCESS);
    EXPECT_TRUE(WaitUntil([] { return !AnyUpdateRunning(); }, std::chrono::seconds(2)));
    EXPECT_EQ(Destination(kTarnA.mac, kVersionFile), "1.5.0 ");

    // Now the other camera may; the first keeps showing its own result.
    ASSERT_EQ(_UpdateFirmware(const_cast<char*>(kTarnB.id), other.path()), CS_SUCCESS);
    EXPECT_EQ(Progress(kTarnA.id, &percent), CS_SUCCESS);
    EXPECT_EQ(percent, 100);
    EXPECT_EQ(FollowUpdate(kTarnB.id, nullptr), CS_SUCCESS);
    EXPECT_EQ(Destination(kTarnB.mac, kVersionFile), "1.6.0 ");
    EXPECT_EQ(Destination(kTarnA.mac, kVersionFile), "1.5.0 ");

    // A family-1 sensor being programmed blocks the others too.
    ASSERT_TRUE(Reconnect(kTarnB.id, 3));
    PackageFile opaque("opaque image");
    ASSERT_EQ(_UpdateFirmware(const_cast<char*>(kCam.id), opaque.path()), CS_SUCCESS);
    EXPECT_EQ(_UpdateFirmware(const_cast<char*>(kTarnB.id), other.path()), CS_NOT_ALLOWED);
    EXPECT_EQ(FollowUpdate(kCam.id, nullptr), CS_SUCCESS);
}

TEST_F(FirmwareConcurrency, CloseDuringAnUpdateLeavesNoThreadAndAUsableSensor) {
    struct Case {
        const char* name;
        int closeAbove;  // close once the client's progress passed this
    } cases[] = {{"while sending", 0}, {"while the sensor writes", 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open({kTarnA});
        const int before = Threads();
        PackageFile large(LargePackage("1.5.0 "));
        ASSERT_EQ(_UpdateFirmware(const_cast<char*>(kTarnA.id), large.path()), CS_SUCCESS);
        int percent = 0;
        ASSERT_TRUE(WaitUntil(
            [&] {
                return Progress(kTarnA.id, &percent) == CS_SUCCESS && percent > c.closeAbove && percent < 100;
            },
            std::chrono::seconds(20)));
        _Close();
        EXPECT_LE(Threads(), before);
        // The sensor answers again after a fresh start, and can be updated.
        Open({kTarnA});
        ASSERT_TRUE(Connected(kTarnA.id));
        PackageFile small(PackageText({{kVersionFile, "1.5.1 "}}, "1.5.1"));
        ASSERT_EQ(_UpdateFirmware(const_cast<char*>(kTarnA.id), small.path()), CS_SUCCESS);
        EXPECT_EQ(FollowUpdate(kTarnA.id, nullptr), CS_SUCCESS);
        EXPECT_TRUE(WaitUntil([] { return !AnyUpdateRunning(); }, std::chrono::seconds(2)));
        _Close();
    }
}
