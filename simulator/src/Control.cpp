// The control interface: what a test does to the simulated world from outside the sensors' links.
#include <algorithm>
#include <cmath>

#include "World.h"
#include "yoxasim.h"

using yoxasim::World;

extern "C" {

int yoxasimLoadWorld(const char* path) {
    return World::Get().Load(path);
}

// The drop itself and the callback it triggers are handled by the device; this only checks that
// the camera is known.
int yoxasimDropLink(const char* camera) {
    auto device = World::Get().Find(camera);
    if (!device) return -1;
    device->DropLink();
    return 0;
}

// The register is read into a local first, so *value is left untouched when the camera's firmware
// has no such register.
int yoxasimPeekRegister(const char* camera, int reg, unsigned int* value) {
    auto device = World::Get().Find(camera);
    if (!device || value == nullptr) return -1;
    uint32_t bits = 0;
    if (!device->Peek(reg, &bits)) return -1;
    *value = bits;
    return 0;
}

// Capacity 0 with null arrays is allowed, so a caller can ask for the count first. With 5 entries
// and capacity 3, three are filled and 5 is returned. The result is the log's full size, not the
// number copied.
int yoxasimRegisterLog(const char* camera, int* regs, unsigned int* values, int capacity) {
    auto device = World::Get().Find(camera);
    if (!device || capacity < 0 || (capacity > 0 && (regs == nullptr || values == nullptr))) return -1;
    auto log = device->RegisterLog();
    int n = std::min(capacity, static_cast<int>(log.size()));
    for (int i = 0; i < n; ++i) {
        regs[i] = log[i].first;
        values[i] = log[i].second;
    }
    return static_cast<int>(log.size());
}

int yoxasimSetRegisterFault(const char* camera, int reg, int status) {
    auto device = World::Get().Find(camera);
    // Status 0 is accepted here, and passing it to SetFault ends the fault; any status outside 0,
    // -1, -3 and -4 is refused.
    if (!device || (status != 0 && status != -1 && status != -3 && status != -4)) return -1;
    device->SetFault(reg, status);
    return 0;
}

}  // extern "C"

extern "C" {

int yoxasimInject(const char* camera, const char* fault, int value) {
    auto device = World::Get().Find(camera);
    if (!device || fault == nullptr) return -1;
    // The device's answer is passed through unchanged, so it decides which fault names and values
    // give -1.
    return device->Inject(fault, value);
}

int yoxasimStreamCounts(const char* camera, unsigned long long* delivered, unsigned long long* dropped) {
    auto device = World::Get().Find(camera);
    if (!device) return -1;
    // The counts go into locals, so a null pointer only skips its copy and does not stop the other
    // count from being returned.
    uint64_t d = 0, x = 0;
    device->StreamCounts(&d, &x);
    if (delivered) *delivered = d;
    if (dropped) *dropped = x;
    return 0;
}

int yoxasimWriteCalibration(const char* camera, const char* xPath, const char* zPath) {
    auto device = World::Get().Find(camera);
    if (!device || xPath == nullptr || zPath == nullptr) return -1;
    return device->WriteCalibration(xPath, zPath) ? 0 : -1;
}

}  // extern "C"

// --- calibration files with identity lines, and the intensity calibration ---

#include "CalibrationFiles.h"

