/*
 * Calibrates a sensor's height table against a known plate, either flattening per-column offsets
 * against a mirror or scaling gains against grooves of nominal depth. Start claims the single
 * global run slot so the camera callbacks reach this instance, then Calibrate configures the
 * sensor, SearchPulseWidth and Collect pick an exposure, and the profile handler fills per-column
 * sums through AddLayerProfile. DiscardSparseColumns, AverageAndSmooth and Calculate then turn
 * those sums into means, deviations and a correction applied to the z table, which Save can write
 * out afterwards. collectMutex guards the per-column accumulators, intensityMutex the average
 * intensity written by both handlers, and runMutex keeps Save out while a run holds the tables.
 */
#include "procedures/FieldCalibration.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "logging/Log.h"
#include "parameters/RegisterAccess.h"
#include "yoxa/QVMath.h"

// The run the camera callbacks forward to; null while no run is active, and only one run can hold
// it at a time.
std::atomic<CalculateFieldCalibration*> g_fieldCalib{nullptr};

// Forwards every profile to the active run; dropped silently when no run is registered or the
// buffers are null.
void FieldCalibrationProfileHandler(char*, STRUCT_POINT* points, int* count, HEADER*) {
    CalculateFieldCalibration* run = g_fieldCalib.load();
    if (run != nullptr && points != nullptr && count != nullptr) run->AddLayerProfile(points, *count);
}

// Only layer 0 is forwarded, and only for the intensity average used while searching the pulse
// width.
void FieldCalibrationLineHandler(char*, int layer, float* z, float* intensity, int count, double, HEADER*) {
    CalculateFieldCalibration* run = g_fieldCalib.load();
    if (run != nullptr && layer == 0 && z != nullptr && intensity != nullptr)
        run->CalculateAverageCallback(z, intensity, count);
}

namespace {

using namespace std::chrono_literals;

// Sentinel for a column or stretch with no distance yet; kFarRecorded sits just below it so a real
// distance can be told from the sentinel.
constexpr double kFar = 999999999.0;
constexpr double kFarRecorded = 999999990.0;
// A line point whose z is above this counts as missing and is left out of the intensity average.
constexpr float kMissing = 9999998.0f;
constexpr double kRcond = 1e-10;

void Sleep(std::chrono::milliseconds ms) {
    std::this_thread::sleep_for(ms);
}

CameraStatus Status(int status) {
    return static_cast<CameraStatus>(status);
}

bool IsTarnType(int type) {
    return type == 2470 || type == 3170;
}

// True if any nominal depth lies within 0.3 of 1.0, e.g. 1.2 matches but 1.31 does not.
bool NearOne(const std::vector<double>& heights) {
    return std::any_of(heights.begin(), heights.end(), [](double g) { return std::fabs(g - 1.0) <= 0.3; });
}

// Builds a 2-D point with the height in z; the remaining fields are zeroed.
STRUCT_POINT Point(double x, double z) {
    return STRUCT_POINT{static_cast<float>(x), static_cast<float>(z), 0.0f, 0};
}

}  // namespace

// Clears the global slot only if it still names this object, so destroying an idle instance cannot
// unregister another run.
CalculateFieldCalibration::~CalculateFieldCalibration() {
    CalculateFieldCalibration* self = this;
    g_fieldCalib.compare_exchange_strong(self, nullptr);
}

// Types 730 and 731 share one set, the four listed types another, and every other type, including
// -1 when the type could not be read, gets the default.
CalculateFieldCalibration::RunSettings CalculateFieldCalibration::SettingsFor(int type) {
    switch (type) {
        case 730:
        case 731:
            return {1088, 0, 200, 50, 79, 99, 50.0, 2000};
        case 2470:
        case 3170:
        case 24520:
        case 31520:
            return {600, 700 - 600 / 2, 800, 30, 80, 80, 1.0, 300};
        default:
            return {700, 194, 200, 30, 79, 79, 1.0, 300};
    }
}

// Doubles from 1 while the width is at most 100, then steps by 10: for a maximum of 300 this gives
// 1, 2, 4, 8, 16, 32, 64, 128, 138, …, 298.
std::vector<double> CalculateFieldCalibration::SearchPulseWidths(int maxPulseWidth) {
    std::vector<double> widths;
    for (double w = 1.0; w <= maxPulseWidth; w += w <= 100.0 ? w : 10.0) widths.push_back(w);
    return widths;
}

// Replays the search sequence and returns the width that precedes the tried one, e.g. 64 for 128
// and 128 for 138.
double CalculateFieldCalibration::PulseWidthBefore(double tried) {
    // The first width has none before it: it stays.
    double before = 1.0;
    for (double w = 1.0; w < tried; w += w <= 100.0 ? w : 10.0) before = w;
    return before;
}

// Finer steps at small widths, where a step changes the intensity most: 2.8 becomes 3.0, 9 becomes
// 10, 120 becomes 125.
double CalculateFieldCalibration::NextCollectionPulseWidth(double width) {
    if (width < 3.0) return width + 0.2;
    if (width < 10.0) return width + 1.0;
    if (width < 100.0) return width + 3.0;
    return width + 5.0;
}

