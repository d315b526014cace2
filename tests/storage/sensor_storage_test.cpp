// Sensor storage against simulated sensors: the user flash record, the cache, failed transfers, the
// calibration image round trip per family, and a calibration write cut at every chunk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SlowBuild.h"
#include "TempDir.h"
#include "TestWorld.h"
#include "Worlds.h"
#include "api/Globals.h"
#include "calibration/ZCalibration.h"
#include "reception/ImageReception.h"
#include "yoxa/yoxa.h"
#include "yoxasim.h"

namespace {

using namespace std::chrono_literals;

// The C API takes char*, so string literals are passed through this cast.
char* C(const char* s) {
    return const_cast<char*>(s);
}

// mac addresses the simulator; id is the same sensor as the library names it, with leading zeros
// dropped.
struct Sensor {
    const char* mac;
    const char* id;
    int sensorType;  // a type whose X table has the sensor's rows
};
const Sensor kCam{"00:1f:0a:00:14:01", "0:1f:a:0:14:1", 731};
const Sensor kSkarvel{"00:1f:0a:00:14:02", "0:1f:a:0:14:2", 3150};
const Sensor kTarn{"00:1f:0a:00:14:03", "0:1f:a:0:14:3", 3170};

// 7 * 256 is a multiple of 256, so 7*i repeats every 256 bytes; the i>>9 term adds 1 for each
// 512-byte chunk, so two chunks never hold the same bytes and a misplaced chunk shows.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return v;
}

// One world, one open library and three connections serve every test, so flash contents, caches
// and fault settings carry over from one test to the next.
class Storage : public testing::Test {
protected:
    // The working directory must change before connecting, because the connection writes its
    // default calibration files below it.
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        // A clean host: default calibration files go below this folder.
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir->File(""));
        world = std::make_unique<TestWorld>(WorldJson(
            {{.model = "QVCAM_V2", .mac = kCam.mac, .ip = "192.168.1.61", .firmware = "4.9 (2)"},
             {.model = "QVSkarvel", .mac = kSkarvel.mac, .ip = "192.168.1.62", .firmware = "2.7 (3)"},
             {.model = "QvTarn", .mac = kTarn.mac, .ip = "192.168.1.63", .firmware = "1.1.2 "}}));
        // count is 3, matching the three sensors in the world.
        int count = 3;
        char** ids = nullptr;
        ASSERT_EQ(_Open(&count, &ids, 200), CS_SUCCESS);
        for (const Sensor* s : {&kCam, &kSkarvel, &kTarn})
            ASSERT_EQ(ConnectStatus(_Connect(C(s->id), nullptr), CS_SUCCESS), CS_SUCCESS) << s->id;
        // The sensor's commit wait and upload steps are fixed waits of real hardware.
        Reception().storage.timing.commitWait = 0ms;
        Reception().storage.timing.uploadStep = 5ms;
    }
    // Teardown runs in reverse order, and the working directory is restored before the temporary
    // folder is removed.
    static void TearDownTestSuite() {
        _Close();
        world.reset();
        TestWorld reset;
        std::filesystem::current_path(previous);
        dir.reset();
    }
    static CImageReception& Reception() { return *dynamic_cast<CImageReception*>(g_ImageReception); }
    // nullptr skips the write count, so only memory reads are returned.
    static unsigned long long Reads(const Sensor& s) {
        unsigned long long reads = 0;
        yoxasimMemoryAccessCount(s.mac, &reads, nullptr);
        return reads;
    }
    // The simulator's true tables as files without identity lines, scaled to tell images apart.
    static void TrueFiles(const Sensor& s, const std::string& x, const std::string& z, double scale) {
        ASSERT_EQ(yoxasimWriteCalibrationFiles(s.mac, x.c_str(), z.c_str(), -1, 0, 2048), 0);
        if (scale == 1.0) return;
        for (const std::string& path : {x, z}) {
            CZCalibration table(path.c_str());
            CZCalibration scaled;
            scaled.SetDegree(table.GetDegree());
            for (int line = 0; line < 2048; ++line)
                for (int k = 0; k < table.GetDegree(); ++k)
                    scaled.SetPolynom(line, k, table.GetPolynom(line, k) * scale);
            std::string text;
            // X tables have 1088 rows for types 731 and 3150 and 1400 otherwise, and Z tables have
            // 2048.
            const int lines = path == x ? (s.sensorType == 731 || s.sensorType == 3150 ? 1088 : 1400) : 2048;
            for (int line = 0; line < lines; ++line) {
                text += std::to_string(line);
                char n[64];
                for (int k = 0; k < table.GetDegree(); ++k) {
                    // Eighteen decimals keep the scaled values close enough for the 1e-15
                    // comparisons.
                    std::snprintf(n, sizeof n, ";%.18f", scaled.GetPolynom(line, k));
                    text += n;
                }
                text += "\n";
            }
            dir->Write(std::filesystem::path(path).filename().string(), text);
        }
    }
    // Largest difference between two tables' coefficients over the given lines.
    static double Difference(const std::string& a, const std::string& b, int lines) {
        CZCalibration ta(a.c_str()), tb(b.c_str());
        if (ta.GetDegree() != tb.GetDegree() || ta.GetDegree() == 0) return INFINITY;
        double worst = 0;
        for (int line = 0; line < lines; ++line)
            for (int k = 0; k < ta.GetDegree(); ++k)
                worst = std::max(worst, std::fabs(ta.GetPolynom(line, k) - tb.GetPolynom(line, k)));
        return worst;
    }

    // These are static because the suite-level setup and teardown own them.
    static std::unique_ptr<TempDir> dir;
    static std::unique_ptr<TestWorld> world;
    static std::filesystem::path previous;
};
std::unique_ptr<TempDir> Storage::dir;
std::unique_ptr<TestWorld> Storage::world;
std::filesystem::path Storage::previous;

