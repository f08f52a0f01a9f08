// Sessions under concurrency: nested calls through the thread pools, oneway ordering, two-way
// calls from many threads on one remote binder, and binder traffic racing reference counts.
#include "transport_harness.h"
#include "transport_probe.h"

#include <binder_host/binder_host.h>

#include <thread>

namespace transport_test {
namespace {

// Drives the service's root binder, and children made from it, from one or many client threads,
// once for each transport kind. In the tests that start threads, a worker only records its outcome
// in its own slot of vectors sized beforehand; the main thread joins them all and then checks the
// slots. Effects that come later than a call's return, such as oneway delivery and the destruction
// of objects, are polled for within the bounds below.
constexpr Millis kDeliveryBound{10000};
constexpr Millis kReleaseBound{5000};

using ConcurrencyTest = TransportTest;

// The service calls back into this process during our request, and that callback calls the
// service again, down to the given depth.
TEST_P(ConcurrencyTest, NestedCallsCompleteThroughTheThreadPools) {
    for (int32_t depth : {1, 2, 6}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        // A fresh callback for each depth, so the caller pid and thread checked below can't be
        // left over from an earlier, shallower run.
        BinderRef callback = makeProbe();
        int32_t reached = -1;
        const binder_status_t status = nest(root_.get(), callback.get(), depth, &reached);
        ASSERT_EQ(status, STATUS_OK) << statusName(status);
        EXPECT_EQ(reached, depth);
        EXPECT_EQ(lastCallingPidOf(callback.get()), endpoint_->servicePid())
            << "the callback did not see the service as its caller";
        EXPECT_EQ(lastNestThreadOf(callback.get()), std::this_thread::get_id())
            << "the callback did not run on the caller that waited for it";
    }
}

// With a single pool thread in this process, a call chain whose nested requests went through
// the pool would wait for itself.
TEST_P(ConcurrencyTest, NestedCallsNeedNoSparePoolThread) {
    struct RestorePool {
        // Runs on every way out, a failed ASSERT included, so later tests don't inherit the
        // one-thread limit.
        ~RestorePool() { ABinderHost_setThreadPoolMaxThreadCount(kTestPoolThreads); }
    } restore;
    ASSERT_TRUE(ABinderHost_setThreadPoolMaxThreadCount(1));
    EXPECT_FALSE(ABinderHost_setThreadPoolMaxThreadCount(0)) << "a pool of no threads";
    BinderRef callback = makeProbe();
    int32_t reached = -1;
    const binder_status_t status = nest(root_.get(), callback.get(), 4, &reached);
    ASSERT_EQ(status, STATUS_OK) << statusName(status);
    EXPECT_EQ(reached, 4);
}

TEST_P(ConcurrencyTest, NestedCallsFromManyThreadsAtOnce) {
    constexpr int kThreads = 4;
    constexpr int32_t kDepth = 4;
    constexpr int kRounds = 10;
    // Threads write different elements, which needs no lock. reached starts at the expected depth
    // and is overwritten only by a wrong value, so one bad round stays visible even if later
    // rounds succeed.
    std::vector<binder_status_t> results(kThreads, STATUS_OK);
    std::vector<int32_t> reached(kThreads, kDepth);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value: the loop variable changes, and is gone, while the threads still
        // run.
        threads.emplace_back([&, t] {
            BinderRef callback = makeProbe();
            // Stops at the first failure, so the status reported is the one that broke the thread.
            for (int round = 0; round < kRounds && results[t] == STATUS_OK; ++round) {
                ParcelRef reply;
                results[t] = call(
                    root_.get(), kNest,
                    [&](AParcel* in) {
                        binder_status_t s = AParcel_writeStrongBinder(in, callback.get());
                        return s == STATUS_OK ? AParcel_writeInt32(in, kDepth) : s;
                    },
                    &reply);
                int32_t got = -1;
                if (results[t] == STATUS_OK) results[t] = AParcel_readInt32(reply.get(), &got);
                // After a failed call got is still -1, so that thread fails both the status and
                // the depth check.
                if (got != kDepth) reached[t] = got;
            }
        });
    }
    // The threads use this function's locals, and destroying a joinable std::thread ends the
    // process, so the join comes before anything that could leave the test.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(results[t], STATUS_OK) << "thread " << t << ": " << statusName(results[t]);
        EXPECT_EQ(reached[t], kDepth) << "thread " << t;
    }
}

TEST_P(ConcurrencyTest, OnewayCallsArriveInOrderOneAtATime) {
    constexpr int32_t kCalls = 2000;
    BinderRef target;
    int32_t id = 0;
    // A child made for this test has received no other oneway calls, so the exact count below
    // holds.
    ASSERT_EQ(makeChild(root_.get(), &target, &id), STATUS_OK);
    ASSERT_TRUE(AIBinder_associateClass(target.get(), probeClass()));
    for (int32_t seq = 0; seq < kCalls; ++seq) {
        binder_status_t status =
            call(target.get(), kOnewaySeq,
                 [&](AParcel* in) { return AParcel_writeInt32(in, seq); }, nullptr, kOneway);
        // STATUS_OK here says only that the call was accepted. There is no retry, so a refused
        // call would leave a gap in the sequence numbers, and the test stops instead.
        ASSERT_EQ(status, STATUS_OK) << "call " << seq << ": " << statusName(status);
    }
    OnewayReport report;
    EXPECT_TRUE(waitUntil(
        [&] {
            // At least kCalls rather than exactly: with a call delivered twice the count could
            // jump from 1999 to 2001, which ends the wait and leaves the equality check below to
            // report it.
            return onewayReport(target.get(), &report) == STATUS_OK && report.received >= kCalls;
        },
        kDeliveryBound))
        << "delivered " << report.received << " of " << kCalls;
    EXPECT_EQ(report.received, kCalls);
    EXPECT_EQ(report.outOfOrder, 0) << "oneway calls were delivered out of order";
    EXPECT_EQ(report.overlapping, 0) << "oneway calls to one object ran at the same time";
}

