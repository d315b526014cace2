// Sensor registers and memory areas of the QvTarn file transfer protocol. Register numbers are those
// passed to the transport's register functions; memory addresses count 32-bit words.
#pragma once

#include <cstdint>

namespace fwu {
constexpr int32_t FWU_START_WRITE = 0x8000040;        // write 1: write the transferred files into flash
constexpr int32_t NUMBER_OF_FILES = 0x8000041;        // number of files that follow
constexpr int32_t CURRENT_FILE_NUMBER = 0x8000042;    // index of the file being sent
constexpr int32_t FWU_FILE_CRC = 0x8000043;           // read: CRC the sensor computed over the current file
constexpr int32_t FWU_CALCULATE_CRC = 0x8000044;      // write 1: compute the current file's CRC
constexpr int32_t FWU_PROGRESS = 0x8000045;           // read float: writing progress, 0 to 1
constexpr int32_t FWU_STATE = 0x8000046;              // read: writing state
constexpr int32_t FWU_REBOOT = 0x8000047;             // write 1: reboot
constexpr uint32_t FWU_FILE_DESCRIPTION = 0x8000080;  // memory: "destination;length;crc"
constexpr uint32_t FWU_FILE_DATA = 0x8004000;         // memory: content, word offset added

// Writing states of FWU_STATE.
constexpr uint32_t kStateWriting = 0;
constexpr uint32_t kStateWriteFailed = 1;
constexpr uint32_t kStateDeletionFailed = 2;
constexpr uint32_t kStatePartitionTooSmall = 3;
constexpr uint32_t kStateReadbackFailed = 4;
constexpr uint32_t kStateFinished = 5;
constexpr uint32_t kStateReadingFileFailed = 6;
}  // namespace fwu

// The reboot register of every family.
constexpr int32_t REG_REBOOT = 322;
