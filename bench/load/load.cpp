// zvsimradio-load: many clients at once against one zvsimradio-service.
//
// Starts the service on a socket in a temporary folder, runs a short warm-up round, then the
// measured round: every client is a process of its own that makes its calls, half of them
// two-way (GetSimlockDetail and SetSimPowerState, timed) and half oneway requests answered by
// callbacks (getDcxoInfo and requestSimAuthentication). Each client checks that every answer
// arrives once, in the order of its requests, with the right payload. Afterwards the service's
// thread count and resident memory must be back where they were before the round, and its
// dump must account for every request as delivered.
//
// The clients run with shared-memory lanes on or off (ABinderHost_setLaneMode before they
// connect; the service offers lanes as its environment says). By default the measured rounds
// alternate: a lane-on round and a lane-off round, who goes first moving on with each pair, so
// that the machine's drift touches both modes alike.
//
// Prints calls per second and the p50 and p99 of a two-way call under that load, per round and
// per lane mode. Exits 0 when every check holds and, when both modes ran, lane-on calls per second
// are at least 1.5x lane-off with a p99 no worse; 3 when only that target is missed (0 with
// --report-only or ZVSR_BENCH_REPORT_ONLY=1), 1 when a check fails, 2 for bad arguments.
#include <CLI/CLI.hpp>
#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <binder_host/binder_host.h>
#include <ndk/binder_auto_utils.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "measurement.h"
#include "common/response_info.h"
#include "common/status_names.h"

namespace {

using aidl::vendor::zorva::hardware::zvsimradio::BnZvsimradioResponse;
using aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio;
using aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimlockInfo;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimPowerInfo;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the service is started with, so the clients know every answer in advance.
constexpr int32_t kSimlockValue = 7;
constexpr const char* kSimlockText = "load";
constexpr int32_t kDcxo = 19200000;
constexpr uint8_t kAuthKey = 0x5a;

constexpr milliseconds kStartTimeout{10000};
constexpr milliseconds kSettleTimeout{10000};
constexpr milliseconds kCallbackTimeout{120000};
constexpr milliseconds kRoundTimeout{600000};

struct Options {
    std::string service = ZVSR_SERVICE_BIN;
    int clients = 16;
    int calls = 10000;
    // As many clients as the round, so the runtime's thread pool grows to its size before the
    // figures the round is compared with are taken.
    int warmupCalls = 2000;
    // Measured rounds; with more than one, memory that grows round after round shows.
    int rounds = 1;
    uint32_t threads = 4;
    // How far the service's resident memory may stay above its level before the round: glibc
    // keeps freed memory in its per-thread arenas, so some growth is no leak.
    int64_t rssToleranceKib = 4096;
    // How many more threads the service may have after the round than before it.
    int threadSlack = 0;
    // The clients' lanes: "on", "off", or "alternate" (each measured round once in each mode).
    std::string lanes = "alternate";
};

// The lane target: lane-on calls per second at least this many times lane-off's.
constexpr double kLaneRateTarget = 1.5;

// ---- the service process ----

using bench::ProcStatus;

ProcStatus readStatus(pid_t pid) { return bench::readProcStatus(pid); }

pid_t spawnService(const Options& o, const std::string& socket, const std::string& log) {
    // --quiet: only warnings and errors, which the report shows; clients coming and going are
    // no news here.
    const std::vector<std::string> argv = {
            o.service,       "--socket",      socket,           "--threads",
            std::to_string(o.threads), "--simlock-value", std::to_string(kSimlockValue),
            "--simlock-text", kSimlockText,   "--dcxo",         std::to_string(kDcxo),
            "--auth-rule",    "xor",          "--auth-key",     std::to_string(kAuthKey),
            "--power-report", "requested", "--quiet"};
    bench::SpawnOptions options;
    options.logPath = log;
    return bench::spawnProgram(argv, options);
}

using bench::waitChild;

// ---- one client ----

struct Received {
    bool authentication;
    RadioResponseInfo info;
    int32_t number;
    std::vector<uint8_t> bytes;
};

class LoadCallback : public BnZvsimradioResponse {
public:
    ndk::UniqueAStatus requestSimAuthenticationResponse(const RadioResponseInfo& info,
                                                        const std::vector<uint8_t>& result) override {
        return keep({true, info, 0, result});
    }
    ndk::UniqueAStatus getImsiResponse(const RadioResponseInfo& info, const std::string&) override {
        return keep({false, info, -1, {}});
    }
    ndk::UniqueAStatus getDcxoInfoResponse(const RadioResponseInfo& info, int32_t result) override {
        return keep({false, info, result, {}});
    }
    ndk::UniqueAStatus getImeiResponse(const RadioResponseInfo& info, const std::string&) override {
        return keep({false, info, -1, {}});
    }

