/*
 * Sends the library's log lines through a pipe: a generated configuration makes the library write
 * to the pipe's write end, and a relay thread polls the read end and a separate stop pipe. Each
 * complete line is counted; verbose runs echo it to standard error at once, other runs keep the
 * last 300 in a deque. Create writes the configuration into a private temporary directory, enters
 * it, and redirects standard output around the creating call. Mark and Replay bracket a library
 * call so the lines logged during it can be printed after a failure. Every read of the pipe goes
 * through DrainLocked under mutex_.
 */
#include "tools/LibraryLog.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "yoxa/yoxa.h"

namespace {

constexpr size_t kKeptLines = 300;
constexpr const char* kConfigName = "yoxalog.conf";

// Retries on EINTR and advances past partial writes; any other error or a zero-byte write stops,
// and the rest of the text is not written.
void WriteAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        left -= static_cast<size_t>(written);
    }
}

// Standard output sent elsewhere for the lifetime of the object.
class StdoutRedirect {
public:
    explicit StdoutRedirect(bool toStderr) {
        // Flushes buffered output first so that text already printed reaches the original
        // destination, not the redirect.
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        int target = toStderr ? STDERR_FILENO : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Descriptor 1 is replaced only when the original was saved, so the destructor can restore
        // it.
        if (saved_ >= 0 && target >= 0) ::dup2(target, STDOUT_FILENO);
        // The /dev/null descriptor is no longer needed once duplicated onto descriptor 1; standard
        // error must stay open.
        if (!toStderr && target >= 0) ::close(target);
    }
    ~StdoutRedirect() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
    }
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

private:
    int saved_ = -1;
};

// A fresh directory below the temporary directory, removed with what it holds.
class PrivateDirectory {
public:
    PrivateDirectory() {
        // Uses TMPDIR when it is set and non-empty, else /tmp; mkdtemp replaces the six X's in
        // place and creates the directory. If it fails, path_ stays empty and Create runs in the
        // current directory.
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/yoxa-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~PrivateDirectory() {
        std::error_code error;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, error);
    }
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;

    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The working directory changed for the lifetime of the object, and restored even if renamed meanwhile.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& path) {
        // When the current directory cannot be opened, chdir is not attempted, entered_ stays
        // false and the destructor changes nothing.
        back_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        entered_ = back_ >= 0 && ::chdir(path.c_str()) == 0;
    }
    ~WorkingDirectory() {
        if (entered_ && ::fchdir(back_) != 0) std::perror("yoxa: cannot return to the working directory");
        if (back_ >= 0) ::close(back_);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

    bool Entered() const { return entered_; }

private:
    int back_ = -1;
    bool entered_ = false;
};

}  // namespace

LibraryLog::LibraryLog(Verbosity verbosity) : verbosity_(verbosity) {
    int fds[2];
    // fds carries the log text; stopFd_ only wakes the relay thread at shutdown. On failure no
    // thread starts and readFd_ and writeFd_ stay -1, so Create skips the private configuration
    // and DrainLocked does nothing.
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::pipe2(stopFd_, O_CLOEXEC) != 0) {
        std::perror("yoxa: pipe");
        return;
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
    ::fcntl(readFd_, F_SETFL, O_NONBLOCK);
    relay_ = std::thread([this] { Relay(); });
}