TEST_P(ConcurrencyTest, TwoWayCallsFromManyThreadsKeepTheirReplies) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 200;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<binder_status_t> failures(kThreads, STATUS_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Lengths run from 1 to 300, so in[0] exists. Thread 2 at call 25 sends 1 + 327 %
                // 300 = 28 bytes. Threads at the same i get different lengths, since t is below 8.
                std::vector<uint8_t> in(static_cast<size_t>(1 + (i * 13 + t) % 300),
                                        static_cast<uint8_t>(t));
                // i stays below 200 and fits a byte, so calls with different i differ here;
                // together with the lengths, no two payloads in the test are equal.
                in[0] = static_cast<uint8_t>(i);
                std::vector<uint8_t> out;
                binder_status_t status = echo(root_.get(), in, &out);
                if (status != STATUS_OK) {
                    failures[t] = status;
                    return;
                }
                if (out != in) ++mismatches[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], STATUS_OK) << "thread " << t << ": " << statusName(failures[t]);
        EXPECT_EQ(mismatches[t], 0) << "thread " << t << " got another call's reply";
    }
}

// Each handler waits until all callers are inside it at once; a runtime that ran calls on one
// binder one after another would leave every one of them waiting out the bound.
TEST_P(ConcurrencyTest, TwoWayCallsOnOneBinderRunAtOnce) {
    // Both the number of threads started and the number the handler is told to wait for; the two
    // must stay equal.
    constexpr int32_t kParties = 4;
    BinderRef target;
    int32_t id = 0;
    ASSERT_EQ(makeChild(root_.get(), &target, &id), STATUS_OK);
    ASSERT_TRUE(AIBinder_associateClass(target.get(), probeClass()));
    std::vector<int32_t> reached(kParties, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kParties; ++t) {
        // The status of callInt is not looked at: a call that fails without an answer leaves -1,
        // which fails the check for 1.
        threads.emplace_back(
            [&, t] { callInt(target.get(), kBarrier, kParties, &reached[t]); });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kParties; ++t) {
        EXPECT_EQ(reached[t], 1) << "caller " << t << " never saw the others inside";
    }
}

// Threads pass binders both ways and drop them while others do the same; every object is
// destroyed once everybody has let go, and none before.
TEST_P(ConcurrencyTest, BinderTrafficFromManyThreadsKeepsReferenceCounts) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    // Each counter is handed over as a shared_ptr, so it can be shared with a probe that the
    // service releases late.
    std::vector<std::shared_ptr<std::atomic<int>>> destroyed;
    for (int t = 0; t < kThreads; ++t) destroyed.push_back(std::make_shared<std::atomic<int>>(0));
    std::vector<std::vector<int32_t>> childIds(kThreads);
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            BinderRef local = makeProbe(destroyed[t]);
            for (int round = 0; round < kRounds; ++round) {
                // Declared inside the loop, so these references are dropped every round while
                // other threads are in the middle of theirs.
                BinderRef back, child, childBack;
                int32_t id = 0;
                binder_status_t status = echoBinder(root_.get(), local.get(), &back);
                // Identity is checked by pointer: a binder that went to the service and back has
                // to be the same AIBinder, not a second one for the same object.
                if (status == STATUS_OK && back.get() != local.get()) {
                    failures[t] = "own binder came back as another";
                    return;
                }
                // Each step runs only if the one before succeeded, so the first failing status
                // reaches the check below. The child is only passed around, never called, so it
                // needs no associated class.
                if (status == STATUS_OK) status = makeChild(root_.get(), &child, &id);
                if (status == STATUS_OK) status = echoBinder(root_.get(), child.get(), &childBack);
                if (status == STATUS_OK && childBack.get() != child.get()) {
                    failures[t] = "remote child came back as another binder";
                    return;
                }
                if (status != STATUS_OK) {
                    failures[t] = "round " + std::to_string(round) + ": " + statusName(status);
                    return;
                }
                childIds[t].push_back(id);
            }
            // local is still in scope here, so a count above 0 means that a reference was dropped
            // once too often during the rounds.
            if (destroyed[t]->load() != 0) failures[t] = "local probe destroyed while held";
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

    // One bound for all of them, so that a runtime that leaks fails in seconds, not minutes.
    auto deadline = std::chrono::steady_clock::now() + kReleaseBound;
    // Worked out anew for each wait: if the first probe takes 2000 ms to go, the waits after it
    // share the remaining 3000 ms.
    auto left = [&] {
        return std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    };
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(waitUntil([&] { return destroyed[t]->load() > 0; }, left()))
            << "thread " << t << "'s probe was never destroyed";
        // The wait ends at the first destruction; this catches a second one.
        EXPECT_EQ(destroyed[t]->load(), 1);
        for (int32_t id : childIds[t]) {
            // Starts as alive, so a call that fails can't pass for a child that is gone.
            int32_t alive = 1;
            EXPECT_TRUE(waitUntil(
                [&] {
                    return callInt(root_.get(), kIsAlive, id, &alive) == STATUS_OK && alive == 0;
                },
                left()))
                << "child " << id << " outlived every reference";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, ConcurrencyTest, ::testing::ValuesIn(transportKinds()),
                         transportName);

}  // namespace
}  // namespace transport_test
