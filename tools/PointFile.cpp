/*
 * Picks a point format from a file's extension and writes points to a temporary file beside the
 * target. Open creates the file; Begin writes the header once, with fixed-width zero placeholders
 * for the point counts, and records where they are; Write appends records; and Finish seeks back
 * to overwrite the placeholders with the final count, syncs, closes and renames the file into
 * place. Write before Begin is ignored, and Finish calls Begin itself when no points came. Binary
 * records go out in host byte order, which the static assertion requires to be little-endian.
 */
#include "tools/PointFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

// Counts in the header are written zero-padded to this width when the file is finished.
constexpr int kCountWidth = 12;
// A 1 MiB full buffer for the temporary file, held in buffer_.
constexpr size_t kBufferSize = 1 << 20;

static_assert(std::endian::native == std::endian::little, "binary point files are written in host order");

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The twelve zeros reserve exactly the room Finish overwrites with the zero-padded count, so the
// header's length never changes.
std::string Placeholder() {
    return std::string(kCountWidth, '0');
}

}  // namespace

std::optional<PointFormat> PointFormatFor(const std::string& path, bool ascii, std::string* error) {
    size_t slash = path.rfind('/');
    // Only the last path component is examined, so a dot in a directory name is not taken for an
    // extension; a name that begins with its only dot, such as ".ply", has no extension.
    // "out/Scan.PLY" gives ".ply".
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos || dot == 0 ? "" : Lower(name.substr(dot));
    std::optional<PointFormat> format;
    if (extension == ".ply") {
        format = ascii ? PointFormat::kPlyAscii : PointFormat::kPlyBinary;
    } else if (extension == ".pcd") {
        format = PointFormat::kPcdBinary;
    } else if (extension == ".csv") {
        format = PointFormat::kCsv;
    } else {
        *error = "'" + path + "': the file name must end in .ply, .pcd or .csv";
        return std::nullopt;
    }
    // Checked after the extension, so an unsupported name reports the name problem first.
    if (ascii && extension != ".ply") {
        *error = "--ascii applies to .ply files only";
        return std::nullopt;
    }
    return format;
}

const char* PointFormatName(PointFormat format) {
    switch (format) {
        case PointFormat::kPlyBinary:
            return "ply-binary";
        case PointFormat::kPlyAscii:
            return "ply-ascii";
        case PointFormat::kPcdBinary:
            return "pcd-binary";
        case PointFormat::kCsv:
            return "csv";
    }
    // Reached only for values outside the enumeration.
    return "?";
}

// The process id in the temporary name keeps two processes writing the same path from sharing one
// temporary file; O_EXCL in Open refuses a name that already exists.
PointFileWriter::PointFileWriter(std::string path, PointFormat format, std::string sensor, std::string unit)
    : path_(std::move(path)),
      temporary_(path_ + "." + std::to_string(getpid()) + ".part"),
      format_(format),
      sensor_(std::move(sensor)),
      unit_(std::move(unit)) {}

PointFileWriter::~PointFileWriter() {
    // Removes the temporary file only when it was opened and Finish did not complete; Finish
    // releases file_, so this step is skipped afterwards.
    if (file_ && !finished_) {
        file_.reset();
        std::remove(temporary_.c_str());
    }
}

bool PointFileWriter::Open(std::string* error) {
    // O_EXCL fails when the temporary name already exists; the 0666 mode is reduced by the umask.
    int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    file_.reset(::fdopen(fd, "wb"));
    if (!file_) {
        ::close(fd);
        *error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    buffer_ = std::make_unique<char[]>(kBufferSize);
    // setvbuf has to come before any I/O on the stream, so it follows fdopen directly.
    std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kBufferSize);
    return true;
}

