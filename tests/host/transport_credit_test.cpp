// Oneway credit: a sender whose receiver holds its oneway calls runs out of credit and is told
// so at once (STATUS_WOULD_BLOCK), never blocks and never loses a call; other calls and other
// sessions go on meanwhile; the receiver holds what it granted and no more; once the handler
// lets go the credit comes back and every accepted call arrives once, in order. A peer that
// sends beyond its credit is closed, frames without data counting too.
#include "transport_flow.h"
#include "transport_wire.h"

#include <binder_host/binder_host.h>

#include <string>
#include <thread>

namespace transport_test {
namespace {

using binder_host::MessageType;

using CreditTest = FlowTest;

constexpr size_t kFloodPayload = 1000;
// Calls tried while the credit is used up, each with a payload near the frame limit: far more
// than the receiver could hold if it took them.
constexpr int32_t kRefusedAttempts = 4000;
constexpr size_t kLargePayload = 3900;

TEST_P(CreditTest, AHeldHandlerUsesTheCreditUpAndItsReleaseBringsItBack) {
    BinderRef target = newChild(root_.get());
    ASSERT_TRUE(target);
    const std::vector<uint8_t> payload(kFloodPayload, 0x5a);
    // What each call costs: its frame (header and parcel data) and the receiver's bookkeeping.
    const uint64_t holdCost = onewayCost(requestBytes(target.get(), nullptr));
    const uint64_t seqCost = onewayCost(requestBytes(target.get(), [&](AParcel* in) {
        binder_status_t status = AParcel_writeInt32(in, 0);
        return status == STATUS_OK ? writeBytes(in, payload) : status;
    }));
    ASSERT_GT(seqCost, kOnewayItemBytes + kFloodPayload);
    // Nothing the receiver finishes gives credit back while the handler is held.
    const int32_t fits = static_cast<int32_t>((kFlowGrant - holdCost) / seqCost);

    const pid_t receiver = endpoint_->servicePid();
    const size_t residentBefore = residentBytes(receiver);
    ASSERT_GT(residentBefore, 0u) << "cannot read the receiver's resident memory";

    // Hold the target's oneway handler: every later oneway call to it queues behind this one.
    ASSERT_EQ(callNoArgs(target.get(), kBlock, kOneway), STATUS_OK);
    bool released = false;
    auto release = [&] {
        if (std::exchange(released, true)) return;
        BackgroundCall opener(target.get(), kRelease);
        if (!opener.wait(kCallBound)) {
            ADD_FAILURE() << "the release did not complete";
            cutSession();
        }
    };
    OnExit releaseOnExit(release);

    BackgroundFlood flood(target.get(), 0, 100 * fits, payload);
    ASSERT_TRUE(flood.wait(kFloodBound)) << "the flood blocked after " << flood.accepted()
                                         << " calls instead of being refused";
    EXPECT_EQ(flood.stoppedBy(), STATUS_WOULD_BLOCK) << statusName(flood.stoppedBy());
    EXPECT_EQ(flood.accepted(), fits)
        << "a grant of " << kFlowGrant << " bytes holds the hold (" << holdCost << " bytes) and "
        << fits << " calls of " << seqCost << " bytes";

    // Refused at once, again and again, and nothing more is taken in.
    int32_t refused = 0;
    int64_t longestMicros = flood.longestCallMicros();
    const std::vector<uint8_t> large(kLargePayload, 0xa5);
    for (int32_t i = 0; i < kRefusedAttempts; ++i) {
        Clock::time_point start = Clock::now();
        binder_status_t status = onewaySeqWith(target.get(), fits + i, large);
        longestMicros = std::max<int64_t>(
            longestMicros,
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
        if (status == STATUS_WOULD_BLOCK) ++refused;
    }
    EXPECT_EQ(refused, kRefusedAttempts) << "oneway calls were taken beyond the credit";
    EXPECT_LT(longestMicros,
              std::chrono::duration_cast<std::chrono::microseconds>(kTimingSlack).count())
        << "a oneway call waited instead of being refused";

    // The receiver holds what the credit allows, not what was tried: had it taken the calls in
    // it would keep at least one payload of each.
    const size_t attempted = static_cast<size_t>(kRefusedAttempts) * kLargePayload;
    const size_t residentHeld = residentBytes(receiver);
    const size_t grown = residentHeld > residentBefore ? residentHeld - residentBefore : 0;
    EXPECT_LT(grown, attempted / 2) << "the receiver grew by " << grown << " bytes";

    // Other calls go on: two-way calls on the same session (which also show that nothing ran
    // past the held handler), and oneway calls on another session, whose credit is its own.
    {
        std::vector<uint8_t> in(2000, 0x3c), out;
        EXPECT_EQ(echo(root_.get(), in, &out), STATUS_OK);
        EXPECT_EQ(out, in);
        OnewayReport report;
        EXPECT_EQ(onewayReport(target.get(), &report), STATUS_OK);
        EXPECT_EQ(report.received, 0) << "oneway calls ran past the held handler";

        BinderRef other = connectAgain();
        ASSERT_TRUE(other);
        BinderRef otherTarget = newChild(other.get());
        ASSERT_TRUE(otherTarget);
        for (int32_t seq = 0; seq < 10; ++seq) {
            EXPECT_EQ(onewaySeq(otherTarget.get(), seq), STATUS_OK)
                << "another session's call " << seq;
        }
        EXPECT_TRUE(waitDelivered(otherTarget.get(), 10, kCallBound, &report));
        EXPECT_EQ(echo(other.get(), in, &out), STATUS_OK);
    }

    // Let go: the credit comes back as the receiver works through the calls, several times over
    // for the calls that follow, and every call sent arrives once, in order.
    release();
    const int32_t total = 5 * fits;
    int32_t next = fits;
    int32_t waits = 0;
    Clock::time_point deadline = Clock::now() + kDrainBound;
    while (next < total && Clock::now() < deadline) {
        binder_status_t status = onewaySeqWith(target.get(), next, payload);
        if (status == STATUS_OK) {
            ++next;
        } else if (status == STATUS_WOULD_BLOCK) {
            ++waits;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        } else {
            ADD_FAILURE() << "call " << next << ": " << statusName(status);
            break;
        }
    }
    ASSERT_EQ(next, total) << "the credit did not come back (" << waits << " refusals)";
    OnewayReport report;
    EXPECT_TRUE(waitDelivered(target.get(), total, kDrainBound, &report))
        << "delivered " << report.received << " of " << total;
    EXPECT_EQ(report.received, total) << "oneway calls were lost or delivered twice";
    EXPECT_EQ(report.outOfOrder, 0) << "oneway calls were lost, repeated or reordered";
    EXPECT_EQ(report.overlapping, 0) << "oneway calls to one object ran at the same time";
}

// A peer of its own making, speaking the wire by hand, holds the root's oneway handler and then
// sends oneway frames to it: the runtime takes exactly what its grant covers, each frame costing
// its bytes plus the item overhead whether or not it carries data, and closes the session at
// the first frame beyond. Every case has a service of its own, since a release is for good.
struct OverrunCase {
    const char* name;
    ParcelBytes body;  // of each oneway frame
};

TEST_P(CreditTest, APeerSendingBeyondItsCreditIsClosed) {
    const OverrunCase cases[] = {
        {"frames without data", ParcelBytes()},
        {"frames with data",
         ParcelBytes().token(kProbeDescriptor).i32(1).bytes(std::vector<uint8_t>(2000, 7))},
    };
    for (const OverrunCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string error;
        std::unique_ptr<ProbeEndpoint> endpoint =
            ProbeEndpoint::create(kind(), dir, servingThreads(), &error, kFlowFrameLimit);
        ASSERT_TRUE(endpoint) << error;
        BinderRef root;
        ASSERT_EQ(endpoint->connect(&root), STATUS_OK);
        {
            RawSession raw(endpoint->openRawSession());
            ASSERT_TRUE(raw.valid());
            ASSERT_TRUE(raw.handshake());
            ASSERT_EQ(raw.grant(), kFlowGrant) << "the grant is the session budget";

            const std::vector<uint8_t> hold =
                transaction(0, raw.rootHandle(), kBlock, ParcelBytes().token(kProbeDescriptor)).bytes();
            const std::vector<uint8_t> each = transaction(0, raw.rootHandle(), kOnewaySeq, c.body).bytes();
            const uint64_t fits = (kFlowGrant - (hold.size() + kOnewayItemBytes)) /
                                  (each.size() + kOnewayItemBytes);
            ASSERT_TRUE(raw.send(hold));
            for (uint64_t i = 0; i < fits; ++i) ASSERT_TRUE(raw.send(each)) << "frame " << i;

            // Everything so far was within the credit: the session still answers.
            constexpr uint32_t kEchoId = 5;
            ASSERT_TRUE(raw.send(echoRequest(kEchoId, raw.rootHandle(), {1, 2, 3})));
            WireFrame reply;
            ASSERT_EQ(raw.awaitReply(kEchoId, kCallBound, &reply), RawSession::Event::kFrame)
                << "the session ended within its credit";
            EXPECT_EQ(static_cast<int32_t>(reply.header.code), STATUS_OK);

            // One frame beyond it.
            raw.send(each);
            RawSession::Event event = RawSession::Event::kFrame;
            Clock::time_point deadline = Clock::now() + kCallBound;
            while (event == RawSession::Event::kFrame && Clock::now() < deadline) {
                event = raw.next(kCallBound, &reply);
            }
            EXPECT_EQ(event, RawSession::Event::kClosed)
                << "a frame beyond the credit did not end the session";
        }
        // The service is unharmed, and its held handler lets go.
        if (ChildProcess* peer = endpoint->peer()) {
            ASSERT_TRUE(peer->running()) << "the serving process died";
        }
        std::vector<uint8_t> out;
        EXPECT_EQ(echo(root.get(), {9}, &out), STATUS_OK);
        EXPECT_EQ(callNoArgs(root.get(), kRelease), STATUS_OK);
        root.reset();
        EXPECT_TRUE(endpoint->finish());
    }
}

INSTANTIATE_TEST_SUITE_P(, CreditTest, ::testing::ValuesIn(transportKinds()), transportName);

}  // namespace
}  // namespace transport_test
