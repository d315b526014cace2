/*
 * Writes a float image as an uncompressed 32-bit IEEE TIFF whose resolution tags carry the pixel
 * spacing, or as a 16-bit grey PNG preview scaled between the image's smallest and largest finite
 * values. Each writer checks the shape, writes to path + ".tmp", and then Finish renames that file
 * onto the path or deletes it. Results are returned as a reason string, empty on success, so a
 * half-written file never takes the final name.
 */
#include "tools/ImageFile.h"

#include <png.h>
#include <tiffio.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

// Both formats keep a row count and a byte count in 32 bits; a larger image is refused rather than cut.
std::string CheckShape(const float* data, int width, int height) {
    if (data == nullptr) return "no image data";
    if (width <= 0 || height <= 0) return "the image size must be positive";
    const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * sizeof(float);
    // 32768 × 32768 floats make 4,294,967,296 bytes, one more than the 32-bit maximum, so that
    // image is refused.
    if (bytes > std::numeric_limits<uint32_t>::max()) return "the image is too large for one file";
    return "";
}

std::string Temporary(const std::string& path) {
    return path + ".tmp";
}

// Moves the finished temporary file into place, or removes it.
std::string Finish(const std::string& temporary, const std::string& path, std::string reason) {
    // The rename happens only when writing succeeded. After any failure, the rename's included,
    // the temporary file is removed and the reason is returned.
    if (reason.empty() && std::rename(temporary.c_str(), path.c_str()) != 0)
        reason = "cannot rename to '" + path + "': " + std::strerror(errno);
    if (!reason.empty()) std::remove(temporary.c_str());
    return reason;
}

// Deleters for unique_ptr, so every early return closes the file.
struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// Writes one scanline per row, using libtiff's default strip size for the rows per strip.
std::string WriteTiffBody(TIFF* tiff, const float* data, int width, int height, double xSpacingUm,
                          double ySpacingUm) {
    const auto w = static_cast<uint32_t>(width);
    const auto h = static_cast<uint32_t>(height);
    // Resolution in pixels per centimetre: 10,000 micrometres over the spacing.
    const bool tagsSet =
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w) && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h) &&
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 32) && TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1) &&
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP) &&
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0)) &&
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER) &&
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(1e4 / xSpacingUm)) &&
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(1e4 / ySpacingUm)) &&
        TIFFSetField(tiff, TIFFTAG_SOFTWARE, "yoxa");
    if (!tagsSet) return "cannot set the TIFF tags";
    // A single row buffer reused for every scanline.
    std::vector<float> row(w);
    for (uint32_t y = 0; y < h; ++y) {
        // libtiff may byte-swap the row it is given: hand it a copy.
        std::memcpy(row.data(), data + static_cast<size_t>(y) * w, w * sizeof(float));
        if (TIFFWriteScanline(tiff, row.data(), y, 0) < 0)
            return "cannot write TIFF row " + std::to_string(y);
    }
    return "";
}

}  // namespace

std::string WriteFloatTiff(const std::string& path, const float* data, int width, int height,
                           double xSpacingUm, double ySpacingUm) {
    if (std::string reason = CheckShape(data, width, height); !reason.empty()) return reason;
    // A zero, negative or non-finite spacing would make the resolution 10,000 / spacing
    // meaningless; 25 µm, for example, gives 400 pixels per centimetre.
    if (!(std::isfinite(xSpacingUm) && xSpacingUm > 0 && std::isfinite(ySpacingUm) && ySpacingUm > 0))
        return "the pixel spacing must be positive and finite";
    const std::string temporary = Temporary(path);
    std::string reason;
    {
        // The scope closes the TIFF before Finish renames it.
        std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(temporary.c_str(), "w"));
        if (!tiff) return "cannot create '" + temporary + "'";
        reason = WriteTiffBody(tiff.get(), data, width, height, xSpacingUm, ySpacingUm);
        if (reason.empty() && !TIFFFlush(tiff.get())) reason = "cannot write '" + temporary + "'";
    }
    return Finish(temporary, path, reason);
}

// Finite values map linearly onto 1 to 65535, and non-finite values stay 0. With lo 2 and hi 10,
// the value 6 gives f 0.5 and grey 1 + 32767 = 32768. When all finite values are equal, the range
// is 0 and they become 65535; when none is finite, the image is all 0.
std::string WritePreviewPng(const std::string& path, const float* data, int width, int height) {
    if (std::string reason = CheckShape(data, width, height); !reason.empty()) return reason;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    float lo = INFINITY;
    float hi = -INFINITY;
    for (size_t i = 0; i < count; ++i) {
        if (!std::isfinite(data[i])) continue;
        lo = std::fmin(lo, data[i]);
        hi = std::fmax(hi, data[i]);
    }
    std::vector<png_uint_16> grey(count, 0);
    // In double: the range of two finite floats may exceed the float range.
    const double range = static_cast<double>(hi) - lo;
    for (size_t i = 0; i < count; ++i) {
        if (!std::isfinite(data[i])) continue;
        const double f = range > 0 ? (static_cast<double>(data[i]) - lo) / range : 1.0;
        grey[i] = static_cast<png_uint_16>(1 + std::lround(f * 65534.0));
    }

    png_image image;
    // The simplified libpng API expects a zeroed png_image with its version set.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    // Linear grey: 16-bit samples are stored as given.
    image.format = PNG_FORMAT_LINEAR_Y;
    const std::string temporary = Temporary(path);
    std::string reason;
    {
        std::unique_ptr<FILE, FileCloser> file(std::fopen(temporary.c_str(), "wb"));
        if (!file) return "cannot create '" + temporary + "': " + std::strerror(errno);
        // Row stride 0 lets libpng derive the stride from the width, and convert_to_8_bit 0 keeps
        // the samples at 16 bits.
        if (!png_image_write_to_stdio(&image, file.get(), 0, grey.data(), 0, nullptr))
            reason = std::string("cannot write the PNG: ") + image.message;
        // Frees libpng's internal state for the image, whether or not the write succeeded.
        png_image_free(&image);
        // Closing flushes: its failure is a failed write.
        if (std::fclose(file.release()) != 0 && reason.empty()) reason = "cannot write '" + temporary + "'";
    }
    return Finish(temporary, path, reason);
}
