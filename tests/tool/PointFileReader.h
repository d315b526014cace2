// A reader of the point files yoxa grab writes (PLY binary/ASCII, PCD binary, CSV), written apart from the
// tool: it accepts a file only when its header is complete and the data holds exactly the points declared.
#pragma once

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// One decoded point; layer comes from one unsigned byte in binary data and is range-checked to
// 0..255 in text data, so it never exceeds 255 whichever format it came from.
struct ReadPoint {
    float x, y, z, intensity;
    unsigned layer;
};

// Every reader reports failure as a fresh {message, {}, {}}, so on any error comments and points
// are empty and a caller need test only error.
struct PointFileContents {
    std::string error;                            // empty when the file is valid
    std::map<std::string, std::string> comments;  // "unit" -> "pixel", "sensor" -> id, ...
    std::vector<ReadPoint> points;
};

namespace point_file_reader {

// Only plain decimal digits pass the first check, so signs, spaces and "0x" never reach strtoull;
// errno then catches overflow, e.g. "18446744073709551616", one past the largest uint64_t, sets
// ERANGE and fails. An empty string fails too.
inline bool Count(const std::string& text, uint64_t* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    *value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

// The whole text must be consumed and the value finite: "1.5x" stops early and fails, while "nan",
// "inf" and "1e39" (beyond float, so it becomes infinity) fail the isfinite test.
inline bool Float(const std::string& text, float* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    *value = std::strtof(text.c_str(), &end);
    return *end == '\0' && std::isfinite(*value);
}

// std::getline drops a trailing empty field, so it is added back: "1,2," gives three parts, not
// two, and Text then refuses the row for its field count; an empty line gives no parts at all.
inline std::vector<std::string> Split(const std::string& line, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!line.empty() && line.back() == separator) parts.push_back("");
    return parts;
}

inline std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// "key value..." after a comment marker.
inline void Comment(const std::string& text, std::map<std::string, std::string>* comments) {
    // Text with no space carries no value and is ignored; a later comment with the same key
    // replaces the earlier one.
    size_t space = text.find(' ');
    if (space == std::string::npos) return;
    (*comments)[text.substr(0, space)] = text.substr(space + 1);
}

// Packed little-endian records of 4 floats and 1 byte, exactly count of them up to the end of the stream.
inline bool Binary(std::istream& in, uint64_t count, std::vector<ReadPoint>* points, std::string* error) {
    // All remaining bytes are read first, so one size check catches both short data and bytes
    // after the last record; 3 points need exactly 51 bytes.
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (rest.size() != count * 17) {
        *error = "data holds " + std::to_string(rest.size()) + " bytes, header declares " +
                 std::to_string(count) + " points of 17 bytes";
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        // Records are packed with no padding, so the fields sit at offsets 0, 4, 8, 12 and 16 and
        // are copied byte by byte with memcpy.
        const char* record = rest.data() + i * 17;
        ReadPoint p;
        std::memcpy(&p.x, record, 4);
        std::memcpy(&p.y, record + 4, 4);
        std::memcpy(&p.z, record + 8, 4);
        std::memcpy(&p.intensity, record + 12, 4);
        // Going through unsigned char keeps bytes 128..255 positive instead of turning them into
        // negative chars.
        p.layer = static_cast<unsigned char>(record[16]);
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) ||
            !std::isfinite(p.intensity)) {
            *error = "point " + std::to_string(i) + " is not finite";
            return false;
        }
        points->push_back(p);
    }
    return true;
}

// A row is valid only with exactly five fields: four finite floats and a plain decimal layer in
// 0..255; on failure p may be partly written, which callers ignore because they return at once.
inline bool Text(const std::vector<std::string>& fields, ReadPoint* p) {
    uint64_t layer = 0;
    if (fields.size() != 5 || !Float(fields[0], &p->x) || !Float(fields[1], &p->y) ||
        !Float(fields[2], &p->z) || !Float(fields[3], &p->intensity) || !Count(fields[4], &layer) ||
        layer > 255) {
        return false;
    }
    p->layer = static_cast<unsigned>(layer);
    return true;
}

}  // namespace point_file_reader