// Each size is written and then checked through the write count, the raw header bytes and a read
// back.
TEST_F(Storage, RecordsRoundTripWithTheirPadding) {
    struct Case {
        const char* name;
        size_t length;
        int status;
        unsigned int padding;
    } cases[] = {
        {"one full chunk", 504, CS_SUCCESS, 0},
        {"a byte into the second chunk", 505, CS_SUCCESS, 511},
        {"the whole flash", 204792, CS_SUCCESS, 0},
        {"one byte too many", 204793, CS_DATA_TOO_LARGE, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> data = Bytes(c.length, static_cast<uint8_t>(c.length));
        // Only the first byte is fixed; the rest keeps the Bytes pattern.
        data[0] = 0x5A;
        unsigned long long writesBefore = 0, writesAfter = 0;
        yoxasimMemoryAccessCount(kCam.mac, nullptr, &writesBefore);
        ASSERT_EQ(_WriteSensorData(C(kCam.id), data.data(), static_cast<int>(data.size())), c.status)
            << c.name;
        yoxasimMemoryAccessCount(kCam.mac, nullptr, &writesAfter);
        if (c.status != CS_SUCCESS) {
            EXPECT_EQ(writesAfter, writesBefore) << c.name << ": nothing is sent";
            continue;
        }
        // Example: 505 bytes need (505 + 8 + 511) / 512 = 2 chunks, and with the header erase that
        // is 3 memory writes.
        const size_t total = (c.length + 8 + 511) / 512 * 512;
        EXPECT_EQ(writesAfter - writesBefore, total / 512 + 1)
            << c.name << ": the chunks and the header erase";
        unsigned char header[8];
        ASSERT_EQ(yoxasimPeekUserFlash(kCam.mac, 0, header, 8), 0);
        // The length is stored little endian in bytes 0-3 and the padding in bytes 4-7; three
        // bytes are enough because 204800 is below 2^24.
        EXPECT_EQ(header[0] | header[1] << 8 | header[2] << 16, static_cast<int>(c.length)) << c.name;
        EXPECT_EQ(header[4] | header[5] << 8 | header[6] << 16, static_cast<int>(c.padding)) << c.name;
        unsigned char* back = nullptr;
        int length = 0;
        ASSERT_EQ(_ReadSensorData(C(kCam.id), &back, &length), CS_SUCCESS) << c.name;
        ASSERT_EQ(length, static_cast<int>(c.length)) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(back, back + length), data) << c.name;
    }
}

