/*
 * Collects Z-compensation calibration levels from sensor batches and serialises them. StartBatch
 * configures the camera, registers a horizontal (X) or vertical (Y) batch handler and starts
 * grabbing while status is ZCOMP_COLLECTING. Each batch then goes through HandleBatch: it drops
 * the leading lines, patches empty lines and profile ends, and analyses the data along lines (X)
 * or down columns (Y). Normalised intensity gradients locate edges, and each edge yields a factor
 * k that relates height change to gradient. AddKVectors turns these into one level per batch,
 * stored under mutex in xData or yData, and sets status to the batch's outcome. Serialize fits
 * each column's factors over the stored levels into a binary file.
 */
#include "procedures/ZCompensationCalibration.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>

#include "calibration/FileIo.h"
#include "calibration/ZCompensation.h"
#include "logging/Log.h"
#include "procedures/PolynomialFit.h"
#include "reception/CamProperties.h"

void ZCompensationCalibrationDeleter::operator()(CalibrateZCompensation* run) const {
    // The deleter is defined here, where CalibrateZCompensation is a complete type, so that
    // default_delete can run its destructor.
    std::default_delete<CalibrateZCompensation>()(run);
}

namespace {

bool UsableIntensity(float v) {
    // Intensities below 0.01, and non-finite ones, are kept out of the gradient. Otherwise (b −
    // a)/(b + a) would divide by a near-zero sum.
    return std::isfinite(v) && v >= 0.01f;
}

double Mean(const std::vector<double>& values) {
    if (values.empty()) return 0.0;
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

// Extremes of g: a run of values at or beyond the threshold yields the index of its most extreme value
// (when above 0), and the 5 values after the run are not looked at. sign +1 for maxima, -1 for minima.
std::vector<int> FindExtremes(const std::vector<double>& g, double divisor, double sign) {
    // Worked example with sign +1 and divisor 2, for g = 0, 1, 4, 3, 0.5, …: the extreme is 4, so
    // the threshold is 2. The run covers indices 2–3 and its best is index 2. Index 4 falls below
    // the threshold, so 2 is reported and indices 5–9 are skipped. Index 0 is never reported. A
    // run is reported only once a value below the threshold (or a NaN) follows it.
    std::vector<int> found;
    if (g.empty() || !(divisor > 0.0)) return found;
    double extreme = 0.0;
    for (double v : g) {
        if (std::isfinite(v)) extreme = std::max(extreme, sign * v);
    }
    // Without a value on the searched side every value would count as an extreme.
    const double threshold = extreme / divisor;
    if (!(threshold > 0.0)) return found;
    int best = -1;
    double bestValue = 0.0;
    int skip = 0;
    for (int i = 0; i < static_cast<int>(g.size()); ++i) {
        if (skip > 0) {
            --skip;
            continue;
        }
        const double v = sign * g[static_cast<size_t>(i)];
        if (v >= threshold) {
            if (best < 0 || v > bestValue) {
                best = i;
                bestValue = v;
            }
        } else if (best >= 0) {
            if (best > 0) found.push_back(best);
            best = -1;
            skip = 5;
        }
    }
    return found;
}

double Evaluate(const std::vector<double>& coefficients, double x) {
    double sum = 0.0;
    // Horner evaluation, with coefficients in ascending order of power. For example, {1, 2, 3} at
    // x = 2 gives (3·2 + 2)·2 + 1 = 17.
    for (size_t i = coefficients.size(); i-- > 0;) sum = sum * x + coefficients[i];
    return sum;
}

template <typename T>
void Put(std::string& out, T value) {
    // The raw bytes of the value are appended in host byte order. Every field of the serialised
    // file is written this way.
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void PaintChannel(BmpImage& image, int x, int y, bool blue) {
    Color c = image.Get(x, y);
    uint8_t& channel = blue ? c.blue : c.green;
    // Multiplies one channel by six and saturates it. 42 becomes 252, and anything from 43 upwards
    // becomes 255. CalculateEdges passes blue for falling edges and green for rising ones, on top
    // of the grey intensity.
    channel = channel > 42 ? 255 : static_cast<uint8_t>(channel * 6);
    image.Set(x, y, c);
}

}  // namespace

// The values along one walk through the batch: down a column (Y) or along a line (X).
struct CalibrateZCompensation::Walk {
    const float* z;
    const float* intensity;
    // The stride is the image width when walking down a column, because the next line's pixel is
    // one width further on, and 1 when walking along a line.
    size_t stride;
    int count;
    const std::vector<double>& g;
    bool alongLine;
    int fixed;  // the column (down a column) or the line (along a line)

    float Z(int i) const { return z[static_cast<size_t>(i) * stride]; }
    float I(int i) const { return intensity[static_cast<size_t>(i) * stride]; }
    int PixelX(int i) const { return alongLine ? i : fixed; }
    int PixelY(int i) const { return alongLine ? fixed : i; }
};

CalibrateZCompensation::CalibrateZCompensation(std::string id) : cameraId(std::move(id)) {}

CalibrateZCompensation::~CalibrateZCompensation() = default;

std::vector<int> CalibrateZCompensation::FindLocalMaximums(const std::vector<double>& g, double divisor) {
    return FindExtremes(g, divisor, 1.0);
}

std::vector<int> CalibrateZCompensation::FindLocalMinimums(const std::vector<double>& g, double divisor) {
    return FindExtremes(g, divisor, -1.0);
}

void CalibrateZCompensation::FixProfileEnds(std::vector<float>& z, std::vector<float>& intensity, int width,
                                            int lines) {
    // Needs at least 30 columns, because both end windows below are 30 wide. Lines are patched in
    // order, so a line filled here serves as the neighbour of the next one. With two empty lines m
    // and m+1, line m copies line m−1, and line m+1 then averages line m with line m+2.
    if (width < 30 || lines <= 0) return;
    const size_t w = static_cast<size_t>(width);
    auto at = [w](int line, int column) {
        return static_cast<size_t>(line) * w + static_cast<size_t>(column);
    };
    for (int m = 1; m + 1 < lines; ++m) {
        bool empty = true;
        for (int c = 0; c < width && empty; ++c) empty = !IsValidHeight(z[at(m, c)]);
        if (!empty) continue;
        for (int c = 0; c < width; ++c) {
            const size_t before = at(m - 1, c), after = at(m + 1, c), here = at(m, c);
            const bool b = IsValidHeight(z[before]), a = IsValidHeight(z[after]);
            if (b && a) {
                z[here] = (z[before] + z[after]) / 2.0f;
                intensity[here] = (intensity[before] + intensity[after]) / 2.0f;
            } else if (b || a) {
                z[here] = z[b ? before : after];
                intensity[here] = intensity[b ? before : after];
            }
        }
    }
    // In each line, the first valid column within the first 30 is copied leftwards over the
    // columns before it, and the last valid column within the last 30 is copied rightwards. A line
    // with no valid height in a window is left as it is at that end.
    for (int m = 0; m < lines; ++m) {
        int first = -1;
        for (int c = 0; c < 30 && first < 0; ++c) {
            if (IsValidHeight(z[at(m, c)])) first = c;
        }
        for (int c = 0; c < first; ++c) {
            z[at(m, c)] = z[at(m, first)];
            intensity[at(m, c)] = intensity[at(m, first)];
        }
        int last = -1;
        for (int c = width - 1; c >= width - 30 && last < 0; --c) {
            if (IsValidHeight(z[at(m, c)])) last = c;
        }
        for (int c = last + 1; last >= 0 && c < width; ++c) {
            z[at(m, c)] = z[at(m, last)];
            intensity[at(m, c)] = intensity[at(m, last)];
        }
    }
}

std::vector<double> CalibrateZCompensation::FitCoefficients(const std::vector<double>& x,
                                                            const std::vector<double>& y, int degree) {
    // The result always has degree + 1 coefficients. Pairs with a non-finite value are dropped. If
    // a fit of the requested degree gives nothing, lower degrees are tried down to 0, and the
    // missing higher coefficients stay 0. If no fit succeeds, all coefficients are 0.
    std::vector<double> result(static_cast<size_t>(std::max(degree, 0)) + 1, 0.0);
    std::vector<PolynomialFit::Point> points;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (std::isfinite(x[i]) && std::isfinite(y[i])) points.push_back({x[i], y[i]});
    }
    PolynomialFit fit;
    for (int d = degree; d >= 0; --d) {
        const std::vector<double> k = fit.FindPolynomialLeastSquaresFit(points, d);
        if (k.empty()) continue;
        std::copy(k.begin(), k.end(), result.begin());
        break;
    }
    return result;
}

void CalibrateZCompensation::SmoothVector(std::vector<double>& values) {
    std::vector<double> x, y;
    for (size_t i = 0; i < values.size(); ++i) {
        // Zero and non-finite entries count as missing. This covers columns where AnalyseY found
        // no edges and left a 0. Every entry, missing ones included, is replaced by the quartic
        // fitted over the index. A vector with nothing usable is left unchanged.
        if (std::isfinite(values[i]) && values[i] != 0.0) {
            x.push_back(static_cast<double>(i));
            y.push_back(values[i]);
        }
    }
    if (x.empty()) return;
    const std::vector<double> k = FitCoefficients(x, y, 4);
    for (size_t i = 0; i < values.size(); ++i) values[i] = Evaluate(k, static_cast<double>(i));
}

// Sets the collection state directly without touching the camera. The divider is kept at least 1
// because AnalyseY divides by it.
void CalibrateZCompensation::Prepare(int32_t type, double pulseWidth, int divider) {
    sensorType = type;
    encoderPulseWidth = pulseWidth;
    pulseDivider = std::max(divider, 1);
    status = ZCOMP_COLLECTING;
}

void CalibrateZCompensation::StopLevel() {
    std::lock_guard lock(control);
    // Only a run whose callback is still registered stops grabbing and clears the callback, so
    // repeated calls are harmless.
    if (!registered) return;
    _StopGrabbing(Id());
    _SetBatchCallback(Id(), 0, nullptr);
    registered = false;
}

void CalibrateZCompensation::Settle() {
    // Once a batch has ended with any result, the callback is no longer needed.
    if (status.load() != ZCOMP_COLLECTING) StopLevel();
}

void CalibrateZCompensation::StartBatch(bool horizontal) {
    // StopLevel locks control itself, so it runs before the lock here is taken. Setting status to
    // ZCOMP_IDLE makes HandleBatch ignore any batch that arrives while the camera is being
    // reconfigured.
    StopLevel();
    std::lock_guard lock(control);
    status = ZCOMP_IDLE;
    char* c = Id();
    _StopGrabbing(c);
    int type = 0;
    // If the sensor type cannot be read, the run stays idle with no callback registered.
    if (_GetIntParameter(c, "sensor_type", &type) != CS_SUCCESS) return;
    sensorType = type;

    // The window and the pulse settings: what a sensor allows of them is its own affair, and a refusal
    // (a sensor that cannot pulse at 0 Hz, say) is logged once for the level.
    const bool calibratedArea = type == 2470 || type == 3170;
    const int frequency = calibratedArea ? 800 : 300;
    std::vector<std::pair<const char*, int>> window;
    if (calibratedArea) {
        // Each list is applied in order, so on the calibrated-area types the offset is written as
        // 0 before the height is set and as 200 after it.
        window = {{"image_offsety", 0}, {"image_height", 1000}, {"image_offsety", 200}};
    } else {
        window = {{"reordering", 1}, {"image_offsety", 0}, {"image_height", 1088}};
    }
    // Pulses are emitted and automatic gain is on only for the horizontal (X) run, at 800 or 300
    // Hz depending on the type. The vertical run sets the pulse frequency to 0.
    window.push_back({"reg_pulse_freq", horizontal ? frequency : 0});
    window.push_back({"agc_enabled", horizontal ? 1 : 0});
    if (horizontal) {
        window.push_back({"batch_length", 1000});
        window.push_back({"agc_pulse_width_limit", 1000});
    }
    for (const auto& [name, value] : window) {
        if (const int s = _SetIntParameter(c, name, value); s != CS_SUCCESS) {
            YLOG(WARNING) << "Z-compensation calibration: " << name << " = " << value << " refused: " << s;
        }
    }
    if (horizontal) {
        // The pulse width is raised to its minimum (100 for type 731, 22 otherwise) only when it
        // cannot be read or is below that minimum. A wider setting is kept.
        const float least = type == 731 ? 100.0f : 22.0f;
        float pulse = 0.0f;
        if (_GetFloatParameter(c, "reg_pulse_width_float", &pulse) != CS_SUCCESS || !(pulse >= least))
            _SetFloatParameter(c, "reg_pulse_width_float", least);
        _SetFloatParameter(c, "agc_gain", 1.8f);
        _SetFloatParameter(c, "agc_target", 80.0f);
    }
    const std::pair<const char*, int> detection[] = {
        {"surface_mode", type == 2451 || type == 3150 ? 1 : 2},
        {"peak_fir_length", 10},
        {"signal_detection_filter_length", 10},
        {"peak_average_intensity_filter_length", 10},
        {"peak_treshold", 12},
    };
    // Unlike the window settings, a refused detection setting ends the start: the run stays idle
    // and unregistered.
    for (const auto& [name, value] : detection) {
        if (const int s = _SetIntParameter(c, name, value); s != CS_SUCCESS) {
            YLOG(ERROR) << "Z-compensation calibration: " << name << " = " << value << " failed: " << s;
            return;
        }
    }
    // What the handler needs of the sensor, read here: the handler runs on the poller.
    float pulseWidth = 0.0f;
    // An unreadable encoder pulse width becomes 0, and AddKVectors then refuses every Y level
    // because the width is below 0.5.
    encoderPulseWidth =
        _GetFloatParameter(c, "encoder_pulse_width", &pulseWidth) == CS_SUCCESS ? pulseWidth : 0.0;
    int divider = 1;
    pulseDivider =
        _GetIntParameter(c, "reg_pulse_divider", &divider) == CS_SUCCESS ? std::max(divider, 1) : 1;

    if (_SetBatchCallback(c, 0, horizontal ? BatchCallbackHandlerHorizontal : BatchCallbackHandler) !=
        CS_SUCCESS)
        return;
    registered = true;
    // Collecting before grabbing starts: the first batch may arrive at once.
    status = ZCOMP_COLLECTING;
    // If grabbing fails to start, the status goes back to idle but registered stays true, so a
    // later StopLevel still clears the callback.
    if (_StartGrabbing(c) != CS_SUCCESS) status = ZCOMP_IDLE;
}

std::vector<CalibrateZCompensation::Edge> CalibrateZCompensation::CalculateEdges(
    const Walk& walk, const std::vector<int>& extremes, BmpImage& image) const {
    std::vector<Edge> edges;
    const std::vector<double>& g = walk.g;
    for (int p : extremes) {
        // An extreme on an unmeasured height has no reference height and is dropped.
        if (!IsValidHeight(walk.Z(p))) continue;
        const double gp = g[static_cast<size_t>(p)];
        auto opposite = [&](int i) {
            const double v = g[static_cast<size_t>(i)];
            return ((gp > 0.0 && v < 0.0) || (gp < 0.0 && v > 0.0)) && IsValidHeight(walk.Z(i));
        };
        int s = -1, e = -1;
        // The edge's far sides are the nearest gradients of opposite sign with valid heights,
        // searched 2 to 49 steps away on each side. An edge is kept only if both sides are found
        // and their intensities differ by at least kMinIntensityStep.
        for (int i = p - 2; i >= std::max(p - 49, 0) && s < 0; --i) {
            if (opposite(i)) s = i;
        }
        for (int i = p + 2; i <= std::min(p + 49, walk.count - 1) && e < 0; ++i) {
            if (opposite(i)) e = i;
        }
        if (s < 0 || e < 0) continue;
        if (std::fabs(walk.I(s) - walk.I(e)) < kMinIntensityStep) continue;
        const bool falling = gp < 0.0;
        // k is the height difference across the edge divided by the peak gradient. A rising edge
        // uses the side before the peak, a falling edge the side after it. For example, gp = 0.2,
        // Z(s) = 10.0 and Z(p) = 10.4 give k = −0.4 / 0.2 = −2.
        const double k = ((falling ? walk.Z(e) : walk.Z(s)) - walk.Z(p)) / gp;
        if (!std::isfinite(k)) continue;
        for (int i = falling ? p : s; i <= (falling ? e : p); ++i)
            PaintChannel(image, walk.PixelX(i), walk.PixelY(i), falling);
        // Whatever the direction, the edge records its peak index, its k, and the height and
        // intensity at its start side s.
        edges.push_back({p, k, walk.Z(s), walk.I(s)});
    }
    return edges;
}

void CalibrateZCompensation::HandleBatch(bool horizontal, const float* z, const float* intensity, int width,
                                         int lines, double step, const HEADER* headers) {
    // Batches are taken only while collecting. Once an analysis sets any other status, later
    // batches are ignored until StartBatch runs again.
    if (status.load() != ZCOMP_COLLECTING || z == nullptr || intensity == nullptr || headers == nullptr)
        return;
    const int remaining = lines - kSkippedLines;
    if (remaining < kMinLines || width <= 0) return;
    const size_t w = static_cast<size_t>(width);
    const size_t first = static_cast<size_t>(kSkippedLines) * w;
    const size_t n = static_cast<size_t>(remaining) * w;
    // The lines after the skipped ones are copied, so FixProfileEnds can patch them without
    // writing into the caller's buffers.
    std::vector<float> zs(z + first, z + first + n);
    std::vector<float> is(intensity + first, intensity + first + n);
    FixProfileEnds(zs, is, width, remaining);
    BmpImage image(width, remaining);
    if (horizontal) {
        AnalyseX(zs, is, width, remaining, step, image);
    } else {
        // The headers are offset by the same number of skipped lines, so header m belongs to line
        // m of the copies.
        AnalyseY(zs, is, headers + kSkippedLines, width, remaining, step, image);
    }
    std::lock_guard lock(mutex);
    // The image is built outside the lock and only swapped in under mutex, so GetProgressInfo and
    // ProgressImage never see it half-drawn.
    progressImage = std::move(image);
}

void CalibrateZCompensation::AnalyseY(std::vector<float>& z, std::vector<float>& intensity,
                                      const HEADER* headers, int width, int lines, double step,
                                      BmpImage& image) {
    const size_t w = static_cast<size_t>(width);
    std::vector<double> spacing(static_cast<size_t>(lines), 0.0);
    int missing = 0;
    for (int m = 1; m + 1 < lines; ++m) {
        const int64_t next = headers[m + 1].encoder, previous = headers[m - 1].encoder;
        // Header m+1 minus header m−1 spans two lines. With a divider of 1, encoder values 100,
        // 102, 104 give a difference of 4, so nothing is missing and the spacing is 1.0. A
        // difference of 6 would count as a missing line.
        spacing[static_cast<size_t>(m)] = static_cast<double>(std::llabs(next - previous)) / 4.0;
        if ((next - previous) / pulseDivider != 4) {
            ++missing;
            YLOG(DEBUG) << "Missing line. Next: " << next << " Prev: " << previous;
        }
    }
    int unmeasured = 0, noTexture = 0;
    double intensitySum = 0.0;
    int64_t intensityCount = 0;
    std::vector<double> kR(w, 0.0), kF(w, 0.0), hR(w, 0.0), hF(w, 0.0), iR(w, 0.0), iF(w, 0.0),
        heights(w, 0.0);
    std::vector<double> g(static_cast<size_t>(lines), 0.0);
    for (int c = 0; c < width; ++c) {
        const Walk walk{z.data() + c, intensity.data() + c, w, lines, g, false, c};
        std::fill(g.begin(), g.end(), 0.0);
        for (int m = 1; m + 1 < lines; ++m) {
            const float h = walk.Z(m), v = walk.I(m);
            if (!IsValidHeight(h)) {
                image.Set(c, m, Color(255, 0, 0));
                ++unmeasured;
            } else {
                image.Set(c, m, Color(static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f))));
                intensitySum += v;
                ++intensityCount;
            }
            const float a = walk.I(m - 1), b = walk.I(m + 1);
            const double d = spacing[static_cast<size_t>(m)];
            if (UsableIntensity(a) && UsableIntensity(b) && d >= 0.1)
                g[static_cast<size_t>(m)] = (b - a) / (b + a) / d;
        }
        const std::vector<Edge> rising = CalculateEdges(walk, FindLocalMaximums(g, 2.0), image);
        const std::vector<Edge> falling = CalculateEdges(walk, FindLocalMinimums(g, 2.0), image);
        for (const auto& [edges, k, h, i] : {std::tuple{&rising, &kR, &hR, &iR}, {&falling, &kF, &hF, &iF}}) {
            // Each direction of each column that has 4 edges or fewer adds one to noTexture, so a
            // single column can add 2. A column with no edges in a direction keeps 0 there, which
            // SmoothVector later treats as missing.
            if (edges->size() <= 4) ++noTexture;
            if (edges->empty()) continue;
            double sk = 0, sh = 0, si = 0;
            for (const Edge& e : *edges) {
                sk += e.k;
                sh += e.height;
                si += e.intensity;
            }
            const double count = static_cast<double>(edges->size());
            (*k)[static_cast<size_t>(c)] = sk / count;
            (*h)[static_cast<size_t>(c)] = sh / count;
            (*i)[static_cast<size_t>(c)] = si / count;
        }
        double sum = 0.0;
        int valid = 0;
        for (int m = 0; m < lines; ++m) {
            if (IsValidHeight(walk.Z(m))) {
                sum += walk.Z(m);
                ++valid;
            }
        }
        // A column's height is the mean of its valid heights over every line, including the first
        // and last lines, which the gradient loop skips.
        heights[static_cast<size_t>(c)] = valid > 0 ? sum / valid : 0.0;
    }
    YLOG(INFO) << "Average Intensity: " << (intensityCount > 0 ? intensitySum / intensityCount : 0.0);
    ZCompensationCalibrationStatus result = ZCOMP_COLLECTING;
    // The checks run in order: unmeasured pixels first, then missing lines, then texture. Only a
    // batch that passes all three is offered to AddKVectors, which decides the final status.
    if (unmeasured > kMaxUnmeasured) {
        YLOG(INFO) << "Not measured: " << unmeasured;
        result = ZCOMP_TOO_MANY_UNMEASURED;
    } else if (missing > kMaxMissingLines) {
        YLOG(INFO) << "Missing lines: " << missing;
        result = ZCOMP_LINES_MISSING;
    } else if (noTexture > kMaxNoTexture) {
        YLOG(INFO) << "No texture: " << noTexture;
        result = ZCOMP_TOO_LITTLE_TEXTURE;
    }
    if (result == ZCOMP_COLLECTING) {
        result = AddKVectors(std::move(kR), std::move(kF), std::move(hR), std::move(hF), std::move(iR),
                             std::move(iF), std::move(heights), step, true);
    }
    status = result;
}

