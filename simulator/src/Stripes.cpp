#include "Stripes.h"

#include <algorithm>
#include <cmath>

#include "Frame.h"
#include "Optics.h"

namespace yoxasim {
namespace {

enum class Edge { kNone, kDarkToBright, kBrightToDark };

// Dark stripes start at multiples of the period, bright ones half a period later; each edge is a linear
// change over `ramp` micrometres centred on it.
double Reflectance(const StripesConfig& c, double position) {
    const double half = c.period / 2.0;
    const double u = position - c.period * std::floor(position / c.period);  // 0 .. period
    const double w = std::min(c.ramp, half) / 2.0;
    // Distance past the nearest edge, signed; the edge at half a period rises, those at 0 and period fall.
    if (std::fabs(u - half) < w) return c.dark + (c.bright - c.dark) * (u - half + w) / (2.0 * w);
    if (u < w) return c.bright + (c.dark - c.bright) * (u + w) / (2.0 * w);
    if (c.period - u < w) return c.bright + (c.dark - c.bright) * (u - c.period + w) / (2.0 * w);
    return u < half ? c.dark : c.bright;
}

// The library's classification of a column along the line from the intensities of columns i-2 .. i+2.
Edge ClassifyX(const double* v) {
    if (v[3] - v[1] > 0) {
        const bool rising = v[1] <= v[2] && v[2] <= v[3] && v[0] <= v[2] && v[2] <= v[4];
        return rising ? Edge::kDarkToBright : Edge::kNone;
    }
    const bool falling = v[3] <= v[2] && v[2] <= v[1] && v[4] <= v[2] && v[2] <= v[0];
    return falling ? Edge::kBrightToDark : Edge::kNone;
}

// (after - before) / (after + before): the relative intensity step the model scales.
double Step(double before, double after) {
    return (after - before) / (after + before);
}

// Where the surface stands and which column sees it scale both coefficients.
struct Place {
    double height;
    double column;
};

double Strength(const StripesConfig& c, const Place& at) {
    return (1.0 + c.kHeight * at.height / 1000.0) * (1.0 + c.kColumn * (at.column - 1024.0) / 1000.0);
}

double Bias(const StripesConfig& c, Edge edge, double step, const Place& at) {
    if (edge == Edge::kDarkToBright) return -step * c.k1 * Strength(c, at);
    if (edge == Edge::kBrightToDark) return -step * c.k2 * Strength(c, at);
    return 0.0;
}

// Along x: reflectances r of columns i-3 .. i+3. An edge next to no other edge counts as none.
double BiasX(const StripesConfig& c, const double* r, const Place& at) {
    const Edge here = ClassifyX(r + 1);
    if (here == Edge::kNone) return 0.0;
    if (ClassifyX(r) == Edge::kNone && ClassifyX(r + 2) == Edge::kNone) return 0.0;
    return Bias(c, here, Step(r[2], r[4]), at);
}

// Along y: frames 10 um apart, so the library's line spacing t between the frames before and after is
// 20 um and it compares only those two frames with this one.
double BiasY(const StripesConfig& c, double before, double here, double after, const Place& at) {
    constexpr double kSpacing = 2.0 * kYStep;
    Edge edge = Edge::kNone;
    if (after - before > 0) {
        if (here > before && after > here) edge = Edge::kDarkToBright;
    } else if (here < before && after < here) {
        edge = Edge::kBrightToDark;
    }
    return Bias(c, edge, Step(before, after), at) / kSpacing;
}

}  // namespace

Scene StripesScene(const StripesConfig& config) {
    Scene scene;
    const bool alongY = config.direction == "y";
    Surface flat{[h = config.height](double, double) { return h; }, config.bright, 1.0};
    flat.reflectanceAt = [config, alongY](double x, double y) { return Reflectance(config, alongY ? y : x); };
    flat.falseHeight = [config, alongY](const double* xs, double y, double h, double column) {
        const Place at{h, column};
        if (alongY) {
            return BiasY(config, Reflectance(config, y - kYStep), Reflectance(config, y),
                         Reflectance(config, y + kYStep), at);
        }
        double r[7];
        for (int k = 0; k < 7; ++k) r[k] = Reflectance(config, xs[k]);
        return BiasX(config, r, at);
    };
    scene.surfaces.push_back(std::move(flat));
    // The frame ring covers one period along y.
    if (alongY) scene.period = config.period;
    return scene;
}

double FalseHeightAt(const Surface& surface, const TrueCalibration& calibration, double calColumn, double row,
                     double y, double h) {
    if (!surface.falseHeight || std::isnan(row)) return 0.0;
    double xs[7];
    for (int k = 0; k < 7; ++k) xs[k] = calibration.X(calColumn + k - 3, row);
    return surface.falseHeight(xs, y, h, calColumn);
}

double ReflectanceAt(const Surface& surface, double x, double y) {
    return surface.reflectanceAt ? surface.reflectanceAt(x, y) : surface.reflectance;
}

}  // namespace yoxasim
