/*
 * Scripts storage faults for the simulated sensor and builds byte images for its storage.
 * FailMemory, DropAfterWrites and FailRegister arm faults; OnMemory and OnRegister are asked on
 * each access and use them up, and OnMemory also counts reads and writes. TrueCalibrationImage
 * lays out a calibration's X polynomials and HostZPolynomial's Z polynomials, and UserFlashRecord
 * frames a payload; both write integers and doubles low byte first.
 */
#include "StorageFaults.h"

#include <cstring>

namespace yoxasim {

// A pending drop is checked first: DropAfterWrites(2) lets two writes pass and drops the third,
// then disarms, and the dropped write uses up no memory fault.
StorageFaults::Verdict StorageFaults::OnMemory(bool write) {
    (write ? writes_ : reads_)++;
    if (write && dropAfter_ >= 0) {
        if (dropAfter_ == 0) {
            dropAfter_ = -1;
            return Verdict::kDrop;
        }
        --dropAfter_;
    }
    // Slot 1 holds writes, slot 0 reads: FailMemory(true, 1, 2, s) passes one write, then fails
    // the next two.
    Pending& p = memoryFault_[write ? 1 : 0];
    if (p.count > 0) {
        if (p.after > 0) {
            --p.after;
        } else {
            --p.count;
            return Verdict::kFail;
        }
    }
    return Verdict::kPass;
}

bool StorageFaults::OnRegister(int32_t reg, int32_t* status) {
    auto it = registerFaults_.find(reg);
    if (it == registerFaults_.end()) return false;
    *status = it->second.second;
    if (--it->second.first <= 0) registerFaults_.erase(it);
    return true;
}

void StorageFaults::FailMemory(bool write, int after, int count, int32_t status) {
    memoryFault_[write ? 1 : 0] = {after, count};
    memoryStatus_ = status;
}

void StorageFaults::FailRegister(int32_t reg, int count, int32_t status) {
    if (count <= 0) {
        registerFaults_.erase(reg);
    } else {
        registerFaults_[reg] = {count, status};
    }
}

void StorageFaults::DropAfterWrites(int writes) {
    dropAfter_ = writes;
}

namespace {

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void PutDouble(std::vector<uint8_t>& out, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(bits >> (8 * k)));
}

}  // namespace

std::vector<uint8_t> TrueCalibrationImage(const TrueCalibration& cal, int sensorType,
                                          const std::string& serial) {
    const char tag[9] = {'@', 'Q', 'V', '&', 'R', 'Z', 'T', '#', 0};
    std::vector<uint8_t> out(tag, tag + 9);
    Put32(out, 3);
    Put32(out, static_cast<uint32_t>(sensorType));
    // Written 2026-01-02 03:04:05 UTC: seconds, minutes, hours, day, month 0-11, years since 1900,
    // weekday, day of year, daylight saving.
    for (int32_t v : {5, 4, 3, 2, 0, 126, 5, 1, 0}) Put32(out, static_cast<uint32_t>(v));
    double c[3];
    Put32(out, 3);
    for (int row = 0; row < cal.rows; ++row) {
        cal.XPolynomial(row, c);
        for (double v : c) PutDouble(out, v);
    }
    Put32(out, 3);
    for (int column = 0; column < 2048; ++column) {
        cal.HostZPolynomial(column, c);
        for (double v : c) PutDouble(out, v);
    }
    out.insert(out.end(), serial.begin(), serial.end());
    out.push_back(0);
    return out;
}

std::vector<uint8_t> UserFlashRecord(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out;
    // Rounds the payload plus the 8-byte header up to 512: a 600-byte payload gives 1024 bytes,
    // and the second word says 416 of them are zero padding.
    const uint32_t total = static_cast<uint32_t>((payload.size() + 8 + 511) / 512 * 512);
    Put32(out, static_cast<uint32_t>(payload.size()));
    Put32(out, static_cast<uint32_t>(total - 8 - payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    out.resize(total, 0);
    return out;
}

}  // namespace yoxasim
