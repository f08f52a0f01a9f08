// What only a second process shows: a peer that dies during a call and after it, death
// notices, the references a dead peer held, the other peers going on, and access checks on a
// peer's credentials.
#include "transport_harness.h"
#include "transport_probe.h"

#include <binder_host/binder_host.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <optional>
#include <thread>
#include <vector>

namespace transport_test {
namespace {

using Clock = std::chrono::steady_clock;

// The runtime's promise is 100 ms; a loaded machine gets room before a test calls it a failure.
constexpr Millis kDeathBound{2000};
// Upper limit for getting the calls under way before the kill. Running out does not stop a test at
// once: the result is kept and checked after the peer is dead.
constexpr Millis kStartBound{10000};
// For a release asked of a living peer, which is not covered by the death bound.
constexpr Millis kReleaseBound{5000};

// Gives fractional milliseconds, comparable with kDeathBound.count(). The result is negative when
// end lies before start, and such a value passes an upper bound, so callers check the status as
// well.
double millisSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// Only reports: the value goes to stdout and into the test's recorded properties. Recording the
// same key twice in one test keeps the last value, so each measurement needs its own text.
void reportObserved(const char* what, double ms) {
    std::printf("[ observed ] %s: %.1f ms\n", what, ms);
    ::testing::Test::RecordProperty(what, std::to_string(ms));
}

using PeerProcessTest = TransportTest;

TEST_P(PeerProcessTest, BlockedCallAndLaterCallsReturnDeadObject) {
    BinderRef child;
    int32_t id = 0;
    ASSERT_EQ(makeChild(root_.get(), &child, &id), STATUS_OK);
    ASSERT_TRUE(AIBinder_associateClass(child.get(), probeClass()));
    // The baseline has to be read before the caller thread starts. Otherwise the blocking call
    // could already be counted in it and the wait for now > before might run out.
    int64_t before = 0;
    ASSERT_EQ(counters(root_.get(), &before), STATUS_OK);

    // Shared with the caller thread, which may outlive this test if the runtime never answers.
    struct Blocked {
        // Written last by the caller thread. status and returnedAt are plain fields, so they may
        // be read only after done is seen as true or the thread is joined.
        std::atomic<bool> done{false};
        binder_status_t status = STATUS_OK;
        Clock::time_point returnedAt;
        // A reference of its own, so that a detached caller still has a valid binder after the
        // fixture has let go of root_.
        BinderRef target;
    };
    auto blocked = std::make_shared<Blocked>();
    blocked->target = BinderRef::share(root_.get());
    // Captures nothing but the shared state, by value. A reference to a local of the test would
    // dangle once the thread is detached.
    std::thread caller([blocked] {
        ParcelRef reply;
        blocked->status = call(blocked->target.get(), kBlock, nullptr, &reply);
        blocked->returnedAt = Clock::now();
        blocked->done.store(true);
    });
    // Kept in a variable instead of asserted here: an ASSERT would return while caller is still
    // joinable, and destroying a joinable std::thread terminates the process.
    bool inside = waitUntil(
        [&] {
            int64_t now = 0;
            return counters(root_.get(), &now) == STATUS_OK && now > before;
        },
        kStartBound);

    Clock::time_point killedAt = Clock::now();
    endpoint_->peer()->kill();
    // Far longer than kDeathBound on purpose. A return after 3 s fails the time check below with
    // its measured value; only a call still blocked after 10 s takes the detach path.
    bool returned = waitUntil([&] { return blocked->done.load(); }, Millis(10000));
    if (!returned) {
        // FAIL returns from the test, so the thread must be detached first. The shared state stays
        // alive through the copy held by the lambda.
        caller.detach();
        FAIL() << "the blocked call never returned after the peer was killed";
    }
    caller.join();
    EXPECT_TRUE(inside) << "the blocking call never reached the peer";
    double ms = millisSince(killedAt, blocked->returnedAt);
    reportObserved("blocked call returned after the kill", ms);
    EXPECT_EQ(blocked->status, STATUS_DEAD_OBJECT) << statusName(blocked->status);
    EXPECT_LT(ms, kDeathBound.count());

    // One call to make on a dead session. The binder pointer is borrowed from root_ or child, both
    // of which outlive the table.
    struct Later {
        const char* name;
        AIBinder* binder;
        transaction_code_t code;
        binder_flags_t flags;
    };
    // Oneway calls are listed too: they wait for no reply, yet must still report the death to
    // their sender. The child shows that the whole session is dead and not just its root.
    const Later later[] = {
        {"two-way on the root", root_.get(), kEcho, kTwoWay},
        {"oneway on the root", root_.get(), kOnewaySeq, kOneway},
        {"two-way on a child", child.get(), kEcho, kTwoWay},
        {"oneway on a child", child.get(), kOnewaySeq, kOneway},
    };
    for (const Later& c : later) {
        Clock::time_point start = Clock::now();
        // One int32 serves as the argument for each row, since no living peer is left to interpret
        // it.
        binder_status_t status = call(
            c.binder, c.code, [](AParcel* in) { return AParcel_writeInt32(in, 0); }, nullptr,
            c.flags);
        EXPECT_EQ(status, STATUS_DEAD_OBJECT) << c.name << ": " << statusName(status);
        EXPECT_LT(millisSince(start, Clock::now()), kDeathBound.count()) << c.name;
    }
    // Death does not change what kind of binder this is: the proxy still counts as remote.
    EXPECT_TRUE(AIBinder_isRemote(root_.get()));
    blocked.reset();
}

// Threads calling one binder back to back, each on a connection of its own (on lanes as far as
// there are lanes), when the peer dies: every thread's call ends with STATUS_DEAD_OBJECT within
// the bound, whether it was sending, reading its reply or between calls.
TEST_P(PeerProcessTest, CallsFromManyThreadsEndWithDeadObjectWhenThePeerDies) {
    constexpr int kThreads = 8;
    // Lets a thread end by itself if the peer never dies. Its last status is then STATUS_OK, which
    // fails the check for STATUS_DEAD_OBJECT.
    constexpr int kMaxCalls = 200000;
    // Shared with the callers, which may outlive this test if the runtime never answers.
    struct Caller {
        std::atomic<int> calls{0};
        std::atomic<bool> done{false};
        binder_status_t last = STATUS_OK;
        Clock::time_point endedAt;
    };
    // Built at its full size at once: the atomics make Caller immovable, and the threads index
    // into the vector while it is in use, so it must not grow.
    auto callers = std::make_shared<std::vector<Caller>>(kThreads);
    auto target = std::make_shared<BinderRef>(BinderRef::share(root_.get()));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([callers, target, t] {
            Caller& me = (*callers)[t];
            // Each thread sends its own pattern, for example 32 bytes of value 3 from thread 3, so
            // a reply delivered to the wrong thread shows up as a mismatch.
            const std::vector<uint8_t> bytes(32, static_cast<uint8_t>(t));
            std::vector<uint8_t> out;
            binder_status_t status = STATUS_OK;
            for (int k = 0; k < kMaxCalls && status == STATUS_OK; ++k) {
                status = echo(target->get(), bytes, &out);
                // A wrong reply becomes an error status, which ends the loop and is later reported
                // as the thread's last status.
                if (status == STATUS_OK && out != bytes) status = STATUS_BAD_VALUE;
                me.calls.fetch_add(1);
            }
            // last and endedAt are not atomic; they must be stored before done, which publishes
            // them to the test thread.
            me.last = status;
            me.endedAt = Clock::now();
            me.done.store(true);
        });
    }
    // Holds once all eight threads have at least 100 calls behind them and none has stopped. A
    // thread that ends early keeps this false until kStartBound runs out, which is reported after
    // the join.
    const bool calling = waitUntil(
        [&] {
            for (const Caller& c : *callers) {
                if (c.calls.load() < 100 || c.done.load()) return false;
            }
            return true;
        },
        kStartBound);
    Clock::time_point killedAt = Clock::now();
    endpoint_->peer()->kill();
    const bool ended = waitUntil(
        [&] {
            for (const Caller& c : *callers) {
                if (!c.done.load()) return false;
            }
            return true;
        },
        Millis(10000));
    if (!ended) {
        // Every thread is detached, including those that already ended, because none may be
        // joinable when the vector is destroyed.
        for (std::thread& thread : threads) thread.detach();
        FAIL() << "a call never returned after the peer was killed";
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(calling) << "the threads were not all calling when the peer was killed";
    for (int t = 0; t < kThreads; ++t) {
        const Caller& c = (*callers)[t];
        EXPECT_EQ(c.last, STATUS_DEAD_OBJECT) << "thread " << t << ": " << statusName(c.last);
        EXPECT_LT(millisSince(killedAt, c.endedAt), kDeathBound.count()) << "thread " << t;
    }
}

// The cookie of a death link: what the callback saw, for the test thread to read. It must stay at
// its address until the link has been withdrawn.
struct Notice {
    std::atomic<int> fired{0};
    std::atomic<bool> onCallerThread{false};
    std::atomic<bool> retired{false};
    std::atomic<bool> firedAfterRetired{false};
    // Taken where the Notice is constructed, here the test's own thread, so that onDied can tell
    // whether it was run on that thread.
    std::thread::id caller = std::this_thread::get_id();
    Clock::time_point firedAt;
};

// Shared by all links in these tests; the cookie tells them apart. It only records, leaving the
// expectations to the test thread.
void onDied(void* cookie) {
    auto* notice = static_cast<Notice*>(cookie);
    if (notice->retired.load()) notice->firedAfterRetired.store(true);
    if (std::this_thread::get_id() == notice->caller) notice->onCallerThread.store(true);
    // Set before fired is incremented, so a reader that sees fired above zero can read firedAt
    // without a race.
    notice->firedAt = Clock::now();
    notice->fired.fetch_add(1);
}

enum class Ending { kKilled, kExitedCleanly };

struct EndingCase {
    const char* name;
    Ending ending;
};

// Every link to a binder of the dead peer fires once, on a runtime thread; a withdrawn one
// never does.
TEST_P(PeerProcessTest, DeathNoticesFireOnceAndWithdrawnOnesNever) {
    const EndingCase cases[] = {{"killed", Ending::kKilled},
                                {"exited cleanly", Ending::kExitedCleanly}};
    for (const EndingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The first round leaves its peer dead. Only this ending builds a new one, so a further
        // kKilled row after the first would start without a living peer.
        if (c.ending == Ending::kExitedCleanly) {
            // A fresh peer for the second ending.
            root_.reset();
            // root_ is released first, while its endpoint still exists, and then replaced together
            // with it.
            endpoint_.reset();
            std::string error;
            endpoint_ = ProbeEndpoint::create(kind(), dir_, 4, &error);
            ASSERT_TRUE(endpoint_) << error;
            ASSERT_EQ(endpoint_->connect(&root_), STATUS_OK);
        }
        BinderRef child;
        int32_t id = 0;
        ASSERT_EQ(makeChild(root_.get(), &child, &id), STATUS_OK);

        Notice onRoot, onChild, withdrawn;
        ABinderHost_DeathLink* rootLink = nullptr;
        ABinderHost_DeathLink* childLink = nullptr;
        ABinderHost_DeathLink* withdrawnLink = nullptr;
        ASSERT_EQ(ABinderHost_linkToDeath(root_.get(), onDied, &onRoot, &rootLink), STATUS_OK);
        ASSERT_EQ(ABinderHost_linkToDeath(child.get(), onDied, &onChild, &childLink), STATUS_OK);
        ASSERT_EQ(ABinderHost_linkToDeath(root_.get(), onDied, &withdrawn, &withdrawnLink),
                  STATUS_OK);
        // Withdrawn while the peer is still alive, so not even one delivery is allowed. It shares
        // the root with rootLink, which must go on working.
        ABinderHost_unlinkToDeath(withdrawnLink);

        Clock::time_point endedAt = Clock::now();
        if (c.ending == Ending::kKilled) {
            endpoint_->peer()->kill();
        } else {
            ASSERT_TRUE(endpoint_->finish());
        }
        EXPECT_TRUE(waitUntil([&] { return onRoot.fired.load() > 0 && onChild.fired.load() > 0; },
                              kDeathBound))
            << "root notices " << onRoot.fired.load() << ", child notices "
            << onChild.fired.load();
        if (onRoot.fired.load() > 0) {
            reportObserved(c.ending == Ending::kKilled ? "death notice after a kill"
                                                       : "death notice after a clean exit",
                           millisSince(endedAt, onRoot.firedAt));
        }
        // Leaves time for a second delivery or a withdrawn notice to turn up; reading the counts
        // at once could miss both.
        std::this_thread::sleep_for(Millis(100));
        EXPECT_EQ(onRoot.fired.load(), 1);
        EXPECT_EQ(onChild.fired.load(), 1);
        EXPECT_EQ(withdrawn.fired.load(), 0) << "a withdrawn notice fired";
        EXPECT_FALSE(onRoot.onCallerThread.load());
        // Both links are withdrawn even after firing, before the Notices they point to go out of
        // scope at the end of the round.
        ABinderHost_unlinkToDeath(rootLink);
        ABinderHost_unlinkToDeath(childLink);
        // Once the notices have fired the session is dead: a new link is refused as such.
        Notice late;
        ABinderHost_DeathLink* lateLink = nullptr;
        EXPECT_EQ(ABinderHost_linkToDeath(root_.get(), onDied, &late, &lateLink),
                  STATUS_DEAD_OBJECT);
        // Reached with a link only if the expectation above failed; it is withdrawn because late
        // is about to be destroyed.
        if (lateLink != nullptr) ABinderHost_unlinkToDeath(lateLink);
    }
}

TEST_P(PeerProcessTest, LinkingRequiresARemoteBinderThatMayStillDie) {
    // A binder of this process has no peer that could die, so the link is refused as an invalid
    // operation and notice stays unfired for the second part.
    BinderRef local = makeProbe();
    Notice notice;
    ABinderHost_DeathLink* link = nullptr;
    EXPECT_EQ(ABinderHost_linkToDeath(local.get(), onDied, &notice, &link),
              STATUS_INVALID_OPERATION);

    // Linking to a binder whose peer is already gone either fails as dead or fires at once;
    // a link that silently never fires would leave its owner waiting forever.
    endpoint_->peer()->kill();
    std::vector<uint8_t> out;
    // The runtime may notice the death some time after kill(), so calls are repeated until one
    // reports it. Only then is the link below certain to be made after the death.
    EXPECT_TRUE(waitUntil([&] { return echo(root_.get(), {1}, &out) == STATUS_DEAD_OBJECT; },
                          kDeathBound));
    link = nullptr;
    binder_status_t status = ABinderHost_linkToDeath(root_.get(), onDied, &notice, &link);
    if (status == STATUS_OK) {
        EXPECT_TRUE(waitUntil([&] { return notice.fired.load() > 0; }, kDeathBound))
            << "a link made after the death never fired";
        ABinderHost_unlinkToDeath(link);
    } else {
        EXPECT_EQ(status, STATUS_DEAD_OBJECT) << statusName(status);
    }
}

// Withdrawing a notice while the death is being delivered: once unlink returns, the callback
// neither runs nor is about to.
TEST_P(PeerProcessTest, WithdrawingRacesTheDeliverySafely) {
    constexpr int kLinks = 64;
    std::vector<std::unique_ptr<Notice>> notices;
    std::vector<ABinderHost_DeathLink*> links;
    for (int i = 0; i < kLinks; ++i) {
        // Allocated one by one, because its address is the cookie and has to survive the growth of
        // the vector.
        notices.push_back(std::make_unique<Notice>());
        ABinderHost_DeathLink* link = nullptr;
        ASSERT_EQ(ABinderHost_linkToDeath(root_.get(), onDied, notices.back().get(), &link),
                  STATUS_OK);
        links.push_back(link);
    }
    endpoint_->peer()->kill();
    for (int i = 0; i < kLinks; ++i) {
        // retired is set only after unlink has returned. Setting it earlier would blame a delivery
        // that was still allowed to be running at that moment.
        ABinderHost_unlinkToDeath(links[i]);
        notices[i]->retired.store(true);
    }
    std::this_thread::sleep_for(Millis(200));
    for (int i = 0; i < kLinks; ++i) {
        // Both 0 and 1 are right: either the withdrawal or the delivery may win for a given link.
        // Two deliveries never are.
        EXPECT_LE(notices[i]->fired.load(), 1) << "link " << i;
        EXPECT_FALSE(notices[i]->firedAfterRetired.load())
            << "link " << i << " fired after it was withdrawn";
    }
}

TEST_P(PeerProcessTest, ReferencesHeldByADeadPeerAreDropped) {
    // Shared with the probe, so the count can still be read after the binder is gone.
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    BinderRef local = makeProbe(destroyed);
    ASSERT_EQ(call(
                  root_.get(), kHold,
                  [&](AParcel* in) { return AParcel_writeStrongBinder(in, local.get()); }, nullptr),
              STATUS_OK);
    // From here on, the peer's reference is what keeps the binder alive.
    local.reset();
    std::this_thread::sleep_for(Millis(100));
    // Without this check, a binder destroyed too early would make the wait after the kill succeed
    // for the wrong reason.
    ASSERT_EQ(destroyed->load(), 0);
    endpoint_->peer()->kill();
    EXPECT_TRUE(waitUntil([&] { return destroyed->load() > 0; }, kDeathBound))
        << "the dead peer's reference kept the binder alive";
    EXPECT_EQ(destroyed->load(), 1);
}

// Sockets of this process, by their descriptors.
int openSockets() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            char target[64] = {};
            std::string path = std::string("/proc/self/fd/") + entry->d_name;
            // readlink adds no terminator; the zeroed buffer and the spared last byte provide it.
            // A cut-off target does no harm as only its first 7 characters are compared. The
            // entries "." and ".." are not links, so they give -1 and are skipped.
            ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
            if (n > 0 && std::strncmp(target, "socket:", 7) == 0) ++count;
        }
        closedir(dir);
    }
    return count;
}