void PointFileWriter::Begin(uint32_t firstFrame) {
    // Repeated calls, and calls without an open file, do nothing, so Finish can call Begin(0)
    // unconditionally.
    if (begun_ || !file_) return;
    begun_ = true;
    FILE* f = file_.get();
    std::string first = std::to_string(firstFrame);
    auto count = [&](std::string_view before, int slot) {
        std::fputs(before.data(), f);
        // The offset is taken right after the label, so Finish overwrites exactly the twelve
        // placeholder digits.
        countOffsets_[slot] = std::ftell(f);
        std::fputs(Placeholder().c_str(), f);
        std::fputc('\n', f);
    };
    switch (format_) {
        case PointFormat::kPlyBinary:
        case PointFormat::kPlyAscii:
            std::fprintf(f, "ply\nformat %s 1.0\n",
                         format_ == PointFormat::kPlyAscii ? "ascii" : "binary_little_endian");
            std::fprintf(f, "comment unit %s\ncomment sensor %s\ncomment first_frame %s\n", unit_.c_str(),
                         sensor_.c_str(), first.c_str());
            std::fprintf(f, "comment y: frame number from first_frame; layer: peak order in its column\n");
            count("element vertex ", 0);
            std::fputs(
                "property float x\nproperty float y\nproperty float z\nproperty float intensity\n"
                "property uchar layer\nend_header\n",
                f);
            break;
        case PointFormat::kPcdBinary:
            std::fprintf(f, "# .PCD v0.7 - Point Cloud Data file format\n");
            std::fprintf(f, "# unit %s\n# sensor %s\n# first_frame %s\n", unit_.c_str(), sensor_.c_str(),
                         first.c_str());
            std::fputs(
                "VERSION 0.7\nFIELDS x y z intensity layer\nSIZE 4 4 4 4 1\nTYPE F F F F U\nCOUNT 1 1 1 1 "
                "1\n",
                f);
            // PCD states the count twice, as WIDTH (with HEIGHT 1) and as POINTS, so both slots
            // are used; PLY uses slot 0 only and CSV neither, and Finish skips any slot still at
            // -1.
            count("WIDTH ", 0);
            std::fputs("HEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\n", f);
            count("POINTS ", 1);
            std::fputs("DATA binary\n", f);
            break;
        case PointFormat::kCsv:
            std::fprintf(f, "# unit %s\n# sensor %s\n# first_frame %s\nx,y,z,intensity,layer\n",
                         unit_.c_str(), sensor_.c_str(), first.c_str());
            break;
    }
}

void PointFileWriter::Write(const PointRecord* points, size_t count) {
    if (!file_ || !begun_) return;
    FILE* f = file_.get();
    // Each record is packed into 17 bytes field by field, with no padding, whatever padding
    // sizeof(PointRecord) includes.
    if (format_ == PointFormat::kPlyBinary || format_ == PointFormat::kPcdBinary) {
        // Packed records, 17 bytes each, as both headers declare them.
        char record[17];
        for (size_t i = 0; i < count; ++i) {
            std::memcpy(record, &points[i].x, 4);
            std::memcpy(record + 4, &points[i].y, 4);
            std::memcpy(record + 8, &points[i].z, 4);
            std::memcpy(record + 12, &points[i].intensity, 4);
            record[16] = static_cast<char>(points[i].layer);
            // Individual fwrite results are not checked; a failed write sets the stream's error
            // flag, which Finish tests with ferror.
            std::fwrite(record, sizeof record, 1, f);
        }
    } else {
        // %.9g gives enough significant digits for a float to be read back to the same value.
        const char* format =
            format_ == PointFormat::kCsv ? "%.9g,%.9g,%.9g,%.9g,%u\n" : "%.9g %.9g %.9g %.9g %u\n";
        for (size_t i = 0; i < count; ++i) {
            std::fprintf(f, format, points[i].x, points[i].y, points[i].z, points[i].intensity,
                         static_cast<unsigned>(points[i].layer));
        }
    }
    // This running total becomes the header's count in Finish.
    points_ += count;
}

bool PointFileWriter::Finish(std::string* error) {
    // A repeated call does not touch the file: it returns true once finished, and false when the
    // file was never opened or an earlier attempt failed, without setting error.
    if (!file_ || finished_) return finished_;
    Begin(0);
    FILE* f = file_.get();
    char count[kCountWidth + 1];
    // 1234 points become "000000001234"; a count with more than twelve digits does not fit the
    // placeholder, so ok becomes false.
    std::snprintf(count, sizeof count, "%0*llu", kCountWidth, static_cast<unsigned long long>(points_));
    bool ok = std::strlen(count) == static_cast<size_t>(kCountWidth);
    for (long offset : countOffsets_) {
        if (offset < 0) continue;
        ok = ok && std::fseek(f, offset, SEEK_SET) == 0 && std::fputs(count, f) >= 0;
    }
    // Flushes and syncs before the rename, so the data is on disk before the file appears under
    // its final name.
    ok = ok && std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0 && !std::ferror(f);
    // release hands the FILE to this fclose, so the Closer does not close it a second time.
    int closeError = std::fclose(file_.release());
    ok = ok && closeError == 0;
    // The temporary file sits beside the target, so the rename stays on one filesystem and
    // replaces any existing file at path_.
    if (ok && std::rename(temporary_.c_str(), path_.c_str()) != 0) ok = false;
    // Any failure removes the temporary file, so no partial file remains at either name.
    if (!ok) {
        *error = "cannot write " + path_ + ": " + std::strerror(errno);
        std::remove(temporary_.c_str());
        return false;
    }
    finished_ = true;
    return true;
}
