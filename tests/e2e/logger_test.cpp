// The service's log: line format in both styles, the level, and the per-kind rate limit on a
// clock the test moves by hand.
#include "service/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>

namespace zvsr::service {
namespace {

using std::chrono::milliseconds;

// A logger writing into a string, on a steady clock that moves only when told.
struct Captured {
    std::string text;
    std::chrono::steady_clock::time_point now{};
    Logger logger;

    explicit Captured(LogLevel level = LogLevel::kDebug, LogStyle style = LogStyle::kJournal, size_t burst = 3)
        : logger(options(level, style, burst)) {}

    Logger::Options options(LogLevel level, LogStyle style, size_t burst) {
        Logger::Options o;
        o.level = level;
        o.style = style;
        o.burst = burst;
        o.window = milliseconds(1000);
        o.sink = [this](std::string_view lines) { text.append(lines); };
        o.now = [this] { return now; };
        return o;
    }
    void advance(int ms) { now += milliseconds(ms); }
    std::string take() { return std::exchange(text, std::string()); }
};

TEST(Logger, JournalStyleHasThePriorityOnEveryLine) {
    Captured c;
    c.logger.error("k", "e");
    c.logger.warning("k", "first\nsecond");
    c.logger.notice("k", "n");
    c.logger.info("other", "i");
    c.logger.debug("other", "d\n");
    EXPECT_EQ(c.take(), "<3>e\n<4>first\n<4>second\n<5>n\n<6>i\n<7>d\n");
}

TEST(Logger, TimestampedStyleHasLocalTimeMillisecondsAndTheLevel) {
    Logger::Options o;
    std::string text;
    o.sink = [&text](std::string_view lines) { text.append(lines); };
    o.wallNow = [] { return std::chrono::system_clock::from_time_t(1700000000) + milliseconds(7); };
    Logger logger(o);
    logger.warning("k", "one\ntwo");
    // Both lines get the same full prefix.
    const std::regex expected(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.007[+-]\d{4} warning: )one\n\1two\n)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(Logger, LinesBelowTheLevelAreDroppedAndNotCounted) {
    Captured c(LogLevel::kWarning);
    EXPECT_TRUE(c.logger.enabled(LogLevel::kError));
    EXPECT_TRUE(c.logger.enabled(LogLevel::kWarning));
    EXPECT_FALSE(c.logger.enabled(LogLevel::kNotice));
    for (int i = 0; i < 10; ++i) c.logger.info("k", "dropped");
    c.logger.flushSuppressed(true);
    EXPECT_EQ(c.take(), "");
    // The dropped lines did not use up the kind's burst.
    for (int i = 0; i < 3; ++i) c.logger.warning("k", "kept");
    EXPECT_EQ(c.take(), "<4>kept\n<4>kept\n<4>kept\n");
}

TEST(Logger, AKindOverItsBurstIsCountedAndReportedOnceTheWindowEnds) {
    Captured c;
    for (int i = 0; i < 5; ++i) c.logger.debug("flood", "f" + std::to_string(i));
    c.logger.warning("flood", "a warning in the flood");
    c.logger.info("calm", "another kind goes on");
    EXPECT_EQ(c.take(), "<7>f0\n<7>f1\n<7>f2\n<6>another kind goes on\n");

    // Inside the window nothing is reported yet.
    c.advance(999);
    c.logger.flushSuppressed();
    EXPECT_EQ(c.take(), "");
    // Then once, at the most severe level of the lines it stands for.
    c.advance(1);
    c.logger.flushSuppressed();
    EXPECT_EQ(c.take(), "<4>suppressed 3 more \"flood\" lines (at most 3 per 1000 ms)\n");
    c.logger.flushSuppressed();
    EXPECT_EQ(c.take(), "");

    // A new window starts with the next line.
    c.advance(200);
    for (int i = 0; i < 4; ++i) c.logger.debug("flood", "g" + std::to_string(i));
    EXPECT_EQ(c.take(), "<7>g0\n<7>g1\n<7>g2\n");
    // A line after the window reports the count before itself.
    c.advance(1000);
    c.logger.debug("flood", "h");
    EXPECT_EQ(c.take(), "<7>suppressed 1 more \"flood\" lines (at most 3 per 1000 ms)\n<7>h\n");
}

TEST(Logger, FlushingAllReportsCountsOfWindowsStillOpen) {
    Captured c;
    for (int i = 0; i < 7; ++i) c.logger.info("a", "x");
    for (int i = 0; i < 4; ++i) c.logger.error("b", "y");
    c.take();
    c.logger.flushSuppressed();
    EXPECT_EQ(c.take(), "");
    c.logger.flushSuppressed(true);
    EXPECT_EQ(c.take(),
              "<6>suppressed 4 more \"a\" lines (at most 3 per 1000 ms)\n"
              "<3>suppressed 1 more \"b\" lines (at most 3 per 1000 ms)\n");
}

TEST(Logger, JournalStreamMustNameTheDeviceAndInode) {
    struct Case {
        const char* value;
        bool journal;
    };
    const Case cases[] = {
            {"8:1234", true},     {"8:1235", false}, {"9:1234", false},  {"8:1234x", false},
            {"8:", false},        {":1234", false},  {"81234", false},   {"", false},
            {"-8:1234", false},   {"8:+1234", false}, {" 8:1234", false}, {"8:1234:5", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isJournalStream(c.value, 8, 1234), c.journal) << c.value;
    EXPECT_FALSE(isJournalStream(nullptr, 8, 1234));
    EXPECT_TRUE(isJournalStream("18446744073709551615:1", static_cast<dev_t>(-1), 1));
}

TEST(Logger, DiscardWritesNothing) {
    EXPECT_FALSE(Logger::discard().enabled(LogLevel::kWarning));
    Logger::discard().error("k", "nowhere");
}

}  // namespace
}  // namespace zvsr::service
