// hostile_load: hostile peers against a live zvsimradio-service while a legitimate client calls.
//
// For each attack (attacks.h) the driver starts a fresh service under a 1024-descriptor limit,
// starts the legitimate client (a GetSimlockDetail loop with a short per-call timeout, so that a
// hang shows as a failure), lets it settle, takes the service's baseline, runs the attack, and
// watches the service's resident memory, threads and descriptors (/proc, sampled) until they
// come back or 5 s have passed since the attackers left. Prints a row per attack, the `metric`
// lines, and exits 0 when every target is met, 3 when one is missed (0 with --report-only),
// 1 when the run itself fails and 2 for bad arguments.
//
// The driver never uses the runtime; the clients it measures and the clients that attack
// through the library are children started from this program (roles.h).
#include <CLI/CLI.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "attacks.h"
#include "child_process.h"
#include "limits.h"
#include "measurement.h"
#include "roles.h"
#include "wire_peer.h"

namespace hostile {
namespace {

using std::chrono::milliseconds;

struct Options {
    std::string service = ZVSR_SERVICE_BIN;
    std::string client = ZVSR_CLIENT_BIN;
    bool quick = false;
    std::string only;
    uint32_t threads = 4;        // the service's pool size
    int64_t callTimeoutMs = 1000;
    rlim_t serviceFiles = 1024;  // the service's RLIMIT_NOFILE
};

// How long the service has to come back once the attackers left (a quick run, which only
// shows that everything works, waits less), and how close it must come.
constexpr int64_t kRecoveryNs = 5000000000;
constexpr int64_t kQuickRecoveryNs = 3000000000;
constexpr int64_t kRssBackToleranceKib = 2048;
// A legitimate call's p99 under attack may be this many times the p99 without one, or this
// many microseconds, whichever is larger.
constexpr double kP99Factor = 10;
constexpr double kP99FloorUs = 50000;
// What one hostile session may cost the service: twice the frame limit and this much more.
constexpr int64_t kSessionSlackKib = 256;

std::string selfPath() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return {};
    buffer[n] = '\0';
    return buffer;
}

// ---- the service's figures, sampled ----

struct Sample {
    int64_t ns;
    bench::ProcStatus status;
};

// Samples the service every 20 ms on a thread of its own, from start() until stop().
class ServiceWatch {
public:
    explicit ServiceWatch(pid_t pid) : pid_(pid) {}
    ~ServiceWatch() { stop(); }

    void start() {
        thread_ = std::thread([this] {
            while (!stopping_) {
                Sample s{monotonicNs(), bench::readProcStatus(pid_, true)};
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (s.status.rssKib >= 0) samples_.push_back(s);
                }
                std::this_thread::sleep_for(milliseconds(20));
            }
        });
    }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The newest sample taken at or after `ns`, if there is one yet.
    std::optional<Sample> after(int64_t ns) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (samples_.empty() || samples_.back().ns < ns) return std::nullopt;
        return samples_.back();
    }
    // The highest of each figure over [from, to].
    bench::ProcStatus peak(int64_t from, int64_t to) {
        std::lock_guard<std::mutex> lock(mutex_);
        bench::ProcStatus p;
        for (const Sample& s : samples_) {
            if (s.ns < from || s.ns > to) continue;
            p.rssKib = std::max(p.rssKib, s.status.rssKib);
            p.threads = std::max(p.threads, s.status.threads);
            p.fds = std::max(p.fds, s.status.fds);
        }
        return p;
    }

private:
    pid_t pid_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<Sample> samples_;
};

// ---- the legitimate client ----

// The legitimate client's process and the records of its calls, read from its output as they
// come.
class LegitClient {
public:
    ~LegitClient() { stop(); }

