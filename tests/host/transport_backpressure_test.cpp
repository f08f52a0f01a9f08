// Backpressure on oneway calls: a sender that outruns a held oneway handler must block in its
// sends once the receiver's queue for the session is full, so that the receiver's memory does
// not grow with what is sent; other calls must go on meanwhile, and once the handler lets go
// every call must arrive exactly once, in order.
#include "transport_harness.h"
#include "transport_probe.h"

#include <binder_host/binder_host.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace transport_test {
namespace {

using Clock = std::chrono::steady_clock;

// The runtime's documented bound: oneway calls queued behind a running one, per session, may
// hold this many frame limits of parcel data before the receiver stops reading.
constexpr size_t kQueuedFrameLimits = 16;
constexpr size_t kDefaultFrameLimit = size_t{1} << 20;

// Generous bounds: they only decide when a broken runtime gives up, never how fast it must be.
constexpr Millis kFillBound{10000};
constexpr Millis kCallBound{10000};
constexpr Millis kDrainBound{30000};
// How long the sender's count must stand still, once the queue could be full, before it is
// taken as blocked. A runtime without backpressure finishes every send well within it; a correct
// one never moves again however long this is, so it decides nothing about a correct runtime.
constexpr Millis kQuiet{500};

// Bytes the parcel of one flood call holds besides its payload: the interface token as a
// parcel string, the sequence number and the payload's length prefix.
constexpr size_t kParcelOverhead = 4 + ((sizeof(kProbeDescriptor) - 1 + 3) / 4) * 4 + 4 + 4;
constexpr size_t kFrameHeaderBytes = 40;

struct Plan {
    // This process's frame limit during the test. Over a socketpair it is the receiver's too;
    // a peer process keeps the default limit, and with it the default bound.
    size_t ownFrameLimit;
    size_t receiverFrameLimit;
    // The flood is this many times the calls the bound lets through.
    int overrun;
};

Plan planFor(TransportKind kind) {
    if (kind == TransportKind::kSocketpair) return {size_t{256} << 10, size_t{256} << 10, 24};
    return {kDefaultFrameLimit, kDefaultFrameLimit, 16};
}

// Resident bytes of a process, from /proc; 0 when it cannot be read.
size_t residentBytes(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    size_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// What a stream socket may hold between the two ends without the receiver reading: the
// sender's send buffer, which the kernel may overshoot by about one buffer more.
size_t socketSlackBytes() {
    std::ifstream in("/proc/sys/net/core/wmem_default");
    size_t bytes = 0;
    if (!(in >> bytes) || bytes == 0) bytes = 212992;
    return 2 * bytes;
}

// Work on a thread of its own that the test waits for with a bound. Everything the work touches
// is owned by the closure, so a thread still stuck when the test ends is let go instead of
// hanging the test on join.
class BoundedThread {
  public:
    template <typename Work>
    explicit BoundedThread(Work work) : done_(std::make_shared<std::atomic<bool>>(false)) {
        thread_ = std::thread([work = std::move(work), done = done_]() mutable {
            work();
            done->store(true);
        });
    }
    ~BoundedThread() {
        if (!thread_.joinable()) return;
        if (done_->load()) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }
    BoundedThread(const BoundedThread&) = delete;
    BoundedThread& operator=(const BoundedThread&) = delete;

    bool done() const { return done_->load(); }
    bool wait(Millis bound) {
        bool finished = waitUntil([&] { return done_->load(); }, bound);
        if (finished && thread_.joinable()) thread_.join();
        return finished;
    }

  private:
    std::shared_ptr<std::atomic<bool>> done_;
    std::thread thread_;
};

// Runs a cleanup when its scope ends, on every way out of a test.
class OnExit {
  public:
    explicit OnExit(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {}
    ~OnExit() { cleanup_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

  private:
    std::function<void()> cleanup_;
};

// The flood: oneway kOnewaySeq calls 0, 1, ... with a payload near the frame limit.
struct Flood {
    BinderRef target;
    std::vector<uint8_t> payload;
    int32_t calls = 0;
    std::atomic<int32_t> accepted{0};  // calls whose send returned STATUS_OK
    std::atomic<int32_t> failedAt{-1};
    std::atomic<binder_status_t> failure{STATUS_OK};
    std::atomic<size_t> parcelBytes{0};  // parcel data of one call, as sent
};

void runFlood(Flood& flood) {
    for (int32_t seq = 0; seq < flood.calls; ++seq) {
        binder_status_t status = call(
            flood.target.get(), kOnewaySeq,
            [&](AParcel* in) {
                binder_status_t s = AParcel_writeInt32(in, seq);
                if (s == STATUS_OK) s = writeBytes(in, flood.payload);
                if (s == STATUS_OK && seq == 0) {
                    flood.parcelBytes.store(static_cast<size_t>(AParcel_getDataSize(in)));
                }
                return s;
            },
            nullptr, kOneway);
        if (status != STATUS_OK) {
            flood.failure.store(status);
            flood.failedAt.store(seq);
            return;
        }
        flood.accepted.store(seq + 1);
    }
}

class BackpressureTest : public ::testing::TestWithParam<TransportKind> {
  protected:
    void SetUp() override {
        ensureThreadPool();
        plan_ = planFor(GetParam());
        // Before any session starts: each side announces its limit in its hello.
        ABinderHost_setMaxFrameSize(plan_.ownFrameLimit);
        ASSERT_FALSE(dir_.path().empty()) << "no temporary folder";
        std::string error;
        endpoint_ = ProbeEndpoint::create(GetParam(), dir_, 16, &error);
        ASSERT_TRUE(endpoint_) << error;
        // The flooded session runs on a socket of which the test keeps a duplicate: a runtime
        // that wedges the session for good is cut off there, so that nothing waits forever.
        int fd = endpoint_->openRawSession();
        ASSERT_GE(fd, 0) << "cannot open a session";
        cut_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(cut_, 0) << "dup: " << std::strerror(errno);
        binder_status_t status = ABinderHost_adoptSocket(fd, nullptr, root_.slot());
        ASSERT_EQ(status, STATUS_OK) << statusName(status);
        ASSERT_TRUE(root_);
        ASSERT_TRUE(AIBinder_associateClass(root_.get(), probeClass()));
    }

    void TearDown() override {
        root_.reset();
        if (cut_ >= 0) close(cut_);
        if (endpoint_) {
            EXPECT_TRUE(endpoint_->finish());
        }
        endpoint_.reset();
        ABinderHost_setMaxFrameSize(kDefaultFrameLimit);
    }

    // Ends the flooded session: its sends fail and its waiting calls return.
    void cutSession() {
        if (cut_ >= 0) shutdown(cut_, SHUT_RDWR);
    }

    Plan plan_{};
    int cut_ = -1;
    TempDir dir_;
    std::unique_ptr<ProbeEndpoint> endpoint_;
    BinderRef root_;
};

TEST_P(BackpressureTest, HeldOnewayHandlerBlocksTheSenderAndLosesNothing) {
    // The object whose oneway handler is held, and one more for warming up connections.
    BinderRef target, warm;
    int32_t targetId = 0, warmId = 0;
    ASSERT_EQ(makeChild(root_.get(), &target, &targetId), STATUS_OK);
    ASSERT_TRUE(AIBinder_associateClass(target.get(), probeClass()));
    ASSERT_EQ(makeChild(root_.get(), &warm, &warmId), STATUS_OK);
    ASSERT_TRUE(AIBinder_associateClass(warm.get(), probeClass()));

    // Three two-way calls inside the service at once leave this session with connections of its
    // own to lend. A new connection is offered on the primary, which the flood clogs, so the
    // calls made while it is clogged must find one ready.
    {
        constexpr int32_t kParties = 3;
        std::vector<int32_t> met(kParties, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kParties; ++t) {
            threads.emplace_back([&, t] { callInt(warm.get(), kBarrier, kParties, &met[t]); });
        }
        for (std::thread& thread : threads) thread.join();
        for (int t = 0; t < kParties; ++t) ASSERT_EQ(met[t], 1) << "warm-up caller " << t;
    }

    const size_t payloadBytes =
        plan_.ownFrameLimit - kFrameHeaderBytes - kParcelOverhead - 64;  // near the limit
    const size_t callBytes = kParcelOverhead + payloadBytes;
    const size_t frameBytes = kFrameHeaderBytes + callBytes;
    const size_t boundBytes = kQueuedFrameLimits * plan_.receiverFrameLimit;
    // At least this many calls fit in the queue. Beyond the queue, the one frame the reader has
    // read and holds back, what the socket buffers and a few spare, a send must block.
    const int32_t minAccepted = static_cast<int32_t>(boundBytes / callBytes);
    const int32_t maxAccepted =
        minAccepted + 1 + static_cast<int32_t>(socketSlackBytes() / frameBytes) + 3;

    auto flood = std::make_shared<Flood>();
    flood->target = BinderRef::share(target.get());
    flood->payload.assign(payloadBytes, 0);
    for (size_t i = 0; i < payloadBytes; ++i) flood->payload[i] = static_cast<uint8_t>(i * 7);
    flood->calls = maxAccepted * plan_.overrun;

    const pid_t receiver = endpoint_->servicePid();
    const size_t residentBefore = residentBytes(receiver);
    ASSERT_GT(residentBefore, 0u) << "cannot read the receiver's resident memory";

    // Hold the target's oneway handler: every later oneway call to it queues behind this one.
    ASSERT_EQ(callNoArgs(target.get(), kBlock, kOneway), STATUS_OK);
    auto sender = std::make_unique<BoundedThread>([flood] { runFlood(*flood); });
    auto release = [&] {
        BinderRef gate = BinderRef::share(target.get());
        BoundedThread opener([gate = std::move(gate)] { callNoArgs(gate.get(), kRelease); });
        EXPECT_TRUE(opener.wait(kCallBound)) << "the gate's two-way call did not complete";
    };
    // However the test leaves, the handler is let go and the sender ends before its objects go.
    bool settled = false, drained = false;
    auto settle = [&] {
        if (std::exchange(settled, true)) return;
        release();
        drained = sender->wait(kDrainBound);
        if (drained) return;
        ADD_FAILURE() << "the sender stayed blocked after the handler was let go, at call "
                      << flood->accepted.load() << " of " << flood->calls;
        cutSession();
        EXPECT_TRUE(sender->wait(kCallBound)) << "the sender did not return when its session ended";
    };
    OnExit settleOnExit(settle);

    // The sender must come to a stop with the queue full, far short of the whole flood.
    int32_t last = -1;
    Clock::time_point stillSince = Clock::now();
    waitUntil(
        [&] {
            int32_t now = flood->accepted.load();
            if (sender->done()) return true;
            if (now != last) {
                last = now;
                stillSince = Clock::now();
                return false;
            }
            return now >= minAccepted && Clock::now() - stillSince >= kQuiet;
        },
        kFillBound);
    const int32_t acceptedHeld = flood->accepted.load();
    const size_t residentHeld = residentBytes(receiver);
    EXPECT_EQ(flood->failure.load(), STATUS_OK)
        << "oneway call " << flood->failedAt.load() << ": " << statusName(flood->failure.load());
    EXPECT_EQ(flood->parcelBytes.load(), callBytes);
    EXPECT_FALSE(sender->done()) << "all " << flood->calls
                                 << " oneway calls returned while their handler was held: the "
                                    "sends never blocked";
    EXPECT_GE(acceptedHeld, minAccepted) << "the sends blocked before the queue was full";
    EXPECT_LE(acceptedHeld, maxAccepted)
        << "more oneway calls were taken than the queue bound of " << boundBytes << " bytes allows";

    // The receiver holds what the bound allows, not what was sent: without backpressure it would
    // keep every one of the calls, at least one payload each.
    const size_t floodBytes = static_cast<size_t>(flood->calls) * callBytes;
    const size_t grown = residentHeld > residentBefore ? residentHeld - residentBefore : 0;
    EXPECT_LT(grown, floodBytes / 2) << "the receiver grew by " << grown << " bytes while "
                                     << acceptedHeld << " of " << flood->calls << " calls were sent";

    // Other calls are not held up: a two-way call on another connection of the same session
    // (which also shows that nothing ran past the held handler), and a session opened now.
    {
        int freshFd = endpoint_->openRawSession();
        ASSERT_GE(freshFd, 0) << "cannot open a second session";
        auto result = std::make_shared<std::string>("did not finish");
        BinderRef probe = BinderRef::share(root_.get());
        BinderRef held = BinderRef::share(target.get());
        BoundedThread other([result, probe = std::move(probe), held = std::move(held), freshFd] {
            std::vector<uint8_t> in(4096, 0x3c), out;
            binder_status_t status = echo(probe.get(), in, &out);
            if (status != STATUS_OK || out != in) {
                *result = "echo: " + statusName(status);
                close(freshFd);
                return;
            }
            OnewayReport report;
            status = onewayReport(held.get(), &report);
            if (status != STATUS_OK || report.received != 0) {
                *result = "report: " + statusName(status) + ", received " +
                          std::to_string(report.received) + " past the held handler";
                close(freshFd);
                return;
            }
            BinderRef fresh;
            status = ABinderHost_adoptSocket(freshFd, nullptr, fresh.slot());
            if (status == STATUS_OK && !AIBinder_associateClass(fresh.get(), probeClass())) {
                status = STATUS_BAD_TYPE;
            }
            if (status == STATUS_OK) status = echo(fresh.get(), in, &out);
            *result = status == STATUS_OK && out == in ? "" : "new session: " + statusName(status);
        });
        if (other.wait(kCallBound)) {
            EXPECT_EQ(*result, "");
        } else {
            ADD_FAILURE() << "two-way calls did not complete while the oneway stream was held";
            release();
            if (!other.wait(kCallBound)) {
                ADD_FAILURE() << "nor once the handler was let go";
                cutSession();
                EXPECT_TRUE(other.wait(kCallBound)) << "nor once the session was cut";
            }
        }
    }
    // Still held, still bounded, however long the other calls took.
    EXPECT_LE(flood->accepted.load(), maxAccepted);

    // Let go: everything sent arrives, once each and in order.
    settle();
    if (!drained) return;
    ASSERT_EQ(flood->failure.load(), STATUS_OK)
        << "oneway call " << flood->failedAt.load() << ": " << statusName(flood->failure.load());
    ASSERT_EQ(flood->accepted.load(), flood->calls);

    // A marker sent last runs after every earlier call, so once it has run nothing else is on
    // its way.
    const int32_t marker = flood->calls;
    ASSERT_EQ(call(target.get(), kOnewaySeq,
                   [&](AParcel* in) { return AParcel_writeInt32(in, marker); }, nullptr, kOneway),
              STATUS_OK);
    OnewayReport report;
    EXPECT_TRUE(waitUntil(
        [&] {
            return onewayReport(target.get(), &report) == STATUS_OK &&
                   report.received >= marker + 1;
        },
        kDrainBound))
        << "delivered " << report.received << " of " << marker + 1;
    EXPECT_EQ(report.received, marker + 1) << "oneway calls were lost or delivered twice";
    EXPECT_EQ(report.outOfOrder, 0) << "oneway calls were lost, repeated or reordered";
    EXPECT_EQ(report.overlapping, 0) << "oneway calls to one object ran at the same time";
}

INSTANTIATE_TEST_SUITE_P(, BackpressureTest, ::testing::ValuesIn(transportKinds()),
                         transportName);

}  // namespace
}  // namespace transport_test
