// Checksums of the firmware file transfer.
#pragma once

#include <cstddef>
#include <cstdint>

// The reflected CRC-32 of polynomial 0x04C11DB7, continued from crc and without final inversion; the
// sensor starts it at 0 ("123456789" gives 0x2DFD2D88). Table-driven, eight bytes per step.
uint32_t yoxa_crc32(uint32_t crc, const unsigned char* data, size_t length);

// CRC-16/ARC: polynomial 0x8005, initial 0, input and output reflected, no final XOR ("123456789"
// gives 0xBB3D).
uint16_t yoxa_crc16(const unsigned char* data, size_t length);
