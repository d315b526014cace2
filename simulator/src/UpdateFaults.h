// What a firmware update can meet on a real sensor, provoked on purpose: count-limited register and
// memory faults, a wrong CRC, forced writing states, an ignored reboot and a link that drops after a
// number of data chunks or once writing started. The device consults it under its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Registers.h"

namespace yoxasim {

// A file written to this destination holds the firmware text the sensor runs after its next boot.
constexpr const char* kFirmwareVersionFile = "/etc/fw_version";

class UpdateFaults {
public:
    // Named faults of yoxasimFirmwareFault; false for an unknown name or value.
    bool Set(const std::string& fault, int value);
    // The next count reads or writes of the register answer status.
    void SetRegisterFault(int32_t reg, int32_t status, int count);
    // The next count data chunk writes of the file transfer answer status.
    void SetMemoryFault(int32_t status, int count);

    // The status a register access answers instead, or 0; counts the access.
    int32_t TakeRegisterFault(int32_t reg);
    int32_t TakeMemoryFault();
    // Alters what a file transfer register reads.
    void AdjustRead(Behaviour behaviour, uint32_t* bits);
    // True when the sensor ignores this reboot request.
    bool IgnoreReboot();
    // True when the link drops with this data chunk.
    bool DropWithChunk();
    bool DropWhenWriting() const { return dropWhileWriting_; }
    // True when a write started now must not reach the file system (a failed or stuck writing state).
    bool WriteMustFail() const { return forcedState_.has_value() && *forcedState_ != 5; }
    void Clear() { *this = UpdateFaults(); }

private:
    struct Counted {
        int32_t status = 0;
        int count = 0;
    };
    static int32_t Take(Counted& fault);

    std::map<int32_t, Counted> registers_;
    Counted memory_;
    int wrongCrc_ = 0;
    std::optional<uint32_t> forcedState_;
    int ignoredReboots_ = 0;
    int dropAfterChunks_ = -1;
    int chunks_ = 0;
    bool dropWhileWriting_ = false;
};

}  // namespace yoxasim