    bool waitFor(size_t count, milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
    }
    std::vector<Received> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(received_);
    }

private:
    ndk::UniqueAStatus keep(Received r) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(std::move(r));
        }
        arrived_.notify_all();
        return ndk::UniqueAStatus::ok();
    }
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Received> received_;
};

// The challenge of oneway request k, and so its answer under the xor rule.
std::vector<uint8_t> challenge(int32_t k) {
    return {static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k >> 16),
            static_cast<uint8_t>(k >> 24)};
}

struct ClientResult {
    int twoWayErrors = 0;
    int onewayErrors = 0;
    int wrongResults = 0;
    int callbacks = 0;
    int lost = 0;
    int duplicated = 0;
    int outOfOrder = 0;
    int wrongPayload = 0;
    int64_t startNs = 0;
    int64_t endNs = 0;
    std::string firstProblem;
    std::vector<int64_t> latenciesNs;

    bool ok() const {
        return twoWayErrors == 0 && onewayErrors == 0 && wrongResults == 0 && lost == 0 &&
               duplicated == 0 && outOfOrder == 0 && wrongPayload == 0 && firstProblem.empty();
    }
    void problem(const std::string& what) {
        if (firstProblem.empty()) firstProblem = what;
    }
};

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Checks the callbacks against the oneway requests 0..expected-1 in the order sent.
void checkCallbacks(const std::vector<Received>& got, int expected, ClientResult* r) {
    r->callbacks = static_cast<int>(got.size());
    std::vector<int> seen(static_cast<size_t>(expected) + 1, 0);
    int32_t previous = 0;
    for (size_t j = 0; j < got.size(); ++j) {
        const Received& c = got[j];
        const int32_t serial = zvsr::serialOf(c.info);
        if (serial >= 1 && serial <= expected) ++seen[static_cast<size_t>(serial)];
        if (serial <= previous) ++r->outOfOrder;
        previous = serial;
        // Serial n answers the n-th request sent, whose slot is n - 1.
        const int32_t k = zvsr::slotOf(c.info);
        if (k != serial - 1) {
            ++r->outOfOrder;
            r->problem("serial " + std::to_string(serial) + " answers request " + std::to_string(k));
        }
        const bool wantAuth = k % 2 == 1;
        bool good = c.authentication == wantAuth && zvsr::errorOf(c.info) == zvsr::kErrorNone;
        if (good && wantAuth) {
            std::vector<uint8_t> expect = challenge(k);
            for (uint8_t& b : expect) b ^= kAuthKey;
            good = c.bytes == expect;
        } else if (good) {
            good = c.number == kDcxo;
        }
        if (!good) {
            ++r->wrongPayload;
            r->problem("wrong payload for request " + std::to_string(k));
        }
    }
    for (int s = 1; s <= expected; ++s) {
        if (seen[static_cast<size_t>(s)] == 0) ++r->lost;
        if (seen[static_cast<size_t>(s)] > 1) r->duplicated += seen[static_cast<size_t>(s)] - 1;
    }
}

