/*
 * Implements a binder object whose handlers act out what a caller asks for, together with the
 * client helpers that make those calls. A helper passes through call(), which builds a request and
 * transacts; the serving side enters onTransact, which picks a handler by code and writes results
 * in the order the matching helper reads them. Handlers work on one ProbeState per binder, under
 * its mutex, while a transaction counter, a shutdown hook and a registry of children belong to the
 * whole process. A binder received from elsewhere must be associated with the probe class before
 * it is called.
 */
#include "transport_probe.h"

#include <binder_host/binder_host.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace transport_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Bounds on the probe's waiting handlers, so that a broken runtime fails a test instead of
// hanging it.
constexpr seconds kBlockBound{30};
constexpr seconds kBarrierBound{5};

// One per probe binder, created before the binder and deleted by onDestroy. childId and destroyed
// are set before the binder exists and never change afterwards, so they are read without the
// mutex; inOneway is atomic; the other fields need the mutex.
struct ProbeState {
    std::shared_ptr<std::atomic<int>> destroyed;
    int32_t childId = 0;

    std::mutex mutex;
    // Shared by kBlock and kBarrier waiters. notify_all therefore wakes both kinds, and each goes
    // back to waiting unless its own predicate holds.
    std::condition_variable changed;
    std::vector<BinderRef> held;
    // Never set back to false: once kRelease has run, a later kBlock on the same object returns 1
    // at once.
    bool released = false;
    int32_t barrierArrivals = 0;
    int32_t blocked = 0;  // kBlock calls waiting now
    pid_t lastCallingPid = 0;
    std::thread::id lastNestThread;

    // Oneway delivery: what arrived, in which order, and whether two ran at once.
    std::atomic<bool> inOneway{false};
    // The number the next delivery should carry. It starts at 0, so a first delivery numbered 100
    // on a new probe counts as one out of order.
    int32_t nextSeq = 0;
    int32_t received = 0;
    int32_t outOfOrder = 0;
    int32_t overlapping = 0;
};

std::atomic<int64_t> gHandled{0};
std::atomic<void (*)()> gShutdownHandler{nullptr};

// Children may be destroyed on a binder thread while the process exits, so their registry is
// never destroyed.
struct Children {
    std::mutex mutex;
    // Ids start at 1 because a childId of 0 marks a probe that is nobody's child.
    int32_t nextId = 1;
    std::map<int32_t, bool> alive;  // id -> alive
};

Children& children() {
    static Children* const registry = new Children;
    return *registry;
}

// The pointer given to AIBinder_new becomes the binder's user data unchanged, so the binder owns
// that ProbeState from then on.
void* onCreate(void* args) { return args; }

// Runs when the last strong reference goes, on whichever thread dropped it. That may be in the
// middle of another probe's handler, so callers should not hold a lock this function needs.
void onDestroy(void* userData) {
    auto* state = static_cast<ProbeState*>(userData);
    if (state->childId != 0) {
        std::lock_guard<std::mutex> lock(children().mutex);
        // The entry is marked dead and kept, so an id is never reused and kIsAlive can still
        // answer for it.
        children().alive[state->childId] = false;
    }
    if (state->destroyed) state->destroyed->fetch_add(1);
    delete state;
}

// Allocator callback for AParcel_readByteArray. The runtime copies the bytes straight into the
// vector's storage, so the vector must not be resized between this call and the end of the read.
bool allocateBytes(void* data, int32_t length, int8_t** buffer) {
    auto* out = static_cast<std::vector<uint8_t>*>(data);
    // A negative length stands for a null array, which the reader gets as an empty vector and not
    // as an error.
    if (length < 0) {
        out->clear();
        *buffer = nullptr;
        return true;
    }
    out->assign(static_cast<size_t>(length), 0);
    *buffer = reinterpret_cast<int8_t*>(out->data());
    return true;
}

