// Sensor memory: the user flash of the older families and the file transfer of QvTarn sensors.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "SimTest.h"

namespace {

constexpr int32_t kStartWrite = 0x8000040, kFileCount = 0x8000041, kCurrentFile = 0x8000042;
constexpr int32_t kFileCrc = 0x8000043, kCalculateCrc = 0x8000044, kProgress = 0x8000045, kState = 0x8000046;
constexpr int32_t kReadStart = 0x8000048, kReadLength = 0x8000049;
constexpr uint32_t kDescription = 0x8000080, kReadName = 0x8000100, kData = 0x8004000;
constexpr int32_t kCam = 1, kTarn = 2;

// Bytes b0 b1 b2 b3 travel as the word whose memory bytes are b3 b2 b1 b0; the last group zero-filled.
std::vector<uint32_t> ToWire(const std::vector<uint8_t>& bytes) {
    // Each group of four bytes becomes one word with the first byte in the top bits, so "ABCDE"
    // becomes the two words 0x41424344 and 0x45000000; the size rounds up, with 5 bytes giving (5
    // + 3) / 4 = 2 words.
    std::vector<uint32_t> words((bytes.size() + 3) / 4, 0);
    for (size_t i = 0; i < bytes.size(); ++i) words[i / 4] |= uint32_t{bytes[i]} << (24 - 8 * (i % 4));
    return words;
}

std::vector<uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Every helper in this group talks to kTarn, the QvTarn handle. SetInt returns the status rather
// than asserting, so callers can expect failures such as -3.
int32_t SetInt(int32_t reg, uint32_t value) {
    return yoxaSetRegisterInt(kTarn, reg, &value);
}

uint32_t GetInt(int32_t reg) {
    // v is preset, so a read that fails without writing returns that value rather than an
    // indeterminate one. The register number is printed when the check fails.
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(yoxaGetRegisterInt(kTarn, reg, &v), 0) << reg;
    return v;
}

// length is the word count handed to the library, at most 128 per call as
// AccessOutsideTheAreasIsOutOfRange shows. words is taken by value so a temporary from ToWire can
// be passed straight in.
int32_t WriteWords(uint32_t address, std::vector<uint32_t> words) {
    uint32_t length = static_cast<uint32_t>(words.size());
    return yoxaWriteMemory(kTarn, address, &length, words.data());
}

// One file through the upload protocol, up to the CRC the sensor computes.
uint32_t Upload(const std::string& destination, const std::vector<uint8_t>& content) {
    // The steps run in a set order: announce one file and select index 0, write its description,
    // write the data, then ask for the CRC. WritingWithoutACheckedFileFails shows that starting
    // the write without the CRC step leaves the transfer in state 6.
    EXPECT_EQ(SetInt(kFileCount, 1), 0);
    EXPECT_EQ(SetInt(kCurrentFile, 0), 0);
    char description[256];
    // The description is destination, size in hex and a zero, joined by semicolons. For 10001
    // bytes to /mnt/flashfs/sensor_data it reads "/mnt/flashfs/sensor_data;2711;0". The + 1 below
    // sends the terminating NUL with it.
    std::snprintf(description, sizeof(description), "%s;%zx;%x", destination.c_str(), content.size(), 0u);
    std::vector<uint8_t> text(description, description + std::strlen(description) + 1);
    EXPECT_EQ(WriteWords(kDescription, ToWire(text)), 0);
    std::vector<uint32_t> wire = ToWire(content);
    // offset counts words and is added to the word address kData. Each chunk is at most 128 words,
    // the per-call limit, so 10001 bytes (2501 words) go as 19 full chunks and one chunk of 69
    // words.
    for (size_t offset = 0; offset < wire.size(); offset += 128) {
        std::vector<uint32_t> chunk(wire.begin() + offset,
                                    wire.begin() + std::min(wire.size(), offset + 128));
        EXPECT_EQ(WriteWords(kData + static_cast<uint32_t>(offset), chunk), 0);
    }
    EXPECT_EQ(SetInt(kCalculateCrc, 1), 0);
    // The CRC is read straight after the request, with no polling. Callers compare it or ignore
    // it.
    return GetInt(kFileCrc);
}

std::vector<uint8_t> ReadBack(const std::string& path) {
    std::vector<uint8_t> name(path.begin(), path.end());
    // Pads the name to a multiple of four and always leaves at least one NUL. "/mnt/flashfs/other"
    // (18 bytes) pads to 20, and "/mnt/flashfs/sensor_data" (24 bytes) pads to 28.
    name.resize((name.size() + 4) / 4 * 4, 0);
    EXPECT_EQ(WriteWords(kReadName, ToWire(name)), 0);
    EXPECT_EQ(SetInt(kReadStart, 1), 0);
    // The sensor clears kReadStart when the file is ready. kReadLength is only read after that.
    EXPECT_TRUE(WaitFor([] { return GetInt(kReadStart) == 0; }));
    uint32_t length = GetInt(kReadLength);
    std::vector<uint8_t> content;
    // The length is in bytes and each pass reads 128 words (512 bytes) at word address kData +
    // offset / 4. For 10001 bytes that is 20 reads and 10240 bytes, trimmed by the resize. A
    // length of 0 gives an empty result, which is how a missing path shows.
    for (uint32_t offset = 0; offset < length; offset += 512) {
        uint32_t words[128];
        uint32_t count = 128;
        EXPECT_EQ(yoxaReadMemory(kTarn, kData + offset / 4, &count, words), 0);
        for (int i = 0; i < 512; ++i)
            content.push_back(static_cast<uint8_t>(words[i / 4] >> (24 - 8 * (i % 4))));
    }
    content.resize(length);
    return content;
}

class Memory : public testing::Test {
protected:
    void SetUp() override {
        // Loads the default world, which must hold exactly two sensors, and opens handles 1 and 2.
        // TearDown releases the library and loads the default world again.
        ASSERT_EQ(yoxasimLoadWorld(nullptr), 0);
        ASSERT_EQ(Discover().size(), 2u);
        ASSERT_EQ(yoxaOpenCamera(kCam, nullptr), 0);
        ASSERT_EQ(yoxaOpenCamera(kTarn, nullptr), 0);
    }
    void TearDown() override {
        yoxaRelease();
        yoxasimLoadWorld(nullptr);
    }
};

}  // namespace

