#include "firmware/TarnwickFirmwareUpdater.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "firmware/Crc.h"
#include "firmware/DataTree.h"
#include "firmware/FirmwareRegisters.h"
#include "logging/Log.h"
#include "transport/YoxaDll.h"

namespace {

// The sensor takes the bytes b0 b1 b2 b3 of each group as the word whose memory bytes are b3 b2 b1 b0;
// the last group is zero-filled.
void ToWireWords(const unsigned char* bytes, size_t length, uint32_t* words) {
    const size_t count = (length + 3) / 4;
    for (size_t i = 0; i < count; ++i) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4; ++k) {
            const size_t at = i * 4 + k;
            const uint32_t b = at < length ? bytes[at] : 0;
            word |= b << (24 - 8 * k);
        }
        words[i] = word;
    }
}

struct ComponentFile {
    std::string destination;
    const unsigned char* data = nullptr;
    unsigned long long length = 0;
};

}  // namespace

const char* fwu_error_string(unsigned int state) {
    switch (state) {
        case fwu::kStateWriteFailed:
            return "Writing failed.";
        case fwu::kStateDeletionFailed:
            return "Deletion failed.";
        case fwu::kStatePartitionTooSmall:
            return "Partition too small.";
        case fwu::kStateReadbackFailed:
            return "Readback (comparison) failed.";
        case fwu::kStateFinished:
            return "No error, firmware upgrade finished.";
        case fwu::kStateReadingFileFailed:
            return "Reading file failed.";
        default:
            return "No error (default)";
    }
}

TarnwickFirmwareUpdater::~TarnwickFirmwareUpdater() {
    cancelUpgrade();
    joinAllThreads();
}

bool TarnwickFirmwareUpdater::setFirmwareFile(DataTree* file) {
    if (file == nullptr) return false;
    firmwareFile = file;
    return true;
}

std::string TarnwickFirmwareUpdater::currentComponentFileName() const {
    std::lock_guard lock(componentMutex);
    return currentComponent;
}

bool TarnwickFirmwareUpdater::transferFirmwareFiles() {
    if (running_.load() || firmwareFile == nullptr) return false;
    joinAllThreads();
    std::printf("TarnwickFirmwareUpdater::transferFirmwareFiles()\n");
    cancelRequested = false;
    running_ = true;
    thread = std::thread(&TarnwickFirmwareUpdater::run, this);
    return true;
}

void TarnwickFirmwareUpdater::cancelUpgrade() {
    {
        std::lock_guard lock(waitMutex);
        cancelRequested = true;
    }
    wake.notify_all();
}

void TarnwickFirmwareUpdater::joinAllThreads() {
    if (thread.joinable()) thread.join();
}

int TarnwickFirmwareUpdater::rebootCamera() {
    joinAllThreads();
    uint32_t one = 1;
    return yoxaSetRegisterInt(static_cast<int32_t>(sensorHandle), fwu::FWU_REBOOT, &one);
}

int TarnwickFirmwareUpdater::closeCamera() {
    joinAllThreads();
    return yoxaCloseCamera(static_cast<int32_t>(sensorHandle));
}

bool TarnwickFirmwareUpdater::waitFor(std::chrono::milliseconds duration) {
    std::unique_lock lock(waitMutex);
    return !wake.wait_for(lock, duration, [this] { return cancelRequested.load(); });
}

bool TarnwickFirmwareUpdater::cancelled() {
    emitStatusMessage("Firmware update cancelled.");
    emitStatus(Cancelled);
    return false;
}

void TarnwickFirmwareUpdater::emitProgress(int percent) {
    progressValue = percent;
    if (progressListener) progressListener(percent);
}

void TarnwickFirmwareUpdater::emitStatus(Status s) {
    status = s;
    if (statusListener) statusListener(s);
}

void TarnwickFirmwareUpdater::emitStatusMessage(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    YLOG(INFO) << "Firmware update: " << text;
}

void TarnwickFirmwareUpdater::run() {
    if (transfer()) write();
    running_ = false;
}

