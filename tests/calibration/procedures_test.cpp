// The numerical helpers of the calibration procedures and readers, against closed forms and an
// independent extended-precision least-squares solution.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "procedures/PolynomialFit.h"
#include "procedures/StringHelpers.h"
#include "yoxa/QVMath.h"

namespace {

using Wide = __float128;

// The least-squares solution through the normal equations, formed and solved in 113-bit precision with
// partial pivoting: a reference computed apart from the code under test.
std::vector<double> ReferenceFit(const std::vector<PolynomialFit::Point>& points, int degree) {
    // Builds the normal equations as an augmented n×(n+1) matrix, with entry [i][k] the sum of
    // x^(i+k) and the last column the sum of y·x^i, then eliminates with row swaps and
    // back-substitutes. For example, degree 1 on (0,1),(1,3) gives [[2,1,4],[1,1,3]], which solves
    // to 1 + 2x.
    const int n = degree + 1;
    std::vector<std::vector<Wide>> a(n, std::vector<Wide>(n + 1, 0));
    for (const auto& p : points) {
        std::vector<Wide> powers(2 * n, 1);
        // Powers up to x^(2n-2) are needed, because entry [i][k] uses index i+k and both i and k
        // are at most n-1.
        for (int k = 1; k < 2 * n; ++k) powers[k] = powers[k - 1] * static_cast<Wide>(p.x);
        for (int i = 0; i < n; ++i) {
            for (int k = 0; k < n; ++k) a[i][k] += powers[i + k];
            a[i][n] += static_cast<Wide>(p.y) * powers[i];
        }
    }
    for (int i = 0; i < n; ++i) {
        int pivot = i;
        for (int j = i + 1; j < n; ++j) {
            // The absolute values are taken by hand with a comparison, so the pivot search works
            // directly on the Wide type.
            Wide aj = a[j][i] < 0 ? -a[j][i] : a[j][i];
            Wide ap = a[pivot][i] < 0 ? -a[pivot][i] : a[pivot][i];
            if (aj > ap) pivot = j;
        }
        // The row with the largest magnitude in column i becomes the pivot. This keeps the factor
        // f at or below 1 in magnitude.
        std::swap(a[i], a[pivot]);
        for (int j = i + 1; j < n; ++j) {
            Wide f = a[j][i] / a[i][i];
            for (int k = i; k <= n; ++k) a[j][k] -= f * a[i][k];
        }
    }
    std::vector<Wide> x(n);
    // Back substitution runs from the last unknown upward, so each x[k] with k > i is already
    // known when row i is solved.
    for (int i = n - 1; i >= 0; --i) {
        Wide s = a[i][n];
        for (int k = i + 1; k < n; ++k) s -= a[i][k] * x[k];
        x[i] = s / a[i][i];
    }
    // The coefficients come out in ascending powers, the same order the fit under test returns
    // them.
    return std::vector<double>(x.begin(), x.end());
}

// The generator is seeded with a fixed value, so every run draws the same noise and the reference
// and the code under test see identical data. The polynomial is given in ascending powers, and x
// runs inclusively with the given step: 20..1420 by 5 gives 281 points.
std::vector<PolynomialFit::Point> Noisy(int first, int last, std::vector<double> poly, double noise,
                                        int step = 1) {
    std::mt19937 rng(7);
    std::normal_distribution<double> gauss(0.0, noise);
    std::vector<PolynomialFit::Point> points;
    for (int x = first; x <= last; x += step) {
        double y = 0, p = 1;
        for (double c : poly) {
            y += c * p;
            p *= x;
        }
        points.push_back({static_cast<double>(x), y + gauss(rng)});
    }
    return points;
}

TEST(PolynomialFit, ExactAndUnderdeterminedCases) {
    struct Case {
        const char* what;
        std::vector<PolynomialFit::Point> points;
        int degree;
        // Check of the third case: at x = 2 the curve gives 1 + 4 + 12 = 17. The cases with empty
        // expectations all have fewer distinct x than degree + 1, or hold a NaN.
        std::vector<double> expected;  // empty: no fit
    } cases[] = {
        {"three points on 1 + 2x + 3x^2", {{0, 1}, {1, 6}, {2, 17}}, 2, {1, 2, 3}},
        {"two points for degree 2", {{0, 1}, {1, 6}}, 2, {}},
        {"five points, two distinct x, degree 4", {{1, 1}, {1, 2}, {2, 3}, {2, 4}, {1, 5}}, 4, {}},
        {"three points, two distinct x, degree 2", {{3, 1}, {3, 2}, {5, 0}}, 2, {}},
        {"a value that is not a number", {{0, 1}, {1, NAN}, {2, 3}}, 1, {}},
        {"constant", {{4, 2.5}, {7, 2.5}}, 0, {2.5}},
    };
    PolynomialFit fit;
    for (auto& c : cases) {
        std::vector<double> got = fit.FindPolynomialLeastSquaresFit(c.points, c.degree);
        // Checking the size first means an empty result must meet an empty expectation. It also
        // keeps the loop below inside both vectors.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (size_t k = 0; k < got.size(); ++k)
            EXPECT_NEAR(got[k], c.expected[k], 1e-9) << c.what << " c" << k;
    }
}

TEST(PolynomialFit, MatchesTheExactLeastSquaresSolution) {
    struct Case {
        const char* what;
        std::vector<PolynomialFit::Point> points;
        int degree;
    } cases[] = {
        // Raw powers reach 4e12 here; elimination without division overflowed on these.
        {"degree 4 on rows 20..1420", Noisy(20, 1420, {120.0, 0.31, -2e-4, 1e-7, -2e-11}, 0.5, 5), 4},
        {"degree 6 on 0..99", Noisy(0, 99, {3.0, -0.2, 0.01, -1e-4, 5e-7, 1e-9, -1e-11}, 0.01), 6},
        {"degree 2 on a few points", Noisy(-3, 4, {1.0, 2.0, -0.5}, 0.2), 2},
    };
    PolynomialFit fit;
    for (auto& c : cases) {
        const std::vector<double> got = fit.FindPolynomialLeastSquaresFit(c.points, c.degree);
        const std::vector<double> want = ReferenceFit(c.points, c.degree);
        ASSERT_EQ(got.size(), want.size()) << c.what;
        // Compared where it matters: the fitted curve over the data, relative to the data's range.
        double range = 0, worst = 0;
        for (const auto& p : c.points) range = std::max(range, std::fabs(p.y));
        // The curve can match even where single coefficients differ more than they should. So the
        // curve is checked first, and only then the coefficients.
        for (const auto& p : c.points)
            worst = std::max(worst, std::fabs(fit.EvaluatePolynomialPoint(got, p.x) -
                                              fit.EvaluatePolynomialPoint(want, p.x)));
        EXPECT_LT(worst, 1e-9 * range) << c.what;
        for (size_t k = 0; k < got.size(); ++k)
            EXPECT_NEAR(got[k], want[k], 1e-6 * std::fabs(want[k]) + 1e-300) << c.what << " c" << k;
    }
}

TEST(PolynomialFit, SolveSwapsInAPivotAndRefusesSingularSystems) {
    PolynomialFit fit;
    // 0·a + 1·b = 2, 1·a + 0·b = 3.
    double swapped[] = {0, 1, 2, 1, 0, 3};
    ASSERT_TRUE(fit.Solve(swapped, 1));
    EXPECT_DOUBLE_EQ(swapped[2], 3.0);
    EXPECT_DOUBLE_EQ(swapped[5], 2.0);
    // The second row is twice the first, so the system has no unique solution. The last case has a
    // NaN on the right-hand side.
    double singular[] = {1, 2, 3, 2, 4, 6};
    EXPECT_FALSE(fit.Solve(singular, 1));
    double notANumber[] = {1, 0, NAN, 0, 1, 1};
    EXPECT_FALSE(fit.Solve(notANumber, 1));
}

// Each angle gives the point (cx + r cos a, cz + r sin a). The last two members are left zero.
std::vector<STRUCT_POINT> OnCircle(double cx, double cz, double r, std::vector<double> angles) {
    std::vector<STRUCT_POINT> points;
    for (double a : angles)
        points.push_back(
            {static_cast<float>(cx + r * std::cos(a)), static_cast<float>(cz + r * std::sin(a)), 0, 0});
    return points;
}

// Points on z = slope x + offset, rounded to single precision: a line bent by a hair.
std::vector<STRUCT_POINT> OnLine(double x0, double step, double slope, double offset) {
    std::vector<STRUCT_POINT> points;
    for (int i = 0; i < 3; ++i) {
        const double x = x0 + i * step;
        // Worked number: x stays near 1e5 and z near 7.2e4, where a float's spacing is 2^-7, about
        // 0.008. So each rounded point sits up to about 0.004 off the exact line.
        points.push_back({static_cast<float>(x), static_cast<float>(slope * x + offset), 0, 0});
    }
    return points;
}

TEST(QVMath, CircleFitKasa) {
    struct Case {
        const char* what;
        std::vector<STRUCT_POINT> points;
        bool ok;
        double cx, cz, r;
    } cases[] = {
        // An arc: a symmetric point set would hide a wrong centre formula.
        {"three points of an arc", OnCircle(1, 2, 5, {0.0, 0.5, 1.0}), true, 1, 2, 5},
        {"quarter arc", OnCircle(-30, 12, 40, {0.1, 0.4, 0.7, 1.0, 1.3}), true, -30, 12, 40},
        {"full circle", OnCircle(1, 2, 5, {0, 1, 2, 3, 4, 5, 6}), true, 1, 2, 5},
        {"three collinear points", {{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 2, 0, 0}}, false, 0, 0, 0},
        {"vertical line", {{3, 0, 0, 0}, {3, 1, 0, 0}, {3, 5, 0, 0}}, false, 0, 0, 0},
        // Far from the origin, single-precision rounding bends the line by a hair: still a line.
        {"collinear far away", OnLine(98765.4, 271.8, 0.731, 2.9), false, 0, 0, 0},
        {"two points", {{0, 0, 0, 0}, {1, 1, 0, 0}}, false, 0, 0, 0},
    };
    for (auto& c : cases) {
        double cx = 0, cz = 0, r = 0;
        ASSERT_EQ(QVMath::CircleFitKasa(c.points, cx, cz, r), c.ok) << c.what;
        if (!c.ok) continue;
        // The tolerances scale with the radius, so the circle of radius 40 gets eight times the
        // slack of the circle of radius 5.
        EXPECT_NEAR(cx, c.cx, 1e-4 * c.r) << c.what;
        EXPECT_NEAR(cz, c.cz, 1e-4 * c.r) << c.what;
        EXPECT_NEAR(r, c.r, 1e-4 * c.r) << c.what;
    }
}

TEST(QVMath, DistancesAndPolygons) {
    Point2D a{1, 1}, b{4, 5}, same{1, 1}, p{4, 1};
    EXPECT_DOUBLE_EQ(QVMath::Length2D(&a, &b), 5.0);
    // Here the line through a and b runs along (3,4). p − a is (3,0), and the cross product −12
    // divided by the length 5 gives 12/5.
    EXPECT_DOUBLE_EQ(QVMath::DistanceToLine(&a, &b, &p), 12.0 / 5.0);
    Point2D v1{2, 0}, v2{2, 9}, q{5, 3};
    EXPECT_DOUBLE_EQ(QVMath::DistanceToLine(&v1, &v2, &q), 3.0);
    // Beyond the segment's ends the nearer end counts.
    Point2D beyond{7, 9};
    // beyond projects to t = (18 + 32) / 25 = 2 along a→b, past b. So its distance is |beyond − b|
    // = |(3,4)| = 5.
    EXPECT_DOUBLE_EQ(QVMath::DistanceToVector2D(&a, &b, &beyond), 5.0);
    EXPECT_DOUBLE_EQ(QVMath::DistanceToVector2D(&a, &b, &p), 12.0 / 5.0);
    // A segment without length is its point.
    EXPECT_DOUBLE_EQ(QVMath::DistanceToVector2D(&a, &same, &p), 3.0);
    // A polygon that repeats its first vertex has such an edge.
    double xs[] = {0, 4, 4, 0, 0}, ys[] = {0, 0, 4, 4, 0};
    // The closed square 0..4 has a zero-length last edge. Each query point lies 1 from the nearest
    // side, whichever coordinate comes first, and an empty polygon gives the largest double.
    EXPECT_DOUBLE_EQ(QVMath::DistanceToPolygon(5, xs, ys, 2, 5), 1.0);
    EXPECT_DOUBLE_EQ(QVMath::DistanceToPolygon(5, xs, ys, 1, 2), 1.0);
    EXPECT_EQ(QVMath::DistanceToPolygon(0, xs, ys, 1, 2), std::numeric_limits<double>::max());

    float fx[] = {0, 4, 4, 0}, fy[] = {0, 0, 4, 4};
    // Points on the boundary count as inside, while 0.001 past the right edge does not.
    EXPECT_TRUE(QVMath::IsInside(4, fx, fy, 4, 4)) << "a vertex";
    EXPECT_TRUE(QVMath::IsInside(4, fx, fy, 2, 0)) << "on an edge";
    EXPECT_TRUE(QVMath::IsInside(4, fx, fy, 2, 2));
    EXPECT_FALSE(QVMath::IsInside(4, fx, fy, 4.001f, 2)) << "just outside an edge";
    EXPECT_FALSE(QVMath::IsInside(4, fx, fy, -1, -1));
    float tx[] = {0, 10, 0}, ty[] = {0, 0, 10};
    // The hypotenuse is x + y = 10: 4.9 + 4.9 = 9.8 lies inside and 5.1 + 5.1 = 10.2 lies outside.
    EXPECT_TRUE(QVMath::IsInside(3, tx, ty, 4.9f, 4.9f));
    EXPECT_FALSE(QVMath::IsInside(3, tx, ty, 5.1f, 5.1f));

    EXPECT_EQ(QVMath::Min(2, 3), 2);
    // The coefficients are in ascending powers: 1 + 2·2 + 3·4 = 17.
    EXPECT_DOUBLE_EQ(QVMath::Horner({1, 2, 3}, 2), 17.0);
}

TEST(QVMath, PlanesAndLines) {
    // Points on 2x - y + 0.5z + 3 = 0.
    auto zOf = [](double x, double y) { return (-3 - 2 * x + y) / 0.5; };
    std::vector<Point3D> points;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) points.push_back({i * 1.5, j * 2.0 - 1, zOf(i * 1.5, j * 2.0 - 1)});
    poly3 plane{};
    ASSERT_TRUE(QVMath::FitPlane(points, &plane));
    // The fitted plane has a unit normal, which may differ from (2, −1, 0.5, 3) by scale and sign.
    // Deriving the scale from a lets the other coefficients be compared to the same multiple.
    const double scale = plane.a / 2.0;
    EXPECT_NEAR(plane.b, -1 * scale, 1e-9);
    EXPECT_NEAR(plane.c, 0.5 * scale, 1e-9);
    EXPECT_NEAR(plane.d, 3 * scale, 1e-9);
    EXPECT_NEAR(plane.a * plane.a + plane.b * plane.b + plane.c * plane.c, 1.0, 1e-12);

