// Shared-memory lanes under true concurrency: two threads over one mapping (which the thread
// sanitizer can check), two processes over one memfd passed with SCM_RIGHTS, a peer that dies
// while the other side polls or sleeps, and a peer that scribbles over the whole region.
//
// Children are made by fork() while this process has one thread, map the region themselves
// (the parent's mapping is not inherited), end by _exit, and are killed by their pid if they
// outlive their bound.
#include "lane_region.h"
#include "lane_ring.h"
#include "lane_wait.h"
#include "support/fd_passing.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace binder_host {
namespace {

constexpr size_t kRing = kLaneMinRingBytes;
constexpr uint64_t kSecond = 1000000;
// Generous: sanitizers and emulators run these too.
constexpr uint64_t kBound = 30 * kSecond;

uint64_t in(uint64_t micros) { return monotonicMicros() + micros; }

// Frame i of a stream: its size goes through every length up to 1500 bytes (so frames wrap
// the 4 KiB ring at every offset), its bytes are derived from i.
size_t frameSize(uint64_t i) { return static_cast<size_t>((i * 37) % 1501); }
uint8_t frameByte(uint64_t i, size_t at) { return static_cast<uint8_t>(i * 131 + at * 7 + 1); }
std::vector<uint8_t> frameFor(uint64_t i) {
    std::vector<uint8_t> v(frameSize(i));
    for (size_t k = 0; k < v.size(); ++k) v[k] = frameByte(i, k);
    return v;
}
bool isFrame(const std::vector<uint8_t>& v, uint64_t i) {
    if (v.size() != frameSize(i)) return false;
    for (size_t k = 0; k < v.size(); ++k) {
        if (v[k] != frameByte(i, k)) return false;
    }
    return true;
}

// ---- Descriptors over a socket ----

using zvsr_support::receiveFd;
using zvsr_support::sendFd;

// Marks the region dead when the socket hangs up, as the session's reader will.
class HangupWatch {
public:
    HangupWatch(int socket, LaneRegion* region)
        : thread_([this, socket, region] {
              while (!stop_.load()) {
                  pollfd p{socket, POLLIN, 0};
                  if (poll(&p, 1, 20) > 0) {
                      char byte;
                      if ((p.revents & (POLLHUP | POLLERR)) != 0 || read(socket, &byte, 1) <= 0) {
                          region->markDead();
                          return;
                      }
                  }
              }
          }) {}
    ~HangupWatch() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A forked peer process and the socket to it.
class Peer {
public:
    // Runs `body(socket)` in a child; its return value is the child's exit code.
    template <class Body>
    explicit Peer(Body body) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(fds[0]);
            _exit(body(fds[1]));
        }
        close(fds[1]);
        socket_ = fds[0];
    }
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (socket_ >= 0) close(socket_);
    }
    bool started() const { return pid_ > 0 && socket_ >= 0; }
    int socket() const { return socket_; }
    void kill9() { kill(pid_, SIGKILL); }
    // The child's exit code within 10 s, or -1 (and it is killed).
    int join() {
        for (int i = 0; i < 1000 && pid_ > 0; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int socket_ = -1;
};

// The child's side: receives the region's descriptor and maps it; null on failure.
std::unique_ptr<LaneRegion> receiveRegion(int socket) {
    const int fd = receiveFd(socket);
    if (fd < 0) return nullptr;
    std::unique_ptr<LaneRegion> region;
    const LaneRegionError error = LaneRegion::mapPeer(fd, &region);
    close(fd);
    return error == LaneRegionError::kOk ? std::move(region) : nullptr;
}

// ---- Two threads ----

struct Polling {
    const char* name;
    uint32_t slots;
};
const Polling kPolling[] = {{"polling", 2}, {"sleeping", 0}};

class LaneStressTest : public testing::TestWithParam<Polling> {};

TEST_P(LaneStressTest, TwoThreadsDeliverInOrderThroughWraparoundAndAFullRing) {
    PollBudget budget(GetParam().slots);
    std::unique_ptr<LaneRegion> region;
    ASSERT_EQ(LaneRegion::create(kRing, &region), LaneRegionError::kOk);
    // One mapping for both threads, so that the sanitizer sees every byte's ordering.
    LaneRingWriter writer(region->outgoing(), region->deadFlag(), &budget);
    LaneRingReader reader(region->outgoing(), region->deadFlag(), SharedLaneAccess(), &budget);
    constexpr uint64_t kFrames = 20000;
    std::atomic<uint64_t> fullRing{0};

    std::thread sender([&] {
        for (uint64_t i = 0; i < kFrames; ++i) {
            const auto frame = frameFor(i);
            // Sequences leave gaps, as frames sent on the socket will.
            const uint64_t sequence = 2 * i + 1;
            LaneResult result = writer.tryWrite(frame.data(), frame.size(), sequence);
            if (result == LaneResult::kEmpty) {
                fullRing.fetch_add(1, std::memory_order_relaxed);
                result = writer.write(frame.data(), frame.size(), sequence, in(kBound));
            }
            if (result != LaneResult::kOk) {
                ADD_FAILURE() << "frame " << i << ": " << laneResultName(result);
                region->markDead();
                return;
            }
        }
    });
    std::vector<uint8_t> out;
    for (uint64_t i = 0; i < kFrames; ++i) {
        uint64_t sequence = 0;
        const LaneResult result = reader.read(&out, &sequence, in(kBound));
        ASSERT_EQ(result, LaneResult::kOk) << "frame " << i << ": " << laneResultName(result);
        ASSERT_EQ(sequence, 2 * i + 1);
        ASSERT_TRUE(isFrame(out, i)) << "frame " << i;
        // Now and then the reader falls behind, so the ring fills up.
        if (i % 1000 == 999) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sender.join();
    uint64_t sequence = 0;
    EXPECT_EQ(reader.tryRead(&out, &sequence), LaneResult::kEmpty);
    EXPECT_GT(fullRing.load(), 0u);
}

// ---- Two processes ----

// The child echoes every frame back with each byte plus one, until an empty frame.
int echoPeer(int socket) {
    std::unique_ptr<LaneRegion> region = receiveRegion(socket);
    if (region == nullptr) return 2;
    HangupWatch watch(socket, region.get());
    LaneRingReader reader(region->incoming(), region->deadFlag());
    LaneRingWriter writer(region->outgoing(), region->deadFlag());
    std::vector<uint8_t> frame;
    for (;;) {
        uint64_t sequence = 0;
        if (reader.read(&frame, &sequence, in(kBound)) != LaneResult::kOk) return 3;
        if (frame.empty()) return 0;
        for (uint8_t& b : frame) ++b;
        if (writer.write(frame.data(), frame.size(), sequence, in(kBound)) != LaneResult::kOk) {
            return 4;
        }
    }
}

TEST_P(LaneStressTest, TwoProcessesEchoInOrderOverOneMemfd) {
    PollBudget budget(GetParam().slots);
    std::unique_ptr<LaneRegion> region;
    ASSERT_EQ(LaneRegion::create(kRing, &region), LaneRegionError::kOk);
    Peer peer(echoPeer);
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(sendFd(peer.socket(), region->fd()));
    // A child that fails ends the waits here at once; echoes already in the ring stay readable.
    HangupWatch watch(peer.socket(), region.get());

    // Frame 0 is the empty one that ends the child, so the stream starts at 1.
    constexpr uint64_t kFrames = 5000;
    LaneRingWriter writer(region->outgoing(), region->deadFlag(), &budget);
    LaneRingReader reader(region->incoming(), region->deadFlag(), SharedLaneAccess(), &budget);
    std::thread sender([&] {
        for (uint64_t i = 1; i <= kFrames; ++i) {
            std::vector<uint8_t> frame = frameFor(i);
            if (frame.empty()) frame.push_back(0);  // empty ends the echo
            const LaneResult result = writer.write(frame.data(), frame.size(), i, in(kBound));
            if (result != LaneResult::kOk) {
                ADD_FAILURE() << "frame " << i << ": " << laneResultName(result);
                return;
            }
        }
        EXPECT_EQ(writer.write(nullptr, 0, kFrames + 1, in(kBound)), LaneResult::kOk);
    });
    std::vector<uint8_t> out;
    for (uint64_t i = 1; i <= kFrames; ++i) {
        uint64_t sequence = 0;
        const LaneResult result = reader.read(&out, &sequence, in(kBound));
        if (result != LaneResult::kOk) {
            ADD_FAILURE() << "echo " << i << ": " << laneResultName(result);
            break;
        }
        ASSERT_EQ(sequence, i);
        std::vector<uint8_t> expected = frameFor(i);
        if (expected.empty()) expected.push_back(0);
        for (uint8_t& b : expected) ++b;
        ASSERT_EQ(out, expected) << "echo " << i;
    }
    sender.join();
    EXPECT_EQ(peer.join(), 0);
}

INSTANTIATE_TEST_SUITE_P(Lanes, LaneStressTest, testing::ValuesIn(kPolling),
                         [](const testing::TestParamInfo<Polling>& info) {
                             return std::string(info.param.name);
                         });

// ---- Peer death ----

struct DeathCase {
    const char* name;
    bool writer;    // waits for room in a full ring, else for data
    bool polling;   // caught while it polls (a fixed 10 s poll), else while it sleeps
};

class LaneDeathTest : public testing::TestWithParam<DeathCase> {};

// The child maps the region, says so, and waits to be killed.
int idlePeer(int socket) {
    std::unique_ptr<LaneRegion> region = receiveRegion(socket);
    const char ready = region != nullptr ? 'y' : 'n';
    if (write(socket, &ready, 1) != 1) return 2;
    for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}

TEST_P(LaneDeathTest, PeerDeathWakesTheWaiterWithinTwoSeconds) {
    const DeathCase& c = GetParam();
    PollBudget budget(c.polling ? 1 : 0);
    std::unique_ptr<LaneRegion> region;
    ASSERT_EQ(LaneRegion::create(kRing, &region), LaneRegionError::kOk);
    Peer peer(idlePeer);
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(sendFd(peer.socket(), region->fd()));
    char ready = 0;
    ASSERT_EQ(read(peer.socket(), &ready, 1), 1);
    ASSERT_EQ(ready, 'y');

    LaneRingWriter writer(region->outgoing(), region->deadFlag(), &budget);
    LaneRingReader reader(region->incoming(), region->deadFlag(), SharedLaneAccess(), &budget);
    LaneWaiter& waiter = c.writer ? writer.waiter() : reader.waiter();
    if (c.polling) waiter.setFixedSpin(static_cast<uint32_t>(10 * kSecond));
    std::vector<uint8_t> frame(1000, 1);
    uint64_t sequence = 1;
    if (c.writer) {
        while (writer.tryWrite(frame.data(), frame.size(), sequence) == LaneResult::kOk) ++sequence;
    }

    HangupWatch watch(peer.socket(), region.get());
    std::atomic<uint64_t> killedAt{0};
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        killedAt.store(monotonicMicros());
        peer.kill9();
    });
    const LaneResult result =
        c.writer ? writer.write(frame.data(), frame.size(), sequence, in(kBound))
                 : reader.read(&frame, &sequence, in(kBound));
    const uint64_t woke = monotonicMicros();
    killer.join();
    EXPECT_EQ(result, LaneResult::kDead) << laneResultName(result);
    EXPECT_LT(woke - killedAt.load(), 2 * kSecond);
    EXPECT_EQ(waiter.lastWaitPolled(), c.polling);
}

