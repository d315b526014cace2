// Field calibration: a calibration plate under the sensor corrects its Z table on site. A flat mirror
// gives a per-column offset correction (method 1), a plate with grooves or steps of known depth one
// gain for the whole table (method 2).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calibration/ZCalibration.h"
#include "yoxa/yoxa.h"

class CalculateFieldCalibration {
public:
    static constexpr int kColumns = 2048;
    static constexpr int kMaxProfiles = 100;
    static constexpr int kSkipProfiles = 10;
    static constexpr float kNone = 9999999.0f;

    // What a run programs for a sensor type.
    struct RunSettings {
        int imageHeight;
        int imageOffsetY;
        int pulseFrequency;
        int iterations;
        int intensityTarget;
        int intensityTargetSparse;
        double startPulseWidth;
        int maxPulseWidth;
    };
    static RunSettings SettingsFor(int sensorType);
    // The pulse widths the search tries: 1, 2, 4, ... doubling while at most 100, then steps of 10.
    static std::vector<double> SearchPulseWidths(int maxPulseWidth);
    // The width the search keeps when `tried` was the first to exceed the target: the one before it.
    static double PulseWidthBefore(double tried);
    // The next pulse width of the collection.
    static double NextCollectionPulseWidth(double width);
    // How long one collection step waits for profiles, in milliseconds.
    static int ProfileWaitMs(int pulseFrequency);
    // The groove width a measured depth is refined with; 0 when the depth is not one of the plate's.
    static double GrooveWidthFor(double depth);
    // True when a measured depth counts as the nominal one.
    static bool MatchesNominal(double nominal, double measured);

    CalculateFieldCalibration() = default;
    ~CalculateFieldCalibration();
    CalculateFieldCalibration(const CalculateFieldCalibration&) = delete;
    CalculateFieldCalibration& operator=(const CalculateFieldCalibration&) = delete;

    // A whole run on the caller's thread; handle is the camera's transport handle (register 7).
    // 17 for bad gap heights, 9 while another run goes on, else the status of the run.
    CameraStatus Start(const char* camera, int32_t handle, const char* xFile, const char* zFile,
                       const double* gapHeights, int gapHeightCount, FieldCalibrationResults* out);
    // Writes the corrected table of the last successful run: 0 written or nothing to write, 16 when
    // the file could not be written, 9 while a run goes on.
    CameraStatus Save(const char* path);

    // The handlers' work: one profile in pixels, one line of layer 0.
    void AddLayerProfile(const STRUCT_POINT* points, int count);
    void CalculateAverageCallback(const float* z, const float* intensity, int count);

    // For the tests: a window and tables without a sensor, then the evaluation of what was collected.
    void Prepare(int width, int offsetX, std::unique_ptr<CZCalibration> z, std::unique_ptr<CZCalibration> x);
    void Clear();
    void DiscardSparseColumns();
    void Calculate();
    const FieldCalibrationResults& Results() const { return *results; }
    const CZCalibration* ZTable() const { return zCalibration.get(); }
    void SetGapHeights(std::vector<double> heights) { gapHeights = std::move(heights); }
    size_t ProfileCount() const { return profiles.size(); }
    double AverageIntensity();

private:
    CameraStatus Calibrate(const std::string& camera, int32_t handle, const char* xFile, const char* zFile);
    CameraStatus SearchPulseWidth(char* camera, const RunSettings& settings);
    CameraStatus Collect(char* camera, int sensorType, const RunSettings& settings);
    bool WaitProfiles(char* camera, int pulseFrequency);
    void InstallProfileHandler(char* camera);
    bool ColumnX(int column, double* x) const;
    void AverageAndSmooth();
    bool CalculateOffsets();
    bool CalculateGain();
    std::vector<STRUCT_POINT> FindTopLine() const;
    std::vector<double> FindGapHeights(double a, double b, double c);
    double RefineGroove(double depth, size_t after, const std::vector<STRUCT_POINT>& points) const;

    int skipCount = kSkipProfiles;
    int imageWidth = 0;
    int imageOffsetX = 0;
    std::vector<float> minPeak = std::vector<float>(kColumns, kNone);
    int units = 0;
    std::vector<int32_t> counts = std::vector<int32_t>(kColumns, 0);
    std::vector<double> smoothedZ = std::vector<double>(kColumns, 0.0);
    std::vector<std::vector<float>> profiles;
    std::atomic<int> profileCount{0};  // profiles.size(), for the waits while the handler adds
    std::unique_ptr<CZCalibration> zCalibration;
    std::unique_ptr<CZCalibration> xCalibration;
    std::mutex intensityMutex;  // averageIntensity: written by the line handler, read by the search
    // The profile handler's sums and counts: a late delivery of one acquisition may still be adding while
    // the next is being prepared.
    std::mutex collectMutex;
    std::vector<double> gapHeights{1000.0, 500.0, 200.0, 30.0};
    std::unique_ptr<FieldCalibrationResults> results = std::make_unique<FieldCalibrationResults>();
    double pixelSize = -1.0;
    // Held by a run from start to end: a save meanwhile is refused.
    std::mutex runMutex;
    // Only a run that corrected the table may write it.
    bool saveArmed = false;
};

// The run the handlers feed; set while a run goes on, so that a second run is refused.
extern std::atomic<CalculateFieldCalibration*> g_fieldCalib;

void FieldCalibrationProfileHandler(char* camera, STRUCT_POINT* points, int* count, HEADER* header);
void FieldCalibrationLineHandler(char* camera, int layer, float* z, float* intensity, int count, double step,
                                 HEADER* header);