    std::vector<Point3D> none;
    poly3 untouched{7, 7, 7, 7};
    // With no points, the fit fails and leaves the output untouched. Points on a line also fail,
    // because they fix no single plane.
    EXPECT_FALSE(QVMath::FitPlane(none, &untouched));
    EXPECT_EQ(untouched.a, 7);
    std::vector<Point3D> line = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
    EXPECT_FALSE(QVMath::FitPlane(line, &untouched));

    Point3D p1{0, 0, 1}, p2{1, 0, 1}, p3{0, 1, 1};
    // Three points at z = 1 give the plane z = 1. The point (3,4,6) lies 5 from it, and the sign
    // depends on which way the normal points.
    QVMath::FitPlane(&p1, &p2, &p3, &plane);
    Point3D above{3, 4, 6};
    float distance = 0;
    ASSERT_TRUE(QVMath::DistanceToPlane(&above, &plane, &distance));
    EXPECT_FLOAT_EQ(std::fabs(distance), 5.0f);
    poly3 flat{0, 0, 0, 1};
    distance = -1;
    // A zero normal gives no distance, and the output keeps its earlier value.
    EXPECT_FALSE(QVMath::DistanceToPlane(&above, &flat, &distance));
    EXPECT_EQ(distance, -1);

    std::vector<STRUCT_POINT> onLine = {
        {0, 1, 0, 0}, {1, 3, 0, 0}, {2, 5, 0, 0}, {3, 7, 0, 0}};  // z = 2x + 1
    double a, b, c;
    QVMath::FitLine(onLine, a, b, c);
    EXPECT_NEAR(a * a + b * b, 1.0, 1e-12);
    for (const STRUCT_POINT& pt : onLine) EXPECT_NEAR(QVMath::DistanceToNormLine(pt, a, b, c), 0.0, 1e-6);
    // As a unit line, z = 2x + 1 is (2x − z + 1)/√5, so the origin lies 1/√5 from it.
    EXPECT_NEAR(QVMath::DistanceToNormLine({0, 0, 0, 0}, a, b, c), 1.0 / std::sqrt(5.0), 1e-6);
}

