// The trace tap: a Unix socket where monitors attach to watch this process's transactions.
//
// Transactions hand their records to a bounded lock-free queue (many producers, one
// consumer): a producer claims a slot with one compare-and-swap, copies the record in and
// publishes it; when the queue is full the record is counted as lost instead. It never waits
// and never allocates. The tap's thread (started through ThreadPool::startThread) drains the
// queue and writes each record to every monitor without blocking; a monitor whose socket has
// no room loses the record, counted for it, and gets a LOST record with the count as soon as it
// has room again. Records lost in the queue count for every monitor.
//
// Ownership: one tap per process, never destroyed, since transactions may push while it
// closes; the queue is allocated at the first open and kept for later ones. The tap's thread
// owns the monitors' sockets.
// Threads: push() from any thread, never waits. open() and close() from any thread but the
// tap's; close() waits for the tap's thread to end.
// Peer death: a monitor that goes away, or sends what it must not, is dropped; sessions never
// notice monitors.
#pragma once

#include <binder_host/binder_host.h>

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "owners.h"

namespace binder_host {

// Records waiting for the tap's thread; a power of two.
inline constexpr size_t kTraceQueueSlots = 1024;
// Monitors attached at once; one more is disconnected at once.
inline constexpr size_t kMaxTraceMonitors = 8;

// The queue between the transactions and the tap's thread.
class TraceQueue {
public:
    explicit TraceQueue(size_t slots);

    // Any thread. False when the queue is full (nothing is copied).
    bool tryPush(const ABinderHost_TraceRecord& header, const uint8_t* request, const uint8_t* reply);
    // The consumer only: the oldest record, whole (header and captured bytes), into *record.
    bool tryPop(std::vector<uint8_t>* record);
    // The consumer only: whether tryPop would find nothing. A sequentially consistent load, so
    // that the tap's thread cannot go to sleep past a record published meanwhile.
    bool empty() const;

private:
    struct Slot {
        std::atomic<uint64_t> sequence{0};
        ABinderHost_TraceRecord header;
        uint8_t bytes[2 * ABINDER_HOST_TRACE_CAPTURE_BYTES];
    };

    std::unique_ptr<Slot[]> slots_;
    const uint64_t mask_;
    alignas(64) std::atomic<uint64_t> head_{0};  // the next slot a producer claims
    alignas(64) uint64_t tail_ = 0;              // the next slot the consumer reads
};

class TraceTap {
public:
    static TraceTap& instance();

    // ABinderHost_openTraceTap: `allowed` empty means this process's effective uid only.
    binder_status_t open(const char* path, std::vector<uid_t> allowed);
    void close();

    // A record for the monitors, from the transaction path; `request` and `reply` hold the
    // header's captured counts of bytes (null when 0).
    void push(const ABinderHost_TraceRecord& header, const uint8_t* request, const uint8_t* reply);

private:
    struct Monitor;

    TraceTap();
    struct Shared;
    void run(Shared& shared);
    void acceptMonitor();
    void deliver(const std::vector<uint8_t>& record);
    void wakeIfSleeping(Shared& shared);
    static void forgetInChild();

    // What producers reach: made at the first open, before any producer can get here, and
    // kept for good, so that a producer racing a close never touches a freed queue or a
    // closed descriptor.
    struct Shared {
        TraceQueue queue{kTraceQueueSlots};
        UniqueFd wake;  // eventfd: records are waiting, or the tap closes
    };

    std::mutex mutex_;  // open and close
    std::atomic<Shared*> shared_{nullptr};
    UniqueFd listen_;
    std::string path_;
    dev_t device_ = 0;  // the socket file made, so that close removes no other
    ino_t inode_ = 0;
    std::vector<uid_t> allowed_;
    pid_t owner_ = 0;  // the process that opened it; a forked child has no tap thread
    // Released, not joined, in a forked child, which has no such thread.
    std::unique_ptr<std::thread> thread_;
    std::vector<Monitor> monitors_;  // the tap's thread only
    std::atomic<bool> stopping_{false};
    std::atomic<bool> sleeping_{false};  // the tap's thread waits for the wake
    std::atomic<uint64_t> dropped_{0};  // records the full queue refused
};

// Opens the tap at $BINDER_HOST_TRACE_TAP, once per process, when the first session starts.
void openTraceTapFromEnvironment();

}  // namespace binder_host
