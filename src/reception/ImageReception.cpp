/*
 * Builds and tears down the reception object, finds camera slots by id or by transport handle, and
 * formats camera ids from MAC bytes. The constructor publishes the object through
 * gYoxaImageReception so that transport callbacks can reach it, then loads and initializes the
 * transport and requires API major version 2 or later. The destructor stops firmware updates,
 * disconnects the cameras and releases the transport, and only then withdraws the global pointer.
 * Id lookups compare the client's text with each occupied slot's MAC, formatted fresh on every
 * call.
 */
#include "reception/ImageReception.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "api/Exceptions.h"
#include "api/Globals.h"
#include "logging/Log.h"
#include "logging/Logging.h"
#include "reception/QvTarnHandler.h"
#include "transport/YoxaDll.h"

// ---------------------------------------------------------------- CameraList

void CameraList::Clear() {
    ids_.clear();
    pointers_.clear();
}

void CameraList::Reset(int count) {
    ids_.assign(static_cast<size_t>(std::max(count, 0)), {});
    pointers_.clear();
    // The pointers point into the ids_ storage. Set writes into that storage in place, so they
    // stay valid until the next Reset or Clear, and Data hands them to the client as is.
    for (auto& id : ids_) pointers_.push_back(id.data());
}

void CameraList::Set(int position, const char* id) {
    // position must be below Count(); snprintf keeps at most 17 characters plus the terminator.
    std::snprintf(ids_[position].data(), ids_[position].size(), "%s", id);
}

// ---------------------------------------------------------------- construction

// Every call by camera id formats the ids of the slots to find it, so this runs per converted point in
// some clients: formatted by hand, as "%x:%x:..." (or "%02x:...") would, cut to the buffer like snprintf.
void FormatCameraId(const uint8_t* mac, char* text, size_t size, bool twoDigits) {
    if (text == nullptr || size == 0) return;
    static constexpr char kHex[] = "0123456789abcdef";
    char id[18];
    size_t n = 0;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) id[n++] = ':';
        // Without twoDigits a byte below 16 gets one digit: 0x05 prints "5" and 0x1a prints "1a",
        // so {0,0x1a,0x0b,0xff,5,0x10} gives "0:1a:b:ff:5:10". With twoDigits, 0x05 prints "05".
        // The longest id is 17 characters, which fits id[18].
        if (twoDigits || mac[i] >= 16) id[n++] = kHex[mac[i] >> 4];
        id[n++] = kHex[mac[i] & 15];
    }
    // Truncates like snprintf: with size 8, seven characters are kept, then the terminator.
    const size_t kept = std::min(n, size - 1);
    std::memcpy(text, id, kept);
    text[kept] = '\0';
}

CImageReception::CImageReception() {
    ConfigureLogging();
    cameraList.Clear();
    firMap = {{0x10000000u, 2},  {0x11000000u, 4},  {0x11100000u, 6},  {0x11110000u, 8},
              {0x11111000u, 10}, {0x11111100u, 12}, {0x11111110u, 14}, {0x11111111u, 16}};
    gYoxaImageReception = this;
    try {
        LoadTransport();
    } catch (...) {
        // The transport's link-lost thread must never reach a half-built object.
        gYoxaImageReception = nullptr;
        throw;
    }
    // One QvTarn handler serves the whole process and is never deleted here; InitializeCamera also
    // creates it when missing.
    if (gQvTarnCamera == nullptr) gQvTarnCamera = std::make_unique<QvTarnHandler>().release();
}

void CImageReception::LoadTransport() {
    if (gYoxaApiDll == nullptr) {
        // Process lifetime: a later reception object reuses the loaded transport.
        gYoxaApiDll = std::make_unique<YoxaDll>("libyoxabase.so").release();
    } else if (yoxaLoadDll("libyoxabase.so") != 0) {
        throw filenotfound("Failed to load libyoxabase.so");
    }
    std::printf("YOXA API Version: 0x%08X\r\n", yoxaGetVersion());
    std::fflush(stdout);
    yoxaLogging(false);

    int status = yoxaInit();
    LogYoxaApiStatus(status, "yoxaInit()");
    if (status != 0) {
        std::string text = "yoxaInit() returned: " + std::to_string(status);
        YLOG(ERROR) << text;
        throw kalimastro_yoxa_error(text);
    }
    uint32_t version = yoxaGetVersion();
    yoxaLogging(false);
    // The top byte is the major version: 0x02010000 gives 2 and passes, while anything with top
    // byte 0 or 1 throws.
    if ((version >> 24) <= 1) {
        std::string text =
            "Camera API major version 2 or later is required. Current version: " + std::to_string(version);
        YLOG(ERROR) << text;
        throw invalid_version(text);
    }
    YLOG(DEBUG) << "Camera API major version: " << version;
}

