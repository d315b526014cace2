// yoxa params [--json]: the parameter table as a client sees it, through the exported data symbol.
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/Commands.h"
#include "tools/Tool.h"
#include "yoxa/yoxa.h"

// Prints the library's parameter table by reading the exported table array directly, without
// starting the library or touching a sensor. Each entry gives its name, type, register, custom
// flag and one support word per family, which SupportText turns into text. The --json flag selects
// an array of objects instead of a fixed-width table.
const char kParamsHelp[] =
    "params [--json]\n"
    "List the parameter table: name, type, register and the lowest firmware per family.\n"
    "The type is int, float, double (a float held by the library in double precision) or string.\n"
    "  --json        a JSON array with one object per parameter\n"
    "\n"
    "Support is \"all\" (every firmware), \"-\" (not supported) or the lowest firmware version.\n"
    "No sensor is needed.\n";

namespace {

// Indexes match each entry's minVersion array: element i names the family of minVersion[i].
const char* const kFamilies[3] = {"QVSkarvel", "QVCAM_V2", "QvTarn"};

// "all" (every firmware), "-" (not supported) or the lowest firmware version, e.g. "4.7.4".
std::string SupportText(int32_t word) {
    if (word == 0) return "all";
    if (word == -1) return "-";
    // Any other word packs major, minor and patch as major*1000000 + minor*1000 + patch, so
    // 4007004 gives "4.7.4".
    return std::to_string(word / 1000000) + "." + std::to_string(word / 1000 % 1000) + "." +
           std::to_string(word % 1000);
}

void PrintJson() {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = 0; i < YOXA_PARAMETER_COUNT; ++i) {
        const YOXA_PARAMETER& entry = _yoxaParametersList[i];
        // An object keyed by family name, kept in kFamilies order because ordered_json preserves
        // insertion order.
        nlohmann::ordered_json support;
        for (int family = 0; family < 3; ++family)
            support[kFamilies[family]] = SupportText(entry.minVersion[family]);
        list.push_back({{"index", i},
                        {"name", ParameterName(entry)},
                        {"type", ParameterTypeName(entry)},
                        {"register", entry.reg},
                        {"custom", entry.custom != 0},
                        {"support", support}});
    }
    std::printf("%s\n", list.dump(2).c_str());
}

void PrintTable() {
    // Column widths are fixed, and a name longer than 38 characters pushes the later columns
    // right.
    std::printf("%-4s %-38s %-7s %8s %-6s %-9s %-9s %s\n", "#", "name", "type", "register", "custom",
                kFamilies[0], kFamilies[1], kFamilies[2]);
    for (int i = 0; i < YOXA_PARAMETER_COUNT; ++i) {
        const YOXA_PARAMETER& entry = _yoxaParametersList[i];
        std::printf("%-4d %-38s %-7s %8d %-6s %-9s %-9s %s\n", i, ParameterName(entry).c_str(),
                    ParameterTypeName(entry), entry.reg, entry.custom ? "yes" : "no",
                    SupportText(entry.minVersion[0]).c_str(), SupportText(entry.minVersion[1]).c_str(),
                    SupportText(entry.minVersion[2]).c_str());
    }
}

}  // namespace

int CmdParams(int argc, char** argv) {
    // Takes no positionals and only the --json flag.
    Args args(argc, argv, kParamsHelp, {{}, {"--json"}, 0, 0, {}});
    if (!args.Ok()) return kExitUsage;
    if (args.Flag("--json")) {
        PrintJson();
    } else {
        PrintTable();
    }
    return kExitOk;
}
