// Sessions on shared-memory lanes: whether two-way calls move onto lanes, frames of every size
// across them (the ring's end, the ring frame's limit, frames that go on the socket), a dump's
// descriptor, concurrent callers, calls that time out, the lane modes, a peer that dies while a
// caller waits on a lane, and fork() while lanes are open.
//
// A lane shows in a process's /proc/<pid>/maps as its memfd ("binder-host-lane"): the side that
// accepted a connection creates and maps it, the side that opened it maps it too. That is how
// these tests tell a call that went over a lane from one that stayed on its socket.
#include <binder_host/binder_host.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_child.h"
#include "support/launcher.h"
#include "transport_harness.h"
#include "transport_probe.h"

namespace transport_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A ring frame's largest payload: the 32 KiB ring less its 16-byte frame header. A session
// frame of more bytes than this goes on the socket, announced in the ring.
constexpr size_t kRingFrameBytes = (size_t{32} << 10) - 16;
// The lanes a session offers on the connections its peer opens.
constexpr int kMaxLanesPerSession = 4;

// The lane mappings of a process, as its memory map shows them.
int laneMappings(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("binder-host-lane") != std::string::npos) ++count;
    }
    return count;
}

// The lane mappings of `pid` once they stop changing: a session's first connection moves
// onto its lane a moment after the hellos, on a thread of its own (the same count twice,
// 100 ms apart; at most 3 s).
int settledLaneMappings(pid_t pid) {
    int last = laneMappings(pid);
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int now = laneMappings(pid);
        if (now == last) return now;
        last = now;
    }
    return last;
}

// What this run's environment asks of both processes (the peer inherits it).
bool lanesOfferedByEnvironment() {
    const char* value = std::getenv("BINDER_HOST_LANE");
    return value == nullptr || std::strcmp(value, "off") != 0;
}

int32_t laneModeOfEnvironment() {
    const char* value = std::getenv("BINDER_HOST_LANE");
    if (value != nullptr && std::strcmp(value, "off") == 0) return ABINDER_HOST_LANE_OFF;
    if (value != nullptr && std::strcmp(value, "nopoll") == 0) return ABINDER_HOST_LANE_NO_POLL;
    return ABINDER_HOST_LANE_ON;
}

