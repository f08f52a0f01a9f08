/*
 * Puts a random load of two-way, nested and oneway calls on a service and checks that calls end in
 * time and that accepted oneway calls arrive once and in order. run() opens two sessions, keeps
 * short-lived workers going for the set duration, then releases what is still held and compares
 * the ledgers with what the objects received. Meanwhile a releaser thread lets held handlers go
 * when due, and a watchdog reports calls that outlive their deadline and slack. Call records live
 * under watchMutex_, results and shared objects under mutex_. The seed fixes the random draws, not
 * the interleaving of threads.
 */
#include "transport_stress.h"

#include "transport_probe.h"

#include <binder_host/binder_host.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>

namespace transport_test {
namespace {

using Clock = std::chrono::steady_clock;

// Unset passes the choice on to the next level in timeoutFor(), while kNone is a choice of its
// own: set on a thread, it hides a deadline of the binder or the process.
constexpr int64_t kUnset = ABINDER_HOST_TIMEOUT_UNSET;
constexpr int64_t kNone = ABINDER_HOST_NO_TIMEOUT;

// How long a held handler is held, at most: a call without a deadline that waits on one ends
// within it (and the slack).
constexpr Millis kMaxHold{400};
// Hold times are drawn as kMinHold + rng % (kMaxHold - kMinHold), so 20 to 399 ms. kMinHold has to
// stay below kMaxHold, or that modulus is zero.
constexpr Millis kMinHold{20};
// Held objects at once: each takes an execution slot of its process.
constexpr size_t kMaxHeldGates = 3;
constexpr size_t kMaxHeldLocals = 3;
// While fewer two-way gates than this are open, waitGate() makes a new one a quarter of the time;
// from this number on it reuses an open one.
constexpr size_t kMaxWaitGates = 4;
constexpr int32_t kMaxFlood = 64;
// Floods at a held handler may be larger than its session's credit (some 200 small calls).
constexpr int32_t kMaxHeldFlood = 300;
constexpr int32_t kMaxDepth = 4;
// One bound shared by all ledgers in verifyLedgers(), not a bound for each.
constexpr Millis kDrainBound{30000};

int64_t elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<Millis>(Clock::now() - since).count();
}

// This thread's call timeout for a scope.
class ThreadTimeout {
  public:
    // Setting the timeout returns the one before it, which the destructor puts back, so scopes can
    // nest: child() may switch to no deadline inside a caller's scope without changing what the
    // caller has afterwards.
    explicit ThreadTimeout(int64_t timeoutMs)
        : previous_(ABinderHost_setThreadCallTimeout(timeoutMs)) {}
    ~ThreadTimeout() { ABinderHost_setThreadCallTimeout(previous_); }
    // A copy would restore the old timeout a second time, at the wrong moment.
    ThreadTimeout(const ThreadTimeout&) = delete;
    ThreadTimeout& operator=(const ThreadTimeout&) = delete;

  private:
    const int64_t previous_;
};

// An object that receives kOnewaySeq calls 0, 1, ... in order, on one session: what was
// accepted for it is checked against what it received at the end.
struct Ledger {
    BinderRef target;
    bool local = false;
    std::string name;
    std::mutex mutex;  // one flood at a time, so that the numbers go out in order
    // This is also the number the next call carries. It moves on acceptance alone, so a refused
    // number is sent again and leaves no gap.
    int32_t sent = 0;  // accepted so far
};

// A child of the service whose handler is held until releaseAt: by a oneway kBlock (a held
// oneway queue, with a ledger for what queues behind it), or by two-way kBlock calls.
struct Gate {
    BinderRef binder;
    bool oneway = false;
    // Kept here because limitFor() and timeoutFor() need it to predict how a call on this binder
    // may end.
    int64_t binderTimeoutMs = kUnset;
    // Set before the gate is put in gates_ and not changed after, so the releaser can read it
    // there.
    Clock::time_point releaseAt;
    // Atomic because releaseDue() sets it without mutex_, while the workers read it as they look
    // for open gates.
    std::atomic<bool> released{false};
    std::shared_ptr<Ledger> ledger;
};

// An object of this process that the service holds with a oneway kBlock.
struct LocalHold {
    std::shared_ptr<Ledger> ledger;
    Clock::time_point releaseAt;
    // A plain bool, unlike Gate's: it is read and written under Stress::mutex_.
    bool released = false;
};

// A callback of this process that the service calls inside a call of ours: it waits on `gate`
// (a held handler of the service), within whatever is left of our call's time.
struct WaitingCallback {
    std::mutex mutex;
    BinderRef gate;
    // Means something only once `ran` is true; until then the STATUS_OK is just the starting
    // value.
    binder_status_t innerStatus = STATUS_OK;
    bool ran = false;
};

// Handles the kNest call that the service makes back into this process. The outcome of the inner
// wait goes into the shared state and not into the reply, so opNestAndWait() can tell a failed
// wait inside from a failed call outside.
binder_status_t waitInCallback(AIBinder* binder, transaction_code_t code, const AParcel*,
                               AParcel* out) {
    if (code != kNest) return STATUS_UNKNOWN_TRANSACTION;
    auto* state = static_cast<WaitingCallback*>(AIBinder_getUserData(binder));
    BinderRef gate;
    {
        // The lock covers taking a reference, not the kBlock call below. That call can last as
        // long as the gate is held, and opNestAndWait() would be stuck on this mutex after its own
        // call had already timed out.
        std::lock_guard<std::mutex> lock(state->mutex);
        gate = BinderRef::share(state->gate.get());
    }
    binder_status_t status = gate ? callNoArgs(gate.get(), kBlock) : STATUS_OK;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->innerStatus = status;
        state->ran = true;
    }
    return AParcel_writeInt32(out, 0);
}