// The first read fills the cache, and the read counter shows that a repeat read does not touch
// sensor memory.
TEST_F(Storage, CacheAnswersRepeatReadsAndEveryWriteInvalidatesIt) {
    std::vector<uint8_t> first = Bytes(3000, 1), second = Bytes(2000, 2);
    first[0] = second[0] = 1;
    ASSERT_EQ(_WriteSensorData(C(kCam.id), first.data(), 3000), CS_SUCCESS);
    unsigned char* data = nullptr;
    int length = 0;
    ASSERT_EQ(_ReadSensorData(C(kCam.id), &data, &length), CS_SUCCESS);
    const unsigned long long reads = Reads(kCam);
    ASSERT_EQ(_ReadSensorData(C(kCam.id), &data, &length), CS_SUCCESS);
    EXPECT_EQ(Reads(kCam), reads) << "a second read comes from the cache";
    EXPECT_EQ(length, 3000);

    ASSERT_EQ(_WriteSensorData(C(kCam.id), second.data(), 2000), CS_SUCCESS);
    ASSERT_EQ(_ReadSensorData(C(kCam.id), &data, &length), CS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(data, data + length), second) << "a read after a write sees the new bytes";

    // A refused write invalidates too: the sensor may hold anything after a failed attempt.
    ASSERT_EQ(_ReadSensorData(C(kCam.id), &data, &length), CS_SUCCESS);
    // 204793 is one byte over the largest payload, so the library refuses it without sending
    // anything, yet the next read still goes to the sensor.
    std::vector<uint8_t> huge(204793, 1);
    ASSERT_EQ(_WriteSensorData(C(kCam.id), huge.data(), 204793), CS_DATA_TOO_LARGE);
    const unsigned long long before = Reads(kCam);
    ASSERT_EQ(_ReadSensorData(C(kCam.id), &data, &length), CS_SUCCESS);
    EXPECT_GT(Reads(kCam), before);
}

// Each fault is set up just before the call it is meant to fail, and each case checks its own
// status.
TEST_F(Storage, FailuresAreReported) {
    std::vector<uint8_t> data = Bytes(1500, 3);
    data[0] = 9;
    // A commit register that refuses the write is a failed write.
    ASSERT_EQ(yoxasimStorageRegisterFault(kCam.mac, 20004, 1, -3), 0);
    EXPECT_EQ(_WriteSensorData(C(kCam.id), data.data(), 1500), CS_FLASH_WRITE_FAILED);
    // A failed first chunk is not parsed.
    ASSERT_EQ(yoxasimStorageMemoryFault(kCam.mac, 0, 0, 1, -3), 0);
    unsigned char* back = nullptr;
    int length = 0;
    EXPECT_EQ(_ReadSensorData(C(kCam.id), &back, &length), CS_FLASH_READ_FAILED);
    // A file that does not exist leaves the flash untouched.
    ASSERT_EQ(_WriteSensorData(C(kCam.id), data.data(), 1500), CS_SUCCESS);
    unsigned long long writes = 0, after = 0;
    yoxasimMemoryAccessCount(kCam.mac, nullptr, &writes);
    EXPECT_EQ(_WriteSensorDataFromFile(C(kCam.id), C(dir->File("missing.bin").c_str())),
              CS_FLASH_FILE_FAILED);
    yoxasimMemoryAccessCount(kCam.mac, nullptr, &after);
    EXPECT_EQ(after, writes);
    // Through files both ways.
    const std::string in = dir->Write("in.bin", std::string(data.begin(), data.end()));
    const std::string out = dir->File("out.bin");
    ASSERT_EQ(_WriteSensorDataFromFile(C(kCam.id), C(in.c_str())), CS_SUCCESS);
    ASSERT_EQ(_ReadSensorDataToFile(C(kCam.id), C(out.c_str())), CS_SUCCESS);
    EXPECT_EQ(TempDir::Read(out), TempDir::Read(in));
}

