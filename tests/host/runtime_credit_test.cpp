// Oneway credit on its own: what a sender may still send, what a receiver holds for its peer,
// and when credit goes back.
#include "credit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "limits.h"

namespace {

using binder_host::onewayCost;
using binder_host::ReceiveCredit;
using binder_host::SendCredit;

TEST(CreditTest, AFrameCostsItsBytesAndTheItemOverhead) {
    EXPECT_EQ(onewayCost(40), 40 + binder_host::kOnewayItemOverheadBytes) << "frames without data count";
}

TEST(CreditTest, ASenderTakesWhatIsLeftAndGetsItBack) {
    SendCredit credit;
    EXPECT_FALSE(credit.take(1)) << "no credit before the peer's hello";
    credit.setGrant(1000);
    EXPECT_TRUE(credit.take(600));
    EXPECT_FALSE(credit.take(401)) << "never more than is left";
    EXPECT_TRUE(credit.take(400));
    EXPECT_EQ(credit.available(), 0u);
    EXPECT_TRUE(credit.add(600));
    EXPECT_EQ(credit.available(), 600u);
    credit.untake(400);
    EXPECT_EQ(credit.available(), 1000u);
    EXPECT_FALSE(credit.add(1)) << "a peer returning more than it granted";
}

TEST(CreditTest, AReceiverRefusesBeyondItsGrantAndReturnsInBatches) {
    ReceiveCredit credit(1000);  // returns once 250 are done with, or everything is
    EXPECT_TRUE(credit.charge(400));
    EXPECT_TRUE(credit.charge(400));
    EXPECT_FALSE(credit.charge(201)) << "beyond the grant";
    EXPECT_TRUE(credit.charge(200));
    EXPECT_EQ(credit.release(100), 0u) << "too little to be worth a frame";
    EXPECT_EQ(credit.release(200), 300u) << "a quarter of the grant comes back";
    EXPECT_TRUE(credit.charge(300)) << "returned credit may be used again";
    EXPECT_FALSE(credit.charge(1));
    EXPECT_EQ(credit.release(100), 0u);
    EXPECT_EQ(credit.release(400), 500u);
    EXPECT_EQ(credit.release(300), 300u);
    // The last charged frame done with: whatever is outstanding goes back, however little.
    EXPECT_EQ(credit.release(200), 200u);
    EXPECT_TRUE(credit.charge(1000));
}

// A reader charging while several runners release: nothing is returned twice or lost, and
// once every charged frame is done with, all of it has gone back.
TEST(CreditTest, ChargesAndReleasesFromManyThreadsReturnEverythingOnce) {
    constexpr uint64_t kGrant = 100000;
    constexpr int kRunners = 4;
    constexpr int kFramesEach = 20000;
    ReceiveCredit credit(kGrant);
    std::atomic<uint64_t> returned{0};
    std::vector<std::thread> runners;
    uint64_t charged = 0;
    for (int r = 0; r < kRunners; ++r) {
        runners.emplace_back([&, r] {
            for (int k = 0; k < kFramesEach; ++k) {
                const uint64_t cost = 1 + static_cast<uint64_t>((k * 7 + r) % 300);
                // The charge is the reader's, before the frame reaches its runner.
                while (!credit.charge(cost)) {
                    std::this_thread::yield();
                }
                returned.fetch_add(credit.release(cost));
            }
        });
    }
    for (int r = 0; r < kRunners; ++r) {
        for (int k = 0; k < kFramesEach; ++k) charged += 1 + static_cast<uint64_t>((k * 7 + r) % 300);
    }
    for (std::thread& t : runners) t.join();
    EXPECT_EQ(returned.load(), charged) << "credit returned twice or lost";
    EXPECT_EQ(credit.outstanding(), 0u);
    EXPECT_TRUE(credit.charge(kGrant)) << "the whole grant is back";
}

}  // namespace