extern "C" {

int yoxasimWriteCalibrationFiles(const char* camera, const char* xPath, const char* zPath, int sensorType,
                                 int firstColumn, int columnCount) {
    auto device = World::Get().Find(camera);
    // The columns kept must fit inside the sensor's 2048; first 1800 with count 300 reaches 2100
    // and is refused.
    if (!device || xPath == nullptr || zPath == nullptr || firstColumn < 0 || columnCount < 1 ||
        firstColumn + columnCount > 2048)
        return -1;
    return yoxasim::WriteCalibrationFiles(device->Model().calibration, device->mac(), xPath, zPath,
                                          sensorType, firstColumn, columnCount)
               ? 0
               : -1;
}

int yoxasimWriteTrueCalibration(const char* camera, const char* xPath, const char* zPath) {
    auto device = World::Get().Find(camera);
    if (!device || xPath == nullptr || zPath == nullptr) return -1;
    // Type -1 leaves out the trailing lines, and first 0 with count 2048 keeps every Z line. The
    // final true selects the sensor's true Z polynomials instead of the host's bowed ones.
    return yoxasim::WriteCalibrationFiles(device->Model().calibration, device->mac(), xPath, zPath, -1, 0,
                                          2048, true)
               ? 0
               : -1;
}

int yoxasimWriteIntensityCalibration(const char* camera, const char* path, int sensorType) {
    auto device = World::Get().Find(camera);
    if (!device || path == nullptr) return -1;
    const yoxasim::SensorModel& model = device->Model();
    // The model's intensityProfile flag decides between the flat 127 file and the quadratic
    // falloff per column.
    return yoxasim::WriteIntensityFile(model.calibration, model.intensityProfile, device->mac(), sensorType,
                                       path)
               ? 0
               : -1;
}

}  // extern "C"

// ---- firmware update faults and the sensor's file system ----
extern "C" {

int yoxasimFirmwareFault(const char* camera, const char* fault, int value) {
    auto device = World::Get().Find(camera);
    if (!device || fault == nullptr) return -1;
    return device->SetUpdateFault(fault, value) ? 0 : -1;
}

int yoxasimSetRegisterFaultCount(const char* camera, int reg, int status, int count) {
    auto device = World::Get().Find(camera);
    // A count below 0 is refused. Status 0, or count 0, ends the fault.
    if (!device || count < 0 || (status != 0 && status != -1 && status != -3 && status != -4)) return -1;
    device->SetRegisterFaultCount(reg, status, count);
    return 0;
}

int yoxasimSetMemoryFaultCount(const char* camera, int status, int count) {
    auto device = World::Get().Find(camera);
    if (!device || count < 0 || (status != 0 && status != -1 && status != -3 && status != -4)) return -1;
    device->SetMemoryFaultCount(status, count);
    return 0;
}

int yoxasimReadDestination(const char* camera, const char* destination, unsigned char* buffer, int capacity) {
    auto device = World::Get().Find(camera);
    // A null buffer is allowed only with capacity 0, which asks for the length alone.
    if (!device || destination == nullptr || capacity < 0 || (capacity > 0 && buffer == nullptr)) return -1;
    std::vector<uint8_t> content;
    if (!device->ReadFile(destination, &content)) return -1;
    // At most capacity bytes are copied. The return is the file's full length, so a caller whose
    // buffer was too small can see it and call again.
    std::copy_n(content.begin(), std::min<size_t>(content.size(), static_cast<size_t>(capacity)), buffer);
    // A length too large for an int gives -1, even though the first bytes have already been
    // copied.
    return content.size() > 0x7FFFFFFF ? -1 : static_cast<int>(content.size());
}

}  // extern "C"

// --- sensor temperature and height drift ---

extern "C" {

int yoxasimSetTemperature(const char* camera, double celsius, double heightDriftPerDegree, double reference) {
    auto device = World::Get().Find(camera);
    // Celsius is checked with isinf rather than isfinite, so NaN gets through and hands the
    // temperature back to the sensor; the drift and reference must be finite.
    if (!device || std::isinf(celsius) || !std::isfinite(heightDriftPerDegree) || !std::isfinite(reference))
        return -1;
    device->SetTemperature(celsius, heightDriftPerDegree, reference);
    return 0;
}

}  // extern "C"

// --- user data storage: raw views, counted accesses, count-limited faults, a link cut mid-transfer ---

