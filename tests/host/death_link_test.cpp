// The C++ owner of a death link: it fires once, withdraws on destruction, survives being
// destroyed from inside its own callable, and is inert once moved from. Each case runs over an
// in-process session whose socket the test can break, which the runtime takes for the peer's
// death.
#include <binder_host/death_link.h>

#include <binder_host/binder_host.h>
#include <ndk/binder_platform.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using binder_host::ScopedDeathLink;
using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void* onCreate(void* args) { return args; }
void onDestroy(void*) {}
binder_status_t onTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_OK;
}
const AIBinder_Class* rootClass() {
    static const AIBinder_Class* clazz =
            AIBinder_Class_define("test.runtime.IDeathLinked", onCreate, onDestroy, onTransact);
    return clazz;
}

// A local root served on one end of a socket pair and the remote binder the other end gets
// for it. Both ends belong to the runtime; a duplicate of the serving end lets the test shut
// the connection down, which both sessions see as the peer going away.
class BreakableSession : public testing::Test {
protected:
    void SetUp() override {
        local_ = AIBinder_new(rootClass(), nullptr);
        ASSERT_NE(local_, nullptr);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        breaker_ = dup(fds[0]);
        ASSERT_GE(breaker_, 0);
        ASSERT_EQ(ABinderHost_adoptSocket(fds[0], local_, nullptr), STATUS_OK);
        ASSERT_EQ(ABinderHost_adoptSocket(fds[1], nullptr, &remote_), STATUS_OK);
        ASSERT_NE(remote_, nullptr);
    }
    void TearDown() override {
        breakSession();
        AIBinder_decStrong(remote_);
        AIBinder_decStrong(local_);
    }

    void breakSession() {
        if (breaker_ < 0) return;
        shutdown(breaker_, SHUT_RDWR);
        close(breaker_);
        breaker_ = -1;
    }

    AIBinder* local_ = nullptr;
    AIBinder* remote_ = nullptr;
    int breaker_ = -1;
};

// What a callable captures; its end shows when the runtime's cookie was freed.
struct Capture {
    std::atomic<int> calls{0};
    std::atomic<bool> onOtherThread{false};
    std::thread::id testThread = std::this_thread::get_id();
};

// A callable that counts its calls in `capture`, which it shares.
std::function<void()> counting(const std::shared_ptr<Capture>& capture) {
    return [capture] {
        capture->onOtherThread = std::this_thread::get_id() != capture->testThread;
        ++capture->calls;
    };
}

// A link that is known to fire, so that a case can tell "did not run" from "not yet".
struct Witness {
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
    ScopedDeathLink link;
    binder_status_t linkTo(AIBinder* binder) {
        return ScopedDeathLink::link(binder, counting(capture), &link);
    }
    bool fired() { return waitUntil([this] { return capture->calls.load() == 1; }); }
};

