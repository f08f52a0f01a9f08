// A mutex for critical sections of a few dozen instructions that busy threads take in turn, such
// as a stream's reader queueing oneway calls and its runner taking them: a thread that finds it
// held tries again for about a microsecond before it sleeps, since the sleep and the wake-up
// its holder must then make cost far more than the wait. A std::mutex apart from that.
//
// Threads: like std::mutex; it works with std::lock_guard and std::unique_lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "cpu_relax.h"

namespace binder_host {

class BriefMutex {
public:
    void lock() {
        for (uint32_t i = 0; i < kTries; ++i) {
            if (mutex_.try_lock()) return;
            cpuRelax();
        }
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    static constexpr uint32_t kTries = 64;
    std::mutex mutex_;
};

}  // namespace binder_host
