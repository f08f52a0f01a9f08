// Locks for critical sections of a few dozen instructions that busy threads take in turn, such
// as a stream's reader queueing oneway calls and its runner taking them, or the threads of one
// session calling at once: a thread that finds the lock held tries again for about a
// microsecond before it sleeps, since the sleep and the wake-up its holder must then make cost
// far more than the wait.
//
// BriefMutex is such a mutex; lockBriefly and relockBriefly take a std::mutex that way, for a
// mutex that condition variables wait on (their waits take it back as usual).
//
// Threads: like std::mutex.
#pragma once

#include <cstdint>
#include <mutex>

#include "cpu_relax.h"

namespace binder_host {

constexpr uint32_t kBriefLockTries = 64;

// Whether a thread that finds a lock held tries again before it sleeps: not in a process with
// one usable core, where the holder cannot run meanwhile (the polling budget's rule).
bool briefLocksSpin();

inline void lockBrieflyRaw(std::mutex& mutex) {
    if (mutex.try_lock()) return;
    if (briefLocksSpin()) {
        for (uint32_t i = 1; i < kBriefLockTries; ++i) {
            cpuRelax();
            if (mutex.try_lock()) return;
        }
    }
    mutex.lock();
}

[[nodiscard]] inline std::unique_lock<std::mutex> lockBriefly(std::mutex& mutex) {
    lockBrieflyRaw(mutex);
    return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
}

// Takes back the mutex of `lock`, which does not hold it now.
inline void relockBriefly(std::unique_lock<std::mutex>& lock) {
    std::mutex& mutex = *lock.mutex();
    lockBrieflyRaw(mutex);
    lock = std::unique_lock<std::mutex>(mutex, std::adopt_lock);
}

class BriefMutex {
public:
    void lock() { lockBrieflyRaw(mutex_); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

}  // namespace binder_host
