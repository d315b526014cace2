// The line output of the processing stage: feeding each frame to a line processor on a worker, and on
// the peak poller's thread the delivery of its layers to the line callbacks and the batches.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "calibration/ZCompensation.h"
#include "logging/Log.h"
#include "profile/BatchCollector.h"
#include "profile/Profile.h"
#include "reception/LineOutput.h"
#include "reception/ParallelProfileProcessing.h"
#include "yoxa/profile.h"

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The batch callbacks registered now, for the layers below `count`.
void BatchCallbacksNow(const CamProperties& cam, int count,
                       BatchCallback (&callbacks)[BatchCollector::kLayers]) {
    // Every slot is written: a layer at or above `count`, or at or above kMaxLayers, gets null, so
    // the collector sees no callback there. With count 2, slots 0 and 1 are loaded and the rest
    // are null.
    for (int l = 0; l < BatchCollector::kLayers; ++l)
        callbacks[l] = l < count && l < kMaxLayers ? cam.batchCallbacks[l].load() : nullptr;
}

// FeedLine and DoWork reinterpret STRUCT_POINT arrays as kConfocalPoint, so the build stops here
// if the two sizes differ.
static_assert(sizeof(kConfocalPoint) == sizeof(STRUCT_POINT));

}  // namespace

// The handoff fields are read and reset under their mutex, so a client thread can hand over a new
// set at any time without a torn read.
void ParallelProfileProcessing::AdoptLineOutput() {
    CamProperties& cam = *camera;
    std::vector<std::unique_ptr<CProfile>> retired;
    std::unique_ptr<BatchCollector> retiredCollector;
    {
        std::lock_guard lock(cam.lineOutputHandoff.mutex);
        if (cam.lineOutputHandoff.processorsPending) {
            // The old set moves into `retired` and is destroyed when the function returns, after
            // the lock is released. clear() leaves the moved-from handoff vector empty for the
            // next handoff.
            retired = std::exchange(cam.lineProcessors, std::move(cam.lineOutputHandoff.processors));
            cam.lineOutputHandoff.processors.clear();
            cam.lineOutputHandoff.processorsPending = false;
            // `rotation` indexes the three processors of the sequential mode in DoWork, so a new
            // set starts again at processor 0.
            rotation = 0;
        }
        if (cam.lineOutputHandoff.collectorPending) {
            retiredCollector = std::exchange(cam.batchCollector, std::move(cam.lineOutputHandoff.collector));
            cam.lineOutputHandoff.collectorPending = false;
        }
    }
    // Released outside the lock, on this thread: no worker runs between two calls of SendPeakData.
}

// Each count is the highest registered layer plus one, not the number registered. With callbacks
// on layers 0 and 2 only, the count is 3; the gap at layer 1 is skipped by the null checks in
// DeliverLines.
void ParallelProfileProcessing::CountLayerCallbacks() {
    const CamProperties& cam = *camera;
    lineCallbackCount = 0;
    batchCallbackCount = 0;
    for (int l = 0; l < kMaxLayers; ++l) {
        if (cam.lineCallbacks[l].load() != nullptr) lineCallbackCount = l + 1;
        if (cam.batchCallbacks[l].load() != nullptr) batchCallbackCount = l + 1;
    }
}

void ParallelProfileProcessing::FeedLine(PeakArray& frame, CProfile& current, CProfile& result,
                                         CProfile* older) {
    const CamProperties& cam = *camera;
    // Every setting is copied from the camera for every line, so a changed setting takes effect
    // from the next frame on.
    ProfileHandler* p = current.Handler();
    ProfileSetDetectMissingFirstLayer(p, cam.detect_missing_first_layer, cam.detect_missing_first_layer_x,
                                      cam.detect_missing_first_layer_min_length);
    ProfileSetClusteringDistances(p, cam.clustering_distance_x, cam.clustering_distance_z);
    ProfileSetClusterMinimumLength(p, cam.cluster_minimum_length);
    ProfileSetFillGapXMax(p, cam.fill_gap_x_max);
    ProfileSetAverageFilterSizes(p, cam.average_z_filter_size, cam.average_intensity_filter_size);
    ProfileSetMedianFilterSizes(p, cam.median_z_filter_size, cam.median_intensity_filter_size);
    ProfileSetNoiseRemoval(p, cam.noise_removal);
    ProfileSetTrimEdges(p, cam.trim_edges);
    // The layer lists as they are now, for this line.
    ApplyLayerLists(*cam.layerLists.Snapshot(), *p);
    ProfileSetThicknessMode(p, cam.thickness_mode == 1);
    current.SetHeader(frame.header);
    // The processor computes as many layers as either output needs. Line callbacks up to layer 1
    // (count 2) and batch callbacks up to layer 3 (count 4) give 4 layers.
    const int layers = std::max(lineCallbackCount, batchCallbackCount);
    ProfileSetPoints(p, reinterpret_cast<const kConfocalPoint*>(frame.points),
                     frame.points != nullptr ? frame.count : 0, cam.lineSortingOrder, layers,
                     cam.flip_x_enabled);
    // Only the sequential rotation passes `older`. In the worker path `current` and `result` are
    // the same processor, so the sort and filter act on the line just fed.
    if (older != nullptr) ProfileYFilter(p, result.Handler(), older->Handler(), nullptr, nullptr);
    ProfileHandler* r = result.Handler();
    ProfileSort(r, false);
    ProfileFilter(r);

    // When either unit setting is 1 the line ends here, with no Z-compensation.
    if (cam.peak_y_unit != 1 || cam.peak_x_unit != 1) return;
    // The local shared_ptr keeps the model alive for this line even if the camera's model is
    // replaced meanwhile.
    const std::shared_ptr<const ZCompensation> model = cam.zCompensation.Get();
    if (model == nullptr) return;
    const int width = ProfileGetOutputWidth(r);
    // Only layer 0 is compensated.
    float* z = ProfileGetZOutput(r, 0);
    float* intensity = ProfileGetIntensityOutput(r, 0);
    if (cam.z_compensation_offset) model->CompensateBatchZUsingIntensity(z, intensity, width, 1, true);
    if (cam.z_compensation_x_direction) {
        model->CompensateXDirection(
            z, intensity, width, cam.z_compensation_threshold, cam.z_compensation_x_bright_to_dark_mul,
            cam.z_compensation_x_dark_to_bright_mul, cam.z_compensation_interpolate, result.Gradients());
    }
}

