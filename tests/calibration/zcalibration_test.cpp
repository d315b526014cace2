// Calibration tables: the text reader's line and format rules, the layout check and its flags, the
// burr file, the derived sizes and areas, the field calibration helpers and the writer.
#include "calibration/ZCalibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "LogCapture.h"
#include "TempDir.h"

namespace {

// A file of `lines` polynomial lines c0;c1 with c0 = base + line / 1000 (mm) and c1 = slope, then the
// optional trailing lines.
std::string Table(int lines, double slope = 0.002, const std::string& trailing = "", double base = 0.0) {
    std::string out;
    char text[128];
    for (int i = 0; i < lines; ++i) {
        // Line i gets c0 = base + i/1000 mm and c1 = slope, so neighbouring lines differ in their
        // offset unless base alone is wanted.
        std::snprintf(text, sizeof text, "%d;%.9f;%.9f\n", i, base + i / 1000.0, slope);
        out += text;
    }
    return out + trailing;
}

TEST(ZCalibrationReader, EvaluatesTheFileItsCoefficients) {
    TempDir dir;
    // The degree counts the coefficients on the line, three here.
    CZCalibration table(dir.Write("one.dat", "12;0.5;-0.0012;3.1e-07\n").c_str());
    EXPECT_EQ(table.GetDegree(), 3);
    // 1000 × (0.5 - 0.0012·100 + 3.1e-7·100²) at p = 100.
    EXPECT_NEAR(table.GetCalibratedY(12, 100), 383.1, 1e-9);
    EXPECT_NEAR(table.GetCalibratedValueDeg2(12, 100), 383.1, 1e-9);
    EXPECT_NEAR(table.GetCalibratedValueDeg3(12, 100), 383.1, 1e-9);
    // Lines missing from the file, or outside 0..2047, evaluate to zero instead of failing.
    EXPECT_EQ(table.GetCalibratedY(11, 100), 0.0) << "a line not in the file";
    EXPECT_EQ(table.GetCalibratedY(2048, 100), 0.0) << "beyond the table";
    EXPECT_EQ(table.GetCalibratedY(-1, 100), 0.0);
    char name[1024];
    ASSERT_TRUE(table.GetFileName(name));
    EXPECT_EQ(std::string(name), dir.File("one.dat"));
    // A default-made table has no file, so there is no name to give.
    EXPECT_FALSE(CZCalibration().GetFileName(name));
}

TEST(ZCalibrationReader, LineRules) {
    TempDir dir;
    // "7;1." is 4 characters, plus 1018 zeros gives the longest line that is still accepted.
    const std::string padded = "7;1." + std::string(1018, '0');  // 1022 characters
    ASSERT_EQ(padded.size(), 1022u);
    struct Case {
        const char* what;
        std::string content;
        int degree;       // afterwards
        int line;         // a line to look at
        double value;     // its value at p = 10 (µm)
        const char* log;  // an error expected in the log, or null
    } cases[] = {
        {"CR LF and decimal commas", "3;0,25;0,001\r\n4;0,5;0,002\r\n", 2, 4, 520.0, nullptr},
        {"LF and decimal points", "3;0.25;0.001\n4;0.5;0.002\n", 2, 4, 520.0, nullptr},
        {"last line without end", "4;0.5;0.002", 2, 4, 520.0, nullptr},
        {"1022 characters", padded + "\n", 1, 7, 1000.0, nullptr},
        {"1023 characters", "4;0.5;0.002\n" + padded + "0\n", 2, 4, 520.0,
         "Too long lines in calibration file, giving up"},
        {"six coefficients stop the reading", "4;0.5;0.002\n5;1;1;1;1;1;1\n6;1;1\n", 2, 6, 0.0,
         "The polynomial degree 6exceeds max. degree supported 5"},
        {"not a number", "4;0.5;0.002\n5;abc;1\n", 2, 5, 0.0, "Invalid coefficient"},
        {"infinite coefficient", "4;0.5;0.002\n5;1e999;1\n", 2, 5, 0.0, "Invalid coefficient"},
        {"nan coefficient", "4;0.5;0.002\n5;nan;1\n", 2, 5, 0.0, "Invalid coefficient"},
        {"index outside the table", "4;0.5;0.002\n2048;1;1\n-1;1;1\n", 2, 4, 520.0, nullptr},
        {"lines without a separator are skipped", "4;0.5;0.002\n3150\n00:1f:0a:12:34:05\n", 2, 4, 520.0,
         nullptr},
    };
    // The same file name is rewritten for each case, and a new table reads it each time.
    for (const Case& c : cases) {
        LogCapture log;
        CZCalibration table(dir.Write("case.dat", c.content).c_str());
        EXPECT_EQ(table.GetDegree(), c.degree) << c.what;
        EXPECT_NEAR(table.GetCalibratedY(c.line, 10), c.value, 1e-9) << c.what;
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Contains(c.log)) << c.what;
        }
        EXPECT_FALSE(table.GetCalibratedY(2047, 10) != 0.0) << c.what;
    }
}

