// The service's log: one line per event on stderr, with a level, and a limit on how many lines
// of one kind go out per window so that a flood of clients cannot flood the log.
//
// Two styles. Run by hand, each line starts with the local time and the level:
//   2025-03-01T14:02:07.512+0100 info: client uid=1000 pid=4711 set its callback
// Run under a service manager that reads stderr into its journal, each line starts with the
// syslog priority instead, and the journal adds the time:
//   <6>client uid=1000 pid=4711 set its callback
//
// Threads: every operation may be called from any thread, with any lock held; the logger never
// calls back. A line goes out in one write, so lines of different threads never mix. The write
// waits when the reader of stderr stalls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zvsr::service {

// The syslog priorities: the value is the number of the journal's prefix.
enum class LogLevel : int { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

// "error", "warning", "notice", "info", "debug".
const char* logLevelName(LogLevel level);

enum class LogStyle {
    kTimestamped,  // local time with milliseconds and offset, then the level name
    kJournal,      // "<N>" priority prefix only
};

// True when `journalStream` (the value of $JOURNAL_STREAM, "DEVICE:INODE" in decimal) names
// the file with this device and inode: then stderr is the journal's own stream, and not a
// file or pipe that a child of such a service was given instead.
bool isJournalStream(const char* journalStream, dev_t device, ino_t inode);
// kJournal when stderr is the stream named by $JOURNAL_STREAM, else kTimestamped.
LogStyle styleForStderr();

class Logger {
public:
    // Receives whole lines, each ending in '\n'; may be called with several at once.
    using Sink = std::function<void(std::string_view)>;

    struct Options {
        // Lines less severe than this are dropped.
        LogLevel level = LogLevel::kInfo;
        LogStyle style = LogStyle::kTimestamped;
        // At most `burst` lines of one kind per `window`; the rest are counted and reported
        // in one "suppressed" line once the window has passed.
        size_t burst = 10;
        std::chrono::milliseconds window{1000};
        // Empty: stderr.
        Sink sink;
        // For tests; empty: the steady and the system clock.
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<std::chrono::system_clock::time_point()> wallNow;
    };

    explicit Logger(Options options);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // A logger that writes nothing, for a service object used without one.
    static Logger& discard();

    // Whether a line at `level` would go out at all: lets a caller skip building its text.
    bool enabled(LogLevel level) const { return level <= options_.level; }

    // Logs `text` under `kind`, a short fixed name that groups lines for the rate limit and
    // names them in the suppressed line. Each line of a text with several gets the prefix.
    void log(LogLevel level, std::string_view kind, std::string_view text);
    void error(std::string_view kind, std::string_view text) { log(LogLevel::kError, kind, text); }
    void warning(std::string_view kind, std::string_view text) { log(LogLevel::kWarning, kind, text); }
    void notice(std::string_view kind, std::string_view text) { log(LogLevel::kNotice, kind, text); }
    void info(std::string_view kind, std::string_view text) { log(LogLevel::kInfo, kind, text); }
    void debug(std::string_view kind, std::string_view text) { log(LogLevel::kDebug, kind, text); }

    // Reports the lines suppressed in windows that have passed; `all` reports every count,
    // ended window or not (at exit).
    void flushSuppressed(bool all = false);

private:
    struct Window {
        std::chrono::steady_clock::time_point start;
        size_t written = 0;
        size_t suppressed = 0;
        // The most severe level among the suppressed lines.
        LogLevel worst = LogLevel::kDebug;
    };

    std::string prefixLocked(LogLevel level) const;
    void appendLinesLocked(std::string* out, LogLevel level, std::string_view text) const;
    // Appends the suppressed line of `kind` to *out and clears its count.
    void appendSuppressedLocked(std::string* out, const std::string& kind, Window& window) const;
    void write(std::string_view lines) const;

    const Options options_;
    std::mutex mutex_;
    std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace zvsr::service
