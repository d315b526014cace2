// The tool's image files read back through libtiff and libpng: sizes, tags, values, no data, refusals.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/ImageFile.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory under the system temporary folder, named by process id so test
// processes running at once do not share it, and removed with all it holds after the test.
class ImageFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("yoxa-image-test-" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string Path(const std::string& name) const { return (dir / name).string(); }
    // Only the finished files: no temporary is left behind.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        // Directory order is unspecified; the tests compare only against a single name or against
        // emptiness, where order does not matter.
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        return names;
    }
    fs::path dir;
};

// Lets std::unique_ptr close a TIFF handle on every way out of a test, including a failed ASSERT.
struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

// A 4×3 image (rows of 4) with no data, negative and large heights.
const std::vector<float> kImage = {10.0f,  -250.5f, NAN,   1e6f,  //
                                   0.0f,   12.25f,  3.5f,  NAN,   //
                                   -1e-3f, 7.0f,    99.0f, 500.0f};

TEST_F(ImageFile, TiffHoldsTheFloatsAndThePixelSpacing) {
    const std::string path = Path("height.tif");
    // An empty string means success; anything else is the writer's error message.
    ASSERT_EQ(WriteFloatTiff(path, kImage.data(), 4, 3, 12.5, 40.0), "");
    EXPECT_EQ(Files(), std::vector<std::string>{"height.tif"});

    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "r"));
    ASSERT_TRUE(tiff);
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, format = 0, samples = 0, unit = 0;
    float xResolution = 0, yResolution = 0;
    ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width));
    ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height));
    ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits));
    ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format));
    ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples));
    ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_RESOLUTIONUNIT, &unit));
    ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_XRESOLUTION, &xResolution));
    ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_YRESOLUTION, &yResolution));
    EXPECT_EQ(width, 4u);
    EXPECT_EQ(height, 3u);
    EXPECT_EQ(bits, 32);
    EXPECT_EQ(format, SAMPLEFORMAT_IEEEFP);
    EXPECT_EQ(samples, 1);
    // 12.5 and 40 micrometres: 800 and 250 pixels per centimetre.
    EXPECT_EQ(unit, RESUNIT_CENTIMETER);
    // A centimetre is 10000 micrometres: 10000 / 12.5 = 800 and 10000 / 40 = 250.
    EXPECT_FLOAT_EQ(xResolution, 800.0f);
    EXPECT_FLOAT_EQ(yResolution, 250.0f);

    std::vector<float> row(4);
    for (uint32_t y = 0; y < 3; ++y) {
        // TIFFReadScanline returns 1 on success; rows 0..2 are read in order into the same 4-float
        // buffer.
        ASSERT_EQ(TIFFReadScanline(tiff.get(), row.data(), y, 0), 1);
        for (int x = 0; x < 4; ++x) {
            const float expected = kImage[y * 4 + x];
            // NaN never equals itself, so no-data pixels are checked with isnan, while every other
            // value must come back exactly.
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(row[x])) << x << "," << y;
            } else {
                EXPECT_EQ(row[x], expected) << x << "," << y;
            }
        }
    }
}

// The preview as libpng reads it back, 16-bit grey.
std::vector<png_uint_16> ReadPng(const std::string& path, uint32_t& width, uint32_t& height) {
    // libpng's simplified API needs a zeroed png_image with its version set; any failure returns
    // an empty vector, and a failed begin leaves width and height as they were.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    // Asking for linear grey makes libpng hand back one 16-bit sample per pixel whatever the file
    // stores.
    image.format = PNG_FORMAT_LINEAR_Y;
    // PNG_IMAGE_SIZE counts bytes, so halving it gives the sample count; the row stride of 0
    // passed to finish_read means tightly packed rows.
    std::vector<png_uint_16> pixels(PNG_IMAGE_SIZE(image) / sizeof(png_uint_16));
    width = image.width;
    height = image.height;
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    return pixels;
}

// The smallest finite value maps to 1 and the largest to 65535, leaving 0 for NaN and infinities;
// in "range", 0 lies halfway between -10 and 10 and lands at 32768, and when all finite values are
// equal they all go to 65535.
TEST_F(ImageFile, PreviewSpansTheFiniteRangeWithNoDataAtZero) {
    struct Case {
        const char* name;
        std::vector<float> values;  // one row
        std::vector<png_uint_16> expected;
    };
    // In the last case the span, 6e38, is beyond the largest float, yet 0 must still land at
    // 32768.
    const std::vector<Case> cases = {
        {"range", {-10.0f, 0.0f, 10.0f, NAN}, {1, 32768, 65535, 0}},
        {"infinite is no data", {INFINITY, 2.0f, 4.0f, -INFINITY}, {0, 1, 65535, 0}},
        {"one value", {5.0f, 5.0f, NAN, 5.0f}, {65535, 65535, 0, 65535}},
        {"no data at all", {NAN, NAN, NAN, NAN}, {0, 0, 0, 0}},
        {"whole float range", {-3e38f, 3e38f, 0.0f, 0.0f}, {1, 65535, 32768, 32768}},
    };
    for (const Case& k : cases) {
        // Every case writes the same path, replacing the previous preview, so one file is left at
        // the end.
        const std::string path = Path("preview.png");
        ASSERT_EQ(WritePreviewPng(path, k.values.data(), 4, 1), "") << k.name;
        uint32_t width = 0, height = 0;
        EXPECT_EQ(ReadPng(path, width, height), k.expected) << k.name;
        EXPECT_EQ(width, 4u) << k.name;
        EXPECT_EQ(height, 1u) << k.name;
    }
    // A larger image keeps its shape: the 4×3 one.
    ASSERT_EQ(WritePreviewPng(Path("preview.png"), kImage.data(), 4, 3), "");
    uint32_t width = 0, height = 0;
    const std::vector<png_uint_16> grey = ReadPng(Path("preview.png"), width, height);
    ASSERT_EQ(grey.size(), 12u);
    EXPECT_EQ(width, 4u);
    EXPECT_EQ(height, 3u);
    // In kImage index 1 holds -250.5, index 2 NaN and index 3 1e6.
    EXPECT_EQ(grey[1], 1);      // -250.5, the smallest
    EXPECT_EQ(grey[3], 65535);  // 1e6, the largest
    EXPECT_EQ(grey[2], 0);
    EXPECT_EQ(Files(), std::vector<std::string>{"preview.png"});
}