TEST(ZCalibrationReader, MissingAndUnreadableFiles) {
    TempDir dir;
    LogCapture log;
    CZCalibration missing(dir.File("none.dat").c_str());
    EXPECT_EQ(missing.GetDegree(), 0);
    EXPECT_TRUE(log.Contains("Could not find"));
    // An empty name gives the folder's own path, which exists but is not a file.
    CZCalibration folder(dir.File("").c_str());
    EXPECT_EQ(folder.GetDegree(), 0);
    EXPECT_TRUE(log.Contains("is not valid file."));
}

// The results add up as bits: 1 for a missing identifier line, 2 for a missing type line, 4 for
// another identifier, 8 for an unknown or unexpected type, and 16 for a line count that does not
// fit. Sums such as 3 and 19 combine these.
TEST(ZCalibrationFormat, Flags) {
    TempDir dir;
    const std::string mac = "0:1f:a:12:34:5";
    struct Case {
        const char* what;
        std::string content;
        SENSOR_DIMENSION dimension;
        int typeIn;
        int flags;
        int typeOut;
    } cases[] = {
        {"Z file without trailing lines", Table(2048), SENSOR_DIMENSION_Z, -1, 3, -1},
        {"type and matching identifier", Table(2048, 0.002, "3150\n" + mac + "\n"), SENSOR_DIMENSION_Z, -1, 0,
         3150},
        {"identifier with white space", Table(2048, 0.002, "3150\n  " + mac + " \t\n"), SENSOR_DIMENSION_Z,
         3150, 0, 3150},
        {"type only", Table(2048, 0.002, "3150\n"), SENSOR_DIMENSION_Z, -1, 1, 3150},
        {"alias in the file", Table(2048, 0.002, "24520\n" + mac + "\n"), SENSOR_DIMENSION_Z, 2470, 0, 2470},
        {"type not in the table", Table(2048, 0.002, "1234\n" + mac + "\n"), SENSOR_DIMENSION_Z, -1, 8, -1},
        {"type line not a number", Table(2048, 0.002, "abc\n" + mac + "\n"), SENSOR_DIMENSION_Z, -1, 8, -1},
        {"other identifier", Table(2048, 0.002, "3150\n0:1f:a:12:34:6\n"), SENSOR_DIMENSION_Z, -1, 4, 3150},
        {"other type than expected", Table(2048, 0.002, "3150\n" + mac + "\n"), SENSOR_DIMENSION_Z, 2470, 8,
         2470},
        {"too few lines", Table(2047), SENSOR_DIMENSION_Z, -1, 19, -1},
        {"extra lines", Table(2048, 0.002, "3150\n" + mac + "\nmore\n"), SENSOR_DIMENSION_Z, -1, 16, 3150},
        {"X file of 1400 rows, type from the file", Table(1400, 0.002, "3170\n" + mac + "\n"),
         SENSOR_DIMENSION_X, 1400, 0, 3170},
        {"X file of 1088 rows for an unknown type", Table(1088), SENSOR_DIMENSION_X, -1, 3, -1},
        {"X file of 1400 rows for 2470", Table(1400, 0.002, "2470\n"), SENSOR_DIMENSION_X, 2470, 1, 2470},
        {"X file of 1088 rows for 3170", Table(1088), SENSOR_DIMENSION_X, 3170, 19, -1},
    };
    for (const Case& c : cases) {
        const std::string path = dir.Write("flags.dat", c.content);
        int type = c.typeIn;
        EXPECT_EQ(CZCalibration::IsFormatValid(mac.c_str(), path.c_str(), c.dimension, &type), c.flags)
            << c.what;
        EXPECT_EQ(type, c.typeOut) << c.what;
    }
    int type = -1;
    // A missing file reports all three bits of a file without trailing lines and with the wrong
    // count.
    EXPECT_EQ(CZCalibration::IsFormatValid(mac.c_str(), dir.File("none").c_str(), SENSOR_DIMENSION_Z, &type),
              19);
}

