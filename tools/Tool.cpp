/*
 * Helpers shared by the yoxa commands: a process-wide verbosity, slicing of help texts, error
 * printing that returns exit codes, splitting of the command line into options and positionals,
 * and parsers for numbers, durations and sensor references. A help text is read as a synopsis
 * line, a summary line and a body, and the command name is the synopsis's first word. Parameter
 * lookups walk _yoxaParametersList, and float parameters set as doubles are told apart by name.
 */
#include "tools/Tool.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Set by main before a command runs; read by the library arrangement and the grab progress.
std::atomic<Verbosity> g_verbosity{Verbosity::kNormal};

// Skips index newlines and returns the line without its newline, or empty when the text has fewer
// lines; Line("a b\nsum\nbody", 1) is "sum".
std::string Line(const char* text, int index) {
    const char* start = text;
    for (int i = 0; i < index && start != nullptr; ++i) {
        start = std::strchr(start, '\n');
        if (start != nullptr) ++start;
    }
    if (start == nullptr) return {};
    const char* end = std::strchr(start, '\n');
    return end == nullptr ? std::string(start) : std::string(start, end);
}

std::string CommandName(const char* help) {
    std::string synopsis = Line(help, 0);
    // The synopsis "grab SENSOR --out FILE" gives "grab"; with no space, find returns npos and the
    // whole line is kept.
    return synopsis.substr(0, synopsis.find(' '));
}

// Lets "-5" and "-.5" pass as positionals or values instead of being taken for unknown options.
bool LooksNegativeNumber(const std::string& text) {
    return text.size() > 1 && text[0] == '-' &&
           (std::isdigit(static_cast<unsigned char>(text[1])) || text[1] == '.');
}

bool IsHexDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
}

}  // namespace

void SetVerbosity(Verbosity verbosity) {
    g_verbosity = verbosity;
}

Verbosity CurrentVerbosity() {
    return g_verbosity;
}

std::string HelpSynopsis(const char* help) {
    return Line(help, 0);
}

std::string HelpSummary(const char* help) {
    return Line(help, 1);
}

std::string HelpBody(const char* help) {
    // The body starts after the second newline; with fewer than two newlines it is empty.
    const char* second = std::strchr(help, '\n');
    const char* body = second == nullptr ? nullptr : std::strchr(second + 1, '\n');
    return body == nullptr ? std::string() : std::string(body + 1);
}

void PrintError(const std::string& command, const std::string& message) {
    // Flushes standard output so results already printed appear before the error when both streams
    // share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "yoxa %s: %s\n", command.c_str(), message.c_str());
}

int UsageError(const char* help, const std::string& message) {
    std::string command = CommandName(help);
    PrintError(command, message);
    std::fprintf(stderr, "usage: yoxa %s\n(yoxa %s --help for more)\n", HelpSynopsis(help).c_str(),
                 command.c_str());
    return kExitUsage;
}

int LibraryFailure(const std::string& command, const std::string& what, int status) {
    PrintError(command, what + ": " + YoxaCameraStatusName(status) + " (" + std::to_string(status) + ")");
    return kExitFailure;
}

// Processes argv in order and stops at the first error, which is printed with the usage; ok_ is
// false from then on.
Args::Args(int argc, char** argv, const char* help, const Accepts& accepts) : help_(help) {
    auto contains = [](const std::vector<std::string>& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    for (int i = 1; i < argc && ok_; ++i) {
        std::string arg = argv[i];
        // An argument of two or more characters starting with '-' is an option unless it looks
        // like a negative number; a lone "-" is positional.
        if (arg.size() > 1 && arg[0] == '-' && !LooksNegativeNumber(arg)) {
            // Splits at the first '=', so "--out=a=b" has the name "--out" and the value "a=b".
            std::string name = arg.substr(0, arg.find('='));
            std::optional<std::string> inlineValue;
            if (name.size() < arg.size()) inlineValue = arg.substr(name.size() + 1);
            if (contains(accepts.valued, name)) {
                // The value comes inline or as the next argument, which is consumed even when it
                // starts with '-'.
                if (!inlineValue && i + 1 >= argc) {
                    ok_ = false;
                    UsageError(help, "option " + name + " needs a value");
                } else if (values_.count(name) != 0) {
                    ok_ = false;
                    UsageError(help, "option " + name + " given twice");
                } else {
                    values_[name] = inlineValue ? *inlineValue : std::string(argv[++i]);
                }
            } else if (contains(accepts.flags, name) && !inlineValue) {
                flags_.insert(name);
            } else if (contains(accepts.flags, name)) {
                ok_ = false;
                UsageError(help, "option " + name + " takes no value");
            } else {
                ok_ = false;
                UsageError(help, "unknown option '" + arg + "'");
            }
        } else if (positional_.size() >= accepts.maxPositional) {
            ok_ = false;
            UsageError(help, "unexpected argument '" + arg + "'");
        } else {
            positional_.push_back(arg);
        }
    }
    // The missing positional is named by its index in positionalNames; with one given and two
    // required it is positionalNames[1], or "argument" when the list is shorter.
    if (ok_ && positional_.size() < accepts.minPositional) {
        ok_ = false;
        size_t missing = positional_.size();
        std::string name =
            missing < accepts.positionalNames.size() ? accepts.positionalNames[missing] : "argument";
        UsageError(help, "missing " + name);
    }
}

std::optional<int32_t> ParseInt32(const std::string& text) {
    // strtoll would skip leading whitespace, so it is refused here; base 0 accepts decimal, 0x hex
    // and leading-zero octal, so "010" is 8.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 0);
    // *end must be the terminator, so "12abc" is refused; errno catches overflow of long long, and
    // the bounds catch values outside int32.
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

std::optional<uint64_t> ParseCount(const std::string& text, uint64_t min, uint64_t max) {
    // Only digits are accepted, so signs, spaces and hex are refused before strtoull, which would
    // otherwise turn "-1" into a huge value.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        return std::nullopt;
    }
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    // errno reports values beyond unsigned long long; min and max are inclusive.
    if (errno != 0 || value < min || value > max) return std::nullopt;
    return value;
}

std::optional<double> ParseDuration(const std::string& text) {
    // The first character must be a digit or '.', which refuses signs, spaces, "inf" and "nan".
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) {
        return std::nullopt;
    }
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    std::string unit(end);
    double scale = 0.0;
    // No unit means seconds: "250ms" gives 0.25 and "1.5min" gives 90; the result must be above
    // zero and at most one day.
    if (unit.empty() || unit == "s") {
        scale = 1.0;
    } else if (unit == "ms") {
        scale = 1e-3;
    } else if (unit == "min") {
        scale = 60.0;
    } else {
        return std::nullopt;
    }
    double seconds = value * scale;
    if (!std::isfinite(seconds) || seconds <= 0.0 || seconds > 86400.0) return std::nullopt;
    return seconds;
}

