// The identity of whoever started the transaction that this thread is running, and where the
// transaction came from.
//
// Ownership: a scope lives on the stack of the thread running the transaction and points at
// its session and channel without owning them; both outlive the transaction.
// Threads: scopes are per thread and nest: a thread that runs a nested incoming transaction
// pushes another one. Outside every scope the caller is this process.
// Peer death: a scope stays valid while its transaction runs, whatever the session does.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

namespace binder_host {

class Channel;
class Session;

class CallScope {
public:
    // Stand for this process's own ids, which are then read only when asked for.
    static constexpr uid_t kThisUid = static_cast<uid_t>(-1);
    static constexpr pid_t kThisPid = -1;

    CallScope(Session* session, Channel* channel, uint32_t transactionId, uid_t uid, pid_t pid);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // The innermost scope of this thread, or null.
    static const CallScope* current();
    // The innermost scope of this thread that runs a transaction of `session`, or null.
    static const CallScope* currentFor(const Session* session);

    Session* session() const { return session_; }
    // The channel the transaction came on: calls back to its sender go there. Null for a
    // oneway transaction, whose sender waits on nothing.
    Channel* channel() const { return channel_; }
    uint32_t transactionId() const { return transactionId_; }
    uid_t uid() const { return uid_ == kThisUid ? getuid() : uid_; }
    pid_t pid() const { return pid_ == kThisPid ? getpid() : pid_; }

private:
    Session* const session_;
    Channel* const channel_;
    const uint32_t transactionId_;
    const uid_t uid_;
    const pid_t pid_;
    const CallScope* const outer_;
};

}  // namespace binder_host
