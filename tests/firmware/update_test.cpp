// Firmware updates end to end against the simulated sensors: the package reaches every destination byte
// for byte and the sensor boots the new firmware; every fault ends in its error, finished, with no
// update thread left and a sensor that still connects.
#include <gtest/gtest.h>

#include <memory>

#include "FirmwareTestSupport.h"
#include "SlowBuild.h"
#include "firmware/FirmwareRegisters.h"
#include "yoxa/yoxabase.h"

using namespace fwtest;
using Status = TarnwickFirmwareUpdater::Status;

namespace {

// 50001 is four times 12500 plus one, so the last four-byte word holds one image byte. The fixed
// seed 1 makes the image the same on every run.
const std::string kImage = RandomBytes(50001, 1);  // not a multiple of four: the last word is padded

std::string GoodPackage(const std::string& version = "1.5.0 ") {
    // The version file ends in a space, which Destination keeps and DeviceVersion does not show.
    return PackageText({{"/opt/firmware/image.bin", kImage}, {kVersionFile, version}}, "1.5.0");
}

class FirmwareUpdate : public testing::Test {
protected:
    // Opens the library once for the whole suite and connects all three sensors. Timing is changed
    // under the updater mutex. Every status of the family updater is appended to statuses under
    // statusMutex, from whichever thread reports it.
    static void SetUpTestSuite() {
        world = std::make_unique<TestWorld>(World());
        int count = 3;
        char** ids = nullptr;
        ASSERT_EQ(_Open(&count, &ids, 200), CS_SUCCESS);
        ASSERT_EQ(count, 3);
        for (const Sensor& s : {kTarnA, kTarnB, kCam})
            ASSERT_EQ(ConnectStatus(_Connect(const_cast<char*>(s.id), nullptr), CS_SUCCESS), CS_SUCCESS);
        std::lock_guard lock(Reception()->Firmware().mutex());
        Reception()->Firmware().setTiming(FastTiming());
        // The updater for FAMILY_QVTARN is fetched here so the observer is in place before any
        // test starts an update.
        auto* tarn = static_cast<QvTarnFirmwareUpdater*>(Reception()->Firmware().get(FAMILY_QVTARN, true));
        tarn->setStatusObserver([](unsigned int, Status s) {
            std::lock_guard lock(statusMutex);
            statuses.push_back(s);
        });
    }
    static void TearDownTestSuite() {
        _Close();
        world.reset();
    }
    void SetUp() override {
        std::lock_guard lock(statusMutex);
        statuses.clear();
    }
    // Clears injected faults on kTarnA so a fault left by a failing case cannot reach the next
    // test.
    void TearDown() override { yoxasimFirmwareFault(kTarnA.mac, "clear", 0); }

    // Returns a copy taken under the lock, so callers can inspect it while the update thread may
    // still append.
    static std::vector<Status> Statuses() {
        std::lock_guard lock(statusMutex);
        return statuses;
    }

    static std::unique_ptr<TestWorld> world;
    static std::mutex statusMutex;
    static std::vector<Status> statuses;
};

std::unique_ptr<TestWorld> FirmwareUpdate::world;
std::mutex FirmwareUpdate::statusMutex;
std::vector<Status> FirmwareUpdate::statuses;

}  // namespace