// One capture window in milliseconds: 100000 divided by the frequency plus 300, e.g. 800 ms at
// 200; a frequency of zero or less is treated as 1.
int CalculateFieldCalibration::ProfileWaitMs(int pulseFrequency) {
    return 100000 / std::max(pulseFrequency, 1) + 300;
}

// Maps a rough depth to the groove width used for the ISO fit; 0 means the depth fits no known
// groove and RefineGroove keeps the rough value.
double CalculateFieldCalibration::GrooveWidthFor(double depth) {
    if (std::fabs(depth - 30.0) < 10.0) return 500.0;
    if (std::fabs(depth - 200.0) < 30.0 || std::fabs(depth - 500.0) < 30.0) return 1410.0;
    if (std::fabs(depth - 1000.0) < 30.0) return 3000.0;
    return 0.0;
}

// Accepts within 10 absolutely or 10 percent of the nominal: nominal 200 with 185 matches (15 <
// 20), nominal 30 with 38 matches (8 < 10).
bool CalculateFieldCalibration::MatchesNominal(double nominal, double measured) {
    // A groove that could not be fitted (-1) or any other non-depth never matches.
    if (!(measured > 0.0)) return false;
    const double d = std::fabs(nominal - measured);
    return d < 10.0 || d < 0.1 * nominal;
}

double CalculateFieldCalibration::AverageIntensity() {
    std::lock_guard lock(intensityMutex);
    return results->averageIntensity;
}

void CalculateFieldCalibration::Prepare(int width, int offsetX, std::unique_ptr<CZCalibration> z,
                                        std::unique_ptr<CZCalibration> x) {
    imageWidth = std::clamp(width, 0, kColumns);
    imageOffsetX = offsetX;
    zCalibration = std::move(z);
    xCalibration = std::move(x);
    double size = 0.0;
    // -1 marks that the x table gives no pixel size, which makes ColumnX read x from the table per
    // column.
    pixelSize = xCalibration && xCalibration->GetPixelSize(&size) ? size : -1.0;
    Clear();
}

// Resets the accumulators for a new capture but not the average intensity, which the handlers keep
// overwriting.
void CalculateFieldCalibration::Clear() {
    std::lock_guard collect(collectMutex);
    // The first kSkipProfiles profiles after each reset are thrown away by AddLayerProfile.
    skipCount = kSkipProfiles;
    std::fill(minPeak.begin(), minPeak.end(), kNone);
    std::fill(counts.begin(), counts.end(), 0);
    std::fill(std::begin(results->meanZ), std::end(results->meanZ), 0.0);
    std::fill(std::begin(results->stdDevZ), std::end(results->stdDevZ), 0.0);
    profiles.clear();
    profileCount = 0;
    results->offsetMean = 0.0;
    results->valueCount = 0;
    results->gainCorrection = 0.0;
}

// Adds one profile to the per-column sums and sums of squares, and keeps its calibrated heights so
// deviations can be computed later; nothing is kept while units is non-zero or no z table is
// loaded.
void CalculateFieldCalibration::AddLayerProfile(const STRUCT_POINT* points, int count) {
    std::lock_guard collect(collectMutex);
    if (skipCount > 0) {
        --skipCount;
        return;
    }
    if (profiles.size() >= kMaxProfiles || units != 0 || !zCalibration) return;
    std::vector<float> profile(static_cast<size_t>(imageWidth), kNone);
    // minPeak is reset per profile, so it holds only this profile's peaks; ColumnX and the
    // deviation pass rely on that.
    std::fill(minPeak.begin(), minPeak.end(), kNone);
    double intensitySum = 0.0;
    int accepted = 0;
    const int n = std::min(count, imageWidth);
    for (int i = 0; i < n; ++i) {
        const STRUCT_POINT& p = points[i];
        // Keeps only peaks with z between 30 and 1370 and a non-negative x, which is taken as a
        // pixel column and truncated.
        if (!(p.z >= 30.0f && p.z <= 1370.0f) || !(p.x >= 0.0f)) continue;
        const int c = static_cast<int>(p.x);
        // Only columns of the window that the table has a line for.
        if (c >= imageWidth || imageOffsetX + c < 0 || imageOffsetX + c >= kColumns) continue;
        // If several points fall in one column, the smallest z wins for the height, though each
        // point still adds to the sums.
        minPeak[c] = std::min(minPeak[c], p.z);
        const double h = zCalibration->GetCalibratedY(imageOffsetX + c, minPeak[c]);
        profile[c] = static_cast<float>(h);
        intensitySum += p.intensity;
        results->meanZ[c] += h;
        results->stdDevZ[c] += h * h;
        ++counts[c];
        ++accepted;
    }
    profiles.push_back(std::move(profile));
    ++profileCount;
    std::lock_guard lock(intensityMutex);
    // Taken after collectMutex, always in that order, so the two locks are never acquired the
    // other way round.
    results->averageIntensity = accepted > 0 ? intensitySum / accepted : 0.0;
}

