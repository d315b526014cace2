// What tests need to see and provoke around the user data storage: counted memory accesses, memory
// and register faults limited to a number of calls, a link drop after a number of memory writes, and
// the sensor's true calibration image placed in its storage.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "Optics.h"
#include "WorldConfig.h"

namespace yoxasim {

class StorageFaults {
public:
    enum class Verdict { kPass, kFail, kDrop };

    // Called for every memory call that reaches a reachable sensor; kFail answers status().
    Verdict OnMemory(bool write);
    // Called for every register access; true with *status when this access fails.
    bool OnRegister(int32_t reg, int32_t* status);

    void FailMemory(bool write, int after, int count, int32_t status);
    void FailRegister(int32_t reg, int count, int32_t status);
    void DropAfterWrites(int writes);
    int32_t status() const { return memoryStatus_; }
    void Counts(uint64_t* reads, uint64_t* writes) const {
        *reads = reads_;
        *writes = writes_;
    }

private:
    struct Pending {
        int after = 0;
        int count = 0;
    };
    uint64_t reads_ = 0, writes_ = 0;
    Pending memoryFault_[2];
    int32_t memoryStatus_ = -1;
    int dropAfter_ = -1;
    std::map<int32_t, std::pair<int, int32_t>> registerFaults_;
};

// The calibration image (version 3) of the sensor's true calibration: sensor type, the X polynomials
// of its rows, the Z polynomials of its 2048 columns, and its serial number.
std::vector<uint8_t> TrueCalibrationImage(const TrueCalibration& cal, int sensorType,
                                          const std::string& serial);
// The image as the content of the memory-mapped user flash: length and padding header first.
std::vector<uint8_t> UserFlashRecord(const std::vector<uint8_t>& payload);

}  // namespace yoxasim