TEST_F(ImageFile, RefusedImagesLeaveNoFile) {
    struct Case {
        const char* name;
        const float* data;
        int width, height;
        double xSpacing, ySpacing;
        std::string path;
    };
    const float* image = kImage.data();
    // Each case differs from a valid call in one argument; 70000 × 70000 is 4.9e9 pixels, more
    // than an int holds, and about 19.6e9 bytes at 4 bytes each.
    const std::vector<Case> cases = {
        {"no data", nullptr, 4, 3, 1, 1, Path("a")},
        {"zero width", image, 0, 3, 1, 1, Path("a")},
        {"negative height", image, 4, -1, 1, 1, Path("a")},
        {"larger than a file holds", image, 70000, 70000, 1, 1, Path("a")},
        {"zero spacing", image, 4, 3, 0, 1, Path("a")},
        {"NaN spacing", image, 4, 3, 1, NAN, Path("a")},
        {"infinite spacing", image, 4, 3, INFINITY, 1, Path("a")},
        {"missing folder", image, 4, 3, 1, 1, Path("missing/a")},
    };
    for (const Case& k : cases) {
        EXPECT_NE(WriteFloatTiff(k.path + ".tif", k.data, k.width, k.height, k.xSpacing, k.ySpacing), "")
            << k.name;
        // The preview has no spacing to refuse.
        if (k.xSpacing == 1 && k.ySpacing == 1) {
            EXPECT_NE(WritePreviewPng(k.path + ".png", k.data, k.width, k.height), "") << k.name;
        }
    }
    // Neither finished nor temporary files remain after all the refusals.
    EXPECT_TRUE(Files().empty());
}

// Writing a small image over a 64 × 64 one must replace the file: its size must drop below the
// 16384 bytes of the old pixel data, so no tail of the old file survives.
TEST_F(ImageFile, RewritingReplacesTheWholeFile) {
    const std::string path = Path("height.tif");
    const std::vector<float> big(64 * 64, 1.0f);
    ASSERT_EQ(WriteFloatTiff(path, big.data(), 64, 64, 1, 1), "");
    ASSERT_EQ(WriteFloatTiff(path, kImage.data(), 4, 3, 1, 1), "");
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "r"));
    ASSERT_TRUE(tiff);
    uint32_t width = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    EXPECT_EQ(width, 4u);
    EXPECT_LT(fs::file_size(path), 64u * 64u * 4u);
}

// Row spacing of a batch from its headers: rows of lost frames hold a zero header, wherever they are.
TEST(BatchRowSpacing, FollowsTheEncoderBetweenFilledRows) {
    struct Header {
        uint32_t frameNumber;
        int32_t encoder;
    };
    // A header of frame 0 with encoder 0 marks a lost row; frame 0 with any other encoder value
    // still counts as filled.
    constexpr Header kEmpty{0, 0};
    struct Case {
        const char* name;
        std::vector<Header> headers;
        double pulse;
        double expected;
    };
    // The spacing is the encoder change per row between the first and last filled rows, times the
    // pulse width: in "empty row inside", 104 - 100 = 4 counts over 2 rows is 2, times 5 gives 10;
    // counting down gives the same magnitude.
    const Case cases[] = {
        {"every row filled", {{10, 100}, {11, 102}, {12, 104}}, 5.0, 10.0},
        {"empty row inside", {{10, 100}, kEmpty, {12, 104}}, 5.0, 10.0},
        {"last rows empty", {{10, 100}, {11, 102}, kEmpty, kEmpty}, 5.0, 10.0},
        {"encoder counting down", {{10, 104}, {11, 102}, {12, 100}}, 5.0, 10.0},
        {"a row of frame 0 counts as filled", {{0, 7}, {1, 9}}, 1.0, 2.0},
        {"one filled row", {{10, 100}, kEmpty, kEmpty}, 5.0, 3.5},
        {"one row", {{10, 100}}, 5.0, 3.5},
        {"encoder standing still", {{10, 100}, {11, 100}}, 5.0, 3.5},
        {"no pulse width", {{10, 100}, {11, 102}}, 0.0, 3.5},
    };
    for (const Case& c : cases) {
        // The last argument, 3.5, comes back whenever no spacing can be derived: fewer than two
        // filled rows, an encoder standing still, or no pulse width.
        EXPECT_DOUBLE_EQ(BatchRowSpacing(c.headers.data(), static_cast<int>(c.headers.size()), c.pulse, 3.5),
                         c.expected)
            << c.name;
    }
}

}  // namespace
