// Start and stop of grabbing, the frame grabber and image poller threads, the queues and the callback
// registration.
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "logging/Log.h"
#include "parameters/ParameterTable.h"
#include "profile/BatchCollector.h"
#include "profile/Profile.h"
#include "reception/ImageReception.h"
#include "reception/Interleaving.h"
#include "reception/ParallelProfileProcessing.h"
#include "transport/YoxaDll.h"

CamProperties::CamProperties() = default;
CamProperties::~CamProperties() = default;

namespace {

constexpr int kInterleavingCapacity = 10000;
constexpr int kStartRemovalBudget = 20;
// The grabber waits for a point buffer only while the transport holds fewer images than this, and then
// at most kBackPressureWait a frame: a sensor streaming at its own rate must never fill the transport.
constexpr int kBackPressurePending = kTransportImages / 2;
constexpr std::chrono::microseconds kBackPressureWait(1000);

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename T>
void StoreMax(std::atomic<T>& target, T value) {
    if (value > target.load(std::memory_order_relaxed)) target.store(value, std::memory_order_relaxed);
}

}  // namespace

double TimestampTickRate(const CamProperties& cam) {
    // QvTarn firmware before 1.2.0 counts its timestamps at 9.9 MHz.
    const bool oldTarnClock = cam.family == FAMILY_QVTARN &&
                              FW(cam.fwMajor, cam.fwMinor, cam.fwFeature) < QV_TARN_TS_FREQ_FIXED_FW_VERSION;
    return oldTarnClock ? 9900000.0 : 10000000.0;
}

// ---------------------------------------------------------------- start and stop

CameraStatus CImageReception::StartGrabbing(char* camera) {
    return ForCamera(camera, [&](int index, CamProperties& cam) {
        if (cam.grabbing) {
            YLOG(DEBUG) << "Already grabbing";
            return CS_SUCCESS;
        }
        cam.imagePoller.Start([this, index] { PollImageQueue(index); });
        if (cam.interleaving == nullptr)
            cam.interleaving = std::make_unique<CInterleaving>(kInterleavingCapacity);
        if (cam.processing != nullptr) {
            cam.processing->Reallocate(cam.maxPointCount);
        } else {
            cam.processing = std::make_unique<ParallelProfileProcessing>(index, &cam, cam.interleaving.get());
        }
        cam.peakPoller.Start([this, index] { PollPeakQueue(index); });
        cam.frameGrabber.Start([this, index] { RunFrameGrabbing(index); });
        {
            // An image the grabber takes under the new count was taken after the sensor started; one
            // taken under an earlier count is never delivered.
            std::lock_guard lock(cam.acquisitionMutex);
            LogYoxaApiStatus(yoxaStartImageAcquisition(cam.cameraHandle), "yoxaStartImageAcquisition", index);
            ++cam.acquisition;
            cam.grabbing = true;
        }
        // A delivery of an earlier frame or image that is under way ends before the start returns.
        cam.dataCallbackGate.Quiesce();
        cam.imageCallbackGate.Quiesce();
        return CS_SUCCESS;
    });
}

void CImageReception::StopGrabbing(int index) {
    CamProperties& cam = cameras[index];
    LogYoxaApiStatus(yoxaStopImageAcquisition(cam.cameraHandle), "yoxaStopImageAcquisition", index);
    cam.grabbing = false;
    cam.reorderRestart = true;
}

CameraStatus CImageReception::StopGrabbing(char* camera) {
    return ForCamera(camera, [&](int index, CamProperties& cam) {
        if (!cam.grabbing) return CS_SUCCESS;
        StopGrabbing(index);
        // A profile delivery under way ends before the stop returns: a client that starts again
        // afterwards never sees a frame of this acquisition (deliveries read `grabbing` in the gate).
        cam.dataCallbackGate.Quiesce();
        if (cam.batchCallbacks[0].load() != nullptr) FlushQueue(camera, 1000);
        // The batch being filled is discarded (by the peak poller, which owns the batches): frame numbers
        // start again at the next start, and lines below a batch's first frame would be dropped.
        cam.clearBatchRequest = true;
        return CS_SUCCESS;
    });
}

