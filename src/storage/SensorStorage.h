// Sensor storage: the calibration image kept in the sensor (FlashWorker), the per-camera copy of the
// last user data block read, and the timing of the transfers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "reception/CamProperties.h"
#include "yoxa/yoxa.h"

class CImageReception;

// The descriptive part of a calibration image, passed through the caller's buffers.
struct SensorInfo {
    int* sensorType;           // in: the type to store; out: the type read, after alias mapping
    char* deviceSerialNumber;  // 64 bytes
    char* flashWriteTime;      // 64 bytes, "%Y-%m-%d %H:%M:%S" UTC
};

// The payload of the last successful read of one camera. Reads hand out these bytes; they stay valid
// until the next read or invalidation.
struct FlashCache {
    std::vector<uint8_t> bytes;  // 204800 bytes once used
    int32_t length = 0;

    bool Valid() const { return length > 0 && !bytes.empty() && bytes[0] != 0; }
    void Invalidate() {
        length = 0;
        if (!bytes.empty()) bytes[0] = 0;
    }
    uint8_t* Buffer();
};

// Waits of the transfers. The sensor needs the commit wait to write its flash; tests and benchmarks
// against the simulator shorten it. Every poll loop ends at its deadline.
struct StorageTiming {
    std::chrono::milliseconds commitWait{4000};
    std::chrono::milliseconds uploadStep{500};
    std::chrono::milliseconds uploadDeadline{120000};
    std::chrono::milliseconds fileReadDeadline{10000};
};

class FlashWorker {
public:
    explicit FlashWorker(CImageReception& reception) : reception_(reception) {}

    // True when both calibration files exist and are valid. xPath and zPath (1024 bytes) are in/out,
    // empty asking for the default name; the other two are optional out buffers of 1024 bytes.
    bool GenerateCalibrationFilePaths(char* camera, char* xPath, char* zPath, char* intensityPath,
                                      char* zCompensationPath);
    CameraStatus WriteSensorDataToFlash(char* camera, char* xPath, char* zPath, char* deviceSerialNumber,
                                        SensorInfo* info);
    CameraStatus ReadSensorDataFromFlash(char* camera, char* xPath, char* zPath);
    CameraStatus GetSensorInfoFromFlash(char* camera, SensorInfo* info);
    CameraStatus ClearFlashData(char* camera);
    CameraStatus ConvertCalibFileStatus(char* camera, const int* flags);
    CameraStatus DefaultCalibrationStatus(CamProperties* camera);
    void SetSensorDimensions(int width, int height) {
        zColumnCount = width;
        xRowCount = height;
    }
    static bool FileExists(const char* path);

private:
    // GenerateCalibrationFilePaths: false only when no paths could be made; *valid as its result.
    bool MakeCalibrationPaths(char* camera, char* xPath, char* zPath, char* intensityPath,
                              char* zCompensationPath, bool* valid);
    CameraStatus FetchSerialNumber(char* camera);
    CameraStatus ReadPayload(char* camera, const uint8_t** data, int* length);

    CImageReception& reception_;
    char serialNumber[32] = {};
    int32_t sensorType = -1;
    int32_t xRowCount = -1;
    int32_t zColumnCount = -1;
};

struct SensorStorage {
    explicit SensorStorage(CImageReception& reception) : flashWorker(reception) {}

    FlashWorker flashWorker;
    std::array<FlashCache, kMaxCameras> caches;
    StorageTiming timing;
};

// Tarn family: the user data block as the file "/mnt/flashfs/sensor_data".
CameraStatus SensorWriteFile(CamProperties* camera, const uint8_t* data, int length,
                             const StorageTiming& timing);
CameraStatus SensorReadFile(CamProperties* camera, FlashCache* cache, unsigned char** data, int* length,
                            const StorageTiming& timing);
