// The user flash record: moving one block of host data into the sensor's user flash and back, the
// per-camera copy of the last block read, and the calibration entry points.
#include <cmath>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <thread>

#include "calibration/FileIo.h"
#include "logging/Log.h"
#include "reception/ImageReception.h"
#include "storage/FlashImage.h"
#include "storage/StorageRegisters.h"
#include "transport/YoxaDll.h"

using namespace storage_registers;

namespace {

// One chunk of the record counted in 32-bit words, the unit that USER_FLASH_ADDRESS offsets and
// the count argument of yoxaWriteMemory and yoxaReadMemory use.
constexpr uint32_t kChunkWords = flash::kChunkSize / 4;

// Rounds to three significant digits, so a done of 1 and a total of 3 prints "33.3". A total of 0
// prints 0 instead of dividing by zero.
std::string Percent(uint64_t done, uint64_t total) {
    std::ostringstream text;
    text << std::setprecision(3) << (total == 0 ? 0.0 : 100.0 * static_cast<double>(done) / total);
    return text.str();
}

// The record bytes from offset c as little-endian words.
void ToWords(const uint8_t* bytes, uint32_t count, uint32_t* words) {
    // Byte order is fixed rather than taken from the host, so bytes 01 02 03 04 always become the
    // word 0x04030201.
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* b = bytes + 4 * i;
        words[i] = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                   static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    }
}

// Undoes ToWords: each word is split back into four bytes, lowest byte first.
void FromWords(const uint32_t* words, uint32_t count, uint8_t* bytes) {
    for (uint32_t i = 0; i < count; ++i)
        for (int k = 0; k < 4; ++k) bytes[4 * i + k] = static_cast<uint8_t>(words[i] >> (8 * k));
}

// Makes the record header read as erased flash: readers then see no record rather than a header that
// describes bytes of another record.
int32_t EraseHeader(int32_t handle) {
    // Both header words are set to all ones, the value of erased flash.
    uint32_t words[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    uint32_t count = 2;
    return yoxaWriteMemory(handle, USER_FLASH_ADDRESS, &count, words);
}

}  // namespace

// Sized to the whole user flash and zero-filled only on first use. Later calls reuse the same
// storage, so the pointer stays the one that earlier reads handed out.
uint8_t* FlashCache::Buffer() {
    if (bytes.size() != flash::kUserFlashSize) bytes.assign(flash::kUserFlashSize, 0);
    return bytes.data();
}

