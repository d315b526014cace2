// Z-compensation: removes the false height steps a confocal peak shows where the reflectivity of the
// surface changes abruptly, along a line (X), across lines of a batch (Y) and as an offset
// proportional to the intensity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "yoxa/yoxa.h"

namespace QVSDK {
constexpr uint64_t Z_COMPENSATION_BINARY_VER1 = 0x551ECCFAEAB73ull;
}

class ZCompensation {
public:
    enum GradientType : int32_t { None = 0, Flat = 1, BrightToDark = 2, DarkToBright = 3 };

    // Limits of the reader; the file size bounds what a block may claim.
    static constexpr uint64_t kMaxEntries = 50000;
    static constexpr uint64_t kMaxCoefficients = 50000;
    static constexpr int64_t kMaxFileSize = 256 * 1024 * 1024;
    // Heights above this are missing; intensities below kMinIntensity carry no edge information.
    static constexpr float kMissingAbove = 9999998.0f;
    static constexpr float kMissing = 9999999.0f;
    static constexpr float kMinIntensity = 0.1f;

    // The model of one direction.
    struct Data {
        std::vector<std::pair<double, double>> ranges;
        uint64_t coefficientCount = 0;
        uint64_t entries = 0;
        double scale = 1.0;
        std::vector<double> k1;
        std::vector<double> k2;
        std::vector<double> offsets;  // empty when the file has no offset table

        // The polynomial of row `entry` of table at z clamped to that entry's range; 0 beyond the table.
        double Evaluate(const double* table, size_t entry, double z) const;
        double EvaluateK1(size_t entry, double z) const { return Evaluate(k1.data(), entry, z); }
        double EvaluateK2(size_t entry, double z) const { return Evaluate(k2.data(), entry, z); }
        double EvaluateOffset(size_t entry, double z) const {
            return offsets.empty() ? 0.0 : Evaluate(offsets.data(), entry, z);
        }
        size_t CalculateIndexInCalibration(size_t column) const;
        bool HasOffsets() const { return !offsets.empty(); }
    };

    ZCompensation() = default;
    // Reads the file; IsValid() tells whether it succeeded. sensorType and identifier, when given, must
    // match the file's.
    ZCompensation(const std::string& path, int* sensorType, char* identifier);

    bool Read(const std::string& path, const int* sensorType, const char* identifier);
    // The reader without the file. Leaves the model untouched when the content is refused.
    bool Parse(const unsigned char* data, size_t size, const int* sensorType, const char* identifier);
    bool IsValid() const { return !fileName.empty(); }

    static bool IsMissing(float z) { return !(z <= kMissingAbove); }

    static void CalculateGradientsX(const float* intensity, int width, GradientType* out);
    static void CalculateGradientsY(GradientType* out, int width, const float* r0, const float* r1,
                                    const float* r2, const float* r3, const float* r4);
    static void FilterGradients(GradientType* gradients, int width);
    static GradientType ClassifyY(float a, float b, float c, float d, float e);

    // Corrects one line in place; gradients is the caller's buffer of width values.
    bool CompensateXDirection(float* z, const float* intensity, int width, double threshold,
                              double brightToDarkMul, double darkToBrightMul, bool interpolate,
                              GradientType* gradients) const;
    // Subtracts the intensity-proportional offset from every valid height.
    bool CompensateBatchZUsingIntensity(float* z, const float* intensity, int width, int height,
                                        bool useXData) const;
    bool CompensateBatch(float* z, const float* intensity, const HEADER* headers, double step, size_t width,
                         size_t height, double encoderPulseWidth, double threshold, int movingDirection,
                         double brightToDarkMul, double darkToBrightMul, bool interpolate) const {
        return CompensateBuffer(z, intensity, headers, step, 0, width, width, height, encoderPulseWidth,
                                threshold, movingDirection, brightToDarkMul, darkToBrightMul, interpolate);
    }
    // Y direction over rows of `stride` values, the first at `offset`. False for buffers that cannot
    // be valid (null arrays, stride below width, sizes beyond 32 bits) as well as for the model's own
    // refusals.
    bool CompensateBuffer(float* z, const float* intensity, const HEADER* headers, double step, size_t offset,
                          size_t width, size_t stride, size_t height, double encoderPulseWidth,
                          double threshold, int movingDirection, double brightToDarkMul,
                          double darkToBrightMul, bool interpolate) const;

    Data yData;
    Data xData;
    std::string fileName;
    int64_t sensorType = -1;
};
