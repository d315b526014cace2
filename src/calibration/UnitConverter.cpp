/*
 * Converts sensor pixel positions, with x as the column and z as the row, into calibrated
 * micrometres and back. It uses two CZCalibration tables captured in a ConversionSnapshot, so a
 * table replaced by another thread does not change a conversion already under way. The X table is
 * chosen by the row and evaluated at the column, and the Z table the other way round, both after
 * the image offsets and optional mirroring. Points outside the valid area are removed by moving
 * the last point into their place. Both-axes conversion dispatches through arrays of functions
 * fixed by the two degrees, with a four-point AVX2 variant when the processor has it. The reverse
 * direction searches for the nearest pixel using a cached index of block bounding boxes.
 */
#include "calibration/UnitConverter.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "calibration/EvaluateIntensity.h"
#include "calibration/TemperatureReader.h"
#include "reception/CamProperties.h"

// The snapshot shares ownership of both tables for as long as it lives. flipRows is set when the
// sensor's vertical orientation differs from the calibration's.
ConversionSnapshot ConversionSnapshot::Take(const CamProperties& camera) {
    ConversionSnapshot s;
    s.z = camera.zCalibration.Get();
    s.x = camera.xCalibration.Get();
    s.sensorType = camera.sensor_type;
    s.imageOffsetX = camera.imageOffsetX;
    s.imageOffsetY = camera.imageOffsetY;
    s.sensorHeight = camera.sensorHeight;
    s.flipRows = camera.sensorFlipY != camera.calibrationFlipY;
    s.flipX = camera.flip_x_enabled;
    s.flipX0 = camera.flip_x_x0;
    s.flipZ = camera.flip_z_enabled;
    s.flipZ0 = camera.flip_z_z0;
    return s;
}

// Falls back to CALIBRATION_LINES when no Z table is loaded; GetXWindow may change the width for
// the sensor type, and its start value is not used.
int ConversionSnapshot::Width() const {
    int start = 0, width = CALIBRATION_LINES;
    if (z) z->GetXWindow(sensorType, start, width);
    return width;
}

namespace {

// A table line from a position: truncated toward zero, -1 when outside the table (or not a number).
inline int TableLine(float position) {
    return position >= 0.0f && position < static_cast<float>(CALIBRATION_LINES) ? static_cast<int>(position)
                                                                                : -1;
}

inline float FlipRow(const ConversionSnapshot& s, float r) {
    if (!s.flipRows) return r;
    // Example: sensorHeight 1000 maps row 0 to 999 and row 999 to 0; a row above 999 would go
    // negative and is clamped to 0.
    r = static_cast<float>(s.sensorHeight) - r - 1.0f;
    return r < 0.0f ? 0.0f : r;
}

inline float ToX(const ConversionSnapshot& s, int line, float column) {
    const float x = static_cast<float>(s.x->GetCalibratedY(line, column));
    // Unmirrored X is shifted by flipX0; mirrored X is measured from flipX0 in the other
    // direction.
    return s.flipX ? s.flipX0 - x : x - s.flipX0;
}

inline float ToZ(const ConversionSnapshot& s, int line, float row) {
    const float z = static_cast<float>(s.z->GetCalibratedY(line, row));
    // Unlike X, an unmirrored Z keeps its table value with no shift.
    return s.flipZ ? s.flipZ0 - z : z;
}

// Both axes of one pixel position; false when the point is outside the valid area.
inline bool ConvertBoth(const ConversionSnapshot& s, float width, float c, float r, float* outX,
                        float* outZ) {
    // Tests use the unflipped row. NaN fails the >= tests, the absolute row may reach 2048, and
    // the column must stay at least 0.01 below width: with width 1280, 1279.5 passes and 1280
    // fails.
    if (!(r >= 0.0f) || !(c >= 0.0f) || static_cast<float>(s.imageOffsetY) + r > 2048.0f ||
        c + 0.01f >= width)
        return false;
    r = FlipRow(s, r);
    const float row = static_cast<float>(s.imageOffsetY) + r;
    const float column = static_cast<float>(s.imageOffsetX) + c;
    // The axes cross: the absolute row picks the X polynomial and the absolute column picks the Z
    // polynomial.
    const int xLine = TableLine(row);
    const int zLine = TableLine(column);
    if (xLine < 0 || zLine < 0) return false;
    *outX = ToX(s, xLine, column);
    *outZ = ToZ(s, zLine, row);
    return true;
}

// Z only; false when removed.
inline bool ConvertZOnly(const ConversionSnapshot& s, float width, float c, float r, float* outZ) {
    // Only the column is range-checked here; any row, even a negative one, goes on to the table.
    if (!(c >= 0.0f) || c + 0.01f >= width) return false;
    r = FlipRow(s, r);
    const float row = static_cast<float>(s.imageOffsetY) + r;
    const int zLine = TableLine(static_cast<float>(s.imageOffsetX) + c);
    // r == r is false only for NaN.
    if (zLine < 0 || !(r == r)) return false;
    *outZ = ToZ(s, zLine, row);
    return true;
}

inline void Remove(STRUCT_POINT* points, int* count, int i) {
    // Point order is not kept. The caller leaves i in place, so the point moved into slot i is
    // handled next.
    points[i] = points[*count - 1];
    --*count;
}

}  // namespace

