/*
 * Loads, checks, edits and writes a per-sensor table of polynomial coefficients, one row for each
 * of CALIBRATION_LINES lines, evaluated in Horner form and scaled by 1000. The path-taking
 * constructor reads the whole file and parses "index;c0;c1;..." rows, with a comma accepted as the
 * decimal point. It then records the run of nonzero lines as the calibrated area and loads a
 * companion ".phase2" burr-fix file. IsFormatValid checks a file on its own: the row count
 * expected for the sensor type and dimension, then a trailing sensor-type line and a serial line.
 * WriteCalibrationFile emits that same layout, so a written file can pass the check.
 */
#include "calibration/ZCalibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "calibration/FileIo.h"
#include "logging/Log.h"
#include "procedures/StringHelpers.h"
#include "profile/AverageVector.h"
#include "yoxa/profile.h"

const std::array<CalibFileParams, 9> calib_file_params = {{
    {730, false, false, 843, 843, true, true},
    {731, false, false, 1087, 0, false, true},
    {2450, false, false, 843, 246, true, true},
    {2451, true, false, 843, 246, true, true},
    {2470, false, false, 950, 450, false, false},
    {3150, true, false, 843, 843, true, true},
    {3170, false, false, 450, 950, false, false},
    {24520, false, false, 950, 450, false, false},
    {31520, false, false, 450, 950, false, false},
}};

// Returns a pointer into the static table, or nullptr when no entry matches.
const CalibFileParams* FindCalibFileParams(int sensorType) {
    for (const CalibFileParams& p : calib_file_params) {
        if (p.sensorType == sensorType) return &p;
    }
    return nullptr;
}

void BurrParameters::Init() {
    std::fill(std::begin(K1), std::end(K1), 0.0);
    std::fill(std::begin(K2), std::end(K2), 0.0);
    std::fill(std::begin(Phase1), std::end(Phase1), 0);
    std::fill(std::begin(Phase2), std::end(Phase2), 0);
    FilterPoints = 0;
    DividerOffset = 0.0;
}

CZCalibration::CZCalibration() = default;

// Any read failure returns with the coefficients cleared and the burr fix not read. A parse
// failure still reads the burr fix, and the rows stored before the failing row are kept.
CZCalibration::CZCalibration(const char* path) {
    const std::string name = path != nullptr ? path : "";
    YLOG(DEBUG) << "Parsing calibration file " << name;
    fileName = name;
    Clear();
    std::string content, error;
    switch (ReadWholeFile(name, kMaxFileSize, &content, &error)) {
        case ReadResult::kMissing:
            YLOG(ERROR) << "Could not find " << name << " Error: " << error;
            return;
        case ReadResult::kNotRegular:
            YLOG(TRACE) << "File " << name << " found";
            YLOG(ERROR) << name << " is not valid file.";
            return;
        case ReadResult::kTooLarge:
            YLOG(ERROR) << "Calibration file " << name << " is larger than " << kMaxFileSize << " B";
            return;
        case ReadResult::kError:
            YLOG(ERROR) << "Error reading file: " << name << " Error: " << error;
            return;
        case ReadResult::kOk:
            break;
    }
    YLOG(TRACE) << "File " << name << " found";
    YLOG(TRACE) << "Polynomial file size: " << content.size() << " B";
    parsed = ParseCorrectionTable(content.data(), static_cast<int64_t>(content.size()));
    if (!parsed) {
        YLOG(ERROR) << "Could not parse polynomials from " << name;
    }
    ReadBurrFix(name.c_str());
}

// Example: with c = {0.5, 0.01, 0} and p = 100 the result is 1000 * (0.5 + 1) = 1500. A line
// outside the table gives 0.
double CZCalibration::GetCalibratedValueDeg2(int line, double p) const {
    if (line < 0 || line >= CALIBRATION_LINES) return 0.0;
    const auto& c = coefficients[line];
    return 1000.0 * ((c[2] * p + c[1]) * p + c[0]);
}

double CZCalibration::GetCalibratedValueDeg3(int line, double p) const {
    if (line < 0 || line >= CALIBRATION_LINES) return 0.0;
    const auto& c = coefficients[line];
    return 1000.0 * (((c[3] * p + c[2]) * p + c[1]) * p + c[0]);
}