TEST_F(Memory, UserFlashKeepsWhatIsWrittenAndStartsErased) {
    uint32_t words[128];
    uint32_t length = 128;
    // The first word equals 53 + 4 + 26112 + 4 + 49152 + 11 = 75336, the sum of the sizes named
    // below.
    ASSERT_EQ(yoxaReadMemory(kCam, 200000, &length, words), 0);
    // The built-in sensor carries its calibration image (53 + 4 + 3 x 1088 x 8 + 4 + 3 x 2048 x 8 bytes
    // and an 11-byte serial) as a record of 75776 bytes; the flash after it is erased.
    EXPECT_EQ(words[0], 75336u);
    // 75776 bytes are 18944 words, so this read starts at the first word after the calibration
    // record.
    ASSERT_EQ(yoxaReadMemory(kCam, 200000 + 75776 / 4, &length, words), 0);
    EXPECT_EQ(words[0], 0xFFFFFFFFu);
    // Multiplying by 0x01010101 gives every byte of word i the value i, so a misplaced or
    // reordered byte would show in the comparison.
    for (uint32_t i = 0; i < 128; ++i) words[i] = i * 0x01010101u;
    ASSERT_EQ(yoxaWriteMemory(kCam, 200128, &length, words), 0);
    uint32_t back[128];
    ASSERT_EQ(yoxaReadMemory(kCam, 200128, &length, back), 0);
    EXPECT_EQ(std::memcmp(words, back, sizeof(words)), 0);
    // The flash survives a reboot.
    uint32_t one = 1;
    // After 1 is written to register 322, the test waits until both sensors are discovered again
    // and kCam opens again. Only then does it read the block back.
    ASSERT_EQ(yoxaSetRegisterInt(kCam, 322, &one), 0);
    ASSERT_TRUE(WaitFor([] { return Discover().size() == 2; }));
    ASSERT_TRUE(WaitFor([] { return yoxaOpenCamera(kCam, nullptr) == 0; }));
    ASSERT_EQ(yoxaReadMemory(kCam, 200128, &length, back), 0);
    EXPECT_EQ(std::memcmp(words, back, sizeof(words)), 0);
}

