// Oneway credit on its own: what a sender may still send, what a receiver holds for its peer,
// and when credit goes back.
#include "credit.h"

#include <gtest/gtest.h>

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

}  // namespace