// Samples are spaced 0.5 apart, ends included, so Flat(0, 4, …) yields 9 points.
std::vector<STRUCT_POINT> Flat(double from, double to, double slope, double offset) {
    std::vector<STRUCT_POINT> points;
    for (double x = from; x <= to; x += 0.5)
        points.push_back({static_cast<float>(x), static_cast<float>(slope * x + offset), 0, 0});
    return points;
}

TEST(QVMath, GrooveFit) {
    struct Case {
        const char* what;
        std::vector<STRUCT_POINT> left, right, bottom;
        bool ok;
        double depth, slope, offset;
    } cases[] = {
        {"level groove", Flat(0, 4, 0, 10), Flat(12, 16, 0, 10), Flat(6, 10, 0, 8), true, 2, 0, 9},
        {"tilted groove", Flat(0, 4, 0.01, 10), Flat(12, 16, 0.01, 10), Flat(6, 10, 0.01, 7), true, 3, 0.01,
         8.5},
        {"no bottom", Flat(0, 4, 0, 10), Flat(12, 16, 0, 10), {}, false, 0, 0, 0},
        {"every point at one x",
         {{1, 10, 0, 0}, {1, 10, 0, 0}},
         {{1, 10, 0, 0}},
         {{1, 8, 0, 0}},
         false,
         0,
         0,
         0},
    };
    for (auto& c : cases) {
        double depth = 0, slope = 0, offset = 0, half = 0;
        ASSERT_EQ(
            QVMath::FitGrooveISO5436TypeA1(c.left, c.right, c.bottom, depth, slope, offset, half, 1e-10),
            c.ok)
            << c.what;
        // When a fit is refused, its outputs are not compared.
        if (!c.ok) continue;
        EXPECT_NEAR(depth, c.depth, 1e-5) << c.what;
        EXPECT_NEAR(half, c.depth / 2, 1e-5) << c.what;
        EXPECT_NEAR(slope, c.slope, 1e-6) << c.what;
        EXPECT_NEAR(offset, c.offset, 1e-5) << c.what;
    }
}