TEST_F(BreakableSession, FiresOnceOnPeerDeathOnARuntimeThread) {
    auto capture = std::make_shared<Capture>();
    std::weak_ptr<Capture> watch = capture;
    ScopedDeathLink link;
    ASSERT_EQ(ScopedDeathLink::link(remote_, counting(capture), &link), STATUS_OK);
    capture.reset();
    EXPECT_TRUE(link.linked());

    breakSession();
    ASSERT_TRUE(waitUntil([&] { return watch.lock()->calls.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    std::shared_ptr<Capture> seen = watch.lock();
    ASSERT_NE(seen, nullptr) << "the callable was freed while its owner lives";
    EXPECT_EQ(seen->calls.load(), 1);
    EXPECT_TRUE(seen->onOtherThread.load());
    seen.reset();

    link.reset();
    EXPECT_FALSE(link.linked());
    EXPECT_TRUE(watch.expired());
    // The session is gone: a new link is refused and leaves the owner empty.
    EXPECT_EQ(ScopedDeathLink::link(remote_, counting(std::make_shared<Capture>()), &link),
              STATUS_DEAD_OBJECT);
    EXPECT_FALSE(link.linked());
}

TEST_F(BreakableSession, DestroyedBeforeDeathNeverRunsAndFreesItsCallableAtOnce) {
    Witness witness;
    ASSERT_EQ(witness.linkTo(remote_), STATUS_OK);
    auto capture = std::make_shared<Capture>();
    std::weak_ptr<Capture> watch = capture;
    {
        ScopedDeathLink link;
        ASSERT_EQ(ScopedDeathLink::link(remote_, counting(capture), &link), STATUS_OK);
    }
    EXPECT_EQ(capture.use_count(), 1) << "the callable outlived its owner";
    breakSession();
    ASSERT_TRUE(witness.fired());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(capture->calls.load(), 0);
    capture.reset();
    EXPECT_TRUE(watch.expired());
}

// The callable destroys its own owner and then goes on using what it captured; that capture
// lives until the callable returns and is freed right after. The owner is touched by the
// callable only once the linking thread has let go of it (`handedOver`).
TEST_F(BreakableSession, DestroyedFromInsideItsOwnCallable) {
    struct Inside {
        std::optional<ScopedDeathLink> owner;
        std::atomic<bool> handedOver{false};
        std::atomic<bool> ownerGone{false};
        std::atomic<bool> captureAliveAfter{false};
        std::atomic<bool> returned{false};
    } inside;
    inside.owner.emplace();
    auto capture = std::make_shared<Capture>();
    std::weak_ptr<Capture> watch = capture;
    ASSERT_EQ(ScopedDeathLink::link(
                      remote_,
                      [&inside, capture] {
                          if (!waitUntil([&] { return inside.handedOver.load(); })) return;
                          inside.owner.reset();
                          inside.ownerGone = true;
                          std::this_thread::sleep_for(20ms);
                          // Freed with the cookie if the owner had not deferred it.
                          ++capture->calls;
                          inside.captureAliveAfter = capture->calls.load() == 1;
                          inside.returned = true;
                      },
                      &*inside.owner),
              STATUS_OK);
    capture.reset();
    inside.handedOver = true;

    breakSession();
    ASSERT_TRUE(waitUntil([&] { return inside.returned.load(); }));
    EXPECT_TRUE(inside.ownerGone.load());
    EXPECT_TRUE(inside.captureAliveAfter.load());
    EXPECT_TRUE(waitUntil([&] { return watch.expired(); })) << "the deferred callable leaked";
}

// Destroyed on another thread while the callable runs: the destruction waits, and the
// callable's captures stay alive until it returns.
TEST_F(BreakableSession, DestroyedElsewhereWhileRunningWaitsForTheCallable) {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool release = false;
    auto capture = std::make_shared<Capture>();
    std::weak_ptr<Capture> watch = capture;
    ScopedDeathLink link;
    ASSERT_EQ(ScopedDeathLink::link(
                      remote_,
                      [&, capture] {
                          std::unique_lock<std::mutex> lock(mutex);
                          running = true;
                          changed.notify_all();
                          changed.wait_for(lock, 5s, [&] { return release; });
                          ++capture->calls;
                      },
                      &link),
              STATUS_OK);
    capture.reset();

    breakSession();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return running; }));
    }
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        link.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(destroyed.load()) << "reset returned while the callable was running";
    EXPECT_FALSE(watch.expired());
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_TRUE(watch.expired());
}

TEST_F(BreakableSession, MovedFromOwnersAreInert) {
    auto first = std::make_shared<Capture>();
    auto replaced = std::make_shared<Capture>();
    std::weak_ptr<Capture> replacedWatch = replaced;

    ScopedDeathLink a;
    ASSERT_EQ(ScopedDeathLink::link(remote_, counting(first), &a), STATUS_OK);
    ScopedDeathLink b(std::move(a));
    EXPECT_FALSE(a.linked());
    EXPECT_TRUE(b.linked());

    ScopedDeathLink c;
    ASSERT_EQ(ScopedDeathLink::link(remote_, counting(replaced), &c), STATUS_OK);
    replaced.reset();
    // Assigning over c withdraws its own link and frees its callable.
    c = std::move(b);
    EXPECT_TRUE(replacedWatch.expired());
    EXPECT_FALSE(b.linked());
    EXPECT_TRUE(c.linked());
    ScopedDeathLink& alias = c;
    c = std::move(alias);
    EXPECT_TRUE(c.linked());

    // Resetting and destroying the moved-from owners withdraws nothing.
    a.reset();
    { ScopedDeathLink gone(std::move(a)); }
    b = ScopedDeathLink();
    breakSession();
    ASSERT_TRUE(waitUntil([&] { return first->calls.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(first->calls.load(), 1);
}

TEST_F(BreakableSession, RefusedLinksLeaveTheOwnerEmptyAndDropTheCallable) {
    struct Row {
        const char* name;
        AIBinder* binder;
        bool emptyCallable;
        binder_status_t expected;
    };
    const Row rows[] = {
        {"local binder", local_, false, STATUS_INVALID_OPERATION},
        {"null binder", nullptr, false, STATUS_BAD_VALUE},
        {"empty callable", remote_, true, STATUS_BAD_VALUE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto capture = std::make_shared<Capture>();
        std::weak_ptr<Capture> watch = capture;
        // The owner held a link before; it is withdrawn whatever the outcome.
        Witness previous;
        ASSERT_EQ(previous.linkTo(remote_), STATUS_OK);
        std::function<void()> onDied;
        if (!row.emptyCallable) onDied = counting(capture);
        capture.reset();
        EXPECT_EQ(ScopedDeathLink::link(row.binder, std::move(onDied), &previous.link),
                  row.expected);
        EXPECT_FALSE(previous.link.linked());
        EXPECT_TRUE(watch.expired());
    }
    EXPECT_EQ(ScopedDeathLink::link(remote_, counting(std::make_shared<Capture>()), nullptr),
              STATUS_BAD_VALUE);
}

}  // namespace
