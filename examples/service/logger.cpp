#include "service/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace zvsr::service {

namespace {

void writeStderr(std::string_view lines) {
    size_t done = 0;
    while (done < lines.size()) {
        const ssize_t n = ::write(STDERR_FILENO, lines.data() + done, lines.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Nowhere to report a log that cannot be written; the service goes on without it.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// A whole unsigned decimal number, nothing before or after it.
template <class T>
std::optional<T> parseUnsigned(std::string_view text) {
    T value{};
    if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace

const char* logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::kError: return "error";
        case LogLevel::kWarning: return "warning";
        case LogLevel::kNotice: return "notice";
        case LogLevel::kInfo: return "info";
        case LogLevel::kDebug: return "debug";
    }
    return "?";
}

bool isJournalStream(const char* journalStream, dev_t device, ino_t inode) {
    if (journalStream == nullptr) return false;
    const std::string_view text(journalStream);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const auto dev = parseUnsigned<unsigned long long>(text.substr(0, colon));
    const auto ino = parseUnsigned<unsigned long long>(text.substr(colon + 1));
    return dev && ino && *dev == static_cast<unsigned long long>(device) &&
           *ino == static_cast<unsigned long long>(inode);
}

LogStyle styleForStderr() {
    struct stat info {};
    if (fstat(STDERR_FILENO, &info) != 0) return LogStyle::kTimestamped;
    return isJournalStream(std::getenv("JOURNAL_STREAM"), info.st_dev, info.st_ino)
                   ? LogStyle::kJournal
                   : LogStyle::kTimestamped;
}

Logger::Logger(Options options) : options_(std::move(options)) {}

Logger& Logger::discard() {
    static Logger* const silent = [] {
        Options o;
        o.level = LogLevel::kError;
        o.sink = [](std::string_view) {};
        return new Logger(std::move(o));
    }();
    return *silent;
}

std::string Logger::prefixLocked(LogLevel level) const {
    if (options_.style == LogStyle::kJournal) return "<" + std::to_string(static_cast<int>(level)) + ">";
    const auto wall = options_.wallNow ? options_.wallNow() : std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(wall);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                wall - std::chrono::system_clock::from_time_t(seconds))
                                .count();
    std::tm local{};
    localtime_r(&seconds, &local);
    char date[32];
    char zone[8];
    std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof(zone), "%z", &local);
    char prefix[64];
    std::snprintf(prefix, sizeof(prefix), "%s.%03d%s %s: ", date, static_cast<int>(millis), zone,
                  logLevelName(level));
    return prefix;
}

void Logger::appendLinesLocked(std::string* out, LogLevel level, std::string_view text) const {
    const std::string prefix = prefixLocked(level);
    for (;;) {
        const size_t end = text.find('\n');
        *out += prefix;
        out->append(text.substr(0, end));
        *out += '\n';
        if (end == std::string_view::npos || end + 1 == text.size()) return;
        text.remove_prefix(end + 1);
    }
}

void Logger::appendSuppressedLocked(std::string* out, const std::string& kind, Window& window) const {
    const auto ms = options_.window.count();
    appendLinesLocked(out, window.worst,
                      "suppressed " + std::to_string(window.suppressed) + " more \"" + kind +
                              "\" lines (at most " + std::to_string(options_.burst) + " per " +
                              std::to_string(ms) + " ms)");
    window.suppressed = 0;
    window.worst = LogLevel::kDebug;
}

void Logger::log(LogLevel level, std::string_view kind, std::string_view text) {
    if (!enabled(level)) return;
    std::string lines;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = options_.now ? options_.now() : std::chrono::steady_clock::now();
    auto it = windows_.find(kind);
    if (it == windows_.end()) it = windows_.emplace(std::string(kind), Window{now}).first;
    Window& window = it->second;
    if (now - window.start >= options_.window) {
        if (window.suppressed > 0) appendSuppressedLocked(&lines, it->first, window);
        window.start = now;
        window.written = 0;
    }
    if (window.written < options_.burst) {
        ++window.written;
        appendLinesLocked(&lines, level, text);
    } else {
        ++window.suppressed;
        if (level < window.worst) window.worst = level;
    }
    // Written under the lock, so that lines reach the sink in the order they were counted.
    if (!lines.empty()) write(lines);
}

void Logger::flushSuppressed(bool all) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = options_.now ? options_.now() : std::chrono::steady_clock::now();
    std::string lines;
    for (auto& [kind, window] : windows_) {
        if (window.suppressed > 0 && (all || now - window.start >= options_.window)) {
            appendSuppressedLocked(&lines, kind, window);
        }
    }
    if (!lines.empty()) write(lines);
}

void Logger::write(std::string_view lines) const {
    if (options_.sink) {
        options_.sink(lines);
    } else {
        writeStderr(lines);
    }
}

}  // namespace zvsr::service
