/*
 * Simulates a QvTarn file transfer carried over registers and word memory. To upload, the host
 * sets a file count, selects each file, writes its description and data words into the staging
 * area, and asks for its CRC; a write start then, after a delay, copies every CRC-checked upload
 * into files_. To read a file back, the host writes a name into the read-name area, starts the
 * read, and fetches data words once the read-start register reads 0. Each register and memory read
 * calls Settle first with the caller's time, so writes and reads complete as time passes rather
 * than on a timer.
 */
#include "FileTransfer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace yoxasim {
namespace {

// Each text area (description, read name) is 64 words, 256 bytes; readName_ is created with the
// same size.
constexpr uint32_t kTextWords = 64;
// Largest accepted file, 64 MiB; a description announcing more is refused.
constexpr uint32_t kMaxFileBytes = 64u << 20;
// The data area's size in words, so Covers accepts any data address inside a file of the largest
// size.
constexpr uint32_t kDataWords = kMaxFileBytes / 4;

// On the wire the bytes b0 b1 b2 b3 of a group travel as the word whose memory bytes are b3 b2 b1 b0.
uint8_t WireByte(uint32_t word, int k) {
    // The shift takes byte k from the top of the word: k = 0 gives bits 31..24, so word 0x41424344
    // yields 0x41, 0x42, 0x43, 0x44 for k = 0..3.
    return static_cast<uint8_t>(word >> (24 - 8 * k));
}

// Stops at the first zero byte, so a text shorter than its area ends at its terminator; with no
// zero, all count * 4 bytes are returned.
std::string WireText(const uint32_t* words, uint32_t count) {
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        for (int k = 0; k < 4; ++k) {
            uint8_t b = WireByte(words[i], k);
            if (b == 0) return text;
            text.push_back(static_cast<char>(b));
        }
    }
    return text;
}

// Lookup table for the reflected polynomial: each entry is its index after eight shift-and-reduce
// steps.
std::array<uint32_t, 256> CrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

}  // namespace

