/*
 * Collects the largest intensity seen at each sensor pixel while a uniform target is swept,
 * reports coverage and an image as it goes, then fits one polynomial per column and writes the
 * coefficients to a binary file. StartCollection reads the camera's window, allocates the arrays,
 * publishes this object through the global pointer and installs the profile callback. From then
 * on, deliveries on the acquisition side fill the arrays under the object's mutex. GetProgressInfo
 * reads the same arrays under that mutex. EndCollection stops grabbing, then fits and normalises,
 * and SaveResult writes whatever Fit kept.
 */
#include "procedures/IntensityCalibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "calibration/EvaluateIntensity.h"
#include "calibration/FileIo.h"
#include "logging/Log.h"
#include "procedures/PolynomialFit.h"
#include "procedures/SensorTypes.h"
#include "procedures/Visualization.h"

// The handler reaches its run only through this pointer; StartCollection sets it before
// registering the callback, and the destructor clears it.
std::atomic<CalculateIntensityCalibration*> g_calculateIntensityCalibration{nullptr};

// Drops deliveries that arrive with no run registered or with null buffers, and passes the rest to
// the run's CallbackHandler, which takes the array lock itself.
void IntensityProfileCallbackHandler(char*, STRUCT_POINT* points, int* count, HEADER*) {
    CalculateIntensityCalibration* run = g_calculateIntensityCalibration.load();
    if (run != nullptr && points != nullptr && count != nullptr) run->CallbackHandler(points, *count);
}

CalculateIntensityCalibration::~CalculateIntensityCalibration() {
    CalculateIntensityCalibration* self = this;
    // Clears the pointer only when it still names this object, so destroying an older instance
    // leaves a newer run's registration in place.
    g_calculateIntensityCalibration.compare_exchange_strong(self, nullptr);
}

namespace {

// The camera calls take char*; this hands out the string's own buffer, usable only while the
// string lives and is not reassigned.
char* Text(std::string& s) {
    return s.data();
}

}  // namespace

// Every array holds width * height pixels, row after row; counts restart at zero and the fitted
// polynomials are dropped, so a new run never mixes with an old one's data.
void CalculateIntensityCalibration::Allocate(uint64_t w, uint64_t h, int x, int y) {
    std::lock_guard lock(mutex);
    width = w;
    height = h;
    offsetX = x;
    offsetY = y;
    const size_t n = static_cast<size_t>(w * h);
    sums.assign(n, 0.0);
    hitCounts.assign(n, 0);
    maxImage.assign(n, 0.0f);
    resultImage.assign(n, 0.0f);
    pointCounts.assign(n, 0);
    polynomials.clear();
}

CameraStatus CalculateIntensityCalibration::StartCollection(const char* camera, bool smooth, double scale) {
    if (camera == nullptr) return CS_UNKNOWN_CAMERA;
    // Checked before the camera is touched; Fit multiplies every normalised value by this scale.
    if (!std::isfinite(scale) || scale <= 0.0) return CS_OUT_OF_RANGE;
    // A run still collecting keeps writing into the arrays: stop it and take its handler away first.
    if (collecting) {
        _StopGrabbing(Text(cameraId));
        _SetProfileCallback(Text(cameraId), nullptr);
        collecting = false;
    }
    std::string id = camera;
    char* c = Text(id);
    int type = 0;
    if (CameraStatus s = static_cast<CameraStatus>(_GetIntParameter(c, "sensor_type", &type));
        s != CS_SUCCESS)
        return s;
    // A sensor type without a known height gives 0 here, and the run is refused before any window
    // or parameter is adjusted.
    const int requested = SensorTypeHeight(type);
    if (requested == 0) return CS_NOT_AVAILABLE;

    int rows = 0;
    _AdjustRoiAndFps(c, 2, requested, &rows);  // the window may stay as it is
    // Whatever the adjustment did, the height actually in effect is read back and used as the row
    // count.
    if (CameraStatus s = static_cast<CameraStatus>(_GetIntParameter(c, "image_height", &rows));
        s != CS_SUCCESS)
        return s;
    // Starts at 300; the second adjustment may replace it, and 100 less than what it leaves is
    // programmed as reg_pulse_freq below.
    int frequency = 300;
    _AdjustRoiAndFps(c, 3, requested, &frequency);
    frequency -= 100;
    int y = 0, columns = 0, x = 0;
    for (auto [name, value] :
         {std::pair{"image_offsety", &y}, {"image_width", &columns}, {"image_offsetx", &x}}) {
        if (CameraStatus s = static_cast<CameraStatus>(_GetIntParameter(c, name, value)); s != CS_SUCCESS)
            return s;
    }
    // The sizes come from the camera; a zero or negative one is refused before being converted to
    // unsigned and used to size the arrays.
    if (rows <= 0 || columns <= 0) return CS_OUT_OF_RANGE;

    // The run's fields change only after every read succeeded; an earlier failure leaves the
    // previous ones as they were.
    cameraId = id;
    smoothing = smooth;
    targetScale = scale;
    sensorType = type;
    Allocate(static_cast<uint64_t>(columns), static_cast<uint64_t>(rows), x, y);

    // Sensor types 2451 and 3150 get surface mode 1, all others 2.
    const int surfaceMode = type == 2451 || type == 3150 ? 1 : 2;
    const std::pair<const char*, int> settings[] = {
        {"peak_y_unit", 0},
        {"peak_x_unit", 0},
        {"intensity_correction_enable", 0},
        {"peak_enable", 1},
        {"peak_treshold", 18},
        {"reg_pulse_freq", frequency},
        {"surface_mode", surfaceMode},
        {"peak_fir_length", 8},
        {"signal_detection_filter_length", 8},
    };
    // Written in this order; the first failure returns its status, and the settings already
    // written stay applied.
    for (const auto& [name, value] : settings) {
        if (CameraStatus s = static_cast<CameraStatus>(_SetIntParameter(c, name, value)); s != CS_SUCCESS) {
            YLOG(ERROR) << "Intensity calibration: " << name << " = " << value << " failed: " << s;
            return s;
        }
    }
    // Published before the callback is installed, so the first delivery already finds this run
    // with its arrays allocated.
    g_calculateIntensityCalibration = this;
    if (CameraStatus s = static_cast<CameraStatus>(_SetProfileCallback(c, IntensityProfileCallbackHandler));
        s != CS_SUCCESS)
        return s;
    const CameraStatus s = static_cast<CameraStatus>(_StartGrabbing(c));
    // Only a grab that started counts as collecting; EndCollection and the next StartCollection
    // stop the camera only when this flag is set.
    collecting = s == CS_SUCCESS;
    return s;
}

