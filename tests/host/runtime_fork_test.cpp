// fork() while another thread holds the class registry's lock: the child must still define
// classes. To hold the lock at a known moment, this binary replaces the global operator new:
// a thread that arms it stalls in its next large allocation, which while it defines classes
// is the registry growing under its lock. The main thread forks during the stall.
#include <ndk/binder_platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "support/bounded_child.h"

namespace {

// Smaller than this is an object or a descriptor; the registry's table passes it soon.
constexpr std::size_t kLargeAllocation = 4096;
constexpr std::chrono::milliseconds kStall(300);

thread_local bool tStallNextLargeAllocation = false;
std::atomic<bool> gStalling{false};

}  // namespace

void* operator new(std::size_t size) {
    if (tStallNextLargeAllocation && size >= kLargeAllocation) {
        tStallNextLargeAllocation = false;
        gStalling.store(true);
        // Bounded, so that a fork that waits for the lock (as it should) only waits this long.
        std::this_thread::sleep_for(kStall);
        gStalling.store(false);
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

void* onCreate(void* args) { return args; }
void onDestroy(void*) {}
binder_status_t onTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_OK;
}

TEST(RuntimeFork, ChildDefinesAClassWhileAnotherThreadHeldTheRegistryLock) {
    constexpr int kRounds = 3;
    // Enough for the table to grow past kLargeAllocation from any size, twice over.
    constexpr int kMaxDefinitions = 1 << 16;
    constexpr std::chrono::milliseconds kChildBound(5000);

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> stalled{false};
        std::thread definer([&] {
            tStallNextLargeAllocation = true;
            for (int n = 0; n < kMaxDefinitions && tStallNextLargeAllocation; ++n) {
                AIBinder_Class_define("test.runtime.IHeld", onCreate, onDestroy, onTransact);
            }
            stalled.store(!tStallNextLargeAllocation);
            tStallNextLargeAllocation = false;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!gStalling.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        const bool holding = gStalling.load();
        zvsr_test::ChildEnd end;
        if (holding) {
            end = zvsr_test::runInChild(
                [] {
                    AIBinder_Class* clazz = AIBinder_Class_define("test.runtime.IChild", onCreate,
                                                                  onDestroy, onTransact);
                    return clazz != nullptr ? 0 : 1;
                },
                kChildBound);
        }
        definer.join();
        ASSERT_TRUE(holding && stalled.load())
            << "no large allocation happened while classes were defined: the fixture no longer "
               "holds the registry's lock";
        EXPECT_FALSE(end.timedOut) << "the child could not define a class within "
                                   << kChildBound.count() << " ms";
        if (!end.timedOut) {
            EXPECT_TRUE(end.exitedWith(0)) << "exit " << end.exitCode << ", signal " << end.signal;
        }
    }
}

}  // namespace
