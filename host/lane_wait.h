// Waiting on a shared-memory lane: a short, adaptive poll, then a futex sleep; the process's
// polling budget; the lane settings.
//
// A waiter first polls the shared word it waits on for about the latency its recent waits saw
// (at most kLaneMaxSpinMicros), then sleeps on a futex until the other side wakes it, the lane
// is marked dead or the deadline passes. Polling is a budget of the process: at most
// PollBudget::slots() threads poll at once (fewer than the cores the process may use, none
// with one usable core), a waiter whose polls rarely end in the data stops polling for a
// while, and BINDER_HOST_LANE=nopoll (or setLaneMode) stops it altogether. A process whose
// lanes are idle uses no CPU once the polling window has passed: sleepers have no timer but
// their deadline.
//
// Ownership: a LaneWaiter belongs to one waiting side of one ring (its tuning is that side's
// history); the PollBudget it borrows must outlive it (the process's one lives forever). The
// futex words live in the shared region, which the caller keeps mapped while it waits.
// Threads: one thread waits on a LaneWaiter at a time; PollBudget and the settings may be used
// from any thread.
// Peer death: the peer can scribble the futex word and the sleeping flag, so they are hints
// only: a wait ends on what `ready` says, on the local dead flag, or on the deadline. A peer
// that never wakes us costs its own session the deadline; the socket's hangup marks the lane
// dead, and LaneRegion::markDead wakes every sleeper of the region at once.
#pragma once

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "clock.h"
#include "cpu_relax.h"
#include "limits.h"

namespace binder_host {

// ---- Settings ----

// What lanes a process offers. The environment variable kLaneEnvironmentName gives the start
// value ("off", "nopoll", "on"; unset or empty is on), read once; setLaneMode overrides it.
enum class LaneMode : uint32_t {
    kOn = 0,      // lanes offered; waiters poll within the budget
    kNoPoll = 1,  // lanes offered; waiters go straight to the futex
    kOff = 2,     // no lanes: sessions stay on their sockets
};
constexpr char kLaneEnvironmentName[] = "BINDER_HOST_LANE";

// The mode a value of the environment variable names; false (and *mode untouched) for any
// other value. Null and empty are kOn.
bool parseLaneMode(const char* text, LaneMode* mode);
const char* laneModeName(LaneMode mode);

LaneMode laneMode();
// Takes effect for sessions that start and waits that begin afterwards.
void setLaneMode(LaneMode mode);
// Whether a new session offers a lane in its hello, and whether waiters may poll.
inline bool laneOffered() { return laneMode() != LaneMode::kOff; }
inline bool lanePollingOn() { return laneMode() == LaneMode::kOn; }

// ---- Cores and the polling budget ----

// Whole cores a cgroup v2 cpu.max line ("max 100000", "150000 100000") allows, rounded down
// but at least 1; 0 for no limit or a line that does not parse.
uint32_t coresOfCpuMax(const std::string& line);
// Whole cores a cgroup v1 quota and period allow, as above (a quota of -1 is no limit).
uint32_t coresOfQuota(int64_t quotaMicros, int64_t periodMicros);
// The cores this thread's process may use: the calling thread's affinity mask, lowered by the
// cpu quota of its cgroup and of every cgroup above it (v2 cpu.max, or v1 cfs quota). At least 1.
uint32_t usableCores();

// The threads of a process that may poll at once. Each slot has a cache line of its own, and
// each thread a slot it tries first, so that threads polling at once take and give back their
// slots without writing a line that another of them writes.
class PollBudget {
public:
    // At most kLaneMaxPollers and fewer than `cores`: none with one core.
    static uint32_t slotsForCores(uint32_t cores);

    // At most kLaneMaxPollers slots.
    explicit PollBudget(uint32_t slots) : slots_(std::min(slots, kLaneMaxPollers)) {}
    PollBudget(const PollBudget&) = delete;
    PollBudget& operator=(const PollBudget&) = delete;

