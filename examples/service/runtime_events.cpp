#include "service/runtime_events.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zvsr::service {

namespace {

// An event from a runtime built with a shorter struct carries only the fields its size covers.
constexpr size_t kEventBytesUsed = offsetof(ABinderHost_Event, what) + sizeof(const char*);

// The kind as a number: a later runtime may send a kind that this build has no name for.
int32_t kindOf(const ABinderHost_Event& e) {
    int32_t kind = 0;
    static_assert(sizeof(kind) == sizeof(e.kind), "the event kind is an int32");
    std::memcpy(&kind, &e.kind, sizeof(kind));
    return kind;
}

bool isOrdinaryEnd(const ABinderHost_Event& e) {
    return e.size >= kEventBytesUsed && kindOf(e) == ABINDER_HOST_EVENT_SESSION_ENDED && e.code == 0;
}

std::string peerName(const ABinderHost_Event& e) {
    return "uid=" + std::to_string(e.uid) + " pid=" + std::to_string(e.pid);
}

}  // namespace

RuntimeEventLog::RuntimeEventLog(Logger& log) : log_(log) { ABinderHost_setEventHook(&onEvent, &log_); }

RuntimeEventLog::~RuntimeEventLog() { ABinderHost_setEventHook(nullptr, nullptr); }

std::optional<RuntimeEventLog::Line> RuntimeEventLog::describe(const ABinderHost_Event& e) {
    if (e.size < kEventBytesUsed) return std::nullopt;
    const std::string what = e.what != nullptr && e.what[0] != '\0' ? e.what : "no reason given";
    const std::string session = "session " + std::to_string(e.session);
    switch (kindOf(e)) {
        case ABINDER_HOST_EVENT_PEER_REFUSED:
            return Line{LogLevel::kWarning, "peer-refused", "refused a peer " + peerName(e) + ": " + what};
        case ABINDER_HOST_EVENT_SESSION_ENDED:
            if (e.code == 0) return Line{LogLevel::kDebug, "session-ended", session + " of " + peerName(e) + " ended: " + what};
            return Line{LogLevel::kWarning, "session-fault",
                        session + " of " + peerName(e) + " closed for the peer's fault: " + what};
        case ABINDER_HOST_EVENT_BOUND_HIT:
            return Line{LogLevel::kWarning, "bound-hit", "peer " + peerName(e) + " (" + session + ") hit a bound: " + what};
        default:
            return Line{LogLevel::kInfo, "runtime-event",
                        "runtime event " + std::to_string(kindOf(e)) + " for " + peerName(e) + ": " + what};
    }
}

void RuntimeEventLog::onEvent(const ABinderHost_Event* event, void* cookie) {
    if (event == nullptr || cookie == nullptr) return;
    Logger& log = *static_cast<Logger*>(cookie);
    // Sessions end all the time: the line of an ordinary end is built only when it goes out.
    if (isOrdinaryEnd(*event) && !log.enabled(LogLevel::kDebug)) return;
    if (std::optional<Line> line = describe(*event)) log.log(line->level, line->kind, line->text);
}

}  // namespace zvsr::service