binder_status_t handleOneway(ProbeState* state, const AParcel* in) {
    int32_t seq = 0;
    binder_status_t status = AParcel_readInt32(in, &seq);
    if (status != STATUS_OK) return status;
    // exchange returns the earlier value: true means another delivery is still between this line
    // and the store(false) below. The argument is read before this point, so a failed read cannot
    // leave the flag set.
    bool overlap = state->inOneway.exchange(true);
    // Linger now and then so that a second delivery, if the runtime allowed one, would overlap.
    if (seq % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (overlap) ++state->overlapping;
        if (seq != state->nextSeq) ++state->outOfOrder;
        // The expectation follows the number that arrived, so a gap counts once while a swap
        // counts more. For 0, 1, 3, 4 only the 3 is out of order; for 0, 1, 3, 2, 4 the 3, the 2
        // and the 4 all are.
        state->nextSeq = seq + 1;
        ++state->received;
    }
    state->inOneway.store(false);
    return STATUS_OK;
}

// Bounces a call between two probes, each passing itself as the next one's partner. With depth 2,
// this probe calls the other with 1, which calls back with 0; the innermost answers 0 and each
// level adds one on the way out, so the first caller reads 2.
binder_status_t handleNest(AIBinder* self, ProbeState* state, const AParcel* in, AParcel* out) {
    BinderRef other;
    int32_t depth = 0;
    binder_status_t status = AParcel_readStrongBinder(in, other.slot());
    if (status == STATUS_OK) status = AParcel_readInt32(in, &depth);
    if (status != STATUS_OK) return status;
    {
        // The lock ends before the outgoing call. From depth 2 on, the chain comes back to this
        // same object while this handler is still waiting, and a mutex held across the call would
        // block it. The values kept are those of the latest arrival, the innermost one in a chain.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->lastCallingPid = ABinderHost_getCallingPid();
        state->lastNestThread = std::this_thread::get_id();
    }
    if (depth <= 0) return AParcel_writeInt32(out, 0);
    // A null partner is refused only when there is depth left to go, since depth 0 never uses it.
    // The association has to come before call(), because a transaction can only be prepared on a
    // binder whose class is known.
    if (!other || !AIBinder_associateClass(other.get(), probeClass())) return STATUS_BAD_TYPE;
    ParcelRef reply;
    status = call(
        other.get(), kNest,
        [&](AParcel* request) {
            binder_status_t s = AParcel_writeStrongBinder(request, self);
            return s == STATUS_OK ? AParcel_writeInt32(request, depth - 1) : s;
        },
        &reply);
    if (status != STATUS_OK) return status;
    int32_t reached = 0;
    status = AParcel_readInt32(reply.get(), &reached);
    if (status != STATUS_OK) return status;
    return AParcel_writeInt32(out, reached + 1);
}

binder_status_t handleFlood(const AParcel* in, AParcel* out) {
    BinderRef target;
    int32_t first = 0, count = 0, hold = 0;
    binder_status_t status = AParcel_readStrongBinder(in, target.slot());
    if (status == STATUS_OK) status = AParcel_readInt32(in, &first);
    if (status == STATUS_OK) status = AParcel_readInt32(in, &count);
    if (status == STATUS_OK) status = AParcel_readInt32(in, &hold);
    if (status != STATUS_OK) return status;
    if (!target || !AIBinder_associateClass(target.get(), probeClass())) return STATUS_BAD_TYPE;
    int32_t accepted = 0;
    // The kBlock carries no argument and so waits up to the full default bound. While it occupies
    // the target, oneway calls that the runtime delivers one at a time pile up behind it. If this
    // call fails, the loop does not start and the reply is 0 accepted with that status.
    binder_status_t stoppedBy = hold != 0 ? callNoArgs(target.get(), kBlock, kOneway) : STATUS_OK;
    // Stops at the first refusal. With count 5 and a failure at i = 3, accepted is 3 and stoppedBy
    // is the status of the fourth send.
    for (int32_t i = 0; i < count && stoppedBy == STATUS_OK; ++i) {
        stoppedBy = onewaySeq(target.get(), first + i);
        if (stoppedBy == STATUS_OK) ++accepted;
    }
    status = AParcel_writeInt32(out, accepted);
    // The status that ended the flood travels as data, so the transaction itself succeeds even
    // when the flood was cut short.
    return status == STATUS_OK ? AParcel_writeInt32(out, stoppedBy) : status;
}

binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                           AParcel* out) {
    // Counted before the code or the state is checked, so unknown codes and failing calls count
    // too. kCounters is left out so that reading the counter does not change it.
    if (code != kCounters) gHandled.fetch_add(1);
    auto* state = static_cast<ProbeState*>(AIBinder_getUserData(binder));
    if (state == nullptr) return STATUS_UNEXPECTED_NULL;
    binder_status_t status = STATUS_OK;
    switch (code) {
        case kEcho: {
            std::vector<uint8_t> bytes;
            status = readBytes(in, &bytes);
            return status == STATUS_OK ? writeBytes(out, bytes) : status;
        }
        case kEchoBinder: {
            BinderRef other;
            status = AParcel_readStrongBinder(in, other.slot());
            return status == STATUS_OK ? AParcel_writeStrongBinder(out, other.get()) : status;
        }
        case kGetSelf:
            return AParcel_writeStrongBinder(out, binder);
        case kHold: {
            BinderRef other;
            status = AParcel_readStrongBinder(in, other.slot());
            if (status != STATUS_OK) return status;
            std::lock_guard<std::mutex> lock(state->mutex);
            state->held.push_back(std::move(other));
            return STATUS_OK;
        }
        case kDropHeld: {
            // Declared outside the inner block so that the references are dropped after the mutex
            // is released. Dropping the last one can run another object's onDestroy right here,
            // which should not happen under this probe's lock.
            std::vector<BinderRef> dropped;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                dropped.swap(state->held);
            }
            return STATUS_OK;
        }
        case kIdentity:
            status = AParcel_writeInt32(out, static_cast<int32_t>(ABinderHost_getCallingUid()));
            if (status == STATUS_OK) {
                status = AParcel_writeInt32(out, static_cast<int32_t>(ABinderHost_getCallingPid()));
            }
            return status == STATUS_OK ? AParcel_writeInt32(out, static_cast<int32_t>(getpid()))
                                       : status;
        case kNest:
            return handleNest(binder, state, in, out);
        case kOnewaySeq:
            return handleOneway(state, in);
        case kOnewayReport: {
            // One lock covers all three numbers, so they describe the same moment. onewayReport
            // reads them in this order.
            std::lock_guard<std::mutex> lock(state->mutex);
            status = AParcel_writeInt32(out, state->received);
            if (status == STATUS_OK) status = AParcel_writeInt32(out, state->outOfOrder);
            return status == STATUS_OK ? AParcel_writeInt32(out, state->overlapping) : status;
        }
        case kBlock: {
            int32_t boundMs = 0;
            milliseconds bound = kBlockBound;
            // A missing argument makes the read fail, which is not an error here: the default
            // bound stays. The same goes for zero or a negative value, and a larger one is cut to
            // the default, so 60000 ms becomes 30 s.
            if (AParcel_readInt32(in, &boundMs) == STATUS_OK && boundMs > 0) {
                bound = std::min<milliseconds>(milliseconds(boundMs), kBlockBound);
            }
            std::unique_lock<std::mutex> lock(state->mutex);
            ++state->blocked;
            // The wait gives up the mutex, which lets kRelease and kBlockedCount run on this
            // object meanwhile. It is held again when the wait ends, so the count below is lowered
            // under the lock.
            bool released = state->changed.wait_for(lock, bound, [&] { return state->released; });
            --state->blocked;
            return AParcel_writeInt32(out, released ? 1 : 0);
        }
        case kBlockedCount: {
            std::lock_guard<std::mutex> lock(state->mutex);
            return AParcel_writeInt32(out, state->blocked);
        }
        case kFloodOneway:
            return handleFlood(in, out);
        case kExitProcess: {
            int32_t delayMs = 0;
            status = AParcel_readInt32(in, &delayMs);
            if (status != STATUS_OK) return status;
            // The delay is capped at 10 s, and zero or less means no delay. _exit then ends the
            // process without running destructors or exit handlers, so the caller gets no reply.
            if (delayMs > 0) std::this_thread::sleep_for(milliseconds(std::min(delayMs, 10000)));
            _exit(0);
        }
        case kSetDefaultTimeout: {
            int32_t timeoutMs = 0;
            status = AParcel_readInt32(in, &timeoutMs);
            if (status != STATUS_OK) return status;
            return ABinderHost_setDefaultCallTimeout(timeoutMs) ? STATUS_OK : STATUS_BAD_VALUE;
        }
        case kRelease: {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->released = true;
            state->changed.notify_all();
            return STATUS_OK;
        }
        case kReturnStatus: {
            int32_t wanted = 0;
            status = AParcel_readInt32(in, &wanted);
            // The wanted code becomes the handler's own result, so the caller sees it as the
            // transaction's status and not in a reply.
            return status == STATUS_OK ? wanted : status;
        }
        case kBarrier: {
            int32_t parties = 0;
            status = AParcel_readInt32(in, &parties);
            if (status != STATUS_OK) return status;
            std::unique_lock<std::mutex> lock(state->mutex);
            ++state->barrierArrivals;
            // The arrival that completes the group must wake those already waiting. With parties
            // 3, the first two sleep and the third raises the count to 3 and finds its own
            // predicate true without sleeping. The count is never lowered, so a new round needs a
            // new probe.
            state->changed.notify_all();
            bool reached = state->changed.wait_for(
                lock, kBarrierBound, [&] { return state->barrierArrivals >= parties; });
            return AParcel_writeInt32(out, reached ? 1 : 0);
        }
        case kMakeChild: {
            int32_t id = 0;
            {
                // The id is marked alive before the binder exists, so the false written by
                // onDestroy always comes after this true.
                std::lock_guard<std::mutex> lock(children().mutex);
                id = children().nextId++;
                children().alive[id] = true;
            }
            auto* childState = new ProbeState;
            childState->childId = id;
            BinderRef child(AIBinder_new(probeClass(), childState));
            if (!child) return STATUS_NO_MEMORY;
            // The local reference ends with this case. From then on the child lives through the
            // reply parcel and whoever reads it, and dies when the last holder lets go.
            status = AParcel_writeStrongBinder(out, child.get());
            return status == STATUS_OK ? AParcel_writeInt32(out, id) : status;
        }
        case kIsAlive: {
            int32_t id = 0;
            status = AParcel_readInt32(in, &id);
            if (status != STATUS_OK) return status;
            std::lock_guard<std::mutex> lock(children().mutex);
            auto it = children().alive.find(id);
            // An id that was never given out answers 0, just like a child that has died.
            return AParcel_writeInt32(out, it != children().alive.end() && it->second ? 1 : 0);
        }
        case kCounters: {
            int64_t handled = gHandled.load();
            // A parcel int32 holds half of the count, so the high half goes first and the low half
            // second. A count of 4294967301 is sent as 1 and 5.
            status = AParcel_writeInt32(out, static_cast<int32_t>(handled >> 32));
            return status == STATUS_OK
                       ? AParcel_writeInt32(out, static_cast<int32_t>(handled & 0xffffffff))
                       : status;
        }
        case kShutdown: {
            // Loaded once into a local, so the pointer that is checked is the one that is called
            // even if another thread changes the handler in between.
            void (*handler)() = gShutdownHandler.load();
            if (handler != nullptr) handler();
            return STATUS_OK;
        }
        case kReplySize: {
            int32_t count = 0;
            status = AParcel_readInt32(in, &count);
            if (status != STATUS_OK) return status;
            // Checked before the conversion to size_t, where a negative count would turn into an
            // enormous size.
            if (count < 0) return STATUS_BAD_VALUE;
            return writeBytes(out, std::vector<uint8_t>(static_cast<size_t>(count), 0x5a));
        }
        case kLastCallingPid: {
            std::lock_guard<std::mutex> lock(state->mutex);
            return AParcel_writeInt32(out, static_cast<int32_t>(state->lastCallingPid));
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

binder_status_t onDump(AIBinder* /*binder*/, int fd, const char** args, uint32_t numArgs) {
    std::string text = "dump";
    for (uint32_t i = 0; i < numArgs; ++i) {
        text += ' ';
        text += args[i];
    }
    text += '\n';
    size_t done = 0;
    // write may take only part of the text, so the loop continues from what was written. An error
    // or a zero result ends the dump with STATUS_UNKNOWN_ERROR.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return STATUS_UNKNOWN_ERROR;
        done += static_cast<size_t>(n);
    }
    // Everything below reads args[0], which exists only when there is at least one argument.
    if (numArgs == 0) return STATUS_OK;
    if (std::strcmp(args[0], "fail") == 0) return STATUS_BAD_VALUE;
    // A negative number is returned as it is, so that any code can be seen to arrive unchanged.
    char* end = nullptr;
    long chosen = std::strtol(args[0], &end, 10);
    // The whole argument must be a number with a leading minus. "-7" gives -7; "-7x" stops at the
    // x, "7" has no minus and "-" has no digits, so these three give STATUS_OK.
    bool negativeNumber = args[0][0] == '-' && end != args[0] + 1 && *end == '\0';
    return negativeNumber ? static_cast<binder_status_t>(chosen) : STATUS_OK;
}

// Accepts any code and writes no reply. It shares the process counter with the probe and, unlike
// onTransact, counts every code.
binder_status_t onOtherTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    gHandled.fetch_add(1);
    return STATUS_OK;
}