// The body of one client process. `ready` gets a byte once the client is connected; the
// calls start when a byte arrives on `go`.
ClientResult runClient(const std::string& socket, int calls, int readyFd, int goFd, bool clearAtEnd,
                       bool lanes) {
    ClientResult r;
    // Before the first session: this side's hello then offers no lane, and the session has none.
    if (!lanes) ABinderHost_setLaneMode(ABINDER_HOST_LANE_OFF);
    AIBinder* root = nullptr;
    if (binder_status_t s = ABinderHost_connect(socket.c_str(), &root); s != STATUS_OK) {
        r.problem("cannot connect: " + zvsr::describeStatus(s));
        return r;
    }
    std::shared_ptr<IZvsimradio> service = IZvsimradio::fromBinder(ndk::SpAIBinder(root));
    ABinderHost_startThreadPool();
    auto callback = ndk::SharedRefBase::createShared<LoadCallback>();
    if (!service || !service->setResponseFunctions(callback).isOk()) {
        r.problem("cannot set the callback");
        return r;
    }
    const char byte = 1;
    char go = 0;
    if (write(readyFd, &byte, 1) != 1 || read(goFd, &go, 1) != 1) {
        r.problem("lost the start signal");
        return r;
    }

    r.startNs = nowNs();
    r.latenciesNs.reserve(static_cast<size_t>(calls / 2 + 1));
    int32_t oneways = 0;
    for (int i = 0; i < calls; ++i) {
        if (i % 2 == 0) {
            const int64_t start = nowNs();
            bool good = false;
            ndk::UniqueAStatus status;
            if ((i / 2) % 2 == 0) {
                ZvSimlockInfo info;
                status = service->GetSimlockDetail(&info);
                good = info.value == kSimlockValue && info.text == kSimlockText;
            } else {
                ZvSimPowerInfo info;
                status = service->SetSimPowerState(i, &info);
                good = info.value == i;
            }
            r.latenciesNs.push_back(nowNs() - start);
            if (!status.isOk()) {
                ++r.twoWayErrors;
                r.problem("two-way call failed: " + zvsr::describeStatus(status.getStatus()));
            } else if (!good) {
                ++r.wrongResults;
                r.problem("wrong two-way result at call " + std::to_string(i));
            }
        } else {
            const int32_t k = oneways++;
            ndk::UniqueAStatus status = k % 2 == 0 ? service->getDcxoInfo(k)
                                                   : service->requestSimAuthentication(k, ~k, challenge(k));
            if (!status.isOk()) {
                ++r.onewayErrors;
                r.problem("oneway request failed: " + zvsr::describeStatus(status.getStatus()));
            }
        }
    }
    if (!callback->waitFor(static_cast<size_t>(oneways), kCallbackTimeout)) {
        r.problem("callbacks missing after " + std::to_string(kCallbackTimeout.count()) + " ms");
    }
    r.endNs = nowNs();
    checkCallbacks(callback->take(), oneways, &r);
    // One more round trip on the session gives the last callback's status, sent just before,
    // time to reach the service. Then half the clients say goodbye; the others just leave, and
    // the service must notice.
    ZvSimlockInfo last;
    service->GetSimlockDetail(&last);
    if (clearAtEnd) service->setResponseFunctions(nullptr);
    return r;
}

void writeResult(const std::string& path, const ClientResult& r) {
    std::ofstream out(path, std::ios::binary);
    out << r.twoWayErrors << ' ' << r.onewayErrors << ' ' << r.wrongResults << ' ' << r.callbacks << ' '
        << r.lost << ' ' << r.duplicated << ' ' << r.outOfOrder << ' ' << r.wrongPayload << ' '
        << r.startNs << ' ' << r.endNs << ' ' << r.latenciesNs.size() << '\n';
    for (int64_t l : r.latenciesNs) out << l << '\n';
    out << "problem " << r.firstProblem << '\n';
}

bool readResult(const std::string& path, ClientResult* r) {
    std::ifstream in(path, std::ios::binary);
    size_t latencies = 0;
    if (!(in >> r->twoWayErrors >> r->onewayErrors >> r->wrongResults >> r->callbacks >> r->lost >>
          r->duplicated >> r->outOfOrder >> r->wrongPayload >> r->startNs >> r->endNs >> latencies)) {
        return false;
    }
    r->latenciesNs.resize(latencies);
    for (int64_t& l : r->latenciesNs) in >> l;
    std::string word;
    in >> word;
    std::getline(in, r->firstProblem);
    if (!r->firstProblem.empty() && r->firstProblem[0] == ' ') r->firstProblem.erase(0, 1);
    return static_cast<bool>(in) || in.eof();
}

// ---- a round of clients ----

struct Round {
    bool ok = true;
    std::vector<ClientResult> results;
    double seconds = 0;
};

