// The byte layouts of sensor storage against closed forms: record sizes, image offsets, and the
// statuses of short, malformed and oversized images.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "storage/FlashImage.h"

namespace {

// Image bytes written independently of the encoder: tag, version, type, [time], blocks, serial.
struct RawImage {
    // The image bytes, appended field by field in the order the constructor and the helpers are
    // called.
    std::vector<uint8_t> bytes;
    // Appends v low byte first, so 731 (0x2DB) becomes DB 02 00 00 whatever the host order.
    void I32(int32_t v) {
        for (int k = 0; k < 4; ++k)
            bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
    }
    // Each double is copied as the host's 8 bytes, so the coefficient blocks hold the host layout.
    void Doubles(size_t n, double v) {
        for (size_t i = 0; i < n; ++i) {
            uint8_t b[8];
            std::memcpy(b, &v, 8);
            bytes.insert(bytes.end(), b, b + 8);
        }
    }
    // The tag is 9 bytes with its terminating zero, so a version 2 header is 9 + 4 + 4 = 17 bytes,
    // and version 3 adds nine time fields for 17 + 36 = 53.
    RawImage(int version, int type = 731) {
        const char tag[9] = "@QV&RZT#";
        bytes.assign(tag, tag + 9);
        I32(version);
        I32(type);
        if (version >= 3)
            for (int v : {5, 4, 3, 2, 0, 126, 5, 1, 0}) I32(v);
    }
};

// X holds dx*nx coefficients of 1.5 and Z holds dz*nz of -2.5, so any value read back shows which
// block it came from; an empty serial clears hasSerial.
flash::CalibrationImage Image(int dx, int nx, int dz, int nz, const std::string& serial) {
    flash::CalibrationImage image;
    image.sensorType = 731;
    image.hasTime = true;
    image.time = {5, 4, 3, 2, 0, 126, 5, 1, 0};
    image.x.degree = dx;
    image.x.coefficients.assign(static_cast<size_t>(dx) * nx, 1.5);
    image.z.degree = dz;
    image.z.coefficients.assign(static_cast<size_t>(dz) * nz, -2.5);
    image.hasSerial = !serial.empty();
    image.serial = serial;
    return image;
}

// total is length + 8 header bytes rounded up to 512, and padding fills the rest: 505 + 8 = 513
// gives 1024 and 1024 - 513 = 511; 0 + 8 gives 512 and 504; 204792 + 8 = 204800 is the last size
// that fits.
TEST(UserFlashRecord, SizesAndPadding) {
    struct Case {
        const char* name;
        uint64_t length;
        bool fits;
        uint64_t total;
        uint32_t padding;
    } cases[] = {
        {"504 bytes fill one chunk", 504, true, 512, 0},
        {"505 bytes need a second", 505, true, 1024, 511},
        {"empty payload", 0, true, 512, 504},
        {"the largest payload", 204792, true, 204800, 0},
        {"one byte more", 204793, false, 0, 0},
        {"far beyond", 1ull << 33, false, 0, 0},
    };
    for (const Case& c : cases) {
        const auto layout = flash::LayoutRecord(c.length);
        ASSERT_EQ(layout.has_value(), c.fits) << c.name;
        if (!c.fits) continue;
        EXPECT_EQ(layout->total, c.total) << c.name;
        EXPECT_EQ(layout->padding, c.padding) << c.name;
        // The same rule is checked here without LayoutRecord: header, payload and padding end on a
        // 512-byte boundary.
        EXPECT_EQ((c.length + 8 + c.padding) % 512, 0u) << c.name;
    }
}

// An erased header reads 0xFFFFFFFF for both length and padding, and the sum 8 + 2 * 0xFFFFFFFF is
// expected in 64 bits rather than wrapped to 32.
TEST(UserFlashRecord, HeaderTotalsDoNotWrap) {
    const uint8_t erased[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t length = 0, padding = 0;
    EXPECT_EQ(flash::RecordTotal(erased, &length, &padding), 8ull + 2 * 0xFFFFFFFFull);
    // 3 + 8 = 11 bytes round up to one 512-byte chunk, leaving 501 bytes of padding.
    const std::vector<uint8_t> record = flash::BuildRecord(reinterpret_cast<const uint8_t*>("abc"), 3);
    ASSERT_EQ(record.size(), 512u);
    EXPECT_EQ(flash::RecordTotal(record.data(), &length, &padding), 512u);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(padding, 501u);
}

// Offsets traced: the 53-byte v3 header plus the X degree (4) plus 3 * 1088 * 8 = 26112 puts the Z
// degree at 26169; adding 4 + 3 * 2048 * 8 = 49152 puts the serial at 75325, and its 12 characters
// plus a zero end at 75338.
TEST(CalibrationImage, LayoutOfADegreeThreeImage) {
    const auto bytes = flash::EncodeImage(Image(3, 1088, 3, 2048, "QC2100012345"));
    ASSERT_EQ(bytes.size(), 75338u);
    int32_t dz;
    std::memcpy(&dz, bytes.data() + 26169, 4);
    EXPECT_EQ(dz, 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 75325)), "QC2100012345");
    EXPECT_EQ(bytes.back(), 0);

    flash::CalibrationImage back;
    ASSERT_EQ(flash::DecodeImage(bytes.data(), bytes.size(), 1088, 2048, flash::ImageRead::kFiles, &back),
              CS_SUCCESS);
    EXPECT_EQ(back.x.coefficients.size(), 3u * 1088);
    EXPECT_EQ(back.z.coefficients.at(3 * 2048 - 1), -2.5);
    EXPECT_EQ(back.serial, "QC2100012345");
    // The nine time fields are read like struct tm, so year 126 and month 0 are formatted with
    // 1900 and 1 added.
    EXPECT_EQ(flash::FormatImageTime(back.time), "2026-01-02 03:04:05") << "time fields as written";
}

