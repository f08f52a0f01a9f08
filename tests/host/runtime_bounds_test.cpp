// What one hostile or stopped peer can make a serving process hold: each bound at work against
// raw peers of an in-process server, and an ordinary client still served meanwhile.
#include "transport_harness.h"
#include "transport_probe.h"
#include "transport_wire.h"

#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/process_counts.h"

namespace transport_test {
namespace {

using zvsr_support::threadsOfThisProcess;

using zvsr_support::TempDir;

// Bounds the runtime is given here, short so that the tests are quick; the slack below only
// decides when a broken runtime is given up on.
constexpr uint32_t kShortMs = 300;
constexpr Millis kSlack{5000};


// The bounds the runtime reports hit, by code, through its event hook.
struct BoundsHit {
    static void hook(const ABinderHost_Event* event, void* cookie) {
        if (event->kind != ABINDER_HOST_EVENT_BOUND_HIT) return;
        auto* self = static_cast<BoundsHit*>(cookie);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->codes.push_back(event->code);
    }
    int count(int32_t code) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count(codes.begin(), codes.end(), code));
    }
    std::mutex mutex;
    std::vector<int32_t> codes;
};

class BoundsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureThreadPool();
        ABinderHost_setPeerTimeouts(kShortMs, kShortMs);
        root_ = makeProbe();
        path_ = dir_.file("bounds.sock");
        ABinderHost_ServerOptions options{};
        options.size = sizeof(options);
        options.maxSessionsPerUid = kSessionsPerUid;
        ASSERT_EQ(ABinderHost_serve(path_.c_str(), root_.get(), &options, &server_), STATUS_OK);
    }
    void TearDown() override {
        ABinderHost_Server_stop(server_);
        ABinderHost_setEventHook(nullptr, nullptr);
        ABinderHost_setPeerTimeouts(0, 0);
        ABinderHost_setSendStallTimeout(10000);
    }

    // A raw socket connected to the server.
    std::unique_ptr<RawSession> connectRaw() {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        return std::make_unique<RawSession>(fd);
    }

    // An ordinary client still gets its answer.
    void expectServed() {
        BinderRef client;
        ASSERT_EQ(ABinderHost_connect(path_.c_str(), client.slot()), STATUS_OK);
        ASSERT_TRUE(AIBinder_associateClass(client.get(), probeClass()));
        std::vector<uint8_t> in{1, 2, 3}, out;
        EXPECT_EQ(echo(client.get(), in, &out), STATUS_OK);
        EXPECT_EQ(out, in);
    }

    // Whether the runtime closes the session before `bound` (frames it sends are skipped).
    static bool closedWithin(RawSession& raw, Millis bound) {
        auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            WireFrame frame;
            auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
            RawSession::Event event = raw.next(left, &frame);
            if (event == RawSession::Event::kClosed) return true;
            if (event != RawSession::Event::kFrame) return false;
        }
        return false;
    }

    static constexpr uint32_t kSessionsPerUid = 40;
    TempDir dir_;
    std::string path_;
    BinderRef root_;
    ABinderHost_Server* server_ = nullptr;
};

TEST_F(BoundsTest, APeerThatSendsNoHelloIsClosed) {
    auto raw = connectRaw();
    WireFrame hello;
    ASSERT_EQ(raw->next(kSlack, &hello), RawSession::Event::kFrame) << "the server's hello";
    EXPECT_TRUE(closedWithin(*raw, kSlack)) << "a silent peer kept its session";
    expectServed();
}

TEST_F(BoundsTest, AHalfSentFrameIsClosedAndHoldsNoThread) {
    // Many peers each leave part of a frame on the wire: none of them may hold a thread of the
    // pool while it waits, and each session closes once the frame is overdue.
    const int before = threadsOfThisProcess();
    std::vector<std::unique_ptr<RawSession>> peers;
    const Bytes request = echoRequest(1, 1, Bytes(64, 7)).bytes();
    for (int i = 0; i < 30; ++i) {
        peers.push_back(connectRaw());
        ASSERT_TRUE(peers.back()->handshake());
        ASSERT_TRUE(peers.back()->send(Bytes(request.begin(), request.begin() + (i % 2 == 0 ? 20 : 60))));
    }
    expectServed();
    EXPECT_LE(threadsOfThisProcess(), before + 12) << "threads held by half-sent frames";
    for (auto& peer : peers) EXPECT_TRUE(closedWithin(*peer, kSlack)) << "a half-sent frame kept its session";
}

