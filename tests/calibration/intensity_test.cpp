// The polynomial table reader and the intensity calibration file, its look-up table and the per-point
// correction. Intensity files are built here byte by byte from the documented layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TempDir.h"
#include "calibration/EvaluateIntensity.h"
#include "calibration/EvaluatePolynomial.h"
#include "calibration/UnitConverter.h"
#include "reception/CamProperties.h"

namespace {

TEST(PolynomialTable, Reader) {
    TempDir dir;
    // Rows are index;c0;c1;... with indices counting from 0, and the third row has only two
    // coefficients.
    const std::string three = "0;1;0.5;0.25\n1;2;0.5;0.25\n2;3;0.5\n";
    // The type line after the rows must equal the requested type. The identifier line is compared
    // ignoring letter case and may end in \r\n. Indices must start at 0, a gap ends the table but
    // keeps the rows before it, and a single row is too few.
    struct Case {
        const char* what;
        std::string content;
        bool withType;
        int type;
        const char* serial;
        bool valid;
        int rows;
    } cases[] = {
        {"type line accepted", three + "3150\n", true, 3150, nullptr, true, 3},
        {"type line of another type", three + "3150\n", true, 2470, nullptr, false, 0},
        {"type not asked for", three + "3150\n", false, 0, nullptr, true, 3},
        {"identifier in upper case", three + "3150\n0:1F:A:12:34:5\r\n", true, 3150, "0:1f:a:12:34:5", true,
         3},
        {"other identifier", three + "3150\n0:1f:a:12:34:6\n", true, 3150, "0:1f:a:12:34:5", false, 0},
        {"first index 1", "1;1;0.5\n2;2;0.5\n3;3;0.5\n", false, 0, nullptr, false, 0},
        {"gap ends the table", "0;1;0.5\n1;2;0.5\n3;3;0.5\n", false, 0, nullptr, true, 2},
        {"one row", "0;1;0.5\n", false, 0, nullptr, false, 0},
        {"not a number", "0;1;0.5\n1;x;0.5\n", false, 0, nullptr, false, 0},
        {"infinite coefficient", "0;1;0.5\n1;inf;0.5\n", false, 0, nullptr, false, 0},
        {"too many coefficients",
         "0;1\n1" +
             [] {
                 // Builds a row with index 1 and 33 coefficients, more than the reader accepts.
                 std::string s;
                 for (int i = 0; i < 33; ++i) s += ";1";
                 return s;
             }() +
             "\n",
         false, 0, nullptr, false, 0},
        {"too long a line", "0;1;" + std::string(5000, '1') + "\n1;2;3\n", false, 0, nullptr, false, 0},
    };
    for (const Case& c : cases) {
        const std::string path = dir.Write("poly.dat", c.content);
        int type = c.type;
        // The string gives the constructor a writable char buffer, and null means no identifier
        // check.
        std::string serial = c.serial != nullptr ? c.serial : "";
        EvaluatePolynomial table(path, c.withType ? &type : nullptr,
                                 c.serial != nullptr ? serial.data() : nullptr);
        EXPECT_EQ(table.IsValid(), c.valid) << c.what;
        EXPECT_EQ(table.Rows(), c.rows) << c.what;
    }

    // The coefficient count comes from the second row; shorter rows are padded with zeros.
    EvaluatePolynomial table(dir.Write("poly.dat", three), nullptr, nullptr);
    // Row 1 holds three coefficients, so CoefficientCount is 3 and row 2's missing third
    // coefficient becomes 0.
    ASSERT_TRUE(table.IsValid());
    EXPECT_EQ(table.CoefficientCount(), 3);
    // At x = 2, row 0 gives 1 + 0.5 × 2 + 0.25 × 4 = 3, and row 2 gives 3 + 0.5 × 2 + 0 = 4.
    EXPECT_DOUBLE_EQ(table.Calculate(0, 2), 1 + 1 + 1);
    EXPECT_DOUBLE_EQ(table.Calculate(2, 2), 3 + 1);
    table.Scale(2);
    // Scale(2) doubles row 1's value 2 + 1 + 1 = 4 to 8. After MoveOffset(0) the test expects 2 ×
    // (1 + 1) = 4.
    EXPECT_DOUBLE_EQ(table.Calculate(1, 2), 2 * (2 + 1 + 1));
    table.MoveOffset(0);
    EXPECT_DOUBLE_EQ(table.Calculate(1, 2), 2 * (1 + 1));
    EXPECT_FALSE(EvaluatePolynomial().IsValid());
    // A table built with 2 holds three coefficients per row, so row 3 set to 1, 2, 3 gives 1 + 2 +
    // 3 = 6 at x = 1.
    EvaluatePolynomial sized(4, 2);
    EXPECT_EQ(sized.CoefficientCount(), 3);
    const double values[] = {1, 2, 3};
    sized.SetPolynomial(3, values);
    EXPECT_DOUBLE_EQ(sized.Calculate(3, 1), 6);
}

// One intensity calibration file, laid out field by field.
struct IntensityFile {
    // The defaults describe a valid version 2 file: four columns, six LUT rows starting at sensor
    // row 5, and two coefficients for each of four polynomials.
    bool version2 = true;
    int32_t type = 3150;
    std::string identifier = "0:1f:a:12:34:5";
    bool terminated = true;
    int32_t width = 4, height = 6, rowOffset = 5, filterLength = 16;
    float pulseWidth = 2.5f;
    int32_t columnOffset = 32;
    double target = 1.5;
    int32_t n = 2, m = 4;
    // Column c: 100 + 10 c + 0.5 r.
    std::vector<double> coefficients = {100, 0.5, 110, 0.5, 120, 0.5, 130, 0.5};
    size_t cut = 0;  // bytes dropped from the end

