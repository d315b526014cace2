// The Z-compensation calibration procedure: a textured target measured at several heights ("levels"),
// the false height found at its intensity edges per column, and the Z-compensation file that holds,
// per column, how the bias factors depend on the height.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "procedures/Visualization.h"
#include "yoxa/yoxa.h"

class CalibrateZCompensation {
public:
    // The levels of one direction: per level one value per column.
    struct Data {
        std::vector<std::vector<double>> heights;
        std::vector<std::vector<double>> kRising;
        std::vector<std::vector<double>> kFalling;
        std::vector<std::vector<double>> slopes;
        double step = 0.0;
        size_t Levels() const { return heights.size(); }
    };

    // One accepted edge: where its extreme lies, its K factor, and height and intensity at its start.
    struct Edge {
        int index;
        double k;
        double height;
        double intensity;
    };

    static constexpr int kSkippedLines = 300;
    static constexpr int kMinLines = 10;
    static constexpr int kMaxUnmeasured = 1500;
    static constexpr int kMaxMissingLines = 3;
    static constexpr int kMaxNoTexture = 40;
    static constexpr size_t kMinEdgesX = 200;
    static constexpr double kMinIntensityStep = 40.0;
    static constexpr double kSameLevel = 2.0;

    explicit CalibrateZCompensation(std::string cameraId);
    ~CalibrateZCompensation();
    CalibrateZCompensation(const CalibrateZCompensation&) = delete;
    CalibrateZCompensation& operator=(const CalibrateZCompensation&) = delete;

    // Configures the camera through the public parameter calls and starts collecting one level; a
    // level still registered is stopped first. The status tells how far it got (0 or 2).
    void StartBatch(bool horizontal);
    // Once the handler has judged its batch: stops grabbing and removes the handler. Every client
    // operation calls it first (the handler runs on the camera's poller and cannot stop it).
    void Settle();
    // Stops grabbing and removes the handler when one is registered.
    void StopLevel();

    // One batch of the camera (the handlers route it here by the camera's id).
    void HandleBatch(bool horizontal, const float* z, const float* intensity, int width, int lines,
                     double step, const HEADER* headers);

    ZCompensationCalibrationStatus Status() const { return status.load(); }
    // Mean heights of the levels of each direction; a null array with a capacity leaves that direction
    // (levels and count) untouched. With a bmpPath the progress image of the latest batch.
    void GetProgressInfo(const char* bmpPath, double* xLevels, int xCapacity, int* xCount, double* yLevels,
                         int yCapacity, int* yCount);
    bool RemoveLatest(bool yDirection);
    // The Z-compensation file's bytes; Save writes them through a temporary name.
    std::string Serialize();
    bool Save(const char* path);

    // For the tests: what a start reads from the sensor, and a level collecting as after a start.
    void Prepare(int32_t type, double encoderPulseWidth, int pulseDivider);
    Data Levels(bool yDirection);
    BmpImage ProgressImage();

    // The algorithms, for the tests.
    static std::vector<int> FindLocalMaximums(const std::vector<double>& g, double divisor);
    static std::vector<int> FindLocalMinimums(const std::vector<double>& g, double divisor);
    // Repairs empty lines and the unmeasured ends of the lines of a batch in place.
    static void FixProfileEnds(std::vector<float>& z, std::vector<float>& intensity, int width, int lines);
    // Replaces every value by a degree-4 fit over the index of the valid non-zero values.
    static void SmoothVector(std::vector<double>& values);
    // The least-squares polynomial of degree `degree` of y over x, always degree + 1 coefficients: a
    // fit without a unique answer drops degree and pads zeros.
    static std::vector<double> FitCoefficients(const std::vector<double>& x, const std::vector<double>& y,
                                               int degree);
    // 9999999 marks a missing height; 9999998 and above, and values that are not numbers, count as such.
    static bool IsValidHeight(float z) { return z < 9999998.0f; }

private:
    struct Walk;
    std::vector<Edge> CalculateEdges(const Walk& walk, const std::vector<int>& extremes,
                                     BmpImage& image) const;
    void AnalyseY(std::vector<float>& z, std::vector<float>& intensity, const HEADER* headers, int width,
                  int lines, double step, BmpImage& image);
    void AnalyseX(std::vector<float>& z, std::vector<float>& intensity, int width, int lines, double step,
                  BmpImage& image);
    ZCompensationCalibrationStatus AddKVectors(std::vector<double> kRising, std::vector<double> kFalling,
                                               std::vector<double> hRising, std::vector<double> hFalling,
                                               std::vector<double> iRising, std::vector<double> iFalling,
                                               std::vector<double> heights, double step, bool yDirection);
    char* Id() { return cameraId.data(); }

    std::string cameraId;
    int32_t sensorType = 2470;
    // Read at the start of a level, for the handler, which never calls the sensor.
    double encoderPulseWidth = 0.0;
    int pulseDivider = 1;

    std::mutex mutex;  // the two Data and the image: the handler writes, the client's thread reads
    Data yData;
    Data xData;
    BmpImage progressImage{0, 0};

    std::mutex control;  // starts, stops and settling from client threads
    bool registered = false;
    std::atomic<ZCompensationCalibrationStatus> status{ZCOMP_IDLE};
};

// The batch handlers registered for a level: Y direction (across lines) and X direction (along them).
void BatchCallbackHandler(char* camera, int layer, float* z, float* intensity, int width, int lines,
                          double step, HEADER* headers);
void BatchCallbackHandlerHorizontal(char* camera, int layer, float* z, float* intensity, int width, int lines,
                                    double step, HEADER* headers);

// Draws the K maps of a camera's calibration in progress through the temporary file
// "__temp__.zCompensation" in the working directory (one caller at a time; removed afterwards).
int VisualizeCurrentZCompensation(CalibrateZCompensation& run, int yDirection, const char* k1BmpPath,
                                  const char* k2BmpPath);
