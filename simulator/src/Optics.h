// What a sensor sees: its true calibration (pixels to micrometres) and the scene under it.
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Registers.h"
#include "Stripes.h"

namespace yoxasim {

// The sensor's true calibration in calibrated pixel coordinates (the 2048 columns and 1088 or 1400
// rows the calibration covers). X is one polynomial per row in the column, Z one per column in the
// row; both quadratic. Heights grow with the row.
struct TrueCalibration {
    double pixel;       // micrometres per column at mid-range
    double magnify;     // relative change of the lateral scale from the first to the last row
    double distortion;  // micrometres per column squared
    double rowPitch;    // micrometres per row at mid-range
    double rowCurve;    // micrometres per row squared
    double fieldCurve;  // height offset at the outermost columns, micrometres
    int rows;
    // How the calibration the host is given differs from this one: a per-column offset bow (micrometres
    // at the middle column, falling to 0 at the outermost ones) and a height scale the host's heights
    // are divided by. The frames always follow the true calibration.
    double hostBow = 0.0;
    double hostGain = 1.0;

    double X(double column, double row) const;
    double Z(double column, double row) const;
    // The row at which the column sees height h; NaN when no row does.
    double RowOf(double column, double h) const;
    // Coefficients c0, c1, c2 (millimetres) of the X polynomial of a row and the Z polynomial of a column.
    void XPolynomial(int row, double c[3]) const;
    void ZPolynomial(int column, double c[3]) const;
    // The Z polynomial of a column as the host's calibration files hold it.
    void HostZPolynomial(int column, double c[3]) const;
};

TrueCalibration CalibrationOf(Family family);

// One optical surface: its real height over (x, y) in micrometres (NaN where it is not), how much
// light it sends back (0..1), and the refractive index of the medium between it and the surface above.
struct Surface {
    std::function<double(double x, double y)> height;
    double reflectance;
    double indexAbove;
    // Where set: the reflectance over (x, y), in place of the constant one.
    std::function<double(double x, double y)> reflectanceAt = nullptr;
    // Where set: the false height of a column's peak, from the lateral positions of columns c-3 .. c+3 at
    // the peak's row, the frame's y, the height the surface stands at and the calibrated column.
    std::function<double(const double* xs, double y, double h, double column)> falseHeight = nullptr;
    // Where set: true when the surface sends no light back into a column, as where a groove wall stands
    // in the column's view. footprint(h) gives the lateral span (x0 < x1) the column sees at height h.
    std::function<bool(const std::function<std::pair<double, double>(double h)>& footprint)> blocked =
        nullptr;
};

// Surfaces from top to bottom; the scene repeats along y with the period (0: it does not change).
struct Scene {
    std::vector<Surface> surfaces;
    double period = 0.0;
};

struct GroovesConfig;
// grooves: the grooves scene's layout; null for the default one.
Scene MakeScene(const std::string& name, const StripesConfig& stripes = {},
                const GroovesConfig* grooves = nullptr);

}  // namespace yoxasim
