// The dynamic sensor control table: up to 32 points, each switching the window, the light pulse and
// the detection threshold from a location on. QvTarn sensors keep it behind a point selector; the
// other families in ten register groups.
#include <algorithm>

#include "logging/Log.h"
#include "parameters/RoiRegisters.h"
#include "reception/ImageReception.h"
#include "reception/QvTarnHandler.h"
#include "reception/SensorRegisters.h"

namespace {

// dynSensorControlPoints holds this many entries; TarnPointLimit clamps to it and the reads cap
// count by it.
constexpr int kTableSize = 32;  // entries of the library's copy

// The sensor's table size: at least ten, whatever the sensor answers.
int TarnPointLimit(CImageReception& reception, int index) {
    // A failed read counts as 0 and so gives the floor of ten. Example: an answer of 5 gives 10,
    // 40 gives 32, 20 stays 20.
    RegisterList max{{reg::kDynCtrlMaxPoints, 0}};
    uint32_t points = reception.ReadRegisters(index, max) == CS_SUCCESS ? max[0].second : 0;
    return static_cast<int>(std::clamp<uint32_t>(points, 10, kTableSize));
}

// Equal locations pass, so the table need only be non-decreasing. Stored entries are compared, so
// point k is stored before asking. Example: locations 100, 100, 50 fail at k = 2.
bool InOrder(const std::array<DynSensorControl, 32>& table, int k) {
    return k == 0 || table[k].location >= table[k - 1].location;
}

}  // namespace

// Switches the sensor's table off and clears it, then writes points first to count-1 in turn:
// select the index, write the pulse width, then send the rest as one batch. Dynamic control is not
// switched back on here.
CameraStatus QvTarnHandler::SetDynamicSensorControl(CImageReception& reception, int index, int first,
                                                    int count, DynSensorControl* points) {
    CamProperties* cam = reception.GetCameraProperties(index);
    if (cam == nullptr || index >= kMaxCameras) return CS_UNKNOWN_CAMERA;
    if (points == nullptr) return CS_OUT_OF_RANGE;
    if (cam->family != FAMILY_QVTARN) return CS_NOT_SUPPORTED;
    CameraStatus status = reception.SetRegisters(
        index, RegisterList{{reg::kDynSensorControlEnable, 0}, {reg::kDynCtrlClearAll, 0}});
    reception.RegisterSleep(index);
    if (status != CS_SUCCESS) {
        YLOG(ERROR) << "DynControl clear failed.";
        return status;
    }
    // Example: count 40 on a sensor answering 16 becomes 16. With count 0 or below, first becomes
    // 0 and nothing is written.
    count = std::min(count, TarnPointLimit(reception, index));
    first = std::max(std::min(first, count - 1), 0);
    YLOG(DEBUG) << "Dynamic Parameter Writing for Camera#" << index << " started, point set count: " << count;
    CameraStatus result = CS_SUCCESS;
    for (int k = first; k < count; ++k) {
        const DynSensorControl& p = points[k];
        // A zero or out-of-order location stops the walk with CS_OUT_OF_RANGE, and points already
        // written stay on the sensor.
        if (p.location == 0) {
            result = CS_OUT_OF_RANGE;
            break;
        }
        // A point refused by the order check below stays in the library copy without reaching the
        // sensor.
        cam->dynSensorControlPoints[k] = p;
        if (!InOrder(cam->dynSensorControlPoints, k)) {
            result = CS_OUT_OF_RANGE;
            break;
        }
        // A point written without its selection would land on another point.
        if ((status = reception.SetRegisters(
                 index, RegisterList{{reg::kDynCtrlIndex, static_cast<uint32_t>(k)}})) != CS_SUCCESS)
            return status;
        if (p.pulse_width > 0.0f &&
            (status = reception.SetFloatRegisters(
                 index, FloatRegisterList{{reg::kDynCtrlPulseWidth, p.pulse_width}})) != CS_SUCCESS) {
            YLOG(ERROR) << "Set dyn_ctrl_pulse_width failed.";
            return status;
        }
        // Height and offset go only when height is non-zero, and the threshold only within 1 to
        // 255, so 0 or 300 is not sent. The point-set register goes last in the batch.
        RegisterList batch{{reg::kDynCtrlLocation, p.location}};
        if (p.height != 0) {
            batch.emplace_back(reg::kDynCtrlHeight, p.height);
            batch.emplace_back(reg::kDynCtrlOffset, p.offset);
        }
        if (p.threshold >= 1 && p.threshold <= 255) batch.emplace_back(reg::kDynCtrlThreshold, p.threshold);
        batch.emplace_back(reg::kDynCtrlPointSet, 1);
        status = reception.SetRegisters(index, batch);
        reception.RegisterSleep(index);
        if (status != CS_SUCCESS) return status;
        YLOG(DEBUG) << "Parameters index #" << k << " location: " << p.location << " height: " << p.height
                    << " offset: " << p.offset << " pulse_width: " << p.pulse_width
                    << " threshold: " << p.threshold;
    }
    YLOG(DEBUG) << "Dynamic Parameter Writing for Camera#" << index << " completed.";
    return result;
}

