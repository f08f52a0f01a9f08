// Incoming work: a request taken off the wire, and the queues that keep a session's oneway
// calls to one object running one at a time, in order.
//
// Ownership: a Work owns its request parcel, its descriptor and a strong reference to its
// target; it releases them when destroyed. OnewayQueues owns the Work queued in it.
// Threads: a Work is used by one thread at a time. OnewayQueues has its own lock and may be
// used from any thread; nothing in it waits: what it may hold is bounded by the oneway credit
// the session granted (credit.h).
// Peer death: queued calls stay queued and run, as the thread running their object goes on
// with them.
#pragma once

#include <ndk/binder_platform.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "binder.h"
#include "brief_mutex.h"
#include "budget.h"
#include "fifo.h"
#include "frame_codec.h"
#include "owners.h"

namespace binder_host {

class Channel;

struct Work {
    MessageType type = MessageType::kTransaction;
    uint32_t transactionId = 0;  // the peer's id; 0 when no reply is wanted
    transaction_code_t code = 0;
    binder_flags_t flags = 0;
    uint32_t handle = 0;
    StrongRef target;       // a LocalBinder; none when the handle is unknown
    // A two-way request's target taken from the one its channel keeps (Session::targetOf):
    // HandleTable::drops() then, to give it back with; kNotKept otherwise.
    static constexpr uint64_t kNotKept = UINT64_MAX;
    uint64_t targetDrops = kNotKept;
    OwnedParcel request;
    UniqueFd fd;            // kDump
    Channel* channel = nullptr;  // where it came from and where its reply goes
    binder_status_t refusal = STATUS_OK;  // not OK: answer with it without running anything
    uint64_t credit = 0;    // a oneway call's cost against the credit granted to the peer
    BudgetCharge charge;    // what it costs the session's budget until it is done with

    bool oneway() const { return type == MessageType::kTransaction && (flags & FLAG_ONEWAY) != 0; }
    LocalBinder* local() const { return static_cast<LocalBinder*>(target.get()); }
};

class OnewayQueues {
public:
    enum class Admission {
        kRunNow,  // nothing runs for the object: the caller runs the call (the object is busy)
        kQueued,  // queued behind the calls running for the object
    };

    // A oneway call with a target.
    Admission admit(Work& work);
    // After a oneway call to `target` ran: the next one queued for it (whose runner the caller
    // now is), or an empty Work when the object is idle again.
    Work next(const AIBinder* target);
    // Moves every call queued for `target` to the end of *into, in order, in one go (as many
    // as *into has room for, should growing it fail), and says how many; the object stays
    // busy, so that later calls queue behind its runner, which runs these and then looks again
    // (next() makes it idle). A stream's runner takes the lock once per batch instead of once
    // per call, and reuses its vector.
    size_t takeQueued(const AIBinder* target, std::vector<Work>* into);
    // Oneway calls queued (not those running).
    size_t queued() const;
    // The same without the lock: a hint for a runner that polls for more.
    size_t queuedHint() const { return queued_.load(std::memory_order_relaxed); }

private:
    struct Queue {
        bool busy = false;
        // The reader pushes and the runner pops: nothing is allocated once it has room.
        Fifo<Work> queued;
    };
    // An object going idle keeps its queue, so that a stream whose runner catches up with its
    // reader does not make and free one each time; once this many are kept, the idle ones go.
    static constexpr size_t kKeptIdleQueues = 4;
    // A queue's buffer kept when it empties; a flood's larger one is given back. What idle
    // queues hold is then at most kKeptIdleQueues * kKeptQueueSlots slots (about 24 KiB).
    static constexpr size_t kKeptQueueSlots = 64;

    // A stream's reader and runner take it in turn with every call or batch.
    mutable BriefMutex mutex_;
    std::unordered_map<const AIBinder*, Queue> queues_;
    size_t idle_ = 0;  // queues of objects with nothing running
    std::atomic<size_t> queued_{0};  // changed with mutex_ held
};

}  // namespace binder_host
