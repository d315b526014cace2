/*
 * Builds pictures of calibration data. RangeToColor places a value on a stretch of the hue circle
 * and converts that hue from HSL to 8-bit RGB. BmpImage holds pixels top row first and writes them
 * as a bottom-up 24-bit BMP through WriteFileAtomically. VisualizeZCompensation reads a
 * ZCompensation file, evaluates its K1 and K2 factors for every column at heights 10 apart across
 * the sensor type's range, and paints each |K| on a green-to-red scale. Non-finite factors are
 * left black.
 */
#include "procedures/Visualization.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "calibration/FileIo.h"
#include "calibration/ZCompensation.h"
#include "logging/Log.h"
#include "procedures/SensorTypes.h"

uint8_t RangeToColor::PercentageToColor(double fraction) {
    // Truncation, after allowing for the rounding error of the hue arithmetic: a full channel computed
    // as 0.9999999999999998 is still full.
    const double v = 255.0 * fraction + 1e-9;
    // Zero, negative and NaN fractions all give 0, because !(v > 0.0) also catches NaN. For
    // example, 0.5 gives 127.5, which truncates to 127.
    if (!(v > 0.0)) return 0;
    return v >= 255.0 ? 255 : static_cast<uint8_t>(v);
}

double RangeToColor::HueToRgb(double p, double q, double t) {
    // t is wrapped once, so inputs in -1..2 end up in 0..1. These are the hue offsets of ±1/3 that
    // HslColorToRgb passes.
    if (t < 0.0) t += 1.0;
    if (t > 1.0) t -= 1.0;
    if (t < 1.0 / 6.0) return p + (q - p) * 6.0 * t;
    if (t < 1.0 / 2.0) return q;
    if (t < 2.0 / 3.0) return p + (q - p) * (2.0 / 3.0 - t) * 6.0;
    return p;
}

Color RangeToColor::HslColorToRgb(double h, double s, double l) {
    if (s == 0.0) return Color(PercentageToColor(l));
    const double q = l < 0.5 ? l * (1.0 + s) : l + s - l * s;
    const double p = 2.0 * l - q;
    // Worked example for h = 1/3 (120°, green), s = 1, l = 0.5: q = 1 and p = 0. Red uses t = 2/3,
    // which gives p = 0. Green uses t = 1/3, which gives q = 1, so 255. Blue uses t = 0, which
    // gives 0. The result is (0, 255, 0).
    return Color(PercentageToColor(HueToRgb(p, q, h + 1.0 / 3.0)), PercentageToColor(HueToRgb(p, q, h)),
                 PercentageToColor(HueToRgb(p, q, h - 1.0 / 3.0)));
}

Color RangeToColor::TransitionOfHueRange(double value, double fromAngle, double toAngle) const {
    // A scale whose ends coincide would divide by zero, so every value on it is black.
    if (std::fabs(maximum - minimum) < std::numeric_limits<double>::epsilon()) return {};
    // A value that is not a number has no place on the scale.
    if (std::isnan(value)) return {};
    // Values outside the range are clamped to its ends. With the scale 2..25 used below, a value
    // of 13.5 gives t = 0.5, and hue = (0 − 120)·0.5 + 120 = 60°. That is yellow, where
    // PercentageToColor's allowance for rounding keeps the red channel at 255.
    const double t = std::clamp((value - minimum) / (maximum - minimum), 0.0, 1.0);
    const double hue = ((toAngle - fromAngle) * t + fromAngle) / 360.0;
    return HslColorToRgb(hue, saturation, lightness);
}

BmpImage::BmpImage(int width, int height) {
    // A refused size leaves the image at 0 × 0 with no pixels. For example, 20000 × 20000 is 4·10⁸
    // pixels, which exceeds 2²⁸.
    if (width < 0 || height < 0 || int64_t{width} * height > kMaxPixels) return;
    width_ = width;
    height_ = height;
    pixels_.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
}

void BmpImage::Set(int x, int y, const Color& color) {
    // Writes outside the image are dropped, and reads outside it (Get) give black. Callers may
    // pass any coordinates.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    pixels_[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)] = color;
}

Color BmpImage::Get(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
    return pixels_[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)];
}

namespace {

void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

}  // namespace

