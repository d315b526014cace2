// The QvTarn firmware update protocol: uploads the component files of a package into the sensor, has
// each checked by CRC, starts the sensor's flash writing, follows it and reboots the sensor.
//
// One update runs at a time on one thread that this object owns: transfer, then writing and reboot.
// The listeners are called on that thread. Configure (handle, file, listeners, timing) only while no
// update runs; the destructor cancels a running update and joins its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class DataTree;

// Waits and retries of the protocol. The defaults are the sensor's; tests shorten them.
struct FirmwareTiming {
    std::chrono::milliseconds chunkRetry{500};
    int chunkAttempts = 4;
    std::chrono::milliseconds crcSettle{500};
    std::chrono::milliseconds crcRetry{500};
    int crcAttempts = 6;
    std::chrono::milliseconds writeSettle{1000};
    std::chrono::milliseconds statePoll{500};
    std::chrono::milliseconds stateRetry{500};
    int stateAttempts = 6;
    // The sensor must leave the writing state within this time.
    std::chrono::milliseconds writeDeadline{std::chrono::minutes(10)};
    std::chrono::milliseconds rebootRetry{300};
    int rebootAttempts = 3;
};

// The text of a writing state of the sensor.
const char* fwu_error_string(unsigned int state);

class TarnwickFirmwareUpdater {
public:
    enum Status : int {
        None = 0,
        TransferStarted = 1,
        NoComponentFiles = 2,
        SensorNotResponding = 3,
        FileLengthMissing = 4,
        TransferringContent = 7,
        DestinationMissing = 8,
        FileDataMissing = 9,
        TransferringFile = 10,
        TransferError = 11,
        CheckingCrc = 12,
        CrcCalculationFailed = 13,
        CrcReadFailed = 14,
        CrcMismatch = 15,
        FileTransferred = 16,
        Cancelled = 17,
        TransferComplete = 18,
        WriteStartFailed = 19,
        Writing = 20,
        StateReadFailed = 21,
        WriteFailed = 22,
        DeletionFailed = 23,
        PartitionTooSmall = 24,
        ReadbackFailed = 25,
        ReadingFileFailed = 26,
        RebootNotConfirmed = 27,
        Rebooted = 28,
        Finished = 29,
        UnknownSensorState = 30,  // the sensor reported a writing state without a meaning
        WriteTimedOut = 31,       // the sensor stayed in the writing state beyond the deadline
    };
    using StatusListener = std::function<void(Status)>;
    using ProgressListener = std::function<void(int)>;

    // Packages with more files are refused before anything is sent.
    static constexpr long long kMaxFiles = 4096;
    // Component files above this size are refused: the data area's word addresses must not wrap.
    static constexpr unsigned long long kMaxFileBytes = 1ull << 30;
    // The description buffer: "destination;length;crc" with its NUL.
    static constexpr size_t kDescriptionBytes = 256;
    static constexpr uint32_t kWordsPerChunk = 128;

    TarnwickFirmwareUpdater() = default;
    ~TarnwickFirmwareUpdater();
    TarnwickFirmwareUpdater(const TarnwickFirmwareUpdater&) = delete;
    TarnwickFirmwareUpdater& operator=(const TarnwickFirmwareUpdater&) = delete;

    // The package, not owned: it must stay alive until the update's thread has been joined.
    bool setFirmwareFile(DataTree* file);
    void setSensorHandle(unsigned int handle) { sensorHandle = handle; }
    void setProgressListener(ProgressListener listener) { progressListener = std::move(listener); }
    void setStatusListener(StatusListener listener) { statusListener = std::move(listener); }
    void setTiming(const FirmwareTiming& timing) { timing_ = timing; }

    // Starts the update's thread (after joining a finished one). False without a firmware file or
    // while an update runs.
    bool transferFirmwareFiles();
    // Asks the running update to stop at its next step; waits are cut short.
    void cancelUpgrade();
    // True from a successful transferFirmwareFiles until the thread has emitted its last event.
    bool running() const { return running_.load(); }
    void joinAllThreads();

    int progress() const { return progressValue.load(); }
    Status currentStatus() const { return status.load(); }
    std::string currentComponentFileName() const;

    // Joins the thread, then writes 1 to the reboot register; the transport status.
    int rebootCamera();
    // Joins the thread, then closes the camera; the transport status.
    int closeCamera();

private:
    void run();
    bool transfer();
    void write();
    void reboot();
    // Waits for the duration; false when the update was cancelled.
    bool waitFor(std::chrono::milliseconds duration);
    // Emits Cancelled and returns false.
    bool cancelled();
    void emitProgress(int percent);
    void emitStatus(Status s);
    void emitStatusMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));

    unsigned int sensorHandle = 0;
    DataTree* firmwareFile = nullptr;
    FirmwareTiming timing_;
    std::atomic<bool> cancelRequested{false};
    std::atomic<int> progressValue{0};
    std::atomic<Status> status{None};
    mutable std::mutex componentMutex;
    std::string currentComponent;
    StatusListener statusListener;
    ProgressListener progressListener;

    std::mutex waitMutex;
    std::condition_variable wake;
    std::atomic<bool> running_{false};
    std::thread thread;
};