// Workers reach this at the same time; the function-local static makes sure the class is defined
// once. Its create hook passes the pointer given to AIBinder_new() through as user data, and its
// destroy hook deletes it, so the binder owns the WaitingCallback.
const AIBinder_Class* waitingClass() {
    // The service asks its callbacks for the probe's interface: this class has its descriptor.
    static AIBinder_Class* const clazz = AIBinder_Class_define(
        kProbeDescriptor, [](void* args) { return args; },
        [](void* state) { delete static_cast<WaitingCallback*>(state); }, waitInCallback);
    return clazz;
}

class Stress {
  public:
    Stress(ProbeEndpoint& endpoint, const StressOptions& options)
        : endpoint_(endpoint), options_(options) {
        report_.seed = options.seed;
    }

    StressReport run();

  private:
    // ---- Calls that must end ----
    struct Entry {
        std::string what;
        Clock::time_point start;
        Millis limit;
        bool reported = false;
    };
    // Registers a call for the length of a scope. Both ends of that scope take watchMutex_, and
    // the closing one takes mutex_ too, so a Watched must not begin or end while the thread holds
    // mutex_: that would deadlock.
    class Watched {
      public:
        Watched(Stress& stress, std::string what, Millis limit) : stress_(stress) {
            id_ = stress.beginCall(std::move(what), limit);
        }
        ~Watched() { stress_.endCall(id_); }
        Watched(const Watched&) = delete;
        Watched& operator=(const Watched&) = delete;

      private:
        Stress& stress_;
        uint64_t id_;
    };
    uint64_t beginCall(std::string what, Millis limit);
    void endCall(uint64_t id);
    void watchdog();
    // The timeout a call gets from the thread's, the binder's and the process's (0 for none),
    // and how long it may take: that, or without one the longest a handler is held.
    int64_t timeoutFor(int64_t threadMs, int64_t binderMs) const;
    Millis limitFor(int64_t threadMs, int64_t binderMs) const;

    void fail(const std::string& failure);
    void count(binder_status_t status, bool oneway);

    // ---- The run ----
    void worker(uint64_t serial);
    void releaser();
    void releaseDue(bool all);
    // The pointer is borrowed from roots_. No lock is needed, since run() fills roots_ before it
    // starts a thread and leaves it alone after that.
    AIBinder* pickRoot(std::mt19937_64& rng) { return roots_[rng() % roots_.size()].get(); }
    int64_t pickThreadTimeout(std::mt19937_64& rng);
    BinderRef child(AIBinder* root);

    void opEcho(std::mt19937_64& rng);
    void opNest(std::mt19937_64& rng, AIBinder* callback);
    void opNestAndWait(std::mt19937_64& rng);
    // A live gate for two-way waits, made if there are few; null when none could be had.
    std::shared_ptr<Gate> waitGate(std::mt19937_64& rng);
    void opWaitOnGate(std::mt19937_64& rng);
    void opFlood(std::mt19937_64& rng, std::shared_ptr<Ledger>* own);
    void opFloodHeld(std::mt19937_64& rng);
    void opFloodBack(std::mt19937_64& rng, const std::shared_ptr<Ledger>& own);
    void opSession();
    // Sends up to `count` numbered oneway calls on from ledger->sent; stops at a refusal.
    void floodLedger(Ledger& ledger, int32_t count);
    // kFloodOneway by the service at a ledger of this process.
    void floodBack(const std::shared_ptr<Ledger>& ledger, AIBinder* root, int32_t count,
                   bool hold);
    void verifyLedgers();

    ProbeEndpoint& endpoint_;
    const StressOptions options_;
    // Written by run() before the threads start and only read from then on, hence no lock.
    int64_t processTimeoutMs_ = kNone;
    std::vector<BinderRef> roots_;
    std::atomic<bool> stopping_{false};  // no new operations
    // Separate from stopping_, because workers that are finishing their last operation may still
    // wait on held handlers. run() clears it after waiting for them.
    std::atomic<bool> releasing_{true};  // held handlers are let go when due

    // Guards the call records and watchdogStop_. The watchdog and run() report failures while they
    // hold it, which locks mutex_ inside it, so the opposite order must not be used anywhere.
    std::mutex watchMutex_;
    uint64_t nextCall_ = 0;
    std::unordered_map<uint64_t, Entry> calls_;
    std::condition_variable watchdogWake_;
    bool watchdogStop_ = false;

