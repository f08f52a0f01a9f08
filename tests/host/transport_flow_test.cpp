// Frames that unblock someone never wait behind oneway calls that wait for room: each case
// here is a deadlock of a runtime whose readers wait for queue space when a sender outruns a
// held oneway handler, and must complete now that oneway calls are bounded by credit.
#include "transport_flow.h"

#include <binder_host/binder_host.h>

#include <string>
#include <thread>

namespace transport_test {
namespace {

using OnewayFlowTest = FlowTest;

// How long a flood must stand still before it counts as blocked, once it no longer ends by
// itself: a correct runtime ends it with STATUS_WOULD_BLOCK long before.
constexpr Millis kQuiet{300};
// More oneway calls than any queue bound of the receiver, so that a runtime without credit
// blocks the sender instead of refusing it.
constexpr int32_t kFloodCalls = 20000;

// Lets go of the session's waiting calls if the test ends before they have: a correct runtime
// never needs it, a wedged one would otherwise keep the test's threads for good.
void settle(const std::vector<std::unique_ptr<BackgroundCall>>& calls,
            const std::function<void()>& cut) {
    for (const auto& call : calls) {
        if (!call->wait(kCallBound)) {
            cut();
            break;
        }
    }
    for (const auto& call : calls) call->wait(kCallBound);
}

// Connections for two-way calls are offered on the primary. With the receiver's oneway credit
// used up by a held handler, callers that need new connections must get them: five callers at a
// barrier need five connections at once, four of them new (the setup's calls left one idle).
TEST_P(OnewayFlowTest, ConnectionOffersGetThroughWhileTheCreditIsUsedUp) {
    constexpr int32_t kCallers = 5;
    BinderRef held = newChild(root_.get());
    BinderRef meeting = newChild(root_.get());
    ASSERT_TRUE(held && meeting);
    ASSERT_EQ(callNoArgs(held.get(), kBlock, kOneway), STATUS_OK);
    bool released = false;
    auto release = [&] {
        if (std::exchange(released, true)) return;
        BackgroundCall opener(held.get(), kRelease);
        if (!opener.wait(kCallBound)) {
            ADD_FAILURE() << "the release did not complete";
            cutSession();
        }
    };
    OnExit releaseOnExit(release);

    BackgroundFlood flood(held.get(), 0, kFloodCalls);
    ASSERT_TRUE(flood.waitEndedOrStalled(kQuiet, kFloodBound))
        << "the flood neither ended nor stopped";

    std::vector<std::unique_ptr<BackgroundCall>> callers;
    for (int32_t i = 0; i < kCallers; ++i) {
        callers.push_back(std::make_unique<BackgroundCall>(meeting.get(), kBarrier, kCallers));
    }
    bool all = true;
    for (int32_t i = 0; i < kCallers; ++i) {
        if (!callers[i]->wait(kCallBound)) {
            all = false;
            ADD_FAILURE() << "caller " << i << " did not complete behind the used-up credit";
        }
    }
    if (!all) {
        cutSession();
        settle(callers, [this] { cutSession(); });
        return;
    }
    for (int32_t i = 0; i < kCallers; ++i) {
        EXPECT_EQ(callers[i]->status(), STATUS_OK) << "caller " << i << ": "
                                                   << statusName(callers[i]->status());
        EXPECT_EQ(callers[i]->result(), 1) << "caller " << i << " did not meet the others";
    }
    ASSERT_TRUE(flood.done()) << "the flood stood still at " << flood.accepted()
                              << " calls instead of being refused";
    EXPECT_EQ(flood.stoppedBy(), STATUS_WOULD_BLOCK) << statusName(flood.stoppedBy());

    release();
    OnewayReport report;
    EXPECT_TRUE(waitDelivered(held.get(), flood.accepted(), kDrainBound, &report))
        << "delivered " << report.received << " of " << flood.accepted();
    EXPECT_EQ(report.received, flood.accepted());
    EXPECT_EQ(report.outOfOrder, 0);
}

// More two-way callers than the session opens connections for: the extra ones share the
// primary and read it for their replies. Meanwhile the service floods oneway calls at an object
// of ours whose handler is held; the readers of the primary must take them in and go on reading,
// so that the replies behind them reach their callers.
TEST_P(OnewayFlowTest, CallersBeyondTheConnectionLimitReadPastOnewayCallsForABusyObject) {
    constexpr int32_t kCallers = 40;  // the session opens 32 connections of its own
    BinderRef gate = newChild(root_.get());
    ASSERT_TRUE(gate);
    BinderRef local = makeProbe();
    ASSERT_TRUE(local);

    std::vector<std::unique_ptr<BackgroundCall>> callers;
    for (int32_t i = 0; i < kCallers; ++i) {
        callers.push_back(std::make_unique<BackgroundCall>(gate.get(), kBlock));
    }
    bool localReleased = false;
    auto releaseLocal = [&] {
        if (!std::exchange(localReleased, true)) callNoArgs(local.get(), kRelease);
    };
    auto cleanUp = [&] {
        BackgroundCall opener(gate.get(), kRelease);
        releaseLocal();
        if (!opener.wait(kCallBound)) cutSession();
        settle(callers, [this] { cutSession(); });
    };
    OnExit cleanUpOnExit(cleanUp);
    ASSERT_TRUE(waitBlocked(gate.get(), kCallers, kCallBound))
        << "the callers did not all reach the service";

    // The service holds our object's oneway handler and floods it until refused.
    auto floodState = std::make_shared<FloodResult>();
    auto floodStatus = std::make_shared<std::atomic<binder_status_t>>(STATUS_UNKNOWN_ERROR);
    BinderRef service = BinderRef::share(root_.get());
    BinderRef target = BinderRef::share(local.get());
    BoundedThread flooding([floodState, floodStatus, service = std::move(service),
                            target = std::move(target)] {
        floodStatus->store(floodOneway(service.get(), target.get(), 0, kFloodCalls, true,
                                       floodState.get()));
    });
    ASSERT_TRUE(flooding.wait(kCallBound))
        << "the service's flood did not return while callers read the primary";
    ASSERT_EQ(floodStatus->load(), STATUS_OK) << statusName(floodStatus->load());
    EXPECT_GT(floodState->accepted, 0);
    EXPECT_EQ(floodState->stoppedBy, STATUS_WOULD_BLOCK) << statusName(floodState->stoppedBy);

    // Every caller completes while our object is still held.
    BackgroundCall opener(gate.get(), kRelease);
    ASSERT_TRUE(opener.wait(kCallBound)) << "the release did not complete";
    for (int32_t i = 0; i < kCallers; ++i) {
        ASSERT_TRUE(callers[i]->wait(kCallBound)) << "caller " << i << " did not complete";
        EXPECT_EQ(callers[i]->status(), STATUS_OK) << "caller " << i << ": "
                                                   << statusName(callers[i]->status());
        EXPECT_EQ(callers[i]->result(), 1) << "caller " << i << " was not released";
    }

    releaseLocal();
    OnewayReport report;
    EXPECT_TRUE(waitDelivered(local.get(), floodState->accepted, kDrainBound, &report))
        << "delivered " << report.received << " of " << floodState->accepted;
    EXPECT_EQ(report.received, floodState->accepted);
    EXPECT_EQ(report.outOfOrder, 0);
    EXPECT_EQ(report.overlapping, 0);
}

// A descriptor query needs no execution slot: it is answered while every slot of the service is
// taken by a call that waits.
class DescriptorFlowTest : public FlowTest {
  protected:
    uint32_t servingThreads() const override { return 4; }
};

TEST_P(DescriptorFlowTest, ADescriptorQueryIsAnsweredWhileEverySlotIsTaken) {
    // The blockers let go by themselves after this long, since no release can run meanwhile.
    constexpr int32_t kHoldMs = 3000;
    const int32_t slots = static_cast<int32_t>(servingThreads());
    BinderRef fresh;
    int32_t id = 0;
    ASSERT_EQ(makeChild(root_.get(), &fresh, &id), STATUS_OK);  // not asked for its class yet
    BinderRef gate = newChild(root_.get());
    ASSERT_TRUE(gate);

    std::vector<std::unique_ptr<BackgroundCall>> blockers;
    for (int32_t i = 0; i < slots - 1; ++i) {
        blockers.push_back(std::make_unique<BackgroundCall>(gate.get(), kBlock, kHoldMs));
    }
    auto settleBlockers = [&] { settle(blockers, [this] { cutSession(); }); };
    OnExit settleOnExit(settleBlockers);
    ASSERT_TRUE(waitBlocked(gate.get(), slots - 1, kCallBound));
    // The last slot: nothing can count it any more, so it is given a moment to be taken.
    blockers.push_back(std::make_unique<BackgroundCall>(gate.get(), kBlock, kHoldMs));
    std::this_thread::sleep_for(Millis(200));

    Clock::time_point start = Clock::now();
    auto associated = std::make_shared<std::atomic<int>>(-1);
    BinderRef asked = BinderRef::share(fresh.get());
    BoundedThread query([associated, asked = std::move(asked)] {
        associated->store(AIBinder_associateClass(asked.get(), probeClass()) ? 1 : 0);
    });
    ASSERT_TRUE(query.wait(kCallBound));
    Millis took = std::chrono::duration_cast<Millis>(Clock::now() - start);
    EXPECT_EQ(associated->load(), 1);
    EXPECT_LT(took.count(), kHoldMs / 2) << "the descriptor query waited for a slot";
    for (const auto& blocker : blockers) {
        ASSERT_TRUE(blocker->wait(kCallBound));
        EXPECT_EQ(blocker->status(), STATUS_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(, OnewayFlowTest, ::testing::ValuesIn(transportKinds()), transportName);
INSTANTIATE_TEST_SUITE_P(, DescriptorFlowTest, ::testing::ValuesIn(transportKinds()),
                         transportName);

}  // namespace
}  // namespace transport_test