const DeathCase kDeaths[] = {
    {"ReaderPolling", false, true},
    {"ReaderSleeping", false, false},
    {"WriterPolling", true, true},
    {"WriterSleeping", true, false},
};
INSTANTIATE_TEST_SUITE_P(Lanes, LaneDeathTest, testing::ValuesIn(kDeaths),
                         [](const testing::TestParamInfo<DeathCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- A scribbling peer ----

// The child writes random bytes over the whole region, indices and futex words included,
// for the time it is given, and bumps the futex words so that sleepers wake to the garbage.
int scribblingPeer(int socket) {
    std::unique_ptr<LaneRegion> region = receiveRegion(socket);
    if (region == nullptr) return 2;
    const char ready = 'y';
    if (write(socket, &ready, 1) != 1) return 2;
    std::mt19937_64 random(42);
    volatile uint8_t* base = region->base();
    const size_t bytes = region->regionBytes();
    const uint64_t end = in(300000);
    while (monotonicMicros() < end) {
        const size_t at = random() % bytes;
        const size_t run = 1 + random() % 16;
        for (size_t k = 0; k < run && at + k < bytes; ++k) base[at + k] = static_cast<uint8_t>(random());
        if (random() % 64 == 0) {
            for (int ring = 0; ring < 2; ++ring) {
                LaneRingControl* control = region->view(ring).control;
                control->dataSeq.fetch_add(1);
                control->spaceSeq.fetch_add(1);
                futexWakeAllShared(&control->dataSeq);
                futexWakeAllShared(&control->spaceSeq);
            }
        }
    }
    return 0;
}

TEST(LaneScribbleTest, ScribblingPeerGivesOnlyBoundedFramesOrCorruption) {
    std::unique_ptr<LaneRegion> region;
    ASSERT_EQ(LaneRegion::create(kRing, &region), LaneRegionError::kOk);
    Peer peer(scribblingPeer);
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(sendFd(peer.socket(), region->fd()));
    char ready = 0;
    ASSERT_EQ(read(peer.socket(), &ready, 1), 1);

    PollBudget budget(1);
    std::vector<uint8_t> out;
    uint64_t sequence = 0;
    bool sawCorrupt = false;
    const uint64_t end = in(400000);
    // Fresh readers and writers over and over, since each goes corrupt for good.
    for (int round = 0; monotonicMicros() < end && round < 100000; ++round) {
        LaneRingReader reader(region->incoming(), region->deadFlag(), SharedLaneAccess(), &budget);
        LaneRingWriter writer(region->outgoing(), region->deadFlag(), &budget);
        for (int k = 0; k < 64; ++k) {
            uint64_t last = reader.lastSequence();
            const LaneResult r = reader.read(&out, &sequence, in(200));
            ASSERT_TRUE(r == LaneResult::kOk || r == LaneResult::kTimedOut ||
                        r == LaneResult::kCorrupt)
                << laneResultName(r);
            if (r == LaneResult::kOk) {
                ASSERT_LE(out.size(), region->incoming().maxPayload());
                ASSERT_GT(sequence, last);
            }
            if (r == LaneResult::kCorrupt) {
                sawCorrupt = true;
                ASSERT_EQ(reader.tryRead(&out, &sequence), LaneResult::kCorrupt);
                break;
            }
            const uint8_t payload[8] = {};
            const LaneResult w = writer.write(payload, sizeof(payload), k + 1, in(200));
            ASSERT_TRUE(w == LaneResult::kOk || w == LaneResult::kTimedOut ||
                        w == LaneResult::kCorrupt)
                << laneResultName(w);
        }
    }
    EXPECT_TRUE(sawCorrupt);
    EXPECT_EQ(peer.join(), 0);
}

}  // namespace
}  // namespace binder_host
