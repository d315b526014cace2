// A table of equal-length polynomials, one per row, evaluated at a position (no unit factor): the
// polynomial part of the intensity calibration, and a reader of the calibration text format.
#pragma once

#include <memory>
#include <string>

class EvaluatePolynomial {
public:
    // Limits of the text reader: larger files, longer lines, more values per line or more rows are
    // refused.
    static constexpr int64_t kMaxFileSize = 8 * 1024 * 1024;
    static constexpr size_t kMaxLineLength = 4096;
    static constexpr int kMaxCoefficients = 32;
    static constexpr int kMaxRows = 65536;

    EvaluatePolynomial() = default;
    EvaluatePolynomial(int rows, int degree);
    // Reads a calibration text file; on failure the table is invalid.
    EvaluatePolynomial(const std::string& path, int* sensorType, char* serialNumber);

    bool IsValid() const { return rows > 0 && coefficientCount > 0; }
    int Rows() const { return rows; }
    int CoefficientCount() const { return coefficientCount; }
    // c0 + c1 p + ... of row, by Horner's scheme; the caller keeps row inside 0..Rows()-1.
    double Calculate(int row, double p) const {
        const double* c = coefficients.get() + static_cast<size_t>(row) * coefficientCount;
        double sum = 0.0;
        for (int k = coefficientCount - 1; k >= 0; --k) sum = sum * p + c[k];
        return sum;
    }
    void SetPolynomial(int row, const double* values) const;
    void Scale(double factor) const;
    void MoveOffset(double factor) const;
    bool ReadXOrZCalibration(const std::string& path, const int* sensorType, const char* serialNumber);
    // Takes m rows of n coefficients (read from an intensity calibration file).
    void Assign(std::unique_ptr<double[]> values, int m, int n);

    std::string fileName;

private:
    std::unique_ptr<double[]> coefficients;
    int coefficientCount = 0;
    int rows = 0;
};
