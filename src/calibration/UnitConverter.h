// Pixels to micrometres and back with a camera's calibration tables, and the per-frame steps of the
// processing stage (intensity correction, unit conversion).
#pragma once

#include <memory>

#include "calibration/ZCalibration.h"
#include "yoxa/yoxa.h"

struct CamProperties;

// Everything a conversion reads from the camera record, taken once: the tables (kept alive by the
// snapshot) and the window and mirror settings.
struct ConversionSnapshot {
    std::shared_ptr<const CZCalibration> z;
    std::shared_ptr<const CZCalibration> x;
    int sensorType = -1;
    int imageOffsetX = 0;
    int imageOffsetY = 0;
    int sensorHeight = 0;
    bool flipRows = false;  // the sensor's row direction differs from the calibration's
    bool flipX = false;
    float flipX0 = 0.0f;
    bool flipZ = false;
    float flipZ0 = 0.0f;

    static ConversionSnapshot Take(const CamProperties& camera);
    // Both tables, and the window width of the Z table.
    int Width() const;
};

// The search index of ConvertMicrometersToPixels: bounding boxes of the converted pixel grid in blocks,
// valid for the tables and settings it was built from.
struct PixelGridIndex;

class UnitConverter {
public:
    // Sensor rows and columns the inverse searches cover.
    static constexpr int kRows = 1400;
    static constexpr int kColumns = 2048;

    // Both axes in place; points outside the valid area are removed (*count drops).
    static void ScaleToUm(int sensorType, STRUCT_POINT* points, int* count, CamProperties& camera);
    // One axis: SENSOR_DIMENSION_X converts x only, SENSOR_DIMENSION_Z z only.
    static void ScaleToUm(int sensorType, STRUCT_POINT* points, int* count, SENSOR_DIMENSION dimension,
                          CamProperties& camera);
    static void ScaleToUm(const ConversionSnapshot& s, STRUCT_POINT* points, int* count);
    // Both axes by a chosen path: the vector path converts four points at a time with AVX2 and gives the
    // scalar path's result bit for bit; without AVX2 on this processor it falls back to the scalar path.
    // The three-argument form takes the vector path whenever it can.
    enum class ConversionPath { Scalar, Vector };
    static void ScaleToUm(const ConversionSnapshot& s, STRUCT_POINT* points, int* count, ConversionPath path);
    static bool VectorPathAvailable();
    static void ScaleToUm(const ConversionSnapshot& s, STRUCT_POINT* points, int* count,
                          SENSOR_DIMENSION dimension);

    // The nearest pixel to a point in micrometres: *x the absolute column, *z the fractional row
    // relative to the window. False when no pixel qualifies (not a number, everything removed) or the
    // row cannot be interpolated (equal neighbours).
    static bool ConvertMicrometersToPixels(CamProperties& camera, float* x, float* z);
    // The same by visiting every pixel: the definition the fast search must match bit for bit.
    static bool ConvertMicrometersToPixelsExhaustive(CamProperties& camera, float* x, float* z);
    // The fractional row at which the column (relative to the window) sees height *z (µm).
    static bool ConvertZToPixels(CamProperties& camera, int column, float* z);
    static double CalculateAverageXPixelSize(CamProperties& camera);
    static double CalculateAverageZPixelSize(CamProperties& camera);

    // The per-frame steps of the processing stage, each a no-op unless switched on and loaded.
    static void CorrectIntensities(CamProperties& camera, STRUCT_POINT* points, int count);
    static void ScaleFrame(CamProperties& camera, STRUCT_POINT* points, int* count);
    // Subtracts the camera's current temperature drift from the heights (micrometres).
    static void SubtractDrift(const CamProperties& camera, STRUCT_POINT* points, int count);
    // True when either step would change a frame.
    static bool FrameStepsActive(const CamProperties& camera);
};