LibraryLog::~LibraryLog() {
    if (relay_.joinable()) {
        // One byte on the stop pipe makes poll in Relay report fds[1] readable, which ends the
        // thread.
        WriteAll(stopFd_[1], "x");
        relay_.join();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A last drain after the thread has stopped collects lines written after the relay's final
        // read; text without a closing newline stays in partial_ and is never emitted.
        DrainLocked();
    }
    for (int fd : {readFd_, writeFd_, stopFd_[0], stopFd_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

std::string LibraryLog::ConfigurationText() const {
    // The log goes to our pipe under a name the library can open; no rotation, a flush after every line.
    std::string text = "* GLOBAL:\n";
    text += "    FORMAT = \"%datetime{%H:%m:%s.%g} %level %msg\"\n";
    // The library opens this path as a file; /proc/self/fd/N reopens the pipe's write end, so
    // every log line goes into the pipe.
    text += "    FILENAME = \"/proc/self/fd/" + std::to_string(writeFd_) + "\"\n";
    // The global block disables every level; the blocks appended below re-enable levels
    // cumulatively by verbosity: normal gets ERROR and WARNING, verbose adds INFO, debug adds
    // DEBUG and trace adds TRACE.
    text += "    ENABLED = false\n    TO_FILE = true\n    TO_STANDARD_OUTPUT = false\n";
    text += "    MAX_LOG_FILE_SIZE = 0\n    LOG_FLUSH_THRESHOLD = 1\n";
    auto enable = [&text](const char* level) {
        text += std::string("* ") + level + ":\n    ENABLED = true\n";
    };
    if (verbosity_ >= Verbosity::kNormal) {
        enable("ERROR");
        enable("WARNING");
    }
    if (verbosity_ >= Verbosity::kVerbose) enable("INFO");
    if (verbosity_ >= Verbosity::kDebug) enable("DEBUG");
    if (verbosity_ >= Verbosity::kTrace) enable("TRACE");
    return text;
}

int LibraryLog::Create(const std::function<int()>& create) {
    PrivateDirectory directory;
    bool configured = false;
    if (!directory.Path().empty() && writeFd_ >= 0) {
        std::ofstream(directory.Path() + "/" + kConfigName) << ConfigurationText();
        configured = true;
    }
    int status;
    {
        // Scoped so that standard output and the working directory are restored right after the
        // creating call. Standard output goes to standard error when verbose and to /dev/null
        // otherwise.
        StdoutRedirect redirect(verbosity_ >= Verbosity::kVerbose);
        // Without a configuration "." is entered, which leaves the working directory as it was.
        WorkingDirectory inside(configured ? directory.Path() : ".");
        // perror reports errno from chdir, or from open when the current directory could not be
        // opened.
        if (configured && !inside.Entered())
            std::perror("yoxa: cannot use a private directory for the library");
        status = create();
    }
    // API call logging is switched on only at trace level, and only once the library has started.
    if (status == CS_SUCCESS && verbosity_ >= Verbosity::kTrace) _SetYoxaApiLoggingEnabled(1);
    return status;
}

size_t LibraryLog::Mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drains first so that lines already waiting in the pipe count as before the mark, not as
    // lines of the next call.
    DrainLocked();
    return received_;
}

void LibraryLog::Replay(size_t mark) {
    std::lock_guard<std::mutex> lock(mutex_);
    DrainLocked();
    // Only normal verbosity replays: verbose levels printed each line live in LineLocked and keep
    // nothing, and quieter levels print nothing.
    if (verbosity_ != Verbosity::kNormal) return;
    size_t first = received_ - kept_.size();
    for (size_t i = std::max(mark, first); i < received_; ++i) {
        WriteAll(STDERR_FILENO, "  libyoxa: " + kept_[i - first] + "\n");
    }
}

void LibraryLog::Relay() {
    pollfd fds[2] = {{readFd_, POLLIN, 0}, {stopFd_[0], POLLIN, 0}};
    for (;;) {
        // Waits with no timeout until log data or the stop byte arrives; EINTR is retried.
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // The stop byte or a poll error ends the thread even if log data is waiting; the
        // destructor's final drain reads it.
        if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
        // POLLHUP counts as well as POLLIN, so what remains is read after the write side has
        // closed.
        if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            DrainLocked();
        }
    }
}

void LibraryLog::DrainLocked() {
    if (readFd_ < 0) return;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(readFd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Zero or an error (EAGAIN once the pipe is empty) ends the drain. A line split across
        // reads waits in partial_; reading "ab\ncd" emits "ab" and keeps "cd".
        if (got <= 0) break;
        partial_.append(buffer, static_cast<size_t>(got));
        size_t newline;
        while ((newline = partial_.find('\n')) != std::string::npos) {
            LineLocked(partial_.substr(0, newline));
            partial_.erase(0, newline + 1);
        }
    }
}

void LibraryLog::LineLocked(std::string line) {
    // Every line is counted, including those printed live, so marks are indices into all lines
    // ever received.
    ++received_;
    if (verbosity_ >= Verbosity::kVerbose) {
        WriteAll(STDERR_FILENO, "libyoxa: " + line + "\n");
        return;
    }
    kept_.push_back(std::move(line));
    // Capped at kKeptLines with the oldest dropped first, so kept_ holds the last min(received_,
    // 300) lines and received_ - kept_.size() indexes its front.
    if (kept_.size() > kKeptLines) kept_.pop_front();
}
