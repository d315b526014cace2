/*
 * Keeps one firmware updater per sensor family and drives each its own way: the first family hands
 * the file to a single transport call and polls a percentage, while the Tarn family loads the
 * package as a DataTree and lets a TarnwickFirmwareUpdater transfer and write it, reporting
 * through progress and status listeners. Those listeners fold events into a state record kept per
 * sensor handle, which progress reads back, rescaled so the transfer fills the first tenth and
 * writing the rest. The set creates updaters lazily, passes its timing to the Tarn one and answers
 * whether any update runs. A helper packs four version parts into one word.
 */
#include "firmware/FirmwareUpdaters.h"

#include <algorithm>
#include <fstream>

#include "reception/CamProperties.h"
#include "transport/YoxaDll.h"

// ---------------------------------------------------------------- family 1

int QvYoxaFirmwareUpdater::startUpdate(const char* path) {
    int status = yoxaFirmwareProgram(static_cast<int32_t>(sensorHandle), path);
    if (status == YOXA_STATUS_SUCCESS) {
        // Remembers the programmed handle, since updateRunning must keep polling that sensor even
        // after setSensorHandle points the updater at another one.
        programming = true;
        programmedHandle = sensorHandle;
    }
    return status;
}

int QvYoxaFirmwareUpdater::progress(int* percent) {
    int32_t value = 0;
    int status = yoxaFirmwareGetProgress(static_cast<int32_t>(sensorHandle), &value);
    if (percent != nullptr) *percent = value;
    return status;
}

// Running lasts from a successful start until a poll fails or reports 100 or more; either clears
// the flag, so later calls skip the transport until the next start.
bool QvYoxaFirmwareUpdater::updateRunning() {
    if (!programming) return false;
    int32_t value = 0;
    if (yoxaFirmwareGetProgress(static_cast<int32_t>(programmedHandle), &value) != YOXA_STATUS_SUCCESS ||
        value >= 100) {
        programming = false;
    }
    return programming;
}

// ---------------------------------------------------------------- family 2

QvTarnFirmwareUpdater::QvTarnFirmwareUpdater() {
    // The listeners capture this; the destructor's stop() cancels and joins the worker threads so
    // no callback arrives after the object is gone.
    updater.setProgressListener([this](int p) { progressListener(p); });
    updater.setStatusListener([this](TarnwickFirmwareUpdater::Status s) { statusListener(s); });
}

QvTarnFirmwareUpdater::~QvTarnFirmwareUpdater() {
    stop();
}

void QvTarnFirmwareUpdater::stop() {
    updater.cancelUpgrade();
    updater.joinAllThreads();
}

FirmwareUpdateState& QvTarnFirmwareUpdater::stateOf(unsigned int handle) {
    // operator[] inserts an empty slot for an unknown handle, which is then filled, so each handle
    // gets one state that lives as long as the updater and keeps its address for the listeners.
    std::unique_ptr<FirmwareUpdateState>& state = states[handle];
    if (!state) state = std::make_unique<FirmwareUpdateState>();
    return *state;
}

int QvTarnFirmwareUpdater::startUpdate(const char* path) {
    // A running transfer is refused before any state is touched, so the current update's progress
    // stays intact.
    if (updater.running()) return kUpdateRunning;
    // The previous update's thread has ended; join it before its package goes.
    updater.joinAllThreads();
    FirmwareUpdateState& state = stateOf(sensorHandle);
    state.progressPercent = 0;
    state.writingPhase = false;
    state.done = false;
    state.hasError = false;  // an earlier failure must not show as this update's
    state.lastStatus = 0;
    // The state is reset before the path check, so an empty path returns -1 with progress 0 and no
    // error flag.
    if (path == nullptr || path[0] == '\0') return -1;
    package = std::make_unique<DataTree>();
    // The package lives in a member because the updater reads it after this returns; on a load
    // failure it is dropped and the state shows a failed update at 100.
    if (!package->loadFromFile(path)) {
        package.reset();
        state.hasError = true;
        state.progressPercent = 100;
        return -1;
    }
    // active and activeHandle are set before the transfer starts, since the listeners dereference
    // active on every event.
    active = &state;
    activeHandle = sensorHandle;
    updater.setSensorHandle(sensorHandle);
    updater.setFirmwareFile(package.get());
    // A false result marks the state failed at once; otherwise the outcome arrives later through
    // statusListener.
    if (!updater.transferFirmwareFiles()) {
        state.hasError = true;
        state.progressPercent = 100;
        package.reset();
        return -1;
    }
    return 0;
}

int ClientProgress(int p, bool writingPhase, bool done) {
    if (done) return 100;
    const double x = p / 100.0;
    const int shown = writingPhase ? static_cast<int>(x * 90.0 + 10.0) : static_cast<int>(x * 10.0);
    return std::min(shown, 99);
}

void QvTarnFirmwareUpdater::progressListener(int percent) {
    FirmwareUpdateState& state = *active;
    state.progressPercent = ClientProgress(percent, state.writingPhase, state.done);
}

