// CFileHandler: the source of frames of the virtual camera. It lists the regular files of a folder once,
// in creation order, and hands out one frame per call, cycling through the files for ever: a text point
// file is one frame, a PCD file one frame per run of equal y.
#pragma once

#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "virtualcamera/RecordedFiles.h"

class CFileHandler {
public:
    // folder must not be null (std::invalid_argument); a folder that cannot be read plays nothing.
    CFileHandler(const char* folder, char separator);

    // The regular files of the folder, oldest status change first, files of the same second by name.
    // Prints "FILE: <path>" for each to standard output.
    static std::vector<std::string> GetFileList(const char* folder);
    // The file's status change time in whole seconds; 0 when it cannot be read.
    static time_t GetCreationTime(const std::string& path);
    // The points of a text file; false with the reason when it cannot be read.
    static bool GetPoints(const std::string& path, char separator, virtualcamera::Frame* points,
                          std::string* error);

    // The next frame. A file that cannot be read or is malformed is skipped with one warning and tried
    // again on its next turn; when no file gives a frame the frame is empty. *loadedPcd tells whether
    // this call loaded a PCD file.
    virtualcamera::Frame GetNextPoints(bool* loadedPcd = nullptr);
    // Loads a PCD file's frames; false (previous frames kept) with the reason when it cannot be played.
    bool LoadPCDFile(const std::string& path, std::string* error);

    const std::vector<std::string>& Files() const { return files_; }

    // Files larger than these are not read: a recording of one frame is far smaller.
    static constexpr uintmax_t kMaxTextFileBytes = 64u << 20;
    static constexpr uintmax_t kMaxPcdFileBytes = 1u << 30;

private:
    // What tells an unchanged file: size, modification time and inode.
    struct FileStamp {
        uintmax_t size = 0;
        int64_t seconds = 0, nanoseconds = 0;
        uintmax_t inode = 0;
        bool valid() const { return inode != 0; }
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp Stamp(const std::string& path);
    // Whether path's frames are loaded and the file has not changed since.
    bool IsLoaded(const std::string& path) const;
    // Logs a file's fault once until it plays again, so that a bad file cannot flood the log.
    void Report(const std::string& path, const std::string& reason);

    std::vector<std::string> files_;
    uint64_t fileIndex_ = 0;
    virtualcamera::PcdCloud pcdFrames_;
    size_t pcdFrameIndex_ = 0;
    bool pcdPlaying_ = false;  // a PCD file's frames are being handed out
    std::string pcdPath_;      // the file pcdFrames_ came from
    FileStamp pcdStamp_;
    char separator_;
    std::set<std::string> reported_;
};