void* onOtherCreate(void*) { return nullptr; }
void onOtherDestroy(void*) {}

}  // namespace

const AIBinder_Class* probeClass() {
    // The static initialiser runs once even when several threads arrive together, and the dump
    // callback is set inside it, before any caller can create a binder of this class. A failed
    // definition is kept as null.
    static AIBinder_Class* const clazz = [] {
        AIBinder_Class* defined =
            AIBinder_Class_define(kProbeDescriptor, onCreate, onDestroy, onTransact);
        if (defined != nullptr) AIBinder_Class_setOnDump(defined, onDump);
        return defined;
    }();
    return clazz;
}

const AIBinder_Class* otherClass() {
    static AIBinder_Class* const clazz =
        AIBinder_Class_define(kOtherDescriptor, onOtherCreate, onOtherDestroy, onOtherTransact);
    return clazz;
}

BinderRef makeProbe(std::shared_ptr<std::atomic<int>> destroyed) {
    auto* state = new ProbeState;
    state->destroyed = std::move(destroyed);
    BinderRef binder(AIBinder_new(probeClass(), state));
    // Without a binder, onDestroy will never run for this state, so it is freed here and the
    // caller gets an empty reference.
    if (!binder) delete state;
    return binder;
}

BinderRef makeOther() { return BinderRef(AIBinder_new(otherClass(), nullptr)); }

