/*
 * Reads the binary compensation model and applies it in place to height data, along a line (X),
 * across the rows of a batch (Y) and as an intensity-proportional offset. Parse checks a magic
 * word, the sensor type and a 32-byte identifier, then ReadBlock reads the X block and the Y
 * block. Each block holds a clamping range per entry, a scale, the k1 and k2 tables of one
 * n-coefficient row per entry, and an optional offset table. Read sets fileName only after a
 * successful parse, and IsValid rests on that. Compensation first classifies each point's
 * intensity neighbourhood and clears isolated edges. It then adds the normalised intensity step
 * times k1 (dark to bright) or k2 (bright to dark) at the point's height, and clears or bridges
 * points whose correction exceeds the threshold.
 */
#include "calibration/ZCompensation.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "calibration/ByteCursor.h"
#include "calibration/FileIo.h"
#include "procedures/StringHelpers.h"

namespace {

// One direction's block. An end of file where the block would start is an empty block; after the
// coefficient rows it means no offset table.
bool ReadBlock(ByteCursor& in, ZCompensation::Data* data) {
    ZCompensation::Data block;
    uint64_t n = 0;
    // An empty block keeps the defaults: entries 0, scale 1 and no tables.
    if (in.AtEnd()) {
        *data = block;
        return true;
    }
    if (!in.Read(&block.entries)) return false;
    if (block.entries == 0) {
        *data = block;
        return true;
    }
    // kMaxEntries bounds the count before it sizes anything.
    if (block.entries > ZCompensation::kMaxEntries) return false;
    // Ranges (8 bytes each), the scale and n must be there before anything is allocated.
    if (in.Left() / 8 < block.entries) return false;
    block.ranges.reserve(block.entries);
    for (uint64_t i = 0; i < block.entries; ++i) {
        float lo = 0, hi = 0;
        // The length check above guarantees these 8 bytes for every entry.
        in.Read(&lo);
        in.Read(&hi);
        // An unordered or non-numeric range would clamp every height to nonsense.
        if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) return false;
        block.ranges.emplace_back(lo, hi);
    }
    if (!in.Read(&block.scale) || !std::isfinite(block.scale) || block.scale == 0.0) return false;
    // At least one coefficient is required: Evaluate starts from c[coefficientCount - 1].
    if (!in.Read(&n) || n < 1 || n > ZCompensation::kMaxCoefficients) return false;
    block.coefficientCount = n;
    // Each table holds entries rows of n coefficients; row e starts at e * n.
    const size_t rowCount = static_cast<size_t>(block.entries) * static_cast<size_t>(n);
    // Both k1 and k2 must fit in what is left, checked by division so nothing is multiplied first.
    // Example: 1280 entries of 4 coefficients give 5120 per table, needing 81920 bytes.
    if (in.Left() / sizeof(double) / 2 < rowCount) return false;
    block.k1.resize(rowCount);
    block.k2.resize(rowCount);
    std::vector<double> row;
    // The file interleaves the rows: entry e's k1 row, then its k2 row.
    for (uint64_t e = 0; e < block.entries; ++e) {
        if (!in.ReadDoubles(&row, n)) return false;
        std::memcpy(block.k1.data() + e * n, row.data(), n * sizeof(double));
        if (!in.ReadDoubles(&row, n)) return false;
        std::memcpy(block.k2.data() + e * n, row.data(), n * sizeof(double));
    }
    uint64_t m = 0;
    // When no count follows, or the count is 0, the block has no offset table.
    if (in.Read(&m)) {
        // The offsets are looked up per entry: a table of another length cannot be used.
        if (m != 0 && m != block.entries) return false;
        // The offsets use the k1 layout: rowCount values, n per entry.
        if (m != 0 && !in.ReadDoubles(&block.offsets, rowCount)) return false;
    }
    *data = std::move(block);
    return true;
}

// NaN compares false and so counts as invalid.
bool ValidIntensity(float v) {
    return v >= ZCompensation::kMinIntensity;
}

// The normalised contrast, between -1 and 1 for positive intensities. Example: before 100, after
// 300 gives 200 / 400 = 0.5. Callers pass values already checked against kMinIntensity, so the
// denominator is at least 0.2.
double Step(float before, float after) {
    return (static_cast<double>(after) - before) / (static_cast<double>(after) + before);
}