// Tarn keeps the payload as a file with no header or padding, and a buffer 16 bytes larger would
// expose a longer file through the returned length.
TEST_F(Storage, TarnSensorFileHoldsExactlyThePayload) {
    for (size_t n : {300u, 10000u, 75338u}) {
        std::vector<uint8_t> data = Bytes(n, 4);
        data[0] = 7;
        ASSERT_EQ(_WriteSensorData(C(kTarn.id), data.data(), static_cast<int>(n)), CS_SUCCESS) << n;
        std::vector<uint8_t> file(n + 16);
        ASSERT_EQ(yoxasimReadSensorFile(kTarn.mac, "/mnt/flashfs/sensor_data", file.data(), file.size()),
                  static_cast<long>(n));
        file.resize(n);
        EXPECT_EQ(file, data) << n;
        unsigned char* back = nullptr;
        int length = 0;
        ASSERT_EQ(_ReadSensorData(C(kTarn.id), &back, &length), CS_SUCCESS) << n;
        EXPECT_EQ(std::vector<uint8_t>(back, back + length), data) << n;
    }
    // 204801 bytes are refused for Tarn.
    std::vector<uint8_t> huge(204801, 1);
    EXPECT_EQ(_WriteSensorData(C(kTarn.id), huge.data(), 204801), CS_DATA_TOO_LARGE);
    // A failed download leaves no cache behind.
    ASSERT_EQ(yoxasimStorageMemoryFault(kTarn.mac, 0, 2, 1, -3), 0);
    unsigned char* back = nullptr;
    int length = 0;
    EXPECT_EQ(_ReadSensorData(C(kTarn.id), &back, &length), CS_FLASH_READ_FAILED);
    const unsigned long long before = Reads(kTarn);
    EXPECT_EQ(_ReadSensorData(C(kTarn.id), &back, &length), CS_SUCCESS);
    EXPECT_GT(Reads(kTarn), before) << "the next read goes to the sensor";
    // A state register that cannot be read ends an upload.
    ASSERT_EQ(yoxasimStorageRegisterFault(kTarn.mac, 0x8000046, 1, -3), 0);
    // Only the first 300 bytes of huge are sent.
    EXPECT_EQ(_WriteSensorData(C(kTarn.id), huge.data(), 300), CS_FLASH_WRITE_FAILED);
    // The sensor goes on writing the abandoned upload and refuses a new one until it is done.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = CS_FLASH_FILE_FAILED;
    while (status != CS_SUCCESS && std::chrono::steady_clock::now() < deadline)
        status = _WriteSensorData(C(kTarn.id), huge.data(), 300);
    EXPECT_EQ(status, CS_SUCCESS);
}

// An upload the sensor refuses fails with the library's status, and the sensor file keeps what it held.
TEST_F(Storage, TarnUploadRefusedBySensorKeepsTheOldFile) {
    struct Case {
        const char* name;
        const char* fault;
        int value;
        int status;
    } cases[] = {
        {"CRC computed by the sensor differs", "wrong_crc", 1, CS_FLASH_FILE_FAILED},
        {"sensor reports state 3 while writing", "state", 3, CS_FLASH_WRITE_FAILED},
    };
    // Different seeds make the old and the fresh contents tell apart.
    const std::vector<uint8_t> old = Bytes(12000, 9), fresh = Bytes(12000, 200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writing and reading old first fills the cache, so the later rise in reads shows that the
        // refused write dropped it.
        ASSERT_EQ(_WriteSensorData(C(kTarn.id), const_cast<uint8_t*>(old.data()), 12000), CS_SUCCESS);
        unsigned char* back = nullptr;
        int length = 0;
        ASSERT_EQ(_ReadSensorData(C(kTarn.id), &back, &length), CS_SUCCESS);
        ASSERT_EQ(yoxasimFirmwareFault(kTarn.mac, c.fault, c.value), 0);
        EXPECT_EQ(_WriteSensorData(C(kTarn.id), const_cast<uint8_t*>(fresh.data()), 12000), c.status);
        // The fault is cleared before the file is inspected, so that read and the next case run
        // without it.
        ASSERT_EQ(yoxasimFirmwareFault(kTarn.mac, "clear", 0), 0);
        std::vector<uint8_t> file(12016);
        ASSERT_EQ(yoxasimReadSensorFile(kTarn.mac, "/mnt/flashfs/sensor_data", file.data(), file.size()),
                  12000);
        file.resize(12000);
        EXPECT_EQ(file, old);
        // The refused write went to the sensor, so the host reads again what the sensor holds.
        const unsigned long long before = Reads(kTarn);
        ASSERT_EQ(_ReadSensorData(C(kTarn.id), &back, &length), CS_SUCCESS);
        EXPECT_GT(Reads(kTarn), before);
        EXPECT_EQ(std::vector<uint8_t>(back, back + length), old);
    }
}

// For each family, the tables and serial given to _ff1 must come back from _ff2 within 1e-15, and
// the serial must appear in the camera record.
TEST_F(Storage, CalibrationRoundTripOnEachFamily) {
    for (const Sensor* s : {&kCam, &kSkarvel, &kTarn}) {
        const std::string x = dir->File(std::string("x-") + s->id), z = dir->File(std::string("z-") + s->id);
        TrueFiles(*s, x, z, 1.0);
        char serial[] = "QC2100012345";
        ASSERT_EQ(_ff1(C(s->id), C(x.c_str()), C(z.c_str()), s->sensorType, serial), CS_SUCCESS) << s->id;
        const std::string xb = x + ".back", zb = z + ".back";
        ASSERT_EQ(_ff2(C(s->id), C(xb.c_str()), C(zb.c_str())), CS_SUCCESS) << s->id;
        // Only the rows the type's X table has are compared.
        const int rows = s->sensorType == 3170 ? 1400 : 1088;
        EXPECT_LT(Difference(x, xb, rows), 1e-15) << s->id;
        EXPECT_LT(Difference(z, zb, 2048), 1e-15) << s->id;
        int index = -1;
        ASSERT_EQ(Reception().GetCameraIndex(s->id, &index), CS_SUCCESS);
        EXPECT_STREQ(Reception().GetCameraProperties(index)->deviceSerialNumber, "QC2100012345");
    }
}

