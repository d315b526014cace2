// Arbitrary bytes as a logging configuration file: our split of the file, then the logging library's
// parser on what we hand it. Nothing is applied, so no file is created.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "Quiet.h"
#include "logging/Log.h"
#include "logging/Logging.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    const LogConfigText text = SplitLogConfig(in);
    // A negative value is kept as read (it deletes nothing); only the upper limit is ours.
    if (text.keepLogfilesDays > kMaxKeepLogfilesDays) __builtin_trap();
    if (text.forLogger.size() > 2 * size + 1) __builtin_trap();
    el::Configurations configuration;
    configuration.setToDefault();
    configuration.parseFromText(text.forLogger);
    return 0;
}
