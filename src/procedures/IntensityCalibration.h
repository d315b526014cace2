// The intensity calibration procedure: a uniform target swept through the measuring range, the largest
// intensity seen per pixel, a polynomial per column of the expected intensity over the row, and the
// version-2 intensity calibration file that the intensity correction reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "yoxa/yoxa.h"

class CalculateIntensityCalibration {
public:
    static constexpr int kIntensityLimit = 210;
    static constexpr int kIgnoredRows = 10;
    static constexpr int kDegree = 4;

    CalculateIntensityCalibration() = default;
    ~CalculateIntensityCalibration();
    CalculateIntensityCalibration(const CalculateIntensityCalibration&) = delete;
    CalculateIntensityCalibration& operator=(const CalculateIntensityCalibration&) = delete;

    // Configures the camera through the public parameter calls and starts grabbing into this object.
    // A run still collecting is stopped and its handler removed first.
    CameraStatus StartCollection(const char* camera, bool smoothing, double targetScale);
    // Coverage in percent; with a non-empty bmpPath also an image of the collected intensities. 0, and
    // no image, before anything was collected.
    double GetProgressInfo(const char* bmpPath, bool preview);
    // Stops grabbing, fits the columns and normalises the image; nothing without a run.
    void EndCollection(const char* bmpPath);
    // The version-2 intensity calibration file through a temporary name; false when nothing was fitted
    // or the file could not be written.
    bool SaveResult(const char* path);

    // One profile of the run, in pixels.
    void CallbackHandler(const STRUCT_POINT* points, int count);

    // For the tests: set up the arrays of a run without a sensor.
    void Allocate(uint64_t width, uint64_t height, int offsetX, int offsetY);
    const std::map<int, std::vector<double>>& Polynomials() const { return polynomials; }
    float ResultAt(uint64_t column, uint64_t row) const { return resultImage[row * width + column]; }
    float MaxAt(uint64_t column, uint64_t row) const { return maxImage[row * width + column]; }
    void SetSmoothing(bool on) { smoothing = on; }
    void Fit();

private:
    void SmoothImage();
    bool WriteImage(const char* bmpPath, bool preview) const;
    double Coverage() const;

    std::mutex mutex;  // the arrays: the handler adds under it, the client's thread reads under it
    std::vector<double> sums;
    std::vector<uint32_t> hitCounts;
    std::vector<float> maxImage;
    std::vector<float> resultImage;
    std::vector<uint32_t> pointCounts;
    std::string cameraId;
    std::map<int, std::vector<double>> polynomials;
    uint64_t width = 0, height = 0;
    int32_t offsetX = 0, offsetY = 0;
    int32_t sensorType = 2470;
    bool smoothing = false;
    double targetScale = 1.0;
    bool collecting = false;
};

// The run the profile handler feeds; set by StartCollection, cleared when its object goes.
extern std::atomic<CalculateIntensityCalibration*> g_calculateIntensityCalibration;

// The profile callback registered for a run.
void IntensityProfileCallbackHandler(char* camera, STRUCT_POINT* points, int* count, HEADER* header);