TEST(ZCalibrationFormat, Aliases) {
    // Only the listed pairs change; any other value, including -1, comes back as itself.
    const int cases[][2] = {{24520, 2470}, {31520, 3170}, {2470, 2470}, {1088, 1088}, {-1, -1}};
    for (const auto& c : cases) EXPECT_EQ(CZCalibration::GetAlias(c[0]), c[1]);
}

TEST(ZCalibrationTable, AreaWindowAndSizes) {
    TempDir dir;
    // Lines 100..1999 calibrated, zero lines around them.
    std::string content;
    for (int i = 0; i < 2048; ++i) {
        const bool inside = i >= 100 && i < 2000;
        content += std::to_string(i) + (inside ? ";-1.5;0.0025\n" : ";0;0\n");
    }
    CZCalibration area(dir.Write("area.dat", content).c_str());
    int start = -1, width = -1;
    // For this type the window is the run of nonzero lines: start 100, width 2000 - 100 = 1900.
    area.GetXWindow(24520, start, width);
    EXPECT_EQ(start, 100);
    EXPECT_EQ(width, 1900);
    area.GetXWindow(3170, start, width);
    EXPECT_EQ(width, 1900);
    // Type 3150 ignores the zero lines and gets the whole table.
    area.GetXWindow(3150, start, width);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(width, 2048);

    // A plain pixel scale of 5 µm.
    CZCalibration linear(dir.Write("linear.dat", Table(2048, 0.005, "", 0.0)).c_str());
    CZCalibration flatLines(dir.Write("flat.dat",
                                      [] {
                                          std::string s;
                                          for (int i = 0; i < 2048; ++i)
                                              s += std::to_string(i) + ";0;0.005\n";
                                          return s;
                                      }())
                                .c_str());
    double size = -1;
    // The lines share slope 0.005 but their offsets grow by 1 µm per line, so no single pixel size
    // exists, and the size is set to 0.
    EXPECT_FALSE(linear.GetPixelSize(&size)) << "lines differ in their offset";
    EXPECT_EQ(size, 0.0);
    EXPECT_TRUE(flatLines.GetPixelSize(&size));
    EXPECT_NEAR(size, 5.0, 1e-9);
    // A positive square term makes the step grow along the line, which the check accepts; the
    // negative one in the next table is refused.
    CZCalibration curved(dir.Write("curved.dat", "0;0;0.005;0.00001\n500;0;0.005;0.00001\n").c_str());
    EXPECT_TRUE(curved.GetPixelSize(&size)) << "a growing step passes the one-sided test";
    CZCalibration shrinking(dir.Write("shrinking.dat", "0;0;0.005;-0.00001\n500;0;0.005;-0.00001\n").c_str());
    EXPECT_FALSE(shrinking.GetPixelSize(&size));

    // Zero height at row 700.3 on every line: 2.5 µm per row.
    std::string zero;
    // The height is zero where 1.75075 / 0.0025 = 700.3, and the position comes back as the whole
    // row 700.
    for (int i = 0; i < 2048; ++i) zero += std::to_string(i) + ";-1.75075;0.0025\n";
    CZCalibration heights(dir.Write("zero.dat", zero).c_str());
    EXPECT_EQ(heights.GetHeightZeroPosition(1024), 700);
    EXPECT_EQ(CZCalibration().GetHeightZeroPosition(1024), 0);

    // Average pixel size over columns 0..999 of reference line 843 (type 3150): (Y(999) - Y(0)) / 1000.
    calibration_properties p = heights.GetAveragePixelSize(3150, 0, 1000);
    EXPECT_NEAR(p.averagePixelSize, 2.5 * 999 / 1000, 1e-9);
    EXPECT_NEAR(p.min, -1750.75, 1e-9);
    EXPECT_NEAR(p.max, -1750.75 + 2.5 * 999, 1e-9);
}

