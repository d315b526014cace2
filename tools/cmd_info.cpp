// yoxa info / get / set: what a sensor is, and its parameters.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/Commands.h"
#include "tools/Session.h"
#include "tools/Tool.h"
#include "yoxa/yoxa.h"

// Implements three commands that open the library through a Session: info describes connected
// sensors, get reads one parameter and set writes one. Get and set first check the sensor
// reference, the parameter name and its type against the parameter table, so a usage error never
// starts the library. Each parameter type maps to one TypeAccess row whose get, parse and set
// functions convert between library calls and JSON values. PrintValue then shows the result as
// text or JSON. After writing, set reads the parameter back and prints what the sensor now holds
// when that read succeeds.
const char kInfoHelp[] =
    "info [<sensor>] [--json]\n"
    "Connect the sensors (or one) and describe them.\n"
    "  <sensor>      position in the discovery list (0) or id (0:1f:a:12:34:5); all sensors when left out\n"
    "  --json        a JSON array with one object per sensor\n";

const char kGetHelp[] =
    "get <sensor> <name> [--json]\n"
    "Read a parameter.\n"
    "  <sensor>      position in the discovery list (0) or id (0:1f:a:12:34:5)\n"
    "  <name>        a parameter name (see yoxa params): int, float, double or string\n"
    "  --json        {\"sensor\", \"name\", \"type\", \"value\"}\n";

const char kSetHelp[] =
    "set <sensor> <name> <value> [--json]\n"
    "Write a parameter.\n"
    "  <sensor>      position in the discovery list (0) or id (0:1f:a:12:34:5)\n"
    "  <name>        a parameter name (see yoxa params): int, float, double or string\n"
    "  <value>       int: decimal, or hexadecimal with 0x (-2147483648 to 2147483647)\n"
    "                float, double: a finite decimal number (120.5, 1e-3)\n"
    "                string: the text as given, for example a calibration file's path\n"
    "  --json        {\"sensor\", \"name\", \"type\", \"value\"} after writing\n"
    "\n"
    "The sensor and the library check the value; a refused value is a failure (exit status 1) with the\n"
    "library's status, for example CS_OUT_OF_RANGE.\n";

