// The commands of the yoxa tool. Each is a function of its own arguments (argv[0] is the command's name)
// returning the exit status, with a help text (first line the synopsis, second the summary, see Tool.h).
// main.cpp lists them, one row each: {"name", CmdName, kNameHelp}. A command checks its arguments with
// Args (Tool.h), starts the library through Session (which keeps the library's banner and log off standard
// output), and prints only its result on standard output.
#pragma once

#include <string>

int CmdDiscover(int argc, char** argv);
int CmdParams(int argc, char** argv);
int CmdDemo(int argc, char** argv);
int CmdInfo(int argc, char** argv);
int CmdGet(int argc, char** argv);
int CmdSet(int argc, char** argv);
int CmdGrab(int argc, char** argv);
int CmdBench(int argc, char** argv);
int CmdRecord(int argc, char** argv);
int CmdReplay(int argc, char** argv);
int CmdFirmware(int argc, char** argv);
int CmdReboot(int argc, char** argv);
int CmdFlash(int argc, char** argv);
int CmdCalibration(int argc, char** argv);
int CmdCalibrate(int argc, char** argv);
// calibrate zcomp, once the command line has been read.
class Args;
int CmdCalibrateZCompensation(const Args& args);
int CmdCalibrateField(int argc, char** argv);
int CmdRecipe(int argc, char** argv);
int CmdRoi(int argc, char** argv);

extern const char kDiscoverHelp[];
extern const char kParamsHelp[];
extern const char kDemoHelp[];
extern const char kInfoHelp[];
extern const char kGetHelp[];
extern const char kSetHelp[];
extern const char kGrabHelp[];
extern const char kBenchHelp[];
extern const char kRecordHelp[];
extern const char kReplayHelp[];
extern const char kFirmwareHelp[];
extern const char kRebootHelp[];
extern const char kFlashHelp[];
extern const char kCalibrationHelp[];
extern const char kCalibrateHelp[];
extern const char kCalibrateFieldHelp[];
extern const char kRecipeHelp[];
extern const char kRoiHelp[];

// Prints what a connected sensor is.
void PrintInfo(const std::string& id);

// Prints "yoxa: <what>: CS_NAME (n)" to standard error when status is a failure; returns the status.
int ReportStatus(const char* what, int status);