// Forks the clients, lets them connect, starts them together and collects what they found.
// The parent must not have used the runtime yet: each child builds its own.
Round runRound(const Options& o, const std::string& socket, const std::string& dir, int calls,
               const std::string& name, bool lanes, pid_t servicePid, ProcStatus* peak) {
    Round round;
    int ready[2];
    int go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) {
        std::cerr << "zvsimradio-load: pipe: " << std::strerror(errno) << "\n";
        round.ok = false;
        return round;
    }
    std::vector<pid_t> children;
    for (int c = 0; c < o.clients; ++c) {
        const std::string resultPath = dir + "/" + name + "-" + std::to_string(c) + ".result";
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            ClientResult r = runClient(socket, calls, ready[1], go[0], c % 2 == 0, lanes);
            writeResult(resultPath, r);
            std::fflush(nullptr);
            _exit(r.ok() ? 0 : 1);
        }
        if (pid < 0) {
            std::cerr << "zvsimradio-load: fork: " << std::strerror(errno) << "\n";
            round.ok = false;
            break;
        }
        children.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    // Everyone connected, then everyone starts. A child that cannot connect says so in its
    // result; one that hangs is waited for no longer than the start timeout.
    const auto readyDeadline = Clock::now() + kStartTimeout;
    for (size_t c = 0; c < children.size();) {
        const auto left = std::chrono::duration_cast<milliseconds>(readyDeadline - Clock::now()).count();
        pollfd p{ready[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char byte = 0;
        if (read(ready[0], &byte, 1) != 1) break;
        ++c;
    }
    const std::string start(children.size(), 'g');
    if (write(go[1], start.data(), start.size()) != static_cast<ssize_t>(start.size())) round.ok = false;
    close(go[1]);
    close(ready[0]);

    const auto deadline = Clock::now() + kRoundTimeout;
    size_t running = children.size();
    std::vector<bool> done(children.size(), false);
    while (running > 0 && Clock::now() < deadline) {
        for (size_t c = 0; c < children.size(); ++c) {
            if (done[c]) continue;
            int status = 0;
            if (waitpid(children[c], &status, WNOHANG) == children[c]) {
                done[c] = true;
                --running;
            }
        }
        const ProcStatus now = readStatus(servicePid);
        peak->rssKib = std::max(peak->rssKib, now.rssKib);
        peak->threads = std::max(peak->threads, now.threads);
        std::this_thread::sleep_for(milliseconds(20));
    }
    for (size_t c = 0; c < children.size(); ++c) {
        if (done[c]) continue;
        std::cerr << "zvsimradio-load: client " << c << " did not finish; killed\n";
        kill(children[c], SIGKILL);
        waitChild(children[c], milliseconds(5000));
        round.ok = false;
    }

    int64_t first = INT64_MAX;
    int64_t last = 0;
    for (int c = 0; c < o.clients; ++c) {
        ClientResult r;
        if (!readResult(dir + "/" + name + "-" + std::to_string(c) + ".result", &r)) {
            std::cerr << "zvsimradio-load: " << name << " client " << c << " left no result\n";
            round.ok = false;
            continue;
        }
        if (!r.ok()) {
            round.ok = false;
            std::cerr << "zvsimradio-load: " << name << " client " << c << ": two-way errors " << r.twoWayErrors
                      << ", oneway errors " << r.onewayErrors << ", wrong results " << r.wrongResults
                      << ", callbacks " << r.callbacks << ", lost " << r.lost << ", duplicated " << r.duplicated
                      << ", out of order " << r.outOfOrder << ", wrong payload " << r.wrongPayload << "; "
                      << r.firstProblem << "\n";
        }
        first = std::min(first, r.startNs);
        last = std::max(last, r.endNs);
        round.results.push_back(std::move(r));
    }
    round.seconds = last > first ? static_cast<double>(last - first) / 1e9 : 0;
    return round;
}

// The service's figures once they hold still: the same thread count twice in a row, 300 ms
// apart, or at most `threads` threads when a target is given.
ProcStatus settle(pid_t servicePid, int threads = -1) {
    const auto deadline = Clock::now() + kSettleTimeout;
    ProcStatus s = readStatus(servicePid);
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(300));
        const ProcStatus again = readStatus(servicePid);
        const bool done = threads >= 0 ? again.threads <= threads : again.threads == s.threads;
        s = again;
        if (done) break;
    }
    return s;
}