void CalibrateZCompensation::AnalyseX(std::vector<float>& z, std::vector<float>& intensity, int width,
                                      int lines, double step, BmpImage& image) {
    const size_t w = static_cast<size_t>(width);
    int unmeasured = 0;
    double intensitySum = 0.0;
    int64_t intensityCount = 0;
    std::vector<Edge> rising, falling;
    std::vector<double> sums(w, 0.0);
    std::vector<int> counts(w, 0);
    std::vector<double> g(w, 0.0);
    // Along a line the gradient has no spacing term and extremes need a third of the strongest
    // value. Unlike the Y analysis, edges from every line are pooled before any per-column result
    // is formed.
    for (int m = 0; m < lines; ++m) {
        const size_t row = static_cast<size_t>(m) * w;
        const Walk walk{z.data() + row, intensity.data() + row, 1, width, g, true, m};
        std::fill(g.begin(), g.end(), 0.0);
        for (int c = 0; c < width; ++c) {
            const float h = walk.Z(c), v = walk.I(c);
            if (!IsValidHeight(h)) {
                image.Set(c, m, Color(255, 0, 0));
                ++unmeasured;
                continue;
            }
            image.Set(c, m, Color(static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f))));
            intensitySum += v;
            ++intensityCount;
            sums[static_cast<size_t>(c)] += h;
            ++counts[static_cast<size_t>(c)];
        }
        for (int c = 1; c + 1 < width; ++c) {
            const float a = walk.I(c - 1), b = walk.I(c + 1);
            if (UsableIntensity(a) && UsableIntensity(b)) g[static_cast<size_t>(c)] = (b - a) / (b + a);
        }
        for (const Edge& e : CalculateEdges(walk, FindLocalMaximums(g, 3.0), image)) rising.push_back(e);
        for (const Edge& e : CalculateEdges(walk, FindLocalMinimums(g, 3.0), image)) falling.push_back(e);
    }
    YLOG(INFO) << "Average Intensity: " << (intensityCount > 0 ? intensitySum / intensityCount : 0.0);
    ZCompensationCalibrationStatus result = ZCOMP_COLLECTING;
    if (unmeasured > kMaxUnmeasured) {
        YLOG(INFO) << "Not measured: " << unmeasured;
        result = ZCOMP_TOO_MANY_UNMEASURED;
    } else if (rising.size() < kMinEdgesX || falling.size() < kMinEdgesX) {
        YLOG(INFO) << "No texture: " << std::min(rising.size(), falling.size());
        result = ZCOMP_TOO_LITTLE_TEXTURE;
    }
    if (result == ZCOMP_COLLECTING) {
        // The pooled edges, each quantity fitted over the column and evaluated at every column.
        auto pooled = [w](const std::vector<Edge>& edges, double Edge::*member) {
            std::vector<double> x, y;
            for (const Edge& e : edges) {
                x.push_back(e.index);
                y.push_back(e.*member);
            }
            const std::vector<double> k = FitCoefficients(x, y, 4);
            std::vector<double> values(w);
            for (size_t c = 0; c < w; ++c) values[c] = Evaluate(k, static_cast<double>(c));
            return values;
        };
        std::vector<double> heights(w, 0.0);
        // Columns that never had a valid height get a height of 0.
        for (size_t c = 0; c < w; ++c) heights[c] = counts[c] > 0 ? sums[c] / counts[c] : 0.0;
        result =
            AddKVectors(pooled(rising, &Edge::k), pooled(falling, &Edge::k), pooled(rising, &Edge::height),
                        pooled(falling, &Edge::height), pooled(rising, &Edge::intensity),
                        pooled(falling, &Edge::intensity), std::move(heights), step, false);
    }
    status = result;
}