void ParallelProfileProcessing::DeliverLines(CamProperties& cam, CProfile& processor) {
    ProfileHandler* p = processor.Handler();
    const HEADER header = processor.GetHeader();
    const double step = ProfileGetOutputStep(p);
    const int width = ProfileGetOutputWidth(p);
    for (int l = 0; l < lineCallbackCount; ++l) {
        const LineCallback callback = cam.lineCallbacks[l].load();
        // The loop runs up to the count taken before delivery, but it reloads each callback, so
        // one removed since then is skipped.
        if (callback == nullptr) continue;
        // Each call gets its own copy: what a client writes into it reaches no other call.
        HEADER copy = header;
        const float r = cam.resample_line_x_resolution;
        // The resampled getters take no layer, so each layer is resampled right before its own
        // callback reads the result.
        if (!ResamplesLines(r, step)) {
            callback(cam.cameraId, l, ProfileGetZOutput(p, l), ProfileGetIntensityOutput(p, l), width, step,
                     &copy);
        } else {
            ProfileResample(p, l, r);
            callback(cam.cameraId, l, ProfileGetResampledZ(p), ProfileGetResampledIntensity(p),
                     ProfileGetResampledLength(p), r, &copy);
        }
    }
    // The batches get the original header, not a copy a line callback may have written into.
    if (cam.batch_length > 0) BatchBufferControllerAllLayers(cam, &processor, header);
}

void ParallelProfileProcessing::BatchBufferControllerAllLayers(CamProperties& cam, CProfile* processor,
                                                               const HEADER& header) {
    BatchCollector* collector = cam.batchCollector.get();
    if (collector == nullptr || processor == nullptr || batchCallbackCount == 0) return;
    // exchange serves a clear request once. It runs before the line is added, so this line starts
    // the emptied batches.
    if (cam.clearBatchRequest.exchange(false)) ClearBatchBuffers();
    ProfileHandler* p = processor->Handler();
    BatchLine line;
    line.width = ProfileGetOutputWidth(p);
    line.step = ProfileGetOutputStep(p);
    // Only layers below both limits get pointers. The pointers go into the processor's own
    // outputs.
    for (int l = 0; l < batchCallbackCount && l < BatchCollector::kLayers; ++l) {
        line.z[l] = ProfileGetZOutput(p, l);
        line.intensity[l] = ProfileGetIntensityOutput(p, l);
    }
    BatchCallback callbacks[BatchCollector::kLayers];
    BatchCallbacksNow(cam, batchCallbackCount, callbacks);
    collector->AddLine(line, header, callbacks, NowMs());
}

void ParallelProfileProcessing::SendExpiredData() {
    CamProperties& cam = *camera;
    // Adopting first makes the collector checked below the current one.
    AdoptLineOutput();
    BatchCollector* collector = cam.batchCollector.get();
    // A request without batches has nothing to clear.
    const bool clear = cam.clearBatchRequest.exchange(false);
    if (collector == nullptr) return;
    if (clear) {
        ClearBatchBuffers();
        return;
    }
    // Once grabbing has stopped, the timer is stopped and no partial batch is sent from here.
    if (!cam.grabbing) {
        collector->GetTimer().stop();
        return;
    }
    if (!collector->GetTimer().isRunning()) return;
    // This path runs without SendPeakData, so the counts are taken again here.
    CountLayerCallbacks();
    if (batchCallbackCount == 0) return;
    // The gate is held while batch callbacks may run, as in the frame delivery.
    GateScope scope(cam.dataCallbackGate);
    BatchCallback callbacks[BatchCollector::kLayers];
    BatchCallbacksNow(cam, batchCallbackCount, callbacks);
    collector->CheckTimeout(callbacks, NowMs());
}

void ParallelProfileProcessing::ClearBatchBuffers() {
    BatchCollector* collector = camera->batchCollector.get();
    // Without a collector there is nothing to log or clear.
    if (collector == nullptr) return;
    YLOG(TRACE) << "Clear batch buffers. Camera: " << collector->CameraId();
    collector->Clear();
}