// Averages the intensity of the line's points that are not marked missing; used by
// SearchPulseWidth through the line handler.
void CalculateFieldCalibration::CalculateAverageCallback(const float* z, const float* intensity, int count) {
    double sum = 0.0;
    int n = 0;
    const int limit = std::min(count, imageWidth);
    for (int i = 0; i < limit; ++i) {
        if (z[i] > kMissing) continue;
        sum += intensity[i];
        ++n;
    }
    std::lock_guard lock(intensityMutex);
    results->averageIntensity = n > 0 ? sum / n : 0.0;
}

// With a pixel size, x is the absolute column times that size; otherwise the x table is read at
// the column's last peak.
bool CalculateFieldCalibration::ColumnX(int column, double* x) const {
    if (pixelSize != -1.0) {
        *x = (imageOffsetX + column) * pixelSize;
        return true;
    }
    // Fails when there is no x table or the column's last peak is at or beyond the missing marker,
    // so such columns are left out of every fit.
    if (!xCalibration || minPeak[column] >= kMissing) return false;
    *x = xCalibration->GetCalibratedY(static_cast<int>(minPeak[column]), imageOffsetX + column);
    return true;
}

// Columns with 9 or fewer samples are emptied so that later steps treat them as having no data.
void CalculateFieldCalibration::DiscardSparseColumns() {
    for (int c = 0; c < imageWidth; ++c) {
        if (counts[c] > 9) continue;
        counts[c] = 0;
        results->meanZ[c] = 0.0;
        results->stdDevZ[c] = 0.0;
    }
}

// Turns the sums into per-column means and population standard deviations, then builds smoothedZ;
// stdDevMin stays at 100000 when no column has data.
void CalculateFieldCalibration::AverageAndSmooth() {
    FieldCalibrationResults& r = *results;
    r.stdDevMean = 0.0;
    r.stdDevMax = 0.0;
    r.stdDevMin = 100000.0;
    // When column 0 got 94 or fewer samples, columns 0 and 1 take column 2's sum and count; this
    // runs before the division, so the copied mean equals column 2's.
    if (imageWidth > 2 && counts[0] <= 94) {
        for (int c : {0, 1}) {
            r.meanZ[c] = r.meanZ[2];
            counts[c] = counts[2];
        }
    }
    int withPoints = 0;
    for (int c = 0; c < imageWidth; ++c) {
        if (counts[c] == 0) {
            r.meanZ[c] = 0.0;
            r.stdDevZ[c] = 0.0;
            continue;
        }
        const double mean = r.meanZ[c] / counts[c];
        r.meanZ[c] = mean;
        double squares = 0.0;
        int n = 0;
        for (const std::vector<float>& profile : profiles) {
            if (profile[c] == kNone) continue;
            squares += (profile[c] - mean) * (profile[c] - mean);
            ++n;
        }
        // Deviation is taken over the kept profiles rather than the sums of squares, which are
        // overwritten here.
        const double deviation = n > 0 ? std::sqrt(squares / n) : 0.0;
        r.stdDevZ[c] = deviation;
        r.stdDevMean += deviation;
        r.stdDevMax = std::max(r.stdDevMax, deviation);
        r.stdDevMin = std::min(r.stdDevMin, deviation);
        ++withPoints;
    }
    if (withPoints > 0) r.stdDevMean /= withPoints;
    for (int k = 0; k < imageWidth; ++k) {
        double sum = 0.0;
        int n = 0;
        // A window of up to 17 columns centred on k; column 0 never contributes, e.g. k = 0
        // averages columns 1 to 8, and empty columns are skipped.
        for (int j = std::max(k - 8, 1); j <= std::min(k + 8, imageWidth - 1); ++j) {
            if (counts[j] == 0) continue;
            sum += r.meanZ[j];
            ++n;
        }
        smoothedZ[k] = n > 0 ? sum / n : kNone;
    }
}

// Offsets are tried first; any empty column makes them fail, and the groove plate is then tried as
// a gain calibration.
void CalculateFieldCalibration::Calculate() {
    results->method = 0;
    AverageAndSmooth();
    if (CalculateOffsets()) {
        results->method = 1;
    } else if (CalculateGain()) {
        results->method = 2;
    } else {
        YLOG(ERROR) << "Unknown calibration plate. Calibration cancelled.";
    }
}