    bool start(const std::string& program, const std::string& socket, const std::string& log, int64_t timeoutMs) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        bench::SpawnOptions options;
        options.logPath = log;
        options.stdoutFd = out[1];
        // Two minutes at most, a call every millisecond or so.
        pid_ = bench::spawnProgram({program, "--role", "legit", socket, std::to_string(timeoutMs), "120", "1000"},
                                   options);
        close(out[1]);
        if (pid_ <= 0) {
            close(out[0]);
            return false;
        }
        reader_ = std::thread([this, fd = out[0]] {
            CallRecord record{};
            size_t got = 0;
            for (;;) {
                const ssize_t n = read(fd, reinterpret_cast<char*>(&record) + got, sizeof(record) - got);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
                if (got < sizeof(record)) continue;
                got = 0;
                std::lock_guard<std::mutex> lock(mutex_);
                records_.push_back(record);
            }
            close(fd);
        });
        return true;
    }
    size_t calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_.size();
    }
    std::vector<CallRecord> records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    void stop() {
        if (pid_ > 0) bench::endChild(pid_, milliseconds(3000));
        pid_ = -1;
        if (reader_.joinable()) reader_.join();
    }

private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<CallRecord> records_;
};

struct LegitFigures {
    size_t calls = 0;     // started while the attack ran
    size_t failures = 0;  // failed between the attack's start and the end of the recovery
    double p50Us = 0;
    double p99Us = 0;
    std::string firstFailure;
};

LegitFigures legitFigures(const std::vector<CallRecord>& records, int64_t from, int64_t to, int64_t failuresTo,
                          int64_t timeoutMs) {
    LegitFigures f;
    std::vector<double> latencies;
    int64_t lastEnd = from;
    for (const CallRecord& r : records) {
        if (r.startNs >= from && r.startNs <= to) latencies.push_back(static_cast<double>(r.durationNs) / 1000.0);
        if (r.startNs < from || r.startNs > failuresTo) continue;
        if (r.good == 0) {
            ++f.failures;
            if (f.firstFailure.empty()) {
                f.firstFailure = "status " + std::to_string(r.status) + " after " +
                                 std::to_string(r.durationNs / 1000000) + " ms";
            }
        }
        lastEnd = std::max(lastEnd, r.startNs + r.durationNs);
    }
    // A client that stopped reporting (stuck past its own timeout) failed too.
    if (failuresTo - lastEnd > (timeoutMs + 1000) * 1000000) {
        ++f.failures;
        if (f.firstFailure.empty()) f.firstFailure = "no call finished for " + std::to_string((failuresTo - lastEnd) / 1000000) + " ms";
    }
    f.calls = latencies.size();
    const bench::Summary s = bench::summarize(latencies, false);
    f.p50Us = s.median;
    f.p99Us = s.p99;
    return f;
}

// ---- one row ----

struct Row {
    const Attack* attack = nullptr;
    std::string problem;  // why the row could not run as meant; empty when it did
    AttackReport report;
    uint32_t frameLimit = 0;
    bench::ProcStatus baseline;
    bench::ProcStatus peak;   // over the attack and the recovery
    bench::ProcStatus after;  // when it came back, or at the end of the recovery
    int64_t backMs = -1;      // from the attackers leaving to every figure back; -1 if not in 5 s
    LegitFigures legit;
};

