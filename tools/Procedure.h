// What the calibration procedures of `yoxa calibrate` read and do alike before they start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class Args;
class Session;

struct ProcedureArgs {
    std::string which;                  // the sensor as the user named it
    std::string out;                    // the file the result is saved to
    double seconds = 60.0;              // how long to collect at most
    std::optional<int32_t> sensorType;  // set before the run when given
};

// Reads the sensor, --out, --seconds and --sensor-type; an exit code after a usage error was printed.
std::optional<int> ReadProcedureArgs(const Args& args, ProcedureArgs* read);

// Connects the sensor and sets its type when one was given; empty after a failure the user was told
// about.
std::string ConnectForProcedure(Session& session, const ProcedureArgs& read);
