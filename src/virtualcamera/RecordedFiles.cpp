/*
 * Parses recorded point data held in memory: a text point file becomes one frame, and a binary PCD
 * file becomes a PcdCloud whose frames are runs of points with nearly equal y. ParsePcd reads
 * header lines up to the DATA line, splitting them with Words and reading counts with ParseCount,
 * and lets CheckLayout accept only the 16-byte binary record layout. It then decodes records as
 * little-endian floats and starts a new frame whenever y jumps by more than the tolerance. Text
 * lines go through ParseNumber and ToFloat, so an unreadable or out-of-range value drops that line
 * rather than the file. FrameAt later copies one frame out using the starts recorded while
 * parsing.
 */
#include "virtualcamera/RecordedFiles.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace virtualcamera {

namespace {

// The same six characters isspace accepts in the "C" locale, tested directly so the current locale
// cannot change the result.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Words of a header line separated by blanks.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    // Runs of blanks of any length separate words, so "  SIZE 4\t4 " gives SIZE, 4 and 4, and an
    // empty or all-blank line gives no words.
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) ++i;
        // Guards against an empty word when the line ends in blanks.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// A whole word as a non-negative integer.
bool ParseCount(std::string_view word, uint64_t* value) {
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value);
    // from_chars rejects signs, blanks and overflow; the end test also rejects trailing text, so
    // "4x" is no count.
    return ec == std::errc() && end == word.data() + word.size();
}

// A finite double that fits a float; a larger one would become infinite.
bool ToFloat(double value, float* out) {
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // along with infinity and values such as 1e39.
    if (!(std::fabs(value) <= std::numeric_limits<float>::max())) return false;
    *out = static_cast<float>(value);
    return true;
}

float LittleEndianFloat(const char* bytes) {
    uint32_t word;
    // Copied byte by byte because a record inside the file data need not be aligned for a 4-byte
    // read.
    std::memcpy(&word, bytes, sizeof word);
    // Swapped only on big-endian hosts, so the file bytes are always read as little-endian.
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    return std::bit_cast<float>(word);
}

// The header keywords a played file must describe; everything else in the header is ignored.
struct PcdHeader {
    // Views into the parsed bytes, each holding the words after its keyword; a keyword that
    // repeats replaces the earlier words.
    std::vector<std::string_view> fields, sizes, types, counts;
    bool hasPoints = false;
    uint64_t points = 0;
    std::string_view data;  // the word after DATA
};

// Checks the rules in order and reports only the first one broken; an absent COUNT line counts as
// 1 for every field. FIELDS x y z intensity with SIZE 4 4 4 4 sums to 16 and passes, while an
// extra 4-byte field would sum to 20 and fail.
bool CheckLayout(const PcdHeader& h, std::string* error) {
    if (h.data != "binary") {
        *error = "DATA " + std::string(h.data.empty() ? "(none)" : h.data) + " is not played, only binary";
        return false;
    }
    if (!h.hasPoints) {
        *error = "no POINTS count";
        return false;
    }
    const size_t n = h.fields.size();
    if (n < 3 || h.fields[0] != "x" || h.fields[1] != "y" || h.fields[2] != "z") {
        *error = "FIELDS do not begin with x y z";
        return false;
    }
    if (h.sizes.size() != n || h.types.size() != n || (!h.counts.empty() && h.counts.size() != n)) {
        *error = "SIZE, TYPE or COUNT does not match FIELDS";
        return false;
    }
    uint64_t record = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t size = 0, count = 1;
        // Capping SIZE at 8 and COUNT at 16 keeps each product at 128 or less, so the running sum
        // cannot overflow.
        if (!ParseCount(h.sizes[i], &size) || (!h.counts.empty() && !ParseCount(h.counts[i], &count)) ||
            size > 8 || count > kPcdRecordBytes) {
            *error = "bad SIZE or COUNT";
            return false;
        }
        // The first three fields must lie at byte offsets 0, 4 and 8, where ParsePcd reads them;
        // the type of any later field is not checked.
        if (i < 3 && (size != 4 || count != 1 || h.types[i] != "F")) {
            *error = "x, y and z are not 4-byte floats";
            return false;
        }
        record += size * count;
    }
    if (record != kPcdRecordBytes) {
        *error = "records of " + std::to_string(record) + " bytes, not 16";
        return false;
    }
    return true;
}

}  // namespace

// Consecutive separators yield empty fields and an empty line yields one empty field: "a,,b" with
// ',' gives a, an empty field and b, and "a," gives a and an empty field.
std::vector<std::string_view> Split(std::string_view line, char separator) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        size_t end = line.find(separator, start);
        if (end == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
}

// from_chars takes neither leading blanks nor a plus sign, so both are consumed here and the sign
// is applied afterwards. Text after the number is ignored because the end is not checked: "1.5mm"
// reads as 1.5. from_chars uses no locale, so the decimal point is always '.', and its "inf" and
// "nan" are refused by the finiteness test.
bool ParseNumber(std::string_view field, double* value) {
    size_t i = 0;
    while (i < field.size() && IsBlank(field[i])) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
        negative = field[i] == '-';
        ++i;
    }
    // A second sign ("+-1") is no number; from_chars would accept the minus.
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) return false;
    double v = 0.0;
    auto [end, ec] = std::from_chars(field.data() + i, field.data() + field.size(), v);
    if (ec != std::errc() || !std::isfinite(v)) return false;
    *value = negative ? -v : v;
    return true;
}

