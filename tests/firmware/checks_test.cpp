// Checksums, version texts, the compatibility rule and the progress the client sees.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "firmware/Crc.h"
#include "firmware/FirmwareUpdaters.h"
#include "firmware/VersionParser.h"

namespace {

// Bit by bit, straight from the definitions: the reference for the table-driven code.
uint32_t BitwiseCrc32(uint32_t crc, const unsigned char* data, size_t length) {
    // Each byte goes into the low end of the register, which then shifts right eight times. crc
    // enters and leaves without inversion, which is why a first call's result can seed a second
    // call below.
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// The array holds no terminating zero, so its length is passed as 9.
const unsigned char kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

}  // namespace

TEST(Checksums, CheckValues) {
    EXPECT_EQ(yoxa_crc32(0, kCheck, 9), 0x2DFD2D88u);
    EXPECT_EQ(yoxa_crc16(kCheck, 9), 0xBB3Du);
    // With zero bytes nothing is mixed in, so the seed 0x1234 comes back unchanged.
    EXPECT_EQ(yoxa_crc32(0x1234u, kCheck, 0), 0x1234u);
}

TEST(Checksums, EightByteStepsMatchTheBitwiseDefinition) {
    // A fixed seed gives the same thousand bytes on every run, so a failing start and length can
    // be repeated.
    std::mt19937 random(7);
    std::vector<unsigned char> bytes(1000);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    // Every alignment and tail length, and a CRC continued over two pieces.
    for (size_t start : {0, 1, 3, 7}) {
        // Lengths 7 to 9 and 15 to 17 sit on both sides of one and two eight-byte steps. With
        // start 7, length 993 ends exactly at byte 1000, the last byte of the buffer.
        for (size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 100, 993}) {
            const unsigned char* p = bytes.data() + start;
            EXPECT_EQ(yoxa_crc32(0, p, length), BitwiseCrc32(0, p, length)) << start << " " << length;
            // A third of the bytes goes into the first call: length 100 splits as 33 and 67, and
            // length 0 gives two empty pieces.
            const size_t half = length / 3;
            EXPECT_EQ(yoxa_crc32(yoxa_crc32(0xFFFFFFFFu, p, half), p + half, length - half),
                      BitwiseCrc32(0xFFFFFFFFu, p, length));
        }
    }
}

TEST(Versions, Parsing) {
    TarnwickFwVersionParser parser;
    struct Case {
        std::string text;
        uint32_t packed;
    } cases[] = {
        {"1.3.2", 0x01030200},
        {"v1.3.2-rc1", 0x01030201},
        {"1.3-rc2", 0x01030002},
        {"2_0", 0x02000000},
        {"1.300.2", 0x01FF0200},
        {"1.4.0.7", 0x01040007},
        {"V1.3.2RC3", 0x01030203},
        {"99999999999999999999.1", 0xFF010000},
        {"1.2.99999999999999999999999999", 0x0102FF00},
        {"", 0},
        {"no digits", 0},
        {"7", 0},
        // Only the first 64 characters are looked at.
        {"1.2." + std::string(70, '9'), 0x0102FF00},
        {std::string(100000, 'x') + "1.2.3", 0},
    };
    // Major, minor, patch and the rc number take one byte each, from the top: "v1.3.2-rc1" gives
    // 0x01030201. A field past 255 stays at 0xFF, as in "1.300.2", and a lone number such as "7"
    // gives 0.
    for (const Case& c : cases)
        EXPECT_EQ(parser.parseVersionFromString(c.text), c.packed) << c.text.substr(0, 40);
    EXPECT_EQ(TarnwickFwVersionParser::trimNonDigit("v1.3.2-rc"), "1.3.2");
    EXPECT_EQ(TarnwickFwVersionParser::trimNonDigit("abc"), "");

    DataTree tree;
    EXPECT_FALSE(parser.setData(nullptr));
    ASSERT_TRUE(parser.setData(&tree));
    // fileVersion reads the tree at call time. It is 0 while no version key exists, and it follows
    // a key set after setData.
    EXPECT_EQ(parser.fileVersion(), 0u);
    tree.set("version", "1.3.3");
    EXPECT_EQ(parser.fileVersion(), 0x01030300u);
}

TEST(Versions, CompatibilityVerdicts) {
    struct Case {
        const char* name;
        uint32_t sensor, file;
        int8_t memoryType;
        int verdict;
    } cases[] = {
        {"1.3.5 sensor, 1.3.2 package", 0x01030500, 0x01030200, 0, 2},
        {"1.3.5 sensor, 1.3.3 package", 0x01030500, 0x01030300, 0, 0},
        {"1.3.3 sensor, last old package", 0x01030300, 0x010302FF, 1, 2},
        {"1.4.0 sensor with memory 1, 1.2.9 package", 0x010400FF, 0x01020900, 1, 1},
        {"1.4.0 sensor with memory 0, 1.2.9 package", 0x010400FF, 0x01020900, 0, 0},
        {"1.4.0 sensor with memory 1, 1.3.3 package", 0x010400FF, 0x01030300, 1, 0},
        {"no package version, memory 1", 0x01020000, 0, 1, 1},
        {"no package version, memory 0, 1.3.3 sensor", 0x01030300, 0, 0, 2},
        {"no package version, unknown memory, 1.3.255.255 sensor", 0x0103FFFF, 0, -1, 2},
        {"no package version, memory 0, 1.2 sensor", 0x01020000, 0, 0, 0},
        {"old sensor, old package", 0x01020000, 0x01010000, 1, 0},
    };
    // Memory type alone changes the verdict here: the 1.4.0 sensor with the 1.2.9 package gives 1
    // with memory 1 and 0 with memory 0.
    for (const Case& c : cases)
        EXPECT_EQ(CompatibilityVerdict(c.sensor, c.file, c.memoryType), c.verdict) << c.name;
}

TEST(Versions, PackingTheCameraRecord) {
    // A negative last field packs as 0xFF, and a minor of 300 is held at 0xFF, the same clamping
    // the text parser applies.
    EXPECT_EQ(PackFirmwareVersion(1, 4, 0, -1), 0x010400FFu);
    EXPECT_EQ(PackFirmwareVersion(1, 300, 2, 0), 0x01FF0200u);
    EXPECT_EQ(PackFirmwareVersion(0, 0, 0, 0), 0u);
}

TEST(Progress, WhatTheClientSees) {
    struct Case {
        int p;
        bool writing, done;
        int shown;
    } cases[] = {
        {0, false, false, 0},   {55, false, false, 5}, {100, false, false, 10},
        {0, true, false, 10},   {50, true, false, 55}, {99, true, false, 99},
        {100, true, false, 99}, {30, true, true, 100}, {100, false, true, 100},
    };
    // Sending maps 0..100 onto 0..10, so 55 shows 5. Writing maps to 10 plus nine tenths of p,
    // held below 100, so 50 shows 55 and 100 shows 99. Only done shows 100, whatever p is.
    for (const Case& c : cases)
        EXPECT_EQ(ClientProgress(c.p, c.writing, c.done), c.shown) << c.p << c.writing << c.done;
}