namespace {

// One step of the conversion of both axes with the two degrees fixed, the same arithmetic as
// ConvertBoth: converts point i and moves on, or removes it (the last point takes its place).
//
// The window and the tables come by value: read through `s`, they would be loaded again after every
// store to a point.
struct Window {
    float offsetX, offsetY, width;
    const CZCalibration* x;
    const CZCalibration* z;
};

// The degrees are template arguments, so each degree pair gets its own CalibratedYFixed instances;
// i advances only when the point is kept.
template <int DegreeX, int DegreeZ>
inline void ScaleBothStep(const ConversionSnapshot& s, const Window w, STRUCT_POINT* points, int* count,
                          int& i) {
    const float offsetX = w.offsetX;
    const float offsetY = w.offsetY;
    const float width = w.width;
    const float c = points[i].x;
    float r = points[i].z;
    if (!(r >= 0.0f) || !(c >= 0.0f) || offsetY + r > 2048.0f || c + 0.01f >= width) {
        Remove(points, count, i);
        return;
    }
    r = FlipRow(s, r);
    const float row = offsetY + r;
    const float column = offsetX + c;
    const int xLine = TableLine(row);
    const int zLine = TableLine(column);
    if (xLine < 0 || zLine < 0) {
        Remove(points, count, i);
        return;
    }
    const float x = static_cast<float>(w.x->CalibratedYFixed<DegreeX>(xLine, column));
    const float z = static_cast<float>(w.z->CalibratedYFixed<DegreeZ>(zLine, row));
    points[i].x = s.flipX ? s.flipX0 - x : x - s.flipX0;
    points[i].z = s.flipZ ? s.flipZ0 - z : z;
    ++i;
}

template <int DegreeX, int DegreeZ>
void ScaleBothFixed(const ConversionSnapshot& s, float width, STRUCT_POINT* points, int* count) {
    const Window w{static_cast<float>(s.imageOffsetX), static_cast<float>(s.imageOffsetY), width, s.x.get(),
                   s.z.get()};
    // The loop ends when i meets the count, which shrinks with each removal.
    for (int i = 0; i < *count;) ScaleBothStep<DegreeX, DegreeZ>(s, w, points, count, i);
}

// ---- the same conversion four points at a time with AVX2
//
// Bit for bit the scalar arithmetic: the same float operations for the position and the checks, Horner's
// scheme in double with separate multiplications and additions (the target has no FMA, so nothing can
// be contracted: the scalar code is built for plain x86-64, which has none either), the same rounding to
// float. A group of four with any point to remove goes through the scalar step, so that the removals
// and the order of the points stay those of the scalar loop.

#define YOXA_AVX2 __attribute__((target("avx2")))

static_assert(sizeof(std::array<double, CALIBRATION_MAX_COEFFICIENTS>) ==
                  CALIBRATION_MAX_COEFFICIENTS * sizeof(double),
              "the vector conversion steps through the table lines by their coefficient count");

// The frame's constants, broadcast once.
struct VectorFrame {
    // height carries sensorHeight for the row mirror; xRows and zRows point at the two tables'
    // coefficient rows.
    __m128 offsetX, offsetY, width, flipX0, flipZ0, height;
    const double* xRows;
    const double* zRows;
};

// The coefficients k < Degree of four table lines, as one vector per k.
template <int Degree>
YOXA_AVX2 inline void LoadCoefficients(const double* rows, __m128i lines, __m256d* c) {
    alignas(16) int32_t line[4];
    // The four lines are spilled to memory to serve as scalar indices. This runs only after every
    // lane passed the range test in Lines.
    _mm_store_si128(reinterpret_cast<__m128i*>(line), lines);
    const double* r0 = rows + static_cast<ptrdiff_t>(line[0]) * CALIBRATION_MAX_COEFFICIENTS;
    const double* r1 = rows + static_cast<ptrdiff_t>(line[1]) * CALIBRATION_MAX_COEFFICIENTS;
    const double* r2 = rows + static_cast<ptrdiff_t>(line[2]) * CALIBRATION_MAX_COEFFICIENTS;
    const double* r3 = rows + static_cast<ptrdiff_t>(line[3]) * CALIBRATION_MAX_COEFFICIENTS;
    // With one coefficient, only c0 of each line is gathered.
    if constexpr (Degree == 1) {
        c[0] = _mm256_set_pd(r3[0], r2[0], r1[0], r0[0]);
    } else {
        // c0..c3 of each line (a line holds five), transposed.
        const __m256d a = _mm256_loadu_pd(r0), b = _mm256_loadu_pd(r1);
        const __m256d e = _mm256_loadu_pd(r2), f = _mm256_loadu_pd(r3);
        // Example transpose for lines a, b, e, f: unpacklo gives (a0, b0, a2, b2) and unpackhi
        // (a1, b1, a3, b3). Control 0x20 joins the low halves into (a0, b0, e0, f0), which is c0
        // of all four; 0x31 joins the high halves into c2 or c3.
        const __m256d ab02 = _mm256_unpacklo_pd(a, b), ab13 = _mm256_unpackhi_pd(a, b);
        const __m256d ef02 = _mm256_unpacklo_pd(e, f), ef13 = _mm256_unpackhi_pd(e, f);
        c[0] = _mm256_permute2f128_pd(ab02, ef02, 0x20);
        c[1] = _mm256_permute2f128_pd(ab13, ef13, 0x20);
        if constexpr (Degree >= 3) c[2] = _mm256_permute2f128_pd(ab02, ef02, 0x31);
        if constexpr (Degree >= 4) c[3] = _mm256_permute2f128_pd(ab13, ef13, 0x31);
        // c4 lies past the four loaded doubles, so it is gathered one lane at a time.
        if constexpr (Degree >= 5) c[4] = _mm256_set_pd(r3[4], r2[4], r1[4], r0[4]);
    }
}

// 1000 × polynomial at p, rounded to float, for four lines: CZCalibration::CalibratedYFixed.
template <int Degree>
YOXA_AVX2 inline __m128 Evaluate(const double* rows, __m128i lines, __m128 position) {
    __m256d c[Degree];
    LoadCoefficients<Degree>(rows, lines, c);
    // Positions are widened to double so each lane follows the scalar path's double Horner
    // evaluation.
    const __m256d p = _mm256_cvtps_pd(position);
    __m256d sum = _mm256_setzero_pd();
    for (int k = Degree - 1; k >= 0; --k) sum = _mm256_add_pd(_mm256_mul_pd(sum, p), c[k]);
    return _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_set1_pd(1000.0), sum));
}

