/*
 * Simulates one networked sensor for the host-side calls: link handling, registers, memory
 * windows, frame acquisition and firmware programming all act on one Device. It keeps its state
 * behind mutex_: register values in values_, seeded from the register table, plus an identity
 * block, user flash or a sensor file store, imager and dynamic-point tables, and a frame stream.
 * Most host calls first settle pending restarts and check reachability, returning -4 when the
 * sensor cannot be reached. Injected faults are checked before the normal path. Successful
 * register writes set settingsChanged_, and Frames() rebuilds the stream's settings from the
 * registers only then. A reboot drops the link and reruns PowerOn, which resets the registers
 * while user flash keeps its content.
 */
#include "Device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace yoxasim {
namespace {

// Identity block: word addresses 128..255, served read-only by ReadMemory from identity_.
constexpr uint32_t kIdentityAddress = 128;
constexpr uint32_t kIdentityWords = 128;
// Text fields inside the identity block, each 8 words (32 characters): model at word 26, device
// version at 34 and serial at 54 of identity_.
constexpr uint32_t kModelAddress = 154;
constexpr uint32_t kDeviceVersionAddress = 162;
constexpr uint32_t kSerialAddress = 182;
// User flash window: word addresses 200000 up to 200000 + 51200, one word per address, backed by
// userFlash_ on the families other than kTarn.
constexpr uint32_t kFlashAddress = 200000;
constexpr uint32_t kFlashWords = 204800 / 4;
// ReadMemory and WriteMemory reject longer transfers with -3.
constexpr uint32_t kMaxWordsPerCall = 128;

constexpr int32_t kRegWidth = 2, kRegHeight = 3, kRegOffsetX = 4, kRegOffsetY = 5;
constexpr int32_t kRegImagerAddress = 54;
constexpr int32_t kRegSelfTest = 386;
constexpr int32_t kRegRamType = 416;
constexpr int32_t kRegRestart = 20113;
constexpr int32_t kRegPulseWidthFloat = 20092;
constexpr int32_t kRegReferenceRows = 20036;
constexpr int32_t kRegPointIndex = 20480;
constexpr int32_t kRegPointLocation = 20481, kRegPointHeight = 20484, kRegPointOffset = 20485;
constexpr int32_t kRegPointPulseWidth = 20486, kRegPointThreshold = 20487;
constexpr uint16_t kImagerModeRegister = 114;
constexpr uint16_t kImagerModeNormal = 3968;
constexpr uint16_t kImagerTestPattern = 0x2000;  // 3968 | 0x2000 = 12160
constexpr int32_t kRegPeakEnable = 30005;
// Upper bound on how long PendingImages, NextImage and BufferEmpty block when asked to wait.
constexpr auto kWaitLimit = std::chrono::seconds(1);

// FirmwareProgress reports 100 once this much time has passed since FirmwareProgram.
constexpr auto kProgramTime = std::chrono::seconds(2);

// Registers hold floats as their raw bit pattern in a uint32_t; memcpy reinterprets the bits in
// both directions without changing them.
uint32_t FloatBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

float BitsFloat(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Four characters per word, lowest byte first, zero-filled.
void PackText(const std::string& text, uint32_t* words, size_t count) {
    // Bits are ORed in, so the target words must start at zero; text longer than count * 4
    // characters is cut, e.g. count 8 keeps 32 characters.
    for (size_t i = 0; i < count * 4; ++i) {
        uint8_t c = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
        words[i / 4] |= static_cast<uint32_t>(c) << (8 * (i % 4));
    }
}

// Registers whose reads are answered by the file transfer state rather than values_; ReadRegister
// and Peek branch on this.
bool IsTransferRead(Behaviour b) {
    return b == Behaviour::kFwuFileCrc || b == Behaviour::kFwuProgress || b == Behaviour::kFwuState ||
           b == Behaviour::kFwuReadStart || b == Behaviour::kFwuReadLength;
}

// Host addresses only: no network, broadcast, loopback, multicast or reserved address.
bool IsHostAddress(uint32_t address, uint32_t mask) {
    uint32_t host = ~mask;
    bool contiguous = (host & (host + 1)) == 0;
    if (!contiguous || mask == 0 || host < 3) return false;
    uint32_t first = address >> 24;
    if (first == 0 || first == 127 || first >= 224) return false;
    return (address & host) != 0 && (address & host) != host;
}

}  // namespace

Device::Device(SensorConfig config, int32_t handle, Environment& env)
    : config_(std::move(config)),
      handle_(handle),
      family_(FamilyOf(config_.model)),
      firmware_(FirmwareCode(config_.firmware)),
      absent_(config_.absentRegisters.begin(), config_.absentRegisters.end()),
      env_(env),
      ip_(config_.ip),
      mask_(config_.mask),
      firmwareText_(config_.firmware),
      stream_(config_) {
    // Each field sits at its address minus the block start, e.g. the model at 154 - 128 = word 26
    // of identity_.
    PackText(config_.model, &identity_[kModelAddress - kIdentityAddress], 8);
    PackText(config_.deviceVersion, &identity_[kDeviceVersionAddress - kIdentityAddress], 8);
    PackText(config_.serial, &identity_[kSerialAddress - kIdentityAddress], 8);
    // Flash keeps its content over reboots; erased flash reads as all ones.
    std::vector<uint8_t> flashData = config_.userFlashData;
    // Without explicit user flash content, a configured calibration is put there: raw for kTarn,
    // wrapped as a user flash record for the others.
    if (flashData.empty() && config_.calibrationInFlash != 0) {
        std::vector<uint8_t> image =
            TrueCalibrationImage(stream_.model().calibration, config_.calibrationInFlash, config_.serial);
        flashData = family_ == Family::kTarn ? image : UserFlashRecord(image);
    }
    if (family_ == Family::kTarn) {
        // kTarn keeps its flash as a file in the transfer store; the other families map it into
        // the memory window.
        if (!flashData.empty()) transfer_.files()["/mnt/flashfs/sensor_data"] = flashData;
    } else {
        userFlash_.assign(kFlashWords, 0xFFFFFFFFu);
        // Data beyond the 204800-byte window is dropped; the rest of the window keeps the erased
        // value.
        size_t n = std::min(flashData.size(), size_t{kFlashWords} * 4);
        if (n > 0) std::memcpy(userFlash_.data(), flashData.data(), n);
    }
    // The constructor ends by powering on now, so bootTime_ and the register values are valid from
    // the start.
    PowerOn(Clock::now());
}

void Device::PowerOn(Clock::time_point at) {
    values_.clear();
    int rows = 0;
    const RegisterEntry* table = RegisterTable(&rows);
    for (int r = 0; r < rows; ++r) {
        const RegisterEntry& entry = table[r];
        for (int k = 0; k < entry.count; ++k) {
            int32_t reg = entry.number + k * entry.stride;
            // A register number can be listed by several table entries; only the entry that
            // Entry() resolves for this family and firmware seeds it, and absent registers are
            // skipped.
            if (Entry(reg) != &entry) continue;
            values_[reg] = entry.type == RegType::kFloat ? FloatBits(static_cast<float>(entry.initial))
                                                         : static_cast<uint32_t>(entry.initial);
        }
    }
    // Width and height start at the largest window; the RAM type is only set where this model has
    // that register.
    values_[kRegWidth] = static_cast<uint32_t>(config_.maxWidth);
    values_[kRegHeight] = static_cast<uint32_t>(config_.maxHeight);
    if (values_.count(kRegRamType)) values_[kRegRamType] = config_.ramType;
    // Everything below is volatile state: imager, dynamic points, pending restart, transfers and
    // buffered frames are lost on each power-on, while userFlash_ and the register log are not
    // touched.
    imager_.fill(0);
    imager_[kImagerModeRegister] = kImagerModeNormal;
    points_ = {};
    restarting_ = false;
    transfer_.Reset();
    stream_.Discard();
    // Forces the next Frames() call to rebuild the stream settings from the fresh register values.
    settingsChanged_ = true;
    programming_ = false;
    // Temperature warm-up counts from this moment; after a reboot it is the end of the reboot
    // time.
    bootTime_ = at;
}

const RegisterEntry* Device::Entry(int32_t reg) const {
    // Registers listed as absent in the config hide table entries, so the caller sees them as
    // unknown (-3 from register access, false from Peek).
    if (absent_.count(reg)) return nullptr;
    return FindRegister(reg, family_, firmware_);
}

uint32_t Device::Value(int32_t reg) const {
    auto it = values_.find(reg);
    return it == values_.end() ? 0 : it->second;
}

float Device::FloatValue(int32_t reg, float absent) const {
    auto it = values_.find(reg);
    return it == values_.end() ? absent : BitsFloat(it->second);
}

void Device::Settle(Clock::time_point now) {
    // A restart is completed lazily: the first register access at or after restartDone_ clears the
    // restart register and publishes the configured self-test result.
    if (restarting_ && now >= restartDone_) {
        restarting_ = false;
        values_[kRegRestart] = 0;
        values_[kRegSelfTest] = config_.selfTestResult;
    }
}

// ---- link ----

bool Device::Rediscover() {
    std::lock_guard lock(mutex_);
    // Clears lost_ only when Present() reports the sensor at this moment; the link must be
    // rediscovered before calls succeed again.
    if (!Present(Clock::now())) return false;
    lost_ = false;
    return true;
}

bool Device::IsOpen() {
    std::lock_guard lock(mutex_);
    return open_ && !lost_;
}

int32_t Device::GetInfo(uint8_t* info) {
    std::lock_guard lock(mutex_);
    // Fills a 128-byte record: model at 0, serial at 32, firmware at 64, device version at 80,
    // then handle, IP and mask as 4-byte values in host byte order at 100, 104, 108 and the 6-byte
    // MAC at 112.
    if (lost_ || !Present(Clock::now())) return -4;
    std::memset(info, 0, 128);
    auto put = [&](size_t at, const std::string& text, size_t size) {
        // At most size - 1 characters are copied into the zeroed record, so each text field keeps
        // a terminating zero.
        std::memcpy(info + at, text.data(), std::min(text.size(), size - 1));
    };
    put(0, config_.model, 32);
    put(32, config_.serial, 32);
    put(64, firmwareText_, 16);
    put(80, config_.deviceVersion, 16);
    std::memcpy(info + 100, &handle_, 4);
    std::memcpy(info + 104, &ip_, 4);
    std::memcpy(info + 108, &mask_, 4);
    std::memcpy(info + 112, config_.mac.data(), 6);
    return 0;
}

int32_t Device::SetIp(uint32_t address, uint32_t mask) {
    std::lock_guard lock(mutex_);
    if (lost_ || !Present(Clock::now())) return -4;
    // Invalid host/mask pairs return -3 and leave the previous address unchanged.
    if (!IsHostAddress(address, mask)) return -3;
    ip_ = address;
    mask_ = mask;
    // Logged most significant byte first, e.g. 0xC0A80002 prints as 192.168.0.2.
    env_.Log("camera %d: address %u.%u.%u.%u", handle_, address >> 24, address >> 16 & 0xFF,
             address >> 8 & 0xFF, address & 0xFF);
    return 0;
}

int32_t Device::Open(YoxaConnectionLostCallback onLost) {
    std::lock_guard lock(mutex_);
    if (lost_ || !Present(Clock::now())) return -4;
    // Opening again from the same host just takes the new callback.
    open_ = true;
    onLost_ = onLost;
    // Unless keepLog_ is set, each open starts a fresh register write log and log clock.
    if (!keepLog_) {
        log_.clear();
        logTimes_.clear();
        logStart_ = Clock::now();
    }
    env_.Log("camera %d: open", handle_);
    return 0;
}

int32_t Device::Close() {
    std::lock_guard lock(mutex_);
    if (lost_ || !Present(Clock::now())) return -4;
    // Closing when not open returns -1 and changes nothing.
    if (!open_) return -1;
    open_ = false;
    onLost_ = nullptr;
    stream_.Discard();
    env_.Log("camera %d: closed", handle_);
    return 0;
}

// Unlike Close, this does not check the link and never fails; it only forgets the host's session
// and buffered frames.
void Device::Release() {
    std::lock_guard lock(mutex_);
    open_ = false;
    onLost_ = nullptr;
    stream_.Discard();
}

void Device::DropLink() {
    std::lock_guard lock(mutex_);
    DropLinkLocked();
}

void Device::DropLinkLocked() {
    // The callback is posted only on the transition from an open, working link, so a second drop
    // while already lost posts nothing.
    if (open_ && !lost_) env_.notifier().Post(onLost_, handle_);
    env_.Log("camera %d: link lost", handle_);
    lost_ = true;
    open_ = false;
    onLost_ = nullptr;
    stream_.Discard();
}

void Device::RebootLocked(Clock::time_point now) {
    DropLinkLocked();
    // The sensor counts as booted only once the reboot time has passed; PowerOn takes that instant
    // as its boot time.
    rebootUntil_ = now + std::chrono::milliseconds(config_.rebootMs);
    BootInstalledFirmware();
    PowerOn(rebootUntil_);
}

// ---- registers ----

int32_t Device::ReadRegister(int32_t reg, RegType type, uint32_t* bits) {
    std::lock_guard lock(mutex_);
    Clock::time_point now = Clock::now();
    Settle(now);
    if (!Reachable(now)) return -4;
    // Checks run in a fixed order: per-register injected faults, one-shot update faults, storage
    // faults, then -3 for an unknown register and -1 when the caller's type differs from the
    // table.
    if (auto fault = faults_.find(reg); fault != faults_.end()) return fault->second;
    if (int32_t fault = updateFaults_.TakeRegisterFault(reg); fault != 0) return fault;
    if (int32_t status = 0; storageFaults_.OnRegister(reg, &status)) return status;
    const RegisterEntry* entry = Entry(reg);
    if (entry == nullptr) return -3;
    if (entry->type != type) return -1;
    if (IsTransferRead(entry->behaviour)) {
        int32_t status = transfer_.ReadRegister(entry->behaviour, now, bits);
        // Update faults may rewrite the value the transfer state returned before the caller sees
        // it.
        updateFaults_.AdjustRead(entry->behaviour, bits);
        return status;
    }
    *bits = ReadValue(*entry, reg, now);
    return 0;
}

int32_t Device::WriteRegister(int32_t reg, RegType type, uint32_t bits) {
    std::lock_guard lock(mutex_);
    Clock::time_point now = Clock::now();
    Settle(now);
    if (!Reachable(now)) return -4;
    // Every reachable write attempt is logged, including ones that then fail a fault, lookup or
    // range check.
    log_.emplace_back(reg, bits);
    logTimes_.push_back(now);
    if (auto fault = faults_.find(reg); fault != faults_.end()) return fault->second;
    if (int32_t fault = updateFaults_.TakeRegisterFault(reg); fault != 0) return fault;
    if (int32_t status = 0; storageFaults_.OnRegister(reg, &status)) return status;
    const RegisterEntry* entry = Entry(reg);
    if (entry == nullptr) return -3;
    if (entry->type != type) return -1;
    if (entry->access == Access::kReadOnly) return -3;
    // Frames that became due before this write were taken with the settings before it.
    if (stream_.acquiring()) Frames().Pending(now);
    int32_t status = WriteValue(*entry, reg, bits, now);
    // Only accepted writes mark the settings dirty, so a rejected write leaves the stream
    // configuration alone.
    if (status == 0) settingsChanged_ = true;
    env_.Log("camera %d: register %d <- 0x%08x: %d", handle_, reg, bits, status);
    return status;
}

int32_t Device::WriteValue(const RegisterEntry& entry, int32_t reg, uint32_t bits, Clock::time_point now) {
    uint32_t v = bits;
    switch (entry.behaviour) {
        case Behaviour::kWidth:
        case Behaviour::kHeight:
        case Behaviour::kOffsetX:
        case Behaviour::kOffsetY: {
            // The window stays inside the largest one: sizes and offsets that do not fit are clamped.
            bool x = entry.behaviour == Behaviour::kWidth || entry.behaviour == Behaviour::kOffsetX;
            uint32_t largest = static_cast<uint32_t>(x ? config_.maxWidth : config_.maxHeight);
            bool size = entry.behaviour == Behaviour::kWidth || entry.behaviour == Behaviour::kHeight;
            // Window writes bypass the range check below: sizes only check their minimum, and
            // values above the limit are clamped, not refused. With maxWidth 2048 and offset X
            // 100, writing width 3000 stores 1948.
            if (size && v < entry.min) return -3;
            uint32_t other = Value(size ? (x ? kRegOffsetX : kRegOffsetY) : (x ? kRegWidth : kRegHeight));
            values_[reg] = std::min(v, largest - other);
            return 0;
        }
        default:
            break;
    }
    if (entry.type == RegType::kFloat) {
        float f = BitsFloat(bits);
        // Floats must be finite and inside [min, max]; integers are compared as unsigned, so a
        // negative value written as bits fails against max.
        if (!std::isfinite(f) || f < entry.min || f > entry.max) return -3;
    } else if (v < entry.min || v > entry.max) {
        return -3;
    }
    // The sensor has one pulse width: on the families with the float register the integer one sets it too.
    if (reg == 20008 && family_ != Family::kSkarvel && Entry(kRegPulseWidthFloat))
        values_[kRegPulseWidthFloat] = FloatBits(static_cast<float>(v));
    switch (entry.behaviour) {
        case Behaviour::kImagerValue:
            // Imager writes go to the slot chosen by the imager address register, wrapped to the
            // table size, and the written value is also kept in values_ below if the register is
            // read-write.
            imager_[Value(kRegImagerAddress) % imager_.size()] = static_cast<uint16_t>(v);
            break;
        case Behaviour::kRestart:
            // Writing 0 does not cancel a restart already running; Settle ends it when
            // restartDone_ passes.
            if (v != 0) {
                restarting_ = true;
                restartDone_ = now + std::chrono::milliseconds(config_.restartMs);
            }
            break;
        case Behaviour::kReboot:
            // Returns before storing the value: PowerOn has just reset values_.
            if (v != 0) RebootLocked(now);
            return 0;
        case Behaviour::kFwuReboot:
            // When update faults ignore the reboot command, the write succeeds and the sensor
            // stays up.
            if (v == 0 || updateFaults_.IgnoreReboot()) return 0;
            // The sensor goes down before it can answer.
            RebootLocked(now);
            return -4;
        case Behaviour::kReferenceFrequency: {
            // Rows that fit into one period of the reference frequency.
            int32_t columns = std::max(static_cast<int32_t>(Value(kRegWidth)) / 32 + 1, 45);
            double f = BitsFloat(bits);
            double rows = (std::trunc(74250000.0 / f) - 1029.0) / columns;
            values_[kRegReferenceRows] =
                static_cast<uint32_t>(std::clamp(rows, 0.0, double(config_.maxHeight)));
            break;
        }
        case Behaviour::kPointSet:
            if (v != 0) {
                // Copies the staged point registers into the slot named by the index register,
                // wrapped to the number of slots; the command value itself is not kept.
                points_[Value(kRegPointIndex) % points_.size()] = {
                    Value(kRegPointLocation), Value(kRegPointHeight), Value(kRegPointOffset),
                    Value(kRegPointPulseWidth), Value(kRegPointThreshold)};
            }
            return 0;
        case Behaviour::kPointGet:
            if (v != 0) {
                // Reverse of the set command: loads the chosen slot back into the staged point
                // registers so they can be read.
                const DynPoint& p = points_[Value(kRegPointIndex) % points_.size()];
                values_[kRegPointLocation] = p.location;
                values_[kRegPointHeight] = p.height;
                values_[kRegPointOffset] = p.offset;
                values_[kRegPointPulseWidth] = p.pulseWidth;
                values_[kRegPointThreshold] = p.threshold;
            }
            return 0;
        case Behaviour::kPointsClear:
            points_ = {};
            return 0;
        case Behaviour::kFwuStartWrite: {
            int32_t status = transfer_.WriteRegister(entry.behaviour, v, now);
            // A failed or zero start is returned as is; after an accepted start, update faults can
            // abort the write or drop the link while the call still reports success.
            if (status != 0 || v == 0) return status;
            if (updateFaults_.WriteMustFail()) transfer_.AbortWrite();
            if (updateFaults_.DropWhenWriting()) DropLinkLocked();
            return 0;
        }
        case Behaviour::kFwuFileCount:
        case Behaviour::kFwuCurrentFile:
        case Behaviour::kFwuCalculateCrc:
        case Behaviour::kFwuReadStart:
            return transfer_.WriteRegister(entry.behaviour, v, now);
        default:
            break;
    }
    // Command registers do not keep the written value, except the flash commit register, which
    // ReadValue then returns as well.
    if (entry.access == Access::kReadWrite || entry.behaviour == Behaviour::kFlashCommit) values_[reg] = v;
    return 0;
}

uint32_t Device::ReadValue(const RegisterEntry& entry, int32_t reg, Clock::time_point now) {
    switch (entry.behaviour) {
        case Behaviour::kFirmwareText: {
            uint32_t word = 0;
            // Register number + k returns characters 4k..4k+3 of the firmware text, lowest byte
            // first; past the end the word is zero, e.g. text "ABCDEFG" at number + 1 packs "EFG".
            PackText(firmwareText_.substr(std::min<size_t>(firmwareText_.size(), 4 * (reg - entry.number))),
                     &word, 1);
            return word;
        }
        case Behaviour::kImagerValue:
            return imager_[Value(kRegImagerAddress) % imager_.size()];
        case Behaviour::kTemperature:
        case Behaviour::kTemperatureLow:
        case Behaviour::kTemperatureHigh: {
            float t = Temperature(entry.initial, now);
            // The history spans the cold start and the warmest moment so far.
            if (entry.behaviour == Behaviour::kTemperatureLow)
                t = static_cast<float>(config_.temperature + entry.initial - 3.2);
            if (entry.behaviour == Behaviour::kTemperatureHigh)
                t = static_cast<float>(config_.temperature + entry.initial + 0.8);
            // Integer temperature registers get the value rounded to the nearest whole degree.
            return entry.type == RegType::kFloat ? FloatBits(t) : static_cast<uint32_t>(std::lround(t));
        }
        case Behaviour::kSaturationCount:
            return stream_.saturated();
        case Behaviour::kAverageIntensity:
            return stream_.meanIntensity();
        case Behaviour::kRejectTime: {
            // A trigger is accepted no sooner than the sensor can take the next frame.
            float stored = BitsFloat(Value(reg));
            return FloatBits(std::max(stored, static_cast<float>(FramePeriodUs())));
        }
        default:
            break;
    }
    // Other command registers read back as 0.
    if (entry.access == Access::kCommand && entry.behaviour != Behaviour::kFlashCommit) return 0;
    return Value(reg);
}

void Device::SetTemperature(double celsius, double driftPerDegree, double reference) {
    std::lock_guard lock(mutex_);
    Clock::time_point now = Clock::now();
    // Frames due so far were measured at the old temperature.
    if (stream_.acquiring()) Frames().Pending(now);
    heldTemperature_ = celsius;
    // A NaN temperature returns to the modelled warm-up curve and switches height drift off.
    driftPerDegree_ = std::isnan(celsius) ? 0.0 : driftPerDegree;
    driftReference_ = reference;
    settingsChanged_ = true;
}

void Device::MoveTarget(double z) {
    std::lock_guard lock(mutex_);
    // Frames due so far saw the target where it was.
    if (stream_.acquiring()) Frames().Pending(Clock::now());
    targetShift_ = z;
    settingsChanged_ = true;
}

float Device::Temperature(double offset, Clock::time_point now) const {
    // A held temperature overrides the model entirely.
    if (!std::isnan(heldTemperature_)) return static_cast<float>(heldTemperature_ + offset);
    // Warms up by a few degrees over the first minutes after power-on, then wanders slightly.
    double t = std::chrono::duration<double>(now - bootTime_).count();
    // At power-on the reading is 3 degrees below the configured temperature; after 600 s warm is 3
    // * (1 - e^-1) ≈ 1.9, approaching the configured value plus offset.
    double warm = 3.0 * (1.0 - std::exp(-t / 600.0));
    double wander = 0.2 * std::sin(t * 2.0 * M_PI / 97.0) + 0.03 * std::sin(t * 7.3);
    return static_cast<float>(config_.temperature - 3.0 + offset + warm + wander);
}

double Device::FramePeriodUs() const {
    // Height is at least 1 row, so the formulas below never divide by zero or raise zero to a
    // negative power.
    double rows = std::max<uint32_t>(Value(kRegHeight), 1);
    if (family_ == Family::kTarn) {
        double columns = std::max(static_cast<int32_t>(Value(kRegWidth)) / 32 + 1, 45);
        double pulse = BitsFloat(Value(kRegPulseWidthFloat));
        // kTarn: for 1000 rows and width 2048 (65 columns), (65000 + 1029) / 74.25 ≈ 889 us,
        // unless pulse width + 22.1 us is longer.
        return std::max((rows * columns + 1029.0) / 74.25, pulse + 22.10101);
    }
    // Other families: for 1000 rows, f ≈ 363.9 - 2.4 ≈ 361.5, giving about 2766 us. f is floored
    // at 1, so the period never exceeds one second.
    double f = 47500000.0 / (rows * 129.0 + 1548.0) - 653000.0 * std::pow(rows, -1.812);
    return 1.0e6 / std::max(f, 1.0);
}

// ---- memory ----

int32_t Device::ReadMemory(uint32_t address, uint32_t* length, uint32_t* buffer) {
    std::lock_guard lock(mutex_);
    Clock::time_point now = Clock::now();
    if (!Reachable(now)) return -4;
    switch (storageFaults_.OnMemory(false)) {
        case StorageFaults::Verdict::kFail:
            return storageFaults_.status();
        case StorageFaults::Verdict::kDrop:
            DropLinkLocked();
            return -4;
        default:
            break;
    }
    // A zero-length request succeeds before any address check; *length is not changed on return.
    uint32_t n = *length;
    if (n == 0) return 0;
    if (n > kMaxWordsPerCall) return -3;
    // The whole range must fall inside one window; a read that straddles the end of the identity
    // block or flash falls through to -3.
    if (address >= kIdentityAddress && address - kIdentityAddress + n <= kIdentityWords) {
        std::copy_n(identity_.begin() + (address - kIdentityAddress), n, buffer);
        return 0;
    }
    // Only families other than kTarn have the flash window; for kTarn userFlash_ stays empty.
    if (!userFlash_.empty() && address >= kFlashAddress && address - kFlashAddress + n <= kFlashWords) {
        std::copy_n(userFlash_.begin() + (address - kFlashAddress), n, buffer);
        return 0;
    }
    if (family_ == Family::kTarn && FileTransfer::Covers(address, n)) {
        return transfer_.ReadMemory(address, buffer, n, now);
    }
    return -3;
}

int32_t Device::WriteMemory(uint32_t address, uint32_t* length, const uint32_t* buffer) {
    std::lock_guard lock(mutex_);
    if (!Reachable(Clock::now())) return -4;
    switch (storageFaults_.OnMemory(true)) {
        case StorageFaults::Verdict::kFail:
            return storageFaults_.status();
        case StorageFaults::Verdict::kDrop:
            DropLinkLocked();
            return -4;
        default:
            break;
    }
    uint32_t n = *length;
    if (n == 0) return 0;
    if (n > kMaxWordsPerCall) return -3;
    if (!userFlash_.empty() && address >= kFlashAddress && address - kFlashAddress + n <= kFlashWords) {
        std::copy_n(buffer, n, userFlash_.begin() + (address - kFlashAddress));
        return 0;
    }
    if (family_ == Family::kTarn && FileTransfer::Covers(address, n)) {
        // Update faults apply only to chunks written to the firmware data area, not to the
        // transfer control words below it.
        if (address >= fwu::kDataAddress) {
            if (int32_t fault = updateFaults_.TakeMemoryFault(); fault != 0) return fault;
            if (updateFaults_.DropWithChunk()) {
                DropLinkLocked();
                return -4;
            }
        }
        return transfer_.WriteMemory(address, buffer, n);
    }
    return -3;  // the identity block is read-only, everything else unmapped
}

// ---- acquisition and firmware ----

int32_t Device::StartAcquisition() {
    std::lock_guard lock(mutex_);
    Clock::time_point now = Clock::now();
    if (!Reachable(now)) return -4;
    // Runs before Frames() so the test pattern suppression is in place when the stream takes its
    // settings.
    WithholdPatternOnStart();
    Frames().Start(now, bootTime_);
    return 0;
}

int32_t Device::StopAcquisition() {
    std::lock_guard lock(mutex_);
    Clock::time_point now = Clock::now();
    if (!Reachable(now)) return -4;
    Frames().Pending(now);  // what became due until now still arrives
    stream_.Stop();
    return 0;
}

void Device::SetBufferSize(int32_t count) {
    std::lock_guard lock(mutex_);
    // Counts below 1 are ignored; larger counts are capped at 100000 frames.
    if (count >= 1) stream_.SetCapacity(std::min(count, 100000));
}

bool Device::TestPatternOn() const {
    return (imager_[kImagerModeRegister] & kImagerTestPattern) != 0;
}

Stream& Device::Frames() {
    // Settings are rebuilt only after a change, and this is the only place that configures the
    // stream. Register lookups that may be absent fall back to defaults, e.g. gain 1.0, exposure
    // 10.0, xMax 4095.
    if (settingsChanged_) {
        FrameSettings s;
        s.width = Value(kRegWidth);
        s.height = Value(kRegHeight);
        s.offsetX = Value(kRegOffsetX);
        s.offsetY = Value(kRegOffsetY);
        s.peakMode = Value(kRegPeakEnable) == 1;
        s.testPattern = TestPatternOn() && !patternWithheld_;
        s.gain = FloatValue(32, 1.0f);
        s.exposure = FloatValue(25, 10.0f);
        s.pulseWidth =
            family_ == Family::kSkarvel ? static_cast<float>(Value(20008)) : FloatValue(20092, 2.0f);
        s.currentMiddle = FloatValue(20060, 1.0f);
        s.currentEdges = FloatValue(20064, 1.0f);
        // The automatic gain control settles the pulse width where the plate returns agc_target, within
        // its limits; the settled width stays in the register when the control is switched off.
        if (family_ != Family::kSkarvel && Entry(20152) && Value(20144) == 1 &&
            !stream_.model().scene.surfaces.empty()) {
            // E.g. reflectance 0.5, gain 1 and current 1 give 30 per us; target 128 then asks for
            // 4.27 us, clamped between the lower limit (at least 0.1) and the upper limit.
            const double perUs =
                stream_.model().scene.surfaces[0].reflectance * 60.0 * s.gain * s.currentMiddle;
            if (perUs > 0.0) {
                const double lowest = std::max(0.1, static_cast<double>(Entry(20188) ? Value(20188) : 0));
                const double highest = std::max(lowest, static_cast<double>(Value(20156)));
                const float width =
                    static_cast<float>(std::clamp(FloatValue(20152, 128.0f) / perUs, lowest, highest));
                values_[kRegPulseWidthFloat] = FloatBits(width);
                s.pulseWidth = width;
            }
        }
        s.interleave = FloatValue(128, 1.0f);
        s.heightDrift = driftPerDegree_ * (heldTemperature_ - driftReference_);
        if (std::isnan(s.heightDrift)) s.heightDrift = 0.0;
        s.targetShift = targetShift_;
        s.threshold = Value(30006);
        if (family_ == Family::kSkarvel) {
            // The filter code has one nibble of 1 per pair of taps, from the top.
            uint32_t code = Value(30007);
            uint32_t taps = 0;
            while (taps < 8 && ((code >> (28 - 4 * taps)) & 0xF) == 1) ++taps;
            s.firLength = taps == 0 ? 16 : 2 * taps;
        } else {
            s.firLength = std::max<uint32_t>(Value(30008), 1);
        }
        s.xMin = Entry(30009) ? Value(30009) : 0;
        s.xMax = Entry(30010) ? Value(30010) : 4095;
        s.columnLimit = Value(20136);
        s.maxPeaks = Entry(30016) ? Value(30016) : 65535;
        s.rateLimit = FloatValue(21, 0.0f);
        s.minPeriodUs = FloatValue(20034, 0.0f);
        stream_.Configure(s);
        settingsChanged_ = false;
    }
    return stream_;
}

bool Device::WaitForFrame(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
    Clock::time_point now = Clock::now();
    // Returns false when the deadline has passed or no frame is scheduled, so the callers' loops
    // end.
    std::optional<Clock::time_point> due = stream_.NextDue();
    if (now >= deadline || !due) return false;
    lock.unlock();
    // Sleeps without the mutex until the next frame is due, but at least 100 us and never past the
    // deadline.
    std::this_thread::sleep_until(std::min(std::max(*due, now + std::chrono::microseconds(100)), deadline));
    lock.lock();
    return true;
}

int32_t Device::PendingImages(bool wait) {
    std::unique_lock lock(mutex_);
    Clock::time_point deadline = Clock::now() + kWaitLimit;
    for (;;) {
        Clock::time_point now = Clock::now();
        if (!Reachable(now)) return 0;
        int32_t n = Frames().Pending(now);
        // Loops until a frame is pending, waiting is not wanted, or WaitForFrame gives up; an
        // unreachable sensor reports 0 frames.
        if (n != 0 || !wait || !WaitForFrame(lock, deadline)) return n;
    }
}

Image* Device::NextImage(bool wait) {
    std::unique_lock lock(mutex_);
    Clock::time_point deadline = Clock::now() + kWaitLimit;
    for (;;) {
        Clock::time_point now = Clock::now();
        // An unreachable sensor yields no image rather than an error code.
        if (!Reachable(now)) return nullptr;
        Image* image = Frames().Next(now);
        if (image != nullptr || !wait || !WaitForFrame(lock, deadline)) return image;
    }
}

bool Device::BufferEmpty(bool wait) {
    std::unique_lock lock(mutex_);
    Clock::time_point deadline = Clock::now() + kWaitLimit;
    for (;;) {
        Clock::time_point now = Clock::now();
        // An unreachable sensor reports an empty buffer.
        if (!Reachable(now)) return true;
        bool empty = Frames().Empty(now);
        if (!empty || !wait || !WaitForFrame(lock, deadline)) return empty;
    }
}

void Device::PopImage(Image* image) {
    std::lock_guard lock(mutex_);
    stream_.Pop(image);
}

int32_t Device::FirmwareProgram(const char* path) {
    std::lock_guard lock(mutex_);
    Clock::time_point now = Clock::now();
    if (!Reachable(now)) return -4;
    // QvTarn sensors are updated through their file transfer registers instead.
    if (family_ == Family::kTarn || path == nullptr || !std::ifstream(path, std::ios::binary)) return -1;
    programming_ = true;
    programStart_ = now;
    return 0;
}

int32_t Device::FirmwareProgress(int32_t* progress) {
    std::lock_guard lock(mutex_);
    Clock::time_point now = Clock::now();
    if (!Reachable(now)) return -4;
    // Progress rises linearly from the program call: after 0.5 of the 2 s it reads 25, from 2 s on
    // 100, and 0 when nothing is being programmed.
    double done = programming_ ? std::chrono::duration<double>(now - programStart_) / kProgramTime : 0.0;
    *progress = static_cast<int32_t>(std::min(done, 1.0) * 100.0);
    return 0;
}

// ---- control ----

bool Device::Peek(int32_t reg, uint32_t* bits) {
    // Unlike ReadRegister, this skips the reachability check, injected faults, the type check and
    // the log, and ignores the transfer status.
    std::lock_guard lock(mutex_);
    Clock::time_point now = Clock::now();
    Settle(now);
    const RegisterEntry* entry = Entry(reg);
    if (entry == nullptr) return false;
    if (IsTransferRead(entry->behaviour)) {
        transfer_.ReadRegister(entry->behaviour, now, bits);
    } else {
        *bits = ReadValue(*entry, reg, now);
    }
    return true;
}

std::vector<std::pair<int32_t, uint32_t>> Device::RegisterLog() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can use it after the lock is released.
    return log_;
}

