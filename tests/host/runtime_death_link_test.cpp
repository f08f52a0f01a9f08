// Death links on their own: one notice per link, withdrawal before and during the notice, and
// a session's links taken out together when it ends.
#include "death_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using binder_host::DeathLink;
using binder_host::DeathLinks;

struct Counter {
    std::atomic<int> fired{0};
};

// The cookie is the address of a Counter on the test's stack, so the counter has to outlive each
// link that may still fire.
void count(void* cookie) { ++static_cast<Counter*>(cookie)->fired; }

TEST(DeathLinkTest, FiresOnceAndNeverAfterCancel) {
    Counter counter;
    DeathLink link(count, &counter);
    link.fire();
    link.fire();
    EXPECT_EQ(counter.fired, 1);

    // A second counter keeps this half apart: the first link has already brought its own to 1, so
    // a notice sent despite the cancel would show here as 1 instead of 0.
    Counter withdrawn;
    DeathLink cancelled(count, &withdrawn);
    cancelled.cancel();
    cancelled.fire();
    EXPECT_EQ(withdrawn.fired, 0);
}

TEST(DeathLinkTest, CancelWaitsForARunningNoticeButNotFromInsideIt) {
    struct Slow {
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
    } slow;
    DeathLink link(
        [](void* cookie) {
            auto* s = static_cast<Slow*>(cookie);
            s->started = true;
            // Holds the notice open long enough for cancel() to be called in the middle of it. A
            // cancel that did not wait would return with finished still false.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            s->finished = true;
        },
        &slow);
    std::thread firing([&] { link.fire(); });
    while (!slow.started) std::this_thread::yield();
    // The notice sets started itself, so by now fire() has entered the callback and the link can
    // no longer be withdrawn before its notice.
    link.cancel();
    EXPECT_TRUE(slow.finished) << "cancel returned while the notice still ran";
    firing.join();

    // A notice that withdraws its own link must not wait for itself.
    struct Self {
        DeathLink* link = nullptr;
        bool returned = false;
    } self;
    DeathLink own([](void* cookie) {
        auto* s = static_cast<Self*>(cookie);
        s->link->cancel();
        s->returned = true;
    }, &self);
    // The callback reaches its link through the cookie, and the link's address exists only after
    // construction, so this must be set before fire().
    self.link = &own;
    // Notice and cancel share this one thread: if cancel() waited for the running notice here, the
    // call would never come back and the test would hang.
    own.fire();
    EXPECT_TRUE(self.returned);
}

TEST(DeathLinkTest, EndTakesEveryLinkAndRefusesLaterOnes) {
    Counter counter;
    DeathLinks links;
    auto first = std::make_shared<DeathLink>(count, &counter);
    auto second = std::make_shared<DeathLink>(count, &counter);
    auto removed = std::make_shared<DeathLink>(count, &counter);
    ASSERT_EQ(links.add(first), STATUS_OK);
    ASSERT_EQ(links.add(second), STATUS_OK);
    ASSERT_EQ(links.add(removed), STATUS_OK);
    // Three links were added and one is withdrawn, so end() hands back two. All three share one
    // counter, so a total of 2 after firing also shows that the removed link stayed silent.
    links.remove(removed.get());
    auto taken = links.end(true);
    EXPECT_EQ(taken.size(), 2u);
    for (auto& link : taken) link->fire();
    EXPECT_EQ(counter.fired, 2);
    EXPECT_EQ(links.add(std::make_shared<DeathLink>(count, &counter)), STATUS_DEAD_OBJECT);

    DeathLinks quiet;
    // This link has already fired, which does not matter here: only whether end(false) hands it
    // back is checked.
    ASSERT_EQ(quiet.add(first), STATUS_OK);
    EXPECT_TRUE(quiet.end(false).empty()) << "a session closed for being idle tells nobody";
}

}  // namespace