// The line of each position (truncated), all-ones in `inside` where it lies in the table.
YOXA_AVX2 inline __m128i Lines(__m128 position, __m128& inside) {
    // Ordered comparisons are false for NaN, so such lanes count as outside. Truncating conversion
    // matches static_cast<int>, and values in outside lanes are never used because the group is
    // then rejected.
    inside = _mm_and_ps(_mm_cmp_ps(position, _mm_setzero_ps(), _CMP_GE_OQ),
                        _mm_cmp_ps(position, _mm_set1_ps(static_cast<float>(CALIBRATION_LINES)), _CMP_LT_OQ));
    return _mm_cvttps_epi32(position);
}

// Converts points[0..3]; false, with nothing written, when any of them is to be removed.
template <int DegreeX, int DegreeZ>
YOXA_AVX2 inline bool ScaleFour(const ConversionSnapshot& s, const VectorFrame& v, STRUCT_POINT* points) {
    // (x, z) of points 0, 1 and of 2, 3; then all four columns c and rows r.
    __m128 p01 = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(&points[0].x));
    p01 = _mm_loadh_pi(p01, reinterpret_cast<const __m64*>(&points[1].x));
    __m128 p23 = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(&points[2].x));
    p23 = _mm_loadh_pi(p23, reinterpret_cast<const __m64*>(&points[3].x));
    // Example: p01 is (x0, z0, x1, z1) and p23 is (x2, z2, x3, z3). Selector 2,0,2,0 yields (x0,
    // x1, x2, x3) and 3,1,3,1 yields (z0, z1, z2, z3), reading the float after each x as its z.
    const __m128 c = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0));
    __m128 r = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1));
    // Not a number fails the first two; then the other two are the negations of the scalar removals.
    __m128 keep =
        _mm_and_ps(_mm_cmp_ps(r, _mm_setzero_ps(), _CMP_GE_OQ), _mm_cmp_ps(c, _mm_setzero_ps(), _CMP_GE_OQ));
    // For numbers, <= 2048 and < width are the exact negations of the scalar > 2048 and >= width
    // removals.
    keep = _mm_and_ps(keep, _mm_cmp_ps(_mm_add_ps(v.offsetY, r), _mm_set1_ps(2048.0f), _CMP_LE_OQ));
    keep = _mm_and_ps(keep, _mm_cmp_ps(_mm_add_ps(c, _mm_set1_ps(0.01f)), v.width, _CMP_LT_OQ));
    if (s.flipRows) {
        r = _mm_sub_ps(_mm_sub_ps(v.height, r), _mm_set1_ps(1.0f));
        // Same as FlipRow: height - r - 1, with negative results set to 0 by the blend.
        r = _mm_blendv_ps(r, _mm_setzero_ps(), _mm_cmp_ps(r, _mm_setzero_ps(), _CMP_LT_OQ));
    }
    const __m128 row = _mm_add_ps(v.offsetY, r);
    const __m128 column = _mm_add_ps(v.offsetX, c);
    __m128 rowInside, columnInside;
    const __m128i xLines = Lines(row, rowInside);
    const __m128i zLines = Lines(column, columnInside);
    keep = _mm_and_ps(keep, _mm_and_ps(rowInside, columnInside));
    // A single removal in the group sends the point at i to the scalar step, which keeps the
    // scalar order of removals.
    if (_mm_movemask_ps(keep) != 0xF) return false;

    __m128 x = Evaluate<DegreeX>(v.xRows, xLines, column);
    __m128 z = Evaluate<DegreeZ>(v.zRows, zLines, row);
    // Same mirroring as ToX and ToZ, on all four lanes at once.
    x = s.flipX ? _mm_sub_ps(v.flipX0, x) : _mm_sub_ps(x, v.flipX0);
    if (s.flipZ) z = _mm_sub_ps(v.flipZ0, z);
    // Interleaving restores (x, z) pairs: unpacklo gives (x0, z0, x1, z1) for points 0 and 1, and
    // unpackhi gives the pairs for points 2 and 3.
    const __m128 xz01 = _mm_unpacklo_ps(x, z), xz23 = _mm_unpackhi_ps(x, z);
    _mm_storel_pi(reinterpret_cast<__m64*>(&points[0].x), xz01);
    _mm_storeh_pi(reinterpret_cast<__m64*>(&points[1].x), xz01);
    _mm_storel_pi(reinterpret_cast<__m64*>(&points[2].x), xz23);
    _mm_storeh_pi(reinterpret_cast<__m64*>(&points[3].x), xz23);
    return true;
}