    // Taken inside a ledger's mutex during floods, so a ledger's mutex must not be locked while
    // this one is held.
    std::mutex mutex_;  // guards what follows
    StressReport report_;
    std::vector<std::shared_ptr<Gate>> gates_;
    std::vector<std::shared_ptr<LocalHold>> localHolds_;
    std::vector<std::shared_ptr<Ledger>> ledgers_;
};

uint64_t Stress::beginCall(std::string what, Millis limit) {
    std::lock_guard<std::mutex> lock(watchMutex_);
    uint64_t id = ++nextCall_;
    calls_.emplace(id, Entry{std::move(what), Clock::now(), limit});
    return id;
}

// Measures the finished call and reports it if it ran past the deadline by more than the slack.
// With a limit of 200 ms and a slack of 1000 ms, a call of 900 ms is 700 past and merely raises
// the maximum, while one of 1350 ms is 1150 past and fails.
void Stress::endCall(uint64_t id) {
    Entry entry;
    {
        // Released before mutex_ is taken, so that an ending call does not hold up others that
        // begin or end.
        std::lock_guard<std::mutex> lock(watchMutex_);
        auto found = calls_.find(id);
        if (found == calls_.end()) return;
        entry = std::move(found->second);
        calls_.erase(found);
    }
    int64_t past = elapsedMs(entry.start) - entry.limit.count();
    std::lock_guard<std::mutex> lock(mutex_);
    report_.longestPastDeadlineMs = std::max(report_.longestPastDeadlineMs, past);
    // A call the watchdog has already reported is not reported a second time.
    if (past > options_.slack.count() && !entry.reported) {
        std::ostringstream out;
        out << entry.what << " took " << past << " ms past its deadline of "
            << entry.limit.count() << " ms";
        report_.failures.push_back(out.str());
    }
}

// Catches calls that have not ended, which endCall() cannot do for a call that never returns. It
// looks through the open calls about every 20 ms and marks what it reports, so a stuck call gives
// one failure and not one for each pass.
void Stress::watchdog() {
    std::unique_lock<std::mutex> lock(watchMutex_);
    while (!watchdogStop_) {
        watchdogWake_.wait_for(lock, Millis(20));
        Clock::time_point now = Clock::now();
        for (auto& [id, entry] : calls_) {
            if (entry.reported || now - entry.start <= entry.limit + options_.slack) continue;
            entry.reported = true;
            std::ostringstream out;
            out << entry.what << " still runs " << elapsedMs(entry.start) << " ms after it began"
                << ", past its deadline of " << entry.limit.count() << " ms and the slack";
            std::lock_guard<std::mutex> reportLock(mutex_);
            report_.failures.push_back(out.str());
        }
    }
}

// The thread's timeout wins over the binder's, and the binder's over the process's. A thread at
// kNone calling a binder set to 100 ms thus has no deadline, while an unset thread gets the 100
// ms.
int64_t Stress::timeoutFor(int64_t threadMs, int64_t binderMs) const {
    return threadMs != kUnset ? threadMs : binderMs != kUnset ? binderMs : processTimeoutMs_;
}

Millis Stress::limitFor(int64_t threadMs, int64_t binderMs) const {
    int64_t timeout = timeoutFor(threadMs, binderMs);
    return timeout > 0 ? Millis(timeout) : kMaxHold;
}

void Stress::fail(const std::string& failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    report_.failures.push_back(failure);
}

// A two-way call counts once here whatever its outcome. Other statuses than these three raise no
// counter of their own; the callers turn them into failures.
void Stress::count(binder_status_t status, bool oneway) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++(oneway ? report_.oneway : report_.twoWay);
    if (status == STATUS_OK) ++report_.ok;
    if (status == STATUS_TIMED_OUT) ++report_.timedOut;
    if (status == STATUS_WOULD_BLOCK) ++report_.refused;
}

int64_t Stress::pickThreadTimeout(std::mt19937_64& rng) {
    // One in ten without any, four in ten from the binder or the process, the rest 30-600 ms.
    uint64_t pick = rng() % 10;
    if (pick == 0) return kNone;
    if (pick < 5) return kUnset;
    return 30 + static_cast<int64_t>(rng() % 570);
}

// Made without a deadline on the thread, so a short timeout drawn for an operation cannot spoil
// its setup. The result may be null, and callers check for that.
BinderRef Stress::child(AIBinder* root) {
    ThreadTimeout none(kNone);
    Watched watched(*this, "making a child", kMaxHold);
    return newChild(root);
}