CameraStatus CImageReception::ClearBatchBuffers(char* camera) {
    return ForCamera(camera, [&](int, CamProperties& cam) {
        if (cam.grabbing) cam.clearBatchRequest = true;
        return CS_SUCCESS;
    });
}

// ---------------------------------------------------------------- queues

void CImageReception::PushImage(const unsigned char* data, int size, const HEADER& header, int index,
                                uint32_t acquisition) {
    Image image;
    image.acquisition = acquisition;
    image.data = std::make_unique_for_overwrite<unsigned char[]>(static_cast<size_t>(size));
    std::memcpy(image.data.get(), data, static_cast<size_t>(size));
    image.size = size;
    image.header = header;
    cameras[index].imageQueue.Push(std::move(image));
}

bool CImageReception::PopImage(Image* out, int index) {
    CamProperties& cam = cameras[index];
    if (!cam.imageQueue.Pop(*out)) return true;
    out->header.queueBacklog = static_cast<int32_t>(cam.peakQueue.Size());
    return false;
}

void CImageReception::PushPeaks(PeakArray& array, int index) {
    cameras[index].peakQueue.Push(std::move(array));
}

int CImageReception::PopPeaks(PeakArray* out, int index) {
    if (out == nullptr) return 1;
    CamProperties& cam = cameras[index];
    size_t remaining = 0;
    while (cam.peakQueue.Pop(*out, &remaining)) {
        // A frame of an earlier acquisition, still queued when grabbing started again.
        if (out->acquisition != cam.acquisition.load() && cam.processing != nullptr) {
            cam.processing->ReleasePoints(*out);
            continue;
        }
        out->header.queueBacklog = static_cast<int32_t>(remaining);
        return 0;
    }
    return 1;
}

bool CImageReception::QueuesEmpty(int index) {
    return cameras[index].imageQueue.Empty() && cameras[index].peakQueue.Empty();
}

void CImageReception::ClearQueues(int index) {
    CamProperties& cam = cameras[index];
    cam.imageQueue.Clear([](Image&) {});
    ParallelProfileProcessing* processing = cam.processing.get();
    cam.peakQueue.Clear([processing](PeakArray& array) {
        // A borrowed buffer goes back to the pool it came from; an owned one frees itself.
        if (!array.owned && array.points != nullptr && processing != nullptr)
            processing->FreePointsBuffer(array.points);
        array.points = nullptr;
    });
}

CameraStatus CImageReception::FlushQueue(char* camera, int timeoutMs) {
    return ForCamera(camera, [&](int index, CamProperties& cam) {
        cam.holdPeakQueue = true;
        const bool wasGrabbing = cam.grabbing;
        const int timeout = std::max(timeoutMs, 100);
        CameraStatus status = CS_SUCCESS;
        if (wasGrabbing) status = StopGrabbing(camera);
        if (status == CS_SUCCESS) {
            // The peak poller is held, so its queue cannot drain: waiting for it only cost the whole
            // time-out on every flush with peaks queued. The image poller still runs; its queue is
            // waited for, and both are emptied below.
            for (int step = 0; step < timeout / 10 && !cam.imageQueue.Empty(); ++step) SleepMs(10);
            ClearQueues(index);
            if (wasGrabbing) status = StartGrabbing(camera);
        }
        cam.holdPeakQueue = false;
        return status;
    });
}

// ---------------------------------------------------------------- frame grabber

