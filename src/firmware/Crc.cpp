/*
 * Computes the two firmware-transfer checksums from lookup tables built at compile time. The
 * CRC-32 uses eight tables so that one step folds eight input bytes; the CRC-16 uses one table and
 * goes byte by byte.
 */
#include "firmware/Crc.h"

#include <array>
#include <cstring>

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// Table k advances the CRC over a byte followed by k zero bytes, so that eight input bytes are folded in
// with eight independent lookups.
constexpr Tables MakeCrc32Tables() {
    Tables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n) {
        // Entry n of table k is entry n of table k-1 advanced over one more zero byte.
        for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    }
    return t;
}

constexpr Tables kCrc32 = MakeCrc32Tables();

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
    std::array<uint16_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xA001u ^ (c >> 1) : c >> 1;
        t[n] = static_cast<uint16_t>(c);
    }
    return t;
}

constexpr std::array<uint16_t, 256> kCrc16 = MakeCrc16Table();

}  // namespace

uint32_t yoxa_crc32(uint32_t crc, const unsigned char* data, size_t length) {
    // A null buffer returns crc unchanged, so a chain of calls can continue.
    if (data == nullptr) return crc;
    // lo holds bytes 0..3 in order only on a little-endian host.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the eight-byte step reads little-endian words");
    while (length >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, data, 4);
        std::memcpy(&hi, data + 4, 4);
        // In the reflected form the register lines up with the first four bytes.
        lo ^= crc;
        // Byte 0 is followed by seven more bytes and so uses table 7; byte 7 uses table 0.
        crc = kCrc32[7][lo & 0xFF] ^ kCrc32[6][(lo >> 8) & 0xFF] ^ kCrc32[5][(lo >> 16) & 0xFF] ^
              kCrc32[4][lo >> 24] ^ kCrc32[3][hi & 0xFF] ^ kCrc32[2][(hi >> 8) & 0xFF] ^
              kCrc32[1][(hi >> 16) & 0xFF] ^ kCrc32[0][hi >> 24];
        data += 8;
        length -= 8;
    }
    while (length-- > 0) crc = kCrc32[0][(crc ^ *data++) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint16_t yoxa_crc16(const unsigned char* data, size_t length) {
    uint16_t crc = 0;
    if (data == nullptr) return crc;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>(kCrc16[(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}