// Needs more than 9 profiles, no empty column and not a single nominal of about 1; the offsets are
// the distances of each column's mean from a line fitted through all means.
bool CalculateFieldCalibration::CalculateOffsets() {
    FieldCalibrationResults& r = *results;
    if (profiles.size() <= 9 || imageWidth == 0) return false;
    if (gapHeights.size() == 1 && NearOne(gapHeights)) return false;
    std::vector<STRUCT_POINT> points;
    for (int c = 0; c < imageWidth; ++c) {
        if (counts[c] == 0) return false;
        double x;
        if (ColumnX(c, &x)) points.push_back(Point(x, r.meanZ[c]));
    }
    if (points.size() < 2) return false;
    double a, b, c;
    QVMath::FitLine(points, a, b, c);
    YLOG(TRACE) << "Mirror calibration. Points: " << points.size();
    // With the line a·x + b·z + c = 0, b of zero leaves no z for a given x.
    if (b == 0.0) return false;
    std::vector<double> offsets(static_cast<size_t>(imageWidth), 0.0);
    r.offsetMean = 0.0;
    r.offsetMax = 0.0;
    int n = 0;
    for (int i = 0; i < imageWidth; ++i) {
        double x;
        if (!ColumnX(i, &x)) continue;
        // Measured minus line height: for a = 0, b = 1, c = -500 the line is at 500, so a mean of
        // 503 gives an offset of 3.
        offsets[i] = r.meanZ[i] - (-c / b - (a / b) * x);
        r.offsetMean += std::fabs(offsets[i]);
        r.offsetMax = std::max(r.offsetMax, std::fabs(offsets[i]));
        YLOG(TRACE) << "Distance: " << offsets[i];
        ++n;
    }
    if (n > 0) r.offsetMean /= n;
    zCalibration->CorrectOffsets(offsets.data(), imageOffsetX, imageWidth);

    // Flatness over the middle third.
    const int w = imageWidth;
    std::vector<STRUCT_POINT> middle;
    // The refit uses the middle third trimmed by 50 columns at each end, starting no lower than
    // column 50; distances are then taken over the whole middle third.
    for (int i = std::max(50, w / 3); i < 2 * w / 3 - 50; ++i) {
        double x;
        if (counts[i] > 0 && ColumnX(i, &x)) middle.push_back(Point(x, r.meanZ[i]));
    }
    if (middle.size() >= 2) {
        QVMath::FitLine(middle, a, b, c);
        std::vector<double> distances;
        for (int i = w / 3; i < 2 * w / 3; ++i) {
            if (counts[i] == 0) break;
            double x;
            if (ColumnX(i, &x))
                distances.push_back(QVMath::DistanceToNormLine(Point(x, r.meanZ[i]), a, b, c));
        }
        // Sorted from largest down, so the stored value skips the five largest distances and needs
        // at least 21 of them.
        std::sort(distances.begin(), distances.end(), std::greater<>());
        if (distances.size() >= 21 && distances.front() > 0.001) {
            r.values[0] = distances[5];
            r.valueCount = 1;
        }
    }
    return true;
}

// Finds runs of columns with samples, and among those longer than 100 takes the run whose smoothed
// height beyond its 100th column is highest; returns that whole run's points, or none if no run is
// long enough.
std::vector<STRUCT_POINT> CalculateFieldCalibration::FindTopLine() const {
    int run = 0, runStart = 0, bestStart = -1;
    double best = -kFar;
    for (int col = 0; col < imageWidth; ++col) {
        if (counts[col] == 0) {
            run = 0;
            continue;
        }
        if (run == 0) runStart = col;
        ++run;
        if (run > 100 && smoothedZ[col] > best) {
            best = smoothedZ[col];
            bestStart = runStart;
        }
    }
    std::vector<STRUCT_POINT> points;
    for (int col = bestStart; bestStart >= 0 && col < imageWidth && counts[col] > 0; ++col) {
        double x;
        if (ColumnX(col, &x)) points.push_back(Point(x, smoothedZ[col]));
    }
    return points;
}

// Fits a reference line to the top run, refits it to the points within 15 of the first fit,
// measures the depths against it and scales the z table by the mean ratio of nominal to measured
// depth.
bool CalculateFieldCalibration::CalculateGain() {
    FieldCalibrationResults& r = *results;
    if (profiles.size() <= 9) return false;
    std::vector<STRUCT_POINT> top = FindTopLine();
    YLOG(TRACE) << "Top line " << top.size() << " points";
    if (top.size() < 2) return false;
    double a, b, c;
    QVMath::FitLine(top, a, b, c);
    std::vector<STRUCT_POINT> near;
    for (const STRUCT_POINT& p : top) {
        if (QVMath::DistanceToNormLine(p, a, b, c) < 15.0) near.push_back(p);
    }
    YLOG(TRACE) << "Points in reference line " << near.size() << " points";
    if (near.size() < 2) return false;
    QVMath::FitLine(near, a, b, c);
    const std::vector<double> depths = FindGapHeights(a, b, c);
    YLOG(TRACE) << "Height calibration.";
    for (double d : depths) YLOG(TRACE) << "Measured height " << d;

    r.valueCount = 0;
    double sum = 0.0;
    int matched = 0;
    for (double g : gapHeights) {
        double closest = 0.0;
        bool any = false;
        for (double m : depths) {
            if (!(m > 0.0)) continue;
            // Picks, for each nominal depth, the positive measured depth nearest to it; failed
            // refinements (-1) are never chosen.
            if (!any || std::fabs(g - m) < std::fabs(g - closest)) closest = m;
            any = true;
        }
        if (!any || !MatchesNominal(g, closest)) continue;
        YLOG(TRACE) << "Filtered height " << closest;
        // Example: nominal 200 against 195 measured adds a ratio of about 1.026; at most five
        // matched depths are reported.
        sum += g / closest;
        ++matched;
        if (r.valueCount < 5) r.values[r.valueCount++] = closest;
    }
    if (matched == 0) return false;
    const double factor = sum / matched;
    YLOG(TRACE) << "Average correction " << factor;
    zCalibration->CorrectGains(factor);
    r.gainCorrection = factor;
    return true;
}

