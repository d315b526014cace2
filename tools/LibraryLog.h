// The library's own output, arranged around it so that standard output carries only the tool's results.
//
// The library prints a banner on standard output when its reception object is created, and configures its
// logging from "yoxalog.conf" in the working directory at that moment. The tool runs the creating call in a
// private directory holding a configuration of its own, which sends every log line into a pipe that a relay
// thread of this object reads: printed live on standard error when verbose, otherwise kept (the last few
// hundred lines) so that a failing call can show what the library said about it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tools/Tool.h"

class LibraryLog {
public:
    explicit LibraryLog(Verbosity verbosity);
    ~LibraryLog();
    LibraryLog(const LibraryLog&) = delete;
    LibraryLog& operator=(const LibraryLog&) = delete;

    // Runs a call that creates the library's reception object (_Open, _Initialize, _InitializeByRecipe,
    // _UseVirtualCamera): in the private directory, with standard output sent to standard error when verbose
    // and nowhere otherwise. Returns what the call returned.
    int Create(const std::function<int()>& create);

    // The number of lines received so far, to be given to Replay after a call.
    size_t Mark();
    // At normal verbosity, prints to standard error the library's lines received since mark.
    void Replay(size_t mark);

private:
    void Relay();
    // Reads what the pipe holds; with mutex_ held.
    void DrainLocked();
    void LineLocked(std::string line);
    std::string ConfigurationText() const;

    Verbosity verbosity_;
    int readFd_ = -1;
    int writeFd_ = -1;
    int stopFd_[2] = {-1, -1};
    std::mutex mutex_;
    std::string partial_;
    std::deque<std::string> kept_;
    size_t received_ = 0;  // lines received; kept_ holds the last of them
    std::thread relay_;
};