TEST_F(FirmwareUpdate, CompatibilityVerdicts) {
    struct Case {
        const char* name;
        Sensor sensor;
        std::string version;  // of the package; "-" no package file
        int status;
    } cases[] = {
        {"memory type 1, older package", kTarnA, "1.2.9", CS_INCOMPATIBLE},
        {"memory type 1, newer package", kTarnA, "1.5.0", CS_SUCCESS},
        {"memory type 1, package without version", kTarnA, "", CS_INCOMPATIBLE},
        {"1.3.5 sensor, 1.3.2 package", kTarnB, "1.3.2", CS_FIRMWARE_TOO_OLD},
        {"1.3.5 sensor, 1.3.3 package", kTarnB, "1.3.3", CS_SUCCESS},
        {"family 1 is always compatible", kCam, "0.1", CS_SUCCESS},
        {"no package file", kTarnA, "-", CS_FILE_OPEN_FAILED},
    };
    // Each case builds a one-file package. "-" swaps in a path that does not exist, so that result
    // comes from failing to open the file, not from the version.
    for (const Case& c : cases) {
        PackageFile package(PackageText({{"/a", "x"}}, c.version));
        char missing[] = "/nonexistent/package";
        EXPECT_EQ(_CheckFirmwareCompatibility(const_cast<char*>(c.sensor.id),
                                              c.version == "-" ? missing : package.path()),
                  c.status)
            << c.name;
    }
    PackageFile package(GoodPackage());
    char unknown[] = "1:2:3:4:5:6";
    // An id that matches no connected sensor gives CS_UNKNOWN_CAMERA.
    EXPECT_EQ(_CheckFirmwareCompatibility(unknown, package.path()), CS_UNKNOWN_CAMERA);
    // A sensor without a version cannot be judged.
    QvTarnFirmwareUpdater updater;
    updater.setSensorFwVersion(0);
    // A fresh updater with sensor version 0 returns -1 from checkCompatibility, whatever the
    // package says.
    EXPECT_EQ(updater.checkCompatibility(package.path()), -1);
}

TEST_F(FirmwareUpdate, GoodPackageReachesEveryDestinationAndTheSensorBootsIt) {
    // Reconnecting first makes the test independent of the state earlier tests left the sensor in.
    Reconnect(kTarnA.id, 3);
    PackageFile package(GoodPackage());
    ASSERT_EQ(_UpdateFirmware(const_cast<char*>(kTarnA.id), package.path()), CS_SUCCESS);
    std::vector<int> seen;
    EXPECT_EQ(FollowUpdate(kTarnA.id, &seen), CS_SUCCESS);
    EXPECT_TRUE(WaitUntil([] { return !AnyUpdateRunning(); }, std::chrono::seconds(2)));

    EXPECT_EQ(Destination(kTarnA.mac, "/opt/firmware/image.bin"), kImage);
    EXPECT_EQ(Destination(kTarnA.mac, kVersionFile), "1.5.0 ");
    // Both files, image and version file, pass through TransferringFile, CheckingCrc and
    // FileTransferred in turn. Then the sensor writes, reboots and the update finishes.
    EXPECT_EQ(Statuses(), (std::vector<Status>{
                              Status::TransferStarted, Status::TransferringContent, Status::TransferringFile,
                              Status::CheckingCrc, Status::FileTransferred, Status::TransferringFile,
                              Status::CheckingCrc, Status::FileTransferred, Status::TransferComplete,
                              Status::Writing, Status::Rebooted, Status::Finished}));
    // Progress only grows, ends at 100, and passes through the writing range.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 100);
    // ClientProgress maps writing onto 10 to 99, so a value strictly between 10 and 100 shows the
    // writing phase was reported.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int p) { return p > 10 && p < 100; }));

    // The sensor rebooted: the link dropped (reported on another thread), and it comes back with the new
    // firmware.
    EXPECT_TRUE(WaitUntil([] { return !Connected(kTarnA.id); }, std::chrono::seconds(2)));
    ASSERT_TRUE(Reconnect(kTarnA.id, 3));
    EXPECT_EQ(DeviceVersion(kTarnA.id), "1.5.0");
}