namespace {

// Hands a std::string's buffer to library calls that take char*; the pointer stays valid only
// while that string lives unchanged.
char* Id(const std::string& id) {
    return const_cast<char*>(id.c_str());
}

// How the tool reads, parses and writes the parameters of one type: one row per type, found by the type's
// name as yoxa params shows it.
struct TypeAccess {
    const char* type;
    const char* values;  // what a value of this type looks like on the command line
    // Reads the parameter into *value and returns the library status; the lambdas write *value
    // even when the call fails.
    int (*get)(char* camera, const char* name, nlohmann::ordered_json* value);
    // Turns command-line text into the JSON value that set expects, or nullopt when the text is
    // refused.
    std::optional<nlohmann::ordered_json> (*parse)(const std::string& text);
    // Writes a value that parse built for the same row, so the JSON's kind matches what the lambda
    // extracts.
    int (*set)(char* camera, const char* name, const nlohmann::ordered_json& value);
};

// A float as its shortest decimal text reads, so that 0.1f shows as 0.1 and not as its double widening.
nlohmann::ordered_json FloatJson(float value) {
    char text[32];
    // Without a format, std::to_chars gives the shortest text that reads back as the same float:
    // for 0.1f that is "0.1", whereas plain widening gives about 0.100000001490116, and strtod
    // then yields the double 0.1.
    auto result = std::to_chars(text, text + sizeof text, value);
    return nlohmann::ordered_json(std::strtod(std::string(text, result.ptr).c_str(), nullptr));
}

// The string get has no length: the buffer holds the longest path the library accepts and its terminator.
constexpr size_t kStringCapacity = 4096;

// AccessFor finds rows by exact type name, and a type with no row makes get and set a usage error.
const TypeAccess kTypeAccess[] = {
    {"int", "an integer (decimal, or hexadecimal with 0x)",
     [](char* camera, const char* name, nlohmann::ordered_json* value) {
         // Starts at 0, so a failed read puts 0 in the JSON alongside the failing status.
         int number = 0;
         int status = _GetIntParameter(camera, name, &number);
         *value = number;
         return status;
     },
     [](const std::string& text) -> std::optional<nlohmann::ordered_json> {
         if (auto number = ParseInt32(text)) return nlohmann::ordered_json(*number);
         return std::nullopt;
     },
     [](char* camera, const char* name, const nlohmann::ordered_json& value) {
         // The value was built from ParseInt32's result, so get<int> does not narrow it.
         return _SetIntParameter(camera, name, value.get<int>());
     }},
    {"float", "a finite number within the float range",
     [](char* camera, const char* name, nlohmann::ordered_json* value) {
         float number = 0.0f;
         int status = _GetFloatParameter(camera, name, &number);
         *value = FloatJson(number);
         return status;
     },
     [](const std::string& text) -> std::optional<nlohmann::ordered_json> {
         auto number = ParseReal(text);
         // Rejects magnitudes above the float maximum so the later cast to float stays finite:
         // 1e39 is refused and 3e38 passes.
         if (!number || std::fabs(*number) > std::numeric_limits<float>::max()) return std::nullopt;
         return nlohmann::ordered_json(*number);
     },
     [](char* camera, const char* name, const nlohmann::ordered_json& value) {
         // The JSON keeps the double, and the narrowing to float happens only here.
         return _SetFloatParameter(camera, name, static_cast<float>(value.get<double>()));
     }},
    {"double", "a finite number",
     [](char* camera, const char* name, nlohmann::ordered_json* value) {
         double number = 0.0;
         int status = _GetDoubleParameter(camera, name, &number);
         *value = number;
         return status;
     },
     [](const std::string& text) -> std::optional<nlohmann::ordered_json> {
         if (auto number = ParseReal(text)) return nlohmann::ordered_json(*number);
         return std::nullopt;
     },
     [](char* camera, const char* name, const nlohmann::ordered_json& value) {
         return _SetDoubleParameter(camera, name, value.get<double>());
     }},
    {"string", "a text",
     [](char* camera, const char* name, nlohmann::ordered_json* value) {
         // Zero-filled so that a result without a terminator is still bounded: strnlen below stops
         // at the buffer's end.
         std::vector<char> text(kStringCapacity, '\0');
         int status = _GetStringParameter(camera, name, text.data());
         *value = std::string(text.data(), strnlen(text.data(), text.size()));
         return status;
     },
     [](const std::string& text) -> std::optional<nlohmann::ordered_json> {
         return nlohmann::ordered_json(text);
     },
     [](char* camera, const char* name, const nlohmann::ordered_json& value) {
         // A local copy, because the library takes a non-const char* and the JSON's string is
         // const here.
         std::string text = value.get<std::string>();
         return _SetStringParameter(camera, name, text.data());
     }},
};

// Compares the entry's type name with each row in table order and returns nullptr when none
// matches.
const TypeAccess* AccessFor(const YOXA_PARAMETER& entry) {
    const std::string type = ParameterTypeName(entry);
    for (const TypeAccess& access : kTypeAccess) {
        if (type == access.type) return &access;
    }
    return nullptr;
}

bool Supported(const std::string& id, const char* name) {
    bool supported = false;
    // True only when the query succeeds and reports support; a failing query counts as
    // unsupported.
    return _GetParameterSupport(Id(id), name, &supported) == CS_SUCCESS && supported;
}

// The family shows in the parameters only it supports.
const char* Family(const std::string& id) {
    // The order of the checks matters: a sensor supporting both probe parameters gets the first
    // name, and one supporting neither gets the last.
    if (Supported(id, "temperature")) return "QVSkarvel";
    if (Supported(id, "chip_temperature")) return "QvTarn";
    return "QVCAM_V2";
}

// Collects the sensor's identity and image window as a JSON object whose fixed keys
// PrintDescription reads.
nlohmann::ordered_json Describe(const std::string& id) {
    char version[64] = "";
    char mac[256] = "";
    int ramType = -1;
    int width = 0;
    int height = 0;
    // The statuses are not checked, so a failed read keeps its initial value: an empty text, a RAM
    // type of -1 or a size of 0 marks a value that could not be read.
    _GetDeviceVersion(Id(id), version);
    _GetSerialNumber(Id(id), mac);
    _GetIntParameter(Id(id), "camera_ram_type", &ramType);
    _GetIntParameter(Id(id), "image_width", &width);
    _GetIntParameter(Id(id), "image_height", &height);
    int supported = 0;
    // One support query per table entry, so the count costs as many library calls as the table has
    // rows.
    for (const YOXA_PARAMETER& entry : _yoxaParametersList) supported += Supported(id, entry.name) ? 1 : 0;
    return {{"id", id},
            {"family", Family(id)},
            {"firmware", version},
            {"mac", mac},
            {"ram_type", ramType},
            {"image_width", width},
            {"image_height", height},
            {"supported_parameters", supported},
            {"parameters", YOXA_PARAMETER_COUNT}};
}

// Reads exactly the keys Describe writes; renaming a key there means renaming it here.
void PrintDescription(const nlohmann::ordered_json& d) {
    std::printf("sensor %s\n", d["id"].get<std::string>().c_str());
    std::printf("  family          %s\n", d["family"].get<std::string>().c_str());
    std::printf("  firmware        %s\n", d["firmware"].get<std::string>().c_str());
    std::printf("  MAC             %s\n", d["mac"].get<std::string>().c_str());
    std::printf("  RAM type        %d\n", d["ram_type"].get<int>());
    std::printf("  image window    %d x %d\n", d["image_width"].get<int>(), d["image_height"].get<int>());
    std::printf("  parameters      %d of %d supported\n", d["supported_parameters"].get<int>(),
                d["parameters"].get<int>());
}

// The sensor and parameter of a get or set command line, checked before the library starts.
struct ParameterTarget {
    SensorRef sensor;
    const YOXA_PARAMETER* entry = nullptr;
    const TypeAccess* access = nullptr;
};

// Checks the sensor text, then the parameter name, then the type row; the first failure stores
// UsageError's result in *exitCode and returns nullopt. Positionals 0 and 1 exist because both
// callers require exactly two or three positionals.
std::optional<ParameterTarget> CheckTarget(const char* help, const Args& args, int* exitCode) {
    ParameterTarget target;
    const std::string& sensorText = args.Positional()[0];
    const std::string& name = args.Positional()[1];
    auto sensor = ParseSensorRef(sensorText);
    if (!sensor) {
        *exitCode = UsageError(help, BadSensorMessage(sensorText));
        return std::nullopt;
    }
    target.sensor = *sensor;
    target.entry = FindParameter(name);
    if (target.entry == nullptr) {
        *exitCode = UsageError(help, "no parameter '" + name + "' (see yoxa params)");
        return std::nullopt;
    }
    target.access = AccessFor(*target.entry);
    if (target.access == nullptr) {
        *exitCode = UsageError(help, name + " has a type the tool does not know");
        return std::nullopt;
    }
    return target;
}

// JSON output carries sensor, name, type and value; text output is a single "name = value" line.
void PrintValue(bool json, const std::string& id, const ParameterTarget& target,
                const nlohmann::ordered_json& value) {
    std::string name = ParameterName(*target.entry);
    if (json) {
        nlohmann::ordered_json out = {
            {"sensor", id}, {"name", name}, {"type", ParameterTypeName(*target.entry)}, {"value", value}};
        std::printf("%s\n", out.dump(2).c_str());
    } else {
        // Strings print raw, so a path shows without quotes, while numbers go through dump, e.g.
        // 120.5.
        std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        std::printf("%s = %s\n", name.c_str(), text.c_str());
    }
}

}  // namespace

