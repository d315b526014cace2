// Intensity calibration: per column a polynomial of the row giving the intensity a reference target
// produces there, turned into a look-up table of correction factors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "calibration/EvaluatePolynomial.h"
#include "yoxa/yoxa.h"

constexpr uint64_t INTENSITY_BINARY_VER1 = 0x558998AEAB22ull;
constexpr uint64_t INTENSITY_BINARY_VER2 = 0x558998AEAB23ull;

class EvaluateIntensity {
public:
    // Limits of the reader: the look-up table and the polynomials stay within sensor sizes.
    static constexpr int kMaxLutSide = 4096;
    static constexpr int kMaxPolynomials = 4096;
    static constexpr int kMaxCoefficients = 32;
    static constexpr int64_t kMaxFileSize = 8 * 1024 * 1024;

    EvaluateIntensity() = default;
    // Reads the file; on failure polynomial.IsValid() is false. sensorType and identifier, when given,
    // must match the file's.
    EvaluateIntensity(const std::string& path, int* sensorType, char* identifier);

    bool ReadIntensityCalibration(const std::string& path, const int* sensorType, const char* identifier);
    // Parses the file content (the reader without the file).
    bool Parse(const unsigned char* data, size_t size, const int* sensorType, const char* identifier);
    void CreateLUT(int width, int height, int rowOffset);

    float CalculateUsingLUT(int column, int row) const {
        // In 64 bits: the row offset is whatever the file says.
        int64_t r = int64_t{row} - lutRowOffset;
        r = r < 0 ? 0 : (r >= lutHeight ? lutHeight - 1 : r);
        column = column < 0 ? 0 : (column >= lutWidth ? lutWidth - 1 : column);
        return lut[static_cast<size_t>(r) * lutWidth + column];
    }
    // The factor of a point at a (fractional) pixel position: the position truncated toward zero.
    float FactorAt(float column, float row) const;
    // Multiplies the intensity of every point (and the second intensity in extra when dual) by the
    // factor of its pixel (x the column, z the row).
    void Apply(STRUCT_POINT* points, int count, bool dual) const;

    bool IsValid() const { return polynomial.IsValid() && lut != nullptr; }
    int LutWidth() const { return lutWidth; }
    int LutHeight() const { return lutHeight; }
    int LutRowOffset() const { return lutRowOffset; }
    int ColumnOffset() const { return columnOffset; }
    double TargetIntensity() const { return targetIntensity; }
    int FileSensorType() const { return fileSensorType; }
    // Covered pixels whose polynomial gave no usable factor (they use 1).
    int UnusableFactors() const { return unusableFactors; }

    EvaluatePolynomial polynomial;

private:
    std::unique_ptr<float[]> lut;
    int32_t lutWidth = 0;
    int32_t lutHeight = 0;
    int32_t lutRowOffset = 0;
    int32_t columnOffset = 0;
    double targetIntensity = 1.0;
    int32_t fileSensorType = -1;
    int32_t unusableFactors = 0;
};
