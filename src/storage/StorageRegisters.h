// Registers and memory areas of the sensor's user data storage.
#pragma once

#include <cstdint>

namespace storage_registers {

// Memory-mapped user flash (QVSkarvel, QVCAM_V2); addresses count 32-bit words.
constexpr uint32_t USER_FLASH_ADDRESS = 200000;
// Writing the record's total length makes the sensor commit what it received to flash.
constexpr int32_t USER_FLASH_COMMIT = 20004;

// File transfer protocol of the QvTarn family.
constexpr int32_t FWU_START_WRITE = 0x8000040;
constexpr int32_t NUMBER_OF_FILES = 0x8000041;
constexpr int32_t CURRENT_FILE_NUMBER = 0x8000042;
constexpr int32_t FWU_FILE_CRC = 0x8000043;
constexpr int32_t FWU_CALCULATE_CRC = 0x8000044;
constexpr int32_t FWU_PROGRESS = 0x8000045;
constexpr int32_t FWU_STATE = 0x8000046;
constexpr int32_t FWU_FILEREAD_START = 0x8000048;
constexpr int32_t FWU_FILEREAD_FILE_LENGTH = 0x8000049;
constexpr uint32_t FWU_FILE_DESCRIPTION = 0x8000080;
constexpr uint32_t FWU_FILEREAD_FILENAME = 0x8000100;
constexpr uint32_t FWU_FILE_DATA = 0x8004000;

// States of FWU_STATE during an upload.
constexpr uint32_t FWU_STATE_BUSY = 0;
constexpr uint32_t FWU_STATE_DONE = 5;

}  // namespace storage_registers
