// The brief locks: they exclude each other under contention, a std::mutex taken briefly still
// serves a condition variable, and a lock taken back briefly owns its mutex again.
#include "brief_mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

namespace {

using binder_host::BriefMutex;
using binder_host::lockBriefly;
using binder_host::relockBriefly;

TEST(BriefLocks, ExcludeEachOtherAndServeAConditionVariable) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    BriefMutex brief;
    std::mutex plain;
    std::condition_variable done;
    long briefCount = 0;  // guarded by `brief`
    long plainCount = 0;  // guarded by `plain`
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                {
                    std::lock_guard<BriefMutex> lock(brief);
                    ++briefCount;
                }
                std::unique_lock<std::mutex> lock = lockBriefly(plain);
                ++plainCount;
                lock.unlock();
                // The second increment relies on `relockBriefly` having taken `plain` again. If it
                // returned without the mutex, two threads could add at once and the total would
                // fall short of 2 * 4 * 20000 = 160000.
                relockBriefly(lock);
                ++plainCount;
                // Only the last increment reaches the total, and it is checked under `plain`, so
                // the waiter cannot test its predicate and miss the notify in between.
                if (plainCount == 2L * kThreads * kRounds) done.notify_all();
            }
        });
    }
    {
        std::unique_lock<std::mutex> lock = lockBriefly(plain);
        EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return plainCount == 2L * kThreads * kRounds; }));
        EXPECT_TRUE(lock.owns_lock());
    }
    // The joins come after the block has released `plain`. Joining with it held would hang if the
    // wait had timed out with workers still counting.
    for (std::thread& t : threads) t.join();
    std::lock_guard<BriefMutex> lock(brief);
    EXPECT_EQ(briefCount, long{kThreads} * kRounds);
}

TEST(BriefLocks, ALockTakenBackOwnsItsMutex) {
    std::mutex mutex;
    std::unique_lock<std::mutex> lock = lockBriefly(mutex);
    ASSERT_TRUE(lock.owns_lock());
    lock.unlock();
    EXPECT_TRUE(mutex.try_lock()) << "unlocked for real";
    // Given back first, since `relockBriefly` on this same thread would otherwise wait for itself.
    mutex.unlock();
    relockBriefly(lock);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(lock.mutex(), &mutex);
    // Tried from another thread, because `try_lock` by the thread that owns a std::mutex is
    // undefined.
    std::thread other([&] { EXPECT_FALSE(mutex.try_lock()); });
    other.join();
}

}  // namespace