TEST(StringHelpers, CompareAndConvert) {
    struct Case {
        const char *a, *b;
        int expected;
    } cases[] = {
        {"Exposure", "exposure", 0},
        {"abc", "abd", -1},
        {"abd", "abc", 1},
        {"ab", "abc", -1},
        {"abc", "ab", 1},
        {"", "", 0},
        {"0:1F:A:12", "0:1f:a:12", 0},
    };
    // The comparison ignores case and returns only −1, 0 or 1. A string that is a prefix of
    // another sorts first.
    for (auto& c : cases) EXPECT_EQ(StringCompare(c.a, c.b), c.expected) << c.a << " / " << c.b;

    // Leading spaces are skipped and parsing stops at the first character that is not a digit.
    // Text without a leading number gives 0, and so does a value too large for an int.
    EXPECT_EQ(StringToInt("3150 rest"), 3150);
    EXPECT_EQ(StringToInt("  -7"), -7);
    EXPECT_EQ(StringToInt("x12"), 0);
    EXPECT_EQ(StringToInt("99999999999"), 0) << "does not fit";
    // The parse stops at the ';', which is how a field is read from a line of a calibration table.
    EXPECT_DOUBLE_EQ(StringToDouble("0.25;1"), 0.25);
    EXPECT_DOUBLE_EQ(StringToDouble("abc"), 0.0);

    // The parse takes an explicit end pointer, so it reads only within [text, text + length).
    auto parse = [](const char* text, double* v) {
        return ParseFiniteDouble(text, text + std::strlen(text), v);
    };
    double v = 0;
    // Surrounding spaces are accepted.
    EXPECT_TRUE(parse(" 3.1e-07 ", &v));
    EXPECT_DOUBLE_EQ(v, 3.1e-7);
    // Infinite, NaN, overflowing, trailing-junk and empty inputs are all refused.
    EXPECT_FALSE(parse("inf", &v));
    EXPECT_FALSE(parse("nan", &v));
    EXPECT_FALSE(parse("1e999", &v));
    EXPECT_FALSE(parse("1.5x", &v));
    EXPECT_FALSE(parse("", &v));
}

}  // namespace
