// Camera initialization: settings templates, product families, firmware version, the register set and
// the grabbing self test.
#include <cctype>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <thread>

#include "api/Globals.h"
#include "logging/Log.h"
#include "parameters/ParameterTable.h"
#include "reception/ImageReception.h"
#include "reception/QvTarnHandler.h"
#include "reception/SensorRegisters.h"
#include "transport/YoxaDll.h"

namespace {

constexpr uint32_t kModelNameAddress = 154;
constexpr uint32_t kDeviceVersionAddress = 162;
constexpr uint32_t kSerialNumberAddress = 182;

// Reads 8 words of text from sensor memory: four characters per word, lowest byte first.
std::string ReadMemoryText(int32_t handle, uint32_t address) {
    uint32_t words[8] = {};
    // length is passed in as a word count; on any transport failure the result is the empty
    // string.
    uint32_t length = 8;
    if (yoxaReadMemory(handle, address, &length, words) != YOXA_STATUS_SUCCESS) return {};
    // 33 bytes leave room for a terminator after all 32 characters. std::string stops at the first
    // zero byte, so a zero-padded name compares equal to its short text; a word 0x64636261
    // contributes "abcd".
    char text[33] = {};
    for (int w = 0; w < 8; ++w) {
        for (int b = 0; b < 4; ++b) text[w * 4 + b] = static_cast<char>((words[w] >> (8 * b)) & 0xFF);
    }
    return std::string(text);
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The profile callback of the self test counts frames for the camera it names.
void SelfTestProfileCallback(char* camera, STRUCT_POINT*, int*, HEADER*) {
    // Runs on an acquisition thread. It goes through the global pointer, so nothing is counted
    // after the destructor has cleared it. The slot is matched case-insensitively by its cameraId,
    // and SelfTestForGrabbing reads the count after grabbing stops.
    CImageReception* reception = gYoxaImageReception;
    if (reception == nullptr || camera == nullptr) return;
    for (int i = 0; i < kMaxCameras; ++i) {
        CamProperties* slot = reception->GetCameraProperties(i);
        if (strcasecmp(slot->cameraId, camera) == 0) {
            ++slot->selfTestCount;
            return;
        }
    }
    YLOG(ERROR) << "Camera not found";
}

}  // namespace

// ---------------------------------------------------------------- settings templates

void CImageReception::SetDefaultParams() {
    // While legacy recipe paths are set, the template keeps the recipe's settings; otherwise it
    // goes back to a default-constructed CameraSettings.
    if (!legacyRecipePaths.empty()) return;
    defaults.Settings() = CameraSettings{};
}

namespace {

// Copies a template into a slot. The QvTarn template leaves the HDR values after the enable value, the
// batch time-out and the clustering values as the slot has them.
void CopySettings(const CameraSettings& from, CamProperties& to, bool tarn) {
    // The slot's old settings are copied out first, so the QvTarn branch can restore the listed
    // fields after the whole template overwrites them.
    const CameraSettings kept = to.Settings();
    to.Settings() = from;
    if (tarn) {
        to.hdrVlow2 = kept.hdrVlow2;
        to.hdrVlow3 = kept.hdrVlow3;
        to.hdrKp1Pos = kept.hdrKp1Pos;
        to.hdrKp2Pos = kept.hdrKp2Pos;
        to.batch_timeout = kept.batch_timeout;
        to.clustering_distance_x = kept.clustering_distance_x;
        to.clustering_distance_z = kept.clustering_distance_z;
        to.cluster_minimum_length = kept.cluster_minimum_length;
    }
    // Whatever the copy brought, the slot ends with no line or batch callbacks; clients must
    // register them again after settings are applied.
    for (auto& cb : to.lineCallbacks) cb = nullptr;
    for (auto& cb : to.batchCallbacks) cb = nullptr;
}

}  // namespace

void CImageReception::WriteSettings(int index) {
    CopySettings(defaults, cameras[index], false);
    // Line processors the slot held before are released after the copy.
    ReleaseLineProcessors(index);
}

QvTarnHandler::QvTarnHandler() {
    SetTwCamDefaultParams();
}

void QvTarnHandler::SetTwCamDefaultParams() {
    CameraSettings& t = template_;
    // Starts from defaults and overrides only these fields. The height of 1400 matches the
    // sensorHeight that InitializeCamera gives QvTarn and the window that AdjustCameraOffsets
    // restores.
    t = CameraSettings{};
    t.imageHeight = 1400;
    t.gainValue = 2.0;
    t.exposure = 10.0;
    t.mtu = 9000;
    t.ifg = 0;
}

void QvTarnHandler::WriteTwCamSettings(CamProperties* record) const {
    CopySettings(template_, *record, true);
}

// ---------------------------------------------------------------- initialization

namespace {

void ConnectionLost(int32_t handle) {
    // Registered with yoxaOpenCamera and called from the transport. While the global pointer is
    // null (construction failed, or after destruction) the event is dropped.
    CImageReception* reception = gYoxaImageReception;
    if (reception == nullptr) return;
    reception->ConnectionClosedHandler(static_cast<uint32_t>(handle));
}

}  // namespace

CameraStatus CImageReception::WriteRegister(int index, int reg, uint32_t value) {
    int status = yoxaSetRegisterInt(cameras[index].cameraHandle, reg, &value);
    // The settling pause follows the write even when it failed; the transport status is converted
    // only after the pause.
    RegisterSleep(index);
    return ConvertReadWriteStatus(status);
}

CameraStatus CImageReception::WriteFloatRegister(int index, int reg, float value) {
    int status = yoxaSetRegisterFloat(cameras[index].cameraHandle, reg, &value);
    RegisterSleep(index);
    return ConvertReadWriteStatus(status);
}

void CImageReception::ParseFwVersion(int index) {
    CamProperties& cam = cameras[index];
    // Three registers of four characters each, lowest byte first. Zero bytes are appended to the
    // token as well, but strtod stops at the first of them.
    char text[12] = {};
    for (int r = 0; r < 3; ++r) {
        uint32_t value = 0;
        yoxaGetRegisterInt(cam.cameraHandle, reg::kFirmwareVersion + r, &value);
        for (int b = 0; b < 4; ++b) text[r * 4 + b] = static_cast<char>((value >> (8 * b)) & 0xFF);
    }
    const bool tarn = cam.family == FAMILY_QVTARN;
    // All four parts start at -1, so any part the text never terminates stays -1.
    cam.fwMajor = cam.fwMinor = cam.fwFeature = cam.fwBuild = -1;
    std::string token;
    // strtod then a cast truncates toward zero; an empty token gives 0.
    auto number = [&token] { return static_cast<int32_t>(std::strtod(token.c_str(), nullptr)); };
    for (char c : text) {
        if (c == '.') {
            if (!tarn) {
                cam.fwMajor = number();
            } else if (cam.fwMajor == -1) {
                cam.fwMajor = number();
            } else if (cam.fwMinor == -1) {
                cam.fwMinor = number();
            } else {
                cam.fwFeature = number();
            }
            token.clear();
        } else if (c == ' ') {
            if (tarn) {
                if (cam.fwFeature == -1) {
                    cam.fwFeature = number();
                } else {
                    cam.fwBuild = number();
                }
                break;
            }
            cam.fwMinor = number();
            token.clear();
        } else if (c == '(') {
        } else if (c == ')') {
            cam.fwFeature = number();
            break;
        } else {
            token += c;
        }
    }
    std::string version =
        std::to_string(cam.fwMajor) + "." + std::to_string(cam.fwMinor) + "." + std::to_string(cam.fwFeature);
    if (cam.fwBuild != -1) version += "." + std::to_string(cam.fwBuild);
    YLOG(TRACE) << "Camera " << cam.cameraId << " Firmware version " << version;
}

CameraStatus CImageReception::SetInternalPulsing(int index, int selector) {
    const std::pair<int, uint32_t> external[] = {{reg::kInternalPulsing, 0}};
    const std::pair<int, uint32_t> internal[] = {
        {reg::kPulseMode, 3}, {reg::kPulseInvert, 0}, {reg::kInternalPulsing, 1}, {reg::kPulseSource, 3}};
    // A nonzero selector only clears the internal pulsing register. Zero writes the four
    // internal-pulsing registers in order and stops at the first failure.
    std::span<const std::pair<int, uint32_t>> writes =
        selector != 0 ? std::span<const std::pair<int, uint32_t>>(external)
                      : std::span<const std::pair<int, uint32_t>>(internal);
    for (const auto& [reg, value] : writes) {
        CameraStatus status = WriteRegister(index, reg, value);
        if (status != CS_SUCCESS) return status;
    }
    return CS_SUCCESS;
}

CameraStatus CImageReception::InitializeCamera(int i) {
    CamProperties& cam = cameras[i];
    // The transport buffer count is set before the camera is opened.
    yoxaSetBufferSize(cam.cameraHandle, kTransportImages);
    // ConnectionLost is registered here; a failed open returns with the slot not marked connected.
    CameraStatus status = ConvertReadWriteStatus(yoxaOpenCamera(cam.cameraHandle, ConnectionLost));
    if (status != CS_SUCCESS) return status;

    // From here the slot counts as connected, including when the unknown-model branch returns
    // below, so a later disconnect closes the camera.
    cam.connected = true;
    std::string model = ReadMemoryText(cam.cameraHandle, kModelNameAddress);
    // The single-digit id form, which the self-test callbacks match against.
    FormatCameraId(cam.mac, cam.cameraId, sizeof(cam.cameraId));
    // Only a QvTarn adjusts its window offsets; an earlier camera of this slot must not leave its own.
    cam.offsetAdjustX = 0;
    cam.offsetAdjustY = 0;
    // Every family starts from 1088 by 2048; only QvTarn changes the height.
    cam.sensorHeight = 1088;
    cam.sensorWidth = 2048;
    // A failed memory read gives the empty string, which falls to the unknown-camera error.
    if (model == "QVCAM_V2") {
        cam.familyIndex = cam.family = FAMILY_QVCAM_V2;
    } else if (model == "QvTarn") {
        cam.familyIndex = cam.family = FAMILY_QVTARN;
        cam.sensorHeight = 1400;
        if (gQvTarnCamera == nullptr) gQvTarnCamera = std::make_unique<QvTarnHandler>().release();
    } else if (model == "QVSkarvel") {
        cam.familyIndex = cam.family = FAMILY_QVSKARVEL;
    } else {
        YLOG(ERROR) << "ERROR: unknown camera";
        return CS_UNKNOWN_ERROR;
    }
    const bool tarn = cam.family == FAMILY_QVTARN;

    ParseFwVersion(i);
    const int fw = FW(cam.fwMajor, cam.fwMinor, cam.fwFeature);
    cam.serialNumberText = ReadMemoryText(cam.cameraHandle, kSerialNumberAddress);
    cam.deviceVersionText = ReadMemoryText(cam.cameraHandle, kDeviceVersionAddress);

    YLOG(DEBUG) << "Applying camera settings based on product family";
    if (tarn) {
        // QvTarn takes its template while keeping the slot's HDR, batch and clustering values,
        // then has HDR switched off both in the record and on the sensor before its offsets are
        // probed.
        gQvTarnCamera->WriteTwCamSettings(&cam);
        cam.hdrEnable = 0;
        WriteRegister(i, reg::kHdrEnable, 0);
        gQvTarnCamera->AdjustCameraOffsets(*this, &cam);
        const std::string& serial = cam.serialNumberText;
        // "QX17…" gives 17, which is 18 or below, so hdr_enable is marked unsupported; "QX19…"
        // keeps it. Both digits are checked first, so stoi is only called on digits.
        if (serial.size() >= 4 && serial.compare(0, 2, "QX") == 0 &&
            std::isdigit(static_cast<unsigned char>(serial[2])) &&
            std::isdigit(static_cast<unsigned char>(serial[3])) && std::stoi(serial.substr(2, 2)) <= 18) {
            status = SetParameterSupport(i, "hdr_enable", NOT_SUPPORTED);
            if (status != CS_SUCCESS) return status;
        }
        // The peak detection window register is written only on QvTarn firmware 1.3.0 and later;
        // its status is not checked.
        if (fw >= FW(1, 3, 0))
            WriteRegister(i, reg::kPeakDetectionWindow, static_cast<uint32_t>(cam.register30018.load()));
    } else {
        // The five HDR registers are written in order, returning at the first failure.
        const std::pair<int, int32_t> hdr[] = {{reg::kHdrEnable, cam.hdrEnable},
                                               {reg::kHdrVlow2, cam.hdrVlow2},
                                               {reg::kHdrVlow3, cam.hdrVlow3},
                                               {reg::kHdrKp1Pos, cam.hdrKp1Pos},
                                               {reg::kHdrKp2Pos, cam.hdrKp2Pos}};
        for (const auto& [reg, value] : hdr) {
            if ((status = WriteRegister(i, reg, static_cast<uint32_t>(value))) != CS_SUCCESS) return status;
        }
    }

    // Skarvel gets the pulsing setup instead of the peak mode extension; the extension write's
    // status is not checked.
    if (cam.familyIndex != FAMILY_QVSKARVEL) {
        WriteRegister(i, reg::kPeakModeExtension, 1);
    } else if ((status = SetInternalPulsing(i, cam.internalPulsing)) != CS_SUCCESS) {
        return status;
    }
    // The trigger source write is unchecked, while the inter-frame gap must succeed; QvTarn skips
    // the MTU write.
    WriteRegister(i, reg::kTriggerDisableSource, 2);
    if ((status = WriteRegister(i, reg::kInterFrameGap, static_cast<uint32_t>(cam.ifg.load()))) != CS_SUCCESS)
        return status;
    if (!tarn && (status = WriteRegister(i, reg::kMtu, static_cast<uint32_t>(cam.mtu.load()))) != CS_SUCCESS)
        return status;
    // Every offset written carries the sensor's adjustment (QvTarn centres its window).
    const std::pair<int, int32_t> window[] = {{reg::kImageWidth, cam.imageWidth},
                                              {reg::kImageHeight, cam.imageHeight},
                                              {reg::kImageOffsetY, cam.imageOffsetY + cam.offsetAdjustY},
                                              {reg::kImageOffsetX, cam.imageOffsetX + cam.offsetAdjustX}};
    // With imageOffsetX 0 and offsetAdjustX 256, the sensor receives 256.
    for (const auto& [reg, value] : window) {
        if ((status = WriteRegister(i, reg, static_cast<uint32_t>(value))) != CS_SUCCESS) return status;
    }

    // The floor is kept in the record too: a QvTarn gain of 1.5 becomes 2.0.
    if (tarn && cam.gainValue < 2.0) cam.gainValue = 2.0;
    if ((status = WriteFloatRegister(i, reg::kGain, static_cast<float>(cam.gainValue.load()))) != CS_SUCCESS)
        return status;
    if ((status = WriteFloatRegister(i, reg::kExposure, static_cast<float>(cam.exposure.load()))) !=
        CS_SUCCESS)
        return status;

    // A filter code missing from the table gives FIR length 0.
    auto fir = firMap.find(cam.peak_filter_coeff);
    cam.firLength = fir != firMap.end() ? fir->second : 0;
    if ((status = WriteRegister(i, reg::kPeakEnable, cam.peakMode ? 1u : 0u)) != CS_SUCCESS) return status;
    status = SetPeakCoreThreshold(i, reg::kPeakThreshold, static_cast<uint32_t>(cam.peakThreshold.load()));
    // The already converted status is passed through the conversion once more before it is
    // returned.
    if (status != CS_SUCCESS) return ConvertReadWriteStatus(status);
    // FIR length 16 is requested only when the parameter table knows "peak_fir_length";
    // SetFirLength may change the value through the pointer.
    if (FindParameter("peak_fir_length") != nullptr) {
        uint32_t length = 16;
        if ((status = SetFirLength(i, &length)) != CS_SUCCESS) return status;
    }

    const std::pair<int, int32_t> pulses[] = {{reg::kPulseFrequency, cam.pulseFrequencyRegister},
                                              {reg::kPulseWidth, cam.pulseWidthRegister},
                                              {reg::kPulseDivider, cam.pulseDivider},
                                              {reg::kPulseDelay, cam.pulseDelay}};
    for (const auto& [reg, value] : pulses) {
        if ((status = WriteRegister(i, reg, static_cast<uint32_t>(value))) != CS_SUCCESS) return status;
    }
    // Other families write the interleave factor as a float; QvTarn writes 0 to the binning frame
    // rate instead.
    if (!tarn) {
        if ((status = WriteFloatRegister(i, reg::kInterleaveFactor, cam.interleave)) != CS_SUCCESS)
            return status;
    } else if ((status = WriteRegister(i, reg::kBinningFrameRate, 0)) != CS_SUCCESS) {
        return status;
    }

    // For families other than Skarvel, the AGC write must succeed, while failures on the next
    // three registers are only logged because older firmware lacks them. Skarvel writes its
    // overcurrent drive instead.
    if (cam.familyIndex != FAMILY_QVSKARVEL) {
        if ((status = WriteRegister(i, reg::kAgcEnabled, 0)) != CS_SUCCESS) return status;
        if (WriteRegister(i, reg::kSurfaceMode, 0) != CS_SUCCESS) {
            YLOG(TRACE) << "Parameter surface_mode not supported by current firmware version";
        }
        if (WriteRegister(i, reg::kDynSensorControlEnable, 0) != CS_SUCCESS) {
            YLOG(DEBUG) << "Parameter PARAM_DYN_SENSOR_CTRL_ENABLE not supported by current firmware version";
        }
        if (WriteRegister(i, reg::kPeakXFilter, 61440) != CS_SUCCESS) {
            YLOG(DEBUG) << "Parameter PARAM_PEAK_X_FILTER not supported by current firmware version";
        }
    } else if ((status = WriteRegister(i, reg::kOvercurrentDrive,
                                       static_cast<uint32_t>(cam.overcurrentDrive.load()))) != CS_SUCCESS) {
        return status;
    }
    if ((status = WriteRegister(i, reg::kStatusReporting, 1)) != CS_SUCCESS) return status;

    // Once every write has succeeded, the result is that of loading the sensor's calibration.
    return LoadSensorCalibration(i);
}

// ---------------------------------------------------------------- QvTarn window offsets

CameraStatus QvTarnHandler::AdjustCameraOffsets(CImageReception& reception, CamProperties* record) {
    // Offsets from an earlier connection must not shift the probing writes.
    record->offsetAdjustX = 0;
    record->offsetAdjustY = 0;
    char* id = record->cameraId;
    const std::pair<const char*, int> probe[] = {
        {"image_offsetx", 0}, {"image_width", 10000}, {"image_offsety", 0}, {"image_height", 10000}};
    // Writes the offsets as 0 and the size as 10000, then reads back the width and height the
    // sensor reports.
    for (const auto& [name, value] : probe) {
        CameraStatus status = reception.SetParameter(id, name, value);
        if (status != CS_SUCCESS) return status;
    }
    int width = 0;
    int height = 0;
    CameraStatus status = reception.GetParameter(id, "image_width", &width);
    if (status == CS_SUCCESS) status = reception.GetParameter(id, "image_height", &height);
    if (status != CS_SUCCESS) return status;
    // Each adjustment is half the surplus over the 2048 by 1400 window, using integer division: a
    // width of 2560 gives 256, a height of 1600 gives 100, and a width of 2049 gives 0.
    record->offsetAdjustX = (width - 2048) / 2;
    record->offsetAdjustY = (height - 1400) / 2;
    // The window goes back to 2048 by 1400 with offsets 0; any failure returns at once, leaving
    // the adjustments already stored in the record.
    const std::pair<const char*, int> window[] = {
        {"image_width", 2048}, {"image_height", 1400}, {"image_offsetx", 0}, {"image_offsety", 0}};
    for (const auto& [name, value] : window) {
        status = reception.SetParameter(id, name, value);
        if (status != CS_SUCCESS) return status;
    }
    return CS_SUCCESS;
}

// ---------------------------------------------------------------- grabbing self test

CameraStatus CImageReception::SelfTestForGrabbing(int i) {
    CamProperties& cam = cameras[i];
    char* id = cam.cameraId;
    YLOG(TRACE) << "Camera " << id << " image grabbing self test started";
    // QvTarn checks a test pattern instead of counting profiles.
    if (cam.family == FAMILY_QVTARN) return QvTarnHandler::SelfTestForGrabbing(*this, i);

    // Frames are counted for 500 ms with LED duration 2. Fewer than 11 fails, and so does a failed
    // start, since the count stays 0. The callback is always removed, and its status is the result
    // on a pass.
    cam.selfTestCount = 0;
    SetLedDuration(id, 2);
    SetProfileCallback(id, SelfTestProfileCallback);
    if (StartGrabbing(id) == CS_SUCCESS) {
        SleepMs(500);
        StopGrabbing(id);
        SleepMs(100);
    }
    CameraStatus status = SetProfileCallback(id, nullptr);
    const int n = cam.selfTestCount;
    if (n < 11) {
        YLOG(TRACE) << "Camera " << id << " image grabbing self test FAILED. Count " << n;
        return CS_SELF_TEST_FAILED;
    }
    YLOG(TRACE) << "Camera " << id << " image grabbing self test OK. Count " << n;
    return status;
}

namespace {

// The QvTarn test pattern: byte p of a row is ((p + 2) / 16) mod 256.
void SelfTestRawImageCallback(char* camera, unsigned char* data, int* size, HEADER*) {
    CImageReception* reception = gYoxaImageReception;
    if (reception == nullptr || camera == nullptr) return;
    for (int i = 0; i < kMaxCameras; ++i) {
        CamProperties* slot = reception->GetCameraProperties(i);
        if (strcasecmp(slot->cameraId, camera) != 0) continue;
        const int width = slot->imageWidth;
        // Too little data is reported as column 0 and the frame is not counted.
        if (data == nullptr || size == nullptr || *size < width) {
            YLOG(ERROR) << "Check image failed in col " << 0 << " data " << 0;
            return;
        }
        // Only the first width bytes are checked: p 0 to 13 expect 0, p 14 expects 1 and p 30
        // expects 2. One mismatch means the frame is not counted.
        for (int p = 0; p < width; ++p) {
            if (data[p] != static_cast<unsigned char>(((p + 2) / 16) % 256)) {
                YLOG(ERROR) << "Check image failed in col " << p << " data " << static_cast<int>(data[p]);
                return;
            }
        }
        ++slot->selfTestCount;
        return;
    }
    YLOG(ERROR) << "Camera not found";
}

CameraStatus SetTestPattern(CImageReception& reception, int index, bool on) {
    // The value write happens only after the select write succeeded.
    CameraStatus status = reception.WriteRegister(index, reg::kImagerSelect, 114);
    if (status == CS_SUCCESS) status = reception.WriteRegister(index, reg::kImagerValue, on ? 12160u : 3968u);
    return status;
}

}  // namespace

CameraStatus QvTarnHandler::SelfTestForGrabbing(CImageReception& reception, int i) {
    CamProperties* cam = reception.GetCameraProperties(i);
    // Position kMaxCameras would return the settings template, so it is rejected as well.
    if (cam == nullptr || i >= kMaxCameras) return CS_UNKNOWN_CAMERA;
    char* id = cam->cameraId;
    // Firmware 1.1.2 and older skips the test and reports success.
    if (FW(cam->fwMajor, cam->fwMinor, cam->fwFeature) <= FW(1, 1, 2)) {
        YLOG(INFO) << "Camera " << id << " self test is not supported.";
        return CS_SUCCESS;
    }
    reception.SetRawImageCallback(id, SelfTestRawImageCallback);
    // Peak output is switched off for the test and set back to 1 afterwards, whatever it was
    // before.
    reception.SetParameter(id, "peak_enable", 0);

    bool restarted = false;
    uint32_t selfTestResult = 0;
    // Up to three passes. Each enables the pattern, grabs until a frame matches or patternWait
    // runs out, stops, and disables the pattern; a matching frame ends the passes, otherwise
    // restarts follow.
    for (int pass = 0; pass < 3; ++pass) {
        cam->selfTestCount = 0;
        CameraStatus status = SetTestPattern(reception, i, true);
        if (status != CS_SUCCESS) {
            reception.SetRawImageCallback(id, nullptr);
            YLOG(ERROR) << "Camera " << id << " failed to enable test pattern.";
            SetTestPattern(reception, i, false);
            return status;
        }
        // Without a running acquisition no pattern can arrive: do not wait for it.
        if (reception.StartGrabbing(id) == CS_SUCCESS) {
            const auto deadline = std::chrono::steady_clock::now() + reception.selfTestTiming.patternWait;
            while (cam->selfTestCount <= 0 && std::chrono::steady_clock::now() < deadline) SleepMs(100);
            reception.StopGrabbing(id);
        }
        SleepMs(100);
        SetTestPattern(reception, i, false);
        if (cam->selfTestCount > 0) {
            YLOG(TRACE) << "Camera " << id << " image self test OK. Count " << cam->selfTestCount;
            break;
        }
        // Up to three restarts per failed pass. A failed restart write still counts as a restart,
        // and the next attempt follows; otherwise the restart register is polled until it reads 0
        // or restartWait ends, and a self-test result of 0 stops the restarts.
        for (int restart = 0; restart < 3; ++restart) {
            restarted = true;
            YLOG(ERROR) << "Camera " << id << " failed to start correctly. Restarting.";
            // Followed by the settling pause like every register write.
            if (reception.WriteRegister(i, reg::kRestart, 2) != CS_SUCCESS) {
                YLOG(INFO) << "Camera restart failed.";
                continue;
            }
            const auto deadline = std::chrono::steady_clock::now() + reception.selfTestTiming.restartWait;
            uint32_t state = 1;
            while (std::chrono::steady_clock::now() < deadline) {
                if (yoxaGetRegisterInt(cam->cameraHandle, reg::kRestart, &state) == YOXA_STATUS_SUCCESS &&
                    state == 0)
                    break;
                SleepMs(100);
            }
            yoxaGetRegisterInt(cam->cameraHandle, reg::kSelfTestResult, &selfTestResult);
            YLOG(INFO) << "Camera " << id << " restarted. Self test: " << selfTestResult;
            if (selfTestResult == 0) break;
        }
    }
    // After any restart the camera is initialized again; that status is not checked.
    if (restarted) reception.InitializeCamera(i);
    reception.SetParameter(id, "peak_enable", 1);

    CameraStatus result = CS_SUCCESS;
    // Failure means no matching frame in the last pass, or a nonzero self-test result from the
    // last restart read. Example: pass 1 fails, a restart reads 0, pass 2 counts 3 frames, giving
    // success. A failure requests a device reboot.
    if (cam->selfTestCount <= 0 || selfTestResult != 0) {
        YLOG(ERROR) << "Camera " << id << " image self test failed.";
        YLOG(ERROR) << "Camera " << id << " rebooting.";
        reception.WriteRegister(i, reg::kRebootDevice, 1);
        result = CS_SELF_TEST_FAILED;
    }
    // The raw-image callback is removed on every path that reaches the end.
    reception.SetRawImageCallback(id, nullptr);
    return result;
}