// Lines are split on '\n' only; a trailing '\r' stays in the intensity field, where ParseNumber
// stops before it. Points read before the "X [mm]" line keep scale 1.
Frame ParseTextPoints(std::string_view text, char separator) {
    Frame points;
    double scale = 1.0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Tested before the separator count, so the header line itself is never taken as a point.
        if (line.find("X [mm]") != std::string_view::npos) {
            scale = 1000.0;
            continue;
        }
        // Three fields without building a list: this runs for every point of every frame.
        size_t first = line.find(separator);
        if (first == std::string_view::npos) continue;
        size_t second = line.find(separator, first + 1);
        // Exactly two separators are required, so "1;2;3;4" and "1;2" are both skipped.
        if (second == std::string_view::npos || line.find(separator, second + 1) != std::string_view::npos) {
            continue;
        }
        double x, z, intensity;
        if (!ParseNumber(line.substr(0, first), &x) ||
            !ParseNumber(line.substr(first + 1, second - first - 1), &z) ||
            !ParseNumber(line.substr(second + 1), &intensity)) {
            continue;
        }
        STRUCT_POINT p{0.0f, 0.0f, 0.0f, 0};
        // The scale is applied in double before narrowing, so a value that only overflows a float
        // after multiplying by 1000 drops the line.
        if (!ToFloat(x * scale, &p.x) || !ToFloat(z * scale, &p.z) || !ToFloat(intensity, &p.intensity))
            continue;
        points.push_back(p);
    }
    return points;
}

// Frame i runs from starts[i] to starts[i+1], the last one to the end of points: with starts 0, 3,
// 7 and ten points, frame 1 is points 3 to 6 and frame 2 is points 7 to 9. An index past the last
// frame gives an empty frame.
Frame PcdCloud::FrameAt(size_t frame) const {
    if (frame >= starts.size()) return {};
    size_t end = frame + 1 < starts.size() ? starts[frame + 1] : points.size();
    return Frame(points.begin() + static_cast<std::ptrdiff_t>(starts[frame]),
                 points.begin() + static_cast<std::ptrdiff_t>(end));
}

bool ParsePcd(std::string_view bytes, PcdCloud* cloud, std::string* error) {
    // Every failure returns before any point is stored, so on false the cloud is left empty.
    cloud->Clear();
    PcdHeader header;
    size_t pos = 0;
    bool sawData = false;
    while (!sawData) {
        if (pos >= bytes.size()) {
            *error = "no DATA line";
            return false;
        }
        // Look for the end of the line only as far as a line may reach.
        std::string_view rest = bytes.substr(pos, kPcdMaxLine + 1);
        size_t length = rest.find('\n');
        if (length == std::string_view::npos) {
            if (rest.size() > kPcdMaxLine) {
                *error = "header line longer than " + std::to_string(kPcdMaxLine) + " bytes";
                return false;
            }
            // A last line without '\n' at the end of the input; pos then passes bytes.size() by
            // one, which the record count below allows for.
            length = rest.size();
        }
        std::string_view line = rest.substr(0, length);
        // The +1 skips the newline; the '\r' of a CRLF line is a blank to Words.
        pos += length + 1;
        // pos counts every byte used so far, the DATA line included, so the DATA line itself may
        // be the one that exceeds the limit.
        if (pos > kPcdMaxHeader) {
            *error = "header longer than " + std::to_string(kPcdMaxHeader) + " bytes";
            return false;
        }
        // Keywords count only as the first word of a line: a comment naming DATA ends nothing.
        std::vector<std::string_view> words = Words(line);
        // Keywords are case-sensitive, and any other first word, such as VERSION, WIDTH or a '#'
        // comment, is skipped.
        if (words.empty()) continue;
        std::string_view key = words[0];
        std::vector<std::string_view> values(words.begin() + 1, words.end());
        if (key == "FIELDS") {
            header.fields = values;
        } else if (key == "SIZE") {
            header.sizes = values;
        } else if (key == "TYPE") {
            header.types = values;
        } else if (key == "COUNT") {
            header.counts = values;
        } else if (key == "POINTS") {
            if (values.size() != 1 || !ParseCount(values[0], &header.points)) {
                *error = "bad POINTS count";
                return false;
            }
            header.hasPoints = true;
        } else if (key == "DATA") {
            // DATA with no word leaves data empty, which CheckLayout reports as "(none)".
            header.data = values.empty() ? std::string_view() : values[0];
            sawData = true;
        }
    }
    if (!CheckLayout(header, error)) return false;

    // Only whole records after the header count: 100 bytes of data give 6 records and 4 bytes are
    // dropped.
    const size_t available = pos < bytes.size() ? (bytes.size() - pos) / kPcdRecordBytes : 0;
    // Taking the smaller count keeps the reservation within what the bytes can actually fill,
    // however large POINTS claims to be.
    const size_t records = header.points < available ? static_cast<size_t>(header.points) : available;
    cloud->points.reserve(records);
    const char* record = bytes.data() + pos;
    double previousY = 0.0;
    for (size_t i = 0; i < records; ++i, record += kPcdRecordBytes) {
        const float x = LittleEndianFloat(record);
        const float y = LittleEndianFloat(record + 4);
        const float z = LittleEndianFloat(record + 8);
        // A point with a non-finite coordinate is no measurement; its y must not start a frame either.
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) continue;
        // Compared with the previous kept point, not the first point of the frame, so y values 0,
        // 0, 1, 1, 2 give starts 0, 2 and 4.
        if (cloud->starts.empty() || std::fabs(static_cast<double>(y) - previousY) > kPcdFrameTolerance) {
            cloud->starts.push_back(cloud->points.size());
        }
        previousY = y;
        // y only separates frames and is not kept; every point gets the fixed PCD intensity.
        cloud->points.push_back(STRUCT_POINT{x, z, kPcdIntensity, 0});
    }
    return true;
}

}  // namespace virtualcamera
