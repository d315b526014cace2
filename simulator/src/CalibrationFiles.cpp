/*
 * Turns a sensor's TrueCalibration into the files a host reads. WriteCalibrationFiles writes one X
 * polynomial per row and one Z polynomial per column as text. WriteIntensityFile packs a fixed
 * header and, per column, the quadratic that IntensityPolynomial derives from IntensityProfile's
 * brightness falloff.
 */
#include "CalibrationFiles.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace yoxasim {
namespace {

// The camera id text the SDK prints for the MAC address.
std::string IdText(const Mac& mac) {
    // The longest form, six two-digit fields and five colons, is 17 characters plus the
    // terminator; %x drops leading zeros, so 00:1f:0a prints as 0:1f:a.
    char text[18];
    std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

constexpr double kEdgeFall = 0.3;  // brightness lost at the outermost columns
constexpr double kRowFall = 0.15;  // at the first and last rows

}  // namespace

// The falloff is separable. Column 0 gives e = -1 and a factor of 0.7; row 0 of 1088 gives d = -1
// and 0.85; so that corner reads 0.595. Column 1024 at row rows/2 reads 1.
double IntensityProfile(double column, double row, int rows) {
    const double e = (column - 1024.0) / 1024.0;
    const double m = rows / 2.0;
    const double d = (row - m) / m;
    return (1.0 - kEdgeFall * e * e) * (1.0 - kRowFall * d * d);
}

// Without a profile every column is a flat 127. At the middle row r = m, c0 + c1 m + c2 m² = k,
// the column's peak; at column 0, k = 127 × 0.7 = 88.9.
void IntensityPolynomial(int column, int rows, bool profile, double c[3]) {
    if (!profile) {
        c[0] = 127.0;
        c[1] = c[2] = 0.0;
        return;
    }
    const double e = (column - 1024.0) / 1024.0;
    const double k = 127.0 * (1.0 - kEdgeFall * e * e);
    const double m = rows / 2.0;
    // 1 - f (r - m)² / m² = (1 - f) + 2 f r / m - f r² / m².
    c[0] = k * (1.0 - kRowFall);
    c[1] = k * 2.0 * kRowFall / m;
    c[2] = -k * kRowFall / (m * m);
}

bool WriteCalibrationFiles(const TrueCalibration& cal, const Mac& mac, const std::string& xPath,
                           const std::string& zPath, int sensorType, int first, int count, bool trueZ) {
    std::ofstream x(xPath);
    std::ofstream z(zPath);
    if (!x || !z) return false;
    char line[160];
    double c[3];
    for (int row = 0; row < cal.rows; ++row) {
        cal.XPolynomial(row, c);
        std::snprintf(line, sizeof line, "%d;%.18f;%.18f;%.18f\n", row, c[0], c[1], c[2]);
        x << line;
    }
    for (int column = 0; column < 2048; ++column) {
        if (trueZ) {
            cal.ZPolynomial(column, c);
        } else {
            cal.HostZPolynomial(column, c);
        }
        // Columns outside the calibrated area still get a line, written as zeros; first 512 with
        // count 1024 keeps columns 512 to 1535.
        if (column < first || column >= first + count) c[0] = c[1] = c[2] = 0.0;
        std::snprintf(line, sizeof line, "%d;%.18f;%.18f;%.18f\n", column, c[0], c[1], c[2]);
        z << line;
    }
    if (sensorType != -1) {
        const std::string trailer =
            std::to_string(sensorType) + "\n" + MacText(mac) + "\n";  // as a sensor writes it
        x << trailer;
        z << trailer;
    }
    // A failed write leaves the stream's fail state set, so a successful flush means every line of
    // that file went out.
    return static_cast<bool>(x.flush()) && static_cast<bool>(z.flush());
}

bool WriteIntensityFile(const TrueCalibration& cal, bool profile, const Mac& mac, int sensorType,
                        const std::string& path) {
    std::vector<char> out;
    auto put = [&out](const void* p, size_t n) {
        const char* b = static_cast<const char*>(p);
        out.insert(out.end(), b, b + n);
    };
    const uint64_t magic = 0x558998AEAB23ull;
    const int32_t type = sensorType, width = 2048, height = cal.rows, rowOffset = 0, filter = 16, columns = 0;
    const int32_t n = 3, m = 2048;
    const float pulse = 2.0f;
    const double target = 1.0;
    char id[32] = {};
    const std::string text = IdText(mac);
    std::memcpy(id, text.data(), text.size());
    // Fields are written one by one in host byte order with no padding: an 84-byte header, then
    // 2048 columns of three doubles, 49236 bytes in all.
    put(&magic, 8);
    put(&type, 4);
    put(id, 32);
    put(&width, 4);
    put(&height, 4);
    put(&rowOffset, 4);
    put(&filter, 4);
    put(&pulse, 4);
    put(&columns, 4);
    put(&target, 8);
    put(&n, 4);
    put(&m, 4);
    for (int column = 0; column < m; ++column) {
        double c[3];
        IntensityPolynomial(column, cal.rows, profile, c);
        put(c, sizeof c);
    }
    std::ofstream file(path, std::ios::binary);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(file.flush());
}

}  // namespace yoxasim