extern "C" {

int yoxasimPeekUserFlash(const char* camera, unsigned int offset, unsigned char* buffer,
                         unsigned int length) {
    auto device = World::Get().Find(camera);
    // A null buffer passes only with length 0; the offset and length range are checked by
    // PeekUserFlash.
    if (!device || (buffer == nullptr && length > 0)) return -1;
    return device->PeekUserFlash(offset, buffer, length) ? 0 : -1;
}

long yoxasimReadSensorFile(const char* camera, const char* path, unsigned char* buffer,
                           unsigned long capacity) {
    auto device = World::Get().Find(camera);
    if (!device || path == nullptr) return -1;
    // A null buffer is passed on as capacity 0, so only the file's length comes back.
    return device->ReadSensorFile(path, buffer, buffer == nullptr ? 0 : capacity);
}

int yoxasimMemoryAccessCount(const char* camera, unsigned long long* reads, unsigned long long* writes) {
    auto device = World::Get().Find(camera);
    if (!device) return -1;
    uint64_t r = 0, w = 0;
    // Both counts are read inside the WithStorageFaults callback, and the lambda captures the
    // locals by reference so it can fill them.
    device->WithStorageFaults([&](yoxasim::StorageFaults& f) { f.Counts(&r, &w); });
    if (reads) *reads = r;
    if (writes) *writes = w;
    return 0;
}

int yoxasimStorageMemoryFault(const char* camera, int write, int after, int count, int status) {
    auto device = World::Get().Find(camera);
    // Unlike the count-limited faults above, status 0 is refused here; a fault is ended with count
    // 0.
    if (!device || after < 0 || count < 0 || (status != -1 && status != -3 && status != -4)) return -1;
    device->WithStorageFaults(
        [&](yoxasim::StorageFaults& f) { f.FailMemory(write != 0, after, count, status); });
    return 0;
}

int yoxasimStorageRegisterFault(const char* camera, int reg, int count, int status) {
    auto device = World::Get().Find(camera);
    if (!device || count < 0 || (status != -1 && status != -3 && status != -4)) return -1;
    device->WithStorageFaults([&](yoxasim::StorageFaults& f) { f.FailRegister(reg, count, status); });
    return 0;
}

int yoxasimStorageDropAfterWrites(const char* camera, int writes) {
    auto device = World::Get().Find(camera);
    // Only -1 is accepted below zero, and it cancels a pending drop.
    if (!device || writes < -1) return -1;
    device->WithStorageFaults([&](yoxasim::StorageFaults& f) { f.DropAfterWrites(writes); });
    return 0;
}

}  // extern "C"

// --- pausing the stream ---

extern "C" {

int yoxasimPauseStream(const char* camera, int paused) {
    auto device = World::Get().Find(camera);
    if (!device) return -1;
    device->PauseStream(paused != 0);
    return 0;
}

int yoxasimMoveTarget(const char* camera, double z) {
    auto device = World::Get().Find(camera);
    // z is in micrometres, so 1.0e5 is the 100 mm limit in either direction.
    if (!device || !std::isfinite(z) || std::fabs(z) > 1.0e5) return -1;
    device->MoveTarget(z);
    return 0;
}

}  // extern "C"

// --- self test: a test pattern withheld, and when the register writes arrived ---

extern "C" {

int yoxasimWithholdTestPattern(const char* camera, int count) {
    auto device = World::Get().Find(camera);
    if (!device || count < 0) return -1;
    device->WithholdTestPattern(count);
    return 0;
}

int yoxasimKeepRegisterLog(const char* camera, int keep) {
    auto device = World::Get().Find(camera);
    if (!device) return -1;
    device->KeepRegisterLog(keep != 0);
    return 0;
}

int yoxasimRegisterLogTimes(const char* camera, double* seconds, int capacity) {
    auto device = World::Get().Find(camera);
    if (!device || capacity < 0 || (capacity > 0 && seconds == nullptr)) return -1;
    // The times are copied out in the same order as yoxasimRegisterLog, so entry i here belongs to
    // entry i there; the same capacity rules apply.
    const std::vector<double> times = device->RegisterLogTimes();
    const int n = std::min(capacity, static_cast<int>(times.size()));
    for (int i = 0; i < n; ++i) seconds[i] = times[i];
    return static_cast<int>(times.size());
}

}  // extern "C"