bool waitFor(const std::function<bool()>& done, milliseconds bound, milliseconds step = milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

Row runRow(const Attack& attack, const Options& o, const AttackContext& base) {
    Row row;
    row.attack = &attack;
    AttackContext c = base;
    c.socket = c.dir + "/" + attack.key + ".sock";
    const std::string serviceLog = c.dir + "/" + attack.key + ".service.log";

    bench::SpawnOptions serviceOptions;
    serviceOptions.logPath = serviceLog;
    serviceOptions.maxFiles = o.serviceFiles;
    // The per-uid session cap is raised so that descriptors, not the cap, bound the idle
    // sessions; every other attack stays far below either.
    const pid_t service = bench::spawnProgram(
            {o.service, "--socket", c.socket, "--threads", std::to_string(o.threads), "--simlock-value",
             std::to_string(kSimlockValue), "--simlock-text", kSimlockText, "--sessions-per-uid", "4096", "--quiet"},
            serviceOptions);
    if (service <= 0) {
        row.problem = "cannot start " + o.service;
        return row;
    }
    auto endService = [&] {
        const std::optional<int> code = bench::endChild(service, milliseconds(5000));
        if (code != 0 && row.problem.empty()) {
            row.problem = "the service " + (code ? "ended with " + std::to_string(*code) : std::string("did not end"));
        }
    };
    // Serving once a raw session opens; its hello gives the frame limit.
    const bool serving = waitFor(
            [&] {
                WirePeer probe;
                if (probe.open(c.socket, 1000) != OpenOutcome::kOk) return false;
                row.frameLimit = probe.peerFrameLimit();
                return true;
            },
            milliseconds(10000));
    if (!serving) {
        row.problem = "the service did not start serving";
        endService();
        return row;
    }

    LegitClient legit;
    ServiceWatch watch(service);
    if (!legit.start(c.program, c.socket, c.dir + "/" + attack.key + ".legit.log", o.callTimeoutMs)) {
        row.problem = "cannot start the legitimate client";
        endService();
        return row;
    }
    watch.start();
    if (!waitFor([&] { return legit.calls() >= (o.quick ? 100u : 500u); }, milliseconds(5000))) {
        row.problem = "the legitimate client made no calls";
    }
    // Settled: the same thread count over a stretch of samples.
    int stableSince = -1;
    int64_t stableFrom = monotonicNs();
    const int64_t settleNs = o.quick ? 300000000 : 1500000000;
    waitFor(
            [&] {
                std::optional<Sample> s = watch.after(0);
                if (!s) return false;
                if (s->status.threads != stableSince) {
                    stableSince = s->status.threads;
                    stableFrom = s->ns;
                }
                if (s->ns - stableFrom < settleNs) return false;
                row.baseline = s->status;
                return true;
            },
            milliseconds(8000));
    if (row.baseline.rssKib < 0) row.baseline = watch.after(0).value_or(Sample{0, {}}).status;

    const int64_t attackStart = monotonicNs();
    row.report = attack.run(c);
    const int64_t left = monotonicNs();
    if (!row.report.mounted && row.problem.empty()) row.problem = "the attack could not be mounted as meant";

    // Back: every figure at once, within the recovery time.
    const int64_t recoveryNs = o.quick ? kQuickRecoveryNs : kRecoveryNs;
    int64_t recoveryEnd = left + recoveryNs;
    waitFor(
            [&] {
                std::optional<Sample> s = watch.after(left);
                if (!s) return false;
                row.after = s->status;
                const bool back = s->status.rssKib <= row.baseline.rssKib + kRssBackToleranceKib &&
                                  s->status.threads <= row.baseline.threads && s->status.fds <= row.baseline.fds;
                if (back) {
                    row.backMs = (s->ns - left) / 1000000;
                    recoveryEnd = s->ns;
                }
                return back || s->ns >= left + recoveryNs;
            },
            milliseconds(recoveryNs / 1000000 + 1000));
    row.peak = watch.peak(attackStart, recoveryEnd);
    watch.stop();
    legit.stop();
    row.legit = legitFigures(legit.records(), attackStart, left, recoveryEnd, o.callTimeoutMs);
    endService();
    return row;
}

// ---- the report ----

struct Verdicts {
    std::optional<bool> rss, threads, calls, back, refused;
    bool all() const {
        for (const std::optional<bool>& v : {rss, threads, calls, back, refused}) {
            if (v && !*v) return false;
        }
        return true;
    }
};

int64_t rssLimitKib(const Row& row) {
    return int64_t{2} * row.frameLimit / 1024 + kSessionSlackKib;
}
int threadLimit(const Options& o) { return static_cast<int>(o.threads + binder_host::kMaxDedicatedThreads); }

const char* shown(const std::optional<bool>& v) { return v ? bench::verdict(*v) : "-"; }

}  // namespace

