// Call deadlines: the timeouts a two-way call may be given (the process's, the calling
// thread's, the remote binder's), the deadline a call gets from them, and the cap that nested
// work inherits from the call it is nested in.
//
// Ownership: the process's timeout is global, a thread's lives in that thread; a binder keeps
// its own (RemoteBinder).
// Threads: the process's timeout may be set from any thread; thread values belong to their
// thread.
// Peer death: a deadline does not care; a dead session fails its calls before they wait.
#pragma once

#include <cstdint>

namespace binder_host {

// Milliseconds; kNoTimeout for none, kTimeoutUnset to leave the choice to the next level.
constexpr int64_t kNoTimeout = 0;
constexpr int64_t kTimeoutUnset = -1;

void setProcessCallTimeout(int64_t timeoutMs);
// Returns the thread's previous value.
int64_t setThreadCallTimeout(int64_t timeoutMs);

// The steady-clock deadline (microseconds) of a call made now by this thread on a binder whose
// own timeout is `binderTimeoutMs`; 0 for none.
uint64_t callDeadline(int64_t binderTimeoutMs);

// Around a request the peer nested in one of this thread's calls, which runs on this thread:
// the thread's own timeout is unset meanwhile, and calls made inside get at most what is left
// of `enclosingDeadline` (0: none).
class NestedWorkScope {
public:
    explicit NestedWorkScope(uint64_t enclosingDeadline);
    ~NestedWorkScope();
    NestedWorkScope(const NestedWorkScope&) = delete;
    NestedWorkScope& operator=(const NestedWorkScope&) = delete;

private:
    const int64_t savedTimeout_;
    const uint64_t savedCap_;
};

}  // namespace binder_host