bool TarnwickFirmwareUpdater::transfer() {
    const int32_t handle = static_cast<int32_t>(sensorHandle);
    {
        std::lock_guard lock(componentMutex);
        currentComponent.clear();
    }
    emitStatus(TransferStarted);
    emitProgress(0);

    DataTree& tree = *firmwareFile;
    long long count = 0;
    const bool countPresent = tree.get("files::num") != nullptr;
    if (countPresent && (!tree.get("files::num", &count) || count < 0 || count > kMaxFiles)) {
        emitStatusMessage("Invalid number of component files.");
        emitStatus(NoComponentFiles);
        return false;
    }
    if (count == 0) {
        emitStatusMessage("No component files to write.");
        emitStatus(NoComponentFiles);
        return false;
    }
    emitStatusMessage("Transferring firmware content...");
    emitStatus(TransferringContent);

    // Every file is checked before anything is sent, so that a broken package never leaves a partial
    // upload in the sensor.
    std::vector<ComponentFile> files(static_cast<size_t>(count));
    unsigned long long totalWords = 0;
    for (long long i = 0; i < count; ++i) {
        const int index = static_cast<int>(i);
        ComponentFile& f = files[static_cast<size_t>(i)];
        if (!tree.get(Str() + "files::" + index + "::length", &f.length)) {
            emitStatusMessage("Internal data corruption (file length missing).");
            emitStatus(FileLengthMissing);
            return false;
        }
        if (!tree.get(Str() + "files::" + index + "::destination", &f.destination) || f.destination.empty()) {
            emitStatusMessage("Internal data corruption (destination string empty or missing).");
            emitStatus(DestinationMissing);
            return false;
        }
        unsigned char* data = nullptr;
        unsigned long dataLength = 0;
        if (!tree.get(Str() + "files::" + index + "::data", &data, &dataLength)) {
            emitStatusMessage("Internal data corruption (file data missing).");
            emitStatus(FileDataMissing);
            return false;
        }
        f.data = data;
        if (f.length != dataLength || f.length > kMaxFileBytes) {
            emitStatusMessage(
                "Internal data corruption (file length %llu of \"%s\" differs from its %lu data bytes).",
                f.length, f.destination.c_str(), dataLength);
            emitStatus(FileLengthMissing);
            return false;
        }
        if (f.length == 0) {
            emitStatusMessage("Internal data corruption (file \"%s\" is empty).", f.destination.c_str());
            emitStatus(FileDataMissing);
            return false;
        }
        // The longest description this destination can need must fit the sensor's buffer.
        if (std::snprintf(nullptr, 0, "%s;%llx;%x", f.destination.c_str(), f.length, 0xFFFFFFFFu) >=
            static_cast<int>(kDescriptionBytes)) {
            emitStatusMessage("Internal data corruption (destination \"%.32s...\" too long).",
                              f.destination.c_str());
            emitStatus(DestinationMissing);
            return false;
        }
        totalWords += (f.length + 3) / 4;
    }

    uint32_t fileCount = static_cast<uint32_t>(count);
    int status = yoxaSetRegisterInt(handle, fwu::NUMBER_OF_FILES, &fileCount);
    if (status == YOXA_STATUS_NO_RESPONSE) {
        emitStatusMessage("Sensor not responding.");
        emitStatus(SensorNotResponding);
        return false;
    }
    if (status != YOXA_STATUS_SUCCESS) {
        // Files of an earlier upload would be written together with the new ones.
        emitStatusMessage("Cannot set the number of files (%s).", YoxaApiStatusString(status));
        emitStatus(TransferError);
        return false;
    }
    std::printf("Number of files set to sensor\n");

    unsigned long long wordsSent = 0;
    std::vector<uint32_t> chunk(kWordsPerChunk);
    for (size_t j = 0; j < files.size(); ++j) {
        const ComponentFile& f = files[j];
        if (cancelRequested) return cancelled();
        uint32_t fileNumber = static_cast<uint32_t>(j);
        if (yoxaSetRegisterInt(handle, fwu::CURRENT_FILE_NUMBER, &fileNumber) != YOXA_STATUS_SUCCESS) {
            std::printf("Error setting current file number to sensor\n");
            emitStatus(TransferError);
            return false;
        }
        if (cancelRequested) return cancelled();
        emitStatusMessage("Transferring data for \"%s\"...", f.destination.c_str());
        {
            std::lock_guard lock(componentMutex);
            currentComponent = f.destination;
        }
        emitStatus(TransferringFile);

        const uint32_t crc = yoxa_crc32(0, f.data, f.length);
        char description[kDescriptionBytes] = {};
        const int textLength = std::snprintf(description, sizeof(description), "%s;%llx;%x",
                                             f.destination.c_str(), f.length, crc);
        uint32_t descriptionWords[kDescriptionBytes / 4];
        const size_t textBytes = std::min(static_cast<size_t>(textLength) + 1, sizeof(description));
        uint32_t words = static_cast<uint32_t>((textBytes + 3) / 4);
        ToWireWords(reinterpret_cast<const unsigned char*>(description), textBytes, descriptionWords);
        if (yoxaWriteMemory(handle, fwu::FWU_FILE_DESCRIPTION, &words, descriptionWords) !=
            YOXA_STATUS_SUCCESS) {
            emitStatusMessage("Failed to write the file description of \"%s\".", f.destination.c_str());
            emitStatus(TransferError);
            return false;
        }

        const unsigned long long fileWords = (f.length + 3) / 4;
        for (unsigned long long offset = 0; offset < fileWords; offset += kWordsPerChunk) {
            if (cancelRequested) return cancelled();
            const uint32_t n =
                static_cast<uint32_t>(std::min<unsigned long long>(kWordsPerChunk, fileWords - offset));
            const size_t firstByte = static_cast<size_t>(offset * 4);
            ToWireWords(f.data + firstByte, std::min<size_t>(n * 4, f.length - firstByte), chunk.data());
            const uint32_t address = fwu::FWU_FILE_DATA + static_cast<uint32_t>(offset);
            int chunkStatus = YOXA_STATUS_ERROR;
            for (int attempt = 0; attempt < timing_.chunkAttempts; ++attempt) {
                uint32_t length = n;
                chunkStatus = yoxaWriteMemory(handle, address, &length, chunk.data());
                if (chunkStatus == YOXA_STATUS_SUCCESS) break;
                if (attempt + 1 < timing_.chunkAttempts && !waitFor(timing_.chunkRetry)) return cancelled();
            }
            if (chunkStatus != YOXA_STATUS_SUCCESS) {
                emitStatusMessage("Failed to send data for \"%s\" (%s).", f.destination.c_str(),
                                  YoxaApiStatusString(chunkStatus));
                emitStatus(TransferError);
                return false;
            }
            wordsSent += n;
            emitProgress(static_cast<int>(wordsSent * 100 / totalWords));
        }

        if (cancelRequested) return cancelled();
        emitStatusMessage("Checking CRC for \"%s\"...", f.destination.c_str());
        emitStatus(CheckingCrc);
        uint32_t one = 1;
        if (yoxaSetRegisterInt(handle, fwu::FWU_CALCULATE_CRC, &one) != YOXA_STATUS_SUCCESS) {
            emitStatusMessage("Cannot calculate CRC: failed to write into calculate CRC register.");
            emitStatus(CrcCalculationFailed);
            return false;
        }
        if (!waitFor(timing_.crcSettle)) return cancelled();
        uint32_t sensorCrc = 0;
        bool read = false;
        for (int attempt = 0; attempt < timing_.crcAttempts && !read; ++attempt) {
            read = yoxaGetRegisterInt(handle, fwu::FWU_FILE_CRC, &sensorCrc) == YOXA_STATUS_SUCCESS;
            if (!read && attempt + 1 < timing_.crcAttempts && !waitFor(timing_.crcRetry)) return cancelled();
        }
        if (!read) {
            emitStatusMessage("Can't read camera's current file CRC register.");
            emitStatus(CrcReadFailed);
            return false;
        }
        if (sensorCrc != crc) {
            emitStatusMessage(
                "Camera CRC (0x%08x) doesnt't match our CRC (0x%08x) for the file \"%s\" (length %llu B).",
                sensorCrc, crc, f.destination.c_str(), f.length);
            emitStatus(CrcMismatch);
            return false;
        }
        emitStatus(FileTransferred);
    }
    emitProgress(100);
    emitStatus(TransferComplete);
    return true;
}