int runDriver(int argc, char** argv) {
    const bool reportOnly = bench::takeReportOnly(&argc, argv);
    Options o;
    CLI::App app{"hostile_load: hostile peers against a live zvsimradio-service while a legitimate client calls"};
    app.add_flag("--quick", o.quick, "Short attacks, for the test run");
    app.add_option("--only", o.only, "Attacks to run, separated by commas (no attack always runs first)");
    app.add_option("--service", o.service, "The service program")->capture_default_str();
    app.add_option("--client", o.client, "The client tool pointed at the impostor")->capture_default_str();
    app.add_option("--threads", o.threads, "The service's binder threads")->check(CLI::Range(1, 64))->capture_default_str();
    app.add_option("--call-timeout-ms", o.callTimeoutMs, "The legitimate client's per-call timeout")
            ->check(CLI::Range(10, 60000))
            ->capture_default_str();
    app.footer("--report-only (or ZVSR_BENCH_REPORT_ONLY=1) reports missed targets without failing.\nAttacks: " +
               [] {
                   std::string keys;
                   for (const Attack& a : allAttacks()) keys += (keys.empty() ? "" : ", ") + std::string(a.key);
                   return keys;
               }());
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    std::set<std::string> only;
    for (std::stringstream list(o.only); list.good();) {
        std::string key;
        std::getline(list, key, ',');
        if (key.empty()) continue;
        if (std::none_of(allAttacks().begin(), allAttacks().end(), [&](const Attack& a) { return key == a.key; })) {
            std::fprintf(stderr, "hostile_load: no attack named %s\n", key.c_str());
            return 2;
        }
        only.insert(key);
    }
    signal(SIGPIPE, SIG_IGN);
    // The attackers hold thousands of descriptors at once.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 8192) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
        setrlimit(RLIMIT_NOFILE, &files);
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/hostile-load-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "hostile_load: mkdtemp: %s\n", std::strerror(errno));
        return 1;
    }
    AttackContext context;
    context.dir = pattern;
    context.program = selfPath();
    context.clientTool = o.client;
    context.quick = o.quick;

    std::vector<Row> rows;
    for (const Attack& attack : allAttacks()) {
        if (!rows.empty() && !only.empty() && only.count(attack.key) == 0) continue;
        const int64_t start = monotonicNs();
        rows.push_back(runRow(attack, o, context));
        std::fprintf(stderr, "hostile_load: %s: %.1f s\n", attack.title, static_cast<double>(monotonicNs() - start) / 1e9);
    }
    // A sanitizer's report in any child's log (the service's, the clients') fails the run.
    bool sanitizerReport = false;
    for (const auto& entry : std::filesystem::directory_iterator(context.dir)) {
        if (entry.path().extension() != ".log") continue;
        std::ifstream log(entry.path());
        for (std::string line; std::getline(log, line);) {
            if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos) {
                std::fprintf(stderr, "%s: %s\n", entry.path().filename().c_str(), line.c_str());
                sanitizerReport = true;
            }
        }
    }
    std::filesystem::remove_all(context.dir);

    const double quietP99 = rows.front().legit.p99Us;
    const double p99Limit = std::max(kP99Factor * quietP99, kP99FloorUs);
    bool allMet = true;
    bool runFailed = false;
    std::printf("service: %s, %u binder threads, RLIMIT_NOFILE %llu; legitimate client: GetSimlockDetail every ~1 ms, "
                "%lld ms per-call timeout%s\n",
                o.service.c_str(), o.threads, static_cast<unsigned long long>(o.serviceFiles),
                static_cast<long long>(o.callTimeoutMs), o.quick ? "; quick run" : "");
    std::printf("targets: RSS peak per hostile session <= 2 x frame limit + %lld KiB; threads above baseline <= %d "
                "(pool %u + dedicated cap %u); no legitimate call fails and p99 <= max(%.0f x %.0f us, %.0f us) = %.0f "
                "us; within %d s of leaving RSS <= baseline + %lld KiB, threads and descriptors <= baseline; the "
                "impostor refused\n\n",
                static_cast<long long>(kSessionSlackKib), threadLimit(o), o.threads, binder_host::kMaxDedicatedThreads,
                kP99Factor, quietP99, kP99FloorUs, p99Limit, static_cast<int>((o.quick ? kQuickRecoveryNs : kRecoveryNs) / 1000000000),
                static_cast<long long>(kRssBackToleranceKib));
    std::printf("%-27s %5s %9s %9s %8s %6s %6s %6s %6s %9s %6s %9s %9s %6s %6s %6s %7s\n", "attack", "sess",
                "RSS+KiB", "KiB/sess", "limit", "rss", "thr+", "thr", "fds+", "back ms", "back", "p50 us", "p99 us",
                "fails", "calls", "legit", "refused");
    for (const Row& row : rows) {
        Verdicts v;
        const bool isBaseline = &row == &rows.front();
        const int64_t rssAbove = row.peak.rssKib - row.baseline.rssKib;
        const int threadsAbove = row.peak.threads - row.baseline.threads;
        const int fdsAbove = row.peak.fds - row.baseline.fds;
        const int sessions = row.report.hostileSessions;
        const int64_t perSession = sessions > 0 ? rssAbove / sessions : 0;
        if (sessions > 0) v.rss = perSession <= rssLimitKib(row);
        v.threads = threadsAbove <= threadLimit(o);
        v.calls = row.legit.failures == 0 && (isBaseline || row.legit.p99Us <= p99Limit);
        v.back = row.backMs >= 0;
        v.refused = row.report.refused;
        const bool met = v.all() && row.problem.empty();
        allMet = allMet && met;
        runFailed = runFailed || !row.problem.empty();
        std::printf("%-27s %5d %9lld %9s %8s %6s %6d %6s %6d %9lld %6s %9.0f %9.0f %6zu %6zu %6s %7s\n",
                    row.attack->title, sessions, static_cast<long long>(rssAbove),
                    sessions > 0 ? std::to_string(perSession).c_str() : "-",
                    sessions > 0 ? std::to_string(rssLimitKib(row)).c_str() : "-", shown(v.rss), threadsAbove,
                    shown(v.threads), fdsAbove, static_cast<long long>(row.backMs), shown(v.back), row.legit.p50Us,
                    row.legit.p99Us, row.legit.failures, row.legit.calls, shown(v.calls), shown(v.refused));
    }
    std::printf("\n");
    for (const Row& row : rows) {
        std::printf("%s: baseline RSS %lld KiB, %d threads, %d descriptors; peak %lld KiB, %d, %d; after %lld KiB, "
                    "%d, %d%s%s\n",
                    row.attack->title, static_cast<long long>(row.baseline.rssKib), row.baseline.threads,
                    row.baseline.fds, static_cast<long long>(row.peak.rssKib), row.peak.threads, row.peak.fds,
                    static_cast<long long>(row.after.rssKib), row.after.threads, row.after.fds,
                    row.report.note.empty() ? "" : ("; " + row.report.note).c_str(),
                    row.legit.firstFailure.empty() ? "" : ("; first legitimate failure: " + row.legit.firstFailure).c_str());
        if (!row.problem.empty()) std::printf("  PROBLEM: %s\n", row.problem.c_str());
    }
    std::printf("\n");
    for (const Row& row : rows) {
        const std::string prefix = std::string("hostile.") + row.attack->key;
        auto metric = [&](const char* name, double value) { bench::printMetric((prefix + "." + name).c_str(), value); };
        const int sessions = row.report.hostileSessions;
        metric("sessions", sessions);
        metric("rss_peak_above_kib", static_cast<double>(row.peak.rssKib - row.baseline.rssKib));
        if (sessions > 0) {
            metric("rss_per_session_kib", static_cast<double>(row.peak.rssKib - row.baseline.rssKib) / sessions);
        }
        metric("threads_peak_above", row.peak.threads - row.baseline.threads);
        metric("fds_peak_above", row.peak.fds - row.baseline.fds);
        metric("back_ms", static_cast<double>(row.backMs));
        metric("legit_p50_us", row.legit.p50Us);
        metric("legit_p99_us", row.legit.p99Us);
        metric("legit_failures", static_cast<double>(row.legit.failures));
        metric("legit_calls", static_cast<double>(row.legit.calls));
        if (row.report.refused) metric("refused", *row.report.refused ? 1 : 0);
    }
    std::fflush(stdout);
    if (sanitizerReport) {
        std::fprintf(stderr, "hostile_load: a sanitizer reported a fault (see above)\n");
        return 1;
    }
    if (runFailed) {
        // Not a missed target but a broken run: it fails with --report-only too.
        std::fprintf(stderr, "hostile_load: a row could not run as meant (see PROBLEM above)\n");
        return 1;
    }
    return bench::targetsExitCode(allMet, reportOnly);
}

}  // namespace hostile

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--role") == 0) return hostile::runRole(argc, argv);
    return hostile::runDriver(argc, argv);
}