TEST_F(BoundsTest, APeerThatReadsNothingIsClosedOnceASendStalls) {
    ABinderHost_setSendStallTimeout(kShortMs);
    auto raw = connectRaw();  // a session started after the change
    ASSERT_TRUE(raw->handshake());
    // Large echoes whose replies it never reads: the replies fill the socket, and the sender
    // stalls.
    const Bytes payload(256 << 10, 0x5a);
    for (uint32_t id = 1; id <= 40; ++id) {
        if (!raw->send(echoRequest(id, raw->rootHandle(), payload))) break;  // closed already
    }
    std::this_thread::sleep_for(Millis(4 * kShortMs));
    expectServed();
    EXPECT_TRUE(closedWithin(*raw, kSlack)) << "a peer that reads nothing kept its session";
}

TEST_F(BoundsTest, APeerThatReadsNoReplyIsReadNoFurtherThanItsBudgetAndHoldsNoThread) {
    ABinderHost_setSendStallTimeout(3000);
    BoundsHit hits;
    ABinderHost_setEventHook(&BoundsHit::hook, &hits);
    const int threadsBefore = threadsOfThisProcess();
    auto raw = connectRaw();
    ASSERT_TRUE(raw->handshake());
    // Small echoes sent without waiting, whose replies it never reads: the runtime queues the
    // replies the socket does not take and, at the session's budget (about 1 MiB here), stops
    // reading the peer, so its sends soon stand still. Unbounded, the runtime would take in
    // everything, up to the cut-off here.
    constexpr size_t kCutOff = size_t{64} << 20;
    constexpr size_t kBound = size_t{8} << 20;  // the budget, the socket buffers and slack
    size_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + Millis(8000);
    for (uint32_t id = 1; sent < kCutOff && std::chrono::steady_clock::now() < until; ++id) {
        const Bytes request = echoRequest(id, raw->rootHandle(), Bytes(16, 1)).bytes();
        size_t done = 0;
        while (done < request.size()) {
            ssize_t n = ::send(raw->fd(), request.data() + done, request.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            pollfd pfd{raw->fd(), POLLOUT, 0};
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            if (poll(&pfd, 1, 500) == 0) break;  // the runtime stopped reading
        }
        sent += done;
        if (done < request.size()) break;
    }
    EXPECT_LT(sent, kBound) << "the runtime read " << sent << " bytes of requests it could not answer";
    EXPECT_GE(hits.count(ABINDER_HOST_BOUND_SESSION_MEMORY), 1) << "the budget was hit unreported";
    // At most the pool: its 16 executing threads and 2 more; none waits for the peer.
    EXPECT_LE(threadsOfThisProcess(), threadsBefore + 16 + 2) << "threads held by a peer that reads nothing";
    expectServed();
    // Reading now would let the queued replies go: the peer stays silent past the stall bound.
    std::this_thread::sleep_for(Millis(3000) + Millis(kShortMs));
    EXPECT_TRUE(closedWithin(*raw, kSlack)) << "a peer that takes no reply kept its session";
}

TEST_F(BoundsTest, AnIdleSessionAfterItsHelloHoldsAtMost16KiB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator does not count like the process's own";
#else
    // Heap bytes in use, the raw peers' own included (a few hundred bytes each), once the
    // count has settled: the server takes in hellos on its pool threads.
    auto settledHeap = [] {
        size_t last = mallinfo2().uordblks;
        for (int i = 0; i < 30; ++i) {
            std::this_thread::sleep_for(Millis(100));
            size_t now = mallinfo2().uordblks;
            if (now == last) break;
            last = now;
        }
        return last;
    };
    expectServed();  // the pool and the caches exist before the count starts
    constexpr int kPeers = 30;  // below the per-uid cap
    const size_t before = settledHeap();
    std::vector<std::unique_ptr<RawSession>> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(connectRaw());
        ASSERT_TRUE(peers.back()->handshake());
    }
    const size_t after = settledHeap();
    const size_t each = after > before ? (after - before) / kPeers : 0;
    EXPECT_LE(each, size_t{16} << 10) << "bytes of heap per idle session";
    RecordProperty("heap_bytes_per_idle_session", static_cast<int>(each));
    // Once they leave, what they held is freed: what stays is the pool's (threads started
    // meanwhile keep their caches), well below what the sessions held.
    peers.clear();
    const size_t left = settledHeap();
    std::printf("heap: before %zu, with the sessions %zu, after they left %zu\n", before, after, left);
    EXPECT_LE(left, before + (size_t{128} << 10)) << "heap bytes the sessions left behind";
#endif
}