    // A slot if one is free, into *slot; every true is followed by one release(*slot).
    bool tryAcquire(uint32_t* slot);
    void release(uint32_t slot) { table_[slot].taken.store(false, std::memory_order_release); }
    uint32_t slots() const { return slots_; }
    uint32_t polling() const;

private:
    struct alignas(64) Slot {
        std::atomic<bool> taken{false};
    };
    const uint32_t slots_;
    std::array<Slot, kLaneMaxPollers> table_;
};

// The process's budget, sized from usableCores() when first used.
PollBudget& processPollBudget();

// ---- Adaptive polling ----

// How long one waiting side polls next, from its own history: about twice the latency its
// recent waits saw, at least kLaneMinSpinMicros and at most the cap; off for
// kLaneSpinBackoffWaits waits once fewer than one in kLaneSpinMinHitRatio of a window of polled
// waits ended while polling.
class SpinTuner {
public:
    explicit SpinTuner(uint32_t capMicros = kLaneMaxSpinMicros) : cap_(capMicros) {}

    // Microseconds to poll in the next wait; 0 to sleep at once.
    uint32_t nextSpinMicros();
    // One wait that ended with data after `waitedMicros`; `polled` when it polled, `paid` when
    // the data came while it polled.
    void record(uint64_t waitedMicros, bool polled, bool paid);

    uint64_t latencyMicros() const { return latencyMicros_; }
    bool backingOff() const { return backoff_ > 0; }

private:
    const uint32_t cap_;
    uint64_t latencyMicros_ = 0;  // moving average of wait times, 0 before the first
    uint32_t windowWaits_ = 0;
    uint32_t windowHits_ = 0;
    uint32_t backoff_ = 0;
};

// ---- Futex ----

// Sleeps while *word == expected, until woken or `deadlineMicros` (monotonicMicros; kNoDeadline
// for none). The word is shared between processes, so the futex is not private.
void futexWaitShared(std::atomic<uint32_t>* word, uint32_t expected, uint64_t deadlineMicros);
void futexWakeAllShared(std::atomic<uint32_t>* word);

constexpr uint64_t kNoDeadline = UINT64_MAX;

// ---- The waiter ----

enum class LaneWaitOutcome : uint32_t {
    kReady,     // `ready` held
    kDead,      // the lane was marked dead
    kTimedOut,  // the deadline passed first
};

// What the other side does before it wakes a sleeper: it publishes, then (seq_cst) takes the
// sleeping flag (an exchange to 0) and, when it was set, bumps `word` and wakes it, so a sleep
// costs one wake however many frames come. The waiter sets the flag (seq_cst) each time before
// it looks at `ready` for the last time, so one of the two always sees the other. Each side
// makes its store an exchange: a seq_cst store and load are ordered in the language already,
// but user-mode emulation of weaker machines (qemu) lets such a load pass such a store (a
// lost wake-up), while it keeps an atomic read-modify-write a full barrier.
struct LaneWaitWords {
    std::atomic<uint32_t>* word;      // the futex word the other side bumps
    std::atomic<uint32_t>* sleeping;  // set while this side may sleep on it
    const std::atomic<bool>* dead;    // local: set by LaneRegion::markDead
};

class LaneWaiter {
public:
    explicit LaneWaiter(PollBudget* budget = &processPollBudget(),
                        uint32_t spinCapMicros = kLaneMaxSpinMicros)
        : budget_(budget), tuner_(spinCapMicros) {}

    // Polls for exactly `micros` in every wait (no tuning), budget and mode allowing: for tests
    // that must catch a waiter while it polls.
    void setFixedSpin(uint32_t micros) { fixedSpin_ = micros; }

    // Waits until `ready()` holds. `ready` reads shared memory only through atomics; it is
    // called again after every wake-up, so a spurious one costs a look.
    template <class Ready>
    LaneWaitOutcome wait(Ready&& ready, const LaneWaitWords& words, uint64_t deadlineMicros);
    // Only the polling part of wait(), for a side that sleeps elsewhere (on a socket): kReady,
    // kDead, or kTimedOut when the poll ended (or was not allowed) without `ready`. A poll that
    // ends without data counts against polling as a wait that polling did not pay for.
    template <class Ready>
    LaneWaitOutcome poll(Ready&& ready, const std::atomic<bool>* dead, uint64_t deadlineMicros);

    bool lastWaitPolled() const { return lastPolled_; }
    bool lastWaitPaid() const { return lastPaid_; }
    const SpinTuner& tuner() const { return tuner_; }

private:
    // A poll pays only when the data came within it: one that found it only after the thread
    // had been off its core (a yield to another runnable thread, a preemption) saved nothing.
    // The clock is looked at every few dozen tries, hence the slack.
    static constexpr uint64_t kSpinEndSlackMicros = 5;
    static bool paidInTime(uint64_t now, uint64_t spinEnd) { return now <= spinEnd + kSpinEndSlackMicros; }
    uint32_t spinBudget();
    // Polls for `ready` until `spinEnd`: kReady, kDead or kTimedOut (the caller holds a slot).
    template <class Ready>
    LaneWaitOutcome spin(Ready& ready, const std::atomic<bool>* dead, uint64_t spinEnd);

