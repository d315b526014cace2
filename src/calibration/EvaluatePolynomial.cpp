/*
 * Keeps polynomial coefficients in one row-major array, where row r starts at r ×
 * coefficientCount, and fills it either as a zeroed table of a given size or from a calibration
 * text file. The reader splits the file into lines and collects consecutively numbered
 * "index;value;..." rows. It checks the optional sensor-type and serial lines that follow, pads
 * every row to the width of row 1 and hands the array to Assign. Scale, MoveOffset and
 * SetPolynomial are const yet write coefficients, because only the owning pointer is const, not
 * the values it points to.
 */
#include "calibration/EvaluatePolynomial.h"

#include <algorithm>
#include <vector>

#include "calibration/FileIo.h"
#include "procedures/StringHelpers.h"

// Any out-of-range argument leaves the default empty table, so IsValid stays false. For example,
// rowCount 3 and degree 2 give 3 coefficients per row and 9 doubles, all zero from make_unique.
EvaluatePolynomial::EvaluatePolynomial(int rowCount, int degree) {
    if (rowCount <= 0 || degree < 0 || rowCount > kMaxRows || degree >= kMaxCoefficients) return;
    rows = rowCount;
    coefficientCount = degree + 1;
    coefficients = std::make_unique<double[]>(static_cast<size_t>(rows) * coefficientCount);
}

// sensorType and serialNumber may be null, which skips the matching check; a failed read leaves an
// empty, invalid table.
EvaluatePolynomial::EvaluatePolynomial(const std::string& path, int* sensorType, char* serialNumber) {
    if (!ReadXOrZCalibration(path, sensorType, serialNumber)) {
        rows = 0;
        coefficientCount = 0;
        coefficients.reset();
    }
}

// Copies exactly coefficientCount values into the row's slot, so values must hold at least that
// many.
void EvaluatePolynomial::SetPolynomial(int row, const double* values) const {
    if (row < 0 || row >= rows || values == nullptr) return;
    std::copy(values, values + coefficientCount,
              coefficients.get() + static_cast<size_t>(row) * coefficientCount);
}

void EvaluatePolynomial::Scale(double factor) const {
    const size_t n = static_cast<size_t>(rows) * coefficientCount;
    for (size_t i = 0; i < n; ++i) coefficients[i] *= factor;
}

// Only c0 of each row, the constant term, is multiplied.
void EvaluatePolynomial::MoveOffset(double factor) const {
    for (int r = 0; r < rows; ++r) coefficients[static_cast<size_t>(r) * coefficientCount] *= factor;
}

void EvaluatePolynomial::Assign(std::unique_ptr<double[]> values, int m, int n) {
    coefficients = std::move(values);
    rows = m;
    coefficientCount = n;
}

namespace {

std::string TrimEnd(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
}

}  // namespace

// Example: lines "0;1.5;2", "1;0.1;0.2;0.3", "42", "A7" give two rows. n is 3, taken from row 1,
// so row 0 becomes 1.5, 2, 0, and 42 and "A7" are compared with the expected sensor type and
// serial.
bool EvaluatePolynomial::ReadXOrZCalibration(const std::string& path, const int* sensorType,
                                             const char* serialNumber) {
    std::string content, error;
    if (ReadWholeFile(path, kMaxFileSize, &content, &error) != ReadResult::kOk) return false;
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < content.size();) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        // A line longer than kMaxLineLength fails the whole read.
        if (end - pos > kMaxLineLength) return false;
        lines.emplace_back(content, pos, end - pos);
        pos = end + 1;
    }
    std::vector<std::vector<double>> table;
    size_t next = 0;
    for (; next < lines.size(); ++next) {
        const std::string& line = lines[next];
        const size_t first = line.find(';');
        if (first == std::string::npos) break;
        int index;
        // Rows must be numbered 0, 1, 2... in order; the first line without ';' or with the wrong
        // index ends the table and is taken as the sensor-type line.
        if (!ParseInt(line.data(), line.data() + first, &index) || index != static_cast<int>(table.size()))
            break;
        if (table.size() >= static_cast<size_t>(kMaxRows)) return false;
        std::vector<double> row;
        const char* p = line.data() + first + 1;
        const char* end = line.data() + line.size();
        for (;;) {
            const char* stop = std::find(p, end, ';');
            double value;
            // Any field between semicolons that does not parse fails the whole read, not just the
            // row.
            if (!ParseFiniteDouble(p, stop, &value)) return false;
            row.push_back(value);
            if (row.size() > static_cast<size_t>(kMaxCoefficients)) return false;
            if (stop == end) break;
            p = stop + 1;
        }
        table.push_back(std::move(row));
    }
    if (next < lines.size()) {
        // Missing lines skip these checks; the serial line is compared after TrimEnd, so CRLF
        // files match.
        if (sensorType != nullptr && StringToInt(lines[next]) != *sensorType) return false;
        ++next;
        if (next < lines.size() && serialNumber != nullptr &&
            StringCompare(serialNumber, TrimEnd(lines[next]).c_str()) != 0)
            return false;
    }
    // At least two rows are needed because the common width is taken from row 1.
    if (table.size() < 2) return false;
    // Rows shorter than row 1 are padded with zeros; values past n in longer rows are dropped.
    const int n = static_cast<int>(table[1].size());
    const int m = static_cast<int>(table.size());
    auto values = std::make_unique<double[]>(static_cast<size_t>(m) * n);
    for (int r = 0; r < m; ++r) {
        const std::vector<double>& row = table[static_cast<size_t>(r)];
        for (int k = 0; k < n; ++k)
            values[static_cast<size_t>(r) * n + k] =
                k < static_cast<int>(row.size()) ? row[static_cast<size_t>(k)] : 0.0;
    }
    // Assign runs only on success, so a failed read leaves an existing table as it was.
    Assign(std::move(values), m, n);
    return true;
}
