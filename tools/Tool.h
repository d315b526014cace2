// What every command of the yoxa tool shares: exit statuses, verbosity, messages and argument checks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "yoxa/yoxa.h"

// Exit statuses, documented in the help text and the manual page.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the library reported a failure (its status name is printed)
constexpr int kExitUsage = 2;    // the command line is wrong (the command's usage is printed)

// -q: only the tool's own error messages. Default: results, and the library's warnings and errors only for
// a call that failed. -v: the library's banner and log at info; -vv debug; -vvv trace and the transport's
// log.
enum class Verbosity { kQuiet = 0, kNormal = 1, kVerbose = 2, kDebug = 3, kTrace = 4 };

// Chosen once by main from the command line, before any command runs.
void SetVerbosity(Verbosity verbosity);
Verbosity CurrentVerbosity();

// A command's help text: the first line is the synopsis (after "yoxa "), the second the one-line summary,
// the rest the options and details. The same text gives --help and the manual page.
std::string HelpSynopsis(const char* help);
std::string HelpSummary(const char* help);
std::string HelpBody(const char* help);

// "yoxa <command>: <message>" on standard error (also when quiet).
void PrintError(const std::string& command, const std::string& message);
// A usage error: the message, the command's usage, a hint at --help; returns kExitUsage.
int UsageError(const char* help, const std::string& message);
// A failure the library reported: "<what>: CS_NAME (n)"; returns kExitFailure.
int LibraryFailure(const std::string& command, const std::string& what, int status);

// The command line of one command, checked against the options it takes. Options take their value as the
// next argument or after "="; an argument that reads as a negative number is positional.
class Args {
public:
    struct Accepts {
        std::vector<std::string> valued;  // options followed by a value, e.g. "--frames"
        std::vector<std::string> flags;   // options alone, e.g. "--json"
        size_t minPositional = 0;
        size_t maxPositional = 0;
        std::vector<std::string> positionalNames;  // for "missing <id>"
    };
    // argv[0] is the command name. On a bad command line Ok() is false and the usage error has been printed.
    Args(int argc, char** argv, const char* help, const Accepts& accepts);

    bool Ok() const { return ok_; }
    bool Flag(const std::string& name) const { return flags_.count(name) != 0; }
    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    const std::string& Value(const std::string& name) const { return values_.at(name); }
    const std::vector<std::string>& Positional() const { return positional_; }
    const char* Help() const { return help_; }

private:
    const char* help_;
    bool ok_ = true;
    std::map<std::string, std::string> values_;
    std::set<std::string> flags_;
    std::vector<std::string> positional_;
};

// Checked conversions: the whole text must be the value; nullopt otherwise.
std::optional<int32_t> ParseInt32(const std::string& text);
std::optional<uint64_t> ParseCount(const std::string& text, uint64_t min, uint64_t max);
// A positive, finite duration in seconds: "2", "0.5", "2s", "500ms", "1.5min"; at most a day.
std::optional<double> ParseDuration(const std::string& text);

// A sensor named on the command line: a position in the discovery list, or an id (0:1f:a:12:34:5, also
// written with two digits per byte as 00:1f:0a:12:34:05).
struct SensorRef {
    int position = -1;  // >= 0 when given as a position
    std::string id;     // the id text, normalized, when given as an id
};
std::optional<SensorRef> ParseSensorRef(const std::string& text);
// The usage-error message for a text ParseSensorRef refused.
std::string BadSensorMessage(const std::string& text);

// The parameter table entry of a name; null when no parameter has that name.
const YOXA_PARAMETER* FindParameter(const std::string& name);
std::string ParameterName(const YOXA_PARAMETER& entry);
// "int", "float", "double" or "string": the table's type, with "double" for the float names the library
// holds in double precision (their typed calls are _SetDoubleParameter and _GetDoubleParameter).
const char* ParameterTypeName(const YOXA_PARAMETER& entry);
// A number for a float or double parameter: finite, the whole text; nullopt otherwise.
std::optional<double> ParseReal(const std::string& text);
