// One simulated sensor: its identity, link, register file, memory and file system. Every operation
// takes the device's lock, so the calls for one camera are serialized while different cameras run
// concurrently.
#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Environment.h"
#include "FileTransfer.h"
#include "Registers.h"
#include "StorageFaults.h"
#include "Stream.h"
#include "UpdateFaults.h"
#include "WorldConfig.h"

namespace yoxasim {

class Device {
public:
    Device(SensorConfig config, int32_t handle, Environment& env);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    int32_t handle() const { return handle_; }
    const Mac& mac() const { return config_.mac; }

    // Link. A discovery that sees the device ends the "lost" state of a dropped link.
    bool Rediscover();
    bool IsOpen();
    int32_t GetInfo(uint8_t* info);
    int32_t SetIp(uint32_t address, uint32_t mask);
    int32_t Open(YoxaConnectionLostCallback onLost);
    int32_t Close();
    // Ends the link without a callback: the transport itself was released.
    void Release();
    void DropLink();

    // Registers, as the transport functions call them; values are bit patterns.
    int32_t ReadRegister(int32_t reg, RegType type, uint32_t* bits);
    int32_t WriteRegister(int32_t reg, RegType type, uint32_t bits);
    int32_t ReadMemory(uint32_t address, uint32_t* length, uint32_t* buffer);
    int32_t WriteMemory(uint32_t address, uint32_t* length, const uint32_t* buffer);

    int32_t StartAcquisition();
    int32_t StopAcquisition();
    void SetBufferSize(int32_t count);
    int32_t PendingImages(bool wait);
    Image* NextImage(bool wait);
    bool BufferEmpty(bool wait);
    void PopImage(Image* image);

    int32_t FirmwareProgram(const char* path);
    int32_t FirmwareProgress(int32_t* progress);

    // Control interface: not through the link.
    bool Peek(int32_t reg, uint32_t* bits);
    std::vector<std::pair<int32_t, uint32_t>> RegisterLog();
    void SetFault(int32_t reg, int32_t status);
    int Inject(const char* fault, int value);
    void PauseStream(bool paused);
    void StreamCounts(uint64_t* delivered, uint64_t* dropped);
    // The true calibration as calibration text files (millimetres, calibrated pixel coordinates).
    bool WriteCalibration(const char* xPath, const char* zPath) const;
    // Holds the sensor at a temperature (NaN: back to its own warming) and shifts every measured height
    // by driftPerDegree x (temperature - reference) micrometres.
    void SetTemperature(double celsius, double driftPerDegree, double reference);
    // Moves the target to z micrometres above its place in the world.
    void MoveTarget(double z);
    // What the sensor is (its true calibration, scene and optics), for the calibration file writers.
    const SensorModel& Model() const { return stream_.model(); }
    // Storage instruments: counted and failing memory calls, raw views of the flash and the files.
    template <typename F>
    auto WithStorageFaults(F f) {
        std::lock_guard lock(mutex_);
        return f(storageFaults_);
    }
    bool PeekUserFlash(uint32_t offset, uint8_t* out, uint32_t length);
    // The file's length (copying at most capacity bytes), or -1 when there is no such file.
    long ReadSensorFile(const char* path, uint8_t* out, size_t capacity);

    // The self test's instruments (DeviceSelfTest.cpp): the next count acquisitions started with the
    // test pattern on deliver ordinary images, and the times of the register log's writes in seconds
    // since the camera was opened.
    void WithholdTestPattern(int count);
    std::vector<double> RegisterLogTimes();
    // While set, opening the camera again keeps the register log (a connection may reopen it).
    void KeepRegisterLog(bool keep);

    // Firmware update faults and the file system (DeviceUpdate.cpp).
    bool SetUpdateFault(const std::string& fault, int value);
    void SetRegisterFaultCount(int32_t reg, int32_t status, int count);
    void SetMemoryFaultCount(int32_t status, int count);
    // The content the file system holds at the path; false when there is no such file.
    bool ReadFile(const std::string& path, std::vector<uint8_t>* content);

private:
    struct DynPoint {
        uint32_t location = 0, height = 0, offset = 0, pulseWidth = 0, threshold = 0;
    };

    bool Present(Clock::time_point now) const { return now >= rebootUntil_; }
    bool Reachable(Clock::time_point now) const { return open_ && !lost_ && Present(now); }
    const RegisterEntry* Entry(int32_t reg) const;
    void PowerOn(Clock::time_point at);
    void Settle(Clock::time_point now);
    void DropLinkLocked();
    void RebootLocked(Clock::time_point now);
    // At boot: the firmware text of an installed update becomes the running one.
    void BootInstalledFirmware();
    int32_t WriteValue(const RegisterEntry& entry, int32_t reg, uint32_t bits, Clock::time_point now);
    uint32_t ReadValue(const RegisterEntry& entry, int32_t reg, Clock::time_point now);
    float Temperature(double offset, Clock::time_point now) const;
    double FramePeriodUs() const;
    uint32_t Value(int32_t reg) const;
    float FloatValue(int32_t reg, float absent) const;
    bool TestPatternOn() const;
    // At an acquisition start: whether this acquisition withholds the test pattern.
    void WithholdPatternOnStart();
    // The stream with the settings of the register file, due frames made.
    Stream& Frames();
    // Waits, without the lock, until a frame is due or the deadline passes; false at the deadline.
    bool WaitForFrame(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);

    const SensorConfig config_;
    const int32_t handle_;
    const Family family_;
    int32_t firmware_;  // changes when the sensor boots an updated firmware
    const std::set<int32_t> absent_;
    Environment& env_;

    std::mutex mutex_;
    // Link.
    uint32_t ip_;
    uint32_t mask_;
    bool open_ = false;
    bool lost_ = false;  // the link dropped: everything answers -4 until discovered and opened again
    YoxaConnectionLostCallback onLost_ = nullptr;
    Clock::time_point rebootUntil_{};
    Clock::time_point bootTime_{};
    // Registers.
    std::unordered_map<int32_t, uint32_t> values_;
    std::unordered_map<int32_t, int32_t> faults_;
    std::vector<std::pair<int32_t, uint32_t>> log_;
    std::vector<Clock::time_point> logTimes_;  // when each write of log_ arrived
    Clock::time_point logStart_{};
    bool keepLog_ = false;
    int withheldPatterns_ = 0;      // acquisitions still to start without the test pattern
    bool patternWithheld_ = false;  // the running acquisition shows no test pattern
    std::array<uint16_t, 512> imager_{};
    std::array<DynPoint, 32> points_{};
    Clock::time_point restartDone_{};
    bool restarting_ = false;
    // Memory: identity texts, the user flash, and the QvTarn file transfer with its file system.
    std::array<uint32_t, 128> identity_{};
    std::vector<uint32_t> userFlash_;
    FileTransfer transfer_;
    UpdateFaults updateFaults_;
    std::string firmwareText_;
    StorageFaults storageFaults_;
    // Acquisition.
    Stream stream_;
    bool settingsChanged_ = true;
    // A temperature set through the control interface (NaN: none) and the height drift it causes.
    double heldTemperature_ = NAN;
    double targetShift_ = 0.0;
    double driftPerDegree_ = 0.0;
    double driftReference_ = 0.0;
    bool programming_ = false;
    Clock::time_point programStart_{};
};

}  // namespace yoxasim