std::optional<SensorRef> ParseSensorRef(const std::string& text) {
    SensorRef ref;
    // Digits only, valued 0 to 9, give a position, so "3" and "03" are both position 3; "10" falls
    // through to id parsing and fails there.
    if (auto position = ParseCount(text, 0, 9)) {
        ref.position = static_cast<int>(*position);
        return ref;
    }
    // Six bytes in hexadecimal, one or two digits each, printed as the library prints ids.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        // Every colon splits, and empty parts are kept, so "a::b:c:d:e" has an empty part that
        // IsHexDigits then rejects.
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 6) return std::nullopt;
    for (const std::string& part : parts) {
        if (part.size() > 2 || !IsHexDigits(part)) return std::nullopt;
        char byte[8];
        // Each byte is reprinted with %x, which lower-cases it and drops a leading zero:
        // "00:1F:0A:12:34:05" becomes "0:1f:a:12:34:5".
        std::snprintf(byte, sizeof byte, "%x",
                      static_cast<unsigned>(std::strtoul(part.c_str(), nullptr, 16)));
        ref.id += (ref.id.empty() ? "" : ":") + std::string(byte);
    }
    return ref;
}

std::string BadSensorMessage(const std::string& text) {
    return "'" + text +
           "' is not a sensor: give its position (0 to 9, see yoxa discover) or its id (0:1f:a:12:34:5)";
}

const YOXA_PARAMETER* FindParameter(const std::string& name) {
    for (const YOXA_PARAMETER& entry : _yoxaParametersList) {
        if (ParameterName(entry) == name) return &entry;
    }
    return nullptr;
}

std::string ParameterName(const YOXA_PARAMETER& entry) {
    // name is a fixed-size array that need not end in a null, so strnlen bounds the length to the
    // array.
    return std::string(entry.name, strnlen(entry.name, sizeof(entry.name)));
}

namespace {

// The float names whose library-side setting is a double.
const char* const kDoubleNames[] = {"detect_missing_first_layer_min_length",
                                    "resample_line_x_resolution",
                                    "average_z_filter_size",
                                    "average_intensity_filter_size",
                                    "encoder_pulse_width",
                                    "z_compensation_threshold",
                                    "z_compensation_x_bright_to_dark_mul",
                                    "z_compensation_x_dark_to_bright_mul",
                                    "z_compensation_y_bright_to_dark_mul",
                                    "z_compensation_y_dark_to_bright_mul"};

}  // namespace

const char* ParameterTypeName(const YOXA_PARAMETER& entry) {
    switch (entry.type) {
        case YOXA_PARAMETER_INT:
            return "int";
        case YOXA_PARAMETER_FLOAT:
            // FLOAT entries are told apart only by name, so encoder_pulse_width reports "double"
            // and any name not in the list reports "float".
            for (const char* name : kDoubleNames) {
                if (ParameterName(entry) == name) return "double";
            }
            return "float";
        case YOXA_PARAMETER_STRING:
            return "string";
        default:
            return "?";
    }
}

std::optional<double> ParseReal(const std::string& text) {
    // Same rules as ParseInt32 for leading whitespace and trailing text; infinities, NaN and
    // out-of-range values that set errno are refused.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
}
