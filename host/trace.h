// The transaction traces: a line on stderr per transaction, session end and lane
// (BINDER_HOST_TRACE), and records for the monitors of the trace tap (trace_tap.h).
//
// Ownership: nothing is held here; a captured parcel's bytes live on the caller's stack. Each
// stderr line is one fprintf, so lines of several threads never mix.
// Threads: every function may be called from any thread; none waits.
// Peer death: a session's end is traced. (Sessions a peer broke are events: events.h.)
#pragma once

#include <binder_host/binder_host.h>
#include <ndk/binder_platform.h>

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace binder_host {

// Which traces want transactions, as bits.
inline constexpr unsigned kTraceStderr = 1u;  // BINDER_HOST_TRACE, read when the runtime loads
inline constexpr unsigned kTraceTap = 2u;     // a monitor is attached to the trace tap

namespace detail {
extern std::atomic<unsigned> traceWanted;
}  // namespace detail

// What the transaction path asks before it traces anything: one relaxed load, 0 unless a
// trace is on. A transaction that sees kTraceTap just as the last monitor leaves only feeds
// the tap a record that nobody gets.
inline unsigned traceWanted() { return detail::traceWanted.load(std::memory_order_relaxed); }
// The tap's bit, set by the tap's thread while monitors are attached.
void setTraceTapWanted(bool wanted);

// The first bytes of a parcel, kept on the caller's stack while the parcel itself is sent.
struct TraceCapture {
    uint8_t bytes[ABINDER_HOST_TRACE_CAPTURE_BYTES];
    size_t size = 0;
    void take(const AParcel* parcel);
};

// One completed transaction. Sizes are parcel data bytes; `request` and `reply` (either may
// be null) are the parcels' first bytes, for the tap.
struct TracedTransaction {
    uint32_t direction;  // ABINDER_HOST_TRACE_OUT or ABINDER_HOST_TRACE_IN
    uint32_t call;       // ABinderHost_TraceCall
    uint64_t session;
    uid_t peerUid;
    pid_t peerPid;
    uint32_t handle;
    uint32_t code;
    uint32_t flags;
    binder_status_t status;
    size_t requestBytes;
    size_t replyBytes;
    uint64_t micros;
    const uint8_t* request;
    size_t requestCaptured;
    const uint8_t* reply;
    size_t replyCaptured;
};

// Hands the transaction to the traces in `wanted` (what traceWanted() gave).
void traceTransaction(unsigned wanted, const TracedTransaction& transaction);
void traceSessionEnded(unsigned wanted, uint64_t session, uid_t peerUid, pid_t peerPid);

// The stderr lines themselves: `direction` is "out" or "in".
void printTransactionLine(const char* direction, uint64_t session, uint32_t handle, uint32_t code,
                          uint32_t flags, size_t requestBytes, size_t replyBytes,
                          binder_status_t status, uint64_t micros);
void printSessionEnded(uint64_t session);
// A connection of the session reads its peer's frames from a shared-memory lane from now on.
void printLaneOn(uint64_t session, uint64_t connection);

}  // namespace binder_host
