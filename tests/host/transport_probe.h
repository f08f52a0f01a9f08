// The probe: a small binder class of the transport tests' own, served by the peer program and
// by the tests themselves, so that every behaviour of a session can be driven by transactions.
//
// Every operation is reached through the runtime; nothing here knows how sessions work. The
// probe's handlers run on binder threads, several at once; its state is guarded per object.
#pragma once

#include <ndk/binder_platform.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace transport_test {

// ---- Owners -----------------------------------------------------------------------------------

// One strong reference to a binder; moves, never copies.
class BinderRef {
  public:
    BinderRef() = default;
    explicit BinderRef(AIBinder* owned) : binder_(owned) {}
    ~BinderRef() { reset(); }
    BinderRef(BinderRef&& other) noexcept : binder_(std::exchange(other.binder_, nullptr)) {}
    BinderRef& operator=(BinderRef&& other) noexcept {
        if (this != &other) reset(std::exchange(other.binder_, nullptr));
        return *this;
    }
    BinderRef(const BinderRef&) = delete;
    BinderRef& operator=(const BinderRef&) = delete;

    // Takes one more reference to `binder` (which may be null).
    static BinderRef share(AIBinder* binder) {
        if (binder != nullptr) AIBinder_incStrong(binder);
        return BinderRef(binder);
    }

    AIBinder* get() const { return binder_; }
    explicit operator bool() const { return binder_ != nullptr; }
    // The slot for a platform call that hands back one reference; drops the current one first.
    AIBinder** slot() {
        reset();
        return &binder_;
    }
    void reset(AIBinder* owned = nullptr) {
        if (binder_ != nullptr) AIBinder_decStrong(binder_);
        binder_ = owned;
    }

  private:
    AIBinder* binder_ = nullptr;
};

// One parcel; moves, never copies.
class ParcelRef {
  public:
    ParcelRef() = default;
    ~ParcelRef() { reset(); }
    ParcelRef(ParcelRef&& other) noexcept : parcel_(std::exchange(other.parcel_, nullptr)) {}
    ParcelRef& operator=(ParcelRef&& other) noexcept {
        if (this != &other) {
            reset();
            parcel_ = std::exchange(other.parcel_, nullptr);
        }
        return *this;
    }
    ParcelRef(const ParcelRef&) = delete;
    ParcelRef& operator=(const ParcelRef&) = delete;

    AParcel* get() const { return parcel_; }
    AParcel* release() { return std::exchange(parcel_, nullptr); }
    AParcel** slot() {
        reset();
        return &parcel_;
    }
    void reset() {
        AParcel_delete(parcel_);
        parcel_ = nullptr;
    }

  private:
    AParcel* parcel_ = nullptr;
};

// ---- The probe class --------------------------------------------------------------------------

inline constexpr char kProbeDescriptor[] = "transport.test.IProbe";
inline constexpr char kOtherDescriptor[] = "transport.test.IOther";

inline constexpr binder_flags_t kTwoWay = FLAG_PRIVATE_VENDOR;
inline constexpr binder_flags_t kOneway = FLAG_ONEWAY | FLAG_PRIVATE_VENDOR;

// Transaction codes of the probe. Arguments and results are listed in order.
enum ProbeCode : transaction_code_t {
    kEcho = FIRST_CALL_TRANSACTION,  // bytes -> the same bytes
    kEchoBinder,                     // binder -> the same binder
    kGetSelf,                        // -> this object's binder
    kHold,                           // binder: keeps a strong reference to it
    kDropHeld,                       // drops every held reference
    kIdentity,                       // -> calling uid, calling pid, own pid
    kNest,                           // binder other, int32 depth -> int32 depth reached
    kOnewaySeq,                      // int32 sequence number (oneway)
    kOnewayReport,                   // -> int32 received, out of order, overlapping
    kBlock,                          // [int32 bound, ms] -> int32 1 if released, 0 after the
                                     //    bound (30 s unless given)
    kRelease,                        // releases every blocked kBlock on this object
    kReturnStatus,                   // int32 code: the handler returns that code
    kBarrier,                        // int32 parties -> int32 1 if that many were inside at once
    kMakeChild,                      // -> a new probe's binder, int32 its id
    kIsAlive,                        // int32 id -> int32 1 while that child lives
    kCounters,                       // -> int64 transactions run by this process (not counting
                                     //    kCounters itself)
    kShutdown,                       // (oneway) stops the thread pool: the peer program exits
    kReplySize,                      // int32 count -> bytes of that count
    kLastCallingPid,                 // -> int32 pid seen by this object's last kNest
    kFloodOneway,                    // binder target, int32 first, int32 count, int32 hold ->
                                     //    int32 accepted, int32 status that stopped the flood
                                     //    (0 when all went out). Sends oneway kOnewaySeq first,
                                     //    first + 1, ... to the target until one fails; with
                                     //    hold, a oneway kBlock on the target goes first.
    kBlockedCount,                   // -> int32 kBlock calls waiting on this object now
    kSetDefaultTimeout,              // int32 ms: this process's default call timeout
    kExitProcess,                    // int32 ms: after that long the process ends at once
                                     //    (_exit(0)), without answering. Peer processes only.
};