template <int DegreeX, int DegreeZ>
YOXA_AVX2 void ScaleBothAvx2(const ConversionSnapshot& s, float width, STRUCT_POINT* points, int* count) {
    const VectorFrame v{_mm_set1_ps(static_cast<float>(s.imageOffsetX)),
                        _mm_set1_ps(static_cast<float>(s.imageOffsetY)),
                        _mm_set1_ps(width),
                        _mm_set1_ps(s.flipX0),
                        _mm_set1_ps(s.flipZ0),
                        _mm_set1_ps(static_cast<float>(s.sensorHeight)),
                        s.x->CoefficientRows(),
                        s.z->CoefficientRows()};
    const Window w{static_cast<float>(s.imageOffsetX), static_cast<float>(s.imageOffsetY), width, s.x.get(),
                   s.z.get()};
    // Example: count 10. Group 0..3 converts and i becomes 4. If point 5 is outside, the scalar
    // step converts point 4, then removes point 5, moving point 9 into its place and leaving count
    // 9 with i at 5.
    for (int i = 0; i < *count;) {
        // With fewer than four points left, each goes through the scalar step.
        if (i + 4 <= *count && ScaleFour<DegreeX, DegreeZ>(s, v, points + i)) {
            i += 4;
        } else {
            ScaleBothStep<DegreeX, DegreeZ>(s, w, points, count, i);
        }
    }
}

using ScaleBothFunction = void (*)(const ConversionSnapshot&, float, STRUCT_POINT*, int*);

template <bool Vector, int DegreeX, int... DegreesZ>
constexpr std::array<ScaleBothFunction, sizeof...(DegreesZ)> ScaleBothRow(
    std::integer_sequence<int, DegreesZ...>) {
    if constexpr (Vector) {
        // DegreesZ + 1 maps array index 0..MAX-1 to degree 1..MAX, one instantiation per entry.
        return {&ScaleBothAvx2<DegreeX, DegreesZ + 1>...};
    } else {
        return {&ScaleBothFixed<DegreeX, DegreesZ + 1>...};
    }
}

template <bool Vector, int... DegreesX>
constexpr auto ScaleBothTable(std::integer_sequence<int, DegreesX...>) {
    // One row per X degree gives a MAX × MAX array indexed as [degreeX - 1][degreeZ - 1].
    return std::array{ScaleBothRow<Vector, DegreesX + 1>(
        std::make_integer_sequence<int, CALIBRATION_MAX_COEFFICIENTS>{})...};
}

// [degree of X - 1][degree of Z - 1]
constexpr auto kScaleBoth =
    ScaleBothTable<false>(std::make_integer_sequence<int, CALIBRATION_MAX_COEFFICIENTS>{});
constexpr auto kScaleBothAvx2 =
    ScaleBothTable<true>(std::make_integer_sequence<int, CALIBRATION_MAX_COEFFICIENTS>{});

}  // namespace

