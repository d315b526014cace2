// Pictures of calibration runs: a colour scale for values, uncompressed 24-bit BMP images, and the two
// K-factor maps of a Z-compensation file over column and height.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Color {
    uint8_t red = 0, green = 0, blue = 0;
    Color() = default;
    Color(uint8_t r, uint8_t g, uint8_t b) : red(r), green(g), blue(b) {}
    explicit Color(uint8_t grey) : red(grey), green(grey), blue(grey) {}
    bool operator==(const Color& o) const { return red == o.red && green == o.green && blue == o.blue; }
};

// Maps values of minimum..maximum onto a stretch of the hue circle at a fixed saturation and lightness.
class RangeToColor {
public:
    static constexpr double HUE_RED_ANGLE = 0.0;
    static constexpr double HUE_YELLOW_ANGLE = 60.0;
    static constexpr double HUE_GREEN_ANGLE = 120.0;
    static constexpr double HUE_CYAN_ANGLE = 180.0;
    static constexpr double HUE_BLUE_ANGLE = 240.0;
    static constexpr double HUE_MAGENTA_ANGLE = 300.0;

    RangeToColor(double minimum, double maximum, double saturation, double lightness)
        : minimum(minimum), maximum(maximum), saturation(saturation), lightness(lightness) {}

    // Green at the minimum, over yellow, to red at the maximum; black for a value that is not a number.
    Color GreenToRedHue(double value) const {
        return TransitionOfHueRange(value, HUE_GREEN_ANGLE, HUE_RED_ANGLE);
    }
    Color TransitionOfHueRange(double value, double fromAngle, double toAngle) const;

    static Color HslColorToRgb(double hue, double saturation, double lightness);
    static double HueToRgb(double p, double q, double t);
    static uint8_t PercentageToColor(double fraction);

    double minimum, maximum, saturation, lightness;
};

// An image whose pixels start black; row 0 is the top row.
class BmpImage {
public:
    // Sizes that are negative, or whose pixels would exceed kMaxPixels, give an empty image.
    static constexpr int64_t kMaxPixels = int64_t{1} << 28;
    BmpImage(int width, int height);

    int Width() const { return width_; }
    int Height() const { return height_; }
    void Set(int x, int y, const Color& color);
    Color Get(int x, int y) const;
    // Writes the image (40-byte information header, rows bottom-up, each padded to 4 bytes) through a
    // temporary file renamed over path. False, with path untouched, when anything fails.
    bool Save(const std::string& path) const;

private:
    int width_ = 0, height_ = 0;
    std::vector<Color> pixels_;
};

// Draws the K1 and K2 maps of a Z-compensation file (yDirection 0: its X data, else its Y data) into
// the two BMP paths (an empty or null path is skipped). 1 when the maps were made (also empty ones),
// 0 when the file is not a valid Z-compensation file or an image could not be written.
int VisualizeZCompensation(const char* file, int yDirection, const char* k1BmpPath, const char* k2BmpPath);
