/*
 * Thins a frame of peak points to a few per sensor column when the interleave factor is not about
 * 1, using one of two filters. It also writes that factor to the camera, halving or restoring the
 * FIR length. Each pass resets the per-column counts and files the points into their columns'
 * slots. CopyToResult then gathers the kept points in column order into the result buffer, up to
 * capacity. Every filtering entry point holds the mutex for the whole pass, since all calls share
 * the columns and the result buffer.
 */
#include "reception/Interleaving.h"

#include <algorithm>
#include <cmath>

#include "logging/Log.h"
#include "reception/CamProperties.h"
#include "reception/ImageReception.h"
#include "reception/SensorRegisters.h"
#include "transport/YoxaDll.h"

namespace {

constexpr uint32_t EXPOSURE_LONG = 0;
constexpr uint32_t EXPOSURE_SHORT = 1;

// The column of a pixel point, trunc(x), or -1 when that lies off the sensor. The range is tested on the
// float so that NaN or huge values never reach the integer conversion.
int ColumnOf(const STRUCT_POINT& p) {
    if (!(p.x > -1.0f && p.x < static_cast<float>(CInterleaving::SENSOR_COLUMNS))) return -1;
    // Truncation goes toward zero, so an x of -0.5 passes the test above and lands in column 0.
    return static_cast<int>(p.x);
}

// trunc() without the library call that baseline x86-64 makes of it: floats of 2^23 and more are whole
// already, and NaN passes through.
float Trunc(float v) {
    return std::fabs(v) < 8388608.0f ? static_cast<float>(static_cast<int32_t>(v)) : v;
}

// Whether the opaque filter takes `p` in place of the column's kept point `k`.
bool OpaqueReplaces(const STRUCT_POINT& p, const STRUCT_POINT& k) {
    // A short point beats a long one, and of two alike the smaller z wins. A column's first point
    // is stored whatever its extra value.
    if (p.extra == EXPOSURE_SHORT) {
        return k.extra == EXPOSURE_LONG || (k.extra == EXPOSURE_SHORT && p.z < k.z);
    }
    if (p.extra == EXPOSURE_LONG) return k.extra == EXPOSURE_LONG && p.z < k.z;
    return false;
}

}  // namespace

Interleaving InterleavingSettings(const CamProperties& slot) {
    return {.interleavefactor = slot.interleave,
            .interleavefilter = slot.interleavefilter,
            .interleavetargetintensity = slot.interleavetargetintensity,
            .interleaveythreshold = slot.interleaveythreshold};
}

CInterleaving::CInterleaving(int capacity)
    : result(std::make_unique<STRUCT_POINT[]>(static_cast<size_t>(std::max(capacity, 0)))),
      capacity(std::max(capacity, 0)),
      columns(std::make_unique<Column[]>(SENSOR_COLUMNS)) {}

void CInterleaving::Clear() {
    columnCounts.fill(0);
    resultCount = 0;
}

void CInterleaving::CopyToResult() {
    // Columns past capacity are dropped. With capacity 3 and two points in each of columns 0 and
    // 5, the result keeps both of column 0 and the first of column 5.
    for (int c = 0; c < SENSOR_COLUMNS && resultCount < capacity; ++c) {
        const int n = std::min<int>(columnCounts[c], capacity - resultCount);
        // Mostly one or two points: a plain loop beats a call to memmove per column.
        for (int s = 0; s < n; ++s) result[resultCount++] = columns[c].slots[s];
    }
}

void CInterleaving::TargetIntensity(const STRUCT_POINT* points, int count, const Interleaving& settings) {
    Clear();
    const float target = settings.interleavetargetintensity;
    const float threshold = settings.interleaveythreshold;
    for (int k = 0; k < count; ++k) {
        const STRUCT_POINT& p = points[k];
        const int c = ColumnOf(p);
        if (c < 0) continue;
        Column& column = columns[c];
        uint8_t& n = columnCounts[c];

        bool twinned = false;
        for (int s = 0; s < n; ++s) {
            STRUCT_POINT& r = column.slots[s];
            // A slot pairs with the point only when its extra value differs and the truncated z
            // gap is within the threshold. So a gap of 2.9 against a threshold of 2 still pairs,
            // and a NaN gap never does.
            if (r.extra == p.extra || !(std::fabs(Trunc(r.z - p.z)) <= threshold)) continue;
            // The point nearer the target intensity stays, and ties keep the stored one: with
            // target 128, a stored 200 yields to a new 100. Either way the point gets no slot of
            // its own.
            if (std::fabs(Trunc(p.intensity - target)) < std::fabs(Trunc(r.intensity - target))) r = p;
            twinned = true;
            break;
        }
        // Extra points in a full column are dropped. As each input adds at most one point, the
        // result never outgrows the input.
        if (!twinned && n < COLUMN_SLOTS) column.slots[n++] = p;
    }
    CopyToResult();
}

