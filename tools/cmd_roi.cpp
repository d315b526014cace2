// yoxa roi: the image window fitted to a line rate.
#include <cstdio>
#include <string>

#include "tools/Commands.h"
#include "tools/Session.h"
#include "yoxa/yoxa.h"

// Fits the sensor's image window to a wanted line rate with the library's ROI adjustment. It then
// reads the window's height and vertical offset back and asks the library which rate that height
// reaches.
const char kRoiHelp[] =
    "roi <sensor> --rate HZ [--json]\n"
    "Fit the image window to a line rate and print the window and the rate reached.\n"
    "  <sensor>   position in the discovery list (0) or id (0:1f:a:12:34:5)\n"
    "  --rate HZ  wanted line rate in Hz (the window gets as many rows as that rate allows)\n"
    "  --json     print {\"rows\": ..., \"offset\": ..., \"rate\": ...}\n";

int CmdRoi(int argc, char** argv) {
    Args args(argc, argv, kRoiHelp, {{"--rate"}, {"--json"}, 1, 1, {"<sensor>"}});
    if (!args.Ok()) return kExitUsage;
    if (!ParseSensorRef(args.Positional()[0]))
        return UsageError(kRoiHelp, BadSensorMessage(args.Positional()[0]));
    if (!args.Has("--rate")) return UsageError(kRoiHelp, "missing --rate HZ");
    const auto rate = ParseInt32(args.Value("--rate"));
    // Refuses zero, negative and non-numeric rates; ParseInt32 bounds the top of the range.
    if (!rate || *rate < 1)
        return UsageError(kRoiHelp, "--rate: not a positive whole number: " + args.Value("--rate"));

    Session session("roi");
    const std::string id = session.Ok() ? session.Resolve(args.Positional()[0]) : "";
    if (id.empty() || !session.Connect(id)) return kExitFailure;
    char* cid = const_cast<char*>(id.c_str());
    int rows = 0;
    int offset = 0;
    int reached = 0;
    // Four labelled calls run in order, and the first one that fails ends the command. The
    // image_height read overwrites the first call's row output, and the last call turns that row
    // count into the rate reached.
    if (session.Call("roi", [&] { return _AdjustRoiAndFps(cid, 0, *rate, &rows); }) != CS_SUCCESS ||
        session.Call("image_height", [&] { return _GetIntParameter(cid, "image_height", &rows); }) !=
            CS_SUCCESS ||
        session.Call("image_offsety", [&] { return _GetIntParameter(cid, "image_offsety", &offset); }) !=
            CS_SUCCESS ||
        session.Call("rate", [&] { return _AdjustRoiAndFps(cid, 7, rows, &reached); }) != CS_SUCCESS)
        return kExitFailure;
    if (args.Flag("--json")) {
        // The JSON is built with printf, which works because all three values are ints.
        std::printf("{\"rows\": %d, \"offset\": %d, \"rate\": %d}\n", rows, offset, reached);
    } else {
        std::printf("window %d rows at row %d, %d Hz\n", rows, offset, reached);
    }
    return kExitOk;
}
