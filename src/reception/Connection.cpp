// Discovery, connection and disconnection of camera slots.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "api/Globals.h"
#include "logging/Log.h"
#include "reception/ImageReception.h"
#include "reception/SensorRegisters.h"
#include "transport/YoxaDll.h"

namespace {

// The per-round discovery timeout is capped here, and the budget is divided by that timeout to get
// the number of rounds: a 2000 ms timeout gives 10 rounds, a 500 ms timeout gives 40.
constexpr int kMaxDiscoveryTimeoutMs = 2000;
constexpr int kWantedDiscoveryBudgetMs = 20000;

// Fields are copied out of the transport's camera record at the offsets named by the
// YOXA_CAMERA_INFO constants, in host byte order; the IP formatting in AssignSlots takes the top
// byte of address as the first octet.
struct CameraInfo {
    int32_t handle = 0;
    uint32_t address = 0;
    uint8_t mac[6] = {};
};

// On a non-zero status the record is not copied, so info keeps what it held before; for a fresh
// CameraInfo that is the zero defaults.
int FetchCameraInfo(int discoveryHandle, CameraInfo* info) {
    uint8_t record[YOXA_CAMERA_INFO_SIZE] = {};
    int status = yoxaGetCameraInfo(discoveryHandle, record);
    if (status == 0) {
        std::memcpy(&info->handle, record + YOXA_CAMERA_INFO_HANDLE, 4);
        std::memcpy(&info->address, record + YOXA_CAMERA_INFO_IPV4, 4);
        std::memcpy(info->mac, record + YOXA_CAMERA_INFO_MAC, 6);
    }
    return status;
}

}  // namespace

// *count is both input and output. On input, a value from 0 to kMaxCameras is the number of
// cameras wanted and enables retries. For example, *count 3 with timeoutMs 5000 gives a timeout of
// 2000 and up to 10 rounds, stopping at the first round that finds at least 3. A null or
// out-of-range count gives one round. On return, *count is cameraCount.
CameraStatus CImageReception::Discover(int* count, char*** ids, int timeoutMs) {
    cameraList.Clear();
    int timeout = std::min(timeoutMs, kMaxDiscoveryTimeoutMs);
    int wanted = 0;
    int attempts = 1;
    if (count != nullptr && *count >= 0 && *count <= kMaxCameras) {
        wanted = *count;
        // A non-positive timeout makes one attempt.
        attempts = timeout > 0 ? std::max(kWantedDiscoveryBudgetMs / timeout, 1) : 1;
    }
    YLOG(TRACE) << "Discovering connected cameras using timeout " << timeout << " ms";
    int found = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // The clamp makes a negative return count as none found and keeps later loops inside the
        // handle array.
        found = std::clamp(yoxaDiscover(discoveryHandles.data(), kMaxCameras, timeout), 0, kMaxCameras);
        YLOG(TRACE) << "Found " << found << " cameras";
        // found is the result of the last round run, not the best round.
        if (found >= wanted) break;
    }
    // Passing true lets cameras that are still connected keep their slots and threads.
    AssignSlots(found, true);
    YLOG(TRACE) << "Operating system: "
                << "Linux";
    if (count != nullptr) *count = cameraCount;
    // The array belongs to cameraList, which the next Discover clears.
    if (ids != nullptr) *ids = cameraList.Data();
    return CS_SUCCESS;
}

