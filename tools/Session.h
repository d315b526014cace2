// The library for one command of the yoxa tool: started (with its output arranged), the sensors found,
// connected on request, and closed at the end.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/LibraryLog.h"
#include "tools/Tool.h"

class Session {
public:
    // Starts the library by one discovery attempt that waits up to timeoutMs. command names the messages.
    explicit Session(std::string command = "yoxa", int timeoutMs = 1000);
    explicit Session(int timeoutMs) : Session("yoxa", timeoutMs) {}
    // Starts the library with another creating call (_Initialize, _InitializeByRecipe, _UseVirtualCamera);
    // the sensors are then listed through _GetCameraID.
    Session(std::string command, const std::function<int()>& create);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool Ok() const { return status_ == CS_SUCCESS; }
    int Status() const { return status_; }
    const std::vector<std::string>& Ids() const { return ids_; }

    // Runs a library call; on failure prints "<what>: CS_NAME (n)" and, at normal verbosity, what the
    // library logged meanwhile. Returns the call's status.
    int Call(const std::string& what, const std::function<int()>& call);

    // The id of the sensor a command line names; prints why and returns "" when there is none.
    std::string Resolve(const SensorRef& ref) const;
    // The same for a sensor as written on the command line (checked with ParseSensorRef).
    std::string Resolve(const std::string& text) const;
    // Connects the camera; prints the failure and returns false when it fails.
    bool Connect(const std::string& id);

private:
    void Start(const std::function<int()>& create);

    std::string command_;
    LibraryLog log_;  // declared before anything that may make the library log
    int status_ = -1;
    std::vector<std::string> ids_;
};
