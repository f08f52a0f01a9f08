// The runtime's events in the service's log: peers the server refused, sessions that ended
// for the peer's fault, bounds a peer hit, each under a kind of its own so that the log's rate
// limit holds them like the service's other lines. While the hook is set the runtime prints
// none of these itself.
//
// Ownership: the hook points at the Logger, which must outlive the RuntimeEventLog.
// Threads: the hook runs on runtime threads, several at once; it only formats the event and
// hands one line to the Logger, which never calls back into the runtime.
// Peer death: a session's end is one of the events, logged at debug level unless the peer
// broke it.
#pragma once

#include <binder_host/binder_host.h>

#include <optional>
#include <string>

#include "service/logger.h"

namespace zvsr::service {

class RuntimeEventLog {
public:
    // Sets the process's event hook to log into `log`.
    explicit RuntimeEventLog(Logger& log);
    // Removes the hook; once this returns the hook is not running and never runs again.
    ~RuntimeEventLog();
    RuntimeEventLog(const RuntimeEventLog&) = delete;
    RuntimeEventLog& operator=(const RuntimeEventLog&) = delete;

    struct Line {
        LogLevel level;
        const char* kind;
        std::string text;
    };
    // The line an event is logged as; none for an event too short to hold its fields.
    static std::optional<Line> describe(const ABinderHost_Event& event);

private:
    static void onEvent(const ABinderHost_Event* event, void* cookie);

    Logger& log_;
};

}  // namespace zvsr::service