void CalculateIntensityCalibration::CallbackHandler(const STRUCT_POINT* points, int count) {
    std::lock_guard lock(mutex);
    // Before Allocate there is nowhere to put points, so they are dropped.
    if (width == 0 || height == 0) return;
    for (int i = 0; i < count; ++i) {
        const STRUCT_POINT& p = points[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.z) || !std::isfinite(p.intensity)) continue;
        // Profiles are in pixels: z is the sensor row including the window's offset, x the column.
        const float rowPosition = p.z - static_cast<float>(offsetY);
        // Outside the window: never folded into a neighbouring row.
        if (!(rowPosition >= 0.0f) || !(p.x >= 0.0f) || rowPosition >= static_cast<float>(height) ||
            p.x >= static_cast<float>(width))
            continue;
        const int row = static_cast<int>(rowPosition);
        // Example: width 100, offsetY 10, x 5.95, z 12.4 gives row 2, position 200 + 5.95 + 0.1 =
        // 206.05, index 206, so an x just below a whole column lands in the next one.
        const float position = static_cast<float>(row) * static_cast<float>(width) + p.x + 0.1f;
        const uint64_t index = static_cast<uint64_t>(position);
        // The added 0.1 can push a point near the end of the last row past the array, e.g. x 99.95
        // in the last row of width 100; such an index is dropped.
        if (index >= width * height) continue;
        sums[index] += p.intensity;
        ++hitCounts[index];
        // The sum and count are reset right after, so maxImage keeps the largest single intensity
        // the pixel received, while pointCounts keeps how many points hit it for Coverage.
        maxImage[index] = std::max(maxImage[index], static_cast<float>(sums[index] / hitCounts[index]));
        ++pointCounts[index];
        sums[index] = 0.0;
        hitCounts[index] = 0;
    }
}

void CalculateIntensityCalibration::SmoothImage() {
    resultImage = maxImage;
    if (!smoothing) return;
    constexpr int kReach = 20;
    const int w = static_cast<int>(width);
    for (uint64_t r = 0; r < height; ++r) {
        const float* in = maxImage.data() + r * width;
        float* out = resultImage.data() + r * width;
        // Running sum and count of the values of at least 1 in the window c - 20 .. c + 20.
        double sum = 0.0;
        int n = 0;
        auto add = [&](int c, int sign) {
            if (c >= 0 && c < w && in[c] >= 1.0f) {
                sum += sign * static_cast<double>(in[c]);
                n += sign;
            }
        };
        // Primes the window with columns 0..19; each step adds c + 20 before writing column c and
        // removes c - 20 after, so column c averages c - 20 .. c + 20, clipped to the row.
        for (int c = 0; c < kReach && c < w; ++c) add(c, 1);
        for (int c = 0; c < w; ++c) {
            add(c + kReach, 1);
            // Only pixels of at least 1 are replaced; empty pixels stay as they are and never
            // enter a neighbour's average.
            if (in[c] >= 1.0f && n > 0) out[c] = static_cast<float>(sum / n);
            add(c - kReach, -1);
        }
    }
}

