// The line output of a camera, client side: building the line processors and the batch collector,
// registering the line and batch callbacks, and Z-compensation of a client's buffer.
#include "reception/LineOutput.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <utility>

#include "calibration/ZCalibration.h"
#include "calibration/ZCompensation.h"
#include "logging/Log.h"
#include "profile/BatchCollector.h"
#include "profile/Profile.h"
#include "reception/ImageReception.h"
#include "reception/ParallelProfileProcessing.h"

// These are defined here rather than in the header, which only declares CProfile and
// BatchCollector, so the owned pointers are destroyed where both types are complete.
LineOutputHandoff::LineOutputHandoff() = default;
LineOutputHandoff::~LineOutputHandoff() = default;

namespace {

// Sequential mode filters each line with the lines before and after it: three processors at least,
// also on machines with fewer hardware threads.
constexpr int kMinLineProcessors = 3;
// Batch frames in the collector's ring.
constexpr int kBatchFrames = 2;

// Marks processors pending even when the set is empty, which is how a release reaches the
// processors in use.
void HandOverProcessors(CamProperties& cam, std::vector<std::unique_ptr<CProfile>> processors) {
    std::vector<std::unique_ptr<CProfile>> unused;
    {
        std::lock_guard lock(cam.lineOutputHandoff.mutex);
        // The set displaced from the hand-over moves into unused and is destroyed after the lock
        // is released, so no destructor runs while the mutex is held.
        unused = std::exchange(cam.lineOutputHandoff.processors, std::move(processors));
        cam.lineOutputHandoff.processorsPending = true;
    }
    // Processors handed over before and never adopted were never used: released here.
}

// Without a running poller nobody uses the processors or the collector: adopt at once.
void AdoptWhenIdle(CamProperties& cam) {
    if (cam.peakPoller.Running()) return;
    // A processing object, when present, adopts the hand-over itself.
    if (cam.processing != nullptr) {
        cam.processing->AdoptLineOutput();
        return;
    }
    std::lock_guard lock(cam.lineOutputHandoff.mutex);
    if (cam.lineOutputHandoff.processorsPending) {
        // An empty pending set is moved in as well, which releases the processors in use; clear()
        // then leaves the hand-over's vector in a known empty state.
        cam.lineProcessors = std::move(cam.lineOutputHandoff.processors);
        cam.lineOutputHandoff.processors.clear();
        cam.lineOutputHandoff.processorsPending = false;
    }
    if (cam.lineOutputHandoff.collectorPending) {
        cam.batchCollector = std::move(cam.lineOutputHandoff.collector);
        cam.lineOutputHandoff.collectorPending = false;
    }
}

}  // namespace

void CImageReception::InitProfileHandler(int index) {
    CamProperties* camPtr = GetCameraProperties(index);
    if (camPtr == nullptr || index >= kMaxCameras) return;
    CamProperties& cam = *camPtr;
    // One processor per processing thread, with a floor of three.
    const int n = std::max(ParallelProfileProcessing::GetThreadCount(), kMinLineProcessors);
    const std::shared_ptr<const CZCalibration> x = cam.xCalibration.Get();
    const std::shared_ptr<const CZCalibration> z = cam.zCalibration.Get();
    // Micrometre lines need an x calibration and x unit 1. Otherwise the pixel defaults below
    // hold: step 1, width 2048 and a constant step.
    const bool micrometres = x != nullptr && cam.peak_x_unit == 1;
    double size = 1.0;
    int width = 2048;
    bool linear = true;
    if (micrometres) {
        // GetPixelSize returns whether the pixel size is constant. If it is not, the average over
        // the z calibration's x window is used, or over columns 0 to 2048 when there is no z
        // calibration.
        linear = x->GetPixelSize(&size);
        int start = 0;
        if (z != nullptr) z->GetXWindow(cam.sensor_type, start, width);
        if (!linear) size = x->GetAveragePixelSize(cam.sensor_type, start, width).averagePixelSize;
        if (linear) {
            YLOG(TRACE) << "Camera#" << index
                        << " Line callback micrometer unit initialized. Constant Pixel size: " << size;
        } else {
            YLOG(TRACE) << "Camera#" << index
                        << " Line callback micrometer unit initialized. Pixel size: " << size;
        }
    } else {
        YLOG(TRACE) << "Line callback pixel unit initialized";
    }
    std::vector<std::unique_ptr<CProfile>> processors;
    // A step that is not finite or not positive, or a width of 0, builds no processors.
    if (std::isfinite(size) && size > 0.0 && width > 0) {
        try {
            // Allocation is all or nothing: a failure drops the processors already built.
            for (int i = 0; i < n; ++i) processors.push_back(std::make_unique<CProfile>(size, width, linear));
        } catch (const std::bad_alloc&) {
            YLOG(ERROR) << "Camera#" << index << " Line processors could not be allocated";
            processors.clear();
        }
    }
    if (micrometres) DetectSensor(index);
    // Without processors the width and step are published as 0, which InitBatchBuffer reads as its
    // fallback of 2048.
    cam.lineOutputWidth = processors.empty() ? 0 : width;
    cam.lineOutputStep = processors.empty() ? 0.0 : size;
    HandOverProcessors(cam, std::move(processors));
    AdoptWhenIdle(cam);
}

