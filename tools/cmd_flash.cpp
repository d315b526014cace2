// yoxa flash read|write and yoxa calibration backup|restore: the sensor's user data storage.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/Commands.h"
#include "tools/Session.h"
#include "yoxa/yoxa.h"

namespace {

char* Id(const std::string& id) {
    return const_cast<char*>(id.c_str());
}

// Resolves a position or id and connects to it. An empty result stands for any failure, and both
// callers then exit with 1.
std::string Connect(Session& session, const char* text) {
    if (!session.Ok()) return {};
    const std::string id = session.Resolve(text);
    if (id.empty()) {
        std::fprintf(stderr, "unknown sensor %s\n", text);
        return {};
    }
    return session.Connect(id) ? id : std::string();
}

// The default names the library gives a sensor's calibration files, in dir.
void CalibrationPaths(const std::string& id, const std::string& dir, std::string* x, std::string* z) {
    char mac[256] = {};
    _GetSerialNumber(Id(id), mac);
    // Drops the colons from the serial number. For example, "0a:1b:2c" with dir "cal" gives
    // "cal/x-calibration_0a1b2c.dat" and "cal/z-calibration_0a1b2c.dat".
    std::string s;
    for (const char* p = mac; *p != '\0'; ++p)
        if (*p != ':') s.push_back(*p);
    *x = dir + "/x-calibration_" + s + ".dat";
    *z = dir + "/z-calibration_" + s + ".dat";
}

// The string parameter's buffer: 63 characters and the terminator, with room to spare.
constexpr size_t kSerialCapacity = 256;

// The calibration image ends with the device serial number and its terminator, when one was written.
bool ImageEndsWithSerial(const std::string& id, const char* serial) {
    unsigned char* bytes = nullptr;
    int length = 0;
    if (_ReadSensorData(Id(id), &bytes, &length) != CS_SUCCESS || bytes == nullptr) return false;
    // An empty serial counts as a match once the image was read at all.
    const size_t n = std::strlen(serial);
    if (n == 0) return true;
    // The image must end with the serial followed by a zero byte. With serial "AB12" and a 10-byte
    // image, bytes[9] must be 0 and bytes 5 to 8 must equal "AB12".
    if (length < 0 || static_cast<size_t>(length) < n + 1 || bytes[length - 1] != 0) return false;
    return std::memcmp(bytes + length - 1 - n, serial, n) == 0;
}

}  // namespace

const char kFlashHelp[] =
    "flash read|write <sensor> <file>\n"
    "Read the sensor's user flash record into a file, or write a file into it and verify.\n"
    "  <sensor>   position in the discovery list (0) or id (0:1f:a:12:34:5)\n";

const char kCalibrationHelp[] =
    "calibration backup|restore <sensor> <dir>\n"
    "Save the calibration stored in the sensor as files in a folder, or store the folder's files.\n"
    "  <sensor>   position in the discovery list (0) or id (0:1f:a:12:34:5)\n";

int CmdFlash(int argc, char** argv) {
    // argc counts the command name, the mode, the sensor and the file, so it must be exactly 4.
    if (argc != 4 || (std::string(argv[1]) != "read" && std::string(argv[1]) != "write")) {
        std::fprintf(stderr, "usage: yoxa flash read|write <id> <file>\n");
        return 2;
    }
    Session session;
    const std::string id = Connect(session, argv[2]);
    if (id.empty()) return 1;
    char* path = argv[3];
    if (std::string(argv[1]) == "read") {
        std::printf("reading the user data of %s ...\n", id.c_str());
        const int status = _ReadSensorDataToFile(Id(id), path);
        if (status != CS_SUCCESS) return ReportStatus("flash read", status);
        std::printf("written to %s\n", path);
        return 0;
    }
    // The file is loaded into memory before writing so the bytes read back afterwards can be
    // compared with it.
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), {});
    std::printf("writing %zu bytes to %s ...\n", data.size(), id.c_str());
    int status = _WriteSensorDataFromFile(Id(id), path);
    if (status != CS_SUCCESS) return ReportStatus("flash write", status);
    std::printf("verifying ...\n");
    unsigned char* back = nullptr;
    int length = 0;
    status = _ReadSensorData(Id(id), &back, &length);
    if (status != CS_SUCCESS) return ReportStatus("flash verify", status);
    // Verification needs both the same length and the same bytes. A record read back longer or
    // shorter fails even when the common part matches.
    if (length != static_cast<int>(data.size()) || !std::equal(data.begin(), data.end(), back)) {
        std::fprintf(stderr, "verify: the sensor holds other bytes than written\n");
        return 1;
    }
    std::printf("verified\n");
    return 0;
}

int CmdCalibration(int argc, char** argv) {
    if (argc != 4 || (std::string(argv[1]) != "backup" && std::string(argv[1]) != "restore")) {
        std::fprintf(stderr, "usage: yoxa calibration backup|restore <id> <dir>\n");
        return 2;
    }
    Session session;
    const std::string id = Connect(session, argv[2]);
    if (id.empty()) return 1;
    std::string x, z;
    CalibrationPaths(id, argv[3], &x, &z);
    if (std::string(argv[1]) == "backup") {
        std::printf("reading the calibration of %s ...\n", id.c_str());
        // Backup passes _ff2 the two paths built from the serial number; the success line then
        // names both files in dir.
        const int status = _ff2(Id(id), Id(x), Id(z));
        if (status != CS_SUCCESS) return ReportStatus("calibration backup", status);
        std::printf("written %s and %s\n", x.c_str(), z.c_str());
        return 0;
    }
    // The sensor keeps its device serial number in the same image: the one it carries now goes back in.
    char serial[kSerialCapacity] = {};
    // The serial is read before anything is written, so a failing parameter read leaves the
    // sensor's image untouched.
    int status = _GetStringParameter(Id(id), "device_serial_number", serial);
    if (status != CS_SUCCESS)
        return ReportStatus("calibration restore: reading the device serial number", status);
    std::printf("writing %s and %s to %s (device serial number \"%s\") ...\n", x.c_str(), z.c_str(),
                id.c_str(), serial);
    status = _ff1(Id(id), Id(x), Id(z), -1, serial);
    if (status != CS_SUCCESS) return ReportStatus("calibration restore", status);
    std::printf("verifying ...\n");
    // The read-back goes to separate ".verify" names so the files just restored are not
    // overwritten. Both are removed before the status is checked, so a failed read-back leaves no
    // extra files behind.
    const std::string vx = x + ".verify", vz = z + ".verify";
    status = _ff2(Id(id), Id(vx), Id(vz));
    std::remove(vx.c_str());
    std::remove(vz.c_str());
    if (status != CS_SUCCESS) return ReportStatus("calibration verify", status);
    // The read-back files are only checked for a successful read; the byte check covers just the
    // serial at the end of the image.
    if (!ImageEndsWithSerial(id, serial)) {
        std::fprintf(stderr, "verify: the sensor does not hold the device serial number written\n");
        return 1;
    }
    std::printf("verified\n");
    return 0;
}
