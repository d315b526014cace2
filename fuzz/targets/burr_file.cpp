// Arbitrary bytes as the burr companion of a calibration file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Quiet.h"
#include "calibration/ZCalibration.h"

// Silences cout and cerr once, before the first input, so the messages that malformed files
// produce are still built but not printed.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so the path is built once per process and the file is removed at exit; the bytes go
    // to the name ending ".phase2", while ReadBurrFix is given the base name.
    static const fuzz::ScratchFile scratch("burr", ".phase2");
    if (FILE* f = std::fopen(scratch.file.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    CZCalibration table;
    table.ReadBurrFix(scratch.base.c_str());
    return 0;
}