    // The magic, type, 32-byte identifier and five 4-byte fields make 64 bytes. Version 2 adds a
    // column offset and a double target, and n and m follow, so coefficients start at 84, or at 72
    // in version 1.
    std::string Bytes() const {
        std::string out;
        auto put = [&out](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
        const uint64_t magic = version2 ? 0x558998AEAB23ull : 0x558998AEAB22ull;
        put(&magic, 8);
        put(&type, 4);
        char id[32];
        // An unterminated identifier fills all 32 bytes, with x after the text and no NUL.
        std::memset(id, terminated ? 0 : 'x', sizeof id);
        std::memcpy(id, identifier.data(), std::min<size_t>(identifier.size(), terminated ? 31 : 32));
        put(id, 32);
        put(&width, 4);
        put(&height, 4);
        put(&rowOffset, 4);
        put(&filterLength, 4);
        put(&pulseWidth, 4);
        if (version2) {
            put(&columnOffset, 4);
            put(&target, 8);
        }
        put(&n, 4);
        put(&m, 4);
        put(coefficients.data(), coefficients.size() * 8);
        // cut drops trailing bytes to produce truncated files.
        out.resize(out.size() - cut);
        return out;
    }
};

TEST(IntensityCalibration, Layouts) {
    TempDir dir;
    IntensityFile v2;
    const std::string v2Bytes = v2.Bytes();
    // Eight doubles, n × m = 2 × 4, add the 64 bytes.
    ASSERT_EQ(v2Bytes.size(), 84u + 64u);
    int type = 3150;
    char id[] = "0:1F:A:12:34:5";
    EvaluateIntensity second(dir.Write("v2.intensity", v2Bytes), &type, id);
    ASSERT_TRUE(second.IsValid()) << "identifier differing in letter case only";
    EXPECT_EQ(second.TargetIntensity(), 1.5);
    EXPECT_EQ(second.ColumnOffset(), 32);
    EXPECT_EQ(second.LutWidth(), 4);
    EXPECT_EQ(second.LutHeight(), 6);
    EXPECT_EQ(second.polynomial.fileName, dir.File("v2.intensity"));
    // Column 3, sensor row 7 (LUT row 2): 127 × 1.5 / (130 + 0.5 × 7).
    EXPECT_FLOAT_EQ(second.CalculateUsingLUT(3, 7), static_cast<float>(127 * 1.5 / 133.5));
    // Above the covered rows the first LUT row, below them the last, beyond the columns the edge.
    EXPECT_FLOAT_EQ(second.CalculateUsingLUT(1, 0), static_cast<float>(127 * 1.5 / (110 + 2.5)));
    EXPECT_FLOAT_EQ(second.CalculateUsingLUT(1, 500), static_cast<float>(127 * 1.5 / (110 + 5)));
    // Column 9 is clamped to column 3 at sensor row 5, giving 130 + 2.5.
    EXPECT_FLOAT_EQ(second.CalculateUsingLUT(9, 5), static_cast<float>(127 * 1.5 / (130 + 2.5)));
    // FactorAt truncates 3.9, 7.9 to column 3, row 7, and maps NaN and negative coordinates to 0,
    // 0.
    EXPECT_FLOAT_EQ(second.FactorAt(3.9f, 7.9f), second.CalculateUsingLUT(3, 7));
    EXPECT_FLOAT_EQ(second.FactorAt(NAN, -3.5f), second.CalculateUsingLUT(0, 0));

    IntensityFile v1;
    v1.version2 = false;
    const std::string v1Bytes = v1.Bytes();
    ASSERT_EQ(v1Bytes.size(), 72u + 64u) << "version 1 coefficients start at 72";
    EvaluateIntensity first(dir.Write("v1.intensity", v1Bytes), nullptr, nullptr);
    ASSERT_TRUE(first.IsValid());
    // Version 1 has no target field, so the target defaults to 1.0, and column 0 at row 5 is 100 +
    // 2.5.
    EXPECT_EQ(first.TargetIntensity(), 1.0);
    EXPECT_FLOAT_EQ(first.CalculateUsingLUT(0, 5), static_cast<float>(127 / 102.5));
}

TEST(IntensityCalibration, RefusedFiles) {
    TempDir dir;
    struct Case {
        const char* what;
        IntensityFile file;
        int type;  // -1: not checked
    };
    // Copies a default file and applies one change to it.
    auto with = [](auto change) {
        IntensityFile f;
        change(f);
        return f;
    };
    // Width 5 exceeds the four polynomials, and n = 3 asks for 12 doubles where the file holds 8.
    // m and n at 0x7fffffff give a product far beyond the file, and a cut of 74 leaves 74 of 148
    // bytes, inside the 84-byte header.
    const Case cases[] = {
        {"other sensor type", IntensityFile{}, 2470},
        {"unknown magic", IntensityFile{}, -1},
        {"wider than the polynomials", with([](IntensityFile& f) { f.width = 5; }), -1},
        {"zero width", with([](IntensityFile& f) { f.width = 0; }), -1},
        {"negative height", with([](IntensityFile& f) { f.height = -6; }), -1},
        {"huge table", with([](IntensityFile& f) { f.height = 1 << 30; }), -1},
        {"no coefficients per polynomial", with([](IntensityFile& f) { f.n = 0; }), -1},
        {"more data than the file holds", with([](IntensityFile& f) { f.n = 3; }), -1},
        {"polynomial count overflowing", with([](IntensityFile& f) {
             f.m = 0x7fffffff;
             f.n = 0x7fffffff;
         }),
         -1},
        {"cut short", with([](IntensityFile& f) { f.cut = 1; }), -1},
        {"cut in the header", with([](IntensityFile& f) { f.cut = 8 * 8 + 10; }), -1},
        {"identifier without terminator", with([](IntensityFile& f) { f.terminated = false; }), -1},
        {"target not a number", with([](IntensityFile& f) { f.target = NAN; }), -1},
        {"target zero", with([](IntensityFile& f) { f.target = 0; }), -1},
        {"target negative", with([](IntensityFile& f) { f.target = -1; }), -1},
        {"coefficient infinite", with([](IntensityFile& f) { f.coefficients[3] = INFINITY; }), -1},
    };
    for (const Case& c : cases) {
        std::string bytes = c.file.Bytes();
        // Flipping the lowest bit of the first byte gives a magic that is neither version's.
        if (std::string(c.what) == "unknown magic") bytes[0] ^= 1;
        int type = c.type;
        EvaluateIntensity e(dir.Write("bad.intensity", bytes), c.type >= 0 ? &type : nullptr, nullptr);
        EXPECT_FALSE(e.IsValid()) << c.what;
        // A refused file also leaves the polynomial member invalid.
        EXPECT_FALSE(e.polynomial.IsValid()) << c.what;
    }
    EXPECT_FALSE(EvaluateIntensity(dir.File("missing"), nullptr, nullptr).IsValid());
}

TEST(IntensityCalibration, DarkReferenceGivesFactorOne) {
    TempDir dir;
    IntensityFile f;
    // Column 1's value is 0 and column 2's is -5 at every row, so neither gives a usable factor.
    f.coefficients = {100, 0.5, 0, 0, -5, 0, 130, 0.5};  // column 1 dark, column 2 negative
    LogCapture log;
    EvaluateIntensity e(dir.Write("dark.intensity", f.Bytes()), nullptr, nullptr);
    ASSERT_TRUE(e.IsValid());
    EXPECT_EQ(e.CalculateUsingLUT(1, 7), 1.0f);
    EXPECT_EQ(e.CalculateUsingLUT(2, 7), 1.0f);
    // Two columns of six LUT rows make 12 unusable factors.
    EXPECT_EQ(e.UnusableFactors(), 12);
    EXPECT_TRUE(log.Contains("use factor 1"));
}

TEST(IntensityCalibration, PerPointCorrection) {
    TempDir dir;
    CamProperties cam;
    IntensityFile f;
    f.target = 1.0;
    cam.intensityCalibration.Set(
        std::make_shared<EvaluateIntensity>(dir.Write("c.intensity", f.Bytes()), nullptr, nullptr));
    ASSERT_TRUE(cam.intensityCalibration.Get()->IsValid());
    // The second intensity travels as float bits in extra. Point 0 sits at column 0, row 5
    // (102.5), and point 1 at column 3, row 10 (130 + 5 = 135).
    auto frame = [] {
        float second = 50.0f;
        uint32_t bits;
        std::memcpy(&bits, &second, 4);
        return std::vector<STRUCT_POINT>{{0.5f, 5.2f, 102.5f, bits}, {3.0f, 10.0f, 135.0f, bits}};
    };
    std::vector<STRUCT_POINT> points = frame();
    UnitConverter::CorrectIntensities(cam, points.data(), 2);
    EXPECT_EQ(points[0].intensity, 102.5f) << "switched off";

    cam.intensity_correction_enable = true;
    // The factors are 127 / 102.5 and 127 / 135 for the two points.
    UnitConverter::CorrectIntensities(cam, points.data(), 2);
    // A surface as bright as the reference reads 127 everywhere.
    EXPECT_FLOAT_EQ(points[0].intensity, 127.0f);
    EXPECT_FLOAT_EQ(points[1].intensity, 127.0f);
    float second;
    std::memcpy(&second, &points[0].extra, 4);
    EXPECT_EQ(second, 50.0f) << "single intensity: extra is not an intensity";

    cam.dualIntensity = true;
    points = frame();
    UnitConverter::CorrectIntensities(cam, points.data(), 2);
    std::memcpy(&second, &points[1].extra, 4);
    // With dualIntensity set, the extra value is scaled by point 1's factor: 50 × 127 / 135.
    EXPECT_FLOAT_EQ(second, 50.0f * 127.0f / 135.0f);
}

}  // namespace
