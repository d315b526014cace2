// The user data block of QvTarn sensors: the file "/mnt/flashfs/sensor_data" moved over the file
// transfer protocol of the firmware update.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logging/Log.h"
#include "storage/FlashImage.h"
#include "storage/SensorStorage.h"
#include "storage/StorageRegisters.h"
#include "transport/YoxaDll.h"

using namespace storage_registers;

namespace {

constexpr char kSensorDataPath[] = "/mnt/flashfs/sensor_data";
// 128 words, that is 512 bytes, travel in each memory access, on upload and download alike.
constexpr uint32_t kChunkWords = 128;
// Each data chunk gets 4 write attempts; the CRC register read gets 6.
constexpr int kChunkAttempts = 4;
constexpr int kCrcAttempts = 6;

using Clock = std::chrono::steady_clock;

// The protocol carries the bytes b0 b1 b2 b3 of each group of four as the word b0 b1 b2 b3 from the
// most significant byte down.
uint32_t WireWord(const uint8_t* bytes, size_t available) {
    // Bytes past available count as 0, so a trailing partial group is zero-padded: bytes 41 42
    // with available 2 give the word 0x41420000.
    uint32_t word = 0;
    for (size_t k = 0; k < 4; ++k)
        word |= static_cast<uint32_t>(k < available ? bytes[k] : 0) << (24 - 8 * k);
    return word;
}

std::vector<uint32_t> WireWords(const uint8_t* bytes, size_t length) {
    // Words are rounded up: 1000 bytes give 250 words and 1001 give 251; an available count above
    // 4 just means the group is whole.
    std::vector<uint32_t> words((length + 3) / 4);
    for (size_t i = 0; i < words.size(); ++i) words[i] = WireWord(bytes + 4 * i, length - 4 * i);
    return words;
}

// The reflected CRC-32 (polynomial 0x04C11DB7) the sensor computes: started at 0, no final inversion.
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t length) {
    // The 256-entry table is built once, on the first call, by the language's thread-safe static
    // initialisation.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // An empty buffer returns the start value unchanged, so a zero-length file has CRC 0.
    for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

int32_t SetInt(const CamProperties* camera, int32_t reg, uint32_t value) {
    return yoxaSetRegisterInt(camera->cameraHandle, reg, &value);
}

}  // namespace