// Bytes of a call's argument that differ by call and by position, so that a frame put
// together from the wrong places of a ring does not pass.
std::vector<uint8_t> pattern(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> out(bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

// An echo of `bytes` bytes whose reply must be the request, byte for byte.
::testing::AssertionResult echoChecked(AIBinder* probe, size_t bytes, uint32_t seed) {
    const std::vector<uint8_t> sent = pattern(bytes, seed);
    std::vector<uint8_t> back;
    binder_status_t status = echo(probe, sent, &back);
    if (status != STATUS_OK) {
        return ::testing::AssertionFailure()
               << "echo of " << bytes << " bytes: " << statusName(status);
    }
    if (back != sent) {
        size_t at = 0;
        while (at < back.size() && at < sent.size() && back[at] == sent[at]) ++at;
        return ::testing::AssertionFailure() << "echo of " << bytes << " bytes came back as "
                                             << back.size() << " bytes, first difference at " << at;
    }
    return ::testing::AssertionSuccess();
}

// Runs `body` on a thread of its own, so that it borrows a connection (and a lane) of its own.
template <class Body>
void onNewThread(Body body) {
    std::thread thread(body);
    thread.join();
}

// A probe service and one session to it, like TransportTest, and the lanes the session adds.
class LaneTest : public TransportTest {
  protected:
    void SetUp() override {
        ensureThreadPool();
        ASSERT_FALSE(dir_.path().empty()) << "no temporary folder";
        std::string error;
        endpoint_ = ProbeEndpoint::create(kind(), dir_, kTestPoolThreads, &error);
        ASSERT_TRUE(endpoint_) << error;
        // The peer also serves the harness's own session: its lanes are not this session's.
        baseline_ = settledLaneMappings(endpoint_->servicePid());
        binder_status_t status = endpoint_->connect(&root_);
        ASSERT_EQ(status, STATUS_OK) << statusName(status);
        ASSERT_TRUE(root_);
    }

    // The lane mappings this session added in the probe's process: one a lane for a peer
    // process, two for a socketpair, whose ends both are this process's.
    int serviceLanes() const { return laneMappings(endpoint_->servicePid()) - baseline_; }
    int perLane() const { return kind() == TransportKind::kSocketpair ? 2 : 1; }
    // Waits for the service's lane mappings to come to `wanted` (the first connection's lane
    // follows the hellos on a thread of their own).
    bool serviceLanesReach(int wanted) const {
        return waitUntil([&] { return serviceLanes() == wanted; }, Millis(2000) + kTimingSlack);
    }

    int baseline_ = 0;
};

// The check that the default runs really use lanes: a two-way call maps one in both
// processes when the mode offers them, and none at all when it is off.
TEST_P(LaneTest, TwoWayCallsMoveOntoALaneOnlyWhenBothOfferOne) {
    ASSERT_TRUE(echoChecked(root_.get(), 64, 1));
    if (!lanesOfferedByEnvironment()) {
        EXPECT_EQ(laneMappings(getpid()), 0);
        EXPECT_EQ(serviceLanes(), 0);
        return;
    }
    EXPECT_GE(laneMappings(getpid()), 1) << "no lane mapped here after a two-way call";
    EXPECT_TRUE(serviceLanesReach(2 * perLane()))
            << serviceLanes() << ": two lanes, for the first connection and for this thread's";
    // The thread keeps its connection, and its lane, for its later calls.
    for (uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(echoChecked(root_.get(), 100 + i, i));
    EXPECT_EQ(serviceLanes(), 2 * perLane());
}

// The first connection moves onto a lane of its own after the hellos, and carries oneway
// calls, in order, with the doorbells that wake its reader.
TEST_P(LaneTest, TheFirstConnectionMovesOntoALaneAndCarriesOnewayCallsInOrder) {
    if (!lanesOfferedByEnvironment()) {
        EXPECT_EQ(serviceLanes(), 0);
        return;
    }
    // The first connection's lane and the one of the connection that the harness's
    // association of the root (a two-way call) opened.
    EXPECT_TRUE(serviceLanesReach(2 * perLane())) << serviceLanes() << " lane mappings";
    constexpr int32_t kCalls = 3000;
    for (int32_t seq = 0; seq < kCalls; ++seq) {
        binder_status_t status = STATUS_WOULD_BLOCK;
        // A burst may use up the credit: sent again once some comes back.
        for (int attempt = 0; attempt < 2000 && (status = onewaySeq(root_.get(), seq)) == STATUS_WOULD_BLOCK;
             ++attempt) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_EQ(status, STATUS_OK) << "oneway call " << seq << ": " << statusName(status);
        // Pauses now and then let the peer's reader fall asleep and be rung awake.
        if (seq % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    OnewayReport report{};
    ASSERT_TRUE(waitUntil([&] { return onewayReport(root_.get(), &report) == STATUS_OK && report.received == kCalls; },
                          Millis(5000) + kTimingSlack))
            << report.received << " of " << kCalls << " oneway calls arrived";
    EXPECT_EQ(report.outOfOrder, 0);
}

TEST_P(LaneTest, ConcurrentCallersGetLanesUpToTheSessionsCap) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                if (!echoChecked(root_.get(), 256 + static_cast<size_t>(t * 997 + i * 131) % 9000,
                                 static_cast<uint32_t>(t * 1000 + i))) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    const int lanes = serviceLanes();
    EXPECT_LE(lanes, (kMaxLanesPerSession + 1) * perLane()) << "the first connection's and the cap's";
    if (lanesOfferedByEnvironment()) {
        EXPECT_GE(lanes, perLane());
    }
}

// More threads calling back to back than the session has lanes: those that find every lane
// busy wait for one to be handed over, and every thread must still get its calls through, its
// replies whole, in a bounded time.
TEST_P(LaneTest, ThreadsBeyondTheLanesTakeTurnsOnThem) {
    constexpr int kThreads = 3 * kMaxLanesPerSession;
    constexpr int kCalls = 400;
    std::atomic<int> failures{0};
    std::vector<int> done(kThreads, 0);
    const steady_clock::time_point start = steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                if (!echoChecked(root_.get(), 32 + static_cast<size_t>(t * 31 + i) % 600,
                                 static_cast<uint32_t>(t * 10000 + i))) {
                    ++failures;
                    return;
                }
                ++done[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(done[t], kCalls) << "thread " << t;
    EXPECT_LT(steady_clock::now() - start, milliseconds(5000) + kTimingSlack);
}

// A call made while every lane is held by a call that blocks in the peer goes on at once (on
// a socket): nobody waits for a lane that no call passes through.
TEST_P(LaneTest, ACallDoesNotWaitForLanesHeldByBlockedCalls) {
    std::vector<std::thread> blockers;
    std::atomic<int> releasedCalls{0};
    for (int t = 0; t < kMaxLanesPerSession; ++t) {
        blockers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                if (!echoChecked(root_.get(), 64, static_cast<uint32_t>(t * 100 + i))) return;
            }
            int32_t released = 0;
            if (callInt(root_.get(), kBlock, 10000, &released) == STATUS_OK && released == 1)
                ++releasedCalls;
        });
    }
    int32_t blocked = -1;
    const bool allBlocked = waitUntil(
        [&] { return blockedCount(root_.get(), &blocked) == STATUS_OK && blocked == kMaxLanesPerSession; },
        Millis(2000) + kTimingSlack);
    steady_clock::time_point start = steady_clock::now();
    bool echoed = false;
    onNewThread([&] { echoed = echoChecked(root_.get(), 64, 7); });
    const auto took = steady_clock::now() - start;
    EXPECT_EQ(callNoArgs(root_.get(), kRelease), STATUS_OK);
    for (std::thread& blocker : blockers) blocker.join();
    EXPECT_TRUE(allBlocked);
    EXPECT_TRUE(echoed);
    EXPECT_LT(took, kTimingSlack) << "the call waited for the blocked calls";
    EXPECT_EQ(releasedCalls.load(), kMaxLanesPerSession);
}

// Frames of either side larger than a ring frame go on the socket, announced in the ring;
// those around the limit go either way. Echoes carry the size both ways, kReplySize only back.
TEST_P(LaneTest, FramesOfEverySizeArriveWholeAndInOrder) {
    const size_t sizes[] = {0,
                            1,
                            kRingFrameBytes - 200,
                            kRingFrameBytes - 100,
                            kRingFrameBytes - 60,
                            kRingFrameBytes - 40,
                            kRingFrameBytes,
                            kRingFrameBytes + 16,
                            size_t{40} << 10,
                            size_t{200} << 10,
                            7,
                            size_t{200} << 10,
                            size_t{200} << 10,
                            33,
                            size_t{40} << 10};
    onNewThread([&] {
        uint32_t seed = 0;
        for (size_t bytes : sizes) {
            SCOPED_TRACE("echo of " + std::to_string(bytes) + " bytes");
            ASSERT_TRUE(echoChecked(root_.get(), bytes, ++seed));
            // Then the same size as a reply to a small request, and a small call right after.
            ParcelRef reply;
            binder_status_t status = call(
                root_.get(), kReplySize,
                [&](AParcel* in) { return AParcel_writeInt32(in, static_cast<int32_t>(bytes)); },
                &reply);
            ASSERT_EQ(status, STATUS_OK) << statusName(status);
            std::vector<uint8_t> back;
            ASSERT_EQ(readBytes(reply.get(), &back), STATUS_OK);
            ASSERT_EQ(back, std::vector<uint8_t>(bytes, 0x5a));
            ASSERT_TRUE(echoChecked(root_.get(), 24, ++seed));
        }
        if (lanesOfferedByEnvironment()) {
            EXPECT_GE(laneMappings(getpid()), 1);
        }
    });
}

// Every size byte by byte across the ring frame's limit: whatever the frame and parcel headers
// add, some frames fill the ring exactly (they need all of it free), and the next size goes on
// the socket.
TEST_P(LaneTest, FramesAtTheRingFramesLimitByteByByte) {
    onNewThread([&] {
        for (size_t bytes = kRingFrameBytes - 160; bytes <= kRingFrameBytes + 8; ++bytes) {
            ASSERT_TRUE(echoChecked(root_.get(), bytes, static_cast<uint32_t>(bytes)));
        }
    });
}

// Many mid-size calls: the frames of each ring run over its end again and again, at every
// offset; sizes near the ring frame's limit need the whole ring free.
TEST_P(LaneTest, FramesThatWrapAroundTheRingsEndKeepTheirBytes) {
    constexpr uint32_t kCalls = 400;
    const auto bound = steady_clock::now() + std::chrono::seconds(60);
    onNewThread([&] {
        for (uint32_t i = 0; i < kCalls && steady_clock::now() < bound; ++i) {
            // 4 KiB .. 20 KiB in uneven steps, and every 16th call just below the ring frame's
            // limit (the parcel's own bytes take the rest).
            size_t bytes = (i % 16 == 15) ? kRingFrameBytes - 96 : 4096 + (i * 3989) % 16384;
            ASSERT_TRUE(echoChecked(root_.get(), bytes, i)) << "call " << i;
        }
        EXPECT_LT(steady_clock::now(), bound) << "the calls did not finish in time";
    });
}

// Nested calls go back and forth on one lane: each side's frames wait in its ring while the
// other runs the request it nested.
TEST_P(LaneTest, DeeplyNestedCallsRunOnTheLane) {
    BinderRef local = makeProbe();
    onNewThread([&] {
        for (int32_t depth : {1, 9, 40}) {
            int32_t reached = -1;
            const binder_status_t status = nest(root_.get(), local.get(), depth, &reached);
            ASSERT_EQ(status, STATUS_OK) << statusName(status);
            EXPECT_EQ(reached, depth);
            ASSERT_TRUE(echoChecked(root_.get(), 5000, static_cast<uint32_t>(depth)));
        }
    });
}

// A dump's descriptor cannot go in the ring: its frame goes on the socket, announced there,
// between frames in the ring before and after it.
TEST_P(LaneTest, DumpsWithTheirDescriptorKeepTheirPlaceBetweenLaneFrames) {
    onNewThread([&] {
        for (uint32_t round = 0; round < 5; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            ASSERT_TRUE(echoChecked(root_.get(), 3000 + round, round));
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            const std::string arg = "round" + std::to_string(round);
            const char* args[] = {"a", arg.c_str()};
            binder_status_t status = AIBinder_dump(root_.get(), fds[1], args, 2);
            close(fds[1]);
            std::string text;
            char buffer[256];
            for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;)
                text.append(buffer, static_cast<size_t>(n));
            close(fds[0]);
            ASSERT_EQ(status, STATUS_OK) << statusName(status);
            EXPECT_EQ(text, "dump a " + arg + "\n");
            ASSERT_TRUE(echoChecked(root_.get(), size_t{40} << 10, round + 100));
        }
    });
}

// A call that times out retires its connection and the lane on it: the session's room for
// lanes comes back, so calls after more timeouts than the cap still get lanes.
TEST_P(LaneTest, TimedOutCallsGiveTheirLanesBack) {
    constexpr int kTimeouts = kMaxLanesPerSession + 2;
    for (int i = 0; i < kTimeouts; ++i) {
        SCOPED_TRACE("timeout " + std::to_string(i));
        onNewThread([&] {
            ASSERT_TRUE(echoChecked(root_.get(), 128, static_cast<uint32_t>(i)));
            const int64_t before = ABinderHost_setThreadCallTimeout(100);
            int32_t released = -1;
            binder_status_t status = callInt(root_.get(), kBlock, 400, &released);
            ABinderHost_setThreadCallTimeout(before);
            EXPECT_EQ(status, STATUS_TIMED_OUT) << statusName(status);
        });
        int32_t blocked = -1;
        ASSERT_TRUE(waitUntil(
            [&] { return blockedCount(root_.get(), &blocked) == STATUS_OK && blocked == 0; },
            Millis(2000) + kTimingSlack));
    }
    // Now as many connections at once as the session has lanes: each must get one. (The main
    // thread's calls above hold one; three callers block in the peer.)
    std::vector<std::thread> blockers;
    std::atomic<int> releasedCalls{0};
    for (int t = 0; t < kMaxLanesPerSession - 1; ++t) {
        blockers.emplace_back([&] {
            int32_t released = 0;
            if (callInt(root_.get(), kBlock, 5000, &released) == STATUS_OK && released == 1)
                ++releasedCalls;
        });
    }
    int32_t blocked = -1;
    const bool allBlocked = waitUntil(
        [&] {
            return blockedCount(root_.get(), &blocked) == STATUS_OK &&
                   blocked == kMaxLanesPerSession - 1;
        },
        Millis(2000) + kTimingSlack);
    const int wanted = lanesOfferedByEnvironment() ? (kMaxLanesPerSession + 1) * perLane() : 0;
    const bool lanesBack = serviceLanesReach(wanted);
    EXPECT_EQ(callNoArgs(root_.get(), kRelease), STATUS_OK);
    for (std::thread& blocker : blockers) blocker.join();
    EXPECT_TRUE(allBlocked);
    EXPECT_EQ(releasedCalls.load(), kMaxLanesPerSession - 1);
    EXPECT_TRUE(lanesBack) << "with " << kMaxLanesPerSession << " connections busy after "
                           << kTimeouts << " retired ones, " << serviceLanes()
                           << " lane mappings instead of " << wanted;
}

// fork() while lanes are open: the child, which has none of the parent's lane mappings,
// starts a session of its own and calls over it; the parent's lanes go on working.
TEST_P(LaneTest, ForkWhileLanesAreOpen) {
    // The child allocates and starts threads: the sanitizers' allocators are not fork-safe (a
    // child deadlocks on an allocator lock that a parent thread held at the fork).
    if (kThreadSanitizer || kAddressSanitizer)
        GTEST_SKIP() << "the sanitizers' allocators are not fork-safe";
    // User-mode emulation fails a forked child that starts threads, and ignores MADV_DONTFORK.
    if (zvsr_support::underLauncher()) GTEST_SKIP() << "the emulator cannot fork a process with threads";
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<uint32_t> calls{0};
    // A caller that keeps its lane busy while the parent forks.
    std::thread busy([&] {
        for (uint32_t i = 0; i < 100000 && !stop.load(); ++i) {
            if (!echoChecked(root_.get(), 1000 + (i * 577) % 30000, i)) ++failures;
            ++calls;
        }
    });
    ASSERT_TRUE(echoChecked(root_.get(), 512, 1));
    ASSERT_TRUE(waitUntil([&] { return calls.load() >= 5; }, Millis(2000) + kTimingSlack));
    const int parentLanes = laneMappings(getpid());

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ProbeEndpoint* endpoint = endpoint_.get();
        const bool viaPeer = kind() == TransportKind::kPeerProcess;
        zvsr_test::ChildEnd end = zvsr_test::runInChild(
            [endpoint, viaPeer] {
                if (laneMappings(getpid()) != 0) return 2;  // the parent's lanes came along
                ABinderHost_startThreadPool();
                // A session of the child's own: to the peer process, or over a socketpair to a
                // probe of its own.
                BinderRef root;
                BinderRef local;
                binder_status_t status;
                if (viaPeer) {
                    status = endpoint->connect(&root);
                } else {
                    local = makeProbe();
                    status = ABinderHost_socketpair(local.get(), root.slot());
                    if (status == STATUS_OK && !AIBinder_associateClass(root.get(), probeClass()))
                        return 3;
                }
                if (status != STATUS_OK) return 4;
                for (uint32_t i = 0; i < 20; ++i) {
                    if (!echoChecked(root.get(), 100 + i * 2000, i)) return 5;
                }
                if (lanesOfferedByEnvironment() && laneMappings(getpid()) == 0) return 6;
                return 0;
            },
            milliseconds(10000));
        EXPECT_TRUE(end.exitedWith(0)) << "timed out " << end.timedOut << ", exit " << end.exitCode
                                       << ", signal " << end.signal;
        const uint32_t before = calls.load();
        ASSERT_TRUE(
            echoChecked(root_.get(), size_t{40} << 10, 1000 + static_cast<uint32_t>(round)));
        EXPECT_TRUE(
            waitUntil([&] { return calls.load() >= before + 3; }, Millis(2000) + kTimingSlack))
            << "the busy caller stopped after the fork";
    }
    stop.store(true);
    busy.join();
    EXPECT_EQ(failures.load(), 0);
    // (The two callers may come to share one connection, or use two: more lanes is fine.)
    EXPECT_GE(laneMappings(getpid()), parentLanes) << "the parent lost lanes over the forks";
    if (lanesOfferedByEnvironment()) {
        EXPECT_GE(parentLanes, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, LaneTest, ::testing::ValuesIn(transportKinds()),
                         transportName);

// ---- Lane modes set by the program -------------------------------------------------------------

class LaneModeTest : public LaneTest {
  protected:
    void SetUp() override {}  // each case starts its session after setting the mode
    void TearDown() override {
        LaneTest::TearDown();
        ABinderHost_setLaneMode(laneModeOfEnvironment());
    }
    void start() { LaneTest::SetUp(); }
};

TEST_P(LaneModeTest, NoPollAndOffModesCarryEveryKindOfCall) {
    struct Case {
        int32_t mode;
        const char* name;
    };
    for (const Case& c :
         {Case{ABINDER_HOST_LANE_OFF, "off"}, Case{ABINDER_HOST_LANE_NO_POLL, "nopoll"},
          Case{ABINDER_HOST_LANE_ON, "on"}}) {
        SCOPED_TRACE(c.name);
        const int here = laneMappings(getpid());
        ASSERT_EQ(ABinderHost_setLaneMode(c.mode), STATUS_OK);
        start();
        if (HasFatalFailure()) return;
        onNewThread([&] {
            for (size_t bytes :
                 {size_t{16}, size_t{9000}, kRingFrameBytes - 64, size_t{200} << 10}) {
                ASSERT_TRUE(echoChecked(root_.get(), bytes, static_cast<uint32_t>(bytes)));
            }
            BinderRef local = makeProbe();
            int32_t reached = -1;
            ASSERT_EQ(nest(root_.get(), local.get(), 6, &reached), STATUS_OK);
        });
        // Off here is enough for none: this side's hello does not offer lanes. A peer process
        // offers them as the environment says; a socketpair's other end is this process.
        const bool lanes = c.mode != ABINDER_HOST_LANE_OFF &&
                           (kind() == TransportKind::kSocketpair || lanesOfferedByEnvironment());
        if (lanes) {
            EXPECT_GE(serviceLanes(), perLane());
        } else {
            EXPECT_LE(serviceLanes(), 0);
        }
        LaneTest::TearDown();
        root_.reset();
        // The session's lanes go with it, before the next case counts its own.
        EXPECT_TRUE(
            waitUntil([&] { return laneMappings(getpid()) == here; }, Millis(2000) + kTimingSlack))
            << laneMappings(getpid()) << " lane mappings left here after the session ended, "
            << here << " before";
    }
    EXPECT_EQ(ABinderHost_setLaneMode(99), STATUS_BAD_VALUE);
}

INSTANTIATE_TEST_SUITE_P(Transports, LaneModeTest, ::testing::ValuesIn(transportKinds()),
                         transportName);

// ---- A peer that dies while a caller waits on its lane ----------------------------------------

struct DeathCase {
    const char* name;
    // How the peer ends once the call runs there: its handler _exit()s (kExitProcess), or the
    // test kills it (kBlock runs meanwhile).
    enum How { kHandlerExits, kKilled, kStoppedThenKilled } how;
    // After the call has reached the handler: 0 while the caller may still poll, 200 once it
    // sleeps.
    int delayMs;
};

class LanePeerDeathTest : public ::testing::TestWithParam<DeathCase> {
  protected:
    void SetUp() override {
        ensureThreadPool();
        std::string error;
        endpoint_ =
            ProbeEndpoint::create(TransportKind::kPeerProcess, dir_, kTestPoolThreads, &error);
        ASSERT_TRUE(endpoint_) << error;
        baseline_ = settledLaneMappings(getpid());  // the harness's own session's
        ASSERT_EQ(endpoint_->connect(&root_), STATUS_OK);
    }
    void TearDown() override {
        root_.reset();
        if (!endpoint_) return;
        if (GetParam().how == DeathCase::kHandlerExits) {
            // It ended by itself, cleanly; finish() would take that for a crash.
            std::optional<int> exit = endpoint_->peer()->wait(Millis(2000) + kTimingSlack);
            EXPECT_TRUE(exit && *exit == 0)
                << (exit ? describeExit(*exit) : std::string("still running"));
        } else {
            if (endpoint_->peer()->running()) endpoint_->peer()->kill();
            EXPECT_TRUE(endpoint_->finish());
        }
        endpoint_.reset();
    }

    TempDir dir_;
    std::unique_ptr<ProbeEndpoint> endpoint_;
    BinderRef root_;
    int baseline_ = 0;
};

TEST_P(LanePeerDeathTest, TheWaitingCallEndsWithDeadObject) {
    const DeathCase& c = GetParam();
    constexpr Millis kBound(2000);
    // Shared with the caller's thread, which a hanging runtime would leave behind.
    struct Outcome {
        std::atomic<bool> done{false};
        binder_status_t status = STATUS_OK;
        steady_clock::time_point ended;
        bool onLane = false;
    };
    auto outcome = std::make_shared<Outcome>();
    BinderRef root = BinderRef::share(root_.get());
    std::thread caller([outcome, c, baseline = baseline_, root = std::move(root)] {
        // Moves this thread's connection onto its lane first.
        outcome->onLane = echoChecked(root.get(), 64, 1) && laneMappings(getpid()) > baseline;
        int32_t result = -1;
        outcome->status = c.how == DeathCase::kHandlerExits
                              ? callInt(root.get(), kExitProcess, c.delayMs, &result)
                              : callInt(root.get(), kBlock, 20000, &result);
        outcome->ended = steady_clock::now();
        outcome->done.store(true);
    });
    bool running = true;
    if (c.how != DeathCase::kHandlerExits) {
        int32_t blocked = 0;
        running = waitUntil(
            [&] { return blockedCount(root_.get(), &blocked) == STATUS_OK && blocked == 1; },
            Millis(2000) + kTimingSlack);
        if (running) {
            std::this_thread::sleep_for(milliseconds(c.delayMs));
            if (c.how == DeathCase::kStoppedThenKilled) {
                endpoint_->peer()->signal(SIGSTOP);
                std::this_thread::sleep_for(milliseconds(50));
            }
        }
    }
    const steady_clock::time_point killed = steady_clock::now();
    if (c.how == DeathCase::kHandlerExits) {
        running =
            endpoint_->peer()->wait(Millis(c.delayMs) + Millis(2000) + kTimingSlack).has_value();
    } else {
        endpoint_->peer()->kill();
    }
    if (!waitUntil([&] { return outcome->done.load(); }, kBound + kTimingSlack)) {
        caller.detach();
        FAIL() << "the call did not end within " << (kBound + kTimingSlack).count()
               << " ms of the peer's death";
    }
    caller.join();
    ASSERT_TRUE(running) << "the call never started in the peer, or the peer did not end";
    EXPECT_EQ(outcome->status, STATUS_DEAD_OBJECT) << statusName(outcome->status);
    EXPECT_LT(outcome->ended - killed, Millis(c.delayMs) + kBound + kTimingSlack);
    EXPECT_EQ(outcome->onLane, lanesOfferedByEnvironment());
    // And the session stays dead for later calls.
    std::vector<uint8_t> back;
    EXPECT_EQ(echo(root_.get(), {1, 2, 3}, &back), STATUS_DEAD_OBJECT);
}

// A oneway sender that waits for room on the first connection (its ring or its socket full:
// the peer is stopped and reads nothing) returns STATUS_DEAD_OBJECT once the peer is killed.
class LaneSenderDeathTest : public LanePeerDeathTest {};

TEST_P(LaneSenderDeathTest, AOnewaySenderWaitingForRoomEndsWhenThePeerDies) {
    constexpr Millis kBound(2000);
    struct Outcome {
        std::atomic<bool> done{false};
        std::atomic<int64_t> sent{0};
        binder_status_t status = STATUS_OK;
    };
    auto outcome = std::make_shared<Outcome>();
    endpoint_->peer()->signal(SIGSTOP);
    BinderRef root = BinderRef::share(root_.get());
    std::thread sender([outcome, root = std::move(root)] {
        const auto giveUp = steady_clock::now() + std::chrono::seconds(20);
        binder_status_t status = STATUS_OK;
        while (steady_clock::now() < giveUp) {
            status = onewaySeq(root.get(), static_cast<int32_t>(outcome->sent.load()));
            if (status == STATUS_OK) {
                ++outcome->sent;
            } else if (status == STATUS_WOULD_BLOCK) {
                std::this_thread::sleep_for(milliseconds(1));  // credit comes back later, or never
            } else {
                break;
            }
        }
        outcome->status = status;
        outcome->done.store(true);
    });
    // The sender fills what the stopped peer can take, then waits.
    int64_t last = -1;
    for (int i = 0; i < 100 && outcome->sent.load() != last; ++i) {
        last = outcome->sent.load();
        std::this_thread::sleep_for(milliseconds(50));
    }
    const bool stuck = !outcome->done.load() && outcome->sent.load() == last;
    endpoint_->peer()->kill();
    if (!waitUntil([&] { return outcome->done.load(); }, kBound + kTimingSlack)) {
        sender.detach();
        FAIL() << "the sender did not return within " << (kBound + kTimingSlack).count()
               << " ms of the peer's death, after " << outcome->sent.load() << " calls";
    }
    sender.join();
    EXPECT_TRUE(stuck) << "the sender never waited: " << outcome->sent.load() << " calls";
    EXPECT_EQ(outcome->status, STATUS_DEAD_OBJECT) << statusName(outcome->status);
}

// Only where the tests run against a peer process.
std::vector<DeathCase> deathCases() {
    const std::vector<TransportKind> kinds = transportKinds();
    if (std::find(kinds.begin(), kinds.end(), TransportKind::kPeerProcess) == kinds.end())
        return {};
    return {DeathCase{"HandlerExitsAtOnce", DeathCase::kHandlerExits, 0},
            DeathCase{"HandlerExitsWhileTheCallerSleeps", DeathCase::kHandlerExits, 200},
            DeathCase{"KilledAtOnce", DeathCase::kKilled, 0},
            DeathCase{"KilledWhileTheCallerSleeps", DeathCase::kKilled, 200},
            DeathCase{"StoppedThenKilled", DeathCase::kStoppedThenKilled, 0}};
}

INSTANTIATE_TEST_SUITE_P(Deaths, LanePeerDeathTest, ::testing::ValuesIn(deathCases()),
                         [](const ::testing::TestParamInfo<DeathCase>& info) {
                             return std::string(info.param.name);
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LanePeerDeathTest);

std::vector<DeathCase> senderDeathCases() {
    if (deathCases().empty()) return {};
    return {DeathCase{"KilledWhileStopped", DeathCase::kKilled, 0}};
}

INSTANTIATE_TEST_SUITE_P(Deaths, LaneSenderDeathTest, ::testing::ValuesIn(senderDeathCases()),
                         [](const ::testing::TestParamInfo<DeathCase>& info) {
                             return std::string(info.param.name);
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LaneSenderDeathTest);

}  // namespace
}  // namespace transport_test