// Walks the columns, and at each gap records the distance from the reference line at the midpoint
// of the stretch since the previous gap, together with where the points resume.
std::vector<double> CalculateFieldCalibration::FindGapHeights(double a, double b, double c) {
    const FieldCalibrationResults& r = *results;
    std::vector<double> distance(static_cast<size_t>(imageWidth), kFar);
    const bool oneMicron = NearOne(gapHeights);
    std::vector<STRUCT_POINT> points;
    std::vector<std::pair<double, size_t>> found;  // depth, index of the first point after its gap
    int lastGap = 0;
    bool firstGap = true;
    double segment = kFar;
    std::vector<double> window;
    double largestSpread = 0.0;
    for (int col = 0; col < imageWidth; ++col) {
        if (counts[col] > 0) {
            double x;
            if (!ColumnX(col, &x)) continue;
            points.push_back(Point(x, r.meanZ[col]));
            // Distance of the smoothed point from the reference line, indexed by column so the
            // stretch midpoint can be looked up.
            distance[col] = std::fabs(a * x + b * smoothedZ[col] + c);
            // The midpoint between the last gap and this column, e.g. 199 for a gap at 100 and
            // column 299; it stays at the sentinel if that column had no x.
            segment = distance[(lastGap + col) / 2];
            // For a nominal of about 1, the spread of 21 consecutive signed distances in the
            // middle third stands in for the depth.
            if (oneMicron && col > imageWidth / 3 && col < 2 * imageWidth / 3) {
                window.push_back(a * x + b * r.meanZ[col] + c);
                if (window.size() == 21) {
                    const auto [lo, hi] = std::minmax_element(window.begin(), window.end());
                    largestSpread = std::max(largestSpread, *hi - *lo);
                    window.erase(window.begin());
                    YLOG(TRACE) << "index " << col << " diff " << largestSpread;
                }
            }
            continue;
        }
        // Gap columns within 20 of the last recorded gap belong to the same gap; the first gap
        // only starts a stretch and is never recorded.
        if (!firstGap && col <= lastGap + 20) continue;
        // Only distances above 1 that are not the sentinel are kept, so a long gap whose stretch
        // has no data adds nothing.
        if (!firstGap && segment < kFarRecorded && segment > 1.0) found.emplace_back(segment, points.size());
        firstGap = false;
        lastGap = col;
        segment = kFar;
    }
    std::vector<double> depths;
    for (const auto& [h, after] : found) depths.push_back(RefineGroove(h, after, points));
    if (oneMicron && largestSpread > 0.01) depths.push_back(largestSpread);
    return depths;
}

// Replaces a rough depth by an ISO 5436 type A1 fit for known groove widths; returns -1 if the
// groove cannot be located or the fit strays 30 or more from the rough depth.
double CalculateFieldCalibration::RefineGroove(double h, size_t after,
                                               const std::vector<STRUCT_POINT>& points) const {
    const double width = GrooveWidthFor(h);
    if (width == 0.0) return h;
    if (after >= points.size() || after < 20) return -1.0;
    const STRUCT_POINT& p = points[after];
    // Steps back from 20 points before the first point after the gap until a point within half the
    // depth of it in height, taken as the groove's left edge.
    size_t k = after - 20;
    while (std::fabs(points[k].z - p.z) >= h / 2.0) {
        if (k == 0) return -1.0;
        --k;
    }
    const double left = points[k].x;
    const double centre = (left + p.x) / 2.0;
    double sensorCentre = 0.0;
    if (pixelSize != -1.0) {
        sensorCentre = (imageOffsetX + imageWidth / 2) * pixelSize;
    } else if (xCalibration) {
        sensorCentre = xCalibration->GetCalibratedY(0, imageOffsetX + imageWidth / 2);
    }
    YLOG(TRACE) << "Found groove width: " << 2.0 * (centre - left);
    YLOG(TRACE) << "Groove distance to center: " << centre - sensorCentre;

    // For a width of 1410 the flats lie between 1175 and 2115 from the centre on each side and the
    // bottom within 235; a 3000 groove uses a bottom reach of 250.
    const double bottomReach = width == 3000.0 ? 250.0 : width / 6.0;
    std::vector<STRUCT_POINT> right, leftFlat, bottom;
    for (const STRUCT_POINT& q : points) {
        const double d = q.x - centre;
        if (d > 5.0 * width / 6.0 && d < 1.5 * width) {
            right.push_back(q);
            YLOG(INFO) << "A (x,y): " << q.x << "," << q.z;
        } else if (-d > 5.0 * width / 6.0 && -d < 1.5 * width) {
            leftFlat.push_back(q);
            YLOG(INFO) << "B (x,y): " << q.x << "," << q.z;
        } else if (std::fabs(d) < bottomReach) {
            bottom.push_back(q);
            YLOG(INFO) << "C (x,y): " << q.x << "," << q.z;
        }
    }
    // Each flat needs at least 11 points and the bottom more than 10.
    if (right.size() < 11 || leftFlat.size() < 11 || bottom.size() <= 10) return -1.0;
    double depth = 0.0, slope = 0.0, offset = 0.0, half = 0.0;
    if (!QVMath::FitGrooveISO5436TypeA1(leftFlat, right, bottom, depth, slope, offset, half, kRcond))
        depth = -1.0;
    YLOG(TRACE) << "Groove calculated with ISO method. Old value " << h << ", new value " << depth;
    if (depth > 0.0 && std::fabs(h - depth) < 30.0) return depth;
    YLOG(TRACE) << h << " um groove height calculation failed!";
    return -1.0;
}

