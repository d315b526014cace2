// TemperatureReader: polls a sensor's board temperature on its own thread, filters it and keeps the
// drift value of a model up to date for the unit conversion.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "calibration/Drift.h"

class TemperatureReader {
public:
    // Reads one temperature of the camera: the transport status (0 success) and the value.
    using ReadFunction = std::function<int(int32_t handle, float* value)>;

    // The pacing of the thread; tests shorten the step.
    struct Timing {
        std::chrono::microseconds step{100000};
        int startSteps = 20;  // wait before the first reading
        int rampSteps = 300;  // steps of one ramp between two targets
        int firstReadings = 10;
    };

    // Starts the thread at once.
    TemperatureReader(int32_t cameraHandle, int cameraIndex, ReadFunction read, Drift model)
        : TemperatureReader(cameraHandle, cameraIndex, std::move(read), std::move(model), Timing{}) {}
    TemperatureReader(int32_t cameraHandle, int cameraIndex, ReadFunction read, Drift model, Timing timing);
    // Stops and joins the thread.
    ~TemperatureReader();
    TemperatureReader(const TemperatureReader&) = delete;
    TemperatureReader& operator=(const TemperatureReader&) = delete;

    double GetTemperature() const { return filtered_.load(); }
    // The current drift; false until a temperature has been read.
    bool GetDrift(double& value) const {
        if (!hasReading_.load(std::memory_order_acquire)) return false;
        value = drift_.load();
        return true;
    }
    const Drift& Model() const { return model_; }

private:
    // One reading; false for a failed read or a value that is not a finite number.
    bool Read(float& value) const;
    // Waits `steps` steps; false when stopped meanwhile.
    bool Wait(int steps);
    void Run();

    const Drift model_;
    const ReadFunction read_;
    const int32_t cameraHandle_;
    const int cameraIndex_;
    const Timing timing_;
    std::atomic<double> filtered_{0.0};
    std::atomic<double> drift_{0.0};
    std::atomic<bool> hasReading_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;   // under mutex_
    std::thread thread_;  // last: started when everything above exists
};