double CalculateIntensityCalibration::Coverage() const {
    // Without rows beyond the ignored ones there is nothing to measure, so 0.
    if (height <= static_cast<uint64_t>(kIgnoredRows) || width == 0) return 0.0;
    double total = 0.0;
    std::vector<uint32_t> rowsPerColumn(width, 0);
    for (uint64_t r = kIgnoredRows; r < height; ++r) {
        uint64_t covered = 0;
        for (uint64_t c = 0; c < width; ++c) {
            const uint32_t n = pointCounts[r * width + c];
            // A pixel covers its row with more than 4 hits, while a column counts a row with more
            // than 1. Example: width 4 with 3 pixels above 4 hits gives 75 for that row; the rows'
            // percentages are then averaged.
            covered += n > 4 ? 1 : 0;
            rowsPerColumn[c] += n > 1 ? 1 : 0;
        }
        total += 100.0 * static_cast<double>(covered) / static_cast<double>(width);
    }
    double coverage = total / static_cast<double>(height - kIgnoredRows);
    // If any column was seen in fewer than 20 rows, coverage is capped at 19 percent however well
    // the rest is covered.
    if (std::any_of(rowsPerColumn.begin(), rowsPerColumn.end(), [](uint32_t n) { return n < 20; }))
        coverage = std::min(coverage, 19.0);
    return coverage;
}

bool CalculateIntensityCalibration::WriteImage(const char* bmpPath, bool preview) const {
    // The first kIgnoredRows rows are left out of the image, as they are out of Coverage.
    if (height <= static_cast<uint64_t>(kIgnoredRows)) return false;
    BmpImage image(static_cast<int>(width), static_cast<int>(height - kIgnoredRows));
    for (int y = 0; y < image.Height(); ++y) {
        for (int x = 0; x < image.Width(); ++x) {
            const float v =
                resultImage[static_cast<size_t>(y + kIgnoredRows) * width + static_cast<size_t>(x)];
            // Values of 256 or more, and NaN, are skipped and keep the image's initial colour.
            if (!(v < 256.0f)) continue;
            const uint8_t level = static_cast<uint8_t>(std::max(v, 0.0f));
            // Zero pixels get one fixed colour; in preview, values at or above kIntensityLimit
            // show in the red channel only, and all others in grey.
            if (v == 0.0f) {
                image.Set(x, y, Color(0, 255, 191));
            } else if (v >= static_cast<float>(kIntensityLimit) && preview) {
                image.Set(x, y, Color(level, 0, 0));
            } else {
                image.Set(x, y, Color(level));
            }
        }
    }
    return image.Save(bmpPath);
}

double CalculateIntensityCalibration::GetProgressInfo(const char* bmpPath, bool preview) {
    // The lock is held for the whole read, so the handler waits while coverage and image are
    // built.
    std::lock_guard lock(mutex);
    if (width == 0 || height == 0) return 0.0;
    const double coverage = Coverage();
    if (bmpPath != nullptr && *bmpPath != '\0') {
        // Only a preview refreshes resultImage from the maxima; otherwise the file shows
        // resultImage as the last smoothing or Fit left it.
        if (preview) SmoothImage();
        if (!WriteImage(bmpPath, preview)) {
            YLOG(ERROR) << "Could not write " << bmpPath;
        }
    }
    return coverage;
}