void CInterleaving::OpaqueSurface(const STRUCT_POINT* points, int count) {
    Clear();
    for (int k = 0; k < count; ++k) {
        const STRUCT_POINT& p = points[k];
        const int c = ColumnOf(p);
        if (c < 0) continue;
        STRUCT_POINT& kept = columns[c].slots[0];
        if (columnCounts[c] == 0) {
            kept = p;
            columnCounts[c] = 1;
        } else if (OpaqueReplaces(p, kept)) {
            kept = p;
        }
    }
    CopyToResult();
}

void CInterleaving::FilterByTargetIntensity(const STRUCT_POINT* points, int count, STRUCT_POINT** out,
                                            int* outCount, const Interleaving& settings) {
    std::lock_guard lock(mutex);
    // A null array counts as empty. The pointer handed out is this object's own result buffer,
    // which the next filter call overwrites.
    TargetIntensity(points, points == nullptr ? 0 : count, settings);
    *out = result.get();
    *outCount = resultCount;
}

void CInterleaving::FilterOpaqueSurface(const STRUCT_POINT* points, int count, STRUCT_POINT** out,
                                        int* outCount, const Interleaving&) {
    std::lock_guard lock(mutex);
    OpaqueSurface(points, points == nullptr ? 0 : count);
    *out = result.get();
    *outCount = resultCount;
}

bool CInterleaving::Apply(PeakArray& frame, const Interleaving& settings) {
    const float factor = settings.interleavefactor;
    // Factors from 0.95 to 1.05, and NaN, mean no interleaving: the frame is left as it is and
    // false is returned.
    if (!(factor > 1.05f || factor < 0.95f)) return false;
    if (settings.interleavefilter != INTERLEAVE_FILTER_TARGET_INTENSITY &&
        settings.interleavefilter != INTERLEAVE_FILTER_OPAQUE_SURFACE) {
        return false;
    }

    std::lock_guard lock(mutex);
    const int count = frame.points == nullptr ? 0 : frame.count;
    if (settings.interleavefilter == INTERLEAVE_FILTER_TARGET_INTENSITY) {
        TargetIntensity(frame.points, count, settings);
    } else {
        OpaqueSurface(frame.points, count);
    }
    // As the result never outgrows the input, it fits back into the frame's own array.
    std::copy_n(result.get(), resultCount, frame.points);
    frame.count = resultCount;
    return true;
}

// ---------------------------------------------------------------- the interleave factor

CameraStatus CImageReception::SetInterleaving(int index, float factor) {
    CamProperties* cam = GetCameraProperties(index);
    if (cam == nullptr || index >= kMaxCameras) return CS_UNKNOWN_CAMERA;
    if (cam->family == FAMILY_QVTARN) {
        YLOG(INFO) << "Interleaving is not supported.";
        return CS_SUCCESS;
    }
    float value = factor;
    // The register is written first, so on failure neither the stored factor nor the FIR length
    // changes.
    const int status = yoxaSetRegisterFloat(cam->cameraHandle, reg::kInterleaveFactor, &value);
    if (status != YOXA_STATUS_SUCCESS) {
        YLOG(ERROR) << "Could not write REG_INTERLEAVE = " << factor;
        return ConvertReadWriteStatus(status);
    }
    cam->interleave = factor;
    // The halving applies to the length from before interleaving, once, and factor 1 brings that
    // length back: a factor of 2 then 1 leaves the filter as it was.
    const int32_t before = cam->firLengthBeforeInterleave;
    const int32_t original = before > 0 ? before : cam->firLength.load();
    uint32_t length = static_cast<uint32_t>(original);
    // Only exactly 1 restores the length. With an original of 64, a factor of 2 gives 32, a
    // following 3 still gives 32 since 64 was kept, and 1 then gives 64 again.
    if (factor != 1.0f) {
        YLOG(TRACE) << "Interleaving factor " << factor << " effectively divides current FIR length "
                    << original << " by 2.";
        length /= 2;
        cam->firLengthBeforeInterleave = original;
    } else {
        YLOG(TRACE) << "Applying original FIR length " << original;
        cam->firLengthBeforeInterleave = 0;
    }
    return SetFirLength(index, &length);
}