ZCompensationCalibrationStatus CalibrateZCompensation::AddKVectors(
    std::vector<double> kRising, std::vector<double> kFalling, std::vector<double> hRising,
    std::vector<double> hFalling, std::vector<double> iRising, std::vector<double> iFalling,
    std::vector<double> heights, double step, bool yDirection) {
    // Y levels are smoothed column by column. They are refused when the encoder pulse width is
    // below 0.5, and also when it is NaN, because of the negated comparison.
    if (yDirection) {
        for (std::vector<double>* v : {&kRising, &kFalling, &hRising, &hFalling, &iRising, &iFalling})
            SmoothVector(*v);
        if (!(encoderPulseWidth >= 0.5)) {
            YLOG(INFO) << "Encoder pulse width below 0.5: " << encoderPulseWidth;
            return ZCOMP_LINES_MISSING;
        }
    }
    // A level is identified by the mean of its column heights. A new level within kSameLevel of
    // one already stored in the same direction is refused.
    const double level = Mean(heights);
    {
        std::lock_guard lock(mutex);
        for (const std::vector<double>& stored : (yDirection ? yData : xData).heights) {
            if (std::fabs(Mean(stored) - level) < kSameLevel) {
                YLOG(INFO) << "A level at " << level << " exists already";
                return ZCOMP_LEVEL_EXISTS;
            }
        }
    }
    if (yDirection) {
        // Only Y factors are multiplied by the encoder pulse width before they are stored.
        for (double& k : kRising) k *= encoderPulseWidth;
        for (double& k : kFalling) k *= encoderPulseWidth;
    }
    std::vector<double> slopes(heights.size(), 0.0);
    for (size_t c = 0; c < slopes.size(); ++c) {
        // Both callers build every vector with one entry per column, so the same index is valid in
        // all of them.
        const double di = iFalling[c] - iRising[c];
        // The intensity-proportional part of the height: how the height follows the intensity.
        slopes[c] = std::fabs(di) < 0.01 ? 0.0 : (hFalling[c] - hRising[c]) / di;
    }
    if (yoxa::logging::LevelGate::On(yoxa::logging::kDEBUG)) {
        YLOG(DEBUG) << (yDirection ? "Y" : "X") << " direction ZCompensation vector:";
        for (size_t c = 0; c < heights.size(); ++c) {
            YLOG(DEBUG) << c << ";" << heights[c] << ";" << kRising[c] << ";" << kFalling[c] << ";"
                        << slopes[c];
        }
    }
    std::lock_guard lock(mutex);
    Data& data = yDirection ? yData : xData;
    data.heights.push_back(std::move(heights));
    data.kRising.push_back(std::move(kRising));
    data.kFalling.push_back(std::move(kFalling));
    data.slopes.push_back(std::move(slopes));
    // The four lists grow together, one entry per level. The step is the latest batch's value,
    // shared by all levels of that direction.
    data.step = step;
    return ZCOMP_LEVEL_ADDED;
}

