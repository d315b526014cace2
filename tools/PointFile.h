// Point files written by yoxa grab: PLY (binary little-endian or ASCII), PCD (binary) and CSV. Every point
// has x, y, z, intensity and layer; the unit and the sensor id are in comments of the header.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

enum class PointFormat { kPlyBinary, kPlyAscii, kPcdBinary, kCsv };

// The format a file name asks for (.ply, .pcd, .csv, any case); ascii asks for ASCII PLY. nullopt with a
// message in error when the name or the combination is not supported.
std::optional<PointFormat> PointFormatFor(const std::string& path, bool ascii, std::string* error);
const char* PointFormatName(PointFormat format);

struct PointRecord {
    float x;          // column
    float y;          // frame number, counted from the first frame of the file
    float z;          // peak position along the column
    float intensity;  // 0..255
    uint8_t layer;    // the peak's place among the peaks of its column in its frame, 0 first
};

// Writes one file through a temporary name beside it, renamed into place by Finish; the point counts of
// the header are filled in then. A writer destroyed unfinished removes the temporary file.
class PointFileWriter {
public:
    // sensor and unit go into the header's comments.
    PointFileWriter(std::string path, PointFormat format, std::string sensor, std::string unit);
    ~PointFileWriter();
    PointFileWriter(const PointFileWriter&) = delete;
    PointFileWriter& operator=(const PointFileWriter&) = delete;

    // Creates the temporary file; false with a message in error when it cannot.
    bool Open(std::string* error);
    // Writes the header once, before the first points: the sensor's number of the frame that is y = 0 is
    // known only then. Finish writes it when no points came.
    void Begin(uint32_t firstFrame);
    bool Begun() const { return begun_; }
    void Write(const PointRecord* points, size_t count);
    // Completes the header, closes and renames; false with a message in error on any write failure.
    bool Finish(std::string* error);

    const std::string& Path() const { return path_; }
    const std::string& TemporaryPath() const { return temporary_; }
    uint64_t Points() const { return points_; }

private:
    struct Closer {
        void operator()(FILE* file) const { std::fclose(file); }
    };
    std::string path_;
    std::string temporary_;
    PointFormat format_;
    std::string sensor_;
    std::string unit_;
    std::unique_ptr<FILE, Closer> file_;
    std::unique_ptr<char[]> buffer_;
    bool begun_ = false;
    bool finished_ = false;
    long countOffsets_[2] = {-1, -1};  // where the header's point counts are to be written
    uint64_t points_ = 0;
};
