// What the oneway-flow and deadline suites share: a session to the probe service that a test
// can cut off when the runtime wedges, the small frame limit that makes the oneway credit a few
// hundred calls, work on threads of its own that a test waits for with a bound, and floods.
#pragma once

#include "transport_harness.h"
#include "transport_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace transport_test {

using Clock = std::chrono::steady_clock;

// Both sides of a flow test use this frame limit. A receiver grants its session budget (the
// frame limit and 128 KiB) as oneway credit, and a frame costs its bytes plus
// kOnewayItemBytes: some 400 small oneway calls fill the credit.
constexpr size_t kFlowFrameLimit = 4096;
constexpr uint64_t kFlowGrant = kFlowFrameLimit + (uint64_t{128} << 10);
constexpr uint64_t kOnewayItemBytes = 256;
constexpr size_t kDefaultFrameLimit = size_t{1} << 20;
constexpr size_t kWireHeaderBytes = 40;

// Bounds that only decide when a broken runtime gives up, never how fast it must be.
constexpr Millis kCallBound{10000};
constexpr Millis kFloodBound{20000};
constexpr Millis kDrainBound{30000};

// Work on a thread of its own that the test waits for with a bound. Everything the work touches
// must be owned by the closure: a thread still stuck when the test ends is let go (detached)
// instead of hanging the test on join.
class BoundedThread {
  public:
    template <typename Work>
    explicit BoundedThread(Work work) : done_(std::make_shared<std::atomic<bool>>(false)) {
        thread_ = std::thread([work = std::move(work), done = done_]() mutable {
            work();
            {
                Work spent(std::move(work));  // what the work owns goes before it counts as done
            }
            done->store(true);
        });
    }
    ~BoundedThread();
    BoundedThread(const BoundedThread&) = delete;
    BoundedThread& operator=(const BoundedThread&) = delete;

    bool done() const { return done_->load(); }
    // True once the work has returned, within `bound`.
    bool wait(Millis bound);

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

// A two-way call on a thread of its own; its status and int32 result are read once done().
class BackgroundCall {
  public:
    // Calls `code` on `binder` (with `arg` when it is not negative) and reads an int32 reply.
    BackgroundCall(AIBinder* binder, transaction_code_t code, int32_t arg = -1);

    bool wait(Millis bound) { return thread_->wait(bound); }
    bool done() const { return thread_->done(); }
    binder_status_t status() const { return state_->status.load(); }
    int32_t result() const { return state_->result.load(); }

  private:
    struct State {
        BinderRef binder;
        std::atomic<binder_status_t> status{STATUS_UNKNOWN_ERROR};
        std::atomic<int32_t> result{-1};
    };
    std::shared_ptr<State> state_;
    std::unique_ptr<BoundedThread> thread_;
};

// Oneway kOnewaySeq calls first, first + 1, ... to a target, `payload` after each sequence
// number, on a thread of its own, until one is refused or `count` went out.
class BackgroundFlood {
  public:
    BackgroundFlood(AIBinder* target, int32_t first, int32_t count,
                    std::vector<uint8_t> payload = {});

    // Waits until the flood has ended, or has stood still for `quiet` (it blocks); false when
    // neither happened within `bound`.
    bool waitEndedOrStalled(Millis quiet, Millis bound);
    bool wait(Millis bound) { return thread_->wait(bound); }
    bool done() const { return thread_->done(); }
    int32_t accepted() const { return state_->accepted.load(); }
    // The status of the call that ended the flood; STATUS_OK while it runs or when all went out.
    binder_status_t stoppedBy() const { return state_->stoppedBy.load(); }
    // The longest any one call took, in microseconds.
    int64_t longestCallMicros() const { return state_->longest.load(); }

  private:
    struct State {
        BinderRef target;
        std::vector<uint8_t> payload;
        std::atomic<int32_t> accepted{0};
        std::atomic<binder_status_t> stoppedBy{STATUS_OK};
        std::atomic<int64_t> longest{0};
    };
    std::shared_ptr<State> state_;
    std::unique_ptr<BoundedThread> thread_;
};

// kOnewaySeq `seq` with `payload` after it, as a oneway call.
binder_status_t onewaySeqWith(AIBinder* target, int32_t seq, const std::vector<uint8_t>& payload);
// Bytes of parcel data a request on `binder` holds once `write` has added its arguments (the
// interface token included); 0 on failure.
size_t requestBytes(AIBinder* binder, const Writer& write);
// What a oneway frame with that much parcel data (and no binders) costs against credit.
inline uint64_t onewayCost(size_t dataBytes) {
    return kWireHeaderBytes + dataBytes + kOnewayItemBytes;
}

// Waits until `probe` has received `count` kOnewaySeq calls; *report holds the last report.
bool waitDelivered(AIBinder* probe, int32_t count, Millis bound, OnewayReport* report);
// Waits until `count` kBlock calls wait on `probe`.
bool waitBlocked(AIBinder* probe, int32_t count, Millis bound);

// Resident bytes of a process, from /proc; 0 when it cannot be read.
size_t residentBytes(pid_t pid);

// The fixture of the flow suites: a probe service over the transport of the parameter, both
// sides at kFlowFrameLimit, and root_ on a session whose socket the test keeps a duplicate of,
// so that a runtime that wedges the session can be cut off instead of hanging the test.
class FlowTest : public ::testing::TestWithParam<TransportKind> {
  protected:
    // Transactions the serving side runs at once; this process runs as many.
    virtual uint32_t servingThreads() const { return 64; }

    void SetUp() override;
    void TearDown() override;

    TransportKind kind() const { return GetParam(); }
    // Ends root_'s session: its calls fail with STATUS_DEAD_OBJECT instead of waiting.
    void cutSession();
    // Another session to the same service.
    BinderRef connectAgain();

    TempDir dir_;
    std::unique_ptr<ProbeEndpoint> endpoint_;
    BinderRef root_;
    int cut_ = -1;
};

}  // namespace transport_test
