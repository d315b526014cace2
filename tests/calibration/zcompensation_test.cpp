// Z-compensation model: the file reader, and the corrections along and across lines, with expected
// values worked out by hand from the model's polynomials.
#include "calibration/ZCompensation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "TempDir.h"
#include "ZCompensationBytes.h"

namespace {

// Expected tables use this constant to mean "this height must come out missing". ExpectHeights
// turns each one into an IsMissing check instead of a numeric comparison.
constexpr float M = ZCompensation::kMissing;

bool Parse(ZCompensation& z, const std::string& bytes) {
    // Reinterprets the string's bytes as unsigned char for the reader and leaves its two trailing
    // pointer arguments null.
    return z.Parse(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, nullptr);
}

// A model whose reader accepted the given blocks, marked valid as a loaded file would be.
ZCompensation Model(const Block& x, const Block& y) {
    ZCompensation z;
    Bytes b;
    b.data = Header();
    b.Put(x).Put(y);
    // EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions that
    // return void, and this helper returns the model.
    EXPECT_TRUE(Parse(z, b.data));
    z.fileName = "model";
    return z;
}

void ExpectHeights(const std::vector<float>& expected, const std::vector<float>& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // Exact equality is sound here because expected values are the constant itself. The actual
        // value is tested with IsMissing, so the reader's own missing encoding need not match the
        // constant's bits.
        if (expected[i] == M) {
            EXPECT_TRUE(ZCompensation::IsMissing(actual[i])) << "index " << i << ": " << actual[i];
        } else {
            // A tolerance of 1e-3 absorbs the float rounding of hand-worked values such as
            // 121.6667 (120 + 5/3).
            EXPECT_NEAR(expected[i], actual[i], 1e-3) << "index " << i;
        }
    }
}

}  // namespace

TEST(ZCompensationFile, ReaderAcceptsAndRefuses) {
    const Block x = Constant(2, 1.0, 2.0);
    Block xWithOffsets = x;
    xWithOffsets.offsets = {{0.5}, {0.25}};
    Block xNoM = x;
    xNoM.writeM = false;
    Block scaleZero = x;
    scaleZero.scale = 0.0;
    Block nanRange = x;
    // Block ranges are pairs. Spoiling only the second entry's low end checks that the reader
    // validates every entry, not just the first.
    nanRange.ranges[1].first = NAN;
    Block reversed = x;
    reversed.ranges[0] = {5.0f, 1.0f};
    Block nanScale = x;
    nanScale.scale = NAN;
    Block shortOffsets = x;
    shortOffsets.offsets = {{0.5}};
    Block nanCoefficient = x;
    nanCoefficient.k2[1][0] = std::numeric_limits<double>::infinity();
    const Block y = Constant(3, 4.0, 5.0);

    // Builds a file as a header, one block, then an optional second block. Omitting the second
    // gives the files that end early but are still accepted.
    auto file = [](const Block& a, const Block* b) {
        Bytes bytes;
        bytes.data = Header();
        bytes.Put(a);
        if (b) bytes.Put(*b);
        return bytes.data;
    };
    Bytes tooMany;
    tooMany.data = Header();
    // An entry count of 50001, one above the limit, with nothing after it. The reader must refuse
    // on the count before it looks for any row data.
    tooMany.Put<uint64_t>(50001);
    Bytes noCoefficients;
    noCoefficients.data = Header();
    // A hand-built block: one entry, a float pair, a double, then a coefficient count of 0, which
    // the reader refuses.
    noCoefficients.Put<uint64_t>(1).Put(0.0f).Put(1.0f).Put(1.0).Put<uint64_t>(0);
    Bytes hugeClaim;
    hugeClaim.data = Header();
    // Same layout, but it claims 50000 coefficients with no bytes behind them. The reader must
    // compare the claim with the bytes left rather than trust it.
    hugeClaim.Put<uint64_t>(1).Put(0.0f).Put(1.0f).Put(1.0).Put<uint64_t>(50000);
    std::string badMagic = file(x, &y);
    // Flipping the lowest bit of the first byte is enough to break the magic.
    badMagic[0] ^= 1;
    std::string truncated = file(x, &y);
    // Removing 8 bytes and then 3 more leaves the file ending in the middle of a value. The reader
    // must detect a partial row, not just a clean end after a block.
    truncated.resize(truncated.size() - 8 - 3);  // into the last coefficient row

    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        uint64_t xEntries, yEntries;
        bool xOffsets;
    } cases[] = {
        {"both blocks", file(x, &y), true, 2, 3, false},
        {"X offsets for every entry", file(xWithOffsets, &y), true, 2, 3, true},
        {"file ends after the X coefficient rows", file(xNoM, nullptr), true, 2, 0, false},
        {"file ends after X's empty offset table", file(x, nullptr), true, 2, 0, false},
        {"header only", Header(), true, 0, 0, false},
        {"offset table shorter than the entries", file(shortOffsets, &y), false, 0, 0, false},
        {"scale 0", file(scaleZero, &y), false, 0, 0, false},
        {"scale NaN", file(nanScale, &y), false, 0, 0, false},
        {"range NaN", file(nanRange, &y), false, 0, 0, false},
        {"range lo above hi", file(reversed, &y), false, 0, 0, false},
        {"infinite coefficient", file(nanCoefficient, &y), false, 0, 0, false},
        {"more than 50000 entries", tooMany.data, false, 0, 0, false},
        {"no coefficients", noCoefficients.data, false, 0, 0, false},
        {"rows claimed beyond the file", hugeClaim.data, false, 0, 0, false},
        {"wrong magic", badMagic, false, 0, 0, false},
        {"truncated Y rows", truncated, false, 0, 0, false},
        {"shorter than the header", Header().substr(0, 40), false, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZCompensation z;
        // ASSERT stops the loop on an accept/refuse mismatch. Refused cases check nothing more,
        // because a failed parse leaves no model state to compare.
        ASSERT_EQ(c.ok, Parse(z, c.bytes));
        if (!c.ok) continue;
        EXPECT_EQ(c.xEntries, z.xData.entries);
        EXPECT_EQ(c.yEntries, z.yData.entries);
        EXPECT_EQ(c.xOffsets, z.xData.HasOffsets());
        // Every accepted case is built with Header() and no arguments, and 3150 is the sensor type
        // that header carries.
        EXPECT_EQ(3150, z.sensorType);
    }
}