// Hands over an empty set so the processors are dropped at the next adoption, or at once when no
// poller runs.
void CImageReception::ReleaseLineProcessors(int index) {
    CamProperties* cam = GetCameraProperties(index);
    if (cam == nullptr || index >= kMaxCameras) return;
    cam->lineOutputWidth = 0;
    cam->lineOutputStep = 0.0;
    HandOverProcessors(*cam, {});
    AdoptWhenIdle(*cam);
}

CameraStatus CImageReception::SetLineCallback(const char* camera, int layer, LineCallback callback) {
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    if (layer < 0 || layer >= kMaxLayers) return CS_OUT_OF_RANGE;
    CamProperties& cam = cameras[index];
    // The queue is flushed before the callback slot changes.
    FlushQueue(const_cast<char*>(camera), 1000);
    if (callback != nullptr) {
        cam.lineCallbacks[layer] = callback;
        // The callback is stored before the processors it feeds are rebuilt.
        cam.dataCallbackGate.Quiesce();
        InitProfileHandler(index);
        YLOG(TRACE) << "Camera#" << index << " Line callback #" << layer
                    << ", set: " << reinterpret_cast<void*>(callback);
    } else {
        // Removing a callback leaves the processors in place, and the log line only appears when
        // one was set.
        if (cam.lineCallbacks[layer].exchange(nullptr) != nullptr) {
            YLOG(TRACE) << "Camera#" << index << " Line callback #" << layer << " disabled";
        }
        cam.dataCallbackGate.Quiesce();
    }
    return CS_SUCCESS;
}

CameraStatus CImageReception::SetBatchCallback(const char* camera, int layer, BatchCallback callback) {
    YLOG(TRACE) << "SetBatchCallback " << (camera != nullptr ? camera : "") << ", layer: " << layer
                << ", callback " << reinterpret_cast<void*>(callback);
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    if (layer < 0 || layer >= kMaxLayers) return CS_OUT_OF_RANGE;
    CamProperties& cam = cameras[index];
    if (cam.batch_length <= 0) {
        // Without a batch length no batch can be collected, but a callback set earlier can still be
        // removed: a client tidying up must not be told that its callback stays.
        if (callback != nullptr) return CS_OUT_OF_RANGE;
        if (cam.batchCallbacks[layer].exchange(nullptr) != nullptr) {
            YLOG(TRACE) << "Batch callback #" << layer << " disabled";
        }
        cam.dataCallbackGate.Quiesce();
        return CS_SUCCESS;
    }
    // The previous callback is kept so it can be put back if the batch buffer cannot be made.
    const BatchCallback previous = cam.batchCallbacks[layer].exchange(callback);
    cam.dataCallbackGate.Quiesce();
    // Batch rows are placed by frame number as the frames arrive.
    if (cam.reordering) cam.reordering = false;
    // A null callback with a positive batch length also goes through this path and builds a new
    // collector.
    FlushQueue(const_cast<char*>(camera), 1000);
    // Processors are rebuilt before the buffer so that lineOutputWidth, which InitBatchBuffer
    // reads as the row stride, is current.
    InitProfileHandler(index);
    const CameraStatus status = InitBatchBuffer(index, layer);
    if (status != CS_SUCCESS) {
        cam.batchCallbacks[layer] = previous;
        return status;
    }
    YLOG(TRACE) << "Batch callback #" << layer << ", set: " << reinterpret_cast<void*>(callback);
    return CS_SUCCESS;
}

