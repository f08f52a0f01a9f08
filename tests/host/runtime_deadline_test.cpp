// Call deadlines on their own: which timeout a call gets, and the cap nested work inherits.
#include "deadline.h"

#include <gtest/gtest.h>

#include "clock.h"

namespace {

using binder_host::callDeadline;
using binder_host::kNoTimeout;
using binder_host::kTimeoutUnset;
using binder_host::monotonicMicros;
using binder_host::NestedWorkScope;

// The timeout a deadline stands for, in whole milliseconds (0 for none).
int64_t timeoutOf(uint64_t deadline, uint64_t before) {
    return deadline == 0 ? 0 : static_cast<int64_t>((deadline - before + 500) / 1000);
}

class DeadlineTest : public ::testing::Test {
protected:
    void TearDown() override {
        binder_host::setProcessCallTimeout(kNoTimeout);
        binder_host::setThreadCallTimeout(kTimeoutUnset);
    }
};

TEST_F(DeadlineTest, TheThreadsTimeoutWinsThenTheBindersThenTheProcesss) {
    struct Case {
        int64_t process, thread, binder, expected;
    };
    const Case cases[] = {
        {kNoTimeout, kTimeoutUnset, kTimeoutUnset, 0},  // none by default
        {3000, kTimeoutUnset, kTimeoutUnset, 3000},
        {3000, kTimeoutUnset, 2000, 2000},
        {3000, 1000, 2000, 1000},
        {3000, kNoTimeout, 2000, 0},  // a thread may ask for no deadline at all
        {kNoTimeout, kTimeoutUnset, kNoTimeout, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.process << "/" << c.thread << "/" << c.binder);
        binder_host::setProcessCallTimeout(c.process);
        binder_host::setThreadCallTimeout(c.thread);
        uint64_t before = monotonicMicros();
        EXPECT_EQ(timeoutOf(callDeadline(c.binder), before), c.expected);
    }
}

TEST_F(DeadlineTest, NestedWorkGetsAtMostTheEnclosingCallsTimeAndKeepsTheThreadsOwn) {
    EXPECT_EQ(binder_host::setThreadCallTimeout(5000), kTimeoutUnset);
    uint64_t enclosing = monotonicMicros() + 200 * 1000;
    {
        NestedWorkScope nested(enclosing);
        EXPECT_EQ(callDeadline(kTimeoutUnset), enclosing) << "no own timeout: the enclosing call's";
        EXPECT_EQ(callDeadline(60000), enclosing) << "a longer one is capped";
        uint64_t before = monotonicMicros();
        EXPECT_EQ(timeoutOf(callDeadline(50), before), 50) << "a shorter one stays";
        // Work nested deeper keeps the tighter cap.
        {
            NestedWorkScope deeper(enclosing + 1000 * 1000);
            EXPECT_EQ(callDeadline(kTimeoutUnset), enclosing);
        }
        binder_host::setThreadCallTimeout(10);  // nested work changing the thread's value
    }
    // Restored: the thread's own value, and no cap.
    EXPECT_EQ(binder_host::setThreadCallTimeout(kTimeoutUnset), 5000);
    EXPECT_EQ(callDeadline(kTimeoutUnset), 0u);
}

}  // namespace