TEST(ZCompensationFile, ReadChecksSensorAndIdentifierAndKeepsThePath) {
    TempDir dir;
    Bytes bytes;
    bytes.data = Header(3150, "aa:bb:cc:1:2:3");
    bytes.Put(Constant(2, 1.0, 2.0));
    const std::string path = dir.Write("model.zCompensation", bytes.data);
    int type = 3150, otherType = 3170;
    char sameId[] = "AA:BB:CC:1:2:3", otherId[] = "AA:BB:CC:1:2:4";
    // The file holds a lowercase identifier and the caller passes uppercase, so the identifier
    // match ignores letter case. otherId differs only in its last field and is refused.
    EXPECT_TRUE(ZCompensation(path, &type, sameId).IsValid());
    // With both checks passed as null the file still loads, and fileName keeps the exact path
    // given.
    EXPECT_EQ(path, ZCompensation(path, nullptr, nullptr).fileName);
    EXPECT_FALSE(ZCompensation(path, &otherType, nullptr).IsValid());
    EXPECT_FALSE(ZCompensation(path, nullptr, otherId).IsValid());
    // A path with no file behind it yields an invalid model rather than a failure at construction.
    EXPECT_FALSE(ZCompensation(dir.File("absent"), nullptr, nullptr).IsValid());
}

