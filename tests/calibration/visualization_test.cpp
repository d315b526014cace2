// Pictures of calibration results: the colour scale against the hue circle's known colours, the BMP
// layout read back byte by byte, and the K-factor maps of Z-compensation files.
#include "procedures/Visualization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "TempDir.h"
#include "ZCompensationBytes.h"

namespace {

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A minimal reader of the 24-bit BMPs written here: width, height and the pixel at (x, y), row 0 on top.
struct Bmp {
    std::vector<uint8_t> bytes;
    int width = 0, height = 0;
    explicit Bmp(const std::string& path) : bytes(ReadAll(path)) {
        if (bytes.size() < 54) return;
        width = static_cast<int>(U32(bytes, 18));
        height = static_cast<int>(U32(bytes, 22));
    }
    size_t RowBytes() const { return (static_cast<size_t>(width) * 3 + 3) / 4 * 4; }
    Color At(int x, int y) const {
        const size_t at = 54 + static_cast<size_t>(height - 1 - y) * RowBytes() + static_cast<size_t>(x) * 3;
        return Color(bytes[at + 2], bytes[at + 1], bytes[at]);
    }
};

const Color kGreen(0, 255, 0), kYellow(255, 255, 0), kRed(255, 0, 0), kBlack;

}  // namespace

TEST(Visualization, ColourScale) {
    const RangeToColor scale(2.0, 25.0, 1.0, 0.5);
    struct Case {
        double value;
        Color color;
    } cases[] = {
        {-5.0, kGreen}, {2.0, kGreen}, {13.5, kYellow},
        {25.0, kRed},   {400.0, kRed}, {std::numeric_limits<double>::quiet_NaN(), kBlack},
    };
    for (const Case& c : cases) {
        const Color got = scale.GreenToRedHue(c.value);
        EXPECT_EQ(got, c.color) << c.value << " gave " << int(got.red) << "," << int(got.green) << ","
                                << int(got.blue);
    }
    // A range without width colours everything black; no saturation gives the grey of the lightness.
    EXPECT_EQ(RangeToColor(7.0, 7.0, 1.0, 0.5).GreenToRedHue(7.0), kBlack);
    EXPECT_EQ(RangeToColor::HslColorToRgb(0.3, 0.0, 0.5), Color(127));
    EXPECT_EQ(RangeToColor::PercentageToColor(1.7), 255);
    EXPECT_EQ(RangeToColor::PercentageToColor(-0.2), 0);
}

TEST(Visualization, BmpLayout) {
    TempDir dir;
    // 3 columns: 9 bytes of pixels padded to 12 per row.
    BmpImage image(3, 2);
    image.Set(0, 0, kRed);
    image.Set(2, 1, Color(1, 2, 3));
    image.Set(5, 5, kRed);  // outside: ignored
    const std::string path = dir.File("small.bmp");
    ASSERT_TRUE(image.Save(path));
    const std::vector<uint8_t> bytes = ReadAll(path);
    ASSERT_EQ(bytes.size(), 54u + 2 * 12);
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[1], 'M');
    EXPECT_EQ(U32(bytes, 2), bytes.size());
    EXPECT_EQ(U32(bytes, 10), 54u);
    EXPECT_EQ(U32(bytes, 14), 40u);
    EXPECT_EQ(bytes[28], 24);
    EXPECT_EQ(U32(bytes, 30), 0u);
    // Bottom row first, blue-green-red.
    const std::vector<uint8_t> bottom(bytes.begin() + 54, bytes.begin() + 66);
    EXPECT_EQ(bottom, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 3, 2, 1, 0, 0, 0}));
    const std::vector<uint8_t> top(bytes.begin() + 66, bytes.end());
    EXPECT_EQ(top, (std::vector<uint8_t>{0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A folder that does not exist: refused, nothing left behind.
    EXPECT_FALSE(image.Save(dir.File("missing/x.bmp")));
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()), {}), 1);
}

TEST(Visualization, KFactorMaps) {
    TempDir dir;
    // Sensor type 731: heights over 1100 µm (110 rows), X scale 2..12.5. Column 0: |k1| = 2 (green),
    // column 1: k1 = -12.5 (red), column 2: a slope in height from 2 at the bottom to 12.5 at the top;
    // k2 of column 0 overflows away from height 0 and stays black there.
    Block x;
    x.ranges = {{-600.0f, 600.0f}, {-600.0f, 600.0f}, {-600.0f, 600.0f}};
    x.k1 = {{2.0, 0.0}, {-12.5, 0.0}, {2.0 + 10.5 / 2 * 1.0, 10.5 / 1090.0}};
    x.k2 = {{1e308, 1e308}, {7.25, 0.0}, {7.25, 0.0}};
    Bytes b;
    b.data = Header(731);
    b.Put(x).Put(Block{});
    const std::string file = dir.Write("model.zcomp", b.data);

    const std::string k1Path = dir.File("k1.bmp"), k2Path = dir.File("k2.bmp");
    ASSERT_EQ(VisualizeZCompensation(file.c_str(), 0, k1Path.c_str(), k2Path.c_str()), 1);
    const Bmp k1(k1Path), k2(k2Path);
    ASSERT_EQ(k1.width, 3);
    ASSERT_EQ(k1.height, 110);
    EXPECT_EQ(k1.At(0, 0), kGreen);
    EXPECT_EQ(k1.At(0, 109), kGreen);
    EXPECT_EQ(k1.At(1, 50), kRed);
    // Bottom row is height -550 (k1 = 2 + 10.5/2 - 10.5 * 550/1090), the top row +540.
    const RangeToColor scale(2.0, 12.5, 1.0, 0.5);
    EXPECT_EQ(k1.At(2, 109), scale.GreenToRedHue(2.0 + 5.25 - 10.5 * 550.0 / 1090.0));
    EXPECT_EQ(k1.At(2, 0), scale.GreenToRedHue(2.0 + 5.25 + 10.5 * 540.0 / 1090.0));
    EXPECT_EQ(k2.At(0, 10), kBlack);
    EXPECT_EQ(k2.At(1, 10), kYellow);

    // The Y data is empty: nothing written, still made.
    const std::string y1 = dir.File("y1.bmp");
    EXPECT_EQ(VisualizeZCompensation(file.c_str(), 1, y1.c_str(), ""), 1);
    EXPECT_FALSE(std::filesystem::exists(y1));

    // A sensor type without a height range: two empty images. An empty K2 path writes only K1.
    Bytes other;
    other.data = Header(100);
    other.Put(x).Put(Block{});
    const std::string noRange = dir.Write("norange.zcomp", other.data);
    const std::string e1 = dir.File("e1.bmp");
    EXPECT_EQ(VisualizeZCompensation(noRange.c_str(), 0, e1.c_str(), ""), 1);
    EXPECT_EQ(Bmp(e1).height, 0);
    EXPECT_EQ(Bmp(e1).width, 3);

    // Not a Z-compensation file.
    const std::string junk = dir.Write("junk.zcomp", "not a model");
    EXPECT_EQ(VisualizeZCompensation(junk.c_str(), 0, k1Path.c_str(), k2Path.c_str()), 0);
    EXPECT_EQ(VisualizeZCompensation(nullptr, 0, k1Path.c_str(), k2Path.c_str()), 0);
}