// One table lookup per byte, with no final inversion applied, so Crc32(Crc32(0, a, n), b, m)
// equals the CRC of a followed by b started from 0.
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t length) {
    static const std::array<uint32_t, 256> table = CrcTable();
    for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// An access fits when it starts inside an area and its word count does not run past the area's
// end; comparing against the remaining size avoids the overflow of address + words. A zero-word
// access exactly at an area's end also fits.
bool FileTransfer::Covers(uint32_t address, uint32_t words) {
    auto inside = [&](uint32_t start, uint32_t size) {
        return address >= start && address - start <= size && words <= size - (address - start);
    };
    return inside(fwu::kDescriptionAddress, kTextWords) || inside(fwu::kReadNameAddress, kTextWords) ||
           inside(fwu::kDataAddress, kDataWords);
}

// Only transfer state is dropped; files_ keeps what earlier writes committed.
void FileTransfer::Reset() {
    uploads_.clear();
    currentFile_ = -1;
    fileCrc_ = 0;
    writeState_ = WriteState::kIdle;
    written_ = false;
    readFile_.clear();
    readPending_ = false;
}

// nullptr until a file is selected after the last file count or reset.
FileTransfer::Upload* FileTransfer::Current() {
    if (currentFile_ < 0 || currentFile_ >= static_cast<int>(uploads_.size())) return nullptr;
    return &uploads_[currentFile_];
}

// A write whose duration has passed commits only the uploads marked checked, replacing any file of
// the same destination. written_ then makes the state read 5 and the progress read 1. A pending
// read becomes available once readReady_ has passed.
void FileTransfer::Settle(Clock::time_point now) {
    if (writeState_ == WriteState::kWriting && now - writeStart_ >= writeDuration_) {
        for (Upload& u : uploads_) {
            if (u.checked) files_[u.destination] = u.data;
        }
        writeState_ = WriteState::kIdle;
        written_ = true;
    }
    if (readPending_ && now >= readReady_) readPending_ = false;
}

int32_t FileTransfer::WriteRegister(Behaviour behaviour, uint32_t value, Clock::time_point now) {
    // Settling first commits a write that finished before this call, before uploads_ can be
    // replaced below.
    Settle(now);
    switch (behaviour) {
        case Behaviour::kFwuFileCount:
            // A new count discards all staged uploads and the selection, and clears the finished
            // flag.
            uploads_.assign(value, Upload{});
            currentFile_ = -1;
            written_ = false;
            return 0;
        case Behaviour::kFwuCurrentFile:
            // An index beyond the file count is refused; a valid selection restarts that file's
            // upload from empty.
            if (value >= uploads_.size()) return -3;
            currentFile_ = static_cast<int>(value);
            uploads_[value] = Upload{};
            return 0;
        case Behaviour::kFwuCalculateCrc: {
            // Writing 0 to a trigger register (CRC, start write, read start) is accepted and does
            // nothing.
            if (value == 0) return 0;
            Upload* u = Current();
            if (u == nullptr || u->destination.empty()) return -3;
            // The CRC covers exactly the declared length; only files whose CRC was computed take
            // part in the next write.
            fileCrc_ = Crc32(0, u->data.data(), u->length);
            u->checked = true;
            return 0;
        }
        case Behaviour::kFwuStartWrite: {
            if (value == 0) return 0;
            // A second start while a write runs is refused.
            if (writeState_ == WriteState::kWriting) return -3;
            bool any =
                std::any_of(uploads_.begin(), uploads_.end(), [](const Upload& u) { return u.checked; });
            // With no checked upload, the write fails at once and the state reads 6.
            if (!any) {
                writeState_ = WriteState::kFailed;
                return 0;
            }
            size_t bytes = 0;
            for (const Upload& u : uploads_) bytes += u.length;
            writeState_ = WriteState::kWriting;
            written_ = false;
            writeStart_ = now;
            // Flash writing takes its time: long enough for progress to be seen, short for tests.
            writeDuration_ = std::chrono::milliseconds(300 + bytes / 16384);
            return 0;
        }
        case Behaviour::kFwuReadStart: {
            if (value == 0) return 0;
            // The name runs up to the area's first zero byte; an unknown name reads as an empty
            // file, not as an error.
            std::string name = WireText(readName_.data(), kTextWords);
            auto it = files_.find(name);
            readFile_ = it == files_.end() ? std::vector<uint8_t>{} : it->second;
            readPending_ = true;
            // Until 20 ms have passed, data reads fail, the length reads 0 and the read-start
            // register reads 1.
            readReady_ = now + std::chrono::milliseconds(20);
            return 0;
        }
        default:
            return -3;
    }
}

int32_t FileTransfer::ReadRegister(Behaviour behaviour, Clock::time_point now, uint32_t* bits) {
    Settle(now);
    switch (behaviour) {
        case Behaviour::kFwuFileCrc:
            *bits = fileCrc_;
            return 0;
        case Behaviour::kFwuProgress: {
            float progress = 0.0f;
            if (written_) progress = 1.0f;
            if (writeState_ == WriteState::kWriting) {
                // Elapsed fraction of the write; Settle has already ended any write past its
                // duration, so the value stays below 1 here. Example: 182 ms into a 364 ms write
                // gives 0.5.
                progress = static_cast<float>(std::chrono::duration<double>(now - writeStart_) /
                                              std::chrono::duration<double>(writeDuration_));
            }
            // The float's bit pattern is returned as the register bits.
            std::memcpy(bits, &progress, 4);
            return 0;
        }
        case Behaviour::kFwuState:
            // 0 while writing (or idle), 5 when finished, 6 when there was no checked file to write.
            *bits = written_ ? 5 : writeState_ == WriteState::kFailed ? 6 : 0;
            return 0;
        case Behaviour::kFwuReadStart:
            *bits = readPending_ ? 1 : 0;
            return 0;
        case Behaviour::kFwuReadLength:
            *bits = readPending_ ? 0 : static_cast<uint32_t>(readFile_.size());
            return 0;
        default:
            *bits = 0;
            return 0;
    }
}

int32_t FileTransfer::WriteMemory(uint32_t address, const uint32_t* words, uint32_t count) {
    // The checks assume the description area lies below the read-name area, which lies below the
    // data area.
    if (address >= fwu::kDataAddress) {
        Upload* u = Current();
        if (u == nullptr || u->destination.empty()) return -3;
        size_t first = static_cast<size_t>(address - fwu::kDataAddress) * 4;
        // Writes may reach only the last whole word of the declared length: a 10-byte file takes
        // up to 12 bytes, three words, and the byte check below drops bytes 10 and 11.
        if (first + count * 4 > (u->length + 3) / 4 * 4) return -3;
        for (uint32_t i = 0; i < count; ++i) {
            for (int k = 0; k < 4; ++k) {
                size_t at = first + i * 4 + k;
                if (at < u->length) u->data[at] = WireByte(words[i], k);
            }
        }
        return 0;
    }
    if (address >= fwu::kReadNameAddress) {
        std::copy(words, words + count, readName_.begin() + (address - fwu::kReadNameAddress));
        return 0;
    }
    // A file description, "destination;length;crc" with both numbers in hexadecimal.
    Upload* u = Current();
    // A description must be written in one call starting at the area's base.
    if (u == nullptr || address != fwu::kDescriptionAddress) return -3;
    std::string text = WireText(words, count);
    size_t first = text.find(';');
    size_t second = first == std::string::npos ? first : text.find(';', first + 1);
    unsigned long length = 0;
    // The destination must be non-empty and both separators present; only the length field is
    // parsed here.
    if (first == 0 || second == std::string::npos ||
        std::sscanf(text.c_str() + first + 1, "%lx", &length) != 1 || length > kMaxFileBytes) {
        return -3;
    }
    u->destination = text.substr(0, first);
    u->length = static_cast<uint32_t>(length);
    // Data starts zeroed, so bytes that are never written count as zero in the CRC and in the
    // stored file.
    u->data.assign(u->length, 0);
    // Describing a file again requires a new CRC before it can be written.
    u->checked = false;
    return 0;
}

int32_t FileTransfer::ReadMemory(uint32_t address, uint32_t* words, uint32_t count, Clock::time_point now) {
    Settle(now);
    // Below the data area lie the text areas; only the read name can be read back.
    if (address < fwu::kDataAddress) {
        const bool description = address < fwu::kReadNameAddress;
        if (description) return -3;  // the staging area keeps descriptions to itself
        std::copy_n(readName_.begin() + (address - fwu::kReadNameAddress), count, words);
        return 0;
    }
    // Data stays unavailable until the delay set by the read start has passed.
    if (readPending_) return -3;
    size_t first = static_cast<size_t>(address - fwu::kDataAddress) * 4;
    // The file is read in whole 512-byte blocks; the last one is padded with zeros.
    if (first + count * 4 > (readFile_.size() + 511) / 512 * 512) return -3;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t word = 0;
        for (int k = 0; k < 4; ++k) {
            size_t at = first + i * 4 + k;
            uint8_t b = at < readFile_.size() ? readFile_[at] : 0;
            // Byte 0 goes to the top of the word, the inverse of WireByte.
            word |= static_cast<uint32_t>(b) << (24 - 8 * k);
        }
        words[i] = word;
    }
    return 0;
}

}  // namespace yoxasim

namespace yoxasim {

// Only a running write can be aborted. It ends in state 6, and with every checked mark cleared
// neither Settle nor a later start commits the staged files without new CRCs.
void FileTransfer::AbortWrite() {
    if (writeState_ != WriteState::kWriting) return;
    writeState_ = WriteState::kFailed;
    for (Upload& u : uploads_) u.checked = false;
}

}  // namespace yoxasim