CameraStatus CImageReception::WriteSensorData(char* camera, unsigned char* data, int length) {
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) {
        YLOG(ERROR) << "Could not map " << (camera ? camera : "(null)") << " to a camera index";
        return CS_UNKNOWN_CAMERA;
    }
    CamProperties& cam = *GetCameraProperties(index);
    // Whatever happens below, the sensor may no longer hold what the cache holds.
    storage.caches[index].Invalidate();
    // A null data pointer with length 0 is accepted and writes a record with an empty payload.
    if (length < 0 || (data == nullptr && length > 0)) return CS_OUT_OF_RANGE;
    // Checked after the argument test: the Tarn family moves the block as a file and never uses
    // the record layout below.
    if (cam.family == FAMILY_QVTARN) return SensorWriteFile(&cam, data, length, storage.timing);

    const std::optional<flash::RecordLayout> layout = flash::LayoutRecord(static_cast<uint64_t>(length));
    if (!layout) {
        // The size is recomputed here only for the message, because LayoutRecord gives nothing
        // back to report. For example, a length of 204800 gives (204800 + 8 + 511) / 512 * 512 =
        // 205312.
        const uint64_t total = (static_cast<uint64_t>(length) + 8 + 511) / 512 * 512;
        YLOG(ERROR) << "Data to write (" << total << " bytes) exceeds user flash limit "
                    << flash::kUserFlashSize << " bytes";
        return CS_DATA_TOO_LARGE;
    }
    const uint64_t total = layout->total;
    YLOG(DEBUG) << "Writing total of " << total << " bytes: header " << flash::kRecordHeaderSize
                << " bytes and payload " << length << " bytes including " << layout->padding
                << " dummy bytes";
    const std::vector<uint8_t> record = flash::BuildRecord(data, static_cast<uint32_t>(length));

    // The header chunk goes last and the old header is erased first: a transfer cut anywhere leaves
    // either the old record untouched or no record, never an old header over new bytes.
    std::vector<uint64_t> order;
    // Every chunk after the header chunk, in address order, followed by chunk 0.
    for (uint64_t c = flash::kChunkSize; c < total; c += flash::kChunkSize) order.push_back(c);
    order.push_back(0);
    // If this erase fails, the loop never starts and the failure is reported with failedAt at 0.
    int32_t status = EraseHeader(cam.cameraHandle);
    uint64_t failedAt = 0;
    uint32_t words[kChunkWords];
    for (size_t i = 0; status == YOXA_STATUS_SUCCESS && i < order.size(); ++i) {
        const uint64_t c = order[i];
        // A full chunk is sent unless fewer bytes remain. In that case, the bytes left, divided by
        // 4, give the word count.
        uint32_t count = c + flash::kChunkSize < total ? kChunkWords : static_cast<uint32_t>((total - c) / 4);
        ToWords(record.data() + c, count, words);
        status = yoxaWriteMemory(cam.cameraHandle, static_cast<uint32_t>(USER_FLASH_ADDRESS + c / 4), &count,
                                 words);
        // Updated before the status is checked, so after a failure it holds the offset of the
        // chunk whose write failed.
        failedAt = c;
        if (status == YOXA_STATUS_SUCCESS) {
            // i chunks have been sent by this point, so i times the chunk size gives the progress
            // even though the header chunk is written last.
            YLOG(DEBUG) << Percent(i * flash::kChunkSize, total) << " % written, cursor at " << c
                        << ", write length " << count;
        }
    }
    YLOG(TRACE) << "Write complete!";
    if (status != YOXA_STATUS_SUCCESS) {
        YLOG(ERROR) << "Write failed at " << (USER_FLASH_ADDRESS + failedAt / 4) << " (i = " << failedAt
                    << ")";
        // The failed record may already hold a new header, so the header is erased again to leave
        // no record.
        if (EraseHeader(cam.cameraHandle) != YOXA_STATUS_SUCCESS) {
            YLOG(ERROR) << "Camera#" << index << " could not erase the header of the incomplete record";
        }
        return CS_FLASH_WRITE_FAILED;
    }
    // Writing the record's total length starts the commit. The sleep that follows gives the sensor
    // time to finish writing its flash before the caller goes on.
    uint32_t committed = static_cast<uint32_t>(total);
    status = yoxaSetRegisterInt(cam.cameraHandle, USER_FLASH_COMMIT, &committed);
    if (status != YOXA_STATUS_SUCCESS) {
        LogYoxaApiStatus(status, "Committing user flash", index);
        return CS_FLASH_WRITE_FAILED;
    }
    std::this_thread::sleep_for(storage.timing.commitWait);
    return CS_SUCCESS;
}

CameraStatus CImageReception::WriteSensorData(char* camera, char* path) {
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) {
        YLOG(ERROR) << "Could not map " << (camera ? camera : "(null)") << " to a camera index";
        return CS_UNKNOWN_CAMERA;
    }
    // The cache is cleared even when the file cannot be read, just as the other overload does.
    storage.caches[index].Invalidate();
    std::string content, error;
    const ReadResult read =
        path == nullptr ? ReadResult::kMissing : ReadWholeFile(path, flash::kUserFlashSize, &content, &error);
    if (read == ReadResult::kTooLarge) {
        YLOG(ERROR) << "Data to write in " << path << " exceeds user flash limit " << flash::kUserFlashSize
                    << " bytes";
        return CS_DATA_TOO_LARGE;
    }
    if (read != ReadResult::kOk) {
        YLOG(ERROR) << "File open error: " << (path ? path : "(null)") << " " << error;
        return CS_FLASH_FILE_FAILED;
    }
    return WriteSensorData(camera, reinterpret_cast<unsigned char*>(content.data()),
                           static_cast<int>(content.size()));
}