CameraStatus CImageReception::InitBatchBuffer(int index, int /*layer*/) {
    CamProperties* camPtr = GetCameraProperties(index);
    if (camPtr == nullptr || index >= kMaxCameras) return CS_UNKNOWN_CAMERA;
    CamProperties& cam = *camPtr;
    // The batch rows hold the processors' lines as they are: their width is the row stride.
    int width = cam.lineOutputWidth;
    // A width of 0 means no processors were built, so the batch rows fall back to 2048 columns.
    if (width <= 0) width = 2048;
    std::unique_ptr<BatchCollector> collector;
    // On failure the hand-over is left untouched, so a collector already pending stays pending.
    const CameraStatus status = BatchCollector::Create(cam.cameraId, kBatchFrames, width, cam.batch_length,
                                                       cam.batch_timeout, &collector);
    if (status != CS_SUCCESS) {
        YLOG(ERROR) << "Camera#" << index << " Batch buffers of " << width << " x " << cam.batch_length
                    << " could not be allocated";
        return status;
    }
    CamProperties* record = &cam;
    // The hook keeps a pointer to the camera record, so the record must outlive the collector.
    collector->SetFullBatchHook(
        [record](int layer, BatchBuffer& buffer) { CompensateFullBatch(*record, layer, buffer); });
    std::unique_ptr<BatchCollector> unused;
    {
        std::lock_guard lock(cam.lineOutputHandoff.mutex);
        // A collector handed over before and never adopted moves into unused and is destroyed
        // after the lock is released.
        unused = std::exchange(cam.lineOutputHandoff.collector, std::move(collector));
        cam.lineOutputHandoff.collectorPending = true;
    }
    AdoptWhenIdle(cam);
    return CS_SUCCESS;
}

void CImageReception::CompensateFullBatch(CamProperties& cam, int layer, BatchBuffer& buffer) {
    // Compensation runs only on layer 0, with Y-direction compensation on and both peak units set
    // to 1.
    if (layer != 0 || !cam.z_compensation_y_direction || cam.peak_y_unit != 1 || cam.peak_x_unit != 1) return;
    const std::shared_ptr<const ZCompensation> model = cam.zCompensation.Get();
    // Without a compensation model the batch goes out as it is.
    if (model == nullptr) return;
    model->CompensateBatch(
        buffer.GetZImageBuffer(0), buffer.GetIntensityImageBuffer(0), buffer.Headers(), buffer.Step(),
        static_cast<size_t>(buffer.Width()), static_cast<size_t>(buffer.Height()), cam.encoder_pulse_width,
        cam.z_compensation_threshold, cam.moving_direction, cam.z_compensation_y_bright_to_dark_mul,
        cam.z_compensation_y_dark_to_bright_mul, cam.z_compensation_interpolate);
}

CameraStatus CImageReception::PostProcessBufferZCompensationY(char* camera, float* z, const float* intensity,
                                                              const HEADER* headers, double step,
                                                              size_t offset, size_t width, size_t stride,
                                                              size_t height) {
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    // Sizes arrive from a C int: a negative one shows up here beyond 32 bits.
    constexpr size_t kLimit = 0x7fffffff;
    // The stride must cover the width, and each size must fit a non-negative int.
    if (z == nullptr || intensity == nullptr || headers == nullptr || width > kLimit || stride > kLimit ||
        height > kLimit || offset > kLimit || stride < width || !std::isfinite(step))
        return CS_OUT_OF_RANGE;
    CamProperties& cam = cameras[index];
    const std::shared_ptr<const ZCompensation> model = cam.zCompensation.Get();
    // The model is checked before the direction flag, so a camera without one reports a missing
    // calibration even when Y compensation is off.
    if (model == nullptr) return CS_CALIBRATION_UNIDENTIFIED;
    // With Y compensation off, the buffer is left unchanged and success is returned.
    if (!cam.z_compensation_y_direction) return CS_SUCCESS;
    const bool done = model->CompensateBuffer(
        z, intensity, headers, step, offset, width, stride, height, cam.encoder_pulse_width,
        cam.z_compensation_threshold, cam.moving_direction, cam.z_compensation_y_bright_to_dark_mul,
        cam.z_compensation_y_dark_to_bright_mul, cam.z_compensation_interpolate);
    // A refusal by the model is reported as out of range.
    return done ? CS_SUCCESS : CS_OUT_OF_RANGE;
}