// X and Z have degree 1 over 4 lines, so each block is 4 doubles; padding to 100 bytes also
// terminates the serial.
TEST(CalibrationImage, ReaderStatuses) {
    RawImage v2(2);  // no write time: the X block starts at 17
    v2.I32(1);
    v2.Doubles(4, 7.0);
    v2.I32(1);
    v2.Doubles(4, 8.0);
    for (char c : std::string("S/N")) v2.bytes.push_back(static_cast<uint8_t>(c));
    v2.bytes.resize(100, 0);

    // 6 * 2048 = 12288 values exceed the 10240 allowed.
    RawImage wide(3);  // 6 coefficients x 2048 lines exceed the 10240 values of one table
    wide.I32(6);
    wide.Doubles(6 * 2048, 1.0);

    // The Z block declares 4 doubles but holds 2; at 109 bytes the image is already past 100, so
    // the resize adds nothing.
    RawImage beyond(3);  // the Z block announces more than there is
    beyond.I32(1);
    beyond.Doubles(4, 1.0);
    beyond.I32(1);
    beyond.Doubles(2, 1.0);
    beyond.bytes.resize(std::max<size_t>(beyond.bytes.size(), 100), 0);

    RawImage empty(3);  // D = 0: success, no table
    empty.I32(0);
    empty.bytes.resize(100, 0);

    // The 100-byte images above decode while the 99-byte one does not, and the 55-byte one is the
    // v3 header plus 2 bytes.
    RawImage v4(4);
    v4.bytes.resize(200, 0);
    std::vector<uint8_t> notag(200, 0);
    std::vector<uint8_t> shortImage = RawImage(3).bytes;
    shortImage.resize(55, 0);
    RawImage midsize(3);
    midsize.bytes.resize(99, 0);
    const std::vector<uint8_t> cleared = {0};

    // Only kFiles reports the malformed coefficient blocks; kInfo still succeeds on them, while
    // images without a usable tag, version or length fail both ways.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int lines;
        CameraStatus files;
        CameraStatus info;
    } cases[] = {
        {"version 2 image", v2.bytes, 4, CS_SUCCESS, CS_SUCCESS},
        {"block beyond the coefficient buffer", wide.bytes, 2048, CS_CALIBRATION_INVALID, CS_SUCCESS},
        {"Z block beyond the payload", beyond.bytes, 4, CS_CALIBRATION_INVALID, CS_SUCCESS},
        {"empty X block", empty.bytes, 4, CS_SUCCESS, CS_SUCCESS},
        {"version 4", v4.bytes, 4, CS_NO_SENSOR_DATA, CS_NO_SENSOR_DATA},
        {"no tag", notag, 4, CS_NO_SENSOR_DATA, CS_NO_SENSOR_DATA},
        {"55 bytes", shortImage, 4, CS_NO_SENSOR_DATA, CS_NO_SENSOR_DATA},
        {"99 bytes with tag and version", midsize.bytes, 4, CS_NO_SENSOR_DATA, CS_NO_SENSOR_DATA},
        {"cleared flash", cleared, 4, CS_NO_SENSOR_DATA, CS_NO_SENSOR_DATA},
    };
    for (const Case& c : cases) {
        flash::CalibrationImage image;
        // The same line count is passed for both tables, so the X and Z blocks are checked against
        // one size.
        EXPECT_EQ(flash::DecodeImage(c.bytes.data(), c.bytes.size(), c.lines, c.lines,
                                     flash::ImageRead::kFiles, &image),
                  c.files)
            << c.name;
        EXPECT_EQ(flash::DecodeImage(c.bytes.data(), c.bytes.size(), c.lines, c.lines,
                                     flash::ImageRead::kInfo, &image),
                  c.info)
            << c.name;
    }
    // The v2 image is decoded again to check its contents: no time, X before Z, and the serial
    // read after the Z block.
    flash::CalibrationImage image;
    ASSERT_EQ(flash::DecodeImage(v2.bytes.data(), v2.bytes.size(), 4, 4, flash::ImageRead::kFiles, &image),
              CS_SUCCESS);
    EXPECT_FALSE(image.hasTime);
    EXPECT_EQ(image.x.coefficients.front(), 7.0);
    EXPECT_EQ(image.z.coefficients.back(), 8.0);
    EXPECT_EQ(image.serial, "S/N");
}

// A 70-character serial comes back as 63, degree-0 tables still carry a serial, and a missing
// serial reads back as empty.
TEST(CalibrationImage, SerialNumbers) {
    struct Case {
        const char* name;
        flash::CalibrationImage image;
        std::string expected;
    } cases[] = {
        {"70 characters keep 63", Image(3, 4, 3, 4, std::string(70, 'A')), std::string(63, 'A')},
        {"no calibration files", Image(0, 0, 0, 0, "QC21"), "QC21"},
        {"no serial", Image(3, 4, 3, 4, ""), ""},
    };
    for (const Case& c : cases) {
        const auto bytes = flash::EncodeImage(c.image);
        flash::CalibrationImage back;
        ASSERT_EQ(flash::DecodeImage(bytes.data(), bytes.size(), 4, 4, flash::ImageRead::kInfo, &back),
                  CS_SUCCESS)
            << c.name;
        EXPECT_EQ(back.serial, c.expected) << c.name;
    }
}

}  // namespace
