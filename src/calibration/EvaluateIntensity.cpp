/*
 * Reads a binary intensity calibration and turns its per-column polynomials into a table of
 * multiplicative factors for measured points. The constructor goes through
 * ReadIntensityCalibration, which loads the file within kMaxFileSize and passes the bytes to
 * Parse. Parse checks the header fields in file order through ByteCursor, then assigns the
 * polynomials and builds the table with CreateLUT. FactorAt and Apply read the table directly, so
 * they need a read that succeeded.
 */
#include "calibration/EvaluateIntensity.h"

#include <cmath>
#include <cstring>

#include "calibration/ByteCursor.h"
#include "calibration/FileIo.h"
#include "logging/Log.h"
#include "procedures/StringHelpers.h"

namespace {}  // namespace

EvaluateIntensity::EvaluateIntensity(const std::string& path, int* sensorType, char* identifier) {
    // On failure, the polynomial, table and size are reset, so nothing from a refused file
    // survives.
    if (!ReadIntensityCalibration(path, sensorType, identifier)) {
        polynomial = EvaluatePolynomial();
        lut.reset();
        lutWidth = lutHeight = 0;
    }
}

bool EvaluateIntensity::ReadIntensityCalibration(const std::string& path, const int* sensorType,
                                                 const char* identifier) {
    std::string content, error;
    if (ReadWholeFile(path, kMaxFileSize, &content, &error) != ReadResult::kOk) return false;
    if (!Parse(reinterpret_cast<const unsigned char*>(content.data()), content.size(), sensorType,
               identifier))
        return false;
    polynomial.fileName = path;
    return true;
}

bool EvaluateIntensity::Parse(const unsigned char* data, size_t size, const int* sensorType,
                              const char* identifier) {
    ByteCursor in(data, size);
    uint64_t magic = 0;
    // The magic selects the layout: VER2 adds a column offset and a target intensity after the
    // pulse width.
    if (!in.Read(&magic) || (magic != INTENSITY_BINARY_VER1 && magic != INTENSITY_BINARY_VER2)) return false;
    int32_t type = 0;
    if (!in.Read(&type)) return false;
    // A null sensorType or identifier skips its check.
    if (sensorType != nullptr && *sensorType != type) return false;
    char stored[32];
    if (!in.Read(stored, sizeof stored)) return false;
    // The identifier is a terminated text within its 32 bytes.
    if (std::memchr(stored, '\0', sizeof stored) == nullptr) return false;
    if (identifier != nullptr && StringCompare(identifier, stored) != 0) return false;
    int32_t width = 0, height = 0, rowOffset = 0, filterLength = 0;
    float pulseWidth = 0;
    if (!in.Read(&width) || !in.Read(&height) || !in.Read(&rowOffset) || !in.Read(&filterLength) ||
        !in.Read(&pulseWidth))
        return false;
    int32_t columns = 0;
    double target = 1.0;
    if (magic == INTENSITY_BINARY_VER2) {
        if (!in.Read(&columns) || !in.Read(&target)) return false;
        if (!std::isfinite(target) || target <= 0.0) return false;
    }
    int32_t n = 0, m = 0;
    if (!in.Read(&n) || !in.Read(&m)) return false;
    if (width <= 0 || height <= 0 || width > kMaxLutSide || height > kMaxLutSide) return false;
    // These limits cap the coefficient count at 4096·32 = 131072 doubles, about 1 MiB, so the
    // product below cannot overflow.
    if (n <= 0 || m <= 0 || n > kMaxCoefficients || m > kMaxPolynomials) return false;
    // Every covered column needs its polynomial.
    if (width > m) return false;
    const size_t count = static_cast<size_t>(m) * static_cast<size_t>(n);
    // Dividing the remaining bytes avoids multiplying count. Bytes after the coefficients are
    // ignored.
    if (in.Left() / sizeof(double) < count) return false;
    auto values = std::make_unique<double[]>(count);
    std::memcpy(values.get(), in.Here(), count * sizeof(double));
    for (size_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) return false;
    }
    // The polynomials must be in place before CreateLUT, which checks their row count and
    // evaluates them.
    polynomial.Assign(std::move(values), m, n);
    fileSensorType = type;
    columnOffset = columns;
    targetIntensity = target;
    CreateLUT(width, height, rowOffset);
    return true;
}