TEST_P(PeerProcessTest, ADeadPeersSocketsCloseWhileItsBinderIsStillHeld) {
    // Two calls inside the peer at once: the session opens connections of its own beside the
    // primary.
    auto meet = [this] {
        return call(root_.get(), kBarrier, [](AParcel* in) { return AParcel_writeInt32(in, 2); }, nullptr);
    };
    // The barrier is told to expect two calls, so one must come from a second thread while this
    // one makes the other.
    std::thread other(meet);
    ASSERT_EQ(meet(), STATUS_OK);
    other.join();
    // Counted after both calls, with the session's connections open. If 9 sockets are open here,
    // at most 7 may remain after the death: the primary and at least one further connection must
    // have closed.
    const int alive = openSockets();
    endpoint_->peer()->kill();
    EXPECT_TRUE(waitUntil([&] { return callNoArgs(root_.get(), kCounters) == STATUS_DEAD_OBJECT; }, kDeathBound));
    // The binder is still held: only the session's end may close its sockets.
    EXPECT_TRUE(waitUntil([&] { return openSockets() <= alive - 2; }, kDeathBound))
        << openSockets() << " sockets open, " << alive << " while the peer lived";
}

// One peer's death touches nothing of another's: the survivor keeps calling our binder, which
// it still holds, and we keep calling it.
TEST_P(PeerProcessTest, SurvivingPeerIsStillServed) {
    TempDir otherDir;
    std::string error;
    auto survivor = ProbeEndpoint::create(kind(), otherDir, 4, &error);
    ASSERT_TRUE(survivor) << error;
    BinderRef survivorRoot;
    ASSERT_EQ(survivor->connect(&survivorRoot), STATUS_OK);

    auto destroyed = std::make_shared<std::atomic<int>>(0);
    BinderRef local = makeProbe(destroyed);
    // Both peers hold the same binder, so the death of one must take away its own reference and
    // leave the other's.
    for (AIBinder* root : {root_.get(), survivorRoot.get()}) {
        ASSERT_EQ(call(
                      root, kHold,
                      [&](AParcel* in) { return AParcel_writeStrongBinder(in, local.get()); },
                      nullptr),
                  STATUS_OK);
    }
    local.reset();
    endpoint_->peer()->kill();
    std::vector<uint8_t> out;
    EXPECT_TRUE(waitUntil([&] { return echo(root_.get(), {1}, &out) == STATUS_DEAD_OBJECT; },
                          kDeathBound));

    EXPECT_EQ(echo(survivorRoot.get(), {1, 2, 3}, &out), STATUS_OK);
    BinderRef callback = makeProbe();
    ParcelRef reply;
    ASSERT_EQ(call(
                  survivorRoot.get(), kNest,
                  [&](AParcel* in) {
                      // The binder goes first and the integer second; a failed first write is
                      // returned without trying the second.
                      binder_status_t s = AParcel_writeStrongBinder(in, callback.get());
                      return s == STATUS_OK ? AParcel_writeInt32(in, 2) : s;
                  },
                  &reply),
              STATUS_OK);
    // Checked after the first peer is known to be dead and before the survivor is told to let go,
    // the only span in which a wrong release can be told from a right one.
    EXPECT_EQ(destroyed->load(), 0) << "the survivor's reference was dropped with the dead peer's";
    ASSERT_EQ(callNoArgs(survivorRoot.get(), kDropHeld), STATUS_OK);
    EXPECT_TRUE(waitUntil([&] { return destroyed->load() > 0; }, kReleaseBound));
    // The last use of the survivor's root; it is released before the peer is asked to finish.
    survivorRoot.reset();
    EXPECT_TRUE(survivor->finish());
}

