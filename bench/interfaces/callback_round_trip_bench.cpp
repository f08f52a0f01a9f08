// A getDcxoInfoResponse round trip through BpZvsimradioResponse to a BnZvsimradioResponse in
// another process, beside the runtime's raw two-way transaction of the same size: a class of
// this program's own whose descriptor has the same length, carrying the same six int32 and
// answering the same 4-byte status header. The difference is the library's own marshalling.
//
//   interfaces_callback_bench [--quick] [--report-only]
//
// Target: the library adds at most 10% to the raw transaction's median. Exits 0 when it is met,
// 3 when it is missed (0 with --report-only or ZVSR_BENCH_REPORT_ONLY=1), 1 when the run fails.
// Besides the table it prints one `metric NAME VALUE` line per figure for bench/ab.sh.
//
// The program is also its own peer (--serve <dir>), ended by its pid before the program exits.
// Both cases run over one session to it, on one connection and one serving thread: the peer's
// root is the raw object, and the callback object comes as a binder in the reply to a call on
// it. The cases take turns in small batches, so that drift of the machine and the scheduler's
// placement of the two processes touch both alike; each round prints its own ratio. Each case
// also reports the CPU time a call costs both processes (getrusage of this process, and the
// totals the peer reports of itself before and after each batch).
#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>
#include <binder_host/binder_host.h>

#include "connect_within.h"
#include "measurement.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace aidl::vendor::zorva::hardware::zvsimradio;

struct Counts {
    int warmup;         // calls of each case before the first round
    int rounds;
    int callsPerRound;  // per case
    int batch;          // calls of one case before the other takes its turn
};
constexpr Counts kFull{2000, 20, 1000, 100};
constexpr Counts kQuick{200, 4, 200, 50};
constexpr auto kPeerBound = std::chrono::minutes(10);
constexpr double kMaxOverheadPercent = 10.0;

// The code the proxy's getDcxoInfoResponse sends (its operation's position, 2), so that the raw
// request's header is the same too.
constexpr transaction_code_t kRawRoundTrip = FIRST_CALL_TRANSACTION + 2;
// The raw object's own questions.
constexpr transaction_code_t kGetCallback = FIRST_CALL_TRANSACTION + 100;  // -> the callback
constexpr transaction_code_t kCpuTime = FIRST_CALL_TRANSACTION + 101;      // -> us (low, high)

// A descriptor of exactly the length of the callback interface's, so that both requests
// carry interface tokens of one size.
std::string rawDescriptor() {
    std::string descriptor = "bench.interfaces.RawRoundTrip";
    descriptor.resize(std::strlen(IZvsimradioResponse::descriptor), 'x');
    return descriptor;
}