// The appended lines name type 731 with a MAC that is not kCam's, and the refusal must come before
// any memory write.
TEST_F(Storage, CalibrationWritesRefuseFilesOfAnotherSensor) {
    const std::string x = dir->File("other.x"), z = dir->File("other.z");
    ASSERT_EQ(yoxasimWriteCalibrationFiles(kCam.mac, x.c_str(), z.c_str(), -1, 0, 2048), 0);
    const std::string named = TempDir::Read(x) + "731\n00:1f:0a:99:99:99\n";
    dir->Write("other.x", named);
    unsigned long long writes = 0, after = 0;
    yoxasimMemoryAccessCount(kCam.mac, nullptr, &writes);
    char serial[] = "";
    EXPECT_EQ(_ff1(C(kCam.id), C(x.c_str()), C(z.c_str()), 731, serial), CS_CALIBRATION_INVALID);
    yoxasimMemoryAccessCount(kCam.mac, nullptr, &after);
    EXPECT_EQ(after, writes) << "nothing is written";
}

// A calibration write cut at every chunk: afterwards the sensor holds the old calibration or none,
// never a mix, and the write never reports success.
TEST_F(Storage, CutCalibrationWritesLeaveOldOrNothing) {
    const std::string ox = dir->File("old.x"), oz = dir->File("old.z");
    const std::string nx = dir->File("new.x"), nz = dir->File("new.z");
    // The new tables are the old ones scaled by 1.25, so a read back shows which calibration the
    // sensor holds.
    TrueFiles(kCam, ox, oz, 1.0);
    TrueFiles(kCam, nx, nz, 1.25);
    char serial[] = "QC21";
    ASSERT_EQ(_ff1(C(kCam.id), C(ox.c_str()), C(oz.c_str()), 731, serial), CS_SUCCESS);
    const std::string bx = dir->File("back.x"), bz = dir->File("back.z");
    // 75276 bytes of image in 148 chunks, after one write that erases the header.
    int writes = 0;
    // Each pass moves the fault one write later; the first pass with no failing write succeeds,
    // and its cut is the number of writes the image needs.
    for (int cut = 0;; ++cut) {
        ASSERT_EQ(yoxasimStorageMemoryFault(kCam.mac, 1, cut, 100000, -4), 0);
        const int status = _ff1(C(kCam.id), C(nx.c_str()), C(nz.c_str()), 731, serial);
        // The fault is cleared before _ff2, so the read back is not cut.
        ASSERT_EQ(yoxasimStorageMemoryFault(kCam.mac, 1, 0, 0, -4), 0);
        if (status == CS_SUCCESS) {
            writes = cut;
            break;
        }
        EXPECT_EQ(status, CS_FLASH_WRITE_FAILED) << cut;
        // The old file is removed first, so the exists check below reflects this read alone.
        std::filesystem::remove(bx);
        const int read = _ff2(C(kCam.id), C(bx.c_str()), C(bz.c_str()));
        // With cut 0 the header erase itself fails and nothing changes; from cut 1 on the header
        // is already erased, so no calibration is found and no file is written.
        if (cut == 0) {
            ASSERT_EQ(read, CS_SUCCESS) << "nothing was written: the old calibration stays";
            EXPECT_LT(Difference(ox, bx, 1088), 1e-15);
        } else {
            EXPECT_EQ(read, CS_NO_SENSOR_DATA) << cut;
            EXPECT_FALSE(std::filesystem::exists(bx)) << cut;
        }
        ASSERT_LT(cut, 1000);
    }
    // 75276 + 8 header bytes round up to 148 chunks of 512, and the header erase makes 149.
    EXPECT_EQ(writes, 149);
    // After the successful pass, the sensor must hold the scaled tables in full.
    ASSERT_EQ(_ff2(C(kCam.id), C(bx.c_str()), C(bz.c_str())), CS_SUCCESS);
    EXPECT_LT(Difference(nx, bx, 1088), 1e-15);
    EXPECT_LT(Difference(nz, bz, 2048), 1e-15);
}

}  // namespace