// The two flags build the allow list, and admitted is the expected outcome. With neither flag set
// no list is passed, which selects the default.
struct AccessCase {
    const char* name;
    bool allowOwnUid;
    bool allowOtherUid;
    bool admitted;
};

// A peer process connects to a server of this process; one whose uid is not on the list is
// disconnected before any of its transactions runs.
TEST_P(PeerProcessTest, PeerCredentialsAreCheckedAgainstTheAllowList) {
    const AccessCase cases[] = {
        {"default list: own uid", false, false, true},
        {"own uid listed with another", true, true, true},
        {"only another uid listed", false, true, false},
    };
    // Gives each case its own socket path: access-1.sock, access-2.sock and so on.
    int serial = 0;
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uid_t> uids;
        if (c.allowOwnUid) uids.push_back(getuid());
        // Only needs to differ from our own uid, for example 1001 when we run as 1000; no process
        // has to run under it.
        if (c.allowOtherUid) uids.push_back(getuid() + 1);
        ABinderHost_ServerOptions options{};
        // An empty list is passed as null with a count of 0, the form that asks for the default
        // rule.
        options.allowedUids = uids.empty() ? nullptr : uids.data();
        options.allowedUidCount = uids.size();

        std::string path = dir_.file("access-" + std::to_string(++serial) + ".sock");
        BinderRef service = makeProbe();
        ABinderHost_Server* server = nullptr;
        ASSERT_EQ(ABinderHost_serve(path.c_str(), service.get(), &options, &server), STATUS_OK);
        // Read before the client starts, so that the difference afterwards is due to this case's
        // peer alone.
        int64_t before = handledTransactions();

        std::string error;
        auto client = startPeer({"probe", path}, &error);
        ASSERT_TRUE(client) << error;
        std::optional<int> exit = client->wait(Millis(20000));
        // Stopped before the exit is asserted, so a peer that timed out does not leave the server
        // running behind the failed test.
        ABinderHost_Server_stop(server);
        ASSERT_TRUE(exit) << "the probing peer did not finish";
        if (c.admitted) {
            EXPECT_EQ(*exit, 0) << "an allowed peer was refused: " << describeExit(*exit);
            // The probing peer makes a single echo call, hence exactly one more transaction.
            EXPECT_EQ(handledTransactions(), before + 1);
        } else {
            // The refusal may reach the peer while it connects (10) or only when its first call
            // fails (11); both count as refused.
            EXPECT_TRUE(*exit == 10 || *exit == 11) << describeExit(*exit);
            EXPECT_EQ(handledTransactions(), before) << "a refused peer's transaction ran";
        }
    }
}

// These tests call endpoint_->peer() to kill it, so they run only with the transport kind that has
// a separate process.
INSTANTIATE_TEST_SUITE_P(, PeerProcessTest, ::testing::Values(TransportKind::kPeerProcess),
                         transportName);

}  // namespace
}  // namespace transport_test