// ------------------------------------------------------------------ the run on a sensor

namespace {

// Takes the run's handlers off the camera however the run ends.
class HandlerGuard {
public:
    explicit HandlerGuard(char* camera) : camera_(camera) {}
    // Removes both callbacks on every exit from the run's block, early returns included.
    ~HandlerGuard() {
        _SetProfileCallback(camera_, nullptr);
        _SetLineCallback(camera_, 0, nullptr);
    }
    HandlerGuard(const HandlerGuard&) = delete;
    HandlerGuard& operator=(const HandlerGuard&) = delete;

private:
    char* camera_;
};

}  // namespace

// Runs one calibration and copies the results to out on success; out's method is zeroed first so a
// failure never reports one.
CameraStatus CalculateFieldCalibration::Start(const char* camera, int32_t handle, const char* xFile,
                                              const char* zFile, const double* gapHeightList, int count,
                                              FieldCalibrationResults* out) {
    if (out != nullptr) out->method = 0;
    // Bad nominal depths would make every ratio meaningless: refused before the sensor is touched.
    if (count < 0 || (count > 0 && gapHeightList == nullptr)) return CS_OUT_OF_RANGE;
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(gapHeightList[i]) || gapHeightList[i] <= 0.0) return CS_OUT_OF_RANGE;
    }
    CalculateFieldCalibration* idle = nullptr;
    // Claims the global slot; if any run is already registered this returns CS_NOT_ALLOWED without
    // touching the sensor.
    if (!g_fieldCalib.compare_exchange_strong(idle, this)) return CS_NOT_ALLOWED;
    std::lock_guard run(runMutex);
    saveArmed = false;
    // An empty list keeps the nominal depths of the previous run.
    if (count > 0) gapHeights.assign(gapHeightList, gapHeightList + count);
    results->method = 0;
    const CameraStatus status = Calibrate(camera != nullptr ? camera : "", handle, xFile, zFile);
    g_fieldCalib = nullptr;
    if (status != CS_SUCCESS) return status;
    // Save writes only after a run that succeeded and chose a method.
    saveArmed = results->method != 0;
    if (out != nullptr) *out = *results;
    return CS_SUCCESS;
}

// Writes the corrected z table to path, or passes null to WriteCalibrationFile when no path is
// given.
CameraStatus CalculateFieldCalibration::Save(const char* path) {
    // The table is being replaced and corrected while a run goes on.
    std::unique_lock run(runMutex, std::try_to_lock);
    if (!run.owns_lock()) return CS_NOT_ALLOWED;
    // Nothing to write is not an error: an unarmed or missing table returns success without
    // writing.
    if (!saveArmed || !zCalibration) return CS_SUCCESS;
    const std::string target = path != nullptr ? path : "";
    if (!zCalibration->WriteCalibrationFile(path != nullptr ? &target : nullptr)) return CS_FILE_OPEN_FAILED;
    return CS_SUCCESS;
}