// An out-of-range line or coefficient index reads as 0, and the matching write in SetPolynom is
// ignored.
double CZCalibration::GetPolynom(int line, int k) const {
    if (line < 0 || line >= CALIBRATION_LINES || k < 0 || k >= CALIBRATION_MAX_COEFFICIENTS) return 0.0;
    return coefficients[line][k];
}

void CZCalibration::SetPolynom(int line, int k, double value) {
    if (line < 0 || line >= CALIBRATION_LINES || k < 0 || k >= CALIBRATION_MAX_COEFFICIENTS) return;
    coefficients[line][k] = value;
}

void CZCalibration::SetDegree(int value) {
    degree = std::clamp(value, 0, CALIBRATION_MAX_COEFFICIENTS);
}

// dst must hold fileName.size() + 1 bytes, because the terminating zero is copied too.
bool CZCalibration::GetFileName(char* dst) const {
    if (fileName.empty() || dst == nullptr) return false;
    std::memcpy(dst, fileName.c_str(), fileName.size() + 1);
    return true;
}

void CZCalibration::Clear() {
    for (auto& line : coefficients) line.fill(0.0);
}

bool CZCalibration::ParseCorrectionTable(const char* data, int64_t size) {
    char line[kLineBuffer];
    int length = 0;
    int64_t pos = 0;
    // The loop runs one step past the data and treats that step as a newline, so a last row
    // without a newline is still parsed.
    while (pos <= size) {
        const bool end = pos == size;
        const char ch = end ? '\n' : data[pos];
        ++pos;
        // Carriage returns are dropped, so CRLF files parse like LF files.
        if (ch == '\r') continue;
        if (ch != '\n') {
            line[length++] = ch;
            // A row of kLineBuffer - 1 characters or more fails the whole parse, not just that
            // row.
            if (length >= kLineBuffer - 1) {
                YLOG(ERROR) << "Too long lines in calibration file, giving up";
                return false;
            }
            continue;
        }
        if (end && length == 0) break;
        // One complete line: index;c0;c1;...
        int separators = 0;
        // Each ';' separates one coefficient, so the separator count is the number of coefficients
        // on the row.
        for (int i = 0; i < length; ++i) {
            if (line[i] == ';') ++separators;
            if (line[i] == ',') line[i] = '.';
        }
        const int fields = length;
        length = 0;
        // Rows without ';' are skipped; this covers blank lines and the trailing sensor-type and
        // serial lines.
        if (separators == 0) continue;
        if (separators > CALIBRATION_MAX_COEFFICIENTS) {
            YLOG(ERROR) << "The polynomial degree " << separators << "exceeds max. degree supported "
                        << CALIBRATION_MAX_COEFFICIENTS;
            return false;
        }
        std::array<double, CALIBRATION_MAX_COEFFICIENTS> values{};
        const char* p = line;
        const char* stop = line + fields;
        const char* semicolon = std::find(p, stop, ';');
        int index = -1;
        // The index is parsed first but checked only after the coefficients, so a bad coefficient
        // is reported before a bad index.
        const bool indexOk = ParseInt(p, semicolon, &index);
        for (int k = 0; k < separators; ++k) {
            p = semicolon + 1;
            semicolon = std::find(p, stop, ';');
            if (!ParseFiniteDouble(p, semicolon, &values[k])) {
                YLOG(ERROR) << "Invalid coefficient in calibration file line: " << std::string(line, fields);
                return false;
            }
        }
        if (!indexOk) {
            YLOG(ERROR) << "Invalid line index in calibration file line: " << std::string(line, fields);
            return false;
        }
        // degree follows the last valid row; rows with different coefficient counts leave the last
        // one's count.
        degree = separators;
        // An index outside the table is dropped silently, and a repeated index overwrites the
        // earlier row.
        if (index >= 0 && index < CALIBRATION_LINES) coefficients[index] = values;
    }
    FindCalibratedArea(calibratedStart, calibratedCount);
    return true;
}

void CZCalibration::FindCalibratedArea(int& start, int& count) const {
    int s = 0;
    while (s < CALIBRATION_LINES && std::fabs(coefficients[s][0]) <= 0.01 &&
           std::fabs(coefficients[s][1]) <= 0.01)
        ++s;
    int n = 0;
    while (s + n < CALIBRATION_LINES &&
           !(std::fabs(coefficients[s + n][0]) < 0.01 && std::fabs(coefficients[s + n][1]) < 0.01))
        ++n;
    start = s;
    count = n;
}