void CImageReception::RunFrameGrabbing(int index) {
    CamProperties& cam = cameras[index];
    char id[18];
    FormatCameraId(cam.mac, id, sizeof(id));
    // The handle and the tick rate are those of the camera as connected when the current acquisition
    // started: a new connection of the slot may change both while this thread lives on.
    uint32_t acquisition = cam.acquisition.load();
    int32_t handle = cam.cameraHandle;
    double tickRate = TimestampTickRate(cam);

    while (yoxaGetPendingImageCount(handle, false) == -1) {
        void* stale = yoxaGetNextImage(handle, false);
        if (stale != nullptr) {
            YLOG(TRACE) << "Image removed " << id;
            yoxaPopImage(handle, false, stale);
        }
    }

    auto windowStart = std::chrono::steady_clock::now();
    uint64_t windowStartTimestamp = 0;
    uint64_t previous = 0;
    bool firstFrame = true;
    bool atBeginning = true;
    int removalBudget = kStartRemovalBudget;

    while (!cam.frameGrabber.StopRequested()) {
        void* image = nullptr;
        bool empty = false;
        int pending = 0;
        {
            // The image and the count it is stamped with belong together (see StartGrabbing).
            std::lock_guard lock(cam.acquisitionMutex);
            if (const uint32_t current = cam.acquisition.load(); current != acquisition) {
                acquisition = current;
                handle = cam.cameraHandle;
                tickRate = TimestampTickRate(cam);
            }
            empty = yoxaIsBufferEmpty(handle, false);
            // Images left from before the current acquisition started are stale wherever they show up,
            // not only when the thread starts.
            while (!empty && (pending = yoxaGetPendingImageCount(handle, false)) == -1) {
                void* stale = yoxaGetNextImage(handle, false);
                if (stale == nullptr) break;
                YLOG(TRACE) << "Image removed " << id;
                yoxaPopImage(handle, false, stale);
            }
            if (!empty) image = yoxaGetNextImage(handle, false);
        }
        if (empty) {
            SleepMs(1);
            continue;
        }
        if (image == nullptr) continue;
        try {
            HEADER h{};
            h.frameNumber = yoxaGetImageNumber(image);
            if (!cam.grabbing) {
                YLOG(DEBUG) << "Grabbing disabled. Discard index: " << h.frameNumber;
                yoxaPopImage(handle, false, image);
                continue;
            }
            const uint8_t* data = yoxaGetImageData(image);
            const int lost = yoxaGetImageBytesLost(image);
            const int size = yoxaGetImageSize(image);
            const uint8_t hsz = static_cast<uint8_t>(yoxaGetHeaderSize(image));
            if (cam.discardFrames || data == nullptr || size < 8) {
                yoxaPopImage(handle, false, image);
                continue;
            }
            double rate = 0.0;
            uint64_t ts;
            std::memcpy(&ts, data, sizeof ts);
            if (firstFrame) {
                previous = ts;
                firstFrame = false;
            }
            if (ts > previous) {
                double elapsed = SecondsSince(windowStart);
                if (windowStartTimestamp == 0 || elapsed > 10.0) {
                    windowStartTimestamp = ts;
                    windowStart = std::chrono::steady_clock::now();
                    cam.maxLag = 0.0;
                    cam.minLag = 99999999999999.0;
                    elapsed = 0.0;
                }
                rate = tickRate / static_cast<double>(ts - previous);
                StoreMax(cam.maxFrequency, rate);
                const double minFrequency = cam.minFrequency.load(std::memory_order_relaxed);
                if (minFrequency < 0.01 || minFrequency > rate) cam.minFrequency = rate;
                const double sensorElapsed = static_cast<double>(ts - windowStartTimestamp) / tickRate;
                if (sensorElapsed > 0.01) {
                    const double lag = sensorElapsed - elapsed;
                    StoreMax(cam.maxLag, lag);
                    if (lag < cam.minLag.load(std::memory_order_relaxed)) cam.minLag = lag;
                }
            }
            previous = ts;
            if (cam.frequency_calculation) {
                h.frequency.frequency = rate;
            } else {
                h.frequency.timestamp = ts;
            }

            if (cam.peakMode && size > 0) {
                int offset = hsz;
                ParseQvHeader(data, size, hsz, cam, &h, &offset);
                const int payload = size - offset;
                if (atBeginning) {
                    if (h.frameNumber == 0 || removalBudget < 0) {
                        atBeginning = false;
                    } else {
                        --removalBudget;
                        YLOG(WARNING)
                            << "Frame removed from buffer at the beginning. Index: " << h.frameNumber
                            << " Payload: " << payload;
                        yoxaPopImage(handle, false, image);
                        continue;
                    }
                }
                if (cam.grabbing && cam.acquisition.load() == acquisition) {
                    int points = std::min<int>(payload / 8 - 1, cam.maxPointCount);
                    // A payload larger than any frame of this window is not peak data. A full line of peaks
                    // (up to maxPointCount records) is always plausible, also for windows of a few rows.
                    const int plausible =
                        std::max(cam.imageWidth * cam.imageHeight - 16,
                                 PEAK_RECORD_SIZE * (cam.maxPointCount + 1) + SENSOR_HEADER_SIZE);
                    if (payload <= 7 || payload > plausible) points = 0;
                    points = std::max(points, 0);
                    cam.numPoints = points;
                    // Every buffer in flight: the consumers are behind. While the transport has room
                    // the grabber waits briefly for one to come back instead of growing the queue by a
                    // fresh allocation per frame; with the transport half full it never waits.
                    const auto wait =
                        pending < kBackPressurePending ? kBackPressureWait : std::chrono::microseconds(0);
                    PeakArray array = cam.processing != nullptr
                                          ? cam.processing->TakePointsBuffer(points, wait)
                                          : PeakArray::Owning(points + 1);
                    array.header = h;
                    array.acquisition = acquisition;
                    const bool decoded = ProcessPeaks(data + offset, payload, cam, array.points);
                    if (lost != 0) {
                        if (decoded) {
                            YLOG(WARNING) << "Data lost(2) when retrieving peak data. Bytes lost: " << lost
                                          << " peaks: " << cam.numPoints << " index: " << h.frameNumber;
                        } else {
                            YLOG(WARNING) << "Data lost when retrieving peak data. Bytes lost: " << lost
                                          << " peaks: " << cam.numPoints << " index: " << h.frameNumber;
                        }
                        cam.numPoints = 0;
                    }
                    array.count = cam.numPoints;
                    PushPeaks(array, index);
                }
            } else if (lost != 0) {
                YLOG(WARNING) << lost << " bytes lost when retrieving raw image";
            } else {
                const int imageBytes = cam.imageWidth * cam.imageHeight;
                const int payload = std::min(size - hsz, imageBytes);
                const int expected = cam.imageHeight * ((cam.imageWidth + 31) / 32 * 32);
                if (payload < expected) {
                    YLOG(WARNING) << "Raw image size " << payload << " differs from the expected size "
                                  << expected;
                }
                if (payload > 0 && payload <= expected && cam.acquisition.load() == acquisition)
                    PushImage(data + hsz, payload, h, index, acquisition);
            }
        } catch (...) {
            YLOG(ERROR) << "Caught an unknown exception during data query from " << id;
        }
        yoxaPopImage(handle, false, image);
    }
    YLOG(TRACE) << "Frame grabber for camera " << id << " has finished";
}