TEST(ZCompensationModel, PolynomialIsClampedToItsRange) {
    Block x;
    x.ranges = {{0.0f, 10.0f}};
    x.k1 = {{1.0, 2.0, 3.0}};  // 1 + 2z + 3z^2
    x.k2 = {{0.0, 0.0, 0.0}};
    const ZCompensation z = Model(x, Block{});
    // Heights are clamped into [0, 10] before evaluation. 2 gives 1 + 4 + 12 = 17; 20 clamps to
    // 10, giving 1 + 20 + 300 = 321; -5 clamps to 0, giving 1.
    const struct { double height, expected; } cases[] = {{2.0, 17.0}, {20.0, 321.0}, {-5.0, 1.0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.expected, z.xData.EvaluateK1(0, c.height)) << c.height;
    // With one table entry, asking for entry 1 returns 0 rather than reading past the table.
    EXPECT_EQ(0.0, z.xData.EvaluateK1(1, 2.0));  // beyond the table
    // For a one-entry table, column 7 maps to index 0.
    EXPECT_EQ(0u, z.xData.CalculateIndexInCalibration(7));
}

TEST(ZCompensationModel, FilterClearsOnlyIsolatedEdges) {
    using G = ZCompensation::GradientType;
    const G F = ZCompensation::Flat, N = ZCompensation::None, U = ZCompensation::DarkToBright,
            D = ZCompensation::BrightToDark;
    const struct {
        std::vector<G> in, out;
    } cases[] = {
        {{F, U, F}, {F, F, F}},       {{N, D, N}, {N, F, N}},       {{U, F}, {F, F}},
        {{F, U, D, F}, {F, U, D, F}}, {{D, D, F, U}, {D, D, F, F}},
    };
    for (const auto& c : cases) {
        std::vector<G> g = c.in;
        ZCompensation::FilterGradients(g.data(), static_cast<int>(g.size()));
        EXPECT_EQ(c.out, g);
    }
}

// Along a line: intensities 10, 10, 10, 20, 30, 40, 40, 40 rise over columns 2..5. With k1 = 5 the
// corrections are D x 5 with D = (I[i+1] - I[i-1]) / (I[i+1] + I[i-1]): 5/3, 5/2, 5/3, 5/7.
TEST(ZCompensationModel, CompensatesAlongALine) {
    // Eight entries, one per column. Intensity only rises in this line, so only the first
    // coefficient (5) appears in the expected values.
    const ZCompensation model = Model(Constant(8, 5.0, 7.0), Block{});
    const std::vector<float> intensity = {10, 10, 10, 20, 30, 40, 40, 40};
    const std::vector<float> slope = {100, 110, 120, 130, 140, 150, 160, 170};
    const struct {
        const char* name;
        double threshold, b2d, d2b;
        bool interpolate;
        std::vector<float> expected;
    } cases[] = {
        {"corrected", 0.0, 1.0, 1.0, false, {100, 110, 121.6667f, 132.5f, 141.6667f, 150.7143f, 160, 170}},
        {"multiplier scales",
         0.0,
         1.0,
         2.0,
         false,
         {100, 110, 123.3333f, 135, 143.3333f, 151.4286f, 160, 170}},
        {"both multipliers off", 0.0, 0.0, 0.0, false, slope},
        {"too strong, removed", 2.0, 1.0, 1.0, false, {100, M, M, M, M, M, 160, 170}},
        {"too strong, bridged", 2.0, 1.0, 1.0, true, {100, 110, 120, 130, 140, 150, 160, 170}},
    };
    // The gradient scratch buffer must hold one value per column and is reused across cases.
    std::vector<ZCompensation::GradientType> gradients(8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> z = slope;
        ASSERT_TRUE(model.CompensateXDirection(z.data(), intensity.data(), 8, c.threshold, c.b2d, c.d2b,
                                               c.interpolate, gradients.data()));
        ExpectHeights(c.expected, z);
    }
    // A table narrower than the line, or no model: the line stays as it is.
    std::vector<float> z = slope;
    const ZCompensation narrow = Model(Constant(7, 5.0, 7.0), Block{});
    EXPECT_FALSE(
        narrow.CompensateXDirection(z.data(), intensity.data(), 8, 0, 1, 1, false, gradients.data()));
    EXPECT_FALSE(ZCompensation().CompensateXDirection(z.data(), intensity.data(), 8, 0, 1, 1, false,
                                                      gradients.data()));
    EXPECT_EQ(slope, z);
}

TEST(ZCompensationModel, IntensityOffset) {
    Block x;
    x.ranges = {{0.0f, 1000.0f}, {0.0f, 1000.0f}, {0.0f, 1000.0f}};
    x.k1 = x.k2 = {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}};
    // Each column's height is reduced by intensity × (a + b × z). Column 0: 10 × (0 + 0.001 × 100)
    // = 1.0, giving 99. Column 1: 20 × (0.01 + 0.1) = 2.2, giving 97.8. The missing column stays
    // missing.
    x.offsets = {{0.0, 0.001}, {0.01, 0.001}, {0.02, 0.001}};  // 0.01 c + 0.001 z
    const ZCompensation model = Model(x, Block{});
    std::vector<float> z = {100, 100, M};
    const std::vector<float> intensity = {10, 20, 30};
    ASSERT_TRUE(model.CompensateBatchZUsingIntensity(z.data(), intensity.data(), 3, 1, true));
    ExpectHeights({99.0f, 97.8f, M}, z);
    // No offset table in Y; a line wider than the table.
    EXPECT_FALSE(model.CompensateBatchZUsingIntensity(z.data(), intensity.data(), 3, 1, false));
    std::vector<float> wide(4, 100), wideI(4, 10);
    // Four columns against a three-entry table is refused.
    EXPECT_FALSE(model.CompensateBatchZUsingIntensity(wide.data(), wideI.data(), 4, 1, true));
}