void TarnwickFirmwareUpdater::write() {
    const int32_t handle = static_cast<int32_t>(sensorHandle);
    uint32_t one = 1;
    if (yoxaSetRegisterInt(handle, fwu::FWU_START_WRITE, &one) != YOXA_STATUS_SUCCESS) {
        emitStatusMessage("Failed to start firmware writing (write register failed).");
        emitStatus(WriteStartFailed);
        return;
    }
    emitStatusMessage("Firmware writing in progress...");
    emitStatus(Writing);
    emitProgress(0);
    if (!waitFor(timing_.writeSettle)) {
        cancelled();
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + timing_.writeDeadline;
    for (;;) {
        float written = 0.0f;
        if (yoxaGetRegisterFloat(handle, fwu::FWU_PROGRESS, &written) == YOXA_STATUS_SUCCESS &&
            std::isfinite(written)) {
            emitProgress(static_cast<int>(std::clamp(written, 0.0f, 1.0f) * 100.0f));
        }
        // One failed read does not mean the writing failed: the sensor may be busy with its flash.
        uint32_t state = 0;
        bool read = false;
        for (int attempt = 0; attempt < timing_.stateAttempts && !read; ++attempt) {
            read = yoxaGetRegisterInt(handle, fwu::FWU_STATE, &state) == YOXA_STATUS_SUCCESS;
            if (!read && attempt + 1 < timing_.stateAttempts && !waitFor(timing_.stateRetry)) {
                cancelled();
                return;
            }
        }
        if (!read) {
            emitStatusMessage(
                "Failed to read firmware state (error) register. Do not switch the sensor off: it may still "
                "be "
                "writing its flash.");
            emitProgress(100);
            emitStatus(StateReadFailed);
            return;
        }
        if (state == fwu::kStateWriting) {
            if (std::chrono::steady_clock::now() >= deadline) {
                emitStatusMessage(
                    "Firmware writing did not finish in time. Do not switch the sensor off: it may still be "
                    "writing its flash.");
                emitProgress(100);
                emitStatus(WriteTimedOut);
                return;
            }
            if (!waitFor(timing_.statePoll)) {
                cancelled();
                return;
            }
            continue;
        }
        if (state == fwu::kStateFinished) {
            emitProgress(99);
            reboot();
            return;
        }
        emitStatusMessage("Firmware upgrade failed with: %s", fwu_error_string(state));
        emitProgress(100);
        switch (state) {
            case fwu::kStateWriteFailed:
                emitStatus(WriteFailed);
                return;
            case fwu::kStateDeletionFailed:
                emitStatus(DeletionFailed);
                return;
            case fwu::kStatePartitionTooSmall:
                emitStatus(PartitionTooSmall);
                return;
            case fwu::kStateReadbackFailed:
                emitStatus(ReadbackFailed);
                return;
            case fwu::kStateReadingFileFailed:
                emitStatus(ReadingFileFailed);
                return;
            default:
                emitStatusMessage("The sensor reported the unknown writing state %u.", state);
                emitStatus(UnknownSensorState);
                return;
        }
    }
}

void TarnwickFirmwareUpdater::reboot() {
    const int32_t handle = static_cast<int32_t>(sensorHandle);
    bool rebooted = false;
    for (int attempt = 1; attempt <= timing_.rebootAttempts && !rebooted; ++attempt) {
        std::printf("Rebooting sensor...\n");
        uint32_t one = 1;
        // The sensor drops the connection when it goes down.
        if (yoxaSetRegisterInt(handle, fwu::FWU_REBOOT, &one) == YOXA_STATUS_NO_RESPONSE) {
            std::printf("Sensor rebooted\n");
            rebooted = true;
            break;
        }
        std::printf("Reboot probably not ok, retrying (%d/%d)\n", attempt, timing_.rebootAttempts);
        if (attempt < timing_.rebootAttempts && !waitFor(timing_.rebootRetry)) break;
    }
    emitStatus(rebooted ? Rebooted : RebootNotConfirmed);
    emitStatus(Finished);
    emitProgress(100);
}
