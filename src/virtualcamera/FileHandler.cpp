#include "virtualcamera/FileHandler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "logging/Log.h"

namespace fs = std::filesystem;
using virtualcamera::Frame;

namespace {

// The longest path a listed file may have.
constexpr size_t kMaxPath = 1023;

// Reads a whole file of at most limit bytes; never allocates more than the file holds.
bool ReadFile(const std::string& path, uintmax_t limit, std::string* bytes, std::string* error) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        *error = "cannot read: " + ec.message();
        return false;
    }
    if (size > limit) {
        *error = "larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open";
        return false;
    }
    bytes->resize(static_cast<size_t>(size));
    in.read(bytes->data(), static_cast<std::streamsize>(size));
    // A file that shrank since its size was taken gives what it still holds.
    bytes->resize(static_cast<size_t>(in.gcount()));
    return true;
}

bool IsPcd(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    return path.compare(dot, std::string::npos, ".pcd") == 0;
}

}  // namespace

CFileHandler::CFileHandler(const char* folder, char separator) : separator_(separator) {
    if (folder == nullptr) throw std::invalid_argument("no folder to play");
    files_ = GetFileList(folder);
}

std::vector<std::string> CFileHandler::GetFileList(const char* folder) {
    YLOG(INFO) << "Get virtual camera files from: " << folder;
    std::vector<std::pair<time_t, std::string>> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
        std::string path = std::string(folder) + "/" + it->path().filename().string();
        if (path.size() > kMaxPath) continue;
        std::printf("FILE: %s\n", path.c_str());
        found.emplace_back(GetCreationTime(path), std::move(path));
    }
    if (ec) {
        YLOG(WARNING) << "Cannot list virtual camera folder " << folder << ": " << ec.message();
    }
    // Files written within one second share a time: their names keep them in recording order.
    std::sort(found.begin(), found.end());
    std::vector<std::string> files;
    files.reserve(found.size());
    for (auto& f : found) files.push_back(std::move(f.second));
    YLOG(INFO) << "Files found: " << files.size();
    return files;
}

time_t CFileHandler::GetCreationTime(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 0;
    return info.st_ctime;
}

bool CFileHandler::GetPoints(const std::string& path, char separator, Frame* points, std::string* error) {
    std::string text;
    if (!ReadFile(path, kMaxTextFileBytes, &text, error)) return false;
    *points = virtualcamera::ParseTextPoints(text, separator);
    return true;
}

CFileHandler::FileStamp CFileHandler::Stamp(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return {};
    return {static_cast<uintmax_t>(info.st_size), static_cast<int64_t>(info.st_mtim.tv_sec),
            static_cast<int64_t>(info.st_mtim.tv_nsec), static_cast<uintmax_t>(info.st_ino)};
}

bool CFileHandler::IsLoaded(const std::string& path) const {
    if (path != pcdPath_ || pcdFrames_.FrameCount() == 0) return false;
    const FileStamp now = Stamp(path);
    return now.valid() && now == pcdStamp_;
}

bool CFileHandler::LoadPCDFile(const std::string& path, std::string* error) {
    // Taken before reading: a file changed while it is read differs next time and is read again.
    const FileStamp stamp = Stamp(path);
    std::string bytes;
    if (!ReadFile(path, kMaxPcdFileBytes, &bytes, error)) return false;
    virtualcamera::PcdCloud cloud;
    if (!virtualcamera::ParsePcd(bytes, &cloud, error)) return false;
    if (cloud.FrameCount() == 0) {
        *error = "no points";
        return false;
    }
    pcdFrames_ = std::move(cloud);
    pcdPath_ = path;
    pcdStamp_ = stamp;
    return true;
}

void CFileHandler::Report(const std::string& path, const std::string& reason) {
    if (reported_.insert(path).second) {
        YLOG(WARNING) << "Virtual camera skips " << path << ": " << reason;
    }
}

Frame CFileHandler::GetNextPoints(bool* loadedPcd) {
    if (loadedPcd != nullptr) *loadedPcd = false;
    // Each file gets at most one turn per call, so that a folder of bad files costs one pass, not a loop.
    for (size_t tried = 0; tried < files_.size(); ++tried) {
        const std::string& file = files_[fileIndex_ % files_.size()];
        std::string error;
        if (IsPcd(file)) {
            if (!pcdPlaying_) {
                // A file played again unchanged (a folder of one recording) is not read again.
                if (!IsLoaded(file)) {
                    // A file already reported as bad is retried quietly.
                    if (reported_.count(file) == 0) {
                        YLOG(INFO) << "Load PCD: " << file;
                    }
                    if (!LoadPCDFile(file, &error)) {
                        Report(file, error);
                        ++fileIndex_;
                        continue;
                    }
                }
                reported_.erase(file);
                pcdFrameIndex_ = 0;
                pcdPlaying_ = true;
                if (loadedPcd != nullptr) *loadedPcd = true;
            }
            Frame frame = pcdFrames_.FrameAt(pcdFrameIndex_++);
            // The next file's turn comes only when this one's frames are all played.
            if (pcdFrameIndex_ >= pcdFrames_.FrameCount()) {
                pcdPlaying_ = false;
                ++fileIndex_;
            }
            return frame;
        }
        ++fileIndex_;
        Frame points;
        if (GetPoints(file, separator_, &points, &error)) {
            reported_.erase(file);
            return points;
        }
        Report(file, error);
    }
    return {};
}