int CZCalibration::GetAlias(int type) {
    if (type == 24520) return 2470;
    if (type == 31520) return 3170;
    return type;
}

namespace {

std::string Trim(const std::string& s) {
    const char* space = " \t\r\n\f\v";
    const size_t first = s.find_first_not_of(space);
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace

// Each check is tracked as 0 (good), 1 (missing) or 2 (bad), and the states become flag bits at
// the end. *sensorType is both the requested type on entry and the reported type on return. A file
// that cannot be read gets the bad-lines flag plus both missing flags.
int CZCalibration::IsFormatValid(const char* serialNumber, const char* path, SENSOR_DIMENSION dimension,
                                 int* sensorType) {
    int lines = 1, type = 1, identifier = 1;
    int requested = sensorType != nullptr ? GetAlias(*sensorType) : -1;
    std::string content, error;
    const bool read =
        path != nullptr && ReadWholeFile(path, kMaxFileSize, &content, &error) == ReadResult::kOk;
    const int64_t newlines = std::count(content.begin(), content.end(), '\n');
    // For the Z dimension the expected row count is always 2048. For X, a request of 1088 or 1400
    // is taken as the row count itself and the type becomes unknown (-1). Type 2470 expects 1400
    // rows; otherwise types up to 3150, and -1, expect 1088, and higher types expect 1400.
    int64_t expected = 2048;
    if (dimension == SENSOR_DIMENSION_X) {
        if (requested == 1088 || requested == 1400) {
            expected = requested;
            requested = -1;
        } else if (requested == 2470) {
            expected = 1400;
        } else {
            expected = requested <= 3150 ? 1088 : 1400;
        }
    }
    // Exactly the expected number of newlines means there are no trailing lines, so the type and
    // identifier stay missing.
    if (read && newlines == expected) {
        lines = 0;
    } else if (read && newlines < expected) {
        YLOG(ERROR) << "Calibration file, row count mismatch: " << newlines << ", expected: " << expected;
        lines = 2;
    } else if (read) {
        // The lines after the polynomials: white space (blank lines too) before each line is skipped.
        std::vector<std::string> trailing;
        int64_t number = 0;
        size_t pos = 0;
        // Whitespace before each line is skipped, so blank lines are not counted. Only the first
        // two non-blank lines after the expected rows are collected.
        while (pos < content.size() && trailing.size() < 2) {
            while (pos < content.size() && std::isspace(static_cast<unsigned char>(content[pos]))) ++pos;
            if (pos >= content.size()) break;
            size_t end = content.find('\n', pos);
            if (end == std::string::npos) end = content.size();
            ++number;
            if (number > expected) trailing.push_back(content.substr(pos, end - pos));
            pos = end;
        }
        const int present = static_cast<int>(trailing.size());
        if (present >= 1) {
            int fileType = 0;
            const std::string text = Trim(trailing[0]);
            // The leading decimal integer; anything after it is ignored. A line without one is an
            // invalid type.
            size_t digits = 0;
            // An optional sign followed by digits: "3170 rev" yields 3170, while "rev" is an
            // invalid type.
            if (digits < text.size() && (text[digits] == '-' || text[digits] == '+')) ++digits;
            while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
            const bool number_ok = ParseInt(text.data(), text.data() + digits, &fileType);
            if (number_ok) {
                fileType = GetAlias(fileType);
                type = FindCalibFileParams(fileType) != nullptr ? 0 : 2;
                // With no type requested, the file's type is adopted. A mismatch returns at once
                // with only the invalid-type flag and writes the requested type back, not -1. The
                // mismatch check runs even when the type has no table entry.
                if (requested == -1) {
                    requested = fileType;
                } else if (requested != fileType) {
                    YLOG(ERROR) << "Calibration file, invalid sensor type.";
                    if (sensorType != nullptr) *sensorType = requested;
                    return CALIBRATION_TYPE_INVALID;
                }
            } else {
                type = 2;
            }
        }
        if (present >= 2) {
            const std::string id = Trim(trailing[1]);
            if (!id.empty()) {
                // The trimmed line must equal the serial number exactly; a null serialNumber
                // always counts as a mismatch. An empty line leaves the identifier missing.
                if (serialNumber != nullptr && id == serialNumber) {
                    identifier = 0;
                } else {
                    identifier = 2;
                    YLOG(ERROR) << "Calibration file, invalid MAC address";
                }
            }
        }
        // Raw newlines are counted, blank lines included. Example: 2048 rows plus type and serial
        // lines need exactly 2050, so a last line without a newline, or an extra blank line,
        // fails.
        if (expected + present == newlines) {
            lines = 0;
        } else {
            YLOG(ERROR) << "Calibration file, row count mismatch: " << newlines
                        << ", expected: " << expected + present;
        }
    }
    int flags = 0;
    if (lines != 0) flags |= CALIBRATION_LINES_BAD;
    if (identifier == 1) flags |= CALIBRATION_IDENTIFIER_MISSING;
    if (identifier == 2) flags |= CALIBRATION_IDENTIFIER_MISMATCH;
    if (type == 1) flags |= CALIBRATION_TYPE_MISSING;
    if (type == 2) flags |= CALIBRATION_TYPE_INVALID;
    // A missing or invalid type is reported as -1 even when a type was requested.
    if (type != 0) requested = -1;
    if (sensorType != nullptr) *sensorType = requested;
    return flags;
}

// For types 2470 and 3170, and their aliases, the window is the calibrated area found by the last
// successful parse; for other types it is the whole table.
void CZCalibration::GetXWindow(int type, int& start, int& width) const {
    const int alias = GetAlias(type);
    if (alias == 2470 || alias == 3170) {
        start = calibratedStart;
        width = calibratedCount;
    } else {
        start = 0;
        width = CALIBRATION_LINES;
    }
}

bool CZCalibration::GetPixelSize(double* size) const {
    *size = 0.0;
    if (std::fabs(GetCalibratedY(0, 1) - GetCalibratedY(500, 1)) > 0.001) return false;
    if ((GetCalibratedY(0, 1) - GetCalibratedY(0, 0)) - (GetCalibratedY(0, 2) - GetCalibratedY(0, 1)) > 0.001)
        return false;
    *size = GetCalibratedY(0, 2) - GetCalibratedY(0, 1);
    return true;
}

calibration_properties CZCalibration::GetAveragePixelSize(int type, int first, int count) const {
    int line = 843;
    if (count <= 0) return {0.0, 0.0, 0.0};
    if (const CalibFileParams* params = FindCalibFileParams(type)) {
        const double sizeB =
            (GetCalibratedY(params->lineB, first + count - 1) - GetCalibratedY(params->lineB, first)) / count;
        const double sizeA =
            (GetCalibratedY(params->lineA, first + count - 1) - GetCalibratedY(params->lineA, first)) / count;
        line = sizeA > sizeB ? params->lineB : params->lineA;
    }
    const double min = GetCalibratedY(line, first);
    const double max = GetCalibratedY(line, first + count - 1);
    const double size = (max - min) / count;
    YLOG(DEBUG) << "sensor type " << type << " Min " << min << " Max " << max << " row " << line;
    return {size, min, max};
}

// Returns the first row in 0..1399 with the smallest magnitude. If every magnitude is 10000 or
// more, it returns row 0.
int CZCalibration::GetHeightZeroPosition(int line) const {
    double best = 10000.0;
    int row = 0;
    for (int r = 0; r < 1400; ++r) {
        const double v = std::fabs(GetCalibratedY(line, r));
        if (v < best) {
            best = v;
            row = r;
        }
    }
    return row;
}

void CZCalibration::CorrectOffsets(const double* offsets, int first, int count) {
    if (offsets == nullptr || count <= 0) return;
    // Only lines of the table take part: offsets for lines outside 0..2047 are dropped.
    const int from = std::max(first, 0);
    const int to = std::min<int64_t>(int64_t{first} + count, CALIBRATION_LINES);
    if (from >= to) return;
    const int n = to - from;
    std::vector<float> raw(static_cast<size_t>(n)), median(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        double& c0 = coefficients[from + i][0];
        c0 -= offsets[from - first + i] / 1000.0;
        raw[static_cast<size_t>(i)] = static_cast<float>(c0);
    }
    MedianFilterVector(raw.data(), median.data(), n, 13);
    std::vector<double> source(median.begin(), median.end()), smoothed(static_cast<size_t>(n));
    AverageVector<double>::Average(source.data(), smoothed.data(), n, 40);
    for (int i = 0; i < n; ++i) coefficients[from + i][0] = smoothed[static_cast<size_t>(i)];
}

// Every coefficient except c0 is scaled, including those beyond the current degree.
void CZCalibration::CorrectGains(double gain) {
    for (auto& line : coefficients) {
        for (int k = 1; k < CALIBRATION_MAX_COEFFICIENTS; ++k) line[k] *= gain;
    }
}

// Only the first degree coefficients of each line are written, with 18 decimals; degree 0 writes
// nothing. The target is the given path, or else the loaded file name.
bool CZCalibration::WriteCalibrationFile(const std::string* path) const {
    if (degree == 0) return false;
    const std::string target = path != nullptr ? *path : fileName;
    if (target.empty()) return false;
    std::string out;
    out.reserve(CALIBRATION_LINES * (8 + degree * 26));
    char text[64];
    for (int line = 0; line < CALIBRATION_LINES; ++line) {
        out += std::to_string(line);
        for (int k = 0; k < degree; ++k) {
            std::snprintf(text, sizeof text, ";%.18f", coefficients[line][k]);
            out += text;
        }
        out += '\n';
    }
    // The type line is written only when a type is set, and the serial line only when it is
    // non-empty. strnlen bounds the read to the fixed-size array.
    if (sensorType != -1) out += std::to_string(sensorType) + "\n";
    const size_t idLength = strnlen(serialNumber, sizeof serialNumber);
    if (idLength > 0) out += std::string(serialNumber, idLength) + "\n";
    if (!WriteFileAtomically(target, out)) {
        YLOG(ERROR) << "Could not write calibration file " << target;
        return false;
    }
    return true;
}

// The parameters are reset first, so a missing ".phase2" file leaves them zeroed and returns
// false. A file with no recognised keys still returns true.
bool CZCalibration::ReadBurrFix(const char* path) {
    burr.Init();
    if (path == nullptr) return false;
    std::string content, error;
    if (ReadWholeFile(std::string(path) + ".phase2", kMaxFileSize, &content, &error) != ReadResult::kOk)
        return false;
    YLOG(TRACE) << "Reading burr fix ";
    int counts[4] = {0, 0, 0, 0};
    static const char* const kKeys[] = {"K1", "K2", "Phase1", "Phase2", "FilterPoints", "DividerOffset"};
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        const std::string line = content.substr(pos, end - pos);
        pos = end + 1;
        // A key may appear anywhere in a line, and the first key found in list order decides how
        // the line is read. Any malformed entry ends that line without trying the other keys.
        for (int key = 0; key < 6; ++key) {
            const size_t at = line.find(kKeys[key]);
            if (at == std::string::npos) continue;
            const size_t semicolon = line.find(';', at + std::strlen(kKeys[key]));
            if (semicolon == std::string::npos) break;
            const char* value = line.c_str() + semicolon + 1;
            const char* stop = line.c_str() + line.size();
            if (key >= 4) {
                // A single value.
                if (key == 4) {
                    int v;
                    if (ParseInt(value, stop, &v)) burr.FilterPoints = v;
                } else {
                    double v;
                    if (ParseFiniteDouble(value, stop, &v)) burr.DividerOffset = v;
                }
                break;
            }
            // column;value
            const char* split = std::find(value, stop, ';');
            int column;
            if (split == stop || !ParseInt(value, split, &column) || column < 0 ||
                column >= CALIBRATION_LINES)
                break;
            if (key < 2) {
                double v;
                if (!ParseFiniteDouble(split + 1, stop, &v)) break;
                (key == 0 ? burr.K1 : burr.K2)[column] = v;
            } else {
                int v;
                if (!ParseInt(split + 1, stop, &v)) break;
                (key == 2 ? burr.Phase1 : burr.Phase2)[column] = v;
            }
            // The counts are only logged.
            ++counts[key];
            break;
        }
    }
    YLOG(TRACE) << "Burr read: K1(" << counts[0] << ") K2 (" << counts[1] << ") Phase1(" << counts[2]
                << ") Phase2(" << counts[3] << ")";
    return true;
}
