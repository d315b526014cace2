// The firmware update side of a simulated sensor: its faults, the file system as written, and booting
// an installed firmware.
#include <algorithm>

#include "Device.h"

namespace yoxasim {

bool Device::SetUpdateFault(const std::string& fault, int value) {
    std::lock_guard lock(mutex_);
    return updateFaults_.Set(fault, value);
}

void Device::SetRegisterFaultCount(int32_t reg, int32_t status, int count) {
    std::lock_guard lock(mutex_);
    updateFaults_.SetRegisterFault(reg, status, count);
}

void Device::SetMemoryFaultCount(int32_t status, int count) {
    std::lock_guard lock(mutex_);
    updateFaults_.SetMemoryFault(status, count);
}

bool Device::ReadFile(const std::string& path, std::vector<uint8_t>* content) {
    std::lock_guard lock(mutex_);
    // Writing that finished by now has reached the file system.
    uint32_t state = 0;
    transfer_.ReadRegister(Behaviour::kFwuState, Clock::now(), &state);
    auto it = transfer_.files().find(path);
    if (it == transfer_.files().end()) return false;
    *content = it->second;
    return true;
}

void Device::BootInstalledFirmware() {
    uint32_t state = 0;
    transfer_.ReadRegister(Behaviour::kFwuState, Clock::now(), &state);
    auto it = transfer_.files().find(kFirmwareVersionFile);
    if (it == transfer_.files().end() || it->second.empty()) return;
    // The version registers hold twelve characters.
    std::string text(it->second.begin(), it->second.begin() + std::min<size_t>(it->second.size(), 12));
    if (text == firmwareText_) return;
    firmwareText_ = text;
    firmware_ = FirmwareCode(firmwareText_);
    env_.Log("camera %d: boots firmware \"%s\"", handle_, firmwareText_.c_str());
}

}  // namespace yoxasim