int64_t handledTransactions() { return gHandled.load(); }

void setShutdownHandler(void (*handler)()) { gShutdownHandler.store(handler); }

// Works only on a probe living in this process: a proxy has no user data and gives 0. A probe that
// has not yet had a kNest gives 0 as well.
pid_t lastCallingPidOf(AIBinder* localProbe) {
    auto* state = static_cast<ProbeState*>(AIBinder_getUserData(localProbe));
    if (state == nullptr) return 0;
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->lastCallingPid;
}

std::thread::id lastNestThreadOf(AIBinder* localProbe) {
    auto* state = static_cast<ProbeState*>(AIBinder_getUserData(localProbe));
    if (state == nullptr) return {};
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->lastNestThread;
}

// Common path of all the helpers. The request is owned by a ParcelRef until it is sent, so a
// failing writer frees it on return and nothing is transacted.
binder_status_t call(AIBinder* binder, transaction_code_t code, const Writer& write,
                     ParcelRef* reply, binder_flags_t flags) {
    ParcelRef request;
    binder_status_t status = AIBinder_prepareTransaction(binder, request.slot());
    if (status != STATUS_OK) return status;
    if (write) {
        status = write(request.get());
        if (status != STATUS_OK) return status;
    }
    // AIBinder_transact needs somewhere to put a reply even if the caller wants none. This one is
    // freed on return.
    ParcelRef ignored;
    AParcel** out = reply != nullptr ? reply->slot() : ignored.slot();
    AParcel* in = request.release();  // the runtime may take the request and null the slot
    status = AIBinder_transact(binder, code, &in, out, flags);
    // Frees the request if the runtime left it in the slot; when the slot was nulled this does
    // nothing.
    AParcel_delete(in);
    return status;
}

