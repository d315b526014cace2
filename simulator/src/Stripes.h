// A flat surface with reflectance stripes and the false height a confocal peak shows where the
// reflectance changes: the bias the library's Z-compensation model removes.
#pragma once

#include <string>

namespace yoxasim {

struct Scene;
struct Surface;
struct TrueCalibration;

struct StripesConfig {
    std::string direction = "x";  // "x": stripes change across columns; "y": from frame to frame
    double period = 400.0;        // micrometres from one dark stripe to the next
    double dark = 0.3;            // reflectances of the two kinds of stripe
    double bright = 0.75;
    double ramp = 0.0;      // micrometres over which the reflectance changes linearly at an edge
    double k1 = 40.0;       // coefficient of dark-to-bright edges (micrometres; along y, times 20 um)
    double k2 = 30.0;       // coefficient of bright-to-dark edges
    double height = 200.0;  // the surface's height, micrometres
    // How K changes with the height a peak is seen at and with the column: K (1 + kHeight h / 1000)
    // (1 + kColumn (c - 1024) / 1000), h in micrometres, c the calibrated column.
    double kHeight = 0.0;
    double kColumn = 0.0;
};

// The stripes scene: one surface.
Scene StripesScene(const StripesConfig& config);

// The false height of a surface's peak in the column calColumn, near the given row, in the frame at y,
// where the surface stands at height h; 0 for surfaces without one.
double FalseHeightAt(const Surface& surface, const TrueCalibration& calibration, double calColumn, double row,
                     double y, double h);
// The surface's reflectance at (x, y).
double ReflectanceAt(const Surface& surface, double x, double y);

}  // namespace yoxasim