// AssignSlots maps discovery positions to slots in three passes. The first pass fetches each
// camera's info and, with keepConnected, matches it by MAC to a connected slot. The second pass
// stops every slot left unmatched. The third pass places each unmatched camera in a free slot.
void CImageReception::AssignSlots(int found, bool keepConnected) {
    struct Found {
        CameraInfo info;
        bool ok = false;
        bool kept = false;
        int slot = -1;
    };
    std::array<Found, kMaxCameras> cameraAt;
    std::array<bool, kMaxCameras> taken{};
    for (int p = 0; p < found; ++p) {
        YLOG(TRACE) << "Fetching camera info for camera " << discoveryHandles[p];
        int status = FetchCameraInfo(discoveryHandles[p], &cameraAt[p].info);
        LogYoxaApiStatus(status, "yoxaGetCameraInfo()", p);
        cameraAt[p].ok = status == 0;
        if (!cameraAt[p].ok) {
            YLOG(ERROR) << "Could not fetch camera info for camera index " << discoveryHandles[p];
            continue;
        }
        // Checking taken stops two found cameras with the same MAC from sharing one slot. With
        // keepConnected false, no slot is ever matched.
        for (int s = 0; keepConnected && s < kMaxCameras; ++s) {
            if (!taken[s] && cameras[s].connected &&
                std::memcmp(cameras[s].mac, cameraAt[p].info.mac, sizeof(cameras[s].mac)) == 0) {
                cameraAt[p].slot = s;
                cameraAt[p].kept = taken[s] = true;
                break;
            }
        }
    }
    // A slot whose camera is gone or starts anew: its threads end before anything else uses it.
    for (int s = 0; s < kMaxCameras; ++s) {
        CamProperties& cam = cameras[s];
        if (taken[s]) continue;
        // Threads are checked as well as connected: after ConnectionClosedHandler clears
        // connected, the slot's threads still run.
        if (cam.connected || cam.frameGrabber.Running() || cam.imagePoller.Running() ||
            cam.peakPoller.Running()) {
            DisconnectCamera(s);
        }
        cam.listed = false;
    }
    for (int p = 0; p < found; ++p) {
        Found& f = cameraAt[p];
        // An unmatched camera prefers the slot equal to its position, otherwise the first free
        // slot. For example, if position 0 kept slot 1, position 1 starts at slot 1, finds it
        // taken, and ends at slot 0. Because found never exceeds kMaxCameras, a free slot always
        // exists. A camera whose info fetch failed also takes a slot.
        if (f.slot < 0) {
            f.slot = p;
            for (int s = 0; taken[f.slot] && s < kMaxCameras; ++s) f.slot = s;
            taken[f.slot] = true;
        }
    }
    // slotOfPosition maps list positions to slots, and slotHandles is indexed by slot. Callers go
    // from a list entry to its slot through slotOfPosition.
    cameraCount = found;
    cameraList.Reset(found);
    for (int p = 0; p < found; ++p) {
        const Found& f = cameraAt[p];
        CamProperties& cam = cameras[f.slot];
        slotOfPosition[p] = f.slot;
        slotHandles[f.slot] = discoveryHandles[p];
        // A camera whose fetch failed still has its slot reset, but the slot stays unlisted and
        // its list entry is not set.
        if (!f.kept) Reset(&cam);
        if (!f.ok) continue;
        cam.ipAddress = f.info.address;
        // A kept camera has this MAC already, and its threads read it.
        if (!f.kept) std::memcpy(cam.mac, f.info.mac, sizeof(cam.mac));
        char id[18];
        FormatCameraId(f.info.mac, id, sizeof(id));
        cameraList.Set(p, id);
        std::snprintf(cam.ipString, sizeof(cam.ipString), "%d.%d.%d.%d", (f.info.address >> 24) & 0xFF,
                      (f.info.address >> 16) & 0xFF, (f.info.address >> 8) & 0xFF, f.info.address & 0xFF);
        cam.listed = true;
    }
}

// Reset returns a slot to its unconnected state and drops the calibrations and callbacks. Line
// processors are released only when the pointer lies inside cameras, because the slot index is
// derived from the pointer.
void CImageReception::Reset(CamProperties* slot) {
    slot->frameGrabbedCallback = nullptr;
    slot->rawImageCallback = nullptr;
    slot->peaksGrabbedCallback = nullptr;
    slot->pointCloudCallback = nullptr;
    slot->profileCallback = nullptr;
    slot->grabbing = false;
    slot->discardFrames = false;
    slot->Defaults() = SlotDefaults{};
    slot->connected = false;
    // Calibration models (calibration/) belong to the sensor that was connected.
    slot->temperatureReader.Reset();
    slot->zCalibration.Reset();
    slot->xCalibration.Reset();
    slot->intensityCalibration.Reset();
    slot->pixelGridIndex.Reset();
    if (slot >= cameras.data() && slot < cameras.data() + kMaxCameras)
        ReleaseLineProcessors(static_cast<int>(slot - cameras.data()));
}

