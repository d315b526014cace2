/*
 * Keeps the firmware-update faults that the device consults. Each query uses up one count of a
 * fault and reports its status or effect, so a fault fires a set number of times and then ends.
 * Set maps named faults and their values onto these counters, and Clear restores the defaults.
 */
#include "UpdateFaults.h"

namespace yoxasim {

bool UpdateFaults::Set(const std::string& fault, int value) {
    if (fault == "wrong_crc" && value >= 0) {
        wrongCrc_ = value;
    } else if (fault == "state") {
        // A negative value gives the state back to the sensor.
        if (value < 0) {
            forcedState_.reset();
        } else {
            forcedState_ = static_cast<uint32_t>(value);
        }
    } else if (fault == "ignore_reboot" && value >= 0) {
        ignoredReboots_ = value;
    } else if (fault == "drop_after_chunks") {
        // A negative value disarms the drop. The chunk count restarts with every new setting.
        dropAfterChunks_ = value < 0 ? -1 : value;
        chunks_ = 0;
    } else if (fault == "drop_while_writing" && value >= 0) {
        dropWhileWriting_ = value != 0;
    } else if (fault == "clear") {
        Clear();
    } else {
        return false;
    }
    return true;
}

void UpdateFaults::SetRegisterFault(int32_t reg, int32_t status, int count) {
    // A zero status or a count of zero or less removes the fault instead of storing it.
    if (status == 0 || count <= 0) {
        registers_.erase(reg);
    } else {
        registers_[reg] = {status, count};
    }
}

void UpdateFaults::SetMemoryFault(int32_t status, int count) {
    memory_ = status == 0 || count <= 0 ? Counted{} : Counted{status, count};
}

int32_t UpdateFaults::Take(Counted& fault) {
    if (fault.count <= 0) return 0;
    --fault.count;
    return fault.status;
}

int32_t UpdateFaults::TakeRegisterFault(int32_t reg) {
    auto it = registers_.find(reg);
    if (it == registers_.end()) return 0;
    int32_t status = Take(it->second);
    // Used-up entries are erased, so the map holds only armed faults.
    if (it->second.count <= 0) registers_.erase(it);
    return status;
}

int32_t UpdateFaults::TakeMemoryFault() {
    return Take(memory_);
}

void UpdateFaults::AdjustRead(Behaviour behaviour, uint32_t* bits) {
    if (behaviour == Behaviour::kFwuFileCrc && wrongCrc_ > 0) {
        --wrongCrc_;
        *bits ^= 0x00010000u;
    }
    if (behaviour == Behaviour::kFwuState && forcedState_) *bits = *forcedState_;
}

bool UpdateFaults::IgnoreReboot() {
    if (ignoredReboots_ <= 0) return false;
    --ignoredReboots_;
    return true;
}

// With a value of 2, the first two chunks pass, the third drops the link, and the fault then
// disarms itself.
bool UpdateFaults::DropWithChunk() {
    if (dropAfterChunks_ < 0) return false;
    if (chunks_++ < dropAfterChunks_) return false;
    dropAfterChunks_ = -1;
    return true;
}

}  // namespace yoxasim
