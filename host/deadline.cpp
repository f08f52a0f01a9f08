/*
 * Turns the first timeout that is set (thread, then binder, then process) into an absolute
 * deadline, limited by a thread-local cap. NestedWorkScope changes the thread's timeout and cap
 * and restores both, so scopes must end in reverse order on the thread that made them.
 */
#include "deadline.h"

#include <atomic>

#include "clock.h"

namespace binder_host {

namespace {

std::atomic<int64_t> gProcessTimeoutMs{kNoTimeout};
thread_local int64_t tThreadTimeoutMs __attribute__((tls_model("initial-exec"))) = kTimeoutUnset;
// The deadline of the call this thread runs nested work for; 0 for none.
thread_local uint64_t tCap __attribute__((tls_model("initial-exec"))) = 0;

}  // namespace

void setProcessCallTimeout(int64_t timeoutMs) {
    gProcessTimeoutMs.store(timeoutMs, std::memory_order_relaxed);
}

int64_t setThreadCallTimeout(int64_t timeoutMs) {
    int64_t previous = tThreadTimeoutMs;
    tThreadTimeoutMs = timeoutMs < kTimeoutUnset ? kTimeoutUnset : timeoutMs;
    return previous;
}

uint64_t callDeadline(int64_t binderTimeoutMs) {
    int64_t timeout = tThreadTimeoutMs;
    if (timeout == kTimeoutUnset) timeout = binderTimeoutMs;
    if (timeout == kTimeoutUnset) timeout = gProcessTimeoutMs.load(std::memory_order_relaxed);
    uint64_t deadline = 0;
    if (timeout > 0) deadline = monotonicMicros() + static_cast<uint64_t>(timeout) * 1000;
    // Zero means no deadline, not an early one, so it is tested apart: a call with timeout 0
    // inside a capped scope still gets the cap.
    if (tCap != 0 && (deadline == 0 || tCap < deadline)) deadline = tCap;
    return deadline;
}

NestedWorkScope::NestedWorkScope(uint64_t enclosingDeadline)
    : savedTimeout_(tThreadTimeoutMs), savedCap_(tCap) {
    tThreadTimeoutMs = kTimeoutUnset;
    // The cap only tightens: under a cap of 500, an enclosing deadline of 800 leaves 500.
    if (enclosingDeadline != 0 && (tCap == 0 || enclosingDeadline < tCap)) tCap = enclosingDeadline;
}

NestedWorkScope::~NestedWorkScope() {
    tThreadTimeoutMs = savedTimeout_;
    tCap = savedCap_;
}

}  // namespace binder_host