class Callback : public BnZvsimradioResponse {
public:
    ndk::UniqueAStatus requestSimAuthenticationResponse(const RadioResponseInfo&,
                                                        const std::vector<uint8_t>&) override {
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus getImsiResponse(const RadioResponseInfo&, const std::string&) override {
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus getDcxoInfoResponse(const RadioResponseInfo&, int32_t) override {
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus getImeiResponse(const RadioResponseInfo&, const std::string&) override {
        return ndk::UniqueAStatus::ok();
    }
};

// The peer's callback object; it lives as long as the peer process.
std::shared_ptr<Callback>& peerCallback() {
    static std::shared_ptr<Callback> callback;
    return callback;
}

// The raw round trip reads what a getDcxoInfoResponse request carries (marker, record of four
// int32, result) and answers an OK status header, with nothing but the runtime's parcel
// operations.
binder_status_t rawOnTransact(AIBinder*, transaction_code_t code, const AParcel* in,
                              AParcel* out) {
    switch (code) {
        case kRawRoundTrip: {
            int32_t value = 0;
            for (int i = 0; i < 6; ++i) {
                if (binder_status_t status = AParcel_readInt32(in, &value); status != STATUS_OK) {
                    return status;
                }
            }
            return AParcel_writeInt32(out, STATUS_OK);
        }
        case kGetCallback:
            return AParcel_writeStrongBinder(out, peerCallback()->asBinder().get());
        case kCpuTime: {
            int64_t cpu = bench::processCpuMicros();
            binder_status_t status =
                AParcel_writeInt32(out, static_cast<int32_t>(cpu & 0xffffffff));
            if (status != STATUS_OK) return status;
            return AParcel_writeInt32(out, static_cast<int32_t>(cpu >> 32));
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

AIBinder_Class* rawClass() {
    static std::string descriptor = rawDescriptor();
    static AIBinder_Class* clazz = AIBinder_Class_define(
            descriptor.c_str(), [](void* args) { return args; }, [](void*) {}, rawOnTransact);
    return clazz;
}

int serveMain(const std::string& dir) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ABinderHost_setThreadPoolMaxThreadCount(2);
    ABinderHost_startThreadPool();
    peerCallback() = ndk::SharedRefBase::createShared<Callback>();
    ndk::SpAIBinder raw(AIBinder_new(rawClass(), nullptr));
    ABinderHost_Server* server = nullptr;
    if (ABinderHost_serve((dir + "/bench").c_str(), raw.get(), nullptr, &server) != STATUS_OK) {
        std::fprintf(stderr, "bench peer: cannot serve in %s\n", dir.c_str());
        return 2;
    }
    std::this_thread::sleep_for(kPeerBound);
    ABinderHost_Server_stop(server);
    return 0;
}

// ---- The two cases and the peer's questions ---------------------------------------------------

// A two-way call of `code` on the raw object with no arguments; its reply, or null.
ndk::UniqueAParcel askRaw(AIBinder* raw, transaction_code_t code) {
    ndk::UniqueAParcel in;
    ndk::UniqueAParcel out;
    if (AIBinder_prepareTransaction(raw, in.getR()) != STATUS_OK ||
        AIBinder_transact(raw, code, in.getR(), out.getR(), FLAG_PRIVATE_VENDOR) != STATUS_OK) {
        return ndk::UniqueAParcel();
    }
    return out;
}

bool peerCpu(AIBinder* raw, int64_t* cpu) {
    ndk::UniqueAParcel reply = askRaw(raw, kCpuTime);
    int32_t low = 0, high = 0;
    if (reply.get() == nullptr || AParcel_readInt32(reply.get(), &low) != STATUS_OK ||
        AParcel_readInt32(reply.get(), &high) != STATUS_OK) {
        return false;
    }
    *cpu = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 |
                                static_cast<uint32_t>(low));
    return true;
}

bool callbackRoundTrip(IZvsimradioResponse& proxy) {
    return proxy.getDcxoInfoResponse({1, 2, 3}, 7).isOk();
}

bool rawRoundTrip(AIBinder* binder) {
    ndk::UniqueAParcel in;
    ndk::UniqueAParcel out;
    if (AIBinder_prepareTransaction(binder, in.getR()) != STATUS_OK) {
        return false;
    }
    for (int32_t value : {1, 16, 1, 2, 3, 7}) {
        AParcel_writeInt32(in.get(), value);
    }
    if (AIBinder_transact(binder, kRawRoundTrip, in.getR(), out.getR(), FLAG_PRIVATE_VENDOR) !=
        STATUS_OK) {
        return false;
    }
    int32_t header = -1;
    return AParcel_readInt32(out.get(), &header) == STATUS_OK && header == STATUS_OK;
}

double median(const std::vector<double>& all, size_t from) {
    return bench::summarize(std::vector<double>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                                all.end()),
                            false)
        .median;
}

// Runs both cases over the session to the raw object `raw` and prints the figures; the exit
// status.
int measure(const Counts& counts, AIBinder* raw, bool reportOnly) {
    ndk::UniqueAParcel reply = askRaw(raw, kGetCallback);
    ndk::SpAIBinder callbackBinder;
    if (reply.get() == nullptr ||
        AParcel_readStrongBinder(reply.get(), callbackBinder.getR()) != STATUS_OK) {
        std::fprintf(stderr, "the peer gave no callback object\n");
        return 1;
    }
    std::shared_ptr<IZvsimradioResponse> proxy = IZvsimradioResponse::fromBinder(callbackBinder);
    if (proxy == nullptr) {
        std::fprintf(stderr, "the peer's callback object is not an IZvsimradioResponse\n");
        return 1;
    }
    auto askCpu = [raw](int64_t* cpu) { return peerCpu(raw, cpu); };
    bench::LatencyCase viaProxy{"proxy", [&](int) { return callbackRoundTrip(*proxy); }, askCpu,
                                {}, {}};
    bench::LatencyCase direct{"raw", [raw](int) { return rawRoundTrip(raw); }, askCpu, {}, {}};

    bool ok = bench::runLatencyBatch(viaProxy, counts.warmup, false) &&
              bench::runLatencyBatch(direct, counts.warmup, false);
    std::vector<double> roundRatios;
    std::printf("%-10s %14s %14s %8s\n", "round", "raw median us", "proxy median us", "ratio");
    for (int round = 0; ok && round < counts.rounds; ++round) {
        const size_t proxyFrom = viaProxy.samples.size();
        const size_t rawFrom = direct.samples.size();
        // Who goes first moves on each round.
        bench::LatencyCase* order[] = {&viaProxy, &direct};
        if (round % 2 == 1) std::swap(order[0], order[1]);
        for (int done = 0; ok && done < counts.callsPerRound;) {
            const int n = std::min(counts.batch, counts.callsPerRound - done);
            ok = bench::runLatencyBatch(*order[0], n, true) &&
                 bench::runLatencyBatch(*order[1], n, true);
            done += n;
        }
        if (!ok) break;
        const double r = median(direct.samples, rawFrom);
        const double p = median(viaProxy.samples, proxyFrom);
        roundRatios.push_back(p / r);
        std::printf("%-10d %14.2f %14.2f %7.3fx\n", round, r, p, p / r);
    }
    if (!ok) {
        std::fprintf(stderr, "a call failed\n");
        return 1;
    }

    bench::Summary p = bench::summarize(viaProxy.samples, false);
    bench::Summary r = bench::summarize(direct.samples, false);
    bench::Summary rounds = bench::summarize(roundRatios, false);
    std::sort(roundRatios.begin(), roundRatios.end());
    const double overhead = 100.0 * (p.median - r.median) / r.median;
    const bool met = overhead <= kMaxOverheadPercent;
    std::printf("%-44s %10s %10s %s\n", "two-way round trip, other process, one session",
                "median us", "p99 us", "CPU/call us (this + peer process)");
    std::printf("%-44s %10.2f %10.2f %8.2f (%.2f + %.2f)\n", "raw transaction (same bytes)",
                r.median, r.p99, direct.cpu.perCall(), direct.cpu.selfPerCall(),
                direct.cpu.peerPerCall());
    std::printf("%-44s %10.2f %10.2f %8.2f (%.2f + %.2f)\n",
                "getDcxoInfoResponse through the proxy", p.median, p.p99, viaProxy.cpu.perCall(),
                viaProxy.cpu.selfPerCall(), viaProxy.cpu.peerPerCall());
    std::printf("rounds' ratios: median %.3fx, %.3fx..%.3fx; CPU per call %.3fx the raw one\n",
                rounds.median, roundRatios.front(), roundRatios.back(),
                viaProxy.cpu.perCall() / direct.cpu.perCall());
    std::printf("library marshalling adds %.1f%% to the median (target: at most %.0f%%): %s, "
                "%zu calls each\n",
                overhead, kMaxOverheadPercent, bench::verdict(met), viaProxy.samples.size());

    bench::printMetric("callback.raw.median_us", r.median);
    bench::printMetric("callback.raw.p99_us", r.p99);
    bench::printMetric("callback.raw.cpu_us_per_call", direct.cpu.perCall());
    bench::printMetric("callback.proxy.median_us", p.median);
    bench::printMetric("callback.proxy.p99_us", p.p99);
    bench::printMetric("callback.proxy.cpu_us_per_call", viaProxy.cpu.perCall());
    bench::printMetric("callback.proxy_ratio", p.median / r.median);
    bench::printMetric("callback.proxy_round_ratio_median", rounds.median);
    bench::printMetric("callback.proxy_cpu_ratio", viaProxy.cpu.perCall() / direct.cpu.perCall());
    return bench::targetsExitCode(met, reportOnly);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
        return serveMain(argv[2]);
    }
    const bool reportOnly = bench::takeReportOnly(&argc, argv);
    const bool quick = argc == 2 && std::strcmp(argv[1], "--quick") == 0;
    if (argc > 2 || (argc == 2 && !quick)) {
        std::fprintf(stderr, "usage: interfaces_callback_bench [--quick] [--report-only]\n");
        return 64;
    }
    const Counts counts = quick ? kQuick : kFull;

    std::string dir = (std::filesystem::temp_directory_path() / "zvsr-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        return 1;
    }
    self[length] = '\0';
    std::string serveFlag = "--serve";
    char* childArgv[] = {self, serveFlag.data(), dir.data(), nullptr};
    pid_t peer = -1;
    if (posix_spawn(&peer, self, nullptr, nullptr, childArgv, environ) != 0) {
        std::perror("posix_spawn");
        std::filesystem::remove_all(dir);
        return 1;
    }

    int rc = 1;
    {
        ndk::SpAIBinder root(bench::connectWithin(dir + "/bench", std::chrono::seconds(5)));
        if (root.get() != nullptr && AIBinder_associateClass(root.get(), rawClass())) {
            rc = measure(counts, root.get(), reportOnly);
        } else {
            std::fprintf(stderr, "cannot reach the peer in %s\n", dir.c_str());
        }
    }
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
    std::filesystem::remove_all(dir);
    return rc;
}
