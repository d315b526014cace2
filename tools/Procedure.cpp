/*
 * Reads the arguments every calibration procedure shares, then connects the named sensor and first
 * sets its sensor type when one was given. Both functions print their own failures, so callers
 * only check the result.
 */
#include "tools/Procedure.h"

#include "tools/Commands.h"
#include "tools/Session.h"
#include "tools/Tool.h"
#include "yoxa/yoxa.h"

std::optional<int> ReadProcedureArgs(const Args& args, ProcedureArgs* read) {
    // Positional 1 is the sensor, so the caller's Args must require at least two positionals.
    read->which = args.Positional()[1];
    if (!ParseSensorRef(read->which)) return UsageError(kCalibrateHelp, BadSensorMessage(read->which));
    // An empty --out value is treated like a missing option.
    read->out = args.Has("--out") ? args.Value("--out") : "";
    if (read->out.empty()) return UsageError(kCalibrateHelp, "missing --out FILE");
    if (args.Has("--seconds")) {
        const auto parsed = ParseDuration(args.Value("--seconds"));
        if (!parsed)
            return UsageError(kCalibrateHelp,
                              "--seconds: not a positive duration: " + args.Value("--seconds"));
        read->seconds = *parsed;
    }
    if (args.Has("--sensor-type")) {
        read->sensorType = ParseInt32(args.Value("--sensor-type"));
        if (!read->sensorType)
            return UsageError(kCalibrateHelp, "--sensor-type: not a number: " + args.Value("--sensor-type"));
    }
    return std::nullopt;
}

std::string ConnectForProcedure(Session& session, const ProcedureArgs& read) {
    // A session that failed to start resolves nothing; its failure was already printed by
    // Session::Call.
    std::string id = session.Ok() ? session.Resolve(read.which) : "";
    if (id.empty() || !session.Connect(id)) return "";
    // A failed set also gives an empty id, after Session::Call has printed the status.
    if (read.sensorType && session.Call("set sensor_type", [&] {
            return _SetIntParameter(id.data(), "sensor_type", *read.sensorType);
        }) != CS_SUCCESS)
        return "";
    return id;
}