int Device::Inject(const char* fault, int value) {
    std::lock_guard lock(mutex_);
    // Goes through Frames() so the fault acts on a stream configured with the current settings.
    return Frames().Inject(fault, value, Clock::now());
}

void Device::PauseStream(bool paused) {
    std::lock_guard lock(mutex_);
    stream_.Pause(paused, Clock::now());
}

void Device::StreamCounts(uint64_t* delivered, uint64_t* dropped) {
    std::lock_guard lock(mutex_);
    *delivered = stream_.delivered();
    *dropped = stream_.dropped();
}

bool Device::WriteCalibration(const char* xPath, const char* zPath) const {
    const TrueCalibration& cal = stream_.model().calibration;
    std::ofstream x(xPath);
    std::ofstream z(zPath);
    if (!x || !z) return false;
    char line[160];
    double c[3];
    // One line per calibration row for X and one per column for Z (2048 columns), each as index
    // and three coefficients separated by semicolons.
    for (int row = 0; row < cal.rows; ++row) {
        cal.XPolynomial(row, c);
        std::snprintf(line, sizeof(line), "%d;%.18f;%.18f;%.18f\n", row, c[0], c[1], c[2]);
        x << line;
    }
    for (int column = 0; column < 2048; ++column) {
        cal.HostZPolynomial(column, c);
        std::snprintf(line, sizeof(line), "%d;%.18f;%.18f;%.18f\n", column, c[0], c[1], c[2]);
        z << line;
    }
    // Reports failure if either stream failed while writing or flushing.
    return static_cast<bool>(x.flush()) && static_cast<bool>(z.flush());
}

