/*
 * Turns a sensor model and frame settings into one frame's bytes: either an 8-bit image of the
 * window, or peak records in the format set by the model's family and firmware. FindPeaks traces
 * each scene surface through the true calibration column by column, with deterministic noise from
 * a per-frame seed, then applies the window, threshold, column limit and peak cap. Render either
 * packs those peaks with Record or draws them into the image. The SensorModel constructor fixes
 * the format, header and timing flags once per sensor, and FrameRate derives the rate from the
 * same settings.
 */
#include "Frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "CalibrationFiles.h"

namespace yoxasim {
namespace {

// Deterministic noise: splitmix64 and a Gaussian from it.
class Noise {
public:
    // A given seed always yields the same sequence, so rendering a frame twice with one seed gives
    // identical bytes.
    explicit Noise(uint64_t seed) : state_(seed) {}
    // Keeps the top 53 bits and scales them by 2^-53, a uniform value in [0, 1).
    double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    double Gauss() {
        // Box-Muller transform; u is kept above zero so the logarithm stays finite.
        double u = std::max(Uniform(), 1e-12);
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * Uniform());
    }

private:
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t state_;
};

// intensity2 is written only by the dual format; shortExposure marks the weaker peak of a
// double-row pair.
struct Peak {
    int column;  // imager column
    double row;  // imager row
    double intensity;
    double intensity2;
    bool shortExposure;
};

// Intensity ceiling: 4095 / 16, so intensity * 16 fits a 12-bit field. Peaks reaching it count as
// saturated.
constexpr double kMaxIntensity = 4095.0 / 16.0;

// Little-endian: the lowest byte goes first.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

void Put64(std::vector<uint8_t>& out, uint64_t v) {
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// Rounds to the nearest integer, then clamps into [0, max].
uint32_t Clamp(double v, uint32_t max) {
    return static_cast<uint32_t>(std::clamp(std::lround(v), 0l, static_cast<long>(max)));
}

// The sub-pixel part of a row as n / (n + |D|) with n + |D| = total: n and the field d that encodes D.
void Fraction(double row, uint32_t total, uint32_t* whole, uint32_t* n) {
    // Example with total 16384: row 12.25 gives whole 12 and n 4096; row 12.99999 rounds to frac
    // 16384, which carries into whole 13 with n 0.
    double floor = std::floor(row);
    uint32_t frac = Clamp((row - floor) * total, total);
    *whole = static_cast<uint32_t>(floor);
    if (frac == total) {
        ++*whole;
        frac = 0;
    }
    *n = frac;
}

uint64_t Record(const SensorModel& model, const FrameSettings& s, const Peak& p, double row,
                uint32_t column) {
    switch (model.format) {
        case PeakFormat::kA: {
            uint32_t r, n;
            Fraction(row, 16384, &r, &n);
            // Intensity is scaled by FIR length into 12 bits at bit 30, with the row in 11 bits at
            // bit 42 and the column in 11 bits at bit 53.
            uint64_t i = Clamp(p.intensity * s.firLength, 4095);
            // D = d - 16384 = -(16384 - n): d = n.
            return (uint64_t{n} & 0x7FFF) | (uint64_t{n} & 0x3FFF) << 15 | i << 30 |
                   uint64_t{r & 0x7FF} << 42 | uint64_t{column & 0x7FF} << 53;
        }
        case PeakFormat::kB: {
            uint32_t r, n;
            double z = row;
            // Any interleave other than 1 selects double-row mode.
            if (std::fabs(s.interleave - 1.0f) > 1e-6f) {
                // Double-row mode: z = r + 2 f - 8.5, with the row's parity telling the exposure.
                double target = row + 8.5;
                double base = std::floor(target);
                // base becomes even for a long-exposure peak and odd for a short one. Example: row
                // 3.2 with long exposure gives target 11.7; odd base 11 drops to 10, so z = 10 +
                // 1.7 / 2 = 10.85.
                if ((static_cast<int64_t>(base) & 1) != (p.shortExposure ? 1 : 0)) base -= 1.0;
                z = base + (target - base) / 2.0;
                Fraction(z, 2048, &r, &n);
                // A fraction rounded up into the next row would flip the parity; it is pulled back
                // to the previous row with the largest fraction.
                if ((r & 1) != (p.shortExposure ? 1u : 0u)) {  // the fraction carried into the next row
                    r -= 1;
                    n = 2047;
                }
            } else {
                Fraction(z, 2048, &r, &n);
            }
            uint64_t i = Clamp(p.intensity * s.firLength, 4095);
            return (uint64_t{n} & 0x7FF) << 8 | (uint64_t{n} & 0x7FF) << 19 | i << 30 |
                   uint64_t{r & 0x7FF} << 42 | uint64_t{column & 0x7FF} << 53;
        }
        case PeakFormat::kW:
        case PeakFormat::kTarn: {
            // Row and column are each scaled by 512 into 24 bits, and intensity times 16 goes into
            // 16 bits; row 100.5 gives zv 51456.
            uint64_t zv = static_cast<uint64_t>(std::lround(row * 512.0)) & 0xFFFFFF;
            uint64_t xv = (uint64_t{column} * 512) & 0xFFFFFF;
            uint64_t iv = Clamp(p.intensity * 16.0, 0xFFFF);
            return zv | xv << 24 | iv << 48;
        }
        case PeakFormat::kDual:
        default: {
            // Row times 512 goes into 20 bits, the column into 11 bits at bit 20, and the second
            // and first intensities into 12 bits each at bits 31 and 43.
            uint64_t pos = Clamp(row * 512.0, 0xFFFFF);
            uint64_t i2 = Clamp(p.intensity2 * 16.0, 4095);
            uint64_t i = Clamp(p.intensity * 16.0, 4095);
            return pos | uint64_t{column & 0x7FF} << 20 | i2 << 31 | i << 43;
        }
    }
}

// Where each surface crosses the line, column by column, as the imager sees it.
std::vector<Peak> FindPeaks(const SensorModel& model, const FrameSettings& s, double y, Noise& noise) {
    std::vector<Peak> peaks;
    const TrueCalibration& cal = model.calibration;
    const bool interleaved = model.format == PeakFormat::kB && std::fabs(s.interleave - 1.0f) > 1e-6f;
    // Skarvel gets no column-dependent current; other families use currentEdges more than 512
    // columns from calibrated column 1024, and currentMiddle inside that span.
    const bool currents = model.family != Family::kSkarvel;
    // Light is limited by the shorter of pulse width and exposure.
    const double light = std::min(s.pulseWidth, s.exposure) * s.gain * 60.0;
    // The sensor compares in its own units: intensity times FIR length / 16 in the A and B formats.
    const double units =
        model.format == PeakFormat::kA || model.format == PeakFormat::kB ? s.firLength / 16.0 : 1.0;
    std::vector<Peak> column;
    peaks.reserve(size_t{s.width} * model.scene.surfaces.size() * (interleaved ? 2 : 1));
    for (uint32_t c = s.offsetX; c < s.offsetX + s.width; ++c) {
        if (c < s.xMin || c > s.xMax) continue;
        // The calibrated area starts marginX imager columns in.
        double calColumn = static_cast<double>(c) - model.marginX;
        double current =
            currents ? (std::fabs(calColumn - 1024.0) > 512.0 ? s.currentEdges : s.currentMiddle) : 1.0;
        column.clear();
        double transmitted = 1.0;
        for (size_t k = 0; k < model.scene.surfaces.size(); ++k) {
            // The lateral position depends a little on the row: a few rounds settle it.
            double row = cal.rows / 2.0;
            double apparent = NAN;
            double x = NAN;
            for (int round = 0; round < 3 && !std::isnan(row); ++round) {
                x = cal.X(calColumn, row);
                apparent = NAN;
                double previous = NAN;
                // Builds the height as seen through the surfaces above: each step down to surface
                // j is divided by that surface's indexAbove, and surfaces absent at x are skipped.
                for (size_t j = 0; j <= k; ++j) {
                    double h = model.scene.surfaces[j].height(x, y);
                    if (std::isnan(h)) continue;
                    apparent = std::isnan(previous)
                                   ? h
                                   : apparent - (previous - h) / model.scene.surfaces[j].indexAbove;
                    previous = h;
                }
                // Surface k itself absent at x gives no peak in this column.
                if (std::isnan(model.scene.surfaces[k].height(x, y))) apparent = NAN;
                const double seen = apparent + s.targetShift;
                const double falseHeight =
                    FalseHeightAt(model.scene.surfaces[k], cal, calColumn, row, y, seen);
                // The row for the seen height plus drift and false height; the next round
                // recomputes x at this row.
                row = std::isnan(apparent) ? NAN : cal.RowOf(calColumn, seen + s.heightDrift + falseHeight);
            }
            if (std::isnan(row)) continue;
            const Surface& surface = model.scene.surfaces[k];
            if (surface.blocked) {
                // The lateral span the column covers at a height, from half a column either side;
                // the surface's blocked test decides on that span.
                const auto footprint = [&](double h) {
                    const double r = cal.RowOf(calColumn, h + s.heightDrift);
                    const double a = cal.X(calColumn - 0.5, r), b = cal.X(calColumn + 0.5, r);
                    return std::pair{std::min(a, b), std::max(a, b)};
                };
                if (surface.blocked(footprint)) continue;
            }
            double intensity =
                ReflectanceAt(surface, x, y) * transmitted * light * current * (1.0 + 0.02 * noise.Gauss());
            if (model.intensityProfile) intensity *= IntensityProfile(calColumn, row, cal.rows);
            // Every surface that reaches this point dims deeper ones by 10%, even when the window
            // or threshold then drops its own peak.
            transmitted *= 0.9;
            double imagerRow = row + model.marginY + 0.03 * noise.Gauss();
            // The window test is made in imager rows, after noise is added.
            if (imagerRow < s.offsetY || imagerRow >= s.offsetY + s.height || imagerRow < 0) continue;
            intensity = std::clamp(intensity, 0.0, kMaxIntensity);
            if (intensity * units < s.threshold) continue;
            // The second intensity is about 85% of the first, with its own noise.
            double second = std::clamp(intensity * 0.85 * (1.0 + 0.02 * noise.Gauss()), 0.0, kMaxIntensity);
            column.push_back({static_cast<int>(c), imagerRow, intensity, second, false});
            if (interleaved) {
                // The short exposure of the pair sees less light.
                double weak = intensity / s.interleave;
                if (weak * units >= s.threshold)
                    column.push_back({static_cast<int>(c), imagerRow, weak, weak, true});
            }
        }
        // Example: columnLimit 2 with intensities 5, 9, 7 in row order gives cut 7 and keeps 9 and
        // 7. Ties at the cut are kept in row order until the limit is reached.
        if (s.columnLimit > 0 && column.size() > s.columnLimit) {
            // The strongest peaks of the column, kept in row order.
            std::vector<Peak> strongest = column;
            std::nth_element(strongest.begin(), strongest.begin() + s.columnLimit - 1, strongest.end(),
                             [](const Peak& a, const Peak& b) { return a.intensity > b.intensity; });
            double cut = strongest[s.columnLimit - 1].intensity;
            std::vector<Peak> kept;
            for (const Peak& p : column) {
                if (p.intensity >= cut && kept.size() < s.columnLimit) kept.push_back(p);
            }
            column = kept;
        }
        std::sort(column.begin(), column.end(), [](const Peak& a, const Peak& b) { return a.row < b.row; });
        peaks.insert(peaks.end(), column.begin(), column.end());
    }
    // The frame-wide cap keeps the peaks of the first columns.
    if (peaks.size() > s.maxPeaks) peaks.resize(s.maxPeaks);
    return peaks;
}

}  // namespace

SensorModel::SensorModel(const SensorConfig& config)
    : family(FamilyOf(config.model)),
      firmware(FirmwareCode(config.firmware)),
      calibration(CalibrationOf(FamilyOf(config.model))),
      scene(MakeScene(config.scene, config.stripes, &config.grooves)),
      frameRate(config.frameRate),
      maxRate(config.maxRate),
      seed(config.seed),
      intensityProfile(config.intensityProfile),
      encoderCountsPerFrame(config.encoderCountsPerFrame) {
    // The firmware code splits as major * 1000000 + minor * 1000 + the rest.
    int major = firmware / 1000000;
    int minor = firmware / 1000 % 1000;
    // Dual records take precedence over the family formats; Skarvel chooses by minor version,
    // other families by major version.
    bool dual = (family == Family::kCam && firmware >= Fw(4, 8, 0)) ||
                (family == Family::kTarn && firmware >= Fw(1, 2, 0));
    if (dual) {
        format = PeakFormat::kDual;
    } else if (family == Family::kTarn) {
        format = PeakFormat::kTarn;
    } else if (family == Family::kSkarvel) {
        format = minor <= 6 ? PeakFormat::kA : PeakFormat::kB;
    } else {
        format = major < 3 ? PeakFormat::kB : PeakFormat::kW;
    }
    sensorHeader = family == Family::kTarn || (family == Family::kCam && major >= 2);
    absoluteRows = family == Family::kTarn || (family == Family::kCam && firmware >= Fw(3, 6, 0));
    tickRate = family == Family::kTarn && firmware < Fw(1, 2, 0) ? 9.9e6 : 10.0e6;
    durationTickNs = family == Family::kTarn ? 10.0 : 10.5;
    maxWidth = config.maxWidth;
    maxHeight = config.maxHeight;
    // The calibrated area sits in the middle of the imager.
    marginX = (maxWidth - 2048) / 2;
    marginY = (maxHeight - calibration.rows) / 2;
    calibration.hostBow = config.calibrationBow;
    calibration.hostGain = config.calibrationGain;
}

double FrameRate(const SensorModel& model, const FrameSettings& s) {
    double rate = model.frameRate;
    // A rate is derived only when the configuration fixes none.
    if (rate <= 0.0) {
        double rows = std::max<uint32_t>(s.height, 1);
        if (model.family == Family::kTarn) {
            double columns = std::max<int>(s.width / 32 + 1, 45);
            double periodUs = std::max((rows * columns + 1029.0) / 74.25, s.pulseWidth + 22.10101);
            rate = 1.0e6 / periodUs;
        } else {
            // Families other than Tarn derive the rate from the window height alone.
            rate = 47500000.0 / (rows * 129.0 + 1548.0) - 653000.0 * std::pow(rows, -1.812);
        }
        if (s.minPeriodUs > 0.0f) rate = std::min(rate, 1.0e6 / s.minPeriodUs);
    }
    // rateLimit also caps a configured rate.
    if (s.rateLimit > 0.0f) rate = std::min(rate, static_cast<double>(s.rateLimit));
    // Never below 0.1 frames per second.
    return std::max(rate, 0.1);
}

RenderedFrame Render(const SensorModel& model, const FrameSettings& s, double y, uint64_t noiseSeed) {
    Noise noise(noiseSeed);
    RenderedFrame frame;
    std::vector<uint8_t>& out = frame.body;
    if (!s.peakMode) {
        // An 8-bit image of the window, rows padded to 32 bytes.
        uint32_t stride = (s.width + 31) / 32 * 32;
        out.assign(size_t{stride} * s.height, 0);
        if (s.testPattern) {
            for (uint32_t r = 0; r < s.height; ++r) {
                for (uint32_t c = 0; c < s.width; ++c)
                    out[size_t{r} * stride + c] = static_cast<uint8_t>((c + 2) / 16 + r);
            }
            return frame;
        }
        for (uint32_t r = 0; r < s.height; ++r) {
            for (uint32_t c = 0; c < s.width; ++c)
                out[size_t{r} * stride + c] = static_cast<uint8_t>(2.0 + 1.5 * noise.Uniform());
        }
        FrameSettings all = s;
        // A zero threshold lets every surface show in the image.
        all.threshold = 0;
        for (const Peak& p : FindPeaks(model, all, y, noise)) {
            double r0 = p.row - s.offsetY;
            uint32_t c = static_cast<uint32_t>(p.column) - s.offsetX;
            for (int r = static_cast<int>(r0) - 4; r <= static_cast<int>(r0) + 5; ++r) {
                if (r < 0 || r >= static_cast<int>(s.height)) continue;
                uint8_t& px = out[size_t(r) * stride + c];
                // Each peak adds a Gaussian profile with a sigma of 1.2 rows over ten rows around
                // it, saturating at 255.
                double v = px + p.intensity * std::exp(-(r - r0) * (r - r0) / (2.0 * 1.2 * 1.2));
                px = static_cast<uint8_t>(std::min(v, 255.0));
            }
        }
        return frame;
    }
    // Peak data: the sensor header (filled in per frame), the records and a final block.
    std::vector<Peak> peaks;
    // A test pattern in peak mode yields no records, only the header and the final block.
    if (!s.testPattern) peaks = FindPeaks(model, s, y, noise);
    out.reserve((peaks.size() + 2) * 8);
    // Eight zero bytes that are filled in for each frame.
    if (model.sensorHeader) Put64(out, 0);
    double sum = 0.0;
    for (const Peak& p : peaks) {
        // With absoluteRows the row stays in imager coordinates; otherwise it is relative to the
        // window.
        double row = model.absoluteRows ? p.row : p.row - s.offsetY;
        uint32_t column = static_cast<uint32_t>(p.column) - s.offsetX;
        // Records with an 11-bit column field cannot carry the columns of a window beyond 2048.
        if (column >= 2048 && model.format != PeakFormat::kW && model.format != PeakFormat::kTarn) continue;
        Put64(out, Record(model, s, p, row, column));
        sum += p.intensity;
        if (p.intensity >= kMaxIntensity) ++frame.saturated;
    }
    // The final block is the count of peaks found, followed by a fixed marker word.
    Put32(out, static_cast<uint32_t>(peaks.size()));
    Put32(out, 0x21444E45);  // "END!"
    // Truncated to an integer; 0 for a frame without peaks.
    frame.meanIntensity = peaks.empty() ? 0 : static_cast<uint32_t>(sum / peaks.size());
    return frame;
}

}  // namespace yoxasim