// A valid cache answers without touching the sensor. *data then points into the cache and stays
// valid only until the next read or write of this camera.
CameraStatus CImageReception::ReadSensorData(char* camera, unsigned char** data, int* length) {
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) {
        YLOG(ERROR) << "Could not map " << (camera ? camera : "(null)") << " to a camera index";
        return CS_UNKNOWN_CAMERA;
    }
    if (data == nullptr || length == nullptr) return CS_OUT_OF_RANGE;
    CamProperties& cam = *GetCameraProperties(index);
    FlashCache& cache = storage.caches[index];
    *length = 2147483647;
    if (cache.Valid()) {
        *data = cache.bytes.data();
        *length = cache.length;
        return CS_SUCCESS;
    }
    if (cam.family == FAMILY_QVTARN) return SensorReadFile(&cam, &cache, data, length, storage.timing);

    // Sized to the whole user flash, so any total that passes the check below fits.
    std::vector<uint8_t> record(flash::kUserFlashSize);
    uint32_t words[kChunkWords];
    // The loop first reads only the header chunk. RecordTotal then widens total, and the loop goes
    // on for the rest of the record.
    uint64_t total = flash::kChunkSize;  // until the header is known
    uint32_t payload = 0, padding = 0;
    for (uint64_t c = 0; c < total; c += flash::kChunkSize) {
        uint32_t count =
            c + flash::kChunkSize <= total ? kChunkWords : static_cast<uint32_t>((total - c + 3) / 4);
        const uint32_t asked = count;
        const int32_t status = yoxaReadMemory(
            cam.cameraHandle, static_cast<uint32_t>(USER_FLASH_ADDRESS + c / 4), &count, words);
        // A failed read leaves the words undefined: nothing of them is looked at.
        if (status != YOXA_STATUS_SUCCESS || count != asked) {
            YLOG(ERROR) << "Read failed at " << (USER_FLASH_ADDRESS + c / 4);
            return CS_FLASH_READ_FAILED;
        }
        FromWords(words, count, record.data() + c);
        if (c == 0) {
            // A header that claims more than the flash can hold means there is no record to read.
            total = flash::RecordTotal(record.data(), &payload, &padding);
            if (total > flash::kUserFlashSize) {
                YLOG(WARNING) << "Flash memory does not contain valid data. Cannot read.";
                return CS_NO_SENSOR_DATA;
            }
            YLOG(DEBUG) << "Reading total of " << total << " bytes: header " << flash::kRecordHeaderSize
                        << " bytes and payload " << payload << " bytes including " << padding
                        << " dummy bytes";
        }
        YLOG(DEBUG) << Percent(c, total) << " % read, cursor at " << c << ", read length " << count;
    }
    YLOG(DEBUG) << "Read complete!";
    // A record no larger than its header has no payload area.
    if (total <= flash::kRecordHeaderSize) {
        YLOG(WARNING) << "Flash memory does not contain valid data. Cannot read.";
        return CS_FLASH_READ_FAILED;
    }
    uint8_t* buffer = cache.Buffer();
    // An empty payload gives length 0, which Valid() does not accept, so the next read asks the
    // sensor again.
    if (payload > 0) std::memcpy(buffer, record.data() + flash::kRecordHeaderSize, payload);
    cache.length = static_cast<int32_t>(payload);
    *data = buffer;
    *length = cache.length;
    return CS_SUCCESS;
}

// The sensor is read first, so a null path fails only after the read has run. Its result can still
// come from the cache.
CameraStatus CImageReception::ReadSensorData(char* camera, char* path) {
    unsigned char* data = nullptr;
    int length = 0;
    const CameraStatus status = ReadSensorData(camera, &data, &length);
    if (status != CS_SUCCESS) return status;
    if (path == nullptr ||
        !WriteFileAtomically(path, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(length)))) {
        YLOG(ERROR) << "Writing " << (path ? path : "(null)") << " failed";
        return CS_FLASH_FILE_FAILED;
    }
    return CS_SUCCESS;
}

CameraStatus CImageReception::CalibrationFlashWriter(char* camera, char* xPath, char* zPath, int sensorType,
                                                     char* deviceSerialNumber) {
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    CamProperties& cam = *GetCameraProperties(index);
    // Storage transfers are refused while the camera grabs.
    if (cam.grabbing) {
        YLOG(ERROR) << "Camera#" << index << " Write sensor data is not allowed when grabbing.";
        return CS_FLASH_WRITE_FAILED;
    }
    // -1 means the camera's current sensor type.
    if (sensorType == -1) sensorType = cam.sensor_type;
    // info points at the camera's own fields, so what WriteSensorDataToFlash puts there goes into
    // the CamProperties directly.
    SensorInfo info{&sensorType, cam.deviceSerialNumber, cam.userFlashWriteTime};
    // The worker keeps width as zColumnCount and height as xRowCount for the write that follows.
    storage.flashWorker.SetSensorDimensions(cam.sensorWidth, cam.sensorHeight);
    const CameraStatus status =
        storage.flashWorker.WriteSensorDataToFlash(camera, xPath, zPath, deviceSerialNumber, &info);
    // The cache is cleared whatever the outcome, since the write may have changed sensor storage.
    storage.caches[index].Invalidate();
    // The camera takes the type only on success. A failed write leaves its sensor_type unchanged.
    if (status == CS_SUCCESS) cam.sensor_type = sensorType;
    return status;
}

CameraStatus CImageReception::CalibrationFlashReader(char* camera, char* xPath, char* zPath) {
    int index;
    if (GetCameraIndex(camera, &index) != CS_SUCCESS) return CS_UNKNOWN_CAMERA;
    // Refused while grabbing, like the writer. The reader goes to the worker directly and leaves
    // the cache as it is.
    if (GetCameraProperties(index)->grabbing) {
        YLOG(ERROR) << "Camera#" << index << " Read sensor data is not allowed when grabbing.";
        return CS_FLASH_READ_FAILED;
    }
    return storage.flashWorker.ReadSensorDataFromFlash(camera, xPath, zPath);
}
