// The self test's instruments of a simulated sensor: a test pattern that does not come up, and the
// times of the register writes (to show the pauses a host keeps between them).
#include "Device.h"

namespace yoxasim {

void Device::WithholdTestPattern(int count) {
    std::lock_guard lock(mutex_);
    withheldPatterns_ = count < 0 ? 0 : count;
}

void Device::KeepRegisterLog(bool keep) {
    std::lock_guard lock(mutex_);
    keepLog_ = keep;
}

std::vector<double> Device::RegisterLogTimes() {
    std::lock_guard lock(mutex_);
    std::vector<double> seconds;
    seconds.reserve(logTimes_.size());
    for (Clock::time_point t : logTimes_)
        seconds.push_back(std::chrono::duration<double>(t - logStart_).count());
    return seconds;
}

// Called with the lock held. Each start decides anew, so the pattern is back with the next acquisition
// once the count is spent.
void Device::WithholdPatternOnStart() {
    const bool withhold = TestPatternOn() && withheldPatterns_ > 0;
    if (withhold) --withheldPatterns_;
    if (withhold != patternWithheld_) {
        patternWithheld_ = withhold;
        settingsChanged_ = true;
    }
}

}  // namespace yoxasim