void CalibrateZCompensation::GetProgressInfo(const char* bmpPath, double* xLevels, int xCapacity, int* xCount,
                                             double* yLevels, int yCapacity, int* yCount) {
    std::lock_guard lock(mutex);
    for (const auto& [data, levels, capacity, count] :
         {std::tuple{&xData, xLevels, xCapacity, xCount}, {&yData, yLevels, yCapacity, yCount}}) {
        // A negative capacity, or a null array with room claimed, skips that direction entirely,
        // including its count. The count reports every stored level even when only the first
        // capacity means fit in the array.
        if (capacity < 0 || (levels == nullptr && capacity > 0)) continue;
        for (size_t l = 0; l < data->Levels() && l < static_cast<size_t>(capacity); ++l)
            levels[l] = Mean(data->heights[l]);
        if (count != nullptr) *count = static_cast<int>(data->Levels());
    }
    // The progress image is written only once a batch has produced one.
    if (bmpPath != nullptr && *bmpPath != '\0' && progressImage.Width() > 0 && progressImage.Height() > 0) {
        if (!progressImage.Save(bmpPath)) {
            YLOG(ERROR) << "Could not write " << bmpPath;
        }
    }
}

bool CalibrateZCompensation::RemoveLatest(bool yDirection) {
    std::lock_guard lock(mutex);
    Data& data = yDirection ? yData : xData;
    // Removes the newest level from all four lists, keeping them the same length. The step is left
    // as it is.
    if (data.Levels() == 0) return false;
    data.heights.pop_back();
    data.kRising.pop_back();
    data.kFalling.pop_back();
    data.slopes.pop_back();
    return true;
}