CameraStatus CalculateFieldCalibration::Calibrate(const std::string& cameraId, int32_t handle,
                                                  const char* xFile, const char* zFile) {
    // The camera API takes a mutable char*, so the id is copied into a local string.
    std::string id = cameraId;
    char* camera = id.data();
    zCalibration = std::make_unique<CZCalibration>(zFile);
    xCalibration = std::make_unique<CZCalibration>(xFile);
    char serial[64] = {};
    if (_GetSerialNumber(camera, serial) == CS_SUCCESS) {
        // Copies the serial truncated to one byte less than the field, so the field always ends
        // with a zero byte.
        std::memset(zCalibration->serialNumber, 0, sizeof zCalibration->serialNumber);
        std::memcpy(zCalibration->serialNumber, serial,
                    strnlen(serial, sizeof zCalibration->serialNumber - 1));
    }
    double size = 0.0;
    pixelSize = xCalibration->GetPixelSize(&size) ? size : -1.0;

    if (CameraStatus s = Status(_SetIntParameter(camera, "peak_enable", 1)); s != CS_SUCCESS) return s;
    // A table the sensor cannot identify is tolerated; any other failure stops the run.
    std::string z = zFile != nullptr ? zFile : "", x = xFile != nullptr ? xFile : "";
    for (auto [name, path] : {std::pair{"sensor_calibration_file", &z}, {"sensor_x_calibration_file", &x}}) {
        const CameraStatus s = Status(_SetStringParameter(camera, name, path->data()));
        if (s != CS_SUCCESS && s != CS_CALIBRATION_UNIDENTIFIED) return s;
    }
    for (const char* name : {"peak_y_unit", "peak_x_unit"}) {
        if (CameraStatus s = Status(_SetIntParameter(camera, name, units)); s != CS_SUCCESS) return s;
    }

    // Failed reads leave type -1, width 0 and offset 0; width 0 leaves every column empty, so no
    // method can succeed.
    int type = -1, width = 0, offsetX = 0;
    _GetIntParameter(camera, "sensor_type", &type);
    _GetIntParameter(camera, "image_width", &width);
    _GetIntParameter(camera, "image_offsetx", &offsetX);
    zCalibration->sensorType = type;
    // The arrays hold one table's columns: a wider window keeps its first 2048.
    imageWidth = std::clamp(width, 0, kColumns);
    imageOffsetX = offsetX;
    const RunSettings settings = SettingsFor(type);
    results->pulseWidth = settings.startPulseWidth;
    if (CameraStatus s = Status(_SetIntParameter(camera, "reg_pulse_freq", settings.pulseFrequency));
        s != CS_SUCCESS)
        return s;
    _SetIntParameter(camera, "image_offsety", 0);  // lets any height fit
    for (auto [name, value] : {std::pair{"image_height", settings.imageHeight},
                               {"image_offsety", settings.imageOffsetY},
                               {"peak_fir_length", 8}}) {
        if (CameraStatus s = Status(_SetIntParameter(camera, name, value)); s != CS_SUCCESS) return s;
    }

    if (IsTarnType(type)) {
        _SetIntParameter(camera, "peak_average_intensity_filter_length", 2);
        _SetIntParameter(camera, "signal_detection_filter_length", 8);
        _SetIntParameter(camera, "peak_treshold", 14);
        _SetFloatParameter(camera, "pulse_current_edges", 0.5f);
        _SetFloatParameter(camera, "pulse_current_middle", 0.5f);
    } else {
        _SetIntParameter(camera, "peak_aver_fir_length", 8);
        _SetIntParameter(camera, "peak_treshold", 40);
    }
    _SetIntParameter(camera, "hdr_enable", 0);
    _SetIntParameter(camera, "agc_enabled", 0);

    // The row direction register: while the table's flags disagree the run reads rows the other way.
    bool restoreRow = false;
    // Register 7 with the value to restore; when it cannot be read, the sensor's own flag is
    // assumed.
    std::array<std::pair<int, uint32_t>, 1> row{{{7, 0}}};
    if (const CalibFileParams* p = FindCalibFileParams(type);
        p != nullptr && p->sensorFlipY != p->calibrationFlipY) {
        if (ReadRegisterBatch(handle, row) != CS_SUCCESS) row[0].second = p->sensorFlipY ? 1 : 0;
        const std::array<std::pair<int, uint32_t>, 1> flipped{{{7, p->sensorFlipY ? 0u : 1u}}};
        if (CameraStatus s = SetRegisterBatch(handle, flipped); s != CS_SUCCESS) return s;
        Sleep(kRegisterSettleTime);
        restoreRow = true;
    }

    CameraStatus status;
    {
        HandlerGuard handlers(camera);
        status = Status(_SetLineSortingOrder(camera, SORT_HEIGHT_DESCENDING));
        if (status == CS_SUCCESS) status = Status(_SetLineCallback(camera, 0, FieldCalibrationLineHandler));
        Clear();
        // Type 730 skips the search and starts collecting from its start pulse width.
        if (status == CS_SUCCESS && type != 730) status = SearchPulseWidth(camera, settings);
        if (status == CS_SUCCESS) {
            // From here on a failure ends only the collection: what was collected is still evaluated.
            const CameraStatus collected = Collect(camera, type, settings);
            // The profile callback is removed and both pulse currents set back to 1.0 before
            // evaluation, so no profile can change the sums while they are evaluated.
            _SetProfileCallback(camera, nullptr);
            _SetFloatParameter(camera, "pulse_current_edges", 1.0f);
            _SetFloatParameter(camera, "pulse_current_middle", 1.0f);
            if (restoreRow) {
                SetRegisterBatch(handle, row);
                Sleep(kRegisterSettleTime);
            }
            DiscardSparseColumns();
            Calculate();
            // A collection failure is still returned, so Start neither arms Save nor fills out,
            // even though the z table has already been corrected.
            return collected;
        }
    }
    // Reached when setup or the pulse search failed; the guard has already removed the callbacks.
    if (restoreRow) {
        SetRegisterBatch(handle, row);
        Sleep(kRegisterSettleTime);
    }
    return status;
}