bool BmpImage::Save(const std::string& path) const {
    // Each row is padded to a multiple of 4 bytes. For example, a width of 5 gives 15 bytes, and
    // (15 + 3) / 4 · 4 = 16.
    const size_t rowBytes = (static_cast<size_t>(width_) * 3 + 3) / 4 * 4;
    const size_t dataBytes = rowBytes * static_cast<size_t>(height_);
    std::vector<uint8_t> file;
    // 54 bytes is the 14-byte file header plus the 40-byte information header. The pixel data
    // starts right after them, which is why the same 54 appears as the offset.
    file.reserve(54 + dataBytes);
    file.push_back('B');
    file.push_back('M');
    Put32(file, static_cast<uint32_t>(54 + dataBytes));
    Put32(file, 0);
    Put32(file, 54);
    Put32(file, 40);
    Put32(file, static_cast<uint32_t>(width_));
    Put32(file, static_cast<uint32_t>(height_));  // positive: rows stored bottom-up
    // One colour plane at 24 bits per pixel. The two zero words written after the resolution say
    // that no palette is used.
    Put16(file, 1);
    Put16(file, 24);
    Put32(file, 0);  // no compression
    Put32(file, static_cast<uint32_t>(dataBytes));
    Put32(file, 2835);  // 72 dpi
    Put32(file, 2835);
    Put32(file, 0);
    Put32(file, 0);
    // The image height is written as positive, so the file expects its bottom row first. The loop
    // therefore starts at row height_ − 1. Each pixel is stored in blue, green, red order.
    for (int y = height_ - 1; y >= 0; --y) {
        for (int x = 0; x < width_; ++x) {
            const Color c = Get(x, y);
            file.push_back(c.blue);
            file.push_back(c.green);
            file.push_back(c.red);
        }
        // Zero bytes fill each row up to rowBytes.
        file.resize(file.size() + rowBytes - static_cast<size_t>(width_) * 3, 0);
    }

    return WriteFileAtomically(path, std::string(file.begin(), file.end()));
}

int VisualizeZCompensation(const char* file, int yDirection, const char* k1BmpPath, const char* k2BmpPath) {
    if (file == nullptr) return 0;
    ZCompensation model;
    if (!model.Read(file, nullptr, nullptr)) return 0;
    const ZCompensation::Data& data = yDirection == 0 ? model.xData : model.yData;

    // The scale maxima depend on direction and sensor type: 25 for X and 200 for Y, halved for
    // types 730 and 731, and 35 and 280 for types 3150 and 3170. The minimum is 2, so any |K| up
    // to 2 is pure green.
    double maximum = yDirection == 0 ? 25.0 : 200.0;
    if (model.sensorType == 730 || model.sensorType == 731) maximum /= 2.0;
    if (model.sensorType == 3150 || model.sensorType == 3170) maximum = yDirection == 0 ? 35.0 : 280.0;
    const RangeToColor scale(2.0, maximum, 1.0, 0.5);

    const size_t entries = static_cast<size_t>(data.entries);
    // A direction with no entries counts as success but writes no image, so both paths are left
    // untouched.
    if (entries == 0) return 1;
    const int range = SensorTypeHeight(model.sensorType);
    // One image row for every 10 height units. For example, type 2450 has a height of 2800, which
    // gives 280 rows. An unknown type has height 0, which gives images with no rows.
    const int rows = range / 10;
    // The reader bounds the entries by the file's size; one column per entry.
    BmpImage k1(static_cast<int>(std::min<size_t>(entries, ZCompensation::kMaxEntries)), rows);
    BmpImage k2(k1.Width(), rows);
    // Rows are filled from the bottom up, so the lowest height lands in the bottom row. Heights
    // are centred on the middle of the range: with a range of 2800, z runs from −1400 to 1390 in
    // steps of 10.
    for (int h = 0, row = rows - 1; h < range && row >= 0; h += 10, --row) {
        const double z = h - range / 2.0;
        for (int c = 0; c < k1.Width(); ++c) {
            const double a = data.EvaluateK1(static_cast<size_t>(c), z);
            const double b = data.EvaluateK2(static_cast<size_t>(c), z);
            // Non-finite factors stay black.
            if (std::isfinite(a)) k1.Set(c, row, scale.GreenToRedHue(std::fabs(a)));
            if (std::isfinite(b)) k2.Set(c, row, scale.GreenToRedHue(std::fabs(b)));
        }
    }
    // K1 is written first. If it fails, the function returns 0 and K2 is not attempted.
    if (k1BmpPath != nullptr && *k1BmpPath != '\0' && !k1.Save(k1BmpPath)) {
        YLOG(ERROR) << "Could not write " << k1BmpPath;
        return 0;
    }
    if (k2BmpPath != nullptr && *k2BmpPath != '\0' && !k2.Save(k2BmpPath)) {
        YLOG(ERROR) << "Could not write " << k2BmpPath;
        return 0;
    }
    return 1;
}