// ---------------------------------------------------------------- image poller

void CImageReception::PollImageQueue(int index) {
    CamProperties& cam = cameras[index];
    cam.imageCallbackGate.SetOwner(std::this_thread::get_id());
    Image image;
    while (!cam.imagePoller.StopRequested()) {
        if (PopImage(&image, index)) {
            SleepMs(1);
            continue;
        }
        {
            GateScope scope(cam.imageCallbackGate);
            // Grabbing started again since the image was taken: it belongs to no running acquisition.
            if (image.acquisition != cam.acquisition.load()) {
                image.data.reset();
                continue;
            }
            if (RawImageCallback raw = cam.rawImageCallback.load()) {
                raw(cam.cameraId, image.data.get(), &image.size, &image.header);
            } else if (FrameGrabbedCallback grabbed = cam.frameGrabbedCallback.load()) {
                grabbed(cam.cameraId, image.data.get(), &image.size, &image.header.frequency.frequency);
            }
        }
        image.data.reset();
    }
}

// ---------------------------------------------------------------- callback registration

CameraStatus CImageReception::SetRawImageCallback(char* camera, RawImageCallback cb) {
    return ForCamera(camera, [&](int index, CamProperties& cam) {
        cam.rawImageCallback = cb;
        cam.imageCallbackGate.Quiesce();
        if (cb != nullptr) {
            YLOG(TRACE) << "Camera#" << index << " Raw image callback"
                        << ", set: " << reinterpret_cast<void*>(cb);
        } else {
            YLOG(TRACE) << "Camera#" << index << " Raw image callback disabled";
        }
        return CS_SUCCESS;
    });
}

