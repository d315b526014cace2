// What the text-reader fuzz targets share. Every malformed input makes the library (and the logging
// library's own parser) print a line, which at millions of inputs slowed the runs, so the console
// streams are shut while the messages are still built. Files the readers need go to memory where the
// system has /dev/shm, and are removed when the run ends.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace fuzz {

inline void QuietConsole() {
    std::cout.setstate(std::ios::badbit);
    std::cerr.setstate(std::ios::badbit);
}

// One scratch file of this process: `base` is what the reader is given, `file` what it reads
// (`base` followed by `suffix`).
class ScratchFile {
public:
    ScratchFile(const char* name, const char* suffix = "")
        : base(std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/fuzz-" + name + "-" +
               std::to_string(getpid())),
          file(base + suffix) {}
    ~ScratchFile() { std::remove(file.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string base;
    const std::string file;
};

}  // namespace fuzz