CalibrateZCompensation::Data CalibrateZCompensation::Levels(bool yDirection) {
    std::lock_guard lock(mutex);
    // Returns a copy taken under the lock, so the caller can read it while batches keep arriving.
    return yDirection ? yData : xData;
}

BmpImage CalibrateZCompensation::ProgressImage() {
    std::lock_guard lock(mutex);
    return progressImage;
}

namespace {

void PutBlock(std::string& out, const CalibrateZCompensation::Data& data) {
    // A direction without levels is written as a single column count of 0.
    const size_t levels = data.Levels();
    if (levels == 0) {
        Put<int64_t>(out, 0);
        return;
    }
    // The column count is the shortest vector in any list. Every index below it is therefore valid
    // for each level's heights, factors and slopes.
    size_t columns = std::numeric_limits<size_t>::max();
    for (const auto* list : {&data.heights, &data.kRising, &data.kFalling, &data.slopes}) {
        for (const std::vector<double>& v : *list) columns = std::min(columns, v.size());
    }
    Put<int64_t>(out, static_cast<int64_t>(columns));
    std::vector<std::vector<double>> heights(columns);
    for (size_t c = 0; c < columns; ++c) {
        for (size_t l = 0; l < levels; ++l) heights[c].push_back(data.heights[l][c]);
        // Each column's range of level heights is written as a float pair: minimum, then maximum.
        const auto [lo, hi] = std::minmax_element(heights[c].begin(), heights[c].end());
        Put<float>(out, static_cast<float>(*lo));
        Put<float>(out, static_cast<float>(*hi));
    }
    Put<double>(out, data.step);
    // The fit degree follows the number of levels: 1 level gives degree 0, 2 levels give degree 1,
    // and 4 or more give degree 3. FitCoefficients always returns degree + 1 values, matching the
    // count written after it.
    const int degree = static_cast<int>(std::min<size_t>(3, levels - 1));
    Put<int64_t>(out, degree + 1);
    auto putFit = [&](const std::vector<std::vector<double>>& list, size_t c) {
        std::vector<double> y;
        for (size_t l = 0; l < levels; ++l) y.push_back(list[l][c]);
        // The x values are the column's level heights, so each factor becomes a polynomial in
        // height for that column.
        for (double k : CalibrateZCompensation::FitCoefficients(heights[c], y, degree)) Put<double>(out, k);
    };
    // For each column, the rising fit is written before the falling one. The slope fits follow as
    // a separate run, after the column count is repeated.
    for (size_t c = 0; c < columns; ++c) {
        putFit(data.kRising, c);
        putFit(data.kFalling, c);
    }
    Put<int64_t>(out, static_cast<int64_t>(columns));
    for (size_t c = 0; c < columns; ++c) putFit(data.slopes, c);
}

}  // namespace

