/*
 * Runs a background thread from construction. It waits startSteps steps, averages the successful
 * ones among firstReadings immediate readings, then loops: it ramps the published drift toward the
 * latest target, takes one new reading and feeds it through an exponential filter. filtered_,
 * drift_ and hasReading_ are shared with callers through atomics. stop_ is shared with the
 * destructor through mutex_ and wake_.
 */
#include "calibration/TemperatureReader.h"

#include <cmath>

#include "logging/Log.h"

TemperatureReader::TemperatureReader(int32_t cameraHandle, int cameraIndex, ReadFunction read, Drift model,
                                     Timing timing)
    : model_(std::move(model)),
      read_(std::move(read)),
      cameraHandle_(cameraHandle),
      cameraIndex_(cameraIndex),
      timing_(timing),
      thread_([this] { Run(); }) {}

TemperatureReader::~TemperatureReader() {
    {
        // stop_ is set under the mutex, so a Wait between checking its predicate and sleeping
        // cannot miss it.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool TemperatureReader::Read(float& value) const {
    float read = 0.0f;
    // An empty read function counts as a failed read, as does a non-finite value.
    if (!read_ || read_(cameraHandle_, &read) != 0 || !std::isfinite(read)) return false;
    value = read;
    return true;
}

bool TemperatureReader::Wait(int steps) {
    std::unique_lock lock(mutex_);
    // Example: a step of 100000 µs and 20 steps wait 2 s unless stopped; the predicate makes
    // wait_for return true on stop, hence the negation.
    return !wake_.wait_for(lock, timing_.step * steps, [this] { return stop_; });
}

void TemperatureReader::Run() {
    if (!Wait(timing_.startSteps)) return;
    double sum = 0.0;
    int count = 0;
    float reading = 0.0f;
    // The first readings are taken back to back without waiting, and failed ones are skipped.
    for (int i = 0; i < timing_.firstReadings; ++i) {
        if (Read(reading)) {
            sum += reading;
            ++count;
        }
    }
    // With no successful reading the thread ends for good and GetDrift keeps returning false.
    if (count == 0) {
        YLOG(ERROR) << "Temperature reading failed!";
        return;
    }
    double filtered = sum / count;
    // The model's value is rounded through float before being kept as a double.
    double target = static_cast<float>(model_.Calculate(filtered));
    double previous = target;
    filtered_ = filtered;
    drift_ = target;
    // Release ordering after filtered_ and drift_ are stored, so a caller that sees the flag also
    // sees both values.
    hasReading_.store(true, std::memory_order_release);
    YLOG(DEBUG) << "Camera: " << cameraIndex_ << ", Temperature: " << reading << ", Filtered: " << filtered
                << ", Drift: " << target;
    for (;;) {
        // The drift moves from the previous target to the current one in small steps.
        for (int step = 0; step < timing_.rampSteps; ++step) {
            // Example: previous 2, target 5, rampSteps 300 and step 150 give 3.5. Step 0 yields
            // previous, and target itself is first written at step 0 of the next ramp.
            drift_ = previous + (target - previous) * step / timing_.rampSteps;
            if (!Wait(1)) return;
        }
        if (!Read(reading)) continue;  // the same ramp again
        // Weight 0.1 on the new reading: filtered 40 and reading 50 give 41.
        filtered = 0.1 * reading + 0.9 * filtered;
        filtered_ = filtered;
        previous = target;
        target = static_cast<float>(model_.Calculate(filtered));
        YLOG(DEBUG) << "Camera: " << cameraIndex_ << ", Temperature: " << reading
                    << ", Filtered: " << filtered << ", Drift: " << target;
    }
}