    PollBudget* const budget_;
    SpinTuner tuner_;
    uint32_t fixedSpin_ = 0;
    bool lastPolled_ = false;
    bool lastPaid_ = false;
};

template <class Ready>
LaneWaitOutcome LaneWaiter::wait(Ready&& ready, const LaneWaitWords& words,
                                 uint64_t deadlineMicros) {
    lastPolled_ = lastPaid_ = false;
    if (ready()) return LaneWaitOutcome::kReady;
    const uint64_t start = monotonicMicros();
    uint64_t spinEnd = 0;
    auto finish = [&](LaneWaitOutcome outcome) {
        if (outcome == LaneWaitOutcome::kReady && fixedSpin_ == 0) {
            const uint64_t now = monotonicMicros();
            lastPaid_ = lastPaid_ && paidInTime(now, spinEnd);
            tuner_.record(now - start, lastPolled_, lastPaid_);
        }
        return outcome;
    };

    uint32_t slot = 0;
    if (uint32_t spinMicros = spinBudget(); spinMicros > 0 && budget_->tryAcquire(&slot)) {
        lastPolled_ = true;
        spinEnd = start + spinMicros < deadlineMicros ? start + spinMicros : deadlineMicros;
        const LaneWaitOutcome outcome = spin(ready, words.dead, spinEnd);
        budget_->release(slot);
        if (outcome != LaneWaitOutcome::kTimedOut) return finish(outcome);
    }

    for (;;) {
        const uint32_t seen = words.word->load(std::memory_order_acquire);
        words.sleeping->exchange(1, std::memory_order_seq_cst);
        LaneWaitOutcome outcome = LaneWaitOutcome::kTimedOut;
        bool done = true;
        if (ready()) {
            outcome = LaneWaitOutcome::kReady;
        } else if (words.dead->load(std::memory_order_seq_cst)) {
            outcome = LaneWaitOutcome::kDead;
        } else if (monotonicMicros() >= deadlineMicros) {
            outcome = LaneWaitOutcome::kTimedOut;
        } else {
            done = false;
        }
        if (done) {
            words.sleeping->store(0, std::memory_order_relaxed);
            return finish(outcome);
        }
        futexWaitShared(words.word, seen, deadlineMicros);
    }
}

template <class Ready>
LaneWaitOutcome LaneWaiter::spin(Ready& ready, const std::atomic<bool>* dead, uint64_t spinEnd) {
    for (uint32_t i = 1;; ++i) {
        if (ready()) {
            lastPaid_ = true;
            return LaneWaitOutcome::kReady;
        }
        if (dead->load(std::memory_order_acquire)) return LaneWaitOutcome::kDead;
        if (i % 32 == 0) {
            if (monotonicMicros() >= spinEnd) return LaneWaitOutcome::kTimedOut;
            // A futex wake tends to put the woken peer on the waker's core: yielding often
            // lets a peer that shares this core answer instead of waiting for us.
            sched_yield();
        } else {
            cpuRelax();
        }
    }
}

template <class Ready>
LaneWaitOutcome LaneWaiter::poll(Ready&& ready, const std::atomic<bool>* dead, uint64_t deadlineMicros) {
    lastPolled_ = lastPaid_ = false;
    if (ready()) return LaneWaitOutcome::kReady;
    const uint32_t spinMicros = spinBudget();
    uint32_t slot = 0;
    if (spinMicros == 0 || !budget_->tryAcquire(&slot)) return LaneWaitOutcome::kTimedOut;
    lastPolled_ = true;
    const uint64_t start = monotonicMicros();
    const uint64_t spinEnd = start + spinMicros < deadlineMicros ? start + spinMicros : deadlineMicros;
    const LaneWaitOutcome outcome = spin(ready, dead, spinEnd);
    budget_->release(slot);
    if (fixedSpin_ == 0) {
        const uint64_t now = monotonicMicros();
        lastPaid_ = lastPaid_ && paidInTime(now, spinEnd);
        tuner_.record(outcome == LaneWaitOutcome::kReady ? now - start : spinMicros, true, lastPaid_);
    }
    return outcome;
}

}  // namespace binder_host