TEST_F(BoundsTest, SessionsOfOneUidAreCappedAndAcceptedAgainOnceOneEnds) {
    std::vector<std::unique_ptr<RawSession>> held;
    for (uint32_t i = 0; i < kSessionsPerUid; ++i) {
        held.push_back(connectRaw());
        ASSERT_TRUE(held.back()->handshake()) << "session " << i;
    }
    auto refused = connectRaw();
    WireFrame frame;
    ASSERT_EQ(refused->next(kSlack, &frame), RawSession::Event::kFrame);
    EXPECT_EQ(frame.header.type, wire::kRefused);
    EXPECT_EQ(frame.header.code, static_cast<uint32_t>(ABINDER_HOST_REFUSED_TOO_MANY_SESSIONS));
    // An ordinary client of the same uid is refused too while the cap holds...
    BinderRef client;
    EXPECT_EQ(ABinderHost_connect(path_.c_str(), client.slot()), STATUS_PERMISSION_DENIED);
    // ...and accepted again as soon as a session ends.
    held.pop_back();
    EXPECT_TRUE(waitUntil([&] {
        BinderRef again;
        return ABinderHost_connect(path_.c_str(), again.slot()) == STATUS_OK;
    }, kSlack));
}

TEST_F(BoundsTest, ThreadsServingOfferedConnectionsAreCapped) {
    // Two sessions offer as many connections as they may: the threads that serve such
    // connections stay within the process's cap, and the rest are read by the pool.
    BoundsHit hits;
    ABinderHost_setEventHook(&BoundsHit::hook, &hits);
    const int before = threadsOfThisProcess();
    std::vector<std::unique_ptr<RawSession>> peers;
    std::vector<int> kept;
    for (int s = 0; s < 2; ++s) {
        peers.push_back(connectRaw());
        ASSERT_TRUE(peers.back()->handshake());
        for (int i = 0; i < 64; ++i) {
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            ASSERT_TRUE(peers.back()->sendWithFd(FrameBytes(wire::kOpenConnection).bytes(), pair[1]));
            close(pair[1]);
            kept.push_back(pair[0]);
        }
        // The primary is read in order: once this echo is answered, every offer was taken in.
        ASSERT_TRUE(peers.back()->send(echoRequest(9, peers.back()->rootHandle(), Bytes(8, 1))));
        WireFrame reply;
        ASSERT_EQ(peers.back()->awaitReply(9, kSlack, &reply), RawSession::Event::kFrame);
    }
    expectServed();
    EXPECT_LE(threadsOfThisProcess(), before + 64 + 12);
    // The second session's offers found the cap reached, and so did the ordinary client's:
    // told once a session, not once per offer.
    EXPECT_GE(hits.count(ABINDER_HOST_BOUND_DEDICATED_THREADS), 1);
    EXPECT_LE(hits.count(ABINDER_HOST_BOUND_DEDICATED_THREADS), 2);
    for (int fd : kept) close(fd);
}

}  // namespace
}  // namespace transport_test