TEST_F(Memory, AccessOutsideTheAreasIsOutOfRange) {
    struct Case {
        int32_t handle;
        bool write;
        uint32_t address;
        uint32_t length;
        int32_t status;
    } cases[] = {
        {kCam, false, 200000 + 51200 - 128, 128, 0},  // the last words of the user flash
        {kCam, false, 200000 + 51200 - 127, 128, -3},
        {kCam, false, 200000, 129, -3},  // at most 128 words per call
        {kCam, false, 0, 1, -3},
        {kCam, true, 154, 8, -3},  // identity texts are read-only
        {kCam, false, 250, 8, -3},
        {kCam, false, 154, 0, 0},
        {kTarn, false, 200000, 1, -3},  // QvTarn keeps its data as a file instead
        {kCam, true, kDescription, 4, -3},
        {kTarn, true, kData, 4, -3},  // no file announced
    };
    // The buffer holds 256 words, more than the largest length in the table (129), so even
    // requests that should fail stay inside it.
    std::vector<uint32_t> buffer(256, 0);
    for (const Case& c : cases) {
        uint32_t length = c.length;
        int32_t status = c.write ? yoxaWriteMemory(c.handle, c.address, &length, buffer.data())
                                 : yoxaReadMemory(c.handle, c.address, &length, buffer.data());
        EXPECT_EQ(status, c.status) << c.handle << (c.write ? " writes " : " reads ") << c.address << " + "
                                    << c.length;
    }
}

TEST_F(Memory, FileCrcIsTheReflectedCrcWithoutFinalInversion) {
    // The input is the nine ASCII digits 1 to 9, and the expected value pins the sensor's CRC
    // convention.
    EXPECT_EQ(Upload("/tmp/check", Bytes("123456789")), 0x2DFD2D88u);
}

TEST_F(Memory, UploadedFileIsWrittenAndReadsBack) {
    // Byte i is (i * 7 + 3) truncated to 8 bits. 10001 is not a multiple of four, so the last wire
    // word carries one byte and three zero bytes.
    std::vector<uint8_t> content(10001);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 3);
    Upload("/mnt/flashfs/sensor_data", content);
    // Before kStartWrite the upload has not reached the path, so reading it back does not return
    // the content.
    EXPECT_NE(ReadBack("/mnt/flashfs/sensor_data"), content);  // not written yet
    ASSERT_EQ(SetInt(kStartWrite, 1), 0);
    // The state is 0 right after the start and is polled until it reaches 5. The float progress
    // register then reads exactly 1.0.
    EXPECT_EQ(GetInt(kState), 0u);
    ASSERT_TRUE(WaitFor([] { return GetInt(kState) == 5; }));
    float progress = 0;
    ASSERT_EQ(yoxaGetRegisterFloat(kTarn, kProgress, &progress), 0);
    EXPECT_EQ(progress, 1.0f);
    EXPECT_EQ(ReadBack("/mnt/flashfs/sensor_data"), content);
    // A path that was never written reads back with length 0.
    EXPECT_TRUE(ReadBack("/mnt/flashfs/other").empty());
}

TEST_F(Memory, WritingWithoutACheckedFileFails) {
    ASSERT_EQ(SetInt(kFileCount, 1), 0);
    ASSERT_EQ(SetInt(kCurrentFile, 0), 0);
    // No kCalculateCrc step came before this, so the sensor refuses the write and reports state 6.
    ASSERT_EQ(SetInt(kStartWrite, 1), 0);
    EXPECT_EQ(GetInt(kState), 6u);
    EXPECT_EQ(SetInt(kCurrentFile, 1), -3);  // only one file announced
}

TEST(MemoryWorld, UserFlashFileOfTheWorldIsTheInitialContent) {
    std::string dir = std::filesystem::temp_directory_path();
    std::string name = "yoxasim-flash-" + std::to_string(getpid()) + ".bin";
    // The file holds eight bytes, two words' worth.
    std::ofstream(dir + "/" + name, std::ios::binary) << "ABCDEFGH";
    {
        // Both sensors name the same file, given without its directory. The older family reads it
        // as user flash and QvTarn reads it as its sensor_data file.
        ScopedWorld world(R"({"sensors": [{"mac": "0:1f:a:0:0:1", "user_flash": ")" + name + R"("},
                                           {"mac": "0:1f:a:0:0:2", "model": "QvTarn", "user_flash": ")" +
                          name + R"("}]})");
        ASSERT_EQ(world.status(), 0);
        ASSERT_EQ(Discover().size(), 2u);
        ASSERT_EQ(yoxaOpenCamera(kCam, nullptr), 0);
        ASSERT_EQ(yoxaOpenCamera(kTarn, nullptr), 0);
        uint32_t words[3];
        uint32_t length = 3;
        ASSERT_EQ(yoxaReadMemory(kCam, 200000, &length, words), 0);
        // Eight bytes fill exactly two words, so the third word is still erased flash.
        EXPECT_EQ(WordsToText(words, 2), "ABCDEFGH");
        EXPECT_EQ(words[2], 0xFFFFFFFFu);
        EXPECT_EQ(ReadBack("/mnt/flashfs/sensor_data"), Bytes("ABCDEFGH"));
    }
    // The file is removed only after the block ends and world has gone out of scope.
    std::filesystem::remove(dir + "/" + name);
}