// ConnectionClosedHandler answers in the transport's status codes. It only clears connected: the
// slot's threads keep running until AssignSlots or DisconnectCameras stops them.
int CImageReception::ConnectionClosedHandler(uint32_t handle) {
    int index;
    if (!TryGetCameraIndex(handle, &index)) {
        YLOG(ERROR) << "Camera handle " << handle << " is not mapped to any camera.";
        return YOXA_STATUS_OUT_OF_RANGE;
    }
    // The id first: once `connected` is clear the client may rediscover and refill the slot.
    char id[18];
    FormatCameraId(cameras[index].mac, id, sizeof(id));
    cameras[index].connected = false;
    YLOG(ERROR) << "Lost connection to camera " << id << ".";
    return YOXA_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- connect all

namespace {
// Connect-all gives up after this many discovery rounds without an answer and reports 0 cameras.
constexpr int kListCamerasAttempts = 5;
constexpr int kListCamerasTimeoutMs = 1000;
}  // namespace

// ListCameras makes up to five rounds of 1000 ms with a 1000 ms sleep between them, about 9 s in
// all when nothing answers. The handles it finds stay in discoveryHandles for AssignSlots.
int CImageReception::ListCameras() {
    for (int attempt = 0; attempt < kListCamerasAttempts; ++attempt) {
        int found = std::clamp(yoxaDiscover(discoveryHandles.data(), kMaxCameras, kListCamerasTimeoutMs), 0,
                               kMaxCameras);
        if (found > 0) return found;
        if (attempt + 1 < kListCamerasAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    return 0;
}

namespace {
void LogMapping(int index, const uint8_t* mac, const char* ip) {
    char id[18];
    FormatCameraId(mac, id, sizeof(id));
    YLOG(TRACE) << "Mapped index " << index << " into " << id << " (" << ip << ")";
}
}  // namespace

// Because AssignSlots is called with false, every slot that has a connection or threads is stopped
// first.
int CImageReception::ConnectCameras() {
    // Every camera starts anew, also one that is connected and grabbing.
    AssignSlots(ListCameras(), false);
    for (int p = 0; p < cameraCount; ++p) {
        const int i = slotOfPosition[p];
        CamProperties& cam = cameras[i];
        CameraInfo info;
        // slotHandles[i] is the discovery handle that AssignSlots stored for this slot.
        FetchCameraInfo(slotHandles[i], &info);
        cam.cameraHandle = info.handle;
        std::memcpy(cam.mac, info.mac, sizeof(cam.mac));
        LogMapping(i, cam.mac, cam.ipString);
        // The address found by discovery is written back to the camera through the overload that
        // returns no status.
        SetIpAddress(i, info.address);
        WriteSettings(i);
        InitializeCamera(i);
        cam.connected = true;
        AfterConnect(i);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return cameraCount;
}

// AfterConnect is called only after connected is set, in both connect paths, so per-connection
// state starts from defaults.
void CImageReception::AfterConnect(int i) {
    CamProperties& cam = cameras[i];
    // Units, flips, the interleave filter and the point count start anew with every connection.
    cam.Defaults() = SlotDefaults{};
    for (auto& cb : cam.lineCallbacks) cb = nullptr;
    for (auto& cb : cam.batchCallbacks) cb = nullptr;
    ReleaseLineProcessors(i);
    cam.lineSortingOrder = 0;
    cam.reordering = false;
    cam.frequency_calculation = true;
    // The payload format depends on it: known before the first frame is decoded.
    bool supported = false;
    // If the query leaves supported unchanged, the slot is treated as not supporting the
    // parameter.
    GetParameterSupport(i, "signal_detection_filter_length", &supported);
    cam.supportsSignalDetectionFilterLength = supported;
}

CameraStatus CImageReception::Initialize(char* /*ipAddress*/, int* count) {
    legacyRecipePaths.clear();
    SetDefaultParams();
    YLOG(TRACE) << "Vendor DLL version " << yoxaGetVersion();
    ConnectCameras();
    if (count != nullptr) *count = cameraCount;
    return CS_SUCCESS;
}

// ---------------------------------------------------------------- connect one

CameraStatus CImageReception::Initialize(char* camera, char* newIp) {
    // The camera id is looked up in the list from the last discovery, so Discover must run first.
    // A null or unknown id returns CS_UNKNOWN_CAMERA.
    legacyRecipePaths.clear();
    YLOG(INFO) << "Setting default parameters";
    SetDefaultParams();
    int index = -1;
    for (int p = 0; camera != nullptr && p < cameraList.Count(); ++p) {
        if (std::strcmp(cameraList.At(p), camera) == 0) {
            index = slotOfPosition[p];
            break;
        }
    }
    if (index < 0) return CS_UNKNOWN_CAMERA;
    if (cameras[index].grabbing) {
        YLOG(ERROR) << "Camera#" << index << " Connect not allowed when grabbing.";
        return CS_NOT_ALLOWED;
    }
    // snprintf truncates the id to the size of cameraId.
    std::snprintf(cameras[index].cameraId, sizeof(cameras[index].cameraId), "%s", camera);
    return ConnectCamera(index, newIp);
}

// ConnectCamera handles a new IP by setting it and then rediscovering. That rediscovery can move
// this camera to another slot, which is why the id is kept as a std::string and i is recomputed.
CameraStatus CImageReception::ConnectCamera(int i, char* newIp) {
    CameraInfo info;
    FetchCameraInfo(slotHandles[i], &info);
    cameras[i].cameraHandle = info.handle;
    if (newIp != nullptr && newIp[0] != '\0') {
        std::string keptId = cameras[i].cameraId;
        CameraStatus status = SetIpAddress(i, newIp);
        if (status != CS_SUCCESS) {
            YLOG(ERROR) << "Camera #" << i << "Failed to set IP address: " << newIp;
            return status;
        }
        YLOG(TRACE) << "Camera #" << i << "IP address updated: " << newIp;
        int count = -1;
        char** ids = nullptr;
        // A count of -1 is out of range, so Discover makes one round of kMaxDiscoveryTimeoutMs.
        if ((status = Discover(&count, &ids, kMaxDiscoveryTimeoutMs)) != CS_SUCCESS) return status;
        int found = -1;
        for (int p = 0; p < count; ++p) {
            // If the id appears more than once, the last match wins.
            if (keptId == ids[p]) found = p;
        }
        // The camera did not answer at its new address.
        if (found < 0) return CS_NOT_CONNECTED;
        i = slotOfPosition[found];
        std::snprintf(cameras[i].cameraId, sizeof(cameras[i].cameraId), "%s", keptId.c_str());
        FetchCameraInfo(slotHandles[i], &info);
        cameras[i].cameraHandle = info.handle;
    }
    CamProperties& cam = cameras[i];
    cam.ipAddress = info.address;
    std::memcpy(cam.mac, info.mac, sizeof(cam.mac));
    LogMapping(i, cam.mac, cam.ipString);

    WriteSettings(i);
    YLOG(INFO) << "Initializing camera";
    CameraStatus status = InitializeCamera(i);
    if (status != CS_SUCCESS) {
        YLOG(ERROR) << "Failed to initialize camera";
        return status;
    }
    cam.connected = true;
    AfterConnect(i);

    YLOG(INFO) << "Run self test for grabbing";
    status = SelfTestForGrabbing(i);
    // The heartbeat write is skipped when heartbeat is -1.
    if (cam.heartbeat != -1) {
        // The heartbeat is written whatever the self test found; a failed self test stays the answer.
        CameraStatus written = WriteRegister(i, reg::kHeartbeat, static_cast<uint32_t>(cam.heartbeat.load()));
        if (written != CS_SUCCESS && status == CS_SUCCESS) return written;
    }
    uint32_t ramType = 0;
    // Only the low four bits are kept, for example 0x23 gives 3, and a failed read gives 0. The
    // log line prints the full value read.
    cam.cameraRamType = yoxaGetRegisterInt(cam.cameraHandle, reg::kRamType, &ramType) == YOXA_STATUS_SUCCESS
                            ? ramType & 0xF
                            : 0;
    YLOG(DEBUG) << "Camera module memory type: " << ramType;
    return status;
}

CameraStatus CImageReception::SetIpAddress(int index, const char* address) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char rest = 0;
    if (address == nullptr || std::sscanf(address, "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) != 4 || a > 255 ||
        b > 255 || c > 255 || d > 255) {
        return CS_OUT_OF_RANGE;
    }
    uint32_t value = a << 24 | b << 16 | c << 8 | d;
    int status = yoxaSetCameraIP(cameras[index].cameraHandle, value, 0xFFFF0000u);
    cameras[index].ipAddress = value;
    return ConvertReadWriteStatus(status);
}

// This overload neither reports a status nor updates ipAddress.
void CImageReception::SetIpAddress(int index, uint32_t address) {
    yoxaSetCameraIP(cameras[index].cameraHandle, address, 0xFFFF0000u);
}