// Prints the same description as info for one id, without connecting it first.
void PrintInfo(const std::string& id) {
    PrintDescription(Describe(id));
}

int CmdInfo(int argc, char** argv) {
    // Zero or one positional; the sensor text is checked before the Session starts, so a bad
    // reference is a usage error and the library never starts.
    Args args(argc, argv, kInfoHelp, {{}, {"--json"}, 0, 1, {"<sensor>"}});
    if (!args.Ok()) return kExitUsage;
    std::optional<SensorRef> sensor;
    if (!args.Positional().empty()) {
        sensor = ParseSensorRef(args.Positional()[0]);
        if (!sensor) return UsageError(kInfoHelp, BadSensorMessage(args.Positional()[0]));
    }
    Session session("info");
    if (!session.Ok()) return kExitFailure;
    std::vector<std::string> ids = session.Ids();
    // Replaces the discovered list with the one resolved id, and an unresolvable reference fails
    // the whole command.
    if (sensor) {
        std::string id = session.Resolve(*sensor);
        if (id.empty()) return kExitFailure;
        ids = {id};
    }
    int result = kExitOk;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const std::string& id : ids) {
        // A sensor that cannot be connected marks the run as failed, but the loop goes on with the
        // remaining sensors.
        if (!session.Connect(id)) {
            result = kExitFailure;
            continue;
        }
        nlohmann::ordered_json description = Describe(id);
        if (args.Flag("--json")) {
            list.push_back(description);
        } else {
            PrintDescription(description);
        }
    }
    // The array prints once after the loop and holds only the sensors that connected; with none it
    // prints [].
    if (args.Flag("--json")) std::printf("%s\n", list.dump(2).c_str());
    return result;
}