void Stress::opEcho(std::mt19937_64& rng) {
    int64_t timeout = pickThreadTimeout(rng);
    // Between 0 and 1999 bytes, so empty payloads are covered too.
    std::vector<uint8_t> in(rng() % 2000), out;
    for (uint8_t& byte : in) byte = static_cast<uint8_t>(rng());
    binder_status_t status;
    {
        ThreadTimeout scope(timeout);
        Watched watched(*this, "echo", limitFor(timeout, kUnset));
        status = echo(pickRoot(rng), in, &out);
    }
    count(status, false);
    if (status == STATUS_OK && out != in) fail("an echo came back with other bytes");
    // A timeout is a valid answer only where a deadline applied. With the thread unset and the
    // process at 300 ms it is accepted; with the thread at kNone the same status is a failure.
    bool deadline = timeoutFor(timeout, kUnset) > 0;
    if (status != STATUS_OK && !(status == STATUS_TIMED_OUT && deadline)) {
        fail("echo: " + statusName(status));
    }
}

void Stress::opNest(std::mt19937_64& rng, AIBinder* callback) {
    int64_t timeout = pickThreadTimeout(rng);
    // A depth of 1 to 4, which the service is expected to send back as the depth reached.
    int32_t depth = 1 + static_cast<int32_t>(rng() % kMaxDepth);
    ParcelRef reply;
    binder_status_t status;
    {
        ThreadTimeout scope(timeout);
        Watched watched(*this, "nested call of depth " + std::to_string(depth),
                        limitFor(timeout, kUnset));
        status = call(
            pickRoot(rng), kNest,
            [&](AParcel* in) {
                binder_status_t s = AParcel_writeStrongBinder(in, callback);
                return s == STATUS_OK ? AParcel_writeInt32(in, depth) : s;
            },
            &reply);
    }
    count(status, false);
    // Stays -1 in the failure text if the reply holds no number to read.
    int32_t reached = -1;
    if (status == STATUS_OK &&
        (AParcel_readInt32(reply.get(), &reached) != STATUS_OK || reached != depth)) {
        fail("a nested call of depth " + std::to_string(depth) + " reached " +
             std::to_string(reached));
    }
    // A timeout of the service's own (its default) comes back as the answer of the call.
    if (status != STATUS_OK && status != STATUS_TIMED_OUT) {
        fail("nested call of depth " + std::to_string(depth) + ": " + statusName(status));
    }
}

// Picks an open two-way gate or makes one. Gates with a oneway hold are left out, because they
// have a ledger and belong to opFloodHeld().
std::shared_ptr<Gate> Stress::waitGate(std::mt19937_64& rng) {
    std::shared_ptr<Gate> gate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::shared_ptr<Gate>> open;
        for (const auto& g : gates_) {
            if (!g->oneway && !g->released.load()) open.push_back(g);
        }
        // One must be made if none is open. With one to three open, one pick in four adds another;
        // with four or more, an open one is reused.
        bool another = open.empty() || (open.size() < kMaxWaitGates && rng() % 4 == 0);
        if (!another) return open[rng() % open.size()];
    }
    auto made = std::make_shared<Gate>();
    // Done with mutex_ released: child() uses a Watched, which locks mutex_ when it ends.
    made->binder = child(pickRoot(rng));
    if (!made->binder) return nullptr;
    // A quarter of the gates get no deadline, a quarter get 30 to 399 ms, and half leave the
    // choice to the process's default.
    switch (rng() % 4) {
        case 0: made->binderTimeoutMs = kNone; break;
        case 1: made->binderTimeoutMs = 30 + static_cast<int64_t>(rng() % 370); break;
        default: break;
    }
    ABinderHost_setBinderCallTimeout(made->binder.get(), made->binderTimeoutMs);
    // Counted from here, after the child exists, so the time spent making it does not shorten the
    // hold.
    made->releaseAt = Clock::now() + kMinHold + Millis(rng() % (kMaxHold - kMinHold).count());
    std::lock_guard<std::mutex> lock(mutex_);
    gates_.push_back(made);
    return made;
}

void Stress::opWaitOnGate(std::mt19937_64& rng) {
    std::shared_ptr<Gate> gate = waitGate(rng);
    if (!gate) return;
    int64_t timeout = pickThreadTimeout(rng);
    // Without a deadline the limit is kMaxHold, because the releaser ends the wait by then. With
    // one, the deadline is the limit even if the gate is held for longer.
    Millis limit = limitFor(timeout, gate->binderTimeoutMs);
    ParcelRef reply;
    binder_status_t status;
    {
        ThreadTimeout scope(timeout);
        Watched watched(*this, "a call waiting on a held handler", limit);
        status = call(gate->binder.get(), kBlock, nullptr, &reply);
    }
    count(status, false);
    int32_t released = -1;
    // An OK alone is not enough: the handler has to answer 1, which says that it was released and
    // did not stop waiting by itself.
    if (status == STATUS_OK &&
        (AParcel_readInt32(reply.get(), &released) != STATUS_OK || released != 1)) {
        fail("a held handler gave up waiting for its release");
    }
    bool deadline = timeoutFor(timeout, gate->binderTimeoutMs) > 0;
    if (status != STATUS_OK && !(status == STATUS_TIMED_OUT && deadline)) {
        fail("a call waiting on a held handler: " + statusName(status));
    }
}