CImageReception::~CImageReception() {
    StopFirmwareUpdates();
    cameraList.Clear();
    // Cameras are closed while the transport is still initialized; yoxaRelease comes only
    // afterwards.
    DisconnectCameras();
    LogYoxaApiStatus(yoxaRelease(), "yoxaRelease");
    DeInitLogging();
    // Static callbacks must not reach a destroyed object.
    if (gYoxaImageReception == this) gYoxaImageReception = nullptr;
}

// ---------------------------------------------------------------- camera slots

CameraStatus CImageReception::GetCameraIndex(const char* camera, int* index) const {
    // A null or empty id selects slot 0 and succeeds whether or not that slot holds a camera.
    if (camera == nullptr || camera[0] == '\0') {
        *index = 0;
        return CS_SUCCESS;
    }
    // A connected camera stays reachable even when a later discovery put others in the lower slots.
    for (int i = 0; i < kMaxCameras; ++i) {
        if (!cameras[i].listed && !cameras[i].connected) continue;
        char id[18];
        // Only the single-digit form matches, and the comparison is case-sensitive, so the client
        // must pass ids exactly as discovery listed them (lowercase, "b" rather than "0b").
        FormatCameraId(cameras[i].mac, id, sizeof(id));
        if (std::strcmp(id, camera) == 0) {
            *index = i;
            return CS_SUCCESS;
        }
    }
    return CS_FAILED;
}

bool CImageReception::TryGetCameraIndex(uint32_t handle, int* index) const {
    for (int i = 0; i < kMaxCameras; ++i) {
        const CamProperties& cam = cameras[i];
        // The handle is compared as unsigned, as ConnectionClosedHandler receives it; a slot
        // neither listed nor connected never matches, even if it still holds an old handle.
        if ((cam.listed || cam.connected) && static_cast<uint32_t>(cam.cameraHandle.load()) == handle) {
            *index = i;
            return true;
        }
    }
    return false;
}

CamProperties* CImageReception::GetCameraProperties(int index) {
    // Valid positions run from 0 through kMaxCameras; the last one is the settings template rather
    // than a camera slot.
    if (index < 0 || index > kMaxCameras) return nullptr;
    return index == kMaxCameras ? &defaults : &cameras[index];
}

CameraStatus CImageReception::GetCameraId(int index, char* id) {
    // Bounded by both the discovered count and the list size; at most 17 characters are copied.
    if (index < 0 || index >= cameraCount || index >= cameraList.Count()) return CS_UNKNOWN_CAMERA;
    std::snprintf(id, 18, "%s", cameraList.At(index));
    return CS_SUCCESS;
}

CameraStatus CImageReception::IsConnected(char* camera, bool* connected) {
    return ForCamera(camera, [&](int, CamProperties& cam) {
        *connected = cam.connected;
        return CS_SUCCESS;
    });
}

CameraStatus CImageReception::IsGrabbing(char* camera, bool* grabbing) {
    return ForCamera(camera, [&](int, CamProperties& cam) {
        *grabbing = cam.grabbing;
        return CS_SUCCESS;
    });
}

CameraStatus CImageReception::GetSerialNumber(char* camera, char* serial) {
    return ForCamera(camera, [&](int, CamProperties& cam) {
        // The serial is the two-digit form, always 17 characters; the caller's buffer is assumed
        // to hold 256 bytes.
        FormatCameraId(cam.mac, serial, 256, true);
        return CS_SUCCESS;
    });
}

CameraStatus CImageReception::GetDeviceVersion(char* camera, char* version) {
    return ForCamera(camera, [&](int, CamProperties& cam) {
        // Parts ParseFwVersion could not find print as -1, e.g. "1.3.-1".
        std::sprintf(version, "%d.%d.%d", cam.fwMajor, cam.fwMinor, cam.fwFeature);
        return CS_SUCCESS;
    });
}

CameraStatus CImageReception::SetLineSortingOrder(char* camera, SurfaceSorting order) {
    return ForCamera(camera, [&](int, CamProperties& cam) {
        cam.lineSortingOrder = static_cast<int32_t>(order);
        return CS_SUCCESS;
    });
}