TEST_F(FirmwareUpdate, FaultsEndInTheirErrorAndLeaveAUsableSensor) {
    struct Case {
        const char* name;
        // Runs just before the package is built and sets the simulator fault for this case; an
        // empty lambda leaves the fault to the package text.
        std::function<void()> inject;
        std::string package;  // empty: a good one
        Status last;          // the last status of the update
        // Reboot after a failure: the old firmware must still run (connecting takes time: a few cases).
        bool rebootAfter = false;
        // The sensor wrote the files by itself although the host could not follow: its next boot runs them.
        bool writtenAnyway = false;
    } cases[] = {
        {"no component files", [] {}, PackageText({}, "1.5.0", "0"), Status::NoComponentFiles},
        {"negative file count", [] {}, PackageText({{"/a", "x"}}, "1.5.0", "-1"), Status::NoComponentFiles},
        {"file count of 20 digits", [] {}, PackageText({{"/a", "x"}}, "1.5.0", "18446744073709551617"),
         Status::NoComponentFiles},
        {"file count beyond the files", [] {}, PackageText({{"/a", "x"}}, "1.5.0", "2"),
         Status::FileLengthMissing},
        {"length differs from the data", [] {}, PackageText({{"/a", "xyz", "4"}}, "1.5.0"),
         Status::FileLengthMissing},
        {"negative length", [] {}, PackageText({{"/a", "xyz", "-1"}}, "1.5.0"), Status::FileLengthMissing},
        {"empty file", [] {}, PackageText({{"/a", ""}}, "1.5.0"), Status::FileDataMissing},
        {"destination missing", [] {}, PackageText({{"-", "x"}}, "1.5.0"), Status::DestinationMissing},
        {"destination too long", [] {}, PackageText({{"/" + std::string(300, 'd'), "x"}}, "1.5.0"),
         Status::DestinationMissing},
        {"data missing", [] {}, PackageText({{"/a", "-", "1"}}, "1.5.0"), Status::FileDataMissing},
        {"number of files refused",
         [] { yoxasimSetRegisterFaultCount(kTarnA.mac, fwu::NUMBER_OF_FILES, -3, 1); }, "",
         Status::TransferError},
        {"number of files unanswered",
         [] { yoxasimSetRegisterFaultCount(kTarnA.mac, fwu::NUMBER_OF_FILES, -4, 1); }, "",
         Status::SensorNotResponding},
        {"current file refused",
         [] { yoxasimSetRegisterFaultCount(kTarnA.mac, fwu::CURRENT_FILE_NUMBER, -1, 1); }, "",
         Status::TransferError},
        {"three failed chunks are retried", [] { yoxasimSetMemoryFaultCount(kTarnA.mac, -1, 3); }, "",
         Status::Finished},
        {"four failed chunks", [] { yoxasimSetMemoryFaultCount(kTarnA.mac, -1, 4); }, "",
         Status::TransferError},
        {"CRC calculation refused",
         [] { yoxasimSetRegisterFaultCount(kTarnA.mac, fwu::FWU_CALCULATE_CRC, -1, 1); }, "",
         Status::CrcCalculationFailed},
        {"five failed CRC reads are retried",
         [] { yoxasimSetRegisterFaultCount(kTarnA.mac, fwu::FWU_FILE_CRC, -4, 5); }, "", Status::Finished},
        {"six failed CRC reads", [] { yoxasimSetRegisterFaultCount(kTarnA.mac, fwu::FWU_FILE_CRC, -4, 6); },
         "", Status::CrcReadFailed},
        {"wrong CRC", [] { yoxasimFirmwareFault(kTarnA.mac, "wrong_crc", 1); }, "", Status::CrcMismatch,
         true},
        {"start of writing refused",
         [] { yoxasimSetRegisterFaultCount(kTarnA.mac, fwu::FWU_START_WRITE, -1, 1); }, "",
         Status::WriteStartFailed},
        {"writing failed", [] { yoxasimFirmwareFault(kTarnA.mac, "state", 1); }, "", Status::WriteFailed,
         true},
        {"deletion failed", [] { yoxasimFirmwareFault(kTarnA.mac, "state", 2); }, "", Status::DeletionFailed},
        {"partition too small", [] { yoxasimFirmwareFault(kTarnA.mac, "state", 3); }, "",
         Status::PartitionTooSmall},
        {"readback failed", [] { yoxasimFirmwareFault(kTarnA.mac, "state", 4); }, "", Status::ReadbackFailed},
        {"reading the file failed", [] { yoxasimFirmwareFault(kTarnA.mac, "state", 6); }, "",
         Status::ReadingFileFailed},
        {"unknown state", [] { yoxasimFirmwareFault(kTarnA.mac, "state", 9); }, "",
         Status::UnknownSensorState},
        {"stuck writing", [] { yoxasimFirmwareFault(kTarnA.mac, "state", 0); }, "", Status::WriteTimedOut},
        {"five failed state reads are retried",
         [] { yoxasimSetRegisterFaultCount(kTarnA.mac, fwu::FWU_STATE, -4, 5); }, "", Status::Finished},
        {"six failed state reads", [] { yoxasimSetRegisterFaultCount(kTarnA.mac, fwu::FWU_STATE, -4, 6); },
         "", Status::StateReadFailed},
        {"link drops after three chunks", [] { yoxasimFirmwareFault(kTarnA.mac, "drop_after_chunks", 3); },
         "", Status::TransferError, true},
        {"link drops while writing", [] { yoxasimFirmwareFault(kTarnA.mac, "drop_while_writing", 1); }, "",
         Status::StateReadFailed, true, true},
    };
    // Each case starts from a reconnected sensor and an empty status list, so the last status seen
    // belongs to this case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Reconnect(kTarnA.id, 3));
        const std::string before = DeviceVersion(kTarnA.id);
        {
            std::lock_guard lock(statusMutex);
            statuses.clear();
        }
        c.inject();
        // The good package alternates between 1.5.0 and 1.6.0, so a successful case always changes
        // the version the sensor reports.
        PackageFile package(c.package.empty() ? GoodPackage(before == "1.5.0" ? "1.6.0 " : "1.5.0 ")
                                              : c.package);
        ASSERT_EQ(_UpdateFirmware(const_cast<char*>(kTarnA.id), package.path()), CS_SUCCESS);
        int percent = -1;
        const int end = FollowUpdate(kTarnA.id, nullptr);
        // Read after FollowUpdate returns, so failed and finished updates alike must show 100.
        _GetFirmwareUpdateProgress(const_cast<char*>(kTarnA.id), &percent);
        EXPECT_TRUE(WaitUntil([] { return !AnyUpdateRunning(); }, std::chrono::seconds(2)));
        const std::vector<Status> seen = Statuses();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), c.last);
        EXPECT_EQ(percent, 100);
        const bool succeeded = c.last == Status::Finished;
        // Every failure reaches the client as CS_UNKNOWN_ERROR; only the status list tells the
        // faults apart.
        EXPECT_EQ(end, succeeded ? CS_SUCCESS : CS_UNKNOWN_ERROR);
        // Faults still pending, such as the rest of a count, are cleared before the reconnects
        // below so they cannot affect them.
        yoxasimFirmwareFault(kTarnA.mac, "clear", 0);

        if (succeeded) {
            // The sensor rebooted into the new firmware; its lost link is reported on another thread.
            EXPECT_TRUE(WaitUntil([] { return !Connected(kTarnA.id); }, std::chrono::seconds(2)));
            ASSERT_TRUE(Reconnect(kTarnA.id, 3));
            EXPECT_NE(DeviceVersion(kTarnA.id), before);
        } else if (c.rebootAfter) {
            // After a failure, the explicit reboot shows what the sensor will run: the old
            // version, unless writtenAnyway says the sensor finished writing by itself.
            ASSERT_TRUE(Reconnect(kTarnA.id, 3));
            EXPECT_EQ(_Reboot(const_cast<char*>(kTarnA.id)), CS_SUCCESS);
            EXPECT_TRUE(WaitUntil([] { return !Connected(kTarnA.id); }, std::chrono::seconds(2)));
            ASSERT_TRUE(Reconnect(kTarnA.id, 3));
            EXPECT_EQ(DeviceVersion(kTarnA.id) != before, c.writtenAnyway);
        } else {
            ASSERT_TRUE(Reconnect(kTarnA.id, 3));
        }
    }
}

