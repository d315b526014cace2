// What the slow fuzz targets share. Every malformed input makes the library (and the logging
// library's own parser) print a line; at millions of inputs that printing was most of the run, so
// the console streams are shut while the messages are still built. Files the readers need go to
// memory where the system has /dev/shm.
#pragma once

#include <unistd.h>

#include <iostream>
#include <string>

namespace fuzz {

inline void QuietConsole() {
    std::cout.setstate(std::ios::badbit);
    std::cerr.setstate(std::ios::badbit);
}

inline std::string ScratchPath(const char* name) {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/fuzz-" + name + "-" + std::to_string(getpid());
}

}  // namespace fuzz