void CalculateIntensityCalibration::Fit() {
    polynomials.clear();
    SmoothImage();
    PolynomialFit fit;
    for (uint64_t c = 0; c < width; ++c) {
        std::vector<PolynomialFit::Point> points;
        for (uint64_t r = 0; r < height; ++r) {
            const float v = resultImage[r * width + c];
            // Empty pixels and those at or above kIntensityLimit are left out. x is the absolute
            // sensor row, and y is divided by 1000, which the multiplication below undoes, so the
            // coefficients are in intensity units.
            if (v >= 1.0f && v < static_cast<float>(kIntensityLimit))
                points.push_back({static_cast<double>(r) + offsetY, v / 1000.0});
        }
        // A column needs more than kDegree points, at least 5 for degree 4; otherwise it gets an
        // empty entry.
        std::vector<double> coefficients = points.size() > static_cast<size_t>(kDegree)
                                               ? fit.FindPolynomialLeastSquaresFit(points, kDegree)
                                               : std::vector<double>{};
        for (double& k : coefficients) k *= 1000.0;
        polynomials[static_cast<int>(c)] = std::move(coefficients);
    }
    // A column without a fit takes the nearest fitted column's, so the file holds the same number of
    // coefficients for every column; with no fit at all there is nothing to save.
    std::vector<int> fitted;
    for (const auto& [c, k] : polynomials) {
        if (!k.empty()) fitted.push_back(c);
    }
    if (fitted.empty()) {
        polynomials.clear();
        return;
    }
    for (auto& [c, k] : polynomials) {
        if (!k.empty()) continue;
        const auto next = std::lower_bound(fitted.begin(), fitted.end(), c);
        int nearest = next == fitted.end() ? fitted.back() : *next;
        // Ties go to the lower column. Example: fitted {3, 7}, column 5: lower_bound finds 7, both
        // distances are 2, so column 3's coefficients are copied.
        if (next != fitted.begin() && (next == fitted.end() || c - *(next - 1) <= *next - c))
            nearest = *(next - 1);
        k = polynomials[nearest];
    }
    for (uint64_t c = 0; c < width; ++c) {
        const std::vector<double>& k = polynomials[static_cast<int>(c)];
        for (uint64_t r = 0; r < height; ++r) {
            float& v = resultImage[r * width + c];
            const double expected = fit.EvaluatePolynomialPoint(k, static_cast<double>(r) + offsetY);
            // Expresses each pixel against its column's expected intensity, giving 127 *
            // targetScale where they match. Example: v 100, expected 100, scale 1 gives 127; v 200
            // gives 254; a non-finite quotient, such as expected 0, gives 0.
            const double normalised = static_cast<double>(v) * 127.0 * targetScale / expected;
            v = static_cast<float>(std::isfinite(normalised) ? std::clamp(normalised, 0.0, 255.0) : 0.0);
        }
    }
}

void CalculateIntensityCalibration::EndCollection(const char* bmpPath) {
    if (!collecting) return;
    // The grab is stopped and the callback removed before the lock is taken, so no delivery can
    // change the arrays while Fit runs.
    _StopGrabbing(Text(cameraId));
    _SetProfileCallback(Text(cameraId), nullptr);
    collecting = false;
    std::lock_guard lock(mutex);
    Fit();
    // The written image is the normalised result without the preview colouring.
    if (bmpPath != nullptr && *bmpPath != '\0' && !WriteImage(bmpPath, false)) {
        YLOG(ERROR) << "Could not write " << bmpPath;
    }
}

namespace {

template <typename T>
void Put(std::string& out, T value) {
    // Appends the value's bytes in the machine's own size and order, so the file layout follows
    // the C++ types named at each call.
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

bool CalculateIntensityCalibration::SaveResult(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    std::lock_guard lock(mutex);
    // Only a Fit that kept at least one column leaves anything to write.
    if (polynomials.empty()) return false;
    int32_t filterLength = 0;
    float pulseWidth = 0.0f;
    // The status of this read is not checked; filterLength is written as it stands afterwards.
    _GetIntParameter(Text(cameraId), "peak_average_intensity_filter_length", &filterLength);
    if (_GetFloatParameter(Text(cameraId), "reg_pulse_width_float", &pulseWidth) != CS_SUCCESS)
        pulseWidth = 0.0f;

    std::string file;
    // In this order: version, sensor type, a 32-byte camera name (at most 31 characters,
    // zero-padded), width, height, offsetY, filter length, pulse width, offsetX, target scale,
    // coefficients per column, column count, then each column's coefficients in ascending column
    // order.
    Put<uint64_t>(file, INTENSITY_BINARY_VER2);
    Put<int32_t>(file, sensorType);
    char name[32] = {};
    std::strncpy(name, cameraId.c_str(), sizeof name - 1);
    file.append(name, sizeof name);
    Put<int32_t>(file, static_cast<int32_t>(width));
    Put<int32_t>(file, static_cast<int32_t>(height));
    Put<int32_t>(file, offsetY);
    Put<int32_t>(file, filterLength);
    Put<float>(file, pulseWidth);
    Put<int32_t>(file, offsetX);
    Put<double>(file, targetScale);
    // Every column has as many coefficients as the first, because Fit copied a fitted column's
    // into each empty one.
    Put<int32_t>(file, static_cast<int32_t>(polynomials.begin()->second.size()));
    Put<int32_t>(file, static_cast<int32_t>(polynomials.size()));
    for (const auto& [c, k] : polynomials) {
        for (double v : k) Put<double>(file, v);
    }

    return WriteFileAtomically(path, file);
}
