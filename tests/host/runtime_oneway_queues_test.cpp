// The oneway queues on their own: one call at a time per object, in order.
#include "incoming.h"

#include <binder_host/binder_host.h>

#include <gtest/gtest.h>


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
    EXPECT_EQ(queues_.admit(first), Admission::kRunNow);
    Work other = call(b_, 9);
    EXPECT_EQ(queues_.admit(other), Admission::kRunNow) << "objects are independent";
    for (transaction_code_t code = 2; code <= 4; ++code) {
        Work queued = call(a_, code, 8);
        EXPECT_EQ(queues_.admit(queued), Admission::kQueued);
    }
    EXPECT_EQ(queues_.queued(), 3u);
    for (transaction_code_t code = 2; code <= 4; ++code) {
        Work next = queues_.next(a_);
        ASSERT_TRUE(next.target);
        EXPECT_EQ(next.code, code);
    }
    EXPECT_EQ(queues_.queued(), 0u);
    EXPECT_FALSE(queues_.next(a_).target) << "the object is idle again";
    Work again = call(a_, 5);
    EXPECT_EQ(queues_.admit(again), Admission::kRunNow);
    EXPECT_FALSE(queues_.next(b_).target);
}

}  // namespace

// A runner that polls for more keeps its object busy while nothing is queued: a call that
// comes meanwhile queues behind it, and only next() makes the object idle again.
TEST_F(OnewayQueuesTest, ARunnerThatKeepsItsObjectBusyGetsTheCallsThatComeMeanwhile) {
    Work first = call(a_, 1);
    ASSERT_EQ(queues_.admit(first), Admission::kRunNow);
    EXPECT_FALSE(queues_.nextKeepingBusy(a_).target) << "nothing queued yet";
    EXPECT_EQ(queues_.queuedHint(), 0u);
    Work second = call(a_, 2);
    EXPECT_EQ(queues_.admit(second), Admission::kQueued) << "the object stayed busy";
    EXPECT_EQ(queues_.queuedHint(), 1u);
    Work next = queues_.nextKeepingBusy(a_);
    ASSERT_TRUE(next.target);
    EXPECT_EQ(next.code, 2u);
    EXPECT_FALSE(queues_.next(a_).target);
    Work third = call(a_, 3);
    EXPECT_EQ(queues_.admit(third), Admission::kRunNow) << "idle once next() found nothing";
    EXPECT_FALSE(queues_.next(a_).target);
}