// Checks that a deadline carries over into a call made from inside the callback. With 100 ms on
// the outer call and a gate held for 350, the outer call still has to end at about 100 ms plus the
// slack.
void Stress::opNestAndWait(std::mt19937_64& rng) {
    std::shared_ptr<Gate> gate = waitGate(rng);
    if (!gate) return;
    auto* state = new WaitingCallback;
    // A reference of its own, so the callback can still use the gate if it runs after this
    // function is done with it.
    state->gate = BinderRef::share(gate->binder.get());
    BinderRef callback(AIBinder_new(waitingClass(), state));
    if (!callback) {
        // No binder took the state over, so nothing else would delete it.
        delete state;
        return;
    }
    // Always with a deadline of its own: the wait inside gets what is left of it.
    int64_t timeout = 30 + static_cast<int64_t>(rng() % 570);
    ParcelRef reply;
    binder_status_t status;
    {
        ThreadTimeout scope(timeout);
        Watched watched(*this, "a call whose callback waits on a held handler", Millis(timeout));
        status = call(
            pickRoot(rng), kNest,
            [&](AParcel* in) {
                binder_status_t s = AParcel_writeStrongBinder(in, callback.get());
                return s == STATUS_OK ? AParcel_writeInt32(in, 1) : s;
            },
            &reply);
    }
    count(status, false);
    binder_status_t inner;
    bool ran;
    {
        // The lock is needed although the call has ended: after a timeout the callback may still
        // be running and about to write these. `callback` keeps the state alive until this
        // function returns.
        std::lock_guard<std::mutex> lock(state->mutex);
        inner = state->innerStatus;
        ran = state->ran;
    }
    // Either call may time out, as the gate can be held beyond what is left. Any other error fails
    // the run, and the inner status is added to show which side it came from.
    if (status != STATUS_OK && status != STATUS_TIMED_OUT) {
        fail("a call whose callback waits on a held handler: " + statusName(status) +
             (ran ? " (the wait inside: " + statusName(inner) + ")" : " (its callback never ran)"));
    }
    if (ran && inner != STATUS_OK && inner != STATUS_TIMED_OUT) {
        fail("a wait inside a callback: " + statusName(inner));
    }
}

// The caller holds ledger.mutex. Starting at sent = 5 with a count of 3, it sends 5, 6 and 7; if 7
// is refused, sent stays at 7 and the next flood begins with it.
void Stress::floodLedger(Ledger& ledger, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        binder_status_t status;
        {
            // A limit of zero: a oneway call is not supposed to wait for the handler, so it has no
            // more than the slack, even when the target is held.
            Watched watched(*this, "a oneway call", Millis(0));
            status = onewaySeq(ledger.target.get(), ledger.sent);
        }
        // Needs this->, since the parameter `count` hides the method.
        this->count(status, true);
        if (status == STATUS_OK) {
            ++ledger.sent;
            continue;
        }
        // Refused for want of credit: the same number goes next time.
        if (status != STATUS_WOULD_BLOCK) fail("a oneway call: " + statusName(status));
        return;
    }
}

// Floods an object that nothing holds. Each worker makes its own on first use and keeps it in
// `own`; the copy in ledgers_ lets verifyLedgers() check it after the worker has gone.
void Stress::opFlood(std::mt19937_64& rng, std::shared_ptr<Ledger>* own) {
    if (!*own) {
        auto ledger = std::make_shared<Ledger>();
        ledger->target = child(pickRoot(rng));
        if (!ledger->target) return;
        ledger->name = "a free object of the service";
        std::lock_guard<std::mutex> lock(mutex_);
        ledgers_.push_back(ledger);
        *own = ledger;
    }
    std::lock_guard<std::mutex> lock((*own)->mutex);
    floodLedger(**own, 1 + static_cast<int32_t>(rng() % kMaxFlood));
}

// Queues numbered calls behind a handler that a oneway kBlock holds, up to 300 at a time, so that
// a session can run out of credit. They must still arrive in order once the gate is released.
void Stress::opFloodHeld(std::mt19937_64& rng) {
    std::shared_ptr<Gate> gate;
    size_t held = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::shared_ptr<Gate>> open;
        for (const auto& g : gates_) {
            if (g->oneway && !g->released.load()) open.push_back(g);
        }
        held = open.size();
        // With three gates held, one of them is reused; with one or two, a coin decides between
        // reuse and a new one.
        if (!open.empty() && (held >= kMaxHeldGates || rng() % 2 == 0)) {
            gate = open[rng() % open.size()];
        }
    }
    if (!gate) {
        if (held >= kMaxHeldGates) return;
        auto made = std::make_shared<Gate>();
        made->oneway = true;
        made->binder = child(pickRoot(rng));
        if (!made->binder) return;
        made->ledger = std::make_shared<Ledger>();
        // The ledger shares the gate's object, so its numbered calls join the same queue as the
        // kBlock.
        made->ledger->target = BinderRef::share(made->binder.get());
        made->ledger->name = "an object of the service held by a oneway call";
        binder_status_t status;
        {
            Watched watched(*this, "a oneway hold", Millis(0));
            status = callNoArgs(made->binder.get(), kBlock, kOneway);
        }
        count(status, true);
        // The hold itself may be refused for want of credit. The gate is registered all the same,
        // and its ledger is checked like the others.
        if (status != STATUS_OK && status != STATUS_WOULD_BLOCK) {
            fail("a oneway hold: " + statusName(status));
        }
        made->releaseAt = Clock::now() + kMinHold + Millis(rng() % (kMaxHold - kMinHold).count());
        std::lock_guard<std::mutex> lock(mutex_);
        gates_.push_back(made);
        ledgers_.push_back(made->ledger);
        gate = made;
    }
    // If another worker is flooding this object, the operation is skipped instead of waiting
    // behind up to 300 calls.
    std::unique_lock<std::mutex> lock(gate->ledger->mutex, std::try_to_lock);
    if (lock.owns_lock()) {
        floodLedger(*gate->ledger, 1 + static_cast<int32_t>(rng() % kMaxHeldFlood));
    }
}