bool IsEdge(ZCompensation::GradientType g) {
    return g == ZCompensation::BrightToDark || g == ZCompensation::DarkToBright;
}

}  // namespace

// The result of Read is dropped; IsValid tells the caller whether it succeeded.
ZCompensation::ZCompensation(const std::string& path, int* type, char* identifier) {
    Read(path, type, identifier);
}

bool ZCompensation::Read(const std::string& path, const int* type, const char* identifier) {
    std::string content, error;
    // Files larger than kMaxFileSize are refused here.
    if (ReadWholeFile(path, kMaxFileSize, &content, &error) != ReadResult::kOk) return false;
    if (!Parse(reinterpret_cast<const unsigned char*>(content.data()), content.size(), type, identifier))
        return false;
    // On failure fileName and the model keep their previous values.
    fileName = path;
    return !fileName.empty();
}

bool ZCompensation::Parse(const unsigned char* data, size_t size, const int* type, const char* identifier) {
    ByteCursor in(data, size);
    uint64_t magic = 0;
    if (!in.Read(&magic) || magic != QVSDK::Z_COMPENSATION_BINARY_VER1) return false;
    int64_t storedType = 0;
    if (!in.Read(&storedType)) return false;
    // A null type skips this check; the identifier below works the same way.
    if (type != nullptr && static_cast<int64_t>(*type) != storedType) return false;
    // The 33rd byte stays zero, so stored is terminated even when all 32 bytes are non-zero.
    char stored[33] = {};
    for (int i = 0; i < 32; ++i) {
        if (!in.Read(&stored[i])) return false;
    }
    if (identifier != nullptr && StringCompare(identifier, stored) != 0) return false;
    Data x, y;
    // Both blocks are read into locals, X first, and the members are replaced only when both are
    // accepted.
    if (!ReadBlock(in, &x) || !ReadBlock(in, &y)) return false;
    xData = std::move(x);
    yData = std::move(y);
    sensorType = storedType;
    return true;
}

// Clamps z into the entry's range, then runs Horner's rule from the highest coefficient. Example:
// c = {1, 2, 3} at z = 2 gives 3·2+2 = 8, then 8·2+1 = 17. With range [0, 1], z is clamped to 1
// and the result is 6.
double ZCompensation::Data::Evaluate(const double* table, size_t entry, double z) const {
    if (entry >= entries || table == nullptr) return 0.0;
    const auto& range = ranges[entry];
    z = z < range.first ? range.first : (z > range.second ? range.second : z);
    const double* c = table + entry * coefficientCount;
    double result = c[coefficientCount - 1];
    // i-- > 0 steps from coefficientCount - 2 down to 0 without unsigned wrap-around; with one
    // coefficient the loop does not run.
    for (size_t i = coefficientCount - 1; i-- > 0;) result = result * z + c[i];
    return result;
}

// Columns past the table reuse the last entry. Example: with 1000 entries, column 1500 maps to
// 999.
size_t ZCompensation::Data::CalculateIndexInCalibration(size_t column) const {
    if (entries == 0) return 0;
    return column < entries ? column : static_cast<size_t>(entries - 1);
}

// An interior pixel is an edge when its intensity sits between its neighbours at ±1, and also at
// ±2 where those exist. Otherwise it is Flat, or None when any of the three values is invalid.
// Example: 10, 20, 30, 40, 50 at i = 2 gives DarkToBright.
void ZCompensation::CalculateGradientsX(const float* I, int width, GradientType* out) {
    if (width <= 0) return;
    // Widths 1 and 2 have no interior pixel, so every pixel is None.
    if (width < 3) {
        for (int i = 0; i < width; ++i) out[i] = None;
        return;
    }
    for (int i = 1; i <= width - 2; ++i) {
        if (!ValidIntensity(I[i]) || !ValidIntensity(I[i - 1]) || !ValidIntensity(I[i + 1])) {
            out[i] = None;
            continue;
        }
        const bool wide = i >= 2 && i < width - 2;
        if (I[i + 1] - I[i - 1] > 0) {
            const bool rising =
                I[i - 1] <= I[i] && I[i] <= I[i + 1] && (!wide || (I[i - 2] <= I[i] && I[i] <= I[i + 2]));
            out[i] = rising ? DarkToBright : Flat;
        } else {
            const bool falling =
                I[i + 1] <= I[i] && I[i] <= I[i - 1] && (!wide || (I[i + 2] <= I[i] && I[i] <= I[i - 2]));
            out[i] = falling ? BrightToDark : Flat;
        }
    }
    // The end pixels were not classified and take their neighbour's class, before the filter runs.
    out[0] = out[1];
    out[width - 1] = out[width - 2];
    FilterGradients(out, width);
}

