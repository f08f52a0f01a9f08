// What createShared and ref() do when the first owner's control block cannot be allocated.
// This binary replaces the global allocation functions so that the next allocation of a
// thread can be made to fail; interface objects themselves come from their class's own
// allocation, which is untouched, so the failure lands on the control block. Each case runs
// in a child with a bound, since the failure used to deadlock inside the one-time guard.
#include <ndk/binder_interface_utils.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>

#include "support/bounded_child.h"

namespace {

thread_local bool tFailNextAllocation = false;

}  // namespace

void* operator new(std::size_t size) {
    if (tFailNextAllocation) {
        tFailNextAllocation = false;
        throw std::bad_alloc();
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

constexpr std::chrono::milliseconds kBound(10000);

// Counts its constructions, destructions and the frees of its memory.
struct Counts {
    int constructed = 0;
    int destroyed = 0;
    int freed = 0;
};
Counts gCounts;

class Counted : public ndk::SharedRefBase {
public:
    Counted() { ++gCounts.constructed; }
    ~Counted() override { ++gCounts.destroyed; }
    static void operator delete(void* memory) {
        ++gCounts.freed;
        ndk::SharedRefBase::operator delete(memory);
    }
};

// The child's verdicts; the parent shows the code of the first check that failed.
enum Verdict : int {
    kPassed = 0,
    kNoBadAlloc = 10,
    kAllocationNotReached = 11,
    kNotFreedOnce = 12,
    kDeletedByFailedRef = 13,
    kLaterRefGaveAnOwner = 14,
    kLaterCreateFailed = 15,
};

int createSharedWithoutControlBlock() {
    gCounts = {};
    bool threw = false;
    tFailNextAllocation = true;
    try {
        std::shared_ptr<Counted> owner = ndk::SharedRefBase::createShared<Counted>();
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    if (!threw) return kNoBadAlloc;
    if (tFailNextAllocation) return kAllocationNotReached;
    if (gCounts.constructed != 1 || gCounts.destroyed != 1 || gCounts.freed != 1) {
        return kNotFreedOnce;
    }
    // Nothing is left poisoned: the next object is made and released as usual.
    gCounts = {};
    {
        std::shared_ptr<Counted> owner = ndk::SharedRefBase::createShared<Counted>();
        if (owner.use_count() != 1) return kLaterCreateFailed;
    }
    if (gCounts.destroyed != 1 || gCounts.freed != 1) return kLaterCreateFailed;
    return kPassed;
}

int refWithoutControlBlockLeavesTheObjectToItsCaller() {
    gCounts = {};
    auto* object = new Counted();
    bool threw = false;
    tFailNextAllocation = true;
    try {
        std::shared_ptr<ndk::SharedRefBase> owner = object->ref();
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    if (!threw) return kNoBadAlloc;
    if (tFailNextAllocation) return kAllocationNotReached;
    if (gCounts.destroyed != 0 || gCounts.freed != 0) return kDeletedByFailedRef;
    // The object had its one first owner's chance: later calls give none.
    if (object->ref() != nullptr) return kLaterRefGaveAnOwner;
    // The caller deletes it, without a fatal check.
    delete object;
    if (gCounts.destroyed != 1 || gCounts.freed != 1) return kNotFreedOnce;
    return kPassed;
}

struct Case {
    const char* name;
    int (*body)();
};

TEST(CreateSharedOutOfMemoryTest, AFailedFirstOwnerThrowsWithoutHangingOrStopping) {
    const Case cases[] = {
        {"createShared frees the object once and throws", createSharedWithoutControlBlock},
        {"ref() on an unowned object throws and leaves it to its caller to delete",
         refWithoutControlBlockLeavesTheObjectToItsCaller},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zvsr_test::ChildEnd end = zvsr_test::runInChild(c.body, kBound);
        EXPECT_FALSE(end.timedOut) << "hung: killed after " << kBound.count() << " ms";
        EXPECT_EQ(end.signal, 0) << "ended by signal " << end.signal << " (a fatal check?)";
        EXPECT_TRUE(end.exitedWith(kPassed)) << "verdict " << end.exitCode;
    }
}

}  // namespace
