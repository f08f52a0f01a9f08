// The oneway queues on their own: one call at a time per object, in order, the byte bound that
// holds a reader back, and close.
#include "incoming.h"

#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using binder_host::OnewayQueues;
using binder_host::OwnedParcel;
using binder_host::StrongRef;
using binder_host::Work;
using Admission = OnewayQueues::Admission;

AIBinder_Class* testClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define(
        "oneway.queues.Test", [](void* args) { return args; }, [](void*) {},
        [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t { return STATUS_OK; });
    return clazz;
}

// A oneway call to `target` with `bytes` of data, numbered by its code.
Work call(AIBinder* target, transaction_code_t code, size_t bytes = 0) {
    Work work;
    work.flags = FLAG_ONEWAY;
    work.code = code;
    work.target = StrongRef::share(target);
    work.request = OwnedParcel::make();
    for (size_t i = 0; i < bytes; i += 4) work.request->writeInt32(0);
    return work;
}

class OnewayQueuesTest : public ::testing::Test {
protected:
    void SetUp() override {
        a_ = AIBinder_new(testClass(), nullptr);
        b_ = AIBinder_new(testClass(), nullptr);
    }
    void TearDown() override {
        AIBinder_decStrong(a_);
        AIBinder_decStrong(b_);
    }
    OnewayQueues queues_;
    AIBinder* a_ = nullptr;
    AIBinder* b_ = nullptr;
};

TEST_F(OnewayQueuesTest, OneCallPerObjectRunsAtATimeInOrder) {
    Work first = call(a_, 1);
    EXPECT_EQ(queues_.admit(first, SIZE_MAX), Admission::kRunNow);
    Work other = call(b_, 9);
    EXPECT_EQ(queues_.admit(other, SIZE_MAX), Admission::kRunNow) << "objects are independent";
    for (transaction_code_t code = 2; code <= 4; ++code) {
        Work queued = call(a_, code, 8);
        EXPECT_EQ(queues_.admit(queued, SIZE_MAX), Admission::kQueued);
    }
    EXPECT_EQ(queues_.queuedBytes(), 3 * 8u);
    for (transaction_code_t code = 2; code <= 4; ++code) {
        Work next = queues_.next(a_);
        ASSERT_TRUE(next.target);
        EXPECT_EQ(next.code, code);
    }
    EXPECT_EQ(queues_.queuedBytes(), 0u);
    EXPECT_FALSE(queues_.next(a_).target) << "the object is idle again";
    Work again = call(a_, 5);
    EXPECT_EQ(queues_.admit(again, SIZE_MAX), Admission::kRunNow);
}

TEST_F(OnewayQueuesTest, AReaderWaitsWhileTheBoundIsFullAndCloseLetsItGo) {
    Work running = call(a_, 1);
    ASSERT_EQ(queues_.admit(running, 16), Admission::kRunNow);
    Work queued = call(a_, 2, 16);
    ASSERT_EQ(queues_.admit(queued, 16), Admission::kQueued) << "an empty queue takes any call";

    std::atomic<int> admitted{-1};
    std::thread reader([&] {
        Work blocked = call(a_, 3, 4);
        admitted = static_cast<int>(queues_.admit(blocked, 16));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(admitted.load(), -1) << "over the bound the reader waits";
    Work next = queues_.next(a_);  // room again
    EXPECT_EQ(next.code, 2u);
    reader.join();
    EXPECT_EQ(admitted.load(), static_cast<int>(Admission::kQueued));

    Work filler = call(a_, 4, 16);
    ASSERT_EQ(queues_.admit(filler, 20), Admission::kQueued) << "4 + 16 bytes fit a bound of 20";
    std::thread closing([&] {
        Work blocked = call(a_, 5, 4);
        admitted = static_cast<int>(queues_.admit(blocked, 16));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queues_.close();
    closing.join();
    EXPECT_EQ(admitted.load(), static_cast<int>(Admission::kClosed));
    // What was queued before the close still runs.
    EXPECT_EQ(queues_.next(a_).code, 3u);
    EXPECT_EQ(queues_.next(a_).code, 4u);
}

}  // namespace