int CmdGet(int argc, char** argv) {
    Args args(argc, argv, kGetHelp, {{}, {"--json"}, 2, 2, {"<sensor>", "<name>"}});
    if (!args.Ok()) return kExitUsage;
    // CheckTarget overwrites this only when a check fails.
    int exitCode = kExitUsage;
    auto target = CheckTarget(kGetHelp, args, &exitCode);
    if (!target) return exitCode;
    Session session("get");
    if (!session.Ok()) return kExitFailure;
    std::string id = session.Resolve(target->sensor);
    if (id.empty() || !session.Connect(id)) return kExitFailure;
    nlohmann::ordered_json value;
    // The labelled Call runs the row's get; any status other than CS_SUCCESS ends in failure with
    // nothing on standard output.
    if (session.Call("reading " + ParameterName(*target->entry), [&] {
            return target->access->get(Id(id), target->entry->name, &value);
        }) != CS_SUCCESS) {
        return kExitFailure;
    }
    PrintValue(args.Flag("--json"), id, *target, value);
    return kExitOk;
}

int CmdSet(int argc, char** argv) {
    Args args(argc, argv, kSetHelp, {{}, {"--json"}, 3, 3, {"<sensor>", "<name>", "<value>"}});
    if (!args.Ok()) return kExitUsage;
    int exitCode = kExitUsage;
    auto target = CheckTarget(kSetHelp, args, &exitCode);
    if (!target) return exitCode;
    const std::string& text = args.Positional()[2];
    // Parsed before the Session starts, so a malformed value is a usage error that names the
    // expected form from the row's values text.
    auto value = target->access->parse(text);
    if (!value) {
        return UsageError(kSetHelp, "'" + text + "' is not a value of " + ParameterName(*target->entry) +
                                        ": " + target->access->values + " is expected");
    }
    Session session("set");
    if (!session.Ok()) return kExitFailure;
    std::string id = session.Resolve(target->sensor);
    if (id.empty() || !session.Connect(id)) return kExitFailure;
    std::string name = ParameterName(*target->entry);
    // The label quotes the text as typed, not the parsed value.
    if (session.Call("setting " + name + " to " + text, [&] {
            return target->access->set(Id(id), target->entry->name, *value);
        }) != CS_SUCCESS) {
        return kExitFailure;
    }
    // What the sensor holds now; some parameters are commands that cannot be read back.
    nlohmann::ordered_json readBack;
    // Called directly rather than through session.Call; when it fails, the parsed value that was
    // written is printed instead.
    bool readable = target->access->get(Id(id), target->entry->name, &readBack) == CS_SUCCESS;
    PrintValue(args.Flag("--json"), id, *target, readable ? readBack : *value);
    return kExitOk;
}
