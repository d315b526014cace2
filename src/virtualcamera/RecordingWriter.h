// Writers of the recorded point files the virtual camera plays: a text file per frame, or one binary PCD
// file per run with the frame number as y. Header-only and built on the public records alone, so that
// client tools can record without the library's internals. Every file is written under a temporary name
// and renamed when complete, so that a player never sees half a file.
#pragma once

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "yoxa/yoxa.h"

namespace virtualcamera {

namespace detail {
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

inline bool Fail(std::string* error, const std::string& what) {
    if (error != nullptr) *error = what + ": " + std::strerror(errno);
    return false;
}

// Closes the file (reporting late write errors) and moves it to its final name.
inline bool Publish(File file, const std::string& temporary, const std::string& path, std::string* error) {
    if (std::fflush(file.get()) != 0 || std::ferror(file.get()) != 0) {
        std::remove(temporary.c_str());
        return Fail(error, "cannot write " + temporary);
    }
    if (std::fclose(file.release()) != 0) {
        std::remove(temporary.c_str());
        return Fail(error, "cannot close " + temporary);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return Fail(error, "cannot rename to " + path);
    }
    return true;
}
}  // namespace detail

// The file name of frame index of a text recording; zero-padded so that files written within the same
// second play in recording order.
inline std::string TextFrameName(uint64_t index) {
    char name[40];
    std::snprintf(name, sizeof name, "frame-%010" PRIu64 ".txt", index);
    return name;
}

// Writes one frame as a text point file folder/TextFrameName(index): a comment line, then
// "x<sep>z<sep>intensity" per point with enough digits to read back the same floats.
inline bool WriteTextFrame(const std::string& folder, uint64_t index, const STRUCT_POINT* points,
                           size_t count, char separator, std::string* error) {
    const std::string path = folder + "/" + TextFrameName(index);
    const std::string temporary = path + ".tmp";
    detail::File file(std::fopen(temporary.c_str(), "wb"));
    if (!file) return detail::Fail(error, "cannot create " + temporary);
    std::fprintf(file.get(), "# frame %" PRIu64 ", %zu points\n", index, count);
    for (size_t i = 0; i < count; ++i) {
        std::fprintf(file.get(), "%.9g%c%.9g%c%.9g\n", static_cast<double>(points[i].x), separator,
                     static_cast<double>(points[i].z), separator, static_cast<double>(points[i].intensity));
    }
    return detail::Publish(std::move(file), temporary, path, error);
}

// A binary PCD file of a whole run: records x, y = frame number, z, intensity. The records go to a
// temporary file as they come; Finish() puts the header with the point count in front of them.
class PcdRunWriter {
public:
    explicit PcdRunWriter(std::string path) : path_(std::move(path)) {
        data_.reset(std::fopen((path_ + ".data.tmp").c_str(), "w+b"));
    }
    ~PcdRunWriter() {
        data_.reset();
        std::remove((path_ + ".data.tmp").c_str());
    }
    PcdRunWriter(const PcdRunWriter&) = delete;
    PcdRunWriter& operator=(const PcdRunWriter&) = delete;

    bool Ok() const { return data_ != nullptr; }
    uint64_t Points() const { return points_; }

    // Frames must come with increasing numbers: a frame ends where y changes. A float holds every frame
    // number up to 2^24 exactly.
    void Add(const STRUCT_POINT* points, size_t count, uint64_t frame) {
        if (!data_) return;
        const float y = static_cast<float>(frame);
        for (size_t i = 0; i < count; ++i) {
            const float record[4] = {points[i].x, y, points[i].z, points[i].intensity};
            std::fwrite(record, sizeof record, 1, data_.get());
        }
        points_ += count;
    }

    bool Finish(std::string* error) {
        if (!data_) return detail::Fail(error, "cannot create " + path_ + ".data.tmp");
        if (std::fflush(data_.get()) != 0 || std::ferror(data_.get()) != 0) {
            return detail::Fail(error, "cannot write " + path_ + ".data.tmp");
        }
        const std::string temporary = path_ + ".tmp";
        detail::File file(std::fopen(temporary.c_str(), "wb"));
        if (!file) return detail::Fail(error, "cannot create " + temporary);
        std::fprintf(file.get(),
                     "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z intensity\n"
                     "SIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\nWIDTH %" PRIu64
                     "\nHEIGHT 1\n"
                     "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS %" PRIu64 "\nDATA binary\n",
                     points_, points_);
        std::rewind(data_.get());
        char buffer[1 << 16];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, data_.get())) > 0) {
            std::fwrite(buffer, 1, n, file.get());
        }
        return detail::Publish(std::move(file), temporary, path_, error);
    }

private:
    std::string path_;
    detail::File data_;
    uint64_t points_ = 0;
};

}  // namespace virtualcamera
