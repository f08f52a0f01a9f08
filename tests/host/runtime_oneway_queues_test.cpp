// The oneway queues on their own: one call at a time per object, in order.
#include "fifo.h"
#include "incoming.h"

#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using binder_host::Fifo;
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

// A runner takes what is queued in one go, in order, and its object stays busy: a call that
// comes meanwhile, or while it polls with nothing queued, queues behind it, and only next()
// makes the object idle again.
TEST_F(OnewayQueuesTest, ARunnerThatTakesItsQueueKeepsItsObjectBusy) {
    Work first = call(a_, 1);
    ASSERT_EQ(queues_.admit(first), Admission::kRunNow);
    std::vector<Work> taken;
    EXPECT_EQ(queues_.takeQueued(a_, &taken), 0u) << "nothing queued yet";
    EXPECT_EQ(queues_.queuedHint(), 0u);
    for (transaction_code_t code = 2; code <= 4; ++code) {
        Work queued = call(a_, code);
        EXPECT_EQ(queues_.admit(queued), Admission::kQueued) << "the object stayed busy";
    }
    Work other = call(b_, 9, 8);
    ASSERT_EQ(queues_.admit(other), Admission::kRunNow);
    Work otherQueued = call(b_, 10, 8);
    ASSERT_EQ(queues_.admit(otherQueued), Admission::kQueued);
    EXPECT_EQ(queues_.queuedHint(), 4u);

    ASSERT_EQ(queues_.takeQueued(a_, &taken), 3u) << "only the object's own calls";
    ASSERT_EQ(taken.size(), 3u);
    for (size_t k = 0; k < taken.size(); ++k) EXPECT_EQ(taken[k].code, 2 + k);
    EXPECT_EQ(queues_.queued(), 1u);
    Work late = call(a_, 5);
    EXPECT_EQ(queues_.admit(late), Admission::kQueued) << "busy while its runner runs the batch";
    Work next = queues_.next(a_);
    ASSERT_TRUE(next.target);
    EXPECT_EQ(next.code, 5u);
    EXPECT_FALSE(queues_.next(a_).target);
    Work again = call(a_, 6);
    EXPECT_EQ(queues_.admit(again), Admission::kRunNow) << "idle once next() found nothing";
    EXPECT_FALSE(queues_.next(a_).target);
    EXPECT_EQ(queues_.next(b_).code, 10u);
    EXPECT_FALSE(queues_.next(b_).target);
}

// Two readers queue calls to one object at once; whichever is told to run a call becomes the
// runner and drains the queue, in batches and one by one, as the runtime's runners do. Every
// call runs exactly once, never two at a time, and each reader's calls in the order it queued
// them.
TEST_F(OnewayQueuesTest, ReadersQueueingAtOnceGetOneRunnerAndTheirOrder) {
    constexpr transaction_code_t kCalls = 20000;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::vector<transaction_code_t>> ran(2);  // by reader, guarded by `running`
    std::atomic<size_t> total{0};
    auto runOne = [&](const Work& work) {
        if (running.fetch_add(1) != 0) overlapped = true;
        ran[work.code % 2].push_back(work.code / 2);
        total.fetch_add(1);
        running.fetch_sub(1);
    };
    auto reader = [&](transaction_code_t which) {
        std::vector<Work> batch;
        for (transaction_code_t k = 0; k < kCalls; ++k) {
            Work work = call(a_, k * 2 + which);
            if (queues_.admit(work) != Admission::kRunNow) continue;
            while (work.target) {
                runOne(work);
                batch.clear();
                if (k % 2 == 0) queues_.takeQueued(a_, &batch);
                for (const Work& queued : batch) runOne(queued);
                work = queues_.next(a_);
            }
        }
    };
    std::thread first(reader, 0);
    std::thread second(reader, 1);
    first.join();
    second.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(total.load(), size_t{2} * kCalls);
    EXPECT_EQ(queues_.queued(), 0u);
    for (const std::vector<transaction_code_t>& order : ran) {
        ASSERT_EQ(order.size(), kCalls);
        for (transaction_code_t k = 0; k < kCalls; ++k) {
            if (order[k] != k) {
                ADD_FAILURE() << "call " << order[k] << " ran in place " << k;
                break;
            }
        }
    }
}