void Device::SetFault(int32_t reg, int32_t status) {
    std::lock_guard lock(mutex_);
    // Status 0 removes the fault; any other status is returned by ReadRegister and WriteRegister
    // for that register before the register is even looked up.
    if (status == 0) {
        faults_.erase(reg);
    } else {
        faults_[reg] = status;
    }
}

bool Device::PeekUserFlash(uint32_t offset, uint8_t* out, uint32_t length) {
    std::lock_guard lock(mutex_);
    // Byte bounds in the flash window; comparing length with the remaining bytes avoids an
    // overflowing offset + length. Always false for kTarn, which has no flash window.
    if (userFlash_.empty() || offset > kFlashWords * 4 || length > kFlashWords * 4 - offset) return false;
    std::memcpy(out, reinterpret_cast<const uint8_t*>(userFlash_.data()) + offset, length);
    return true;
}

long Device::ReadSensorFile(const char* path, uint8_t* out, size_t capacity) {
    std::lock_guard lock(mutex_);
    auto it = transfer_.files().find(path);
    if (it == transfer_.files().end()) return -1;
    // A null out only queries the size; the return is always the full file size, even when
    // capacity cut the copy.
    if (out != nullptr) std::memcpy(out, it->second.data(), std::min(capacity, it->second.size()));
    return static_cast<long>(it->second.size());
}

}  // namespace yoxasim
