// CZCalibration: one calibration table of 2048 polynomials turning a pixel position into micrometres.
// The Z table has one polynomial per sensor column (of the row position), the X table one per sensor
// row (of the column position). Tables hold millimetres; evaluation multiplies by 1000.
#pragma once

#include <array>
#include <cstdint>
#include <string>

enum SENSOR_DIMENSION { SENSOR_DIMENSION_X = 0, SENSOR_DIMENSION_Z = 1 };

constexpr int CALIBRATION_LINES = 2048;
constexpr int CALIBRATION_MAX_COEFFICIENTS = 5;

// Per-sensor-type constants: mirror settings and the reference lines of the average pixel size.
struct CalibFileParams {
    int32_t sensorType;
    bool flipX;
    bool flipZ;
    int32_t lineA;
    int32_t lineB;
    bool sensorFlipY;
    bool calibrationFlipY;
};

extern const std::array<CalibFileParams, 9> calib_file_params;
const CalibFileParams* FindCalibFileParams(int sensorType);

struct BurrParameters {
    BurrParameters() { Init(); }
    void Init();

    double K1[CALIBRATION_LINES];
    double K2[CALIBRATION_LINES];
    int32_t Phase1[CALIBRATION_LINES];
    int32_t Phase2[CALIBRATION_LINES];
    int32_t FilterPoints;
    double DividerOffset;
};

struct calibration_properties {
    double averagePixelSize;  // micrometres per pixel
    double min;               // micrometres
    double max;
};

// Flags of CZCalibration::IsFormatValid.
enum CalibrationFormatFlags {
    CALIBRATION_IDENTIFIER_MISSING = 1,
    CALIBRATION_TYPE_MISSING = 2,
    CALIBRATION_IDENTIFIER_MISMATCH = 4,
    CALIBRATION_TYPE_INVALID = 8,
    CALIBRATION_LINES_BAD = 16,
};

class CZCalibration {
public:
    // Calibration text files and burr files larger than this are refused unread.
    static constexpr int64_t kMaxFileSize = 8 * 1024 * 1024;
    // Longest accepted line, without its end.
    static constexpr int kLineBuffer = 1024;

    // An empty table: degree 0, calibrated area 0..2047, unknown sensor type.
    CZCalibration();
    // Loads the file; problems are logged and leave the table wholly or partly empty.
    explicit CZCalibration(const char* path);

    // 1000 × polynomial of `line` at p; 0 for degree 0 or a line outside 0..2047.
    double GetCalibratedY(int line, double p) const {
        if (line < 0 || line >= CALIBRATION_LINES) return 0.0;
        const double* c = coefficients[line].data();
        double sum = 0.0;
        for (int k = degree - 1; k >= 0; --k) sum = sum * p + c[k];
        return 1000.0 * sum;
    }
    // The same value with the degree known at compile time (line already checked): the per-point
    // conversion evaluates two of these per point, and a fixed loop lets them overlap.
    template <int Degree>
    double CalibratedYFixed(int line, double p) const {
        const double* c = coefficients[line].data();
        double sum = 0.0;
        for (int k = Degree - 1; k >= 0; --k) sum = sum * p + c[k];
        return 1000.0 * sum;
    }
    // The coefficients of line 0, c0 first; line n starts CALIBRATION_MAX_COEFFICIENTS values further.
    // For the vector conversion, which loads several lines' coefficients at once.
    const double* CoefficientRows() const { return coefficients[0].data(); }
    double GetCalibratedValueDeg2(int line, double p) const;
    double GetCalibratedValueDeg3(int line, double p) const;
    int GetDegree() const { return degree; }
    bool IsLoaded() const { return degree > 0; }
    // True when the file given to the constructor was read and every polynomial line parsed.
    bool Parsed() const { return parsed; }
    double GetPolynom(int line, int k) const;
    void SetPolynom(int line, int k, double value);
    void SetDegree(int value);
    // Copies the file name with its terminator into dst (at least 1024 bytes); false when there is none.
    bool GetFileName(char* dst) const;
    const std::string& FileName() const { return fileName; }
    void Clear();

    // Checks the layout of a calibration file: flags of CalibrationFormatFlags, 0 when all is well.
    // *sensorType is in/out: the expected type (or 1088/1400 rows for an X file), the type found.
    static int IsFormatValid(const char* serialNumber, const char* path, SENSOR_DIMENSION dimension,
                             int* sensorType);
    // 24520 → 2470, 31520 → 3170; other values unchanged.
    static int GetAlias(int type);

    // The columns that carry data: the calibrated area for the 2470 and 3170 types, else 0..2047.
    void GetXWindow(int sensorType, int& start, int& width) const;
    // True, with the pixel size, for a table that is a plain linear pixel scale.
    bool GetPixelSize(double* size) const;
    calibration_properties GetAveragePixelSize(int sensorType, int first, int count) const;
    // The row of 0..1399 whose value on `line` is closest to zero.
    int GetHeightZeroPosition(int line) const;
    void FindCalibratedArea(int& start, int& count) const;
    int CalibratedStart() const { return calibratedStart; }
    int CalibratedCount() const { return calibratedCount; }

    // Field calibration: subtract offsets (µm) from c0 of lines first.., smoothed; scale c1..c4.
    void CorrectOffsets(const double* offsets, int first, int count);
    void CorrectGains(double gain);
    // Writes the table through a temporary file renamed over the target (path, or the file the table
    // came from when null). False, with the target untouched, when anything fails.
    bool WriteCalibrationFile(const std::string* path) const;

    bool ReadBurrFix(const char* path);
    // Parses calibration text; false on a line error (lines before it stay).
    bool ParseCorrectionTable(const char* data, int64_t size);

    const BurrParameters& Burr() const { return burr; }

    int32_t sensorType = -1;
    char serialNumber[32] = {};

private:
    std::string fileName;
    int32_t degree = 0;
    std::array<std::array<double, CALIBRATION_MAX_COEFFICIENTS>, CALIBRATION_LINES> coefficients{};
    int32_t calibratedCount = CALIBRATION_LINES;
    int32_t calibratedStart = 0;
    BurrParameters burr;
    bool parsed = false;
};