// The service sends `count` oneway calls to an object of this process, numbered from ledger->sent.
// The caller holds the ledger's mutex, so the range of numbers is not given out twice.
void Stress::floodBack(const std::shared_ptr<Ledger>& ledger, AIBinder* root, int32_t count,
                       bool hold) {
    FloodResult result;
    binder_status_t status;
    {
        // Without a deadline: a flood that timed out would leave unknown what went out.
        ThreadTimeout none(kNone);
        Watched watched(*this, "a flood of the service at this process", kMaxHold);
        status = floodOneway(root, ledger->target.get(), ledger->sent, count, hold, &result);
    }
    this->count(status, false);
    if (status != STATUS_OK) {
        fail("asking the service for a flood: " + statusName(status));
        return;
    }
    // Running out of credit is an allowed way for the flood to stop. What was accepted until then
    // is added below, so with sent = 10 and 25 of 40 accepted, the next flood starts at 35.
    if (result.stoppedBy != STATUS_OK && result.stoppedBy != STATUS_WOULD_BLOCK) {
        fail("the service's oneway call: " + statusName(result.stoppedBy));
    }
    ledger->sent += result.accepted;
    std::lock_guard<std::mutex> lock(mutex_);
    report_.floodedBack += result.accepted;
}

void Stress::opFloodBack(std::mt19937_64& rng, const std::shared_ptr<Ledger>& own) {
    if (rng() % 3 != 0) {
        std::lock_guard<std::mutex> lock(own->mutex);
        // This object is flooded again and again, and its numbers are in order on one session
        // only, so the root is fixed. The held object further down gets a single flood and can use
        // either root.
        floodBack(own, roots_[0].get(), 1 + static_cast<int32_t>(rng() % kMaxFlood), false);
        return;
    }
    // An object of ours that the service holds, released later.
    auto hold = std::make_shared<LocalHold>();
    hold->ledger = std::make_shared<Ledger>();
    hold->ledger->target = makeProbe();
    hold->ledger->local = true;
    hold->ledger->name = "an object of this process held by the service";
    hold->releaseAt = Clock::now() + kMinHold + Millis(rng() % (kMaxHold - kMinHold).count());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counting and adding happen under one lock, so two workers cannot both take the last free
        // place.
        size_t held = std::count_if(localHolds_.begin(), localHolds_.end(),
                                    [](const auto& h) { return !h->released; });
        if (held >= kMaxHeldLocals) return;
        localHolds_.push_back(hold);
        ledgers_.push_back(hold->ledger);
    }
    // Locked after mutex_ is released, because floodBack() locks mutex_ while this one is held.
    std::lock_guard<std::mutex> lock(hold->ledger->mutex);
    floodBack(hold->ledger, pickRoot(rng), 1 + static_cast<int32_t>(rng() % kMaxHeldFlood), true);
}

// Opens one more session while the others are loaded, tries it with an echo and drops its root on
// return.
void Stress::opSession() {
    BinderRef root;
    binder_status_t status;
    {
        Watched watched(*this, "opening a session", kMaxHold);
        status = endpoint_.connect(&root);
    }
    if (status != STATUS_OK) {
        fail("opening a session: " + statusName(status));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++report_.sessions;
    }
    std::vector<uint8_t> out;
    ThreadTimeout none(kNone);
    Watched watched(*this, "an echo on a new session", kMaxHold);
    status = echo(root.get(), {1, 2, 3}, &out);
    count(status, false);
    if (status != STATUS_OK) fail("an echo on a new session: " + statusName(status));
}