// Objects go idle and busy again, more of them than the queues kept for idle objects, with
// more calls queued for one than a kept queue's buffer holds: each object's calls still come
// in order, an idle object's first call runs at once, a busy object's calls stay queued, and
// nothing is left queued.
TEST_F(OnewayQueuesTest, ObjectsGoingIdleAndBusyAgainKeepTheirOrder) {
    constexpr int kObjects = 40;
    constexpr transaction_code_t kQueuedForFirst = 600;
    std::vector<AIBinder*> objects;
    for (int i = 0; i < kObjects; ++i) objects.push_back(AIBinder_new(testClass(), nullptr));
    Work running = call(b_, 0);
    ASSERT_EQ(queues_.admit(running), Admission::kRunNow);
    for (transaction_code_t code = 1; code <= 5; ++code) {
        Work work = call(b_, code);
        ASSERT_EQ(queues_.admit(work), Admission::kQueued);
    }
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kObjects; ++i) {
            Work first = call(objects[i], 0);
            ASSERT_EQ(queues_.admit(first), Admission::kRunNow) << "object " << i << ", round " << round;
            const transaction_code_t queued = i == 0 ? kQueuedForFirst : 2;
            for (transaction_code_t code = 1; code <= queued; ++code) {
                Work work = call(objects[i], code);
                ASSERT_EQ(queues_.admit(work), Admission::kQueued);
            }
            // Half taken in one go; the rest, with a few more queued meanwhile, one by one.
            std::vector<Work> batch;
            queues_.takeQueued(objects[i], &batch);
            for (transaction_code_t code = queued + 1; code <= queued + 3; ++code) {
                Work work = call(objects[i], code);
                ASSERT_EQ(queues_.admit(work), Admission::kQueued);
            }
            transaction_code_t expected = 1;
            for (const Work& work : batch) ASSERT_EQ(work.code, expected++);
            for (Work work = queues_.next(objects[i]); work.target; work = queues_.next(objects[i])) {
                ASSERT_EQ(work.code, expected++);
            }
            EXPECT_EQ(expected, queued + 4);
        }
    }
    EXPECT_EQ(queues_.queued(), 5u);
    for (transaction_code_t code = 1; code <= 5; ++code) EXPECT_EQ(queues_.next(b_).code, code);
    EXPECT_FALSE(queues_.next(b_).target);
    EXPECT_EQ(queues_.queued(), 0u);
    for (AIBinder* object : objects) AIBinder_decStrong(object);
}

// The queue under the oneway queues: order across the buffer's end and its growth, items let
// go of as they leave, and a large buffer given back once empty.
TEST(FifoTest, KeepsOrderAcrossWrapAndGrowthAndLetsGoOfWhatLeaves) {
    Fifo<std::shared_ptr<int>> fifo;
    auto held = std::make_shared<int>(0);
    int pushed = 0, popped = 0;
    // Pushes and pops in uneven turns, so that the head wraps before each growth.
    for (int turn = 1; turn <= 40; ++turn) {
        for (int k = 0; k < turn; ++k) fifo.push_back(std::make_shared<int>(pushed++));
        for (int k = 0; k < turn / 2 && !fifo.empty(); ++k) {
            ASSERT_EQ(*fifo.front(), popped++);
            fifo.pop_front();
        }
    }
    EXPECT_EQ(fifo.size(), size_t(pushed - popped));
    fifo.push_back(std::shared_ptr<int>(held));
    EXPECT_EQ(held.use_count(), 2);
    while (!fifo.empty()) {
        if (fifo.front() != held) {
            ASSERT_EQ(*fifo.front(), popped++);
        }
        fifo.pop_front();
    }
    EXPECT_EQ(popped, pushed);
    EXPECT_EQ(held.use_count(), 1) << "a popped slot holds nothing";
    const size_t grown = fifo.capacity();
    EXPECT_GE(grown, size_t{512});
    fifo.shrinkIfEmpty(grown);
    EXPECT_EQ(fifo.capacity(), grown) << "within what is kept";
    fifo.shrinkIfEmpty(16);
    EXPECT_EQ(fifo.capacity(), 0u);
    fifo.push_back(std::make_shared<int>(7));
    EXPECT_EQ(*fifo.front(), 7);
}
