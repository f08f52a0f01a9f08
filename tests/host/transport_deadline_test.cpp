// Two-way call deadlines: where a call's timeout comes from (the thread's, else the binder's,
// else the process's), a call that times out on a connection of its own and on the shared
// primary (its late reply dropped, the session going on), and nested work on the waiting
// thread, which runs to its end while the calls made inside it get what is left of the
// enclosing call's time and the thread's own timeout comes back afterwards.
#include "transport_flow.h"

#include <binder_host/binder_host.h>

#include <mutex>
#include <string>
#include <thread>

namespace transport_test {
namespace {

using DeadlineTest = FlowTest;

constexpr int64_t kUnset = ABINDER_HOST_TIMEOUT_UNSET;
constexpr int64_t kNone = ABINDER_HOST_NO_TIMEOUT;

int64_t millisSince(Clock::time_point start) {
    return std::chrono::duration_cast<Millis>(Clock::now() - start).count();
}

// kBlock on `probe` on this thread; *released is the handler's answer.
binder_status_t block(AIBinder* probe, int32_t* released) {
    ParcelRef reply;
    binder_status_t status = call(probe, kBlock, nullptr, &reply);
    return status == STATUS_OK ? AParcel_readInt32(reply.get(), released) : status;
}

// The process's and this thread's timeouts for a scope; none and unset again afterwards.
class TimeoutScope {
  public:
    TimeoutScope(int64_t process, int64_t thread) {
        ABinderHost_setDefaultCallTimeout(process);
        ABinderHost_setThreadCallTimeout(thread);
    }
    ~TimeoutScope() {
        ABinderHost_setDefaultCallTimeout(kNone);
        ABinderHost_setThreadCallTimeout(kUnset);
    }
    TimeoutScope(const TimeoutScope&) = delete;
    TimeoutScope& operator=(const TimeoutScope&) = delete;
};

struct SourceCase {
    const char* name;
    int64_t process, thread, binder;
    int64_t expectedMs;  // the timeout the call gets; 0 for none
};

// A call without a deadline is released after this long; one with a deadline ends first.
constexpr Millis kReleaseAfter{800};

TEST_P(DeadlineTest, ACallsTimeoutIsTheThreadsElseTheBindersElseTheProcesss) {
    const SourceCase cases[] = {
        {"none by default", kNone, kUnset, kUnset, 0},
        {"the binder's", kNone, kUnset, 150, 150},
        {"the process's", 150, kUnset, kUnset, 150},
        {"the binder's before the process's", 5000, kUnset, 150, 150},
        {"a binder's none before the process's", 150, kUnset, kNone, 0},
        {"the thread's before the binder's", kNone, 150, 5000, 150},
        {"a thread's none before the binder's", kNone, kNone, 150, 0},
    };
    BinderRef local = makeProbe();
    EXPECT_EQ(ABinderHost_setBinderCallTimeout(local.get(), 100), STATUS_INVALID_OPERATION);
    EXPECT_FALSE(ABinderHost_setDefaultCallTimeout(-5));
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        BinderRef target = newChild(root_.get());
        ASSERT_TRUE(target);
        ASSERT_EQ(ABinderHost_setBinderCallTimeout(target.get(), c.binder), STATUS_OK);
        // Let go after kReleaseAfter, or once the call has timed out.
        auto returned = std::make_shared<std::atomic<bool>>(false);
        BinderRef gate = BinderRef::share(target.get());
        BoundedThread releaser([gate = std::move(gate), returned] {
            waitUntil([&] { return returned->load(); }, kReleaseAfter);
            callNoArgs(gate.get(), kRelease);
        });
        binder_status_t status;
        int32_t released = -1;
        int64_t took;
        {
            TimeoutScope scope(c.process, c.thread);
            Clock::time_point start = Clock::now();
            status = block(target.get(), &released);
            took = millisSince(start);
            returned->store(true);
        }
        if (c.expectedMs != 0) {
            EXPECT_EQ(status, STATUS_TIMED_OUT) << statusName(status) << " after " << took << " ms";
            EXPECT_GE(took, c.expectedMs);
            EXPECT_LT(took, c.expectedMs + kTimingSlack.count());
        } else {
            EXPECT_EQ(status, STATUS_OK) << statusName(status) << " after " << took << " ms";
            EXPECT_EQ(released, 1);
            EXPECT_GE(took, kReleaseAfter.count() - 10) << "the call ended before its release";
        }
        ASSERT_TRUE(releaser.wait(kCallBound + kReleaseAfter));
    }
}

// A call that times out: on a connection of its own (which is then closed) or on the primary,
// shared once the session's 32 connections are all taken (where its late reply comes and is
// dropped). Either way the session goes on, and every later reply reaches its own caller.
TEST_P(DeadlineTest, ACallThatTimedOutLeavesTheSessionWorking) {
    constexpr int32_t kConnections = 32;
    constexpr int64_t kTimeoutMs = 200;
    struct Case {
        const char* name;
        bool onPrimary;
    };
    const Case cases[] = {{"on a connection of its own", false}, {"on the primary", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BinderRef slow = newChild(root_.get());
        BinderRef gate = newChild(root_.get());
        ASSERT_TRUE(slow && gate);
        std::vector<std::unique_ptr<BackgroundCall>> occupants;
        auto cleanUp = [&] {
            BackgroundCall opener(gate.get(), kRelease);
            if (!opener.wait(kCallBound)) cutSession();
            for (const auto& occupant : occupants) {
                if (!occupant->wait(kCallBound)) cutSession();
            }
        };
        OnExit cleanUpOnExit(cleanUp);
        if (c.onPrimary) {
            for (int32_t i = 0; i < kConnections; ++i) {
                occupants.push_back(std::make_unique<BackgroundCall>(gate.get(), kBlock));
            }
            ASSERT_TRUE(waitBlocked(gate.get(), kConnections, kCallBound));
        }

        binder_status_t status;
        int64_t took;
        {
            TimeoutScope scope(kNone, kTimeoutMs);
            int32_t released = -1;
            Clock::time_point start = Clock::now();
            status = block(slow.get(), &released);
            took = millisSince(start);
        }
        EXPECT_EQ(status, STATUS_TIMED_OUT) << statusName(status);
        EXPECT_GE(took, kTimeoutMs);
        EXPECT_LT(took, kTimeoutMs + kTimingSlack.count());

        // The service still runs the call: it answers once let go, late.
        EXPECT_EQ(callNoArgs(slow.get(), kRelease), STATUS_OK);
        EXPECT_TRUE(waitBlocked(slow.get(), 0, kCallBound));
        for (int i = 0; i < 20; ++i) {
            std::vector<uint8_t> in(static_cast<size_t>(1 + i * 7), static_cast<uint8_t>(i)), out;
            ASSERT_EQ(echo(root_.get(), in, &out), STATUS_OK) << "call " << i;
            EXPECT_EQ(out, in) << "call " << i << " got another call's reply";
        }
        std::this_thread::sleep_for(Millis(50));
        std::vector<uint8_t> out;
        EXPECT_EQ(echo(root_.get(), {4, 2}, &out), STATUS_OK);
        EXPECT_EQ(out, (std::vector<uint8_t>{4, 2}));
        EXPECT_EQ(onewaySeq(slow.get(), 0), STATUS_OK);
        OnewayReport report;
        EXPECT_TRUE(waitDelivered(slow.get(), 1, kCallBound, &report));
        // The service calls back into this process, and the callback calls it again.
        BinderRef callback = makeProbe();
        ParcelRef reply;
        ASSERT_EQ(call(
                      root_.get(), kNest,
                      [&](AParcel* in) {
                          binder_status_t s = AParcel_writeStrongBinder(in, callback.get());
                          return s == STATUS_OK ? AParcel_writeInt32(in, 2) : s;
                      },
                      &reply),
                  STATUS_OK);

        if (c.onPrimary) {
            BackgroundCall opener(gate.get(), kRelease);
            ASSERT_TRUE(opener.wait(kCallBound));
            for (int32_t i = 0; i < kConnections; ++i) {
                ASSERT_TRUE(occupants[i]->wait(kCallBound)) << "occupant " << i;
                EXPECT_EQ(occupants[i]->status(), STATUS_OK) << "occupant " << i;
                EXPECT_EQ(occupants[i]->result(), 1) << "occupant " << i;
            }
        }
    }
}

// A probe of this process whose kNest runs a plan instead: it notes the thread and that
// thread's own timeout (and sets that to `ownTimeoutMs`, as nested code may), calls kBlock on
// `inner` if there is one, and goes on for `runOn` after that.
struct NestedPlan {
    AIBinder* inner = nullptr;
    int64_t ownTimeoutMs = 0;
    Millis runOn{0};

    std::mutex mutex;
    bool ran = false;
    std::thread::id thread;
    int64_t threadTimeout = 0;
    binder_status_t innerStatus = STATUS_OK;
    Clock::time_point innerEnd;
    Clock::time_point finished;
};

binder_status_t runPlan(AIBinder* binder, transaction_code_t code, const AParcel*, AParcel* out) {
    if (code != kNest) return STATUS_UNKNOWN_TRANSACTION;
    auto* plan = static_cast<NestedPlan*>(AIBinder_getUserData(binder));
    std::thread::id thread = std::this_thread::get_id();
    int64_t threadTimeout = ABinderHost_setThreadCallTimeout(plan->ownTimeoutMs);
    binder_status_t innerStatus = STATUS_OK;
    Clock::time_point innerEnd = Clock::now();
    if (plan->inner != nullptr) {
        int32_t released = -1;
        innerStatus = block(plan->inner, &released);
        innerEnd = Clock::now();
    }
    std::this_thread::sleep_for(plan->runOn);
    std::lock_guard<std::mutex> lock(plan->mutex);
    plan->ran = true;
    plan->thread = thread;
    plan->threadTimeout = threadTimeout;
    plan->innerStatus = innerStatus;
    plan->innerEnd = innerEnd;
    plan->finished = Clock::now();
    return AParcel_writeInt32(out, 0);
}

const AIBinder_Class* plannedClass() {
    // The service asks its callbacks for the probe's interface: this class has its descriptor.
    static AIBinder_Class* const clazz = AIBinder_Class_define(
        kProbeDescriptor, [](void* args) { return args; }, [](void*) {}, runPlan);
    return clazz;
}

TEST_P(DeadlineTest, NestedWorkRunsToItsEndAndCallsInsideGetTheTimeLeft) {
    constexpr int64_t kTimeoutMs = 600;
    enum class Inner { kNone, kSameSession, kOtherSession };
    struct Case {
        const char* name;
        Inner inner;
        int64_t ownTimeoutMs;  // the nested code's own timeout for the call inside
        Millis runOn;
        binder_status_t outer;
        int64_t innerEndsMs;   // when the call inside times out, from the start of ours
    };
    const Case cases[] = {
        {"nested work that ends in time", Inner::kNone, 60000, Millis(0), STATUS_OK, 0},
        {"a call inside on the same session", Inner::kSameSession, 60000, Millis(200),
         STATUS_TIMED_OUT, kTimeoutMs},
        {"a call inside on another session", Inner::kOtherSession, 60000, Millis(200),
         STATUS_TIMED_OUT, kTimeoutMs},
        // A shorter timeout of the nested code's own stands: the call inside ends early. On the
        // same session the peer's thread that would answer ours runs the held call inside (it
        // came nested in that thread's own call), so ours still times out at its deadline, as
        // a timeout and not as a dead peer; on another session ours gets its answer.
        {"a call inside with a shorter timeout, on the same session", Inner::kSameSession, 150,
         Millis(0), STATUS_TIMED_OUT, 150},
        {"a call inside with a shorter timeout, on another session", Inner::kOtherSession, 150,
         Millis(0), STATUS_OK, 150},
    };
    // The service may hold its reference to a callback a while after the call: the plans stay.
    std::vector<std::unique_ptr<NestedPlan>> plans;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BinderRef other;
        BinderRef inner;
        if (c.inner == Inner::kSameSession) inner = newChild(root_.get());
        if (c.inner == Inner::kOtherSession) {
            other = connectAgain();
            ASSERT_TRUE(other);
            inner = newChild(other.get());
        }
        ASSERT_TRUE(c.inner == Inner::kNone || inner);
        plans.push_back(std::make_unique<NestedPlan>());
        NestedPlan& plan = *plans.back();
        plan.inner = inner.get();
        plan.ownTimeoutMs = c.ownTimeoutMs;
        plan.runOn = c.runOn;
        BinderRef callback(AIBinder_new(plannedClass(), &plan));
        ASSERT_TRUE(callback);

        ASSERT_EQ(ABinderHost_setThreadCallTimeout(kTimeoutMs), kUnset);
        Clock::time_point start = Clock::now();
        ParcelRef reply;
        binder_status_t status = call(
            root_.get(), kNest,
            [&](AParcel* in) {
                binder_status_t s = AParcel_writeStrongBinder(in, callback.get());
                return s == STATUS_OK ? AParcel_writeInt32(in, 1) : s;
            },
            &reply);
        Clock::time_point end = Clock::now();
        EXPECT_EQ(ABinderHost_setThreadCallTimeout(kUnset), kTimeoutMs)
            << "the thread's own timeout did not come back after the nested work";

        EXPECT_EQ(status, c.outer) << statusName(status) << " after "
                                   << std::chrono::duration_cast<Millis>(end - start).count()
                                   << " ms";
        {
            std::lock_guard<std::mutex> lock(plan.mutex);
            ASSERT_TRUE(plan.ran) << "the service's callback never ran";
            EXPECT_EQ(plan.thread, std::this_thread::get_id())
                << "the nested work did not run on the waiting thread";
            EXPECT_EQ(plan.threadTimeout, kUnset) << "nested work saw the thread's own timeout";
            if (c.inner != Inner::kNone) {
                EXPECT_EQ(plan.innerStatus, STATUS_TIMED_OUT) << statusName(plan.innerStatus);
                int64_t innerTook =
                    std::chrono::duration_cast<Millis>(plan.innerEnd - start).count();
                EXPECT_GE(innerTook, c.innerEndsMs - 2) << "the call inside ended early";
                EXPECT_LT(innerTook, c.innerEndsMs + kTimingSlack.count())
                    << "the call inside got more than its time";
                EXPECT_GE(plan.finished - plan.innerEnd, c.runOn);
                EXPECT_GE(end, plan.finished) << "the call returned before its nested work ended";
            }
        }
        callback.reset();

        // The blocked call inside still runs in the service: let it go, and the session goes on.
        if (inner) {
            EXPECT_EQ(callNoArgs(inner.get(), kRelease), STATUS_OK);
            EXPECT_TRUE(waitBlocked(inner.get(), 0, kCallBound));
        }
        std::vector<uint8_t> out;
        EXPECT_EQ(echo(root_.get(), {1, 2, 3}, &out), STATUS_OK);
        EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    }
}

INSTANTIATE_TEST_SUITE_P(, DeadlineTest, ::testing::ValuesIn(transportKinds()), transportName);

}  // namespace
}  // namespace transport_test
