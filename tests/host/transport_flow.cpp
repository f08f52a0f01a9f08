/*
 * Work on other threads reports through atomics in a shared state, and the test polls these with
 * waitUntil instead of blocking on the thread. The closures share ownership of that state and the
 * binder references in it, so a stuck call can outlive the object that started it. The fixture
 * sets the limits before it opens the session, then keeps a second descriptor to the session's
 * socket, which cutSession shuts down and TearDown closes before it finishes the endpoint.
 */
#include "transport_flow.h"

#include <binder_host/binder_host.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace transport_test {

BoundedThread::~BoundedThread() {
    if (!thread_.joinable()) return;
    // Once the flag is set, the thread has only its closure left to leave, so the join is short.
    if (done_->load()) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

bool BoundedThread::wait(Millis bound) {
    bool finished = waitUntil([&] { return done_->load(); }, bound);
    // After this join the thread is no longer joinable, so a second wait just returns true again
    // and the destructor has nothing to do.
    if (finished && thread_.joinable()) thread_.join();
    return finished;
}

BackgroundCall::BackgroundCall(AIBinder* binder, transaction_code_t code, int32_t arg)
    : state_(std::make_shared<State>()) {
    state_->binder = BinderRef::share(binder);
    thread_ = std::make_unique<BoundedThread>([state = state_, code, arg] {
        ParcelRef reply;
        binder_status_t status = call(
            state->binder.get(), code,
            [&](AParcel* in) { return arg >= 0 ? AParcel_writeInt32(in, arg) : STATUS_OK; },
            &reply);
        int32_t result = -1;
        if (status == STATUS_OK && AParcel_readInt32(reply.get(), &result) != STATUS_OK) {
            result = -1;
        }
        // The result is stored before the status, so a reader that sees STATUS_OK also sees the
        // result that belongs to it.
        state->result.store(result);
        state->status.store(status);
    });
}

binder_status_t onewaySeqWith(AIBinder* target, int32_t seq, const std::vector<uint8_t>& payload) {
    return call(
        target, kOnewaySeq,
        [&](AParcel* in) {
            binder_status_t status = AParcel_writeInt32(in, seq);
            return status == STATUS_OK && !payload.empty() ? writeBytes(in, payload) : status;
        },
        nullptr, kOneway);
}

BackgroundFlood::BackgroundFlood(AIBinder* target, int32_t first, int32_t count,
                                 std::vector<uint8_t> payload)
    : state_(std::make_shared<State>()) {
    state_->target = BinderRef::share(target);
    state_->payload = std::move(payload);
    thread_ = std::make_unique<BoundedThread>([state = state_, first, count] {
        for (int32_t i = 0; i < count; ++i) {
            Clock::time_point start = Clock::now();
            binder_status_t status = onewaySeqWith(state->target.get(), first + i, state->payload);
            int64_t took =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
            // A separate load and store is enough here because only this thread writes the value.
            if (took > state->longest.load()) state->longest.store(took);
            if (status != STATUS_OK) {
                state->stoppedBy.store(status);
                return;
            }
            // A count, not a sequence number: with first = 100, the call carrying 100 makes this
            // 1. It moves only after a call returns, so a blocked call shows as a count that
            // stands still.
            state->accepted.store(i + 1);
        }
    });
}

bool BackgroundFlood::waitEndedOrStalled(Millis quiet, Millis bound) {
    // Starts below the lowest count, so the first poll of a running flood sees a change (-1 to 0
    // or more) and restarts the clock. From then on only an unchanged count lets `quiet` run out.
    int32_t last = -1;
    Clock::time_point stillSince = Clock::now();
    return waitUntil(
        [&] {
            if (done()) return true;
            int32_t now = accepted();
            if (now != last) {
                last = now;
                stillSince = Clock::now();
                return false;
            }
            return Clock::now() - stillSince >= quiet;
        },
        bound);
}

size_t requestBytes(AIBinder* binder, const Writer& write) {
    ParcelRef request;
    if (AIBinder_prepareTransaction(binder, request.slot()) != STATUS_OK) return 0;
    if (write && write(request.get()) != STATUS_OK) return 0;
    int32_t size = AParcel_getDataSize(request.get());
    return size > 0 ? static_cast<size_t>(size) : 0;
}

bool waitDelivered(AIBinder* probe, int32_t count, Millis bound, OnewayReport* report) {
    return waitUntil(
        [&] { return onewayReport(probe, report) == STATUS_OK && report->received >= count; },
        bound);
}

bool waitBlocked(AIBinder* probe, int32_t count, Millis bound) {
    return waitUntil(
        [&] {
            int32_t blocked = -1;
            // The match is exact: with more than `count` calls blocked, this goes on waiting.
            return blockedCount(probe, &blocked) == STATUS_OK && blocked == count;
        },
        bound);
}

size_t residentBytes(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    size_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return 0;
    // statm counts in pages: 25 resident pages of 4096 bytes give 102400.
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void FlowTest::SetUp() {
    ensureThreadPool();
    // Before any session starts: each side announces its limit, and grants credit by it.
    ABinderHost_setMaxFrameSize(kFlowFrameLimit);
    ABinderHost_setThreadPoolMaxThreadCount(servingThreads());
    ASSERT_FALSE(dir_.path().empty()) << "mkdtemp failed";
    std::string error;
    endpoint_ = ProbeEndpoint::create(kind(), dir_, servingThreads(), &error, kFlowFrameLimit);
    ASSERT_TRUE(endpoint_) << error;
    int fd = endpoint_->openRawSession();
    ASSERT_GE(fd, 0) << "cannot open a session";
    // Taken before the descriptor is handed over, so the test has one of its own to cut and close.
    cut_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(cut_, 0) << "dup: " << std::strerror(errno);
    binder_status_t status = ABinderHost_adoptSocket(fd, nullptr, root_.slot());
    ASSERT_EQ(status, STATUS_OK) << statusName(status);
    ASSERT_TRUE(root_);
    ASSERT_TRUE(AIBinder_associateClass(root_.get(), probeClass()));
}

void FlowTest::TearDown() {
    root_.reset();
    if (cut_ >= 0) close(cut_);
    // TearDown also runs after a failed assertion in SetUp, when there may be no endpoint yet.
    if (endpoint_) {
        EXPECT_TRUE(endpoint_->finish());
    }
    endpoint_.reset();
    ABinderHost_setMaxFrameSize(kDefaultFrameLimit);
    ABinderHost_setThreadPoolMaxThreadCount(kTestPoolThreads);
}

void FlowTest::cutSession() {
    // shutdown acts on the socket itself, whichever descriptor it is called through; close would
    // only drop this duplicate.
    if (cut_ >= 0) shutdown(cut_, SHUT_RDWR);
}

BinderRef FlowTest::connectAgain() {
    BinderRef other;
    if (endpoint_->connect(&other) != STATUS_OK) return BinderRef();
    return other;
}

}  // namespace transport_test
