/*
 * Passes an event to the hook if one is set, and otherwise to a limited stderr report. emit()
 * holds the hook's lock shared for the whole call of the hook, while setEventHook() takes it
 * exclusively; that is what makes setting wait for running hooks. The report is written after that
 * lock is let go, and the limiter's own mutex is held only while it counts.
 */
#include "events.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "clock.h"

namespace binder_host {

namespace {

struct Hook {
    std::shared_mutex mutex;  // shared while a hook runs, exclusive to change it
    ABinderHost_EventHook hook = nullptr;
    void* cookie = nullptr;
};

Hook& hook() {
    static Hook* instance = new Hook();  // outlives every runtime thread
    return *instance;
}

// At most kReportsPerSecond lines a second; a line then tells how many were left out.
class ReportLimiter {
public:
    // Whether this report may be printed; *suppressed gets the count left out before it.
    bool admit(uint64_t* suppressed) {
        std::lock_guard<std::mutex> lock(mutex_);
        uint64_t now = monotonicMicros();
        // A window opens with the first report that comes a second or more after the last one
        // opened. Of 12 reports in one window, 5 are admitted and 7 counted; the first report of
        // the next window takes the 7 and sets the count back to 0.
        if (now - windowStart_ >= 1000000) {
            windowStart_ = now;
            inWindow_ = 0;
        }
        if (inWindow_ >= kReportsPerSecond) {
            ++suppressed_;
            return false;
        }
        ++inWindow_;
        *suppressed = suppressed_;
        suppressed_ = 0;
        return true;
    }

private:
    std::mutex mutex_;
    uint64_t windowStart_ = 0;
    int inWindow_ = 0;
    uint64_t suppressed_ = 0;
};

ReportLimiter& limiter() {
    // Never deleted, so that a thread still reporting while static destructors run finds a live
    // mutex.
    static ReportLimiter* instance = new ReportLimiter();
    return *instance;
}

void report(const PeerEvent& event) {
    uint64_t suppressed = 0;
    if (!limiter().admit(&suppressed)) return;
    if (suppressed > 0) {
        std::fprintf(stderr, "binder_host: %llu more reports left out\n",
                     static_cast<unsigned long long>(suppressed));
    }
    const char* what = event.what != nullptr ? event.what : "";
    switch (event.kind) {
        case ABINDER_HOST_EVENT_PEER_REFUSED:
            std::fprintf(stderr, "binder_host: refused uid %u pid %d: %s\n",
                         static_cast<unsigned>(event.uid), static_cast<int>(event.pid), what);
            break;
        case ABINDER_HOST_EVENT_SESSION_ENDED:
            std::fprintf(stderr, "binder_host: session %llu closed: %s\n",
                         static_cast<unsigned long long>(event.session), what);
            break;
        case ABINDER_HOST_EVENT_BOUND_HIT:
            std::fprintf(stderr, "binder_host: session %llu (uid %u pid %d) hit a bound: %s\n",
                         static_cast<unsigned long long>(event.session),
                         static_cast<unsigned>(event.uid), static_cast<int>(event.pid), what);
            break;
    }
}

}  // namespace

void setEventHook(ABinderHost_EventHook fn, void* cookie) {
    Hook& h = hook();
    // Hook and cookie change together under the exclusive lock, so emit() never pairs a new hook
    // with an old cookie.
    std::unique_lock<std::shared_mutex> lock(h.mutex);
    h.hook = fn;
    h.cookie = cookie;
}

void emit(const PeerEvent& event) {
    Hook& h = hook();
    {
        std::shared_lock<std::shared_mutex> lock(h.mutex);
        if (h.hook != nullptr) {
            ABinderHost_Event out{};
            out.size = sizeof(out);
            out.kind = event.kind;
            out.uid = event.uid;
            out.pid = event.pid;
            out.session = event.session;
            out.code = event.code;
            out.what = event.what != nullptr ? event.what : "";
            h.hook(&out, h.cookie);
            // Returns whatever the kind, so a session end with code 0 reaches a hook although
            // stderr skips it.
            return;
        }
    }
    if (event.kind == ABINDER_HOST_EVENT_SESSION_ENDED && event.code == 0) return;
    report(event);
}

}  // namespace binder_host
