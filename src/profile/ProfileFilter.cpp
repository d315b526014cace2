// The line processor's smoothing, refractive correction and resampling of finished layers.
#include <algorithm>
#include <cmath>

#include "profile/AverageVector.h"
#include "profile/ProfileHandler.h"

using namespace profile;

namespace {

constexpr float MAX_INTENSITY = 255.0f;
// The most samples a finer resampling produces (a 2048-column line at a fiftieth of its step and more).
constexpr double MAX_RESAMPLED = 1 << 22;

}  // namespace

// Calls op(from, n) for each maximal run of columns in [0, width) whose height holds data. The
// intensity rows are processed over the same runs. For example, heights N,1,2,N,3 give op(1, 2)
// and op(4, 1).
template <typename Op>
void ProfileHandler::ForEachRun(int layer, int width, Op op) {
    const float* z = Z(layer);
    int c = 0;
    while (c < width) {
        if (IsNoData(z[c])) {
            ++c;
            continue;
        }
        const int end = NextNoData(z, c + 1, width);
        op(c, end - c);
        c = end;
    }
}

// The refractive correction runs last, so it works on the smoothed heights.
void ProfileHandler::Filter() {
    // Over the whole width: a mirrored line lies at the far end, and the columns past the processed
    // ones hold no data anyway.
    MedianProfile(layerCount, outputWidth);
    AverageProfile(layerCount, outputWidth);
    UseRefractiveIndexes(layerCount, outputWidth);
}

// Even window sizes are raised to odd and stored back. Each run is copied into scratch first, so
// the filter never reads what it writes.
void ProfileHandler_QVSDK::MedianProfile(int layers, int width) {
    if (median_z_filter_size <= 2 && median_intensity_filter_size <= 2) return;
    if (median_z_filter_size % 2 == 0) ++median_z_filter_size;
    if (median_intensity_filter_size % 2 == 0) ++median_intensity_filter_size;
    std::vector<float>& run = Scratch();
    for (int l = 0; l < std::min(layers, MAX_LAYERS); ++l) {
        ForEachRun(l, width, [&](int from, int n) {
            if (median_z_filter_size > 1) {
                std::copy_n(Z(l) + from, n, run.begin());
                medianFilter.Filter(run.data(), Z(l) + from, n, median_z_filter_size);
            }
            if (median_intensity_filter_size > 1) {
                std::copy_n(I(l) + from, n, run.begin());
                medianFilter.Filter(run.data(), I(l) + from, n, median_intensity_filter_size);
            }
        });
    }
}

void ProfileHandler::AverageProfile(int layers, int width) {
    // The window in columns is truncated. The 0.1 keeps a quotient such as 1.9999 from dropping to
    // 1. For example, 11 / 5.5 gives 2.
    const int zWindow = TruncateToInt(average_z_filter_size / step + 0.1);
    const int intensityWindow = TruncateToInt(average_intensity_filter_size / step + 0.1);
    if (zWindow <= 1 && intensityWindow <= 1) return;
    for (int l = 0; l < std::min(layers, MAX_LAYERS); ++l) {
        ForEachRun(l, width, [&](int from, int n) {
            if (zWindow > 1) {
                std::copy_n(Z(l) + from, n, scratch.begin());
                AverageVector<float>::Average(scratch.data(), Z(l) + from, n, zWindow);
            }
            if (intensityWindow > 1) {
                std::copy_n(I(l) + from, n, scratch.begin());
                AverageVector<float>::Average(scratch.data(), I(l) + from, n, intensityWindow);
            }
        });
    }
}

// Per column, the thickness between consecutive measured surfaces is multiplied by the refractive
// index of the layer above. Thickness mode stores that thickness. Otherwise the corrected height
// is the corrected layer above minus it. For example, 100 over 80 with index 1.5 gives 30 and a
// new height of 70. A missing top surface clears every deeper layer.
void ProfileHandler::UseRefractiveIndexes(int layers, int width) {
    if (refractiveIndexes.empty() && !thicknessMode) return;
    layers = std::min(layers, MAX_LAYERS);
    auto clear = [&](int fromLayer, int c) {
        for (int l = fromLayer; l < layers; ++l) Z(l)[c] = I(l)[c] = PROFILE_NO_DATA;
    };
    float thickness[MAX_LAYERS] = {};
    for (int c = 0; c < width; ++c) {
        if (IsNoData(Z(0)[c])) {
            clear(1, c);
            continue;
        }
        // Optical thicknesses between consecutive measured surfaces, scaled to geometric ones.
        float above = Z(0)[c];
        for (int l = 1; l < layers; ++l) {
            const float z = Z(l)[c];
            if (IsNoData(z)) {
                thickness[l] = 0;
                continue;
            }
            thickness[l] = (above - z) * (refractiveIndexes.Has(l - 1) ? refractiveIndexes[l - 1] : 1.0f);
            above = z;
        }
        for (int l = 1; l < layers; ++l) {
            if (!IsNoData(Z(l)[c])) {
                // Layers run upward in index, so Z(l - 1) is already corrected when it is read.
                Z(l)[c] = thicknessMode ? thickness[l] : Z(l - 1)[c] - thickness[l];
            } else if (!thicknessMode) {
                // Outside thickness mode, a missing layer clears every deeper layer of the column.
                clear(l + 1, c);
                break;
            }
        }
    }
}

