// Small recorded files for the virtual camera tests, written into a temporary folder of their own.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class TempFolder {
public:
    // Names the folder after the process id and a counter shared by all instances in the process,
    // so folders in one run or in parallel test processes get distinct names; any leftover folder
    // with that name is removed before it is created again.
    TempFolder() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("yoxa-vc-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    // Copying is deleted because each copy's destructor would remove the same folder.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string Path() const { return path_.string(); }
    std::string Write(const std::string& name, const std::string& bytes) const {
        std::string file = (path_ / name).string();
        // The temporary stream is flushed and closed at the end of this statement; a failed write
        // is not reported, and the path is returned anyway.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

private:
    std::filesystem::path path_;
};

// One PCD record: x, y, z and a fourth float.
struct PcdPoint {
    float x, y, z, w;
};

// Declares four 4-byte float fields per point, with WIDTH and POINTS both set to the count and
// HEIGHT 1; the default "binary" matches the bytes PcdRecords produces.
inline std::string PcdHeader(size_t points, const std::string& data = "binary") {
    return "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z intensity\nSIZE 4 4 4 4\n"
           "TYPE F F F F\nCOUNT 1 1 1 1\nWIDTH " +
           std::to_string(points) + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + std::to_string(points) +
           "\nDATA " + data + "\n";
}

inline std::string PcdRecords(const std::vector<PcdPoint>& points) {
    // Each record takes 16 bytes, four floats copied in the machine's byte order; for example, 3
    // points give 48 bytes.
    std::string bytes(points.size() * 16, '\0');
    for (size_t i = 0; i < points.size(); ++i) {
        const float values[4] = {points[i].x, points[i].y, points[i].z, points[i].w};
        std::memcpy(&bytes[i * 16], values, 16);
    }
    return bytes;
}

inline std::string PcdFile(const std::vector<PcdPoint>& points) {
    return PcdHeader(points.size()) + PcdRecords(points);
}