// The body of one worker thread. The serial gives each thread its own sequence of draws from the
// same seed.
void Stress::worker(uint64_t serial) {
    std::mt19937_64 rng(options_.seed * 0x9e3779b97f4a7c15ull + serial);
    BinderRef callback = makeProbe();
    std::shared_ptr<Ledger> ownFlood;
    auto ownBack = std::make_shared<Ledger>();
    ownBack->target = makeProbe();
    ownBack->local = true;
    ownBack->name = "an object of this process";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Registered before the first flood, so that no accepted call escapes the final check.
        ledgers_.push_back(ownBack);
    }
    // 5 to 40 operations, after which the thread ends and run() starts another: threads that come
    // and go are part of the load. stopping_ is looked at between operations, so a call in
    // progress is finished first.
    int operations = 5 + static_cast<int>(rng() % 36);
    for (int i = 0; i < operations && !stopping_.load(); ++i) {
        // Weights out of 18.
        uint64_t pick = rng() % 18;
        if (pick < 3) {
            opEcho(rng);
        } else if (pick < 6) {
            opNest(rng, callback.get());
        } else if (pick < 9) {
            opWaitOnGate(rng);
        } else if (pick < 11) {
            opFlood(rng, &ownFlood);
        } else if (pick < 13) {
            opFloodHeld(rng);
        } else if (pick < 15) {
            opFloodBack(rng, ownBack);
        } else if (pick < 17) {
            opNestAndWait(rng);
        } else {
            opSession();
        }
    }
}

// Collects what is due under mutex_ and makes the calls after unlocking, as Watched and fail()
// need that mutex. It must run on one thread at a time, since gates are marked outside the lock;
// run() calls it only after joining the releaser.
void Stress::releaseDue(bool all) {
    std::vector<std::shared_ptr<Gate>> gates;
    std::vector<std::shared_ptr<LocalHold>> locals;
    Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& gate : gates_) {
            if (!gate->released.load() && (all || gate->releaseAt <= now)) gates.push_back(gate);
        }
        for (const auto& hold : localHolds_) {
            if (!hold->released && (all || hold->releaseAt <= now)) {
                hold->released = true;
                locals.push_back(hold);
            }
        }
    }
    ThreadTimeout none(kNone);
    for (const auto& gate : gates) {
        // Marked before the call, so that workers stop choosing this gate as soon as its release
        // is on the way.
        gate->released.store(true);
        // Still timed after the workers are done, which is why the watchdog outlives the final
        // releases.
        Watched watched(*this, "a release", kMaxHold);
        binder_status_t status = callNoArgs(gate->binder.get(), kRelease);
        if (status != STATUS_OK) fail("a release: " + statusName(status));
    }
    for (const auto& hold : locals) callNoArgs(hold->ledger->target.get(), kRelease);
}

void Stress::releaser() {
    while (releasing_.load()) {
        releaseDue(false);
        std::this_thread::sleep_for(Millis(5));
    }
}

// Compares what each object received with what was accepted for it. It needs the workers joined,
// as it reads `sent` without the ledger's mutex, and the held objects released, as their queues
// would not drain otherwise.
void Stress::verifyLedgers() {
    std::vector<std::shared_ptr<Ledger>> ledgers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ledgers = ledgers_;
    }
    ThreadTimeout none(kNone);
    Clock::time_point deadline = Clock::now() + kDrainBound;
    for (const auto& ledger : ledgers) {
        OnewayReport report;
        // What is left of the common bound: if the first ledger takes 29 of the 30 seconds, the
        // others share the last one.
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        bool arrived = waitUntil(
            [&] {
                return onewayReport(ledger->target.get(), &report) == STATUS_OK &&
                       report.received >= ledger->sent;
            },
            std::max(left, Millis(0)));
        std::ostringstream out;
        if (!arrived) {
            out << ledger->name << " received " << report.received << " of " << ledger->sent
                << " oneway calls";
        } else if (report.received != ledger->sent) {
            out << ledger->name << " received " << report.received << " oneway calls where "
                << ledger->sent << " were accepted";
        } else if (report.outOfOrder != 0 || report.overlapping != 0) {
            out << ledger->name << " received oneway calls out of order (" << report.outOfOrder
                << ") or at once (" << report.overlapping << ")";
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!out.str().empty()) report_.failures.push_back(out.str());
        report_.delivered += report.received;
    }
}