inline PointFileContents ReadPly(const std::string& path) {
    using namespace point_file_reader;
    PointFileContents file;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != "ply") return {"no ply magic", {}, {}};
    std::string format;
    uint64_t count = 0;
    bool haveCount = false;
    std::vector<std::string> properties;
    // The loop ends at end_header or at the end of the stream; which of the two is decided after
    // it.
    while (std::getline(in, line) && line != "end_header") {
        std::vector<std::string> words = Words(line);
        if (words.empty()) return {"empty header line", {}, {}};
        // Only version 1.0 is accepted; any other format line falls through to the unexpected-line
        // error, and a second valid one replaces the first.
        if (words[0] == "format" && words.size() == 3 && words[2] == "1.0") {
            format = words[1];
        } else if (words[0] == "comment") {
            // substr(8) drops the "comment " prefix so Comment receives the "key value" text.
            Comment(line.substr(8), &file.comments);
        } else if (words[0] == "element" && words.size() == 3 && words[1] == "vertex" &&
                   Count(words[2], &count)) {
            haveCount = true;
        } else if (words[0] == "property" && words.size() == 3) {
            // Properties are kept as "type name" in header order, so the comparison below also
            // rejects a reordered or extra property.
            properties.push_back(words[1] + " " + words[2]);
        } else {
            return {"unexpected header line '" + line + "'", {}, {}};
        }
    }
    if (line != "end_header") return {"no end_header", {}, {}};
    if (!haveCount) return {"no vertex count", {}, {}};
    const std::vector<std::string> expected = {"float x", "float y", "float z", "float intensity",
                                               "uchar layer"};
    if (properties != expected) return {"unexpected properties", {}, {}};
    if (format == "binary_little_endian") {
        // The error is copied into a fresh result, which drops any points Binary had already
        // pushed.
        if (!Binary(in, count, &file.points, &file.error)) return {file.error, {}, {}};
    } else if (format == "ascii") {
        for (uint64_t i = 0; i < count; ++i) {
            ReadPoint p;
            if (!std::getline(in, line) || !Text(Words(line), &p)) {
                return {"vertex " + std::to_string(i) + " missing or malformed", {}, {}};
            }
            file.points.push_back(p);
        }
        // Any byte left after the declared vertices, even one blank line, makes the file invalid.
        if (in.peek() != EOF) return {"data after the last vertex", {}, {}};
    } else {
        // Without a format line format stays empty, giving "unknown format ''".
        return {"unknown format '" + format + "'", {}, {}};
    }
    return file;
}

inline PointFileContents ReadPcd(const std::string& path) {
    using namespace point_file_reader;
    PointFileContents file;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::map<std::string, std::string> fields;
    while (std::getline(in, line)) {
        if (line.rfind("# ", 0) == 0) {
            Comment(line.substr(2), &file.comments);
            continue;
        }
        size_t space = line.find(' ');
        if (space == std::string::npos) return {"malformed header line '" + line + "'", {}, {}};
        fields[line.substr(0, space)] = line.substr(space + 1);
        // The loop stops right after the DATA line, leaving the stream at the first payload byte
        // for Binary.
        if (line.rfind("DATA ", 0) == 0) break;
    }
    const std::map<std::string, std::string> fixed = {
        {"VERSION", "0.7"},     {"FIELDS", "x y z intensity layer"},
        {"SIZE", "4 4 4 4 1"},  {"TYPE", "F F F F U"},
        {"COUNT", "1 1 1 1 1"}, {"HEIGHT", "1"},
        {"DATA", "binary"}};
    for (const auto& [key, value] : fixed) {
        // fields[key] inserts an empty value for an absent key, so a missing line is reported as,
        // e.g., "VERSION is ''".
        if (fields[key] != value) return {key + " is '" + fields[key] + "'", {}, {}};
    }
    uint64_t width = 0, points = 0;
    // With HEIGHT fixed at 1 the cloud is a single row, so WIDTH must equal POINTS, and both must
    // be plain decimals.
    if (!Count(fields["WIDTH"], &width) || !Count(fields["POINTS"], &points) || width != points) {
        return {"WIDTH and POINTS disagree", {}, {}};
    }
    if (!Binary(in, points, &file.points, &file.error)) return {file.error, {}, {}};
    return file;
}

inline PointFileContents ReadCsv(const std::string& path) {
    using namespace point_file_reader;
    PointFileContents file;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line) && line.rfind("# ", 0) == 0) Comment(line.substr(2), &file.comments);
    if (line != "x,y,z,intensity,layer") return {"no column line", {}, {}};
    // Every later line is a data row; a blank line splits into no fields and is refused as
    // malformed.
    while (std::getline(in, line)) {
        ReadPoint p;
        if (!Text(Split(line, ','), &p)) return {"malformed row '" + line + "'", {}, {}};
        file.points.push_back(p);
    }
    return file;
}

inline PointFileContents ReadPointFile(const std::string& path) {
    // With no dot rfind gives npos and npos + 1 wraps to 0, so the whole path is taken as the
    // extension and "peaks" is refused as unknown.
    std::string extension = path.substr(path.rfind('.') + 1);
    // Lower-cased so "g.PLY" reads as ply.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == "ply") return ReadPly(path);
    if (extension == "pcd") return ReadPcd(path);
    if (extension == "csv") return ReadCsv(path);
    return {"unknown extension", {}, {}};
}