void QvTarnFirmwareUpdater::statusListener(TarnwickFirmwareUpdater::Status s) {
    using T = TarnwickFirmwareUpdater;
    FirmwareUpdateState& state = *active;
    // The raw status is stored and passed to the observer before the switch, so statuses the
    // switch ignores are still seen.
    state.lastStatus = s;
    if (statusObserver) statusObserver(activeHandle, s);
    switch (s) {
        // Each of these ends the update: progress jumps to 100 with the error flag set, which
        // progress() reports as -1.
        case T::NoComponentFiles:
        case T::SensorNotResponding:
        case T::FileLengthMissing:
        case T::DestinationMissing:
        case T::FileDataMissing:
        case T::TransferError:
        case T::CrcCalculationFailed:
        case T::CrcReadFailed:
        case T::CrcMismatch:
        case T::WriteStartFailed:
        case T::StateReadFailed:
        case T::WriteFailed:
        case T::DeletionFailed:
        case T::PartitionTooSmall:
        case T::ReadbackFailed:
        case T::ReadingFileFailed:
        case T::UnknownSensorState:
        case T::WriteTimedOut:
            state.done = false;
            state.writingPhase = false;
            state.hasError = true;
            // Finished, with an error: nothing more will happen.
            state.progressPercent = 100;
            break;
        case T::TransferComplete:
            // The same thread goes on with the writing.
            state.progressPercent = 10;
            state.writingPhase = true;
            break;
        case T::Writing:
            state.done = false;
            state.writingPhase = true;
            state.hasError = false;
            break;
        // Reboot statuses leave the state unchanged.
        case T::RebootNotConfirmed:
        case T::Rebooted:
            break;
        case T::Finished:
            state.done = true;
            state.writingPhase = false;
            state.progressPercent = 100;
            break;
        default:
            // Any other status clears the error flag without touching progress.
            state.hasError = false;
            break;
    }
}

int QvTarnFirmwareUpdater::progress(int* percent) {
    // A handle that never started an update reads as 0 percent with success.
    auto it = states.find(sensorHandle);
    if (it == states.end()) {
        if (percent != nullptr) *percent = 0;
        return 0;
    }
    if (percent != nullptr) *percent = it->second->progressPercent;
    return it->second->hasError ? -1 : 0;
}

int QvTarnFirmwareUpdater::checkCompatibility(const char* path) {
    // A zero version means none was set, so there is nothing to compare; a missing or unloadable
    // file also gives -1.
    if (sensorFwVersion == 0 || path == nullptr || path[0] == '\0') return -1;
    if (!std::ifstream(path, std::ios::binary)) return -1;
    DataTree tree;
    if (!tree.loadFromFile(path)) return -1;
    // The parser only borrows the tree: its pointer is cleared before tree goes out of scope at
    // the end of this method.
    parser.setData(&tree);
    const uint32_t file = parser.fileVersion();
    parser.setData(nullptr);
    return CompatibilityVerdict(sensorFwVersion, file, cameraMemoryType);
}

// ---------------------------------------------------------------- the set

SensorFirmwareUpdater* FirmwareUpdaters::get(int family, bool create) {
    // An existing updater is returned whatever create says; only the two known families can be
    // created, others give null.
    auto it = updaters_.find(family);
    if (it != updaters_.end()) return it->second.get();
    if (!create) return nullptr;
    std::unique_ptr<SensorFirmwareUpdater> made;
    if (family == FAMILY_QVCAM_V2) {
        made = std::make_unique<QvYoxaFirmwareUpdater>();
    } else if (family == FAMILY_QVTARN) {
        auto tarn = std::make_unique<QvTarnFirmwareUpdater>();
        tarn->setTiming(timing_);
        made = std::move(tarn);
    } else {
        return nullptr;
    }
    // Stores the new updater and returns its pointer in one step; the map keeps ownership.
    return (updaters_[family] = std::move(made)).get();
}

bool FirmwareUpdaters::anyRunning() {
    for (auto& [family, updater] : updaters_) {
        // Stops at the first running updater; for the first family the poll also clears a finished
        // update's flag.
        if (updater->updateRunning()) return true;
    }
    return false;
}

void FirmwareUpdaters::stopAll() {
    for (auto& [family, updater] : updaters_) updater->stop();
}

void FirmwareUpdaters::setTiming(const FirmwareTiming& timing) {
    // Stores the timing so a Tarn updater created later gets it too, and pushes it into an
    // existing one now.
    timing_ = timing;
    if (auto it = updaters_.find(FAMILY_QVTARN); it != updaters_.end()) {
        static_cast<QvTarnFirmwareUpdater*>(it->second.get())->setTiming(timing);
    }
}

uint32_t PackFirmwareVersion(int major, int minor, int feature, int build) {
    // Parts outside 0..255 become 255 instead of spilling into neighbouring bytes; for example 3,
    // 1, 0, 300 packs to 0x030100FF.
    auto byte = [](int v) -> uint32_t { return v < 0 || v > 255 ? 255u : static_cast<uint32_t>(v); };
    return byte(major) << 24 | byte(minor) << 16 | byte(feature) << 8 | byte(build);
}