CameraStatus CImageReception::SetFrameGrabbedCallback(char* camera, FrameGrabbedCallback cb) {
    return ForCamera(camera, [&](int, CamProperties& cam) {
        cam.frameGrabbedCallback = cb;
        cam.imageCallbackGate.Quiesce();
        return CS_SUCCESS;
    });
}

CameraStatus CImageReception::SetPeaksGrabbedCallback(const char* camera, PeaksGrabbedCallback cb) {
    return ForCamera(camera, [&](int, CamProperties& cam) {
        cam.peaksGrabbedCallback = cb;
        cam.dataCallbackGate.Quiesce();
        return CS_SUCCESS;
    });
}

CameraStatus CImageReception::SetPointCloudCallback(const char* camera, PointCloudCallback cb) {
    return ForCamera(camera, [&](int, CamProperties& cam) {
        cam.pointCloudCallback = cb;
        cam.dataCallbackGate.Quiesce();
        return CS_SUCCESS;
    });
}

CameraStatus CImageReception::SetProfileCallback(const char* camera, ProfileCallback cb) {
    return ForCamera(camera, [&](int index, CamProperties& cam) {
        FlushQueue(const_cast<char*>(camera), 1000);
        cam.profileCallback = cb;
        cam.dataCallbackGate.Quiesce();
        if (cb != nullptr) {
            InitProfileHandler(index);
            YLOG(TRACE) << "Camera#" << index << " Profile callback"
                        << ", set: " << reinterpret_cast<void*>(cb);
        } else {
            YLOG(TRACE) << "Camera#" << index << " Profile callback disabled";
        }
        return CS_SUCCESS;
    });
}

// ---------------------------------------------------------------- disconnection

int CImageReception::DisconnectCameras() {
    cameraCount = 0;
    // Every slot that owns threads, whatever the last discovery found.
    for (int i = 0; i < kMaxCameras; ++i) {
        CamProperties& cam = cameras[i];
        if (cam.connected || cam.frameGrabber.Running() || cam.imagePoller.Running() ||
            cam.peakPoller.Running())
            DisconnectCamera(i);
        cam.listed = false;
    }
    return 0;
}

void CImageReception::DisconnectCamera(int i) {
    CamProperties& cam = cameras[i];
    if (cam.connected) {
        YLOG(TRACE) << "Stopping camera " << i;
        StopGrabbing(i);
    }
    cam.grabbing = false;
    cam.frameGrabber.Stop();
    if (cam.connected) {
        SleepMs(500);
        YLOG(TRACE) << "Closing camera of " << i;
        LogYoxaApiStatus(yoxaCloseCamera(cam.cameraHandle), "yoxaCloseCamera", i);
    }
    cam.imagePoller.Stop();
    YLOG(TRACE) << "Clearing raw image queue of " << i;
    cam.imageQueue.Clear([](Image&) {});
    cam.peakPoller.Stop();
    YLOG(TRACE) << "Clearing peak array queue of " << i;
    ClearQueues(i);
    cam.connected = false;
    for (auto& cb : cam.lineCallbacks) cb = nullptr;
    for (auto& cb : cam.batchCallbacks) cb = nullptr;
    ReleaseLineProcessors(i);
}