StressReport Stress::run() {
    std::mt19937_64 rng(options_.seed);
    // Two sessions, so that the load is spread and calls on one run beside calls on the other.
    for (int i = 0; i < 2; ++i) {
        BinderRef root;
        binder_status_t status = endpoint_.connect(&root);
        if (status != STATUS_OK) {
            report_.failures.push_back("connecting: " + statusName(status));
            return report_;
        }
        roots_.push_back(std::move(root));
    }
    // Default timeouts of both processes, for this run.
    processTimeoutMs_ = rng() % 2 == 0 ? kNone : 300 + static_cast<int64_t>(rng() % 1700);
    int32_t peerTimeoutMs = rng() % 2 == 0 ? 0 : 200 + static_cast<int32_t>(rng() % 1800);
    if (callInt(roots_[0].get(), kSetDefaultTimeout, peerTimeoutMs, nullptr) != STATUS_OK) {
        report_.failures.push_back("cannot set the service's default timeout");
        return report_;
    }
    ABinderHost_setDefaultCallTimeout(processTimeoutMs_);

    std::thread watchdogThread([this] { watchdog(); });
    std::thread releaserThread([this] { releaser(); });
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Running> running;
    uint64_t serial = 0;
    auto start = [&] {
        // Shared by the thread and its Running entry, so the flag stays in place when the vector
        // grows or erases entries.
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Copied for the thread, because `serial` moves on with the next start.
        uint64_t mine = ++serial;
        running.push_back({std::thread([this, mine, done] {
                               worker(mine);
                               done->store(true);
                           }),
                           done});
    };
    Clock::time_point end = Clock::now() + options_.duration;
    while (Clock::now() < end) {
        for (auto it = running.begin(); it != running.end();) {
            // The flag is set as the thread's last act, so this join does not hold up the loop.
            if (it->done->load()) {
                it->thread.join();
                it = running.erase(it);
            } else {
                ++it;
            }
        }
        while (running.size() < static_cast<size_t>(options_.workers)) start();
        std::this_thread::sleep_for(Millis(2));
    }
    stopping_.store(true);

    // Every thread ends its operation within its deadline and the slack.
    Millis bound = kMaxHold + Millis(600) + 2 * options_.slack;
    bool joined = waitUntil(
        [&] {
            return std::all_of(running.begin(), running.end(),
                               [](const Running& r) { return r.done->load(); });
        },
        bound);
    if (!joined) {
        // Held while fail() locks mutex_, the same order as in the watchdog.
        std::lock_guard<std::mutex> lock(watchMutex_);
        std::ostringstream out;
        out << "threads still in calls " << bound.count() << " ms after the run:";
        for (const auto& [id, entry] : calls_) out << " " << entry.what << ";";
        fail(out.str());
    }
    if (!joined) {
        // A wedged run: ending the service ends every call waiting on it.
        if (ChildProcess* peer = endpoint_.peer()) peer->kill();
        joined = waitUntil(
            [&] {
                return std::all_of(running.begin(), running.end(),
                                   [](const Running& r) { return r.done->load(); });
            },
            bound);
    }
    // Cleared only now, since calls waited for above may have needed a release to end.
    releasing_.store(false);
    releaserThread.join();
    for (Running& r : running) {
        if (r.done->load()) {
            r.thread.join();
        } else {
            r.thread.detach();  // stuck for good; the failure above says where
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        report_.threads = static_cast<int64_t>(serial);
    }
    // The default belongs to the whole process and would otherwise apply to whatever runs after
    // this. The early returns above come before it is changed.
    ABinderHost_setDefaultCallTimeout(kNone);
    // With threads still stuck or the service gone, the checks below would just add failures that
    // follow from the first one.
    if (joined && (endpoint_.peer() == nullptr || endpoint_.peer()->running())) {
        // Releases what is not yet due as well; verifyLedgers() would otherwise wait for queues
        // that stay held.
        releaseDue(true);
        verifyLedgers();
        ThreadTimeout none(kNone);
        for (const BinderRef& root : roots_) {
            std::vector<uint8_t> out;
            binder_status_t status = echo(root.get(), {7}, &out);
            if (status != STATUS_OK) fail("an echo after the run: " + statusName(status));
        }
        // Puts the service's default back to 0, so a later run on the same endpoint starts without
        // this one's.
        callInt(roots_[0].get(), kSetDefaultTimeout, 0, nullptr);
    }
    {
        std::lock_guard<std::mutex> lock(watchMutex_);
        watchdogStop_ = true;
        watchdogWake_.notify_all();
    }
    // Joined before mutex_ is locked below, because the watchdog may need that mutex for a last
    // report.
    watchdogThread.join();
    std::lock_guard<std::mutex> lock(mutex_);
    gates_.clear();
    localHolds_.clear();
    ledgers_.clear();
    return report_;
}

}  // namespace

// Lets a run be repeated or lengthened without a rebuild. A variable that is unset or empty leaves
// the default; otherwise it is read as a decimal number, so "5000" for the duration means five
// seconds.
StressOptions stressOptionsFromEnvironment(StressOptions defaults) {
    if (const char* seed = std::getenv("ZVSR_STRESS_SEED"); seed != nullptr && *seed != '\0') {
        defaults.seed = std::strtoull(seed, nullptr, 10);
    }
    if (const char* ms = std::getenv("ZVSR_STRESS_MS"); ms != nullptr && *ms != '\0') {
        defaults.duration = Millis(std::strtoll(ms, nullptr, 10));
    }
    return defaults;
}

std::string StressReport::summary() const {
    std::ostringstream out;
    out << "seed " << seed << ": " << twoWay << " two-way and " << oneway << " oneway calls ("
        << ok << " ok, " << timedOut << " timed out, " << refused << " refused), "
        << floodedBack << " oneway calls back, " << delivered << " delivered, " << threads
        << " threads, " << sessions << " extra sessions, at most "
        << std::max<int64_t>(longestPastDeadlineMs, 0) << " ms past a deadline: ";
    if (failures.empty()) {
        out << "ok";
    } else {
        out << failures.size() << " failure" << (failures.size() == 1 ? "" : "s") << ", first: "
            << failures.front();
    }
    return out.str();
}

StressReport runStress(ProbeEndpoint& endpoint, const StressOptions& options) {
    Stress stress(endpoint, options);
    return stress.run();
}

}  // namespace transport_test
