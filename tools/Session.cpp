/*
 * Starts the library through LibraryLog::Create, either with one discovery call or with a given
 * creating call, and collects the sensor ids from the discovery result or from the camera slots.
 * Call wraps each library call with a log mark, so a failure prints its status and what the
 * library logged during it. Resolve maps a position or id to one of the collected ids, and the
 * destructor closes the library.
 */
#include "tools/Session.h"

#include <optional>
#include <utility>

#include "yoxa/yoxa.h"

Session::Session(std::string command, int timeoutMs)
    : command_(std::move(command)), log_(CurrentVerbosity()) {
    Start([this, timeoutMs] {
        int count = -1;  // no wanted count: one discovery attempt
        char** ids = nullptr;
        int status = _Open(&count, &ids, timeoutMs);
        // The ids are copied at once; the array _Open returned is not kept.
        for (int i = 0; status == CS_SUCCESS && i < count; ++i) ids_.emplace_back(ids[i]);
        return status;
    });
}

Session::Session(std::string command, const std::function<int()>& create)
    : command_(std::move(command)), log_(CurrentVerbosity()) {
    Start(create);
}

Session::~Session() {
    // _Close runs even when the start failed.
    _Close();
}

void Session::Start(const std::function<int()>& create) {
    status_ = Call("starting the library", [&] { return log_.Create(create); });
    // Discovery has already filled ids_, so the slot listing is skipped; a failed start leaves
    // ids_ empty.
    if (status_ != CS_SUCCESS || !ids_.empty()) return;
    // Creating calls other than discovery fill the camera slots, which _GetCameraID lists.
    char id[256];
    // Slots are read from index 0 until the first index that fails.
    for (int i = 0; _GetCameraID(i, id) == CS_SUCCESS; ++i) ids_.emplace_back(id);
}

int Session::Call(const std::string& what, const std::function<int()>& call) {
    // The mark is taken before the call, so Replay prints only the lines logged from here on.
    size_t mark = log_.Mark();
    int status = call();
    if (status != CS_SUCCESS) {
        LibraryFailure(command_, what, status);
        log_.Replay(mark);
    }
    return status;
}

std::string Session::Resolve(const SensorRef& ref) const {
    std::string found = ids_.size() == 1 ? "1 sensor found" : std::to_string(ids_.size()) + " sensors found";
    if (ref.position >= 0) {
        if (static_cast<size_t>(ref.position) < ids_.size()) return ids_[static_cast<size_t>(ref.position)];
        PrintError(command_, "no sensor at position " + std::to_string(ref.position) + " (" + found + ")");
        return {};
    }
    for (const std::string& id : ids_) {
        // Ids compare as exact strings; ParseSensorRef has already rewritten a typed id in the
        // form the library prints.
        if (id == ref.id) return id;
    }
    PrintError(command_, "no sensor " + ref.id + " (" + found + ")");
    return {};
}

std::string Session::Resolve(const std::string& text) const {
    std::optional<SensorRef> ref = ParseSensorRef(text);
    if (!ref) {
        PrintError(command_, BadSensorMessage(text));
        return {};
    }
    return Resolve(*ref);
}

bool Session::Connect(const std::string& id) {
    // _Connect takes a non-const char*, hence the cast.
    return Call("connecting " + id, [&] { return _Connect(const_cast<char*>(id.c_str()), nullptr); }) ==
           CS_SUCCESS;
}