// Across lines: two identical columns whose intensities rise 10, 10, 10, 20, 30, 40, 40, 40 over the
// rows; encoder +4 per row and pulse width 1 give a travel of 2 between neighbours. With k1 = 5 rows 3
// and 4 are corrected by D / 2 x 5: 0.5 / 2 x 5 = 1.25 and (1/3) / 2 x 5 = 0.8333.
TEST(ZCompensationModel, CompensatesAcrossLines) {
    // X is empty and Y has two entries, one per column, so only the across-line correction can
    // act.
    const ZCompensation model = Model(Block{}, Constant(2, 5.0, 7.0));
    const std::vector<float> column = {10, 10, 10, 20, 30, 40, 40, 40};
    const int32_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
    const std::vector<int32_t> steady = {0, 4, 8, 12, 16, 20, 24, 28};
    const struct {
        const char* name;
        std::vector<int32_t> encoders;
        double threshold;
        int direction;
        bool interpolate;
        std::vector<float> expected;
    } cases[] = {
        {"corrected", steady, 0.0, 0, false, {100, 100, 100, 101.25f, 100.8333f, 100, 100, 100}},
        {"moving backwards", steady, 0.0, 1, false, {100, 100, 100, 98.75f, 99.1667f, 100, 100, 100}},
        {"row without travel",
         {0, 4, 8, 12, 8, 20, 24, 28},
         0.0,
         0,
         false,
         {100, 100, 100, 100, 100.8333f, 100, 100, 100}},
        {"encoder jump across the 32-bit range",
         {0, 4, kMax, 12, kMin, 20, 24, 28},
         0.0,
         0,
         false,
         {100, 100, 100, 100, 100.8333f, 100, 100, 100}},
        {"too strong, six removed", steady, 1.0, 0, false, {M, M, M, M, M, M, 100, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> z(16, 100), intensity(16);
        std::vector<HEADER> headers(8);
        for (int r = 0; r < 8; ++r) {
            // Heights and intensities are row-major, two columns wide, and both columns carry the
            // same intensity profile, so each column must produce the same result.
            intensity[2 * r] = intensity[2 * r + 1] = column[r];
            headers[r].encoder = c.encoders[r];
        }
        ASSERT_TRUE(model.CompensateBatch(z.data(), intensity.data(), headers.data(), 1.0, 2, 8, 1.0,
                                          c.threshold, c.direction, 1.0, 1.0, c.interpolate));
        for (int col = 0; col < 2; ++col) {
            std::vector<float> heights;
            for (int r = 0; r < 8; ++r) heights.push_back(z[2 * r + col]);
            ExpectHeights(c.expected, heights);
        }
    }
}

TEST(ZCompensationModel, BufferArgumentsThatCannotDescribeABuffer) {
    const ZCompensation model = Model(Block{}, Constant(2, 5.0, 7.0));
    std::vector<float> z(32, 100), intensity(32, 10);
    std::vector<HEADER> headers(8);
    // Casting -1 to size_t gives the largest size_t value, which these cases use for a width,
    // height or offset that cannot fit a buffer.
    const size_t negative = static_cast<size_t>(int64_t{-1});
    const struct {
        const char* name;
        float* z;
        const float* intensity;
        const HEADER* headers;
        size_t offset, width, stride, height;
        double pulse;
        bool ok;
    } cases[] = {
        {"whole buffer", z.data(), intensity.data(), headers.data(), 0, 2, 4, 8, 1.0, true},
        {"null heights", nullptr, intensity.data(), headers.data(), 0, 2, 2, 8, 1.0, false},
        {"null intensities", z.data(), nullptr, headers.data(), 0, 2, 2, 8, 1.0, false},
        {"null headers", z.data(), intensity.data(), nullptr, 0, 2, 2, 8, 1.0, false},
        {"stride below width", z.data(), intensity.data(), headers.data(), 0, 4, 2, 8, 1.0, false},
        {"negative width", z.data(), intensity.data(), headers.data(), 0, negative, 2, 8, 1.0, false},
        {"negative height", z.data(), intensity.data(), headers.data(), 0, 2, 2, negative, 1.0, false},
        {"negative offset", z.data(), intensity.data(), headers.data(), negative, 2, 2, 8, 1.0, false},
        {"three rows", z.data(), intensity.data(), headers.data(), 0, 2, 2, 3, 1.0, false},
        {"pulse width below 1", z.data(), intensity.data(), headers.data(), 0, 2, 2, 8, 0.5, false},
        {"pulse width NaN", z.data(), intensity.data(), headers.data(), 0, 2, 2, 8, NAN, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ok, model.CompensateBuffer(c.z, c.intensity, c.headers, 1.0, c.offset, c.width, c.stride,
                                               c.height, c.pulse, 0.0, 0, 1.0, 1.0, false))
            << c.name;
    }
    // A default-constructed model refuses the batch even with valid buffers.
    EXPECT_FALSE(ZCompensation().CompensateBatch(z.data(), intensity.data(), headers.data(), 1.0, 2, 8, 1.0,
                                                 0.0, 0, 1.0, 1.0, false));
    // Both multipliers off: nothing to do, whatever the buffer.
    EXPECT_TRUE(model.CompensateBatch(z.data(), intensity.data(), headers.data(), 1.0, 2, 8, 1.0, 0.0, 0, 0.0,
                                      0.0, false));
}
