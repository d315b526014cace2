// Temperature drift: the height offset of a sensor as a polynomial of its board temperature, read from a
// JSON file next to the Z calibration file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class Drift {
public:
    // Limits of the reader: drift files are a few hundred bytes.
    static constexpr std::size_t kMaxFileSize = 1024 * 1024;
    static constexpr std::size_t kMaxCoefficients = 16;

    // Loads the model of the sensor type from the drift file of a Z calibration path. False (and no
    // model) for a missing or malformed file or a file without that sensor type; never throws.
    bool Read(const std::string& zCalibrationPath, int sensorType);
    // The same on the file's content.
    bool Parse(std::string_view json, int sensorType);

    // The polynomial at the temperature clamped to the model's range.
    double Calculate(double temperature) const;
    // A model needs at least a constant and a slope.
    bool IsValid() const { return TemperaturePolynomial.size() >= 2; }

    // The drift file of a calibration path: up to four characters after the last "." of the file name
    // become "json" (a.txt → a.json, b.calib → b.jsonb); a name without "." is used unchanged.
    static std::string FilePath(const std::string& zCalibrationPath);

    std::vector<double> TemperaturePolynomial;
    double MinTemperature = 0.0;
    double MaxTemperature = 100.0;
};