// Sample m averages native positions m*w to (m+1)*w, where w = spacing/step, and each column is
// weighted by its overlap. Intensity counts only where height exists and intensity exceeds 0.1.
// For example, step 5.5 and spacing 11 average columns 0 and 1. A trailing partial sample is not
// emitted.
void ProfileHandler::Resample(int layer, double spacing) {
    resampledLength = 0;
    if (layer < 0 || layer >= MAX_LAYERS || !(spacing > 0) || !(step > 0)) return;
    if (spacing < step) {
        ResampleSmallerThanNative(layer, spacing);
        return;
    }
    const float* z = Z(layer);
    const float* intensity = I(layer);
    // Positions in native columns; weights are fractions of a native column.
    const double width = spacing / step;
    // This lets a sample end that falls on a column boundary, up to rounding, close in that
    // column.
    const double epsilon = 1e-9 * std::max(1.0, static_cast<double>(outputWidth));
    int m = 0;
    double zWeight = 0, zSum = 0, iWeight = 0, iSum = 0;
    double sampleEnd = width;  // (m + 1) * width
    for (int i = 0; i < outputWidth && m < resampleCapacity; ++i) {
        // What a column adds depends only on its own values: decided once, not per overlapping sample.
        const bool hasZ = !IsNoData(z[i]);
        const double zi = z[i];
        const bool hasIntensity = hasZ && intensity[i] > 0.1f && !IsNoData(intensity[i]);
        const double ii = intensity[i];
        const double right = i + 1;
        const double beyond = right + epsilon;
        double from = i;
        while (m < resampleCapacity) {
            const double overlap = std::min(right, sampleEnd) - from;
            if (overlap > 0 && hasZ) {
                zWeight += overlap;
                zSum += overlap * zi;
                if (hasIntensity) {
                    iWeight += overlap;
                    iSum += overlap * ii;
                }
            }
            if (sampleEnd > beyond) break;
            // The sample ends inside this column.
            resampledZ[m] = zWeight >= 0.1 ? static_cast<float>(zSum / zWeight) : PROFILE_NO_DATA;
            resampledIntensity[m] =
                iWeight >= 0.1 ? static_cast<float>(std::min(iSum / iWeight, double{MAX_INTENSITY})) : 0.0f;
            ++m;
            zWeight = zSum = iWeight = iSum = 0;
            from = sampleEnd;
            sampleEnd = (m + 1) * width;
        }
    }
    resampledLength = m;
}

void ProfileHandler::ResampleSmallerThanNative(int layer, double spacing) {
    resampledLength = 0;
    if (!(spacing >= 0.1) || layer < 0 || layer >= MAX_LAYERS) return;
    // The length is truncated and capped. The buffers only ever grow.
    const double target = std::min(outputWidth * step / spacing, MAX_RESAMPLED);
    const int length = TruncateToInt(target);
    if (length <= 0) return;
    if (length > resampleCapacity) {
        resampledZ.resize(length);
        resampledIntensity.resize(length);
        resampleCapacity = length;
    }
    const float* z = Z(layer);
    const float* intensity = I(layer);
    // Sample m lies at m * spacing, native column i at i * step; a sample between columns i - 1 and i
    // is produced at column i.
    const double epsilon = 1e-9 * std::max(1.0, outputWidth * step);
    int m = 0;
    // The sample is interpolated from column i - 1 to i. For example, step 5.5 and spacing 2.75
    // make sample 1 f 0.5. Without a valid left neighbour it copies column i, intensity included,
    // unclamped.
    auto sampleAt = [&](int i, double position) {
        if (IsNoData(z[i])) {
            resampledZ[m] = PROFILE_NO_DATA;
            resampledIntensity[m] = 0.0f;
        } else if (i > 0 && !IsNoData(z[i - 1])) {
            const double f = (position - (i - 1) * step) / step;
            resampledZ[m] = static_cast<float>(z[i - 1] + f * (z[i] - z[i - 1]));
            resampledIntensity[m] = static_cast<float>(
                std::min(intensity[i - 1] + f * (intensity[i] - intensity[i - 1]), double{MAX_INTENSITY}));
        } else {
            resampledZ[m] = z[i];
            resampledIntensity[m] = intensity[i];
        }
        ++m;
    };
    for (int i = 0; i < outputWidth && m < length; ++i) {
        while (m < length && m * spacing <= i * step + epsilon) sampleAt(i, m * spacing);
    }
    // Past the last column's position the samples still lie on that column.
    while (m < length && outputWidth > 0) {
        const int lastColumn = outputWidth - 1;
        resampledZ[m] = z[lastColumn];
        resampledIntensity[m] = IsNoData(z[lastColumn]) ? 0.0f : intensity[lastColumn];
        ++m;
    }
    resampledLength = m;
}
