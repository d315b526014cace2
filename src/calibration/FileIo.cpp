/*
 * Provides two file helpers. The first reads a whole regular file under a size cap and refuses a
 * file whose size changed during the read. The second writes through a uniquely named temporary
 * file, then fsyncs and renames it, so the target is replaced whole or not at all.
 */
#include "calibration/FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

ReadResult ReadWholeFile(const std::string& path, int64_t maxSize, std::string* content, std::string* error) {
    struct stat info {};
    // Any stat failure is reported as kMissing, with the system's text.
    if (::stat(path.c_str(), &info) != 0) {
        *error = std::strerror(errno);
        return ReadResult::kMissing;
    }
    // Neither kNotRegular nor kTooLarge sets any error text.
    if (!S_ISREG(info.st_mode)) return ReadResult::kNotRegular;
    if (info.st_size > maxSize) return ReadResult::kTooLarge;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::strerror(errno);
        return ReadResult::kError;
    }
    // Read up to one byte beyond the size seen: a file that grew since is refused, not cut short.
    content->assign(static_cast<size_t>(info.st_size) + 1, '\0');
    size_t got = 0;
    while (got < content->size()) {
        const ssize_t n = ::read(fd, content->data() + got, content->size() - got);
        // A read interrupted by a signal is simply retried.
        if (n < 0 && errno == EINTR) continue;
        // n == 0 is end of file and leaves error empty; a real failure keeps its errno text.
        if (n <= 0) {
            if (n < 0) *error = std::strerror(errno);
            break;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // Example: stat saw 10 bytes; reading 11 means the file grew and reading 9 means it shrank,
    // and both give kError.
    if (got != static_cast<size_t>(info.st_size)) {
        if (error->empty())
            *error = got > static_cast<size_t>(info.st_size) ? "file grew while read" : "short read";
        return ReadResult::kError;
    }
    // Drops the spare byte reserved for detecting growth.
    content->resize(got);
    return ReadResult::kOk;
}

bool WriteFileAtomically(const std::string& path, const std::string& content) {
    static std::atomic<unsigned> counter{0};
    // The process id and an atomic counter keep temporary names distinct across processes and
    // across threads of this one.
    const std::string temporary =
        path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t written = 0;
    bool ok = true;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<size_t>(n);
    }
    // fsync comes before rename, so the new name never points at data not yet on disk.
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) ok = false;
    // On any failure the temporary is removed and path keeps its old content.
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}