TEST_F(FirmwareUpdate, IgnoredRebootFinishesAndTheNextBootRunsTheNewFirmware) {
    ASSERT_TRUE(Reconnect(kTarnA.id, 3));
    const std::string before = DeviceVersion(kTarnA.id);
    // With ignore_reboot set, the update still ends in Finished right after RebootNotConfirmed,
    // and the sensor stays connected.
    yoxasimFirmwareFault(kTarnA.mac, "ignore_reboot", 3);
    PackageFile package(GoodPackage("7.0.0 "));
    ASSERT_EQ(_UpdateFirmware(const_cast<char*>(kTarnA.id), package.path()), CS_SUCCESS);
    EXPECT_EQ(FollowUpdate(kTarnA.id, nullptr), CS_SUCCESS);
    EXPECT_TRUE(WaitUntil([] { return !AnyUpdateRunning(); }, std::chrono::seconds(2)));
    const std::vector<Status> seen = Statuses();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], Status::RebootNotConfirmed);
    EXPECT_EQ(seen.back(), Status::Finished);
    // Still up, and still on its old firmware until it boots.
    EXPECT_TRUE(Connected(kTarnA.id));
    EXPECT_EQ(DeviceVersion(kTarnA.id), before);
    // Only this explicit reboot brings up 7.0.0.
    EXPECT_EQ(_Reboot(const_cast<char*>(kTarnA.id)), CS_SUCCESS);
    EXPECT_TRUE(WaitUntil([] { return !Connected(kTarnA.id); }, std::chrono::seconds(2)));
    ASSERT_TRUE(Reconnect(kTarnA.id, 3));
    EXPECT_EQ(DeviceVersion(kTarnA.id), "7.0.0");
}

