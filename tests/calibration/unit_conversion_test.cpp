// Pixels to micrometres with calibration tables loaded through internal calls: the removal rules, the
// mirror settings, the one-axis conversions, and the inverse searches (the fast search against the
// exhaustive one, bit for bit; pixel → µm → pixel with the simulator's true calibration).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "TestWorld.h"
#include "calibration/UnitConverter.h"
#include "calibration/ZCalibration.h"
#include "reception/CamProperties.h"
#include "yoxasim.h"

namespace {

// Z line c: z = -1000 + 2 r + c / 100 µm. X line r: x = -5000 + 5 c + r / 10 µm.
std::shared_ptr<CZCalibration> ZTable(const TempDir& dir) {
    std::string s;
    char line[128];
    // All 2048 indices are written, so every whole column below 2048 has a line of its own.
    for (int c = 0; c < 2048; ++c) {
        std::snprintf(line, sizeof line, "%d;%.12f;0.002\n", c, -1.0 + c / 1e5);
        s += line;
    }
    return std::make_shared<CZCalibration>(dir.Write("z.dat", s).c_str());
}
std::shared_ptr<CZCalibration> XTable(const TempDir& dir) {
    std::string s;
    char line[128];
    for (int r = 0; r < 2048; ++r) {
        // Row line r holds c0 = -5 + r/10⁴ mm and c1 = 0.005 mm per column, so 1000 × (c0 +
        // 0.005·c) = -5000 + 5c + r/10. For example, row 20 at column 10 gives -5000 + 50 + 2 =
        // -4948.
        std::snprintf(line, sizeof line, "%d;%.12f;0.005\n", r, -5.0 + r / 1e4);
        s += line;
    }
    return std::make_shared<CZCalibration>(dir.Write("x.dat", s).c_str());
}
// The Z table is chosen by whole column and evaluated at the fractional row, so only the column is
// truncated. For example, ZOf(10.5, 100.25) = -1000 + 200.5 + 0.1 = -799.4.
double ZOf(double c, double r) {
    return -1000 + 2 * r + std::trunc(c) / 100;
}
// Here the row picks the X line and the column is the polynomial's variable, so the row is the one
// truncated.
double XOf(double c, double r) {
    return -5000 + 5 * c + std::trunc(r) / 10;
}

class Conversion : public testing::Test {
protected:
    // A height of 1088 is what the mirrored-row cases count from: with rows turned round, row r
    // reads calibration row 1087 - r.
    void SetUp() override {
        cam.zCalibration.Set(ZTable(dir));
        cam.xCalibration.Set(XTable(dir));
        cam.sensorHeight = 1088;
    }
    // ScaleFrame can drop points and lowers the count it is given, so the vector is cut to that
    // count before it is returned.
    std::vector<STRUCT_POINT> Convert(std::vector<STRUCT_POINT> points) {
        int count = static_cast<int>(points.size());
        UnitConverter::ScaleFrame(cam, points.data(), &count);
        points.resize(static_cast<size_t>(count));
        return points;
    }
    TempDir dir;
    CamProperties cam;
};

// peak_y_unit switches the height (z) to µm and peak_x_unit the lateral position (x),
// independently, as the four cases show.
TEST_F(Conversion, UnitsChooseTheAxes) {
    // Both points lie inside the 2048-line tables with zero offsets, so no case may remove one.
    const std::vector<STRUCT_POINT> frame = {{10.5f, 100.25f, 7, 0}, {2000, 3, 9, 0}};
    struct Case {
        int y, x;
        bool xInMicrometres, zInMicrometres;
    } cases[] = {{0, 0, false, false}, {1, 0, false, true}, {0, 1, true, false}, {1, 1, true, true}};
    for (const Case& c : cases) {
        cam.peak_y_unit = c.y;
        cam.peak_x_unit = c.x;
        std::vector<STRUCT_POINT> out = Convert(frame);
        ASSERT_EQ(out.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            const STRUCT_POINT& in = frame[i];
            EXPECT_FLOAT_EQ(out[i].x, c.xInMicrometres ? static_cast<float>(XOf(in.x, in.z)) : in.x)
                << c.y << c.x;
            EXPECT_FLOAT_EQ(out[i].z, c.zInMicrometres ? static_cast<float>(ZOf(in.x, in.z)) : in.z)
                << c.y << c.x;
            // Intensity is carried through unchanged in every unit combination.
            EXPECT_EQ(out[i].intensity, in.intensity);
        }
    }
    // A unit switched on without its table leaves the frame in pixels.
    cam.xCalibration.Reset();
    // Only the lateral unit is on here, so the test sees the table check on the lateral path
    // alone.
    cam.peak_y_unit = 0;
    cam.peak_x_unit = 1;
    EXPECT_EQ(Convert(frame)[0].x, 10.5f);
}

// With zero offsets a column of 2047.98 is kept and 2047.995 removed, so the limit lies between
// them, just below 2048. Rows and columns are counted with the window offset added before the
// limit applies: 47.5 + 2000 = 2047.5 is kept and 48 + 2000 = 2048 removed, while 1983.5 + 64 =
// 2047.5 is kept and 2000 + 64 = 2064 removed.
TEST_F(Conversion, RemovalRules) {
    cam.peak_y_unit = 1;
    cam.peak_x_unit = 1;
    struct Case {
        const char* what;
        STRUCT_POINT point;
        int offsetX, offsetY;
        bool kept;
    } cases[] = {
        {"inside", {100, 100, 1, 0}, 0, 0, true},
        {"x = width - 0.02", {2047.98f, 100, 1, 0}, 0, 0, true},
        {"x = width - 0.005", {2047.995f, 100, 1, 0}, 0, 0, false},
        {"negative row", {100, -0.5f, 1, 0}, 0, 0, false},
        {"negative column", {-1, 100, 1, 0}, 0, 0, false},
        {"row not a number", {100, NAN, 1, 0}, 0, 0, false},
        {"column not a number", {NAN, 100, 1, 0}, 0, 0, false},
        {"row beyond the table after the offset", {100, 48, 1, 0}, 0, 2000, false},
        {"last row of the table", {100, 47.5f, 1, 0}, 0, 2000, true},
        {"column beyond the table after the offset", {2000, 100, 1, 0}, 64, 0, false},
        {"last column of the table after the offset", {1983.5f, 100, 1, 0}, 64, 0, true},
    };
    // Offsets are set in every case, so no case inherits the window of the one before it.
    for (const Case& c : cases) {
        cam.imageOffsetX = c.offsetX;
        cam.imageOffsetY = c.offsetY;
        EXPECT_EQ(Convert({c.point}).size(), c.kept ? 1u : 0u) << c.what;
    }
    // The same column limit on the height-only path, and the row limit on the lateral-only path.
    cam.peak_x_unit = 0;
    cam.imageOffsetX = 64;
    cam.imageOffsetY = 0;
    EXPECT_TRUE(Convert({{2000, 100, 1, 0}}).empty());
    cam.peak_x_unit = 1;
    cam.peak_y_unit = 0;
    cam.imageOffsetX = 0;
    cam.imageOffsetY = 2000;
    // The row 48 + 2000 = 2048 falls out, and 47 + 2000 = 2047 stays, on the lateral-only path
    // too.
    EXPECT_TRUE(Convert({{100, 48, 1, 0}}).empty());
    EXPECT_EQ(Convert({{100, 47, 1, 0}}).size(), 1u);
}

TEST_F(Conversion, RemovalKeepsTheOthersConvertedOnce) {
    cam.peak_y_unit = 1;
    cam.peak_x_unit = 1;
    std::vector<STRUCT_POINT> frame;
    // Point i sits at column 40i and row 10i + 0.5, all inside the tables, and carries i as its
    // intensity so it can be traced after points move.
    for (int i = 0; i < 50; ++i)
        frame.push_back(
            {static_cast<float>(i * 40), static_cast<float>(i * 10 + 0.5), static_cast<float>(i), 0});
    frame[0].z = -1;     // removed: the last point moves into its place
    // Column 5000 is past the 2048 limit.
    frame[49].x = 5000;  // removed: the last point itself
    frame[20].z = -3;
    const std::vector<STRUCT_POINT> out = Convert(frame);
    // That is 50 points less the three made invalid.
    ASSERT_EQ(out.size(), 47u);
    std::vector<bool> seen(50, false);
    for (const STRUCT_POINT& p : out) {
        const int i = static_cast<int>(p.intensity);
        // A point seen twice would mean a slot was filled by copying instead of moving.
        ASSERT_FALSE(seen[i]) << i;
        seen[i] = true;
        // The expected value comes from the unconverted input, so a point that moved into a freed
        // slot must have been converted exactly once, not again at its new place.
        EXPECT_FLOAT_EQ(p.x, static_cast<float>(XOf(frame[i].x, frame[i].z))) << i;
        EXPECT_FLOAT_EQ(p.z, static_cast<float>(ZOf(frame[i].x, frame[i].z))) << i;
    }
}

TEST_F(Conversion, MirrorsAndRowDirection) {
    cam.peak_y_unit = 1;
    cam.peak_x_unit = 1;
    // With the sensor flipped and the calibration not, rows are counted from the other end of the
    // 1088-row sensor.
    cam.sensorFlipY = true;
    cam.calibrationFlipY = false;
    // Row 0 of the sensor is row 1087 of the calibration.
    STRUCT_POINT p = Convert({{10, 0, 1, 0}})[0];
    EXPECT_FLOAT_EQ(p.z, static_cast<float>(ZOf(10, 1087)));
    EXPECT_FLOAT_EQ(p.x, static_cast<float>(XOf(10, 1087)));
    p = Convert({{10, 1500, 1, 0}})[0];  // beyond the sensor's height: row 0
    EXPECT_FLOAT_EQ(p.z, static_cast<float>(ZOf(10, 0)));
    cam.sensorFlipY = false;
    // Each enabled mirror reflects about its origin: x becomes x0 - X and z becomes z0 - Z.
    cam.flip_x_enabled = true;
    cam.flip_x_x0 = 100;
    cam.flip_z_enabled = true;
    cam.flip_z_z0 = 50;
    p = Convert({{10, 20, 1, 0}})[0];
    EXPECT_FLOAT_EQ(p.x, static_cast<float>(100 - XOf(10, 20)));
    EXPECT_FLOAT_EQ(p.z, static_cast<float>(50 - ZOf(10, 20)));
    cam.flip_x_enabled = false;
    cam.flip_z_enabled = false;
    p = Convert({{10, 20, 1, 0}})[0];
    EXPECT_FLOAT_EQ(p.x, static_cast<float>(XOf(10, 20) - 100)) << "x0 applies without the mirror too";
    // Unlike x0, z0 has no effect once the height mirror is off.
    EXPECT_FLOAT_EQ(p.z, static_cast<float>(ZOf(10, 20)));
}

TEST_F(Conversion, CalibratedAreaLimitsTheColumns) {
    std::string s;
    for (int c = 0; c < 2048; ++c) s += std::to_string(c) + (c >= 100 && c < 1900 ? ";-1;0.002\n" : ";0;0\n");
    cam.zCalibration.Set(std::make_shared<CZCalibration>(dir.Write("area.dat", s).c_str()));
    cam.peak_y_unit = 1;
    // For this type the column limit becomes the area's width of 1800 instead of 2048, with the
    // same sub-pixel margin seen in RemovalRules.
    cam.sensor_type = 24520;
    EXPECT_EQ(Convert({{1799.98f, 10, 1, 0}}).size(), 1u);
    EXPECT_TRUE(Convert({{1799.995f, 10, 1, 0}}).empty());
    // This type keeps the full 2048 columns, so column 1900 stays even though its line is all
    // zeros.
    cam.sensor_type = 3150;
    EXPECT_EQ(Convert({{1900, 10, 1, 0}}).size(), 1u);
}

TEST_F(Conversion, FastSearchMatchesTheExhaustiveOne) {
    std::mt19937 rng(11);
    // The ranges reach past what the tables can produce, so some draws have no answer, and both
    // searches must then agree on failing too.
    std::uniform_real_distribution<float> x(-5200, 5400), z(-1100, 2000);
    cam.imageOffsetY = 0;
    for (int n = 0; n < 16; ++n) {
        float fx = x(rng), fz = z(rng), ex = fx, ez = fz;
        if (n == 0) fx = ex = -5000, fz = ez = -1000;  // exactly on pixel (0, 0)
        const bool fast = UnitConverter::ConvertMicrometersToPixels(cam, &fx, &fz);
        const bool exhaustive = UnitConverter::ConvertMicrometersToPixelsExhaustive(cam, &ex, &ez);
        ASSERT_EQ(fast, exhaustive) << n;
        // The floats are compared with memcmp, so even a difference in the last bit or in the sign
        // of zero counts as a mismatch.
        EXPECT_EQ(std::memcmp(&fx, &ex, 4), 0) << n << ": " << fx << " vs " << ex;
        EXPECT_EQ(std::memcmp(&fz, &ez, 4), 0) << n << ": " << fz << " vs " << ez;
    }
    // A changed window rebuilds the search's index.
    cam.imageOffsetX = 300;
    // The new column offset and the height mirror change the mapping, so an index kept from the
    // first loop would give answers that differ from the exhaustive search.
    cam.flip_z_enabled = true;
    for (int n = 0; n < 8; ++n) {
        float fx = x(rng), fz = z(rng), ex = fx, ez = fz;
        ASSERT_EQ(UnitConverter::ConvertMicrometersToPixels(cam, &fx, &fz),
                  UnitConverter::ConvertMicrometersToPixelsExhaustive(cam, &ex, &ez));
        EXPECT_EQ(std::memcmp(&fx, &ex, 4), 0);
        EXPECT_EQ(std::memcmp(&fz, &ez, 4), 0);
    }
}

TEST_F(Conversion, InverseSearchesWithoutAnAnswer) {
    float x = NAN, z = 0;
    // A position that is not a number has no pixel to map to.
    EXPECT_FALSE(UnitConverter::ConvertMicrometersToPixels(cam, &x, &z));
    // Every pixel removed: the window lies beyond the table.
    cam.imageOffsetY = 2100;
    x = 0, z = 0;
    EXPECT_FALSE(UnitConverter::ConvertMicrometersToPixels(cam, &x, &z));
    EXPECT_FALSE(UnitConverter::ConvertMicrometersToPixelsExhaustive(cam, &x, &z));
    cam.imageOffsetY = 0;
    // Heights that do not change with the row: no slope to interpolate on.
    std::string flat;
    // Every line reads 0.5 mm whatever the row, so the height is 500 µm everywhere.
    for (int c = 0; c < 2048; ++c) flat += std::to_string(c) + ";0.5;0\n";
    cam.zCalibration.Set(std::make_shared<CZCalibration>(dir.Write("flat.dat", flat).c_str()));
    // Nearest: column 1020 of row 3, whose neighbour rows read the same height.
    x = 100.3f, z = 500;
    EXPECT_FALSE(UnitConverter::ConvertMicrometersToPixels(cam, &x, &z));
    EXPECT_FALSE(UnitConverter::ConvertMicrometersToPixelsExhaustive(cam, &x, &z));
    cam.xCalibration.Reset();
    x = 100, z = 500;
    // The search also fails when the X table is missing, before it reaches the height.
    EXPECT_FALSE(UnitConverter::ConvertMicrometersToPixels(cam, &x, &z)) << "no X table";
}

TEST_F(Conversion, ZToPixels) {
    // ZOf(10, 300.25) = -1000 + 600.5 + 0.1 = -399.4, and the inverse on column 10's line must
    // give back row 300.25 to within 1e-3.
    float z = static_cast<float>(ZOf(10, 300.25));
    ASSERT_TRUE(UnitConverter::ConvertZToPixels(cam, 10, &z));
    EXPECT_NEAR(z, 300.25, 1e-3);
    z = 1e6f;
    // 1e6 µm lies far beyond any height column 10's line reaches, so there is no row to return.
    EXPECT_FALSE(UnitConverter::ConvertZToPixels(cam, 10, &z));
    z = 0;
    // Column 2048 has no line in the table.
    EXPECT_FALSE(UnitConverter::ConvertZToPixels(cam, 2048, &z));
}

// A client thread replaces the tables while frames are converted: every conversion works on the tables
// it started with (run under the sanitizers, a freed table would be reported).
TEST_F(Conversion, TablesReplacedWhileConverting) {
    cam.peak_y_unit = 1;
    cam.peak_x_unit = 1;
    // The thread below copies these tables instead of reading the file again, so every replacement
    // holds the same coefficients and the expected values never change.
    auto z = ZTable(dir);
    auto x = XTable(dir);
    std::atomic<bool> stop{false};
    std::thread replacer([&] {
        while (!stop) {
            // Each Set installs a new object, so the table a conversion started with can be
            // released while it is still being used.
            cam.zCalibration.Set(std::make_shared<CZCalibration>(*z));
            cam.xCalibration.Set(std::make_shared<CZCalibration>(*x));
        }
    });
    for (int n = 0; n < 2000; ++n) {
        std::vector<STRUCT_POINT> out = Convert({{10, 20, 1, 0}, {30, 40, 1, 0}});
        ASSERT_EQ(out.size(), 2u);
        EXPECT_FLOAT_EQ(out[0].x, static_cast<float>(XOf(10, 20)));
        EXPECT_FLOAT_EQ(out[1].z, static_cast<float>(ZOf(30, 40)));
    }
    // The flag must be set before the join, or the thread would keep replacing the tables and the
    // join would never return.
    stop = true;
    replacer.join();
}

// The vector conversion against the scalar one, bit for bit: random tables of every pair of degrees,
// random positions with the values at the removal limits mixed in, and each window and mirror setting.
TEST(ConversionPaths, VectorMatchesScalarBitForBit) {
    if (!UnitConverter::VectorPathAvailable()) GTEST_SKIP() << "the processor has no AVX2";
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    // Coefficients of the size real tables have (millimetres over some 2,000 pixels), so that every
    // term counts in the sum.
    auto table = [&](int degree) {
        auto t = std::make_shared<CZCalibration>();
        t->SetDegree(degree);
        for (int line = 0; line < CALIBRATION_LINES; ++line) {
            // Coefficients k = 0..degree-1 are set, so the degree counts coefficients: degree 1 is
            // a constant line.
            for (int k = 0; k < degree; ++k) t->SetPolynom(line, k, unit(rng) * std::pow(1e-3, k) * 5.0);
        }
        return t;
    };
    struct Setting {
        const char* name;
        int offsetX, offsetY;
        bool flipRows, flipX, flipZ;
    } settings[] = {
        {"plain", 0, 0, false, false, false},
        {"window offsets", 300, 900, false, false, false},
        {"rows turned round", 0, 40, true, false, false},
        {"both mirrors", 17, 0, false, true, true},
        {"many removed", 600, 700, true, false, true},
    };
    // These values sit at the edges shown in RemovalRules: around column 2048, around the sensor
    // height of 1088 used by turned rows, on both sides of zero, and NaN and the infinities, which
    // must be removed.
    const float limits[] = {0.0f,    -0.0f,   -1e-7f,  2047.99f, 2047.995f, 2048.0f,
                            1087.5f, 1088.0f, 1500.0f, NAN,      INFINITY,  -INFINITY};
    std::uniform_real_distribution<float> column(-20.0f, 2070.0f), row(-20.0f, 2070.0f);
    std::uniform_int_distribution<int> pick(0, 9);
    for (int degreeX = 1; degreeX <= CALIBRATION_MAX_COEFFICIENTS; ++degreeX) {
        for (int degreeZ = 1; degreeZ <= CALIBRATION_MAX_COEFFICIENTS; ++degreeZ) {
            // The snapshot is filled directly, so both paths read exactly the same tables and
            // settings.
            ConversionSnapshot s;
            s.x = table(degreeX);
            s.z = table(degreeZ);
            s.sensorHeight = 1088;
            for (const Setting& setting : settings) {
                SCOPED_TRACE(testing::Message()
                             << setting.name << ", degrees " << degreeX << ", " << degreeZ);
                s.imageOffsetX = setting.offsetX;
                s.imageOffsetY = setting.offsetY;
                s.flipRows = setting.flipRows;
                s.flipX = setting.flipX;
                // x0 is set even where the mirror is off, because it is subtracted on that path
                // too.
                s.flipX0 = setting.flipX ? 120.5f : 3.0f;
                s.flipZ = setting.flipZ;
                s.flipZ0 = 700.25f;
                // 203 = 7 × 29 is not a multiple of any power of two, so some points are left over
                // after any grouping of points by 2, 4 or 8.
                std::vector<STRUCT_POINT> frame(203);
                for (size_t i = 0; i < frame.size(); ++i) {
                    // One position in ten at a limit; the intensity tells the points apart.
                    const float c = pick(rng) == 0 ? limits[rng() % std::size(limits)] : column(rng);
                    const float r = pick(rng) == 0 ? limits[rng() % std::size(limits)] : row(rng);
                    frame[i] = {c, r, static_cast<float>(i), static_cast<uint32_t>(i)};
                }
                std::vector<STRUCT_POINT> scalar = frame, vector = frame;
                int scalarCount = static_cast<int>(frame.size()), vectorCount = scalarCount;
                UnitConverter::ScaleToUm(s, scalar.data(), &scalarCount,
                                         UnitConverter::ConversionPath::Scalar);
                UnitConverter::ScaleToUm(s, vector.data(), &vectorCount,
                                         UnitConverter::ConversionPath::Vector);
                ASSERT_EQ(vectorCount, scalarCount);
                ASSERT_GT(scalarCount, 20) << "most points are inside";
                // Whole structs of the kept prefix are compared, so the order of kept points,
                // after removals moved some of them, must match as well as every value.
                EXPECT_EQ(std::memcmp(vector.data(), scalar.data(), sizeof(STRUCT_POINT) * scalarCount), 0);
            }
        }
    }
}

// pixel → µm → pixel through the simulator's true calibration files.
TEST(TrueCalibration, RoundTrip) {
    TestWorld world;
    ASSERT_TRUE(world.ok());
    TempDir dir;
    const std::string x = dir.File("x.dat"), z = dir.File("z.dat");
    // The simulator writes both files for sensor type 3150, and a result of 0 is success.
    ASSERT_EQ(yoxasimWriteCalibrationFiles("00:1f:0a:12:34:05", x.c_str(), z.c_str(), 3150, 0, 2048), 0);
    int type = -1;
    EXPECT_EQ(CZCalibration::IsFormatValid("00:1f:0a:12:34:05", z.c_str(), SENSOR_DIMENSION_Z, &type), 0);
    EXPECT_EQ(type, 3150);
    // The X check is given 1088 as its type in advance.
    type = 1088;
    EXPECT_EQ(CZCalibration::IsFormatValid("00:1f:0a:12:34:05", x.c_str(), SENSOR_DIMENSION_X, &type), 0);
    CamProperties cam;
    cam.sensorHeight = 1088;
    cam.xCalibration.Set(std::make_shared<CZCalibration>(x.c_str()));
    cam.zCalibration.Set(std::make_shared<CZCalibration>(z.c_str()));
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> column(0, 2047);
    // Rows keep two rows away from the sensor's edges at 0 and 1087.
    std::uniform_real_distribution<float> row(2.0f, 1085.0f);
    for (int n = 0; n < 40; ++n) {
        STRUCT_POINT p{static_cast<float>(column(rng)), row(rng), 0, 0};
        STRUCT_POINT q = p;
        int count = 1;
        UnitConverter::ScaleToUm(cam.sensor_type, &q, &count, cam);
        ASSERT_EQ(count, 1);
        float bx = q.x, bz = q.z;
        ASSERT_TRUE(UnitConverter::ConvertMicrometersToPixels(cam, &bx, &bz));
        // The column is a whole number and has to come back exactly, while the row only has to
        // come back to within 1e-3.
        EXPECT_EQ(bx, p.x) << n;
        EXPECT_NEAR(bz, p.z, 1e-3) << n;
    }
}

}  // namespace