binder_status_t writeBytes(AParcel* parcel, const std::vector<uint8_t>& bytes) {
    return AParcel_writeByteArray(parcel, reinterpret_cast<const int8_t*>(bytes.data()),
                                  static_cast<int32_t>(bytes.size()));
}

binder_status_t readBytes(const AParcel* parcel, std::vector<uint8_t>* bytes) {
    return AParcel_readByteArray(parcel, bytes, allocateBytes);
}

binder_status_t echo(AIBinder* probe, const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
    ParcelRef reply;
    binder_status_t status =
        call(probe, kEcho, [&](AParcel* request) { return writeBytes(request, in); }, &reply);
    return status == STATUS_OK ? readBytes(reply.get(), out) : status;
}

binder_status_t nest(AIBinder* probe, AIBinder* other, int32_t depth, int32_t* reached) {
    ParcelRef reply;
    binder_status_t status = call(
        probe, kNest,
        [&](AParcel* request) {
            binder_status_t s = AParcel_writeStrongBinder(request, other);
            return s == STATUS_OK ? AParcel_writeInt32(request, depth) : s;
        },
        &reply);
    return status == STATUS_OK ? AParcel_readInt32(reply.get(), reached) : status;
}

binder_status_t echoBinder(AIBinder* probe, AIBinder* in, BinderRef* out) {
    ParcelRef reply;
    binder_status_t status = call(
        probe, kEchoBinder, [&](AParcel* request) { return AParcel_writeStrongBinder(request, in); },
        &reply);
    return status == STATUS_OK ? AParcel_readStrongBinder(reply.get(), out->slot()) : status;
}

// With a null result the reply is dropped unread, which suits codes that answer nothing, such as
// kReturnStatus. Asking for a result from such a code makes the read fail.
binder_status_t callInt(AIBinder* probe, transaction_code_t code, int32_t arg, int32_t* result) {
    ParcelRef reply;
    binder_status_t status =
        call(probe, code, [&](AParcel* request) { return AParcel_writeInt32(request, arg); },
             result != nullptr ? &reply : nullptr);
    if (status != STATUS_OK || result == nullptr) return status;
    return AParcel_readInt32(reply.get(), result);
}

binder_status_t callNoArgs(AIBinder* probe, transaction_code_t code, binder_flags_t flags) {
    return call(probe, code, nullptr, nullptr, flags);
}

binder_status_t identity(AIBinder* probe, Identity* out) {
    ParcelRef reply;
    binder_status_t status = call(probe, kIdentity, nullptr, &reply);
    int32_t uid = 0, pid = 0, own = 0;
    if (status == STATUS_OK) status = AParcel_readInt32(reply.get(), &uid);
    if (status == STATUS_OK) status = AParcel_readInt32(reply.get(), &pid);
    if (status == STATUS_OK) status = AParcel_readInt32(reply.get(), &own);
    // The fields are written even after a failure, and those not read become 0, so the status has
    // to be checked before they are used.
    out->callingUid = static_cast<uid_t>(uid);
    out->callingPid = static_cast<pid_t>(pid);
    out->ownPid = static_cast<pid_t>(own);
    return status;
}