// Strict comparisons, unlike the X test. Only the three middle rows are checked for valid
// intensity; a and e only have to lie beyond c. Example: 10, 20, 30, 40, 50 gives DarkToBright.
ZCompensation::GradientType ZCompensation::ClassifyY(float a, float b, float c, float d, float e) {
    if (!ValidIntensity(c) || !ValidIntensity(b) || !ValidIntensity(d)) return None;
    if (d - b > 0) return (c > a && c > b && d > c && e > c) ? DarkToBright : Flat;
    return (c < a && c < b && d < c && e < c) ? BrightToDark : Flat;
}

void ZCompensation::CalculateGradientsY(GradientType* out, int width, const float* r0, const float* r1,
                                        const float* r2, const float* r3, const float* r4) {
    // Each column is classified alone; r0..r4 are the rows around the centre r2 that the caller
    // picked.
    for (int k = 0; k < width; ++k) out[k] = ClassifyY(r0[k], r1[k], r2[k], r3[k], r4[k]);
    FilterGradients(out, width);
}

void ZCompensation::FilterGradients(GradientType* g, int width) {
    // An isolated edge is noise; its neighbours are non-edges, so clearing it in place changes no
    // other decision.
    for (int i = 0; i < width; ++i) {
        if (!IsEdge(g[i])) continue;
        const bool before = i > 0 && IsEdge(g[i - 1]);
        const bool after = i + 1 < width && IsEdge(g[i + 1]);
        // Example: Flat, DarkToBright, Flat becomes three Flat. DarkToBright next to BrightToDark
        // stays, since any two edge kinds count as neighbours.
        if (!before && !after) g[i] = Flat;
    }
}

bool ZCompensation::CompensateXDirection(float* z, const float* I, int width, double threshold, double b2d,
                                         double d2b, bool interpolate, GradientType* gradients) const {
    if (!IsValid()) return false;
    // Both multipliers near zero leave z untouched and count as success, even before the pointers
    // are checked.
    if (std::fabs(b2d) < 0.01 && std::fabs(d2b) < 0.01) return true;
    if (z == nullptr || I == nullptr || gradients == nullptr || width < 0) return false;
    // The entry index is the column itself, so the table must cover the whole line.
    if (xData.entries < static_cast<uint64_t>(width)) return false;
    if (width < 3) return true;
    CalculateGradientsX(I, width, gradients);
    // A threshold of 0.0001 or less turns the outlier rule off.
    const bool limited = threshold > 0.0001;
    // pending is the last good column before an outlier, where a later linear bridge starts; skip
    // counts the columns still to clear after an outlier; g lives across iterations.
    int pending = -1;
    int skip = 0;
    double g = 0.0;
    auto valid = [&](int c) { return c >= 0 && c < width && !IsMissing(z[c]); };
    for (int v = 0; v < width; ++v) {
        // Visit order 1, 0, 2, 3, ...: the first column borrows the correction of the second.
        const int i = v == 0 ? 1 : (v == 1 ? 0 : v);
        if (gradients[i] == None) {
            pending = -1;
            continue;
        }
        // The end columns keep g from the previous visit: column 0 takes column 1's correction,
        // and column width-1 takes that of width-2.
        if (i != 0 && i != width - 1) {
            g = 0.0;
            if (!IsMissing(z[i]) && gradients[i] != Flat) {
                const double d = Step(I[i - 1], I[i + 1]);
                // Example: I[i-1] = 100 and I[i+1] = 300 give d = 0.5; with k1(z) = 4 and d2b = 1,
                // g = 2.
                g = gradients[i] == DarkToBright ? d * xData.EvaluateK1(i, z[i]) * d2b
                                                 : d * xData.EvaluateK2(i, z[i]) * b2d;
            }
        }
        if (limited && std::fabs(g) > threshold) {
            // With interpolation and no bridge open, the start is i-2, or i-1 when i-2 is missing.
            // Otherwise columns i-1 and i-2 are cleared. Either way column i and the next two
            // become missing.
            if (interpolate && pending < 0) {
                if (valid(i - 1)) pending = valid(i - 2) ? i - 2 : i - 1;
            } else {
                if (i - 1 >= 0) z[i - 1] = kMissing;
                if (i - 2 >= 0) z[i - 2] = kMissing;
            }
            z[i] = kMissing;
            skip = 2;
        } else if (skip > 0) {
            z[i] = kMissing;
            --skip;
        } else {
            if (!IsMissing(z[i])) {
                z[i] = static_cast<float>(z[i] + g);
                // Example: pending 3 at z 10 and i = 7 at z 18 give column 5 the value 10 + 8·2/4
                // = 14.
                if (interpolate && pending >= 0 && pending < i && valid(pending)) {
                    const double z0 = z[pending], z1 = z[i];
                    for (int c = pending + 1; c < i; ++c)
                        z[c] = static_cast<float>(z0 + (z1 - z0) * (c - pending) / (i - pending));
                }
            }
            // Any column that is not an outlier ends the bridge, even a missing one.
            pending = -1;
        }
    }
    return true;
}