// Raises the pulse width through the search sequence until the line handler's intensity exceeds
// the target, then settles on the previous width.
CameraStatus CalculateFieldCalibration::SearchPulseWidth(char* camera, const RunSettings& settings) {
    {
        std::lock_guard lock(intensityMutex);
        results->averageIntensity = 0.0;
    }
    if (CameraStatus s = Status(_StartGrabbing(camera)); s != CS_SUCCESS) return s;
    bool found = false;
    for (double w : SearchPulseWidths(settings.maxPulseWidth)) {
        _SetFloatParameter(camera, "reg_pulse_width_float", static_cast<float>(w));
        Sleep(50ms);
        const double average = AverageIntensity();
        YLOG(TRACE) << profileCount << " profiles received. Pulse Width: " << w
                    << ". Average intensity: " << average;
        // The first width above the target is one step too bright, so the width before it is kept.
        if (average > settings.intensityTarget) {
            results->pulseWidth = PulseWidthBefore(w);
            found = true;
            break;
        }
    }
    _StopGrabbing(camera);
    Sleep(50ms);
    // No width reached the target: a fixed 5 is set; the search itself never fails once grabbing
    // has started.
    if (!found) {
        _SetFloatParameter(camera, "reg_pulse_width_float", 5.0f);
        results->pulseWidth = 5.0;
    }
    return CS_SUCCESS;
}

// The line callback is taken off before the profile handler goes on, with pauses, since both write
// the average intensity.
void CalculateFieldCalibration::InstallProfileHandler(char* camera) {
    Sleep(50ms);
    _SetLineCallback(camera, 0, nullptr);
    Sleep(50ms);
    _SetProfileCallback(camera, FieldCalibrationProfileHandler);
}

// Captures the profiles that are evaluated; each WaitProfiles clears the sums, so only the last
// capture is kept.
CameraStatus CalculateFieldCalibration::Collect(char* camera, int type, const RunSettings& settings) {
    // These two types let the sensor's automatic gain settle for one second, then take one capture
    // at the width it reached.
    if (IsTarnType(type)) {
        _SetIntParameter(camera, "agc_enabled", 1);
        _SetFloatParameter(camera, "agc_target", static_cast<float>(settings.intensityTarget));
        _SetIntParameter(camera, "agc_minimum_pulse_width_limit", 0);
        _SetIntParameter(camera, "agc_pulse_width_limit", 300);
        if (_StartGrabbing(camera) != CS_SUCCESS) return CS_CALIBRATION_NO_GRAB;
        Sleep(1000ms);
        _StopGrabbing(camera);
        InstallProfileHandler(camera);
        _SetIntParameter(camera, "agc_enabled", 0);
        return WaitProfiles(camera, settings.pulseFrequency) ? CS_SUCCESS : CS_CALIBRATION_NO_GRAB;
    }
    InstallProfileHandler(camera);
    // Other types raise the width step by step until the intensity exceeds the target, or stop
    // after the set number of iterations.
    for (int i = 0; i < settings.iterations; ++i) {
        const double w = NextCollectionPulseWidth(results->pulseWidth);
        results->pulseWidth = w;
        int s;
        // Type 730 takes the width as an integer LED duration; fractional widths go to the float
        // register, whole ones to the integer one.
        if (type == 730) {
            s = _SetIntParameter(camera, "led_duration", static_cast<int>(w));
        } else if (w != std::floor(w)) {
            s = _SetFloatParameter(camera, "reg_pulse_width_float", static_cast<float>(w));
        } else {
            s = _SetIntParameter(camera, "reg_pulse_width", static_cast<int>(w));
        }
        if (s != CS_SUCCESS) return Status(s);
        if (!WaitProfiles(camera, settings.pulseFrequency)) return CS_CALIBRATION_NO_GRAB;
        bool sparse;
        {
            std::lock_guard collect(collectMutex);
            // A column with fewer than 50 samples switches to the sparse target.
            sparse =
                std::any_of(counts.begin(), counts.begin() + imageWidth, [](int32_t n) { return n < 50; });
        }
        if (AverageIntensity() > (sparse ? settings.intensityTargetSparse : settings.intensityTarget)) break;
    }
    return CS_SUCCESS;
}

// Clears, grabs for one or two capture windows and reads back the pulse width the sensor used;
// fails only if grabbing cannot start.
bool CalculateFieldCalibration::WaitProfiles(char* camera, int pulseFrequency) {
    Clear();
    if (_StartGrabbing(camera) != CS_SUCCESS) return false;
    const auto wait = std::chrono::milliseconds(ProfileWaitMs(pulseFrequency));
    Sleep(wait);
    // A second window only when fewer than kMaxProfiles arrived, e.g. up to 1600 ms at a frequency
    // of 200.
    if (profileCount < kMaxProfiles) Sleep(wait);
    _StopGrabbing(camera);
    float width = 0.0f;
    if (_GetFloatParameter(camera, "reg_pulse_width_float", &width) == CS_SUCCESS)
        results->pulseWidth = width;
    YLOG(TRACE) << profileCount << " profiles received. Pulse Width: " << results->pulseWidth
                << ". Average intensity: " << AverageIntensity();
    return true;
}