TEST_F(FirmwareUpdate, UnreadablePackageFails) {
    ASSERT_TRUE(Reconnect(kTarnA.id, 3));
    PackageFile garbage("<files><num size=1>1</num>");
    // A package whose serial text does not parse fails in _UpdateFirmware itself, and progress
    // then reports the same error with 100.
    EXPECT_EQ(_UpdateFirmware(const_cast<char*>(kTarnA.id), garbage.path()), CS_UNKNOWN_ERROR);
    int percent = -1;
    EXPECT_EQ(_GetFirmwareUpdateProgress(const_cast<char*>(kTarnA.id), &percent), CS_UNKNOWN_ERROR);
    EXPECT_EQ(percent, 100);
    char missing[] = "/nonexistent/package";
    // A path that cannot be opened gives CS_FILE_OPEN_FAILED instead.
    EXPECT_EQ(_UpdateFirmware(const_cast<char*>(kTarnA.id), missing), CS_FILE_OPEN_FAILED);
    // A fresh update does not inherit the failure.
    PackageFile good(GoodPackage());
    ASSERT_EQ(_UpdateFirmware(const_cast<char*>(kTarnA.id), good.path()), CS_SUCCESS);
    // Progress for the new update reports CS_SUCCESS at once, not the earlier error.
    EXPECT_EQ(_GetFirmwareUpdateProgress(const_cast<char*>(kTarnA.id), &percent), CS_SUCCESS);
    EXPECT_EQ(FollowUpdate(kTarnA.id, nullptr), CS_SUCCESS);
}

TEST_F(FirmwareUpdate, FamilyOneIsProgrammedByTheTransport) {
    // Family 1 takes the file as an opaque image, with no tree to parse and no version to check.
    PackageFile package("opaque image");
    int percent = -1;
    ASSERT_EQ(_UpdateFirmware(const_cast<char*>(kCam.id), package.path()), CS_SUCCESS);
    EXPECT_EQ(FollowUpdate(kCam.id, nullptr), CS_SUCCESS);
    EXPECT_EQ(_GetFirmwareUpdateProgress(const_cast<char*>(kCam.id), &percent), CS_SUCCESS);
    EXPECT_EQ(percent, 100);
}
