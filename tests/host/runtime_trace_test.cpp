// The runtime's own lines and names: the trace line's format, the report of a broken session,
// the call scopes a thread stacks up, and a name for every way a session ends.
#include "call_scope.h"
#include "session_error.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <unistd.h>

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
    EXPECT_EQ(stderrOf([] { binder_host::traceTransaction("out", 3, 1, 2, 0x10000000, 52, 8, -74, 41); }),
              "binder_host: out session=3 handle=1 code=2 flags=0x10000000 request=52 reply=8 "
              "status=-74 time_us=41\n");
    EXPECT_EQ(stderrOf([] { binder_host::traceSessionEnded(12); }), "binder_host: session 12 ended\n");
    EXPECT_EQ(stderrOf([] { binder_host::reportSessionClosed(4, "malformed frame", "unknown message type"); }),
              "binder_host: session 4 closed: malformed frame: unknown message type\n");
    EXPECT_EQ(stderrOf([] { binder_host::reportSessionClosed(4, "reply to no call", nullptr); }),
              "binder_host: session 4 closed: reply to no call\n");
}

TEST(SessionErrorTest, EveryEndHasItsOwnNameAndOnlyOrdinaryOnesAreQuiet) {
    std::set<std::string> names;
    int ordinary = 0;
    for (int i = static_cast<int>(SessionError::kClosedHere);
         i <= static_cast<int>(SessionError::kTooManyConnections); ++i) {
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