// Defined once per process; both live until the process ends.
const AIBinder_Class* probeClass();
const AIBinder_Class* otherClass();

// A probe's dump callback writes "dump", then " " and each argument, then a newline, and
// returns STATUS_BAD_VALUE when the first argument is "fail", the number itself when it is a
// negative number ("-7"), else STATUS_OK.

// A new local probe. `destroyed`, if given, counts the runs of onDestroy for it.
BinderRef makeProbe(std::shared_ptr<std::atomic<int>> destroyed = nullptr);
// A new local binder of the other class.
BinderRef makeOther();

// Transactions run by probe and other handlers in this process, kCounters excepted.
int64_t handledTransactions();

// Called by kShutdown on a binder thread; the peer program sets it to end its main loop.
void setShutdownHandler(void (*handler)());

// What each incoming kNest saw as its calling pid, and the thread it ran on, are kept per
// object; these read them.
pid_t lastCallingPidOf(AIBinder* localProbe);
std::thread::id lastNestThreadOf(AIBinder* localProbe);

// ---- Calls ------------------------------------------------------------------------------------

using Writer = std::function<binder_status_t(AParcel*)>;

// Prepares a request on `binder`, lets `write` append the arguments and sends it. For a
// two-way call, *reply holds the reply when the result is STATUS_OK.
binder_status_t call(AIBinder* binder, transaction_code_t code, const Writer& write,
                     ParcelRef* reply, binder_flags_t flags = kTwoWay);

binder_status_t writeBytes(AParcel* parcel, const std::vector<uint8_t>& bytes);
binder_status_t readBytes(const AParcel* parcel, std::vector<uint8_t>* bytes);

// The common shapes of probe calls. Each returns the transaction's status, or the first
// failing read's.
binder_status_t echo(AIBinder* probe, const std::vector<uint8_t>& in, std::vector<uint8_t>* out);
binder_status_t echoBinder(AIBinder* probe, AIBinder* in, BinderRef* out);
// kNest: `probe` and `other` call each other back down to `depth`; *reached the depth reached.
binder_status_t nest(AIBinder* probe, AIBinder* other, int32_t depth, int32_t* reached);
binder_status_t callInt(AIBinder* probe, transaction_code_t code, int32_t arg, int32_t* result);
binder_status_t callNoArgs(AIBinder* probe, transaction_code_t code, binder_flags_t flags = kTwoWay);

struct Identity {
    uid_t callingUid = 0;
    pid_t callingPid = 0;
    pid_t ownPid = 0;
};
binder_status_t identity(AIBinder* probe, Identity* out);

struct OnewayReport {
    int32_t received = 0;
    int32_t outOfOrder = 0;
    int32_t overlapping = 0;
};
binder_status_t onewayReport(AIBinder* probe, OnewayReport* out);

binder_status_t makeChild(AIBinder* probe, BinderRef* child, int32_t* id);
// A child of `probe`, associated with the probe class; empty on failure.
BinderRef newChild(AIBinder* probe);
// kOnewaySeq `seq` as a oneway call.
binder_status_t onewaySeq(AIBinder* probe, int32_t seq);
binder_status_t blockedCount(AIBinder* probe, int32_t* count);

struct FloodResult {
    int32_t accepted = 0;
    binder_status_t stoppedBy = STATUS_OK;
};
// Asks `probe`'s process for a kFloodOneway at `target`.
binder_status_t floodOneway(AIBinder* probe, AIBinder* target, int32_t first, int32_t count,
                            bool hold, FloodResult* out);
binder_status_t counters(AIBinder* probe, int64_t* transactions);

// A readable name for a status code, for failure messages.
std::string statusName(binder_status_t status);

}  // namespace transport_test
