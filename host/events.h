// Events about peers (refused, session ended, bound hit): handed to the process's event hook
// (ABinderHost_setEventHook), or, without one, reported on stderr at most a few lines a second.
//
// Ownership: the hook and its cookie belong to whoever set them; the runtime only calls them.
// Threads: emit() may be called from any thread, and the hook may run on several at once.
// Setting the hook waits for hooks still running, so that once it returns the old one never
// runs again; a hook must therefore never set the hook itself.
// Peer death: a session's end is an event like the others.
#pragma once

#include <binder_host/binder_host.h>

#include <sys/types.h>

#include <cstdint>

namespace binder_host {

struct PeerEvent {
    ABinderHost_EventKind kind;
    uid_t uid;
    pid_t pid;
    uint64_t session;
    int32_t code;
    const char* what;
};

void setEventHook(ABinderHost_EventHook hook, void* cookie);

// Hands the event to the hook; without a hook, events that report a fault (a refusal, a bound
// hit, a session that ended with a non-zero code) go to stderr, rate-limited.
void emit(const PeerEvent& event);

// Lines on stderr at most this many a second; the rest are counted and told in one line.
constexpr int kReportsPerSecond = 5;

}  // namespace binder_host