std::string CalibrateZCompensation::Serialize() {
    std::lock_guard lock(mutex);
    std::string file;
    // The file starts with the version, the sensor type and the camera id. The id is padded with
    // zeros to 32 bytes; a longer id is cut to 32 and then has no terminator. The X block comes
    // before the Y block.
    Put<uint64_t>(file, QVSDK::Z_COMPENSATION_BINARY_VER1);
    Put<int64_t>(file, sensorType);
    char name[32] = {};
    std::memcpy(name, cameraId.data(), std::min(cameraId.size(), sizeof name));
    file.append(name, sizeof name);
    PutBlock(file, xData);
    PutBlock(file, yData);
    return file;
}

bool CalibrateZCompensation::Save(const char* path) {
    // An empty or null path is refused before anything is serialised.
    if (path == nullptr || *path == '\0') return false;
    return WriteFileAtomically(path, Serialize());
}

int VisualizeCurrentZCompensation(CalibrateZCompensation& run, int yDirection, const char* k1BmpPath,
                                  const char* k2BmpPath) {
    // One name for every caller: its use is serialised, a link planted under it is never followed, and
    // the file goes once the maps are drawn.
    static std::mutex temporaryName;
    static constexpr const char* kTemporary = "__temp__.zCompensation";
    // The content is serialised before the name's lock is taken, so that the lock is held only for
    // the file work.
    const std::string content = run.Serialize();
    std::lock_guard lock(temporaryName);
    ::unlink(kTemporary);  // a leftover or a link: removed, never written through
    const int fd = ::open(kTemporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        YLOG(ERROR) << "Could not create " << kTemporary << ": " << std::strerror(errno);
        return 0;
    }
    // The loop continues after short writes and retries after EINTR. It gives up on any other
    // error or on a zero-length write, and the length check below then reports the incomplete
    // file.
    size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    const bool ok = ::close(fd) == 0 && written == content.size();
    // The maps are drawn only when every byte was written and the file closed cleanly.
    // VisualizeZCompensation reads the file back from disk.
    const int result = ok ? VisualizeZCompensation(kTemporary, yDirection, k1BmpPath, k2BmpPath) : 0;
    ::unlink(kTemporary);
    return result;
}