CameraStatus SensorWriteFile(CamProperties* camera, const uint8_t* data, int length,
                             const StorageTiming& timing) {
    if (camera == nullptr) return CS_UNKNOWN_CAMERA;
    // Lengths up to 204800 bytes, the whole user flash, are accepted; a null pointer is allowed
    // only with length 0.
    if (length < 0 || static_cast<uint64_t>(length) > flash::kUserFlashSize ||
        (data == nullptr && length > 0)) {
        YLOG(ERROR) << "Data to write (" << length << " bytes) exceeds user flash limit "
                    << flash::kUserFlashSize << " bytes";
        return CS_DATA_TOO_LARGE;
    }
    const int32_t handle = camera->cameraHandle;
    // The transfer is declared as one file at index 0 before its description is written.
    if (SetInt(camera, NUMBER_OF_FILES, 1) != YOXA_STATUS_SUCCESS) {
        YLOG(ERROR) << "Error setting NUMBER_OF_FILES register";
        return CS_OUT_OF_RANGE;
    }
    if (SetInt(camera, CURRENT_FILE_NUMBER, 0) != YOXA_STATUS_SUCCESS) {
        YLOG(ERROR) << "Error setting CURRENT_FILE_NUMBER register";
        return CS_OUT_OF_RANGE;
    }
    const size_t size = static_cast<size_t>(length);
    const uint32_t crc = Crc32(0, data, size);
    char description[128];
    // The description is "path;length;crc" in lowercase hex with no leading zeros, so length 1000
    // gives "3e8"; n + 1 takes the NUL along so the sensor sees where the text ends.
    const int n = std::snprintf(description, sizeof description, "%s;%x;%x", kSensorDataPath,
                                static_cast<unsigned>(length), crc);
    std::vector<uint32_t> text =
        WireWords(reinterpret_cast<const uint8_t*>(description), static_cast<size_t>(n) + 1);
    uint32_t count = static_cast<uint32_t>(text.size());
    if (yoxaWriteMemory(handle, FWU_FILE_DESCRIPTION, &count, text.data()) != YOXA_STATUS_SUCCESS) {
        YLOG(ERROR) << "Error writing file description";
        return CS_FLASH_WRITE_FAILED;
    }
    const std::vector<uint32_t> words = WireWords(data, size);
    // offset counts words: 1000 bytes give 250 words, sent as 128 at offset 0 and 122 at offset
    // 128, each chunk addressed at FWU_FILE_DATA plus its word offset.
    for (size_t offset = 0; offset < words.size(); offset += kChunkWords) {
        int attempt = 0;
        for (;;) {
            // count is set again on each attempt because yoxaWriteMemory takes it by pointer.
            count = static_cast<uint32_t>(std::min<size_t>(kChunkWords, words.size() - offset));
            if (yoxaWriteMemory(handle, FWU_FILE_DATA + static_cast<uint32_t>(offset), &count,
                                const_cast<uint32_t*>(words.data() + offset)) == YOXA_STATUS_SUCCESS)
                break;
            if (++attempt == kChunkAttempts) {
                YLOG(ERROR) << "WriteMemory failed";
                return CS_FLASH_WRITE_FAILED;
            }
            std::this_thread::sleep_for(timing.uploadStep);
        }
    }
    // The sensor computes its CRC only on request; the pause gives it time before the register is
    // read.
    if (SetInt(camera, FWU_CALCULATE_CRC, 1) != YOXA_STATUS_SUCCESS) {
        YLOG(ERROR) << "Can't write calculate crc register";
        return CS_NOT_ALLOWED;
    }
    std::this_thread::sleep_for(timing.uploadStep);
    uint32_t sensorCrc = 0;
    int attempt = 0;
    while (yoxaGetRegisterInt(handle, FWU_FILE_CRC, &sensorCrc) != YOXA_STATUS_SUCCESS) {
        if (++attempt == kCrcAttempts) {
            YLOG(ERROR) << "Can't read camera's current file CRC register";
            return CS_NOT_ALLOWED;
        }
        std::this_thread::sleep_for(timing.uploadStep);
    }
    // A mismatch means the sensor holds other bytes than the host sent, so the file is never
    // committed.
    if (sensorCrc != crc) {
        YLOG(ERROR) << "Error invalid CRC";
        return CS_FLASH_FILE_FAILED;
    }
    // Only this register commits the file; the upload deadline counts from here.
    if (SetInt(camera, FWU_START_WRITE, 1) != YOXA_STATUS_SUCCESS) {
        YLOG(ERROR) << "Failed to start file upload (write register failed).";
        return CS_FLASH_FILE_FAILED;
    }
    const Clock::time_point deadline = Clock::now() + timing.uploadDeadline;
    // Each round sleeps first, reads progress only for the log, then the state: done ends in
    // success, any state other than busy in failure, and busy past the deadline in failure.
    for (;;) {
        std::this_thread::sleep_for(timing.uploadStep);
        float progress = 0.0f;
        if (yoxaGetRegisterFloat(handle, FWU_PROGRESS, &progress) == YOXA_STATUS_SUCCESS) {
            YLOG(DEBUG) << "Upload progress " << static_cast<int>(progress * 100.0f) << "% done";
        }
        uint32_t state = 0;
        if (yoxaGetRegisterInt(handle, FWU_STATE, &state) != YOXA_STATUS_SUCCESS) {
            YLOG(ERROR) << "Failed to read upload state (error) register.";
            return CS_FLASH_WRITE_FAILED;
        }
        if (state == FWU_STATE_DONE) return CS_SUCCESS;
        if (state != FWU_STATE_BUSY) {
            YLOG(ERROR) << "Sensor reports upload state " << state;
            return CS_FLASH_WRITE_FAILED;
        }
        if (Clock::now() > deadline) {
            YLOG(ERROR) << "Upload did not finish in time";
            return CS_FLASH_WRITE_FAILED;
        }
    }
}

