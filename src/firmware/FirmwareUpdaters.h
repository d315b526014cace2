// The firmware updaters per product family, and the set of them that the reception object owns.
//
// Every call into an updater is made with the set's mutex held (the reception's firmware operations
// take it), so the handle given by setSensorHandle is the one the following call uses. A running
// update keeps its own handle and package.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "firmware/DataTree.h"
#include "firmware/TarnwickFirmwareUpdater.h"
#include "firmware/VersionParser.h"

class SensorFirmwareUpdater {
public:
    // startUpdate's answer while another update runs.
    static constexpr int kUpdateRunning = -9;

    virtual ~SensorFirmwareUpdater() = default;
    // A transport status: 0 when the update started.
    virtual int startUpdate(const char* path) = 0;
    // A transport status; the percentage of the camera given last.
    virtual int progress(int* percent) = 0;
    // True while an update started by this updater still runs.
    virtual bool updateRunning() = 0;
    // Cancels a running update and waits for it.
    virtual void stop() {}
    void setSensorHandle(unsigned int handle) { sensorHandle = handle; }

protected:
    unsigned int sensorHandle = 0;
};

// Product family 1: the transport programs the sensor itself.
class QvYoxaFirmwareUpdater : public SensorFirmwareUpdater {
public:
    int startUpdate(const char* path) override;
    int progress(int* percent) override;
    // The transport's programming runs until its progress reaches 100 or the sensor stops answering.
    bool updateRunning() override;

private:
    bool programming = false;
    unsigned int programmedHandle = 0;
};

// What the client sees of one camera's update. Written on the update's thread, read by client threads.
struct FirmwareUpdateState {
    std::atomic<int> progressPercent{0};
    std::atomic<bool> writingPhase{false};
    std::atomic<bool> done{false};
    std::atomic<bool> hasError{false};
    std::atomic<int> lastStatus{0};
};

// Product family 2: the package is uploaded, checked and written through the file transfer protocol.
class QvTarnFirmwareUpdater : public SensorFirmwareUpdater {
public:
    QvTarnFirmwareUpdater();
    ~QvTarnFirmwareUpdater() override;

    int startUpdate(const char* path) override;
    // 0, or -1 after a failure of the camera's last update.
    int progress(int* percent) override;
    bool updateRunning() override { return updater.running(); }
    void stop() override;

    void progressListener(int percent);
    void statusListener(TarnwickFirmwareUpdater::Status s);

    void setSensorFwVersion(uint32_t version) { sensorFwVersion = version; }
    void setCameraMemoryType(signed char type) { cameraMemoryType = type; }
    // 0 compatible, 1 or 2 incompatible, -1 undecided.
    int checkCompatibility(const char* path);
    void setTiming(const FirmwareTiming& timing) { updater.setTiming(timing); }
    // Sees every status of the updates with the camera handle, on the update's thread. Set it only
    // while no update runs.
    using StatusObserver = std::function<void(unsigned int handle, TarnwickFirmwareUpdater::Status)>;
    void setStatusObserver(StatusObserver observer) { statusObserver = std::move(observer); }

private:
    FirmwareUpdateState& stateOf(unsigned int handle);

    TarnwickFwVersionParser parser;
    uint32_t sensorFwVersion = 0;
    signed char cameraMemoryType = -1;
    // Per camera handle; entries stay for the updater's life, so the running update's pointer stays valid.
    std::map<unsigned int, std::unique_ptr<FirmwareUpdateState>> states;
    FirmwareUpdateState* active = nullptr;
    unsigned int activeHandle = 0;
    StatusObserver statusObserver;
    // Released only after the update's thread has been joined.
    std::unique_ptr<DataTree> package;
    // Last member: destroyed (cancelled and joined) before the state and the package it uses.
    TarnwickFirmwareUpdater updater;
};

// The updaters of a reception object, one per product family, created on first use.
class FirmwareUpdaters {
public:
    ~FirmwareUpdaters() { stopAll(); }

    std::mutex& mutex() { return mutex_; }
    // Null for a family without updater, or (create false) when none was made yet.
    SensorFirmwareUpdater* get(int family, bool create);
    bool anyRunning();
    void stopAll();
    // Applies to the QvTarn updater, now and when it is made.
    void setTiming(const FirmwareTiming& timing);

private:
    std::mutex mutex_;
    std::map<int, std::unique_ptr<SensorFirmwareUpdater>> updaters_;
    FirmwareTiming timing_;
};

// What the client sees of an updater's progress p (0 to 100): 0 to 10 while the files are sent, 10 to
// 99 while the sensor writes, 100 when finished.
int ClientProgress(int p, bool writingPhase, bool done);

// The packed version of a camera record's firmware numbers: each limited to 255, an absent one (-1) 255.
uint32_t PackFirmwareVersion(int major, int minor, int feature, int build);