void EvaluateIntensity::CreateLUT(int width, int height, int rowOffset) {
    if (width <= 0 || height <= 0 || width > polynomial.Rows()) return;
    lut = std::make_unique<float[]>(static_cast<size_t>(width) * height);
    lutWidth = width;
    lutHeight = height;
    lutRowOffset = rowOffset;
    unusableFactors = 0;
    // Example: with target 1.0 the reference is 127, so a value of 63.5 gives a factor of 2.0. A
    // value of 0 or below gives factor 0, which counts as unusable and is stored as 1.
    const double reference = 127.0 * targetIntensity;
    for (int c = 0; c < width; ++c) {
        for (int r = 0; r < height; ++r) {
            const double value = polynomial.Calculate(c, static_cast<double>(r) + rowOffset);
            // A target that gave no light here says nothing about the pixel: leave its intensity.
            const float factor = value > 0.0 ? static_cast<float>(reference / value) : 0.0f;
            const bool usable = std::isfinite(value) && std::isfinite(factor) && factor > 0.0f;
            if (!usable) ++unusableFactors;
            // The table is stored row by row, width entries per row. Table row r stands for sensor
            // row r + rowOffset.
            lut[static_cast<size_t>(r) * width + c] = usable ? factor : 1.0f;
        }
    }
    if (unusableFactors > 0) {
        YLOG(WARNING) << "Intensity calibration " << polynomial.fileName << ": " << unusableFactors
                      << " pixels without a positive reference intensity use factor 1";
    }
}

float EvaluateIntensity::FactorAt(float column, float row) const {
    // Truncation toward zero; positions far beyond the table clamp to its edges, non-numbers to 0.
    auto whole = [](float v) {
        // Bounding the value before the cast keeps it within int range; v == v is false only for
        // NaN.
        if (v >= 1e7f) return 10000000;
        if (v <= -1e7f) return -10000000;
        return v == v ? static_cast<int>(v) : 0;
    };
    return CalculateUsingLUT(whole(column), whole(row));
}

void EvaluateIntensity::Apply(STRUCT_POINT* points, int count, bool dual) const {
    const float* table = lut.get();
    // These edges assume a built table at least one pixel each way.
    const float lastColumn = static_cast<float>(lutWidth - 1);
    const float lastRow = static_cast<float>(lutHeight - 1);
    const float offset = static_cast<float>(lutRowOffset);
    for (int i = 0; i < count; ++i) {
        // Clamped in floating point (a non-number goes to 0), then truncated: the same pixel as
        // CalculateUsingLUT of the truncated position, since both clamp negative rows to the first.
        float c = points[i].x > 0.0f ? points[i].x : 0.0f;
        c = c < lastColumn ? c : lastColumn;
        // Example: with row offset 100, z 250.7 becomes 150.7, which truncates to row 150. z 50
        // becomes -50, which clamps to row 0. Both comparisons are false for NaN, so NaN lands on
        // row 0.
        float r = points[i].z - offset;
        r = r > 0.0f ? r : 0.0f;
        r = r < lastRow ? r : lastRow;
        const float factor = table[static_cast<size_t>(r) * lutWidth + static_cast<size_t>(c)];
        points[i].intensity *= factor;
        if (dual) {
            float second;
            // The second intensity is kept as a float's bytes in extra; memcpy reads and writes
            // them without casting the pointer.
            std::memcpy(&second, &points[i].extra, sizeof second);
            second *= factor;
            std::memcpy(&points[i].extra, &second, sizeof second);
        }
    }
}