bool UnitConverter::VectorPathAvailable() {
    // The CPU check runs once; initialisation of a function-local static is thread-safe in C++.
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

void UnitConverter::ScaleToUm(const ConversionSnapshot& s, STRUCT_POINT* points, int* count) {
    ScaleToUm(s, points, count, VectorPathAvailable() ? ConversionPath::Vector : ConversionPath::Scalar);
}

void UnitConverter::ScaleToUm(const ConversionSnapshot& s, STRUCT_POINT* points, int* count,
                              ConversionPath path) {
    // Without both loaded tables, or with a null pointer, the points are left unchanged.
    if (!s.z || !s.x || !s.z->IsLoaded() || !s.x->IsLoaded() || points == nullptr || count == nullptr) return;
    const float width = static_cast<float>(s.Width());
    // A loaded table's degree is 1..CALIBRATION_MAX_COEFFICIENTS: every reader and SetDegree keep it there.
    const size_t degreeX = static_cast<size_t>(s.x->GetDegree());
    const size_t degreeZ = static_cast<size_t>(s.z->GetDegree());
    // A vector request falls back to scalar on a processor without AVX2, so AVX2 instances never
    // run there.
    const bool vector = path == ConversionPath::Vector && VectorPathAvailable();
    (vector ? kScaleBothAvx2 : kScaleBoth)[degreeX - 1][degreeZ - 1](s, width, points, count);
}

void UnitConverter::ScaleToUm(const ConversionSnapshot& s, STRUCT_POINT* points, int* count,
                              SENSOR_DIMENSION dimension) {
    if (points == nullptr || count == nullptr) return;
    // Z only: each point's x keeps its pixel column.
    if (dimension == SENSOR_DIMENSION_Z) {
        if (!s.z || !s.z->IsLoaded()) return;
        const float width = static_cast<float>(s.Width());
        for (int i = 0; i < *count;) {
            float z;
            if (!ConvertZOnly(s, width, points[i].x, points[i].z, &z)) {
                Remove(points, count, i);
                // continue without ++i handles the point just swapped into slot i.
                continue;
            }
            points[i].z = z;
            ++i;
        }
        return;
    }
    if (!s.x || !s.x->IsLoaded()) return;
    // X only: z keeps its pixel row, which is mirrored only for the table lookup.
    for (int i = 0; i < *count;) {
        const float r = FlipRow(s, points[i].z);
        const int xLine = TableLine(static_cast<float>(s.imageOffsetY) + r);
        const float column = static_cast<float>(s.imageOffsetX) + points[i].x;
        // A row outside the table has no lateral scale.
        if (xLine < 0 || !(column == column)) {
            Remove(points, count, i);
            continue;
        }
        points[i].x = ToX(s, xLine, column);
        ++i;
    }
}

void UnitConverter::ScaleToUm(int sensorType, STRUCT_POINT* points, int* count, CamProperties& camera) {
    ConversionSnapshot s = ConversionSnapshot::Take(camera);
    // The given sensorType replaces the camera's, which can change the window returned by Width.
    s.sensorType = sensorType;
    ScaleToUm(s, points, count);
}

void UnitConverter::ScaleToUm(int sensorType, STRUCT_POINT* points, int* count, SENSOR_DIMENSION dimension,
                              CamProperties& camera) {
    ConversionSnapshot s = ConversionSnapshot::Take(camera);
    s.sensorType = sensorType;
    ScaleToUm(s, points, count, dimension);
}

// ------------------------------------------------------------------ micrometres to pixels

struct PixelGridIndex {
    // Example: with 1000 rows, kBlockRows is 63 and the last block row holds 8 rows; kBlockColumns
    // truncates instead of rounding up.
    static constexpr int kBlock = 16;
    static constexpr int kBlockRows = (UnitConverter::kRows + kBlock - 1) / kBlock;
    static constexpr int kBlockColumns = UnitConverter::kColumns / kBlock;

    // What the index was built from.
    const CZCalibration* z = nullptr;
    const CZCalibration* x = nullptr;
    // Holding the tables alive keeps a newly loaded table from reusing an address and matching a
    // stale index.
    std::shared_ptr<const CZCalibration> keepZ, keepX;  // so that the addresses stay unique
    int sensorType, imageOffsetX, imageOffsetY, sensorHeight;
    bool flipRows, flipX, flipZ;
    float flipX0, flipZ0;

    struct Box {
        // The range of converted x and z over those pixels of one block that convert; empty when
        // none convert.
        float minX, maxX, minZ, maxZ;
        bool empty;
    };
    std::vector<Box> boxes;

    bool Matches(const ConversionSnapshot& s) const {
        // Compares every input that ConvertBoth and Width read, so any change of table or geometry
        // makes a cached index stale.
        return z == s.z.get() && x == s.x.get() && sensorType == s.sensorType &&
               imageOffsetX == s.imageOffsetX && imageOffsetY == s.imageOffsetY &&
               sensorHeight == s.sensorHeight && flipRows == s.flipRows && flipX == s.flipX &&
               flipZ == s.flipZ && flipX0 == s.flipX0 && flipZ0 == s.flipZ0;
    }
};

namespace {

double Distance(float px, float pz, float x, float z) {
    // Distance is computed in double from float coordinates.
    return std::hypot(static_cast<double>(px) - x, static_cast<double>(pz) - z);
}

std::shared_ptr<const PixelGridIndex> BuildIndex(const ConversionSnapshot& s) {
    // Converts every pixel of the kRows by kColumns grid once, so a build costs as much as one
    // exhaustive search; callers cache the result.
    auto index = std::make_shared<PixelGridIndex>();
    index->z = s.z.get();
    index->x = s.x.get();
    index->keepZ = s.z;
    index->keepX = s.x;
    index->sensorType = s.sensorType;
    index->imageOffsetX = s.imageOffsetX;
    index->imageOffsetY = s.imageOffsetY;
    index->sensorHeight = s.sensorHeight;
    index->flipRows = s.flipRows;
    index->flipX = s.flipX;
    index->flipZ = s.flipZ;
    index->flipX0 = s.flipX0;
    index->flipZ0 = s.flipZ0;
    const float width = static_cast<float>(s.Width());
    const float inf = std::numeric_limits<float>::infinity();
    // Boxes start inverted at ±infinity, so the first converted pixel sets all four bounds.
    index->boxes.assign(PixelGridIndex::kBlockRows * PixelGridIndex::kBlockColumns,
                        {inf, -inf, inf, -inf, true});
    for (int i = 0; i < UnitConverter::kRows; ++i) {
        // Points at the first box of the block row that holds pixel row i.
        PixelGridIndex::Box* row =
            &index->boxes[(i / PixelGridIndex::kBlock) * PixelGridIndex::kBlockColumns];
        for (int j = 0; j < UnitConverter::kColumns; ++j) {
            float x, z;
            if (!ConvertBoth(s, width, static_cast<float>(j), static_cast<float>(i), &x, &z)) continue;
            PixelGridIndex::Box& b = row[j / PixelGridIndex::kBlock];
            b.empty = false;
            b.minX = std::min(b.minX, x);
            b.maxX = std::max(b.maxX, x);
            b.minZ = std::min(b.minZ, z);
            b.maxZ = std::max(b.maxZ, z);
        }
    }
    return index;
}

struct Nearest {
    int i = -1, j = -1;
    float z = 0.0f;
    // Starts at the largest float, so any finite distance below it is taken.
    double distance = std::numeric_limits<float>::max();

    // Row-major order decides between equal distances, as a scan from the first row would.
    void Offer(int row, int column, double d, float convertedZ) {
        // Example: pixel (5, 9) offered after (7, 2) at the same distance wins, since row 5 comes
        // first in row-major order, as in the exhaustive scan. The i >= 0 test keeps a tie with
        // the starting value from counting.
        if (d < distance || (d == distance && i >= 0 && (row < i || (row == i && column < j)))) {
            distance = d;
            i = row;
            j = column;
            z = convertedZ;
        }
    }
};

// The fractional row from the two rows around the nearest pixel, and the absolute column.
bool Finish(const ConversionSnapshot& s, const Nearest& best, float target, float* x, float* z) {
    // No pixel converted, so there is nothing to return.
    if (best.i < 0) return false;
    const float width = static_cast<float>(s.Width());
    float ignore = 0.0f, zp = 0.0f, zn = 0.0f;
    const bool hasPrevious =
        ConvertBoth(s, width, static_cast<float>(best.j), static_cast<float>(best.i - 1), &ignore, &zp);
    const bool hasNext =
        ConvertBoth(s, width, static_cast<float>(best.j), static_cast<float>(best.i + 1), &ignore, &zn);
    // Only the row is interpolated; x becomes the whole absolute column imageOffsetX + j. Where a
    // neighbouring row does not convert, the integer row is kept.
    if (hasPrevious && hasNext) {
        if (zn == zp) return false;
        // Example: nearest row 100, zp 10 at row 99, zn 14 at row 101 and target 12 give fraction
        // 0.5, so 2 × 0.5 + 99 = 100. Equal zp and zn are refused because the fraction would
        // divide by zero.
        const double fraction = (static_cast<double>(target) - zp) / (static_cast<double>(zn) - zp);
        *z = static_cast<float>(2.0 * fraction) + static_cast<float>(best.i - 1);
    } else {
        *z = static_cast<float>(best.i);
    }
    *x = static_cast<float>(s.imageOffsetX + best.j);
    return true;
}

bool Usable(const ConversionSnapshot& s, const float* x, const float* z) {
    // Non-finite targets and missing or unloaded tables are refused before any search.
    return x != nullptr && z != nullptr && s.z && s.x && s.z->IsLoaded() && s.x->IsLoaded() &&
           std::isfinite(*x) && std::isfinite(*z);
}

}  // namespace

// Tests every pixel; the strict < keeps the first of equal distances in row-major order, which the
// indexed search reproduces.
bool UnitConverter::ConvertMicrometersToPixelsExhaustive(CamProperties& camera, float* x, float* z) {
    const ConversionSnapshot s = ConversionSnapshot::Take(camera);
    if (!Usable(s, x, z)) return false;
    const float width = static_cast<float>(s.Width());
    Nearest best;
    for (int i = 0; i < kRows; ++i) {
        for (int j = 0; j < kColumns; ++j) {
            float px, pz;
            if (!ConvertBoth(s, width, static_cast<float>(j), static_cast<float>(i), &px, &pz)) continue;
            const double d = Distance(px, pz, *x, *z);
            if (d < best.distance) {
                best.distance = d;
                best.i = i;
                best.j = j;
                best.z = pz;
            }
        }
    }
    return Finish(s, best, *z, x, z);
}

bool UnitConverter::ConvertMicrometersToPixels(CamProperties& camera, float* x, float* z) {
    const ConversionSnapshot s = ConversionSnapshot::Take(camera);
    if (!Usable(s, x, z)) return false;
    // The index is cached on the camera and rebuilt when any snapshot input differs; Set shares
    // the new one with later calls.
    std::shared_ptr<const PixelGridIndex> index = camera.pixelGridIndex.Get();
    if (!index || !index->Matches(s)) {
        index = BuildIndex(s);
        camera.pixelGridIndex.Set(index);
    }
    const float tx = *x, tz = *z;
    const float width = static_cast<float>(s.Width());
    // Squared lower bounds of the distance per block, from its bounding box.
    const int blocks = static_cast<int>(index->boxes.size());
    std::vector<std::pair<double, int>> bounds;
    bounds.reserve(static_cast<size_t>(blocks));
    int nearestBlock = -1;
    double nearestBound = std::numeric_limits<double>::infinity();
    for (int b = 0; b < blocks; ++b) {
        const PixelGridIndex::Box& box = index->boxes[static_cast<size_t>(b)];
        if (box.empty) continue;
        // dx is 0 when tx lies within the box's x range, otherwise the gap to the nearer edge, so
        // every pixel of the block is at least the square root of bound away.
        const double dx =
            std::max({0.0, static_cast<double>(box.minX) - tx, static_cast<double>(tx) - box.maxX});
        const double dz =
            std::max({0.0, static_cast<double>(box.minZ) - tz, static_cast<double>(tz) - box.maxZ});
        const double bound = dx * dx + dz * dz;
        bounds.emplace_back(bound, b);
        if (bound < nearestBound) {
            nearestBound = bound;
            nearestBlock = b;
        }
    }
    Nearest best;
    auto visit = [&](int b) {
        const int i0 = (b / PixelGridIndex::kBlockColumns) * PixelGridIndex::kBlock;
        const int j0 = (b % PixelGridIndex::kBlockColumns) * PixelGridIndex::kBlock;
        for (int i = i0; i < std::min(i0 + PixelGridIndex::kBlock, kRows); ++i) {
            for (int j = j0; j < j0 + PixelGridIndex::kBlock; ++j) {
                float px, pz;
                if (!ConvertBoth(s, width, static_cast<float>(j), static_cast<float>(i), &px, &pz)) continue;
                best.Offer(i, j, Distance(px, pz, tx, tz), pz);
            }
        }
    };
    // Visiting the block with the smallest bound first gives a best distance to prune the rest
    // with.
    if (nearestBlock >= 0) visit(nearestBlock);
    // A block can hold a nearer (or an equally near, earlier) pixel only when its bound does not exceed
    // the best distance; the margin covers the rounding of the bound and of hypot.
    auto limit = [&] {
        const double d = best.distance * (1.0 + 1e-9);
        // The tiny constant keeps blocks with bound 0 when the best distance is 0, so an equally
        // near earlier pixel can still win.
        return d * d + 1e-300;
    };
    std::vector<std::pair<double, int>> candidates;
    const double first = limit();
    // The first pass drops blocks that already exceed the limit set by the first block.
    for (const auto& entry : bounds) {
        if (entry.second != nearestBlock && entry.first <= first) candidates.push_back(entry);
    }
    // Sorted by ascending bound, so once one bound exceeds the limit all later ones do too; the
    // limit shrinks as nearer pixels are found.
    std::sort(candidates.begin(), candidates.end());
    for (const auto& [bound, b] : candidates) {
        if (bound > limit()) break;
        visit(b);
    }
    return Finish(s, best, tz, x, z);
}

bool UnitConverter::ConvertZToPixels(CamProperties& camera, int column, float* z) {
    const ConversionSnapshot s = ConversionSnapshot::Take(camera);
    // A missing Z table or a non-finite height gives false.
    if (z == nullptr || !s.z || !s.z->IsLoaded() || !std::isfinite(*z)) return false;
    const float width = static_cast<float>(s.Width());
    const float c = static_cast<float>(column);
    float p;
    // If row 0 fails, the column itself is outside the valid area and every row would fail too.
    if (!ConvertZOnly(s, width, c, 0.0f, &p)) return false;
    for (int i = 1; i < kRows; ++i) {
        float q;
        if (!ConvertZOnly(s, width, c, static_cast<float>(i), &q)) continue;
        const float h = *z;
        // The bracket is half-open in either order, so z may rise or fall with the row. For
        // example, p 10 at row 4, q 14 at row 5 and h 12 give 0.5 + 4 = 4.5.
        const bool inside = q > p ? (p <= h && h < q) : (q <= h && h < p);
        if (inside) {
            *z = (h - p) / (q - p) + static_cast<float>(i - 1);
            return true;
        }
        p = q;
    }
    // No adjacent pair of rows brackets the height.
    return false;
}

double UnitConverter::CalculateAverageXPixelSize(CamProperties& camera) {
    const ConversionSnapshot s = ConversionSnapshot::Take(camera);
    const int width = camera.imageWidth;
    const int height = camera.imageHeight;
    // width < 2 guards the division by width - 1.
    if (!s.z || !s.x || width < 2 || height <= 0) return 0.0;
    double sum = 0.0;
    const float w = static_cast<float>(s.Width());
    for (int j = 0; j < height; ++j) {
        float x0, z0, x1, z1;
        if (!ConvertBoth(s, w, 0.0f, static_cast<float>(j), &x0, &z0) ||
            !ConvertBoth(s, w, static_cast<float>(width - 1), static_cast<float>(j), &x1, &z1))
            continue;
        // Example: x0 -640, x1 640 and width 1281 give 1 per pixel. Rows that fail conversion add
        // nothing but still count in the divisor height.
        sum += std::fabs(x1 - x0) / (width - 1);
    }
    return sum / height;
}

double UnitConverter::CalculateAverageZPixelSize(CamProperties& camera) {
    const ConversionSnapshot s = ConversionSnapshot::Take(camera);
    const int width = camera.imageWidth;
    const int height = camera.imageHeight;
    const int offset = camera.lastOffsetY;
    if (!s.z || !s.x || width <= 0 || height <= 0) return 0.0;
    double sum = 0.0;
    const float w = static_cast<float>(s.Width());
    for (int j = 0; j < width; ++j) {
        float x0, z0, x1, z1;
        // Compares rows lastOffsetY and lastOffsetY + height; columns that fail still count in the
        // divisor width.
        if (!ConvertBoth(s, w, static_cast<float>(j), static_cast<float>(offset), &x0, &z0) ||
            !ConvertBoth(s, w, static_cast<float>(j), static_cast<float>(offset + height), &x1, &z1))
            continue;
        sum += std::fabs(z1 - z0) / height;
    }
    return sum / width;
}

// ------------------------------------------------------------------ per-frame steps

void UnitConverter::CorrectIntensities(CamProperties& camera, STRUCT_POINT* points, int count) {
    // No change when correction is off, points are null, or no valid intensity calibration is
    // loaded.
    if (!camera.intensity_correction_enable || points == nullptr) return;
    const std::shared_ptr<const EvaluateIntensity> evaluator = camera.intensityCalibration.Get();
    if (!evaluator || !evaluator->IsValid()) return;
    evaluator->Apply(points, count, camera.dualIntensity);
}

void UnitConverter::ScaleFrame(CamProperties& camera, STRUCT_POINT* points, int* count) {
    const int y = camera.peak_y_unit;
    const int x = camera.peak_x_unit;
    // Only a unit value of 1 on an axis asks for conversion; with neither, the frame is left
    // untouched, drift included.
    if (y != 1 && x != 1) return;
    const ConversionSnapshot s = ConversionSnapshot::Take(camera);
    const bool zLoaded = s.z && s.z->IsLoaded();
    const bool xLoaded = s.x && s.x->IsLoaded();
    // Each axis is converted only when its table is loaded; if both axes are requested but one
    // table is missing, no position branch runs.
    if (y == 1 && x == 1 && zLoaded && xLoaded) {
        ScaleToUm(s, points, count);
    } else if (y == 1 && x != 1 && zLoaded) {
        ScaleToUm(s, points, count, SENSOR_DIMENSION_Z);
    } else if (y != 1 && x == 1 && xLoaded) {
        ScaleToUm(s, points, count, SENSOR_DIMENSION_X);
    }
    // Drift needs only the height unit and the Z table, and uses the count left after removals.
    if (y == 1 && zLoaded) SubtractDrift(camera, points, *count);
}

// Heights in micrometres lose the drift of the sensor's temperature once the reader has a temperature.
void UnitConverter::SubtractDrift(const CamProperties& camera, STRUCT_POINT* points, int count) {
    const std::shared_ptr<const TemperatureReader> reader = camera.temperatureReader.Get();
    double drift = 0.0;
    // No reader, an invalid model, no reading yet or a zero drift leave the heights as they are.
    if (!reader || !reader->Model().IsValid() || !reader->GetDrift(drift) || drift == 0.0) return;
    // A mirrored height axis turns the offset around.
    const float d = static_cast<float>(camera.flip_z_enabled ? -drift : drift);
    for (int i = 0; i < count; ++i) points[i].z -= d;
}

bool UnitConverter::FrameStepsActive(const CamProperties& camera) {
    // True when either unit is 1 or correction is on with a calibration loaded; the position
    // tables are not checked, so it can be true when ScaleFrame then changes nothing.
    return camera.peak_y_unit == 1 || camera.peak_x_unit == 1 ||
           (camera.intensity_correction_enable && camera.intensityCalibration.Loaded());
}