// Row-major batch of width values per row. Each valid height loses its intensity times the offset
// polynomial of its column's entry at that height. Example: intensity 200 and offset 0.01 subtract
// 2.
bool ZCompensation::CompensateBatchZUsingIntensity(float* z, const float* I, int width, int height,
                                                   bool useXData) const {
    const Data& model = useXData ? xData : yData;
    if (z == nullptr || I == nullptr || width < 0 || height < 0) return false;
    // Every column needs its own row of the table.
    if (model.entries < static_cast<uint64_t>(width) || !model.HasOffsets()) return false;
    for (int r = 0; r < height; ++r) {
        float* zr = z + static_cast<size_t>(r) * width;
        const float* ir = I + static_cast<size_t>(r) * width;
        for (int c = 0; c < width; ++c) {
            if (IsMissing(zr[c])) continue;
            zr[c] = static_cast<float>(zr[c] - ir[c] * model.EvaluateOffset(c, zr[c]));
        }
    }
    return true;
}

// Corrects each row j from 1 to height-2 using the encoder travel between rows j-1 and j+1 and the
// intensities of rows j-2..j+2. Outlier and bridge state is kept per column down the rows.
bool ZCompensation::CompensateBuffer(float* z, const float* I, const HEADER* headers, double step,
                                     size_t offset, size_t width, size_t stride, size_t height, double pulse,
                                     double threshold, int direction, double b2d, double d2b,
                                     bool interpolate) const {
    (void)step;
    if (std::fabs(b2d) < 0.01 && std::fabs(d2b) < 0.01) return true;
    constexpr size_t kLimit = static_cast<size_t>(std::numeric_limits<int32_t>::max());
    // Sizes that came from negative integers, or rows that overlap, cannot describe a buffer.
    if (z == nullptr || I == nullptr || headers == nullptr) return false;
    if (width == 0 || width > kLimit || stride > kLimit || height > kLimit || offset > kLimit) return false;
    if (stride < width) return false;
    // At least four rows are needed; a NaN pulse fails the comparison and is refused.
    if (height <= 3 || !(std::fabs(pulse) >= 1.0) || !IsValid() || yData.entries == 0) return false;
    // Here any threshold above DBL_EPSILON enables the outlier rule.
    const bool limited = threshold > DBL_EPSILON;
    std::vector<GradientType> gradients(width);
    std::vector<int64_t> pending(width, -1);
    std::vector<int> skip(width, 0);
    auto zAt = [&](size_t row) { return z + offset + row * stride; };
    auto iAt = [&](size_t row) { return I + offset + row * stride; };
    for (size_t j = 1; j + 1 < height; ++j) {
        // In 64 bits: encoder counts wrap freely in 32.
        const int64_t diff = int64_t{headers[j + 1].encoder} - int64_t{headers[j - 1].encoder};
        // Rows with no travel, or more than 30 counts, are left uncorrected and keep their
        // columns' state.
        if (diff == 0 || diff > 30 || diff < -30) continue;
        // Example: diff 8 with pulse 2 gives t = 4. Since diff is non-zero and |pulse| ≥ 1, |t| is
        // at least 0.25.
        double t = static_cast<double>(diff) * pulse / 4.0;
        if (direction == 1) t = -t;
        // At the first row a falls back to b (row 0); at the last row e falls back to d.
        size_t a = j >= 2 ? j - 2 : j - 1, b = j - 1, d = j + 1, e = j + 2 < height ? j + 2 : j + 1;
        // For large positive travel the outer rows repeat the inner ones, so ClassifyY compares
        // only three distinct rows.
        if (t > 15) {
            a = b;
            e = d;
        }
        CalculateGradientsY(gradients.data(), static_cast<int>(width), iAt(a), iAt(b), iAt(j), iAt(d),
                            iAt(e));
        float* zj = zAt(j);
        const float* ib = iAt(b);
        const float* id = iAt(d);
        for (size_t k = 0; k < width; ++k) {
            if (IsMissing(zj[k])) {
                pending[k] = -1;
                continue;
            }
            double g = 0.0;
            if (IsEdge(gradients[k])) {
                // Unlike the X direction, columns past the table reuse its last entry.
                const size_t entry = yData.CalculateIndexInCalibration(k);
                // Larger travel between rows gives a smaller correction. Example: step 0.5 at t =
                // 4 gives 0.125.
                const double dd = Step(ib[k], id[k]) / t;
                g = gradients[k] == DarkToBright ? dd * yData.EvaluateK1(entry, zj[k]) * d2b
                                                 : dd * yData.EvaluateK2(entry, zj[k]) * b2d;
            }
            auto validRow = [&](int64_t r) { return r >= 0 && !IsMissing(zAt(static_cast<size_t>(r))[k]); };
            const int64_t jj = static_cast<int64_t>(j);
            if (limited && std::fabs(g) > threshold) {
                if (interpolate) {
                    // The bridge start reaches back three rows for |t| < 10, otherwise two,
                    // stopping at the first missing row.
                    if (pending[k] < 0 && validRow(jj - 1)) {
                        pending[k] = jj - 1;
                        if (validRow(jj - 2)) {
                            pending[k] = jj - 2;
                            if (std::fabs(t) < 10 && validRow(jj - 3)) pending[k] = jj - 3;
                        }
                    }
                } else {
                    // Without interpolation the same rows are cleared instead. With interpolation
                    // and a bridge already open, earlier rows stay.
                    for (int64_t r = jj - 1; r >= jj - (std::fabs(t) < 10 ? 3 : 2) && r >= 0; --r)
                        zAt(static_cast<size_t>(r))[k] = kMissing;
                }
                zj[k] = kMissing;
                skip[k] = 2;
            } else if (skip[k] > 0) {
                zj[k] = kMissing;
                --skip[k];
            } else {
                zj[k] = static_cast<float>(zj[k] + g);
                // Rows 0 and height-1 are never the centre row, so they take the correction of
                // rows 1 and height-2.
                if (j == 1 && !IsMissing(zAt(0)[k])) zAt(0)[k] = static_cast<float>(zAt(0)[k] + g);
                if (j == height - 2 && !IsMissing(zAt(height - 1)[k]))
                    zAt(height - 1)[k] = static_cast<float>(zAt(height - 1)[k] + g);
                const int64_t s = pending[k];
                if (interpolate && s >= 0 && validRow(s)) {
                    const double z0 = zAt(static_cast<size_t>(s))[k], z1 = zj[k];
                    for (int64_t r = s + 1; r < jj; ++r)
                        zAt(static_cast<size_t>(r))[k] =
                            static_cast<float>(z0 + (z1 - z0) * (r - s) / (jj - s));
                }
                pending[k] = -1;
            }
        }
    }
    return true;
}
