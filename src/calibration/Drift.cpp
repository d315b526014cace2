/*
 * Loads a temperature drift model from a JSON document keyed by sensor type, and evaluates it.
 * Read derives the JSON path from the calibration path, reads that file within kMaxFileSize and
 * hands the text to Parse. Parse empties the coefficients first, so any refusal leaves no model,
 * and it stores the range and coefficients only after every check has passed. Calculate evaluates
 * the stored polynomial at a temperature held inside that range.
 */
#include "calibration/Drift.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

#include "calibration/FileIo.h"
#include "logging/Log.h"

namespace {

// JSON integers and floats both pass; strings, booleans, null and containers are refused.
bool FiniteNumber(const nlohmann::json& value, double* out) {
    if (!value.is_number()) return false;
    const double d = value.get<double>();
    if (!std::isfinite(d)) return false;
    *out = d;
    return true;
}

}  // namespace

std::string Drift::FilePath(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    // A "." of a directory name is not an extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    std::string result = path;
    // Examples: "cal.z" has one character after the dot, which gives "cal.json"; "name." has none,
    // so "json" is inserted and gives "name.json".
    result.replace(dot + 1, std::min<std::size_t>(4, path.size() - dot - 1), "json");
    return result;
}

bool Drift::Read(const std::string& zCalibrationPath, int sensorType) {
    TemperaturePolynomial.clear();
    std::string content, error;
    if (ReadWholeFile(FilePath(zCalibrationPath), kMaxFileSize, &content, &error) != ReadResult::kOk)
        return false;
    return Parse(content, sensorType);
}

bool Drift::Parse(std::string_view json, int sensorType) {
    TemperaturePolynomial.clear();
    // No exceptions: a malformed document is a discarded value.
    const nlohmann::json document = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return false;
    // The key is the decimal text of the sensor type, for example "3150"; an unknown type of -1
    // looks for "-1".
    const auto member = document.find(std::to_string(sensorType));
    if (member == document.end()) {
        YLOG(TRACE) << "No temperature drift found for connected camera";
        return false;
    }
    if (!member->is_object()) return false;
    const auto min = member->find("MinTemperature");
    const auto max = member->find("MaxTemperature");
    const auto polynomial = member->find("TemperaturePolynomial");
    double low = 0.0, high = 0.0;
    // Refusing low > high keeps std::clamp's precondition in Calculate. An empty array passes this
    // check and gives a model that IsValid rejects.
    if (min == member->end() || max == member->end() || polynomial == member->end() ||
        !FiniteNumber(*min, &low) || !FiniteNumber(*max, &high) || low > high || !polynomial->is_array() ||
        polynomial->size() > kMaxCoefficients)
        return false;
    std::vector<double> coefficients;
    for (const auto& c : *polynomial) {
        double value = 0.0;
        if (!FiniteNumber(c, &value)) return false;
        coefficients.push_back(value);
    }
    TemperaturePolynomial = std::move(coefficients);
    MinTemperature = low;
    MaxTemperature = high;
    std::ostringstream text;
    text << std::fixed << std::setprecision(6);
    for (double c : TemperaturePolynomial) text << c << ' ';
    YLOG(TRACE) << "Drift fix: " << text.str();
    return true;
}

double Drift::Calculate(double temperature) const {
    // With the default range of 0 to 100, a reading of 120 is evaluated as 100.
    const double t = std::clamp(temperature, MinTemperature, MaxTemperature);
    double sum = 0.0;
    // Horner's rule with the coefficients in ascending powers. For {1, 2} at t = 3, the sum goes
    // 0·3+2 = 2, then 2·3+1 = 7. No coefficients gives 0.
    for (auto c = TemperaturePolynomial.rbegin(); c != TemperaturePolynomial.rend(); ++c) sum = sum * t + *c;
    return sum;
}
