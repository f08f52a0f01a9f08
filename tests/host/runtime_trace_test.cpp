// The runtime's own lines and names: the trace line's format, events and their reports on
// stderr, the call scopes a thread stacks up, and a name for every way a session ends.
#include "call_scope.h"
#include "events.h"
#include "session_error.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

namespace {

using binder_host::CallScope;
using binder_host::SessionError;

// Everything written to stderr while `body` runs.
template <typename Body>
std::string stderrOf(Body body) {
    std::fflush(stderr);
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    int saved = dup(2);
    dup2(pipeFds[1], 2);
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    ::close(saved);
    ::close(pipeFds[1]);
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
    ::close(pipeFds[0]);
    return text;
}

TEST(TraceTest, LinesHaveTheirDocumentedForm) {
    EXPECT_EQ(stderrOf([] { binder_host::printTransactionLine("out", 3, 1, 2, 0x10000000, 52, 8, -74, 41); }),
              "binder_host: out session=3 handle=1 code=2 flags=0x10000000 request=52 reply=8 "
              "status=-74 time_us=41\n");
    EXPECT_EQ(stderrOf([] { binder_host::printSessionEnded(12); }), "binder_host: session 12 ended\n");
    EXPECT_EQ(stderrOf([] { binder_host::printLaneOn(12, 14); }), "binder_host: session 12 connection 14 on a lane\n");
}

TEST(EventTest, AHookGetsEveryEventAndStderrOnlyAFewFaultsASecond) {
    using binder_host::PeerEvent;
    const PeerEvent refused{ABINDER_HOST_EVENT_PEER_REFUSED, 1234, 99, 0, 1, "uid not allowed"};
    const PeerEvent ordinaryEnd{ABINDER_HOST_EVENT_SESSION_ENDED, 1234, 99, 7, 0, "end of stream"};
    // Without a hook: faults on stderr, ordinary ends not at all, and no more than a few lines
    // a second (a burst well inside one second).
    std::string text = stderrOf([&] {
        binder_host::emit(ordinaryEnd);
        for (int i = 0; i < 3 * binder_host::kReportsPerSecond; ++i) binder_host::emit(refused);
    });
    EXPECT_EQ(text.find("binder_host: refused uid 1234 pid 99: uid not allowed\n"), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), binder_host::kReportsPerSecond) << text;

    struct Seen {
        int calls = 0;
        ABinderHost_Event last{};
        std::string what;
    } seen;
    ABinderHost_setEventHook(
        [](const ABinderHost_Event* event, void* cookie) {
            auto* s = static_cast<Seen*>(cookie);
            ++s->calls;
            s->last = *event;
            s->what = event->what;
        },
        &seen);
    text = stderrOf([&] {
        binder_host::emit(refused);
        binder_host::emit(ordinaryEnd);
    });
    ABinderHost_setEventHook(nullptr, nullptr);
    EXPECT_EQ(text, "") << "a hook takes over the reporting";
    EXPECT_EQ(seen.calls, 2) << "ordinary ends reach a hook too";
    EXPECT_EQ(seen.last.kind, ABINDER_HOST_EVENT_SESSION_ENDED);
    EXPECT_EQ(seen.last.session, 7u);
    EXPECT_EQ(seen.last.uid, 1234u);
    EXPECT_EQ(seen.what, "end of stream");
}

TEST(SessionErrorTest, EveryEndHasItsOwnNameAndOnlyOrdinaryOnesAreQuiet) {
    std::set<std::string> names;
    int ordinary = 0;
    for (int i = static_cast<int>(SessionError::kClosedHere);
         i <= static_cast<int>(SessionError::kTooManyLanes); ++i) {
        auto error = static_cast<SessionError>(i);
        std::string name = binder_host::sessionErrorName(error);
        EXPECT_NE(name, "?");
        EXPECT_TRUE(names.insert(name).second) << name << " named twice";
        if (binder_host::isOrdinaryEnd(error)) ++ordinary;
    }
    EXPECT_EQ(ordinary, 3) << "closed here, end of stream and a failed connection";
    EXPECT_FALSE(binder_host::isOrdinaryEnd(SessionError::kMalformedFrame));
}

TEST(CallScopeTest, ScopesNestPerSessionAndUnwind) {
    auto* first = reinterpret_cast<binder_host::Session*>(0x10);
    auto* second = reinterpret_cast<binder_host::Session*>(0x20);
    EXPECT_EQ(CallScope::current(), nullptr);
    {
        CallScope outer(first, nullptr, 5, 1000, 77);
        {
            CallScope inner(second, nullptr, 6, CallScope::kThisUid, CallScope::kThisPid);
            EXPECT_EQ(CallScope::current(), &inner);
            EXPECT_EQ(CallScope::currentFor(first), &outer) << "the innermost scope of that session";
            EXPECT_EQ(CallScope::currentFor(second)->transactionId(), 6u);
            EXPECT_EQ(inner.uid(), getuid());
            EXPECT_EQ(inner.pid(), getpid());
        }
        EXPECT_EQ(CallScope::current(), &outer);
        EXPECT_EQ(CallScope::currentFor(second), nullptr);
        EXPECT_EQ(outer.uid(), 1000u);
        EXPECT_EQ(outer.pid(), 77);
    }
    EXPECT_EQ(CallScope::current(), nullptr);
}

}  // namespace