// Reads into the library copy only; points is not written. One entry past count is read when the
// sensor has room, so the caller meets the zero entry that ends the table.
CameraStatus QvTarnHandler::GetDynamicSensorControl(CImageReception& reception, int index, int first,
                                                    int& count, DynSensorControl* points) {
    CamProperties* cam = reception.GetCameraProperties(index);
    if (cam == nullptr || index >= kMaxCameras) return CS_UNKNOWN_CAMERA;
    if (points == nullptr) return CS_OUT_OF_RANGE;
    if (cam->family != FAMILY_QVTARN) return CS_NOT_SUPPORTED;
    const int limit = TarnPointLimit(reception, index);
    count = std::min(count, limit);
    // Example: limit 16 and count 5 give last 6, so points 0 to 5 are read. Count 20 becomes 16,
    // and last is 16.
    const int last = std::min(count < limit ? count + 1 : limit, kTableSize);
    first = std::max(std::min(first, last - 1), 0);
    YLOG(DEBUG) << "Dynamic Parameter reading for Camera#" << index << " started, set count: " << count;
    for (int k = first; count >= 0 && k < last; ++k) {
        CameraStatus status = reception.SetRegisters(
            index, RegisterList{{reg::kDynCtrlIndex, static_cast<uint32_t>(k)}, {reg::kDynCtrlPointGet, 1}});
        if (status != CS_SUCCESS) return status;
        RegisterList values{{reg::kDynCtrlLocation, 0},
                            {reg::kDynCtrlHeight, 0},
                            {reg::kDynCtrlOffset, 0},
                            {reg::kDynCtrlThreshold, 0}};
        FloatRegisterList pulse{{reg::kDynCtrlPulseWidth, 0.0f}};
        if ((status = reception.ReadRegisters(index, values)) != CS_SUCCESS ||
            (status = reception.ReadFloatRegisters(index, pulse)) != CS_SUCCESS) {
            YLOG(ERROR) << "Read DynControl registers failed.";
            return status;
        }
        cam->dynSensorControlPoints[k] = {values[0].second, values[1].second, values[2].second,
                                          pulse[0].second, values[3].second};
    }
    YLOG(DEBUG) << "Dynamic Ctrl Parameter reading from Camera#" << index << " completed";
    return CS_SUCCESS;
}

// Other families take each point in its own register group: location, height and offset at base to
// base+2, and the float pulse width at base+3. The threshold is dropped.
CameraStatus CImageReception::DynamicSensorCtrlParameters(char* camera, int count, DynSensorControl* points) {
    if (points == nullptr) return CS_OUT_OF_RANGE;
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    CamProperties& cam = cameras[index];
    if (cam.family == FAMILY_QVTARN)
        return QvTarnHandler::SetDynamicSensorControl(*this, index, 0, count, points);

    // Example: count 3 writes points 0 to 2 plus an all-zero point 3. A count of kDynPointCount or
    // more fills every group with no terminator.
    const int n = std::clamp(count, 0, reg::kDynPointCount);
    // A table shorter than the sensor's ends with an all-zero point.
    const int written = n < reg::kDynPointCount ? n + 1 : reg::kDynPointCount;
    YLOG(DEBUG) << "Dynamic Parameter Writing for Camera#" << index << " started, set count: " << n;
    CameraStatus result = CS_SUCCESS;
    for (int k = 0; k < written; ++k) {
        DynSensorControl p{};
        if (k < n) p = {points[k].location, points[k].height, points[k].offset, points[k].pulse_width, 0};
        cam.dynSensorControlPoints[k] = p;
        // The terminator and other zero-location points skip the order check.
        if (p.location != 0 && !InOrder(cam.dynSensorControlPoints, k)) {
            result = CS_OUT_OF_RANGE;
            break;
        }
        const int base = reg::kDynPointFirst + reg::kDynPointStride * k;
        CameraStatus status =
            SetRegisters(index, RegisterList{{base, p.location}, {base + 1, p.height}, {base + 2, p.offset}});
        if (status == CS_SUCCESS)
            status = SetFloatRegisters(index, FloatRegisterList{{base + 3, p.pulse_width}});
        RegisterSleep(index);
        if (status != CS_SUCCESS) return status;
        YLOG(TRACE) << "Parameters index #" << k << " location: " << p.location << " height: " << p.height
                    << " offset: " << p.offset << " pulse_width: " << p.pulse_width;
    }
    YLOG(DEBUG) << "Dynamic Parameter Writing for Camera#" << index << " completed.";
    return result;
}

// QvTarn sensors refresh the library copy first. Every family then copies entries into points
// until one has location and height 0, and count becomes the number copied.
CameraStatus CImageReception::GetDynamicSensorControl(char* camera, int& count, DynSensorControl* points) {
    if (points == nullptr) return CS_OUT_OF_RANGE;
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    CamProperties& cam = cameras[index];
    CameraStatus status = CS_SUCCESS;
    if (cam.family == FAMILY_QVTARN) {
        status = QvTarnHandler::GetDynamicSensorControl(*this, index, 0, count, points);
        // Entries the sensor did not answer for would be stale.
        if (status != CS_SUCCESS) return status;
    }
    count = std::min(count, kTableSize);
    for (int k = 0; k < count; ++k) {
        const DynSensorControl& p = cam.dynSensorControlPoints[k];
        // Example: with entries 0 to 2 set, entry 3 zero and count 10, count becomes 3. A negative
        // count copies nothing.
        if (p.location == 0 && p.height == 0) {
            count = k;
            return CS_SUCCESS;
        }
        points[k] = p;
    }
    return status;
}
