// Firmware packages written by hand (apart from the library's writer) and a world of sensors to update.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestWorld.h"
#include "Worlds.h"
#include "api/Globals.h"
#include "firmware/FirmwareUpdaters.h"
#include "reception/ImageReception.h"
#include "yoxa/yoxa.h"
#include "yoxa/yoxabase.h"
#include "yoxasim.h"

namespace fwtest {

// Sensors, by their MAC (the simulator's name) and id (the library's).
struct Sensor {
    const char* mac;
    const char* id;
};
constexpr Sensor kTarnA{"00:1f:0a:12:35:17", "0:1f:a:12:35:17"};  // 1.4.0, memory type 1
constexpr Sensor kTarnB{"00:1f:0a:12:35:18", "0:1f:a:12:35:18"};  // 1.3.5
constexpr Sensor kCam{"00:1f:0a:12:34:05", "0:1f:a:12:34:5"};     // family 1
constexpr const char* kVersionFile = "/etc/fw_version";

inline SensorDescription Description(const char* model, const char* mac, const char* ip, const char* firmware,
                                     const char* extra) {
    SensorDescription d;
    d.model = model;
    d.mac = mac;
    d.ip = ip;
    d.firmware = firmware;
    d.serial = std::string("SIM") + (mac + 12);
    d.extra = extra;
    return d;
}

inline std::string World() {
    return WorldJson(
        {Description("QvTarn", kTarnA.mac, "192.168.1.11", "1.4.0 ", R"("reboot_ms": 40, "ram_type": 1, )"),
         Description("QvTarn", kTarnB.mac, "192.168.1.12", "1.3.5 ", R"("reboot_ms": 40, )"),
         Description("QVCAM_V2", kCam.mac, "192.168.1.10", "4.9 (2)", "")});
}

inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline CImageReception* Reception() {
    return dynamic_cast<CImageReception*>(g_ImageReception);
}

struct File {
    File(std::string d, std::string c, std::string l = "")
        : destination(std::move(d)), data(std::move(c)), length(std::move(l)) {}
    std::string destination;  // "-": none
    std::string data;         // "-": none
    std::string length;       // the "length" text; empty: the data's length
};

inline std::string Leaf(const std::string& name, const std::string& content) {
    return "<" + name + " size=" + std::to_string(content.size()) + ">" + content + "</" + name + ">\n";
}

// The serial form of a package, written by hand. count empty: the number of files.
inline std::string PackageText(const std::vector<File>& files, const std::string& version,
                               std::string count = "") {
    if (count.empty()) count = std::to_string(files.size());
    std::string text = "<files>\n" + Leaf("num", count);
    for (size_t i = 0; i < files.size(); ++i) {
        const File& f = files[i];
        text += "<" + std::to_string(i) + ">\n";
        if (f.destination != "-") text += Leaf("destination", f.destination);
        text += Leaf("length", f.length.empty() ? std::to_string(f.data.size()) : f.length);
        if (f.data != "-") text += Leaf("data", f.data);
        text += "</" + std::to_string(i) + ">\n";
    }
    text += "</files>\n";
    if (!version.empty()) text += Leaf("version", version);
    return text;
}

inline std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// A package file in a temporary folder for the life of the object.
class PackageFile {
public:
    explicit PackageFile(const std::string& text) {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("yoxa-fw-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".pkg");
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~PackageFile() { std::filesystem::remove(path_); }
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;
    char* path() { return path_text_ = path_.string(), path_text_.data(); }

private:
    std::filesystem::path path_;
    std::string path_text_;
};

// Short waits, so that the retry tables run quickly against the simulator.
inline FirmwareTiming FastTiming() {
    FirmwareTiming t;
    t.chunkRetry = t.crcSettle = t.crcRetry = t.stateRetry = t.rebootRetry = std::chrono::milliseconds(5);
    t.writeSettle = t.statePoll = std::chrono::milliseconds(20);
    t.writeDeadline = std::chrono::milliseconds(1500);
    return t;
}

inline bool AnyUpdateRunning() {
    std::lock_guard lock(Reception()->Firmware().mutex());
    return Reception()->Firmware().anyRunning();
}

inline bool Connected(const char* id) {
    bool connected = false;
    return Reception()->IsConnected(const_cast<char*>(id), &connected) == CS_SUCCESS && connected;
}

// Connects the sensor again after a reboot or a lost link: once the network shows it, it is opened.
inline bool Reconnect(const char* id, int sensors) {
    if (Connected(id)) return true;
    WaitUntil(
        [&] {
            int32_t handles[10];
            return yoxaDiscover(handles, 10, 50) >= sensors;
        },
        std::chrono::seconds(5));
    return _Connect(const_cast<char*>(id), nullptr) == CS_SUCCESS;
}

inline std::string DeviceVersion(const char* id) {
    char version[64] = {};
    _GetDeviceVersion(const_cast<char*>(id), version);
    return version;
}

// Follows an update to its end: the last progress call's status, with every percentage seen.
inline int FollowUpdate(const char* id, std::vector<int>* seen) {
    int status = CS_SUCCESS;
    WaitUntil(
        [&] {
            int percent = -1;
            status = _GetFirmwareUpdateProgress(const_cast<char*>(id), &percent);
            if (seen != nullptr && (seen->empty() || seen->back() != percent)) seen->push_back(percent);
            return status != CS_SUCCESS || percent == 100;
        },
        std::chrono::seconds(30));
    return status;
}

// What the simulated sensor's file system holds at the path; "<none>" when nothing.
inline std::string Destination(const char* mac, const char* path) {
    int length = yoxasimReadDestination(mac, path, nullptr, 0);
    if (length < 0) return "<none>";
    std::string content(static_cast<size_t>(length), '\0');
    yoxasimReadDestination(mac, path, reinterpret_cast<unsigned char*>(content.data()), length);
    return content;
}

}  // namespace fwtest