TEST(ZCalibrationTable, FieldCalibrationHelpersAndWriter) {
    TempDir dir;
    CZCalibration table(dir.Write("field.dat", Table(2048, 0.002)).c_str());
    table.CorrectGains(2.0);
    EXPECT_NEAR(table.GetPolynom(10, 1), 0.004, 1e-15);
    EXPECT_NEAR(table.GetPolynom(10, 0), 0.010, 1e-15);

    // A constant 1000 µm lowers every touched line by 1 mm; median and average keep a level run level.
    // Offsets for lines beyond the table are dropped.
    std::string level;
    for (int i = 0; i < 2048; ++i) level += std::to_string(i) + ";0.3;0.002\n";
    CZCalibration shifted(dir.Write("level.dat", level).c_str());
    std::vector<double> offsets(100, 1000.0);
    shifted.CorrectOffsets(offsets.data(), 1990, 100);
    for (int line : {1990, 2000, 2047}) EXPECT_NEAR(shifted.GetPolynom(line, 0), -0.7, 1e-6) << line;
    EXPECT_EQ(shifted.GetPolynom(1989, 0), 0.3);
    // Start -50 with count 60 covers lines -50..9, of which only 0..9 exist.
    shifted.CorrectOffsets(offsets.data(), -50, 60);  // lines 0..9
    EXPECT_NEAR(shifted.GetPolynom(5, 0), -0.7, 1e-6);
    EXPECT_EQ(shifted.GetPolynom(10, 0), 0.3);

    // The writer appends the type and identifier lines, which is why the written file passes the
    // layout check with 0.
    table.sensorType = 3150;
    std::strcpy(table.serialNumber, "0:1f:a:12:34:5");
    const std::string out = dir.File("written.dat");
    ASSERT_TRUE(table.WriteCalibrationFile(&out));
    int type = -1;
    EXPECT_EQ(CZCalibration::IsFormatValid("0:1f:a:12:34:5", out.c_str(), SENSOR_DIMENSION_Z, &type), 0);
    CZCalibration back(out.c_str());
    EXPECT_EQ(back.GetDegree(), 2);
    for (int line : {0, 5, 1000, 2047})
        for (int k = 0; k < 2; ++k) EXPECT_NEAR(back.GetPolynom(line, k), table.GetPolynom(line, k), 1e-15);
    EXPECT_NE(TempDir::Read(out).find("\n1000;1.000000000000000000;0.004000000000000000\n"),
              std::string::npos)
        << "fixed point with 18 digits";

    // A write that cannot complete leaves the target as it was.
    const std::string before = TempDir::Read(out);
    const std::string intoMissingFolder = dir.File("missing/written.dat");
    EXPECT_FALSE(table.WriteCalibrationFile(&intoMissingFolder));
    std::filesystem::create_directory(dir.File("folder"));
    const std::string overFolder = dir.File("folder");
    // Writing over a folder fails and leaves the folder in place.
    EXPECT_FALSE(table.WriteCalibrationFile(&overFolder));
    EXPECT_TRUE(std::filesystem::is_directory(overFolder));
    EXPECT_EQ(TempDir::Read(out), before);
    // Without a path the table's own file is rewritten.
    EXPECT_TRUE(back.WriteCalibrationFile(nullptr));
    EXPECT_FALSE(CZCalibration().WriteCalibrationFile(&out)) << "nothing loaded";
    // No file whose name contains ".tmp." may remain after the failed and successful writes above.
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("")))
        EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << "temporary left behind";
}

TEST(BurrFile, Keys) {
    TempDir dir;
    const std::string table = dir.Write("burr.dat", "0;0.1;0.001\n");
    // The burr data is read from the table's path with ".phase2" added. Only the first six lines
    // are valid; the others have an index outside 0..2047, a value that is not a number or is
    // infinite, no separator, a missing value or an unknown key.
    dir.Write("burr.dat.phase2",
              "K1;17;0.25\nK2;3;-1.5\r\nPhase1;17;4\nPhase2;17;3\nFilterPoints;5\nDividerOffset;0.75\n"
              "\nK1;2048;1\nK2;-1;1\nK1;x;1\nK1 17 0.3\nPhase1;18\nnothing here\nK1;19;inf\n");
    LogCapture log;
    CZCalibration c(table.c_str());
    const BurrParameters& b = c.Burr();
    EXPECT_EQ(b.K1[17], 0.25);
    EXPECT_EQ(b.K2[3], -1.5);
    EXPECT_EQ(b.Phase1[17], 4);
    EXPECT_EQ(b.Phase2[17], 3);
    EXPECT_EQ(b.FilterPoints, 5);
    EXPECT_EQ(b.DividerOffset, 0.75);
    // The rejected lines leave their slots at zero.
    EXPECT_EQ(b.Phase1[18], 0);
    EXPECT_EQ(b.K1[19], 0.0);
    // The log counts one accepted entry per key, so no rejected line was counted.
    EXPECT_TRUE(log.Contains("Burr read: K1(1) K2 (1) Phase1(1) Phase2(1)"));
}

}  // namespace
