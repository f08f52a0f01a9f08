// The memory budget on its own: a session at its budget pauses and resumes once room is made,
// and the process cap pauses only sessions that hold something.
#include "budget.h"
#include "connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

using binder_host::BudgetCharge;
using binder_host::SessionBudget;

class BudgetTest : public ::testing::Test {
protected:
    void TearDown() override { binder_host::setMemoryBudgets(0, 0); }

    static std::shared_ptr<SessionBudget> budget(uint64_t limit, std::atomic<int>* resumed) {
        auto made = std::make_shared<SessionBudget>(limit);
        made->setResume([resumed] { resumed->fetch_add(1); });
        return made;
    }
};

TEST_F(BudgetTest, ASessionAtItsBudgetPausesAndResumesOnceWhenRoomIsMade) {
    std::atomic<int> resumed{0};
    auto session = budget(1000, &resumed);
    const uint64_t processBefore = binder_host::processBudgetUsed();
    {
        BudgetCharge a(session, 600);
        EXPECT_FALSE(session->pauseIfExhausted()) << "below the budget";
        BudgetCharge b(session, 400);
        EXPECT_EQ(session->used(), 1000u);
        EXPECT_EQ(binder_host::processBudgetUsed(), processBefore + 1000);
        EXPECT_TRUE(session->pauseIfExhausted()) << "at the budget";
        BudgetCharge moved(std::move(b));  // a moved charge is given back once
        EXPECT_EQ(session->used(), 1000u);
        a.reset();
        EXPECT_EQ(resumed.load(), 1) << "room was made";
        EXPECT_FALSE(session->pauseIfExhausted());
    }
    EXPECT_EQ(session->used(), 0u);
    EXPECT_EQ(binder_host::processBudgetUsed(), processBefore);
    EXPECT_EQ(resumed.load(), 1) << "resumed again without a pause";
}

TEST_F(BudgetTest, TheProcessCapPausesSessionsHoldingSomethingUntilItIsUnder) {
    binder_host::setMemoryBudgets(0, binder_host::processBudgetUsed() + 1500);
    std::atomic<int> resumedHeavy{0}, resumedLight{0}, resumedIdle{0};
    auto heavy = budget(10000, &resumedHeavy);
    auto light = budget(10000, &resumedLight);
    auto idle = budget(10000, &resumedIdle);
    BudgetCharge big(heavy, 1400);
    BudgetCharge small(light, 100);
    EXPECT_TRUE(heavy->pauseIfExhausted()) << "the process is at its cap";
    EXPECT_TRUE(light->pauseIfExhausted()) << "it holds something";
    EXPECT_FALSE(idle->pauseIfExhausted()) << "a session holding nothing may always read";
    big.reset();
    EXPECT_EQ(resumedHeavy.load(), 1);
    EXPECT_EQ(resumedLight.load(), 1) << "woken when the process went under its cap";
    EXPECT_EQ(resumedIdle.load(), 0);
}

// What a session holds for its whole life (a lane) counts, but never takes room from requests
// and never pauses the session by itself; it still counts towards the process cap.
TEST_F(BudgetTest, HeldBytesCountWithoutTakingRoomFromRequests) {
    std::atomic<int> resumed{0};
    auto session = budget(1000, &resumed);
    const uint64_t processBefore = binder_host::processBudgetUsed();
    {
        binder_host::BudgetHold lane(session, 5000);
        EXPECT_EQ(session->used(), 5000u);
        EXPECT_EQ(binder_host::processBudgetUsed(), processBefore + 5000);
        EXPECT_FALSE(session->pauseIfExhausted()) << "holding alone is no reason to pause";
        BudgetCharge request(session, 999);
        EXPECT_FALSE(session->pauseIfExhausted()) << "the requests' room is whole";
        BudgetCharge more(session, 1);
        EXPECT_TRUE(session->pauseIfExhausted()) << "requests at the budget";
        more.reset();
        EXPECT_EQ(resumed.load(), 1);

        // At the process cap, a session that only holds may read; one with requests may not.
        request.reset();
        binder_host::setMemoryBudgets(0, binder_host::processBudgetUsed());
        EXPECT_FALSE(session->pauseIfExhausted());
        BudgetCharge again(session, 1);
        EXPECT_TRUE(session->pauseIfExhausted());
    }
    EXPECT_EQ(session->used(), 0u);
    EXPECT_EQ(session->held(), 0u);
    EXPECT_EQ(binder_host::processBudgetUsed(), processBefore);
}

TEST_F(BudgetTest, TheSessionBudgetNeverGoesBelowOneLargestFrame) {
    binder_host::setMemoryBudgets(1, 0);
    EXPECT_GE(binder_host::sessionBudgetBytes(), binder_host::maxFrameBytes());
    binder_host::setMemoryBudgets(0, 0);
    EXPECT_EQ(binder_host::sessionBudgetBytes(), binder_host::maxFrameBytes() + (uint64_t{128} << 10));
}

}  // namespace