binder_status_t onewayReport(AIBinder* probe, OnewayReport* out) {
    ParcelRef reply;
    binder_status_t status = call(probe, kOnewayReport, nullptr, &reply);
    if (status == STATUS_OK) status = AParcel_readInt32(reply.get(), &out->received);
    if (status == STATUS_OK) status = AParcel_readInt32(reply.get(), &out->outOfOrder);
    if (status == STATUS_OK) status = AParcel_readInt32(reply.get(), &out->overlapping);
    return status;
}

binder_status_t makeChild(AIBinder* probe, BinderRef* child, int32_t* id) {
    ParcelRef reply;
    binder_status_t status = call(probe, kMakeChild, nullptr, &reply);
    if (status == STATUS_OK) status = AParcel_readStrongBinder(reply.get(), child->slot());
    if (status == STATUS_OK) status = AParcel_readInt32(reply.get(), id);
    return status;
}

BinderRef newChild(AIBinder* probe) {
    BinderRef child;
    int32_t id = 0;
    // The checks run in order: the association is tried only on a child that arrived. On failure
    // the local reference is dropped, so a half-finished child is not kept alive.
    if (makeChild(probe, &child, &id) != STATUS_OK || !child ||
        !AIBinder_associateClass(child.get(), probeClass())) {
        return BinderRef();
    }
    return child;
}

// STATUS_OK says only that the call was accepted for delivery. What the handler did shows up
// later, through onewayReport.
binder_status_t onewaySeq(AIBinder* probe, int32_t seq) {
    return call(probe, kOnewaySeq, [&](AParcel* in) { return AParcel_writeInt32(in, seq); },
                nullptr, kOneway);
}

binder_status_t blockedCount(AIBinder* probe, int32_t* count) {
    ParcelRef reply;
    binder_status_t status = call(probe, kBlockedCount, nullptr, &reply);
    return status == STATUS_OK ? AParcel_readInt32(reply.get(), count) : status;
}

binder_status_t floodOneway(AIBinder* probe, AIBinder* target, int32_t first, int32_t count,
                            bool hold, FloodResult* out) {
    ParcelRef reply;
    binder_status_t status = call(
        probe, kFloodOneway,
        [&](AParcel* in) {
            binder_status_t s = AParcel_writeStrongBinder(in, target);
            if (s == STATUS_OK) s = AParcel_writeInt32(in, first);
            if (s == STATUS_OK) s = AParcel_writeInt32(in, count);
            return s == STATUS_OK ? AParcel_writeInt32(in, hold ? 1 : 0) : s;
        },
        &reply);
    int32_t stoppedBy = 0;
    if (status == STATUS_OK) status = AParcel_readInt32(reply.get(), &out->accepted);
    if (status == STATUS_OK) status = AParcel_readInt32(reply.get(), &stoppedBy);
    // After a failed call this is 0, the same as for a complete flood, so the returned status must
    // be looked at first.
    out->stoppedBy = stoppedBy;
    return status;
}

binder_status_t counters(AIBinder* probe, int64_t* transactions) {
    ParcelRef reply;
    binder_status_t status = call(probe, kCounters, nullptr, &reply);
    int32_t high = 0, low = 0;
    if (status == STATUS_OK) status = AParcel_readInt32(reply.get(), &high);
    if (status == STATUS_OK) status = AParcel_readInt32(reply.get(), &low);
    *transactions = (static_cast<int64_t>(high) << 32) | static_cast<uint32_t>(low);
    return status;
}

std::string statusName(binder_status_t status) {
    const char* name = ABinderHost_statusName(status);
    // A code without a name still gives a usable text, for example "status -7".
    return name != nullptr ? name : "status " + std::to_string(status);
}

}  // namespace transport_test