// The "name: value" lines of the service's dump.
std::map<std::string, std::string> dumpOf(const std::shared_ptr<IZvsimradio>& service, const std::string& dir) {
    std::map<std::string, std::string> values;
    const std::string path = dir + "/dump.txt";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return values;
    const binder_status_t status = service->dump(fd, nullptr, 0);
    close(fd);
    if (status != STATUS_OK) return values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        line.erase(0, line.find_first_not_of(' '));
        const size_t colon = line.find(": ");
        if (colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return values;
}

double percentile(std::vector<int64_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[index]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"zvsimradio-load: many clients at once against one zvsimradio-service"};
    app.add_option("--service", o.service, "The service program")->capture_default_str();
    app.add_option("--clients", o.clients, "Client processes at once")->check(CLI::Range(1, 256))->capture_default_str();
    app.add_option("--calls", o.calls, "Calls per client, half of them oneway")->check(CLI::Range(2, 10000000))->capture_default_str();
    app.add_option("--warmup-calls", o.warmupCalls, "Calls per client in the warm-up round")->check(CLI::Range(2, 10000000))->capture_default_str();
    app.add_option("--rounds", o.rounds, "Measured rounds")->check(CLI::Range(1, 100))->capture_default_str();
    app.add_option("--threads", o.threads, "The service's binder threads")->check(CLI::Range(1, 64))->capture_default_str();
    app.add_option("--thread-slack", o.threadSlack, "Allowed threads above the count before the round")
            ->check(CLI::Range(0, 1024))
            ->capture_default_str();
    app.add_option("--rss-tolerance-kib", o.rssToleranceKib, "Allowed RSS above the level before the round")->capture_default_str();
    app.add_option("--lanes", o.lanes,
                   "The clients' shared-memory lanes: on, off, or alternate (every measured round once in each mode)")
            ->check(CLI::IsMember({"on", "off", "alternate"}))
            ->capture_default_str();
    const bool reportOnly = bench::takeReportOnly(&argc, argv);
    app.add_flag("--report-only", "Report a missed lane target without failing (also ZVSR_BENCH_REPORT_ONLY=1)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    signal(SIGPIPE, SIG_IGN);

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/zvsimradio-load-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::cerr << "zvsimradio-load: mkdtemp: " << std::strerror(errno) << "\n";
        return 1;
    }
    const std::string dir = pattern;
    const std::string socket = dir + "/load.sock";
    bool ok = true;

    const pid_t servicePid = spawnService(o, socket, dir + "/service.log");
    if (servicePid <= 0) {
        std::cerr << "zvsimradio-load: cannot start " << o.service << "\n";
        std::filesystem::remove_all(dir);
        return 1;
    }
    const auto startDeadline = Clock::now() + kStartTimeout;
    struct stat info {};
    while (stat(socket.c_str(), &info) != 0 && Clock::now() < startDeadline) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    auto finish = [&](int code) {
        kill(servicePid, SIGTERM);
        std::optional<int> exit = waitChild(servicePid, kSettleTimeout);
        if (!exit) {
            kill(servicePid, SIGKILL);
            waitChild(servicePid, milliseconds(5000));
        }
        if (exit != 0) {
            std::cerr << "zvsimradio-load: the service did not stop cleanly\n";
            code = 1;
        }
        std::ifstream log(dir + "/service.log");
        std::string line;
        while (std::getline(log, line)) {
            if (line.find("serving on") == std::string::npos && line.find("stopping") == std::string::npos) {
                std::cerr << "service: " << line << "\n";
            }
        }
        std::filesystem::remove_all(dir);
        return code;
    };
    if (stat(socket.c_str(), &info) != 0) {
        std::cerr << "zvsimradio-load: the service did not start\n";
        return finish(1);
    }

    // The modes of the warm-up and of the measured rounds, in order: alternate runs a lane-on and
    // a lane-off round per --rounds, the first of each pair taking turns.
    std::vector<bool> warmupModes, roundModes;
    if (o.lanes == "alternate") {
        warmupModes = {true, false};
        for (int r = 0; r < o.rounds; ++r) {
            roundModes.push_back(r % 2 == 0);
            roundModes.push_back(r % 2 != 0);
        }
    } else {
        warmupModes = {o.lanes == "on"};
        roundModes.assign(static_cast<size_t>(o.rounds), o.lanes == "on");
    }

    const ProcStatus initial = settle(servicePid);
    ProcStatus peak = initial;
    bool warmupOk = true;
    for (size_t w = 0; w < warmupModes.size(); ++w) {
        const Round warmup = runRound(o, socket, dir, o.warmupCalls, "warmup" + std::to_string(w), warmupModes[w],
                                      servicePid, &peak);
        warmupOk = warmupOk && warmup.ok;
    }
    ok = ok && warmupOk;
    const ProcStatus baseline = settle(servicePid);
    peak = baseline;
    // What each mode's rounds gave: calls per second of every round, and every two-way latency.
    struct ModeFigures {
        int rounds = 0;
        std::vector<double> rates;
        std::vector<int64_t> latencies;
        double callsPerSecond = 0;  // median over its rounds
        double p50 = 0, p99 = 0;
    };
    ModeFigures modes[2];  // [0] lanes off, [1] lanes on
    bool roundsOk = true;
    ProcStatus after;
    std::vector<int64_t> rssAfterRounds;
    const int64_t callsPerRound = static_cast<int64_t>(o.clients) * o.calls;
    for (size_t r = 0; r < roundModes.size(); ++r) {
        // Every round's checks count.
        const bool lanes = roundModes[r];
        const Round round = runRound(o, socket, dir, o.calls, "round" + std::to_string(r), lanes, servicePid, &peak);
        roundsOk = roundsOk && round.ok;
        after = settle(servicePid, baseline.threads + o.threadSlack);
        rssAfterRounds.push_back(after.rssKib);
        ModeFigures& m = modes[lanes ? 1 : 0];
        ++m.rounds;
        const double rate = round.seconds > 0 ? static_cast<double>(callsPerRound) / round.seconds : 0.0;
        m.rates.push_back(rate);
        std::vector<int64_t> latencies;
        for (const ClientResult& c : round.results) {
            latencies.insert(latencies.end(), c.latenciesNs.begin(), c.latenciesNs.end());
        }
        m.latencies.insert(m.latencies.end(), latencies.begin(), latencies.end());
        std::sort(latencies.begin(), latencies.end());
        std::printf("round %zu, lanes %-3s: %.0f calls per second (%lld calls in %.3f s), two-way p50 %.1f us, "
                    "p99 %.1f us%s\n",
                    r + 1, lanes ? "on" : "off", rate, static_cast<long long>(callsPerRound), round.seconds,
                    percentile(latencies, 0.50), percentile(latencies, 0.99), round.ok ? "" : " (checks FAILED)");
        std::fflush(stdout);
    }
    ok = ok && roundsOk;
    for (ModeFigures& m : modes) {
        if (m.rounds == 0) continue;
        m.callsPerSecond = bench::summarize(m.rates, true).median;
        std::sort(m.latencies.begin(), m.latencies.end());
        m.p50 = percentile(m.latencies, 0.50);
        m.p99 = percentile(m.latencies, 0.99);
    }

    // From here on this process is a client itself; no more forks.
    AIBinder* root = nullptr;
    std::map<std::string, std::string> dump;
    if (ABinderHost_connect(socket.c_str(), &root) == STATUS_OK) {
        std::shared_ptr<IZvsimradio> service = IZvsimradio::fromBinder(ndk::SpAIBinder(root));
        if (service) dump = dumpOf(service, dir);
    }
    const int64_t warmupRounds = static_cast<int64_t>(warmupModes.size());
    const int64_t measuredRounds = static_cast<int64_t>(roundModes.size());
    const int64_t oneways =
            static_cast<int64_t>(o.clients) * (warmupRounds * (o.warmupCalls / 2) + measuredRounds * (o.calls / 2));
    // Every client saw all of its answers. One that leaves right after its last callback may
    // leave before that callback's status is back: the service counts such an answer as lost to
    // a gone client, at most one per client and round.
    const int64_t delivered = std::atoll(dump["answers delivered"].c_str());
    const int64_t lostToLeaving = std::atoll(dump["answers to a dead client"].c_str());
    const bool dumpOk = dump["clients"] == "0" && dump["answer requests"] == std::to_string(oneways) &&
                        delivered + lostToLeaving == oneways && lostToLeaving <= (warmupRounds + measuredRounds) * o.clients &&
                        dump["answers failed"] == "0 (last error: none)" &&
                        dump["answers without a callback"] == "0" && dump["answers over the queue limit"] == "0";
    if (!dumpOk) {
        std::cerr << "zvsimradio-load: the service's dump does not account for every request:";
        for (const char* key : {"clients", "answer requests", "answers delivered", "answers failed",
                                "answers without a callback", "answers to a dead client",
                                "answers over the queue limit", "clients died"}) {
            std::cerr << "\n  " << key << ": " << dump[key];
        }
        std::cerr << "\n  expected " << oneways << " answer requests, all delivered\n";
        ok = false;
    }

    const bool threadsBack = after.threads <= baseline.threads + o.threadSlack;
    const bool rssBack = after.rssKib <= baseline.rssKib + o.rssToleranceKib;
    ok = ok && threadsBack && rssBack;

    std::printf("clients %d, calls per client %d (half oneway, answered by callbacks), service threads %u, "
                "client lanes %s\n",
                o.clients, o.calls, o.threads, o.lanes.c_str());
    for (int lanes = 1; lanes >= 0; --lanes) {
        const ModeFigures& m = modes[lanes];
        if (m.rounds == 0) continue;
        std::printf("lanes %-3s: calls per second %.0f (median of %d rounds), two-way call under load: p50 %.1f us, "
                    "p99 %.1f us (%zu calls)\n",
                    lanes ? "on" : "off", m.callsPerSecond, m.rounds, m.p50, m.p99, m.latencies.size());
    }
    std::printf("callbacks: lost, duplicated or out of order: %s\n", roundsOk && warmupOk ? "none" : "SOME (see above)");
    std::printf("service threads: %d at start, %d before the round, %d at peak, %d after (%s, slack %d)\n",
                initial.threads, baseline.threads, peak.threads, after.threads, threadsBack ? "back" : "NOT BACK",
                o.threadSlack);
    std::printf("service RSS: %lld KiB at start, %lld KiB before the round, %lld KiB at peak, %lld KiB after (%s, tolerance %lld KiB)\n",
                static_cast<long long>(initial.rssKib), static_cast<long long>(baseline.rssKib),
                static_cast<long long>(peak.rssKib), static_cast<long long>(after.rssKib),
                rssBack ? "back" : "NOT BACK", static_cast<long long>(o.rssToleranceKib));
    if (roundModes.size() > 1) {
        std::printf("service RSS after each round:");
        for (int64_t kib : rssAfterRounds) std::printf(" %lld", static_cast<long long>(kib));
        std::printf(" KiB\n");
    }
    std::printf("service dump accounts for every request: %s (%lld delivered, %lld with the status lost as the client left)\n",
                dumpOk ? "yes" : "NO", static_cast<long long>(delivered), static_cast<long long>(lostToLeaving));
    // The lane target, when both modes ran.
    bool targetMet = true;
    if (modes[0].rounds > 0 && modes[1].rounds > 0) {
        const double rateRatio = modes[0].callsPerSecond > 0 ? modes[1].callsPerSecond / modes[0].callsPerSecond : 0;
        const bool rateMet = rateRatio >= kLaneRateTarget;
        const bool p99Met = modes[1].p99 <= modes[0].p99;
        targetMet = rateMet && p99Met;
        std::printf("target: lane-on calls per second >= %.1fx lane-off: %.2fx %s; lane-on p99 <= lane-off p99: "
                    "%.1f us vs %.1f us %s\n",
                    kLaneRateTarget, rateRatio, bench::verdict(rateMet), modes[1].p99, modes[0].p99,
                    bench::verdict(p99Met));
        bench::printMetric("load.lanes_on.calls_per_second", modes[1].callsPerSecond);
        bench::printMetric("load.lanes_off.calls_per_second", modes[0].callsPerSecond);
        bench::printMetric("load.lanes_on.p99_us", modes[1].p99);
        bench::printMetric("load.lanes_off.p99_us", modes[0].p99);
        bench::printMetric("load.lane_rate_ratio", rateRatio);
    }
    std::printf("%s\n", ok ? "load: checks passed" : "load: FAILED");
    std::fflush(stdout);
    if (!ok) return finish(1);
    return finish(bench::targetsExitCode(targetMet, reportOnly));
}