CameraStatus SensorReadFile(CamProperties* camera, FlashCache* cache, unsigned char** data, int* length,
                            const StorageTiming& timing) {
    if (camera == nullptr || cache == nullptr) return CS_UNKNOWN_CAMERA;
    const int32_t handle = camera->cameraHandle;
    // A download that fails half way must not leave a cache that looks filled.
    cache->Invalidate();
    // The path, zero-filled to whole words (one word of zeros at least ends it).
    std::vector<uint8_t> path((sizeof kSensorDataPath - 1 + 4) / 4 * 4, 0);
    // The path has 24 characters, so the buffer is (24 + 4) / 4 x 4 = 28 bytes, 7 words, the last
    // of them all zeros.
    std::memcpy(path.data(), kSensorDataPath, sizeof kSensorDataPath - 1);
    std::vector<uint32_t> name = WireWords(path.data(), path.size());
    uint32_t count = static_cast<uint32_t>(name.size());
    YLOG(DEBUG) << "Writing filename: " << count << " words...";
    if (yoxaWriteMemory(handle, FWU_FILEREAD_FILENAME, &count, name.data()) != YOXA_STATUS_SUCCESS) {
        YLOG(ERROR) << "Error writing file read filename.";
        return CS_FLASH_WRITE_FAILED;
    }
    YLOG(DEBUG) << "Writing start file read...";
    // The sensor clears this register when the file is ready; the loop below polls it every
    // millisecond until 0 or the deadline.
    if (SetInt(camera, FWU_FILEREAD_START, 1) != YOXA_STATUS_SUCCESS) {
        YLOG(ERROR) << "Error writing start file read register.";
        return CS_NOT_ALLOWED;
    }
    YLOG(DEBUG) << "Waiting for file read to complete...";
    const Clock::time_point deadline = Clock::now() + timing.fileReadDeadline;
    for (;;) {
        uint32_t busy = 0;
        if (yoxaGetRegisterInt(handle, FWU_FILEREAD_START, &busy) != YOXA_STATUS_SUCCESS) {
            YLOG(ERROR) << "Error reading start file read register.";
            return CS_FLASH_READ_FAILED;
        }
        if (busy == 0) break;
        if (Clock::now() > deadline) {
            YLOG(ERROR) << "File read was not ready in time";
            return CS_FLASH_READ_FAILED;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uint32_t fileLength = 0;
    if (yoxaGetRegisterInt(handle, FWU_FILEREAD_FILE_LENGTH, &fileLength) != YOXA_STATUS_SUCCESS) {
        YLOG(ERROR) << "Error reading FWU_FILEREAD_FILE_LENGTH register.";
        return CS_FLASH_READ_FAILED;
    }
    // An empty file is no data; any other length up to the cache is read back, so that whatever a
    // write stored can be read.
    if (fileLength == 0) {
        YLOG(DEBUG) << "No valid sensor data for reading, length = " << fileLength << " bytes.";
        return CS_FLASH_READ_FAILED;
    }
    if (fileLength > flash::kUserFlashSize) {
        YLOG(ERROR) << "Sensor file of " << fileLength << " bytes exceeds the " << flash::kUserFlashSize
                    << " bytes of the cache";
        return CS_FLASH_READ_FAILED;
    }
    YLOG(DEBUG) << "File length =" << fileLength << " bytes";
    uint8_t* buffer = cache->Buffer();
    uint32_t words[kChunkWords];
    // Whole 128-word chunks are read even for the last one, so bytes past fileLength up to the
    // next multiple of 512 are stored too; 204800 is itself a multiple of 512, so the end never
    // passes it. For 1000 bytes reads start at words 0 and 128.
    for (uint32_t offset = 0; offset < fileLength; offset += kChunkWords * 4) {
        count = kChunkWords;
        // A short count is treated as a failed read, and the cache is invalidated again.
        if (yoxaReadMemory(handle, FWU_FILE_DATA + offset / 4, &count, words) != YOXA_STATUS_SUCCESS ||
            count != kChunkWords) {
            YLOG(ERROR) << "Failed to read from FWU_FILE_DATA addresses.";
            cache->Invalidate();
            return CS_FLASH_READ_FAILED;
        }
        // Each word is unpacked most significant byte first, the inverse of WireWord.
        for (uint32_t i = 0; i < kChunkWords; ++i)
            for (int k = 0; k < 4; ++k)
                buffer[offset + 4 * i + k] = static_cast<uint8_t>(words[i] >> (24 - 8 * k));
    }
    // The cache length is set only after every chunk arrived, so a partly filled buffer never
    // looks valid; data points into the cache's own buffer.
    cache->length = static_cast<int32_t>(fileLength);
    *data = buffer;
    *length = cache->length;
    return CS_SUCCESS;
}
