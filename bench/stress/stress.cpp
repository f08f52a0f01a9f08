// Runs the transport stress run for many seeds, each against a peer process of its own, and
// prints a line per seed and a total. Exits 0 when every seed passed, 1 otherwise, 64 on a
// usage error.
//
//   transport_stress_bench [--seeds N] [--first SEED] [--ms MILLISECONDS] [--workers N]
#include "transport_stress.h"

#include <binder_host/binder_host.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef ZVSR_TRANSPORT_PEER
#error "ZVSR_TRANSPORT_PEER names the peer program"
#endif

namespace {

using namespace transport_test;

constexpr size_t kFrameLimit = 4096;
constexpr uint32_t kServiceThreads = 32;

struct Arguments {
    uint64_t seeds = 20;
    uint64_t first = 1;
    int64_t ms = 3000;
    int workers = 6;
};

bool parse(int argc, char** argv, Arguments* out) {
    for (int i = 1; i < argc; ++i) {
        if (i + 1 >= argc) return false;
        char* end = nullptr;
        long long value = std::strtoll(argv[i + 1], &end, 10);
        if (end == argv[i + 1] || *end != '\0' || value <= 0) return false;
        if (std::strcmp(argv[i], "--seeds") == 0) {
            out->seeds = static_cast<uint64_t>(value);
        } else if (std::strcmp(argv[i], "--first") == 0) {
            out->first = static_cast<uint64_t>(value);
        } else if (std::strcmp(argv[i], "--ms") == 0) {
            out->ms = value;
        } else if (std::strcmp(argv[i], "--workers") == 0) {
            out->workers = static_cast<int>(value);
        } else {
            return false;
        }
        ++i;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    if (!parse(argc, argv, &args)) {
        std::fprintf(stderr,
                     "usage: %s [--seeds N] [--first SEED] [--ms MILLISECONDS] [--workers N]\n",
                     argv[0]);
        return 64;
    }
    setPeerProgram(ZVSR_TRANSPORT_PEER);
    ensureThreadPool();
    ABinderHost_setMaxFrameSize(kFrameLimit);

    StressReport total;
    uint64_t failed = 0;
    for (uint64_t seed = args.first; seed < args.first + args.seeds; ++seed) {
        StressOptions options;
        options.seed = seed;
        options.duration = Millis(args.ms);
        options.workers = args.workers;
        TempDir dir;
        std::string error;
        std::unique_ptr<ProbeEndpoint> endpoint;
        if (!dir.path().empty()) {
            endpoint = ProbeEndpoint::create(TransportKind::kPeerProcess, dir, kServiceThreads,
                                             &error, kFrameLimit);
        }
        StressReport report;
        report.seed = seed;
        if (!endpoint) {
            report.failures.push_back("no service: " +
                                      (dir.path().empty() ? "mkdtemp failed" : error));
        } else {
            report = runStress(*endpoint, options);
            ::testing::AssertionResult finished = endpoint->finish();
            if (!finished) report.failures.push_back(finished.message());
        }
        std::printf("%s\n", report.summary().c_str());
        std::fflush(stdout);
        if (!report.passed()) ++failed;
        total.twoWay += report.twoWay;
        total.oneway += report.oneway;
        total.ok += report.ok;
        total.timedOut += report.timedOut;
        total.refused += report.refused;
        total.floodedBack += report.floodedBack;
        total.delivered += report.delivered;
        total.threads += report.threads;
        total.sessions += report.sessions;
        total.longestPastDeadlineMs =
            std::max(total.longestPastDeadlineMs, report.longestPastDeadlineMs);
    }
    std::printf(
        "total: %llu seeds, %llu failed; %lld two-way and %lld oneway calls (%lld ok, %lld timed "
        "out, %lld refused), %lld oneway calls back, %lld delivered, %lld threads, %lld extra "
        "sessions, at most %lld ms past a deadline\n",
        static_cast<unsigned long long>(args.seeds), static_cast<unsigned long long>(failed),
        static_cast<long long>(total.twoWay), static_cast<long long>(total.oneway),
        static_cast<long long>(total.ok), static_cast<long long>(total.timedOut),
        static_cast<long long>(total.refused), static_cast<long long>(total.floodedBack),
        static_cast<long long>(total.delivered), static_cast<long long>(total.threads),
        static_cast<long long>(total.sessions),
        static_cast<long long>(total.longestPastDeadlineMs));
    return failed == 0 ? 0 : 1;
}
