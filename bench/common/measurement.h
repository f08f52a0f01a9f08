// What the benchmarks share: CPU time from getrusage, cases timed call by call with the CPU
// time both processes spend on them, medians and tails, the machine-readable figure lines
// (`metric NAME VALUE`, read by bench/ab.sh) and the rule for targets: a missed target fails
// the run unless the run is told only to report.
//
// Everything here runs on the benchmark's driving thread; the peer's CPU time is whatever the
// case's own question to its peer answers.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace bench {

// User plus system CPU time of this whole process, every thread included, in microseconds.
inline int64_t processCpuMicros() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    auto micros = [](const timeval& t) {
        return static_cast<int64_t>(t.tv_sec) * 1000000 + static_cast<int64_t>(t.tv_usec);
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// The CPU time one case cost both processes, summed over the windows it was measured in.
struct CpuTally {
    int64_t selfMicros = 0;  // this process
    int64_t peerMicros = 0;  // the peer, as it reported its own totals
    int64_t calls = 0;

    void add(int64_t self, int64_t peer, int64_t count) {
        selfMicros += self;
        peerMicros += peer;
        calls += count;
    }
    double selfPerCall() const { return calls > 0 ? static_cast<double>(selfMicros) / calls : 0; }
    double peerPerCall() const { return calls > 0 ? static_cast<double>(peerMicros) / calls : 0; }
    double perCall() const { return selfPerCall() + peerPerCall(); }
};

// A case timed call by call. The peer's CPU time is asked for before and after each batch; the
// question should be one round trip on the case's own path, so that it also settles that path
// after another case's turn. Each window then holds about one extra request's worth of the
// peer's work per batch.
struct LatencyCase {
    const char* name;
    std::function<bool(int)> call;            // one call; the argument is its index in the batch
    std::function<bool(int64_t*)> peerCpu;    // the peer's CPU time so far, us
    std::vector<double> samples;              // us per call
    CpuTally cpu;
};

// Untimed calls of the case for `micros`, before a timed turn: a turn that starts right after
// another case's inherits the CPUs that case's wake-ups left the processes on, and a pair of
// processes that polls needs a few milliseconds of calls before the scheduler spreads it.
inline bool settleLatencyCase(LatencyCase& c, int64_t micros) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        if (!c.call(i)) return false;
    }
    return true;
}

// `count` calls of the case; timed ones add their samples and CPU time, untimed ones warm up.
inline bool runLatencyBatch(LatencyCase& c, int count, bool timed) {
    int64_t peerStart = 0, peerEnd = 0;
    if (timed && !c.peerCpu(&peerStart)) return false;
    const int64_t selfStart = processCpuMicros();
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!c.call(i)) return false;
        if (timed) {
            c.samples.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count());
        }
    }
    const int64_t selfEnd = processCpuMicros();
    if (!timed) return true;
    if (!c.peerCpu(&peerEnd)) return false;
    c.cpu.add(selfEnd - selfStart, peerEnd - peerStart, count);
    return true;
}

struct Summary {
    double median;
    double p99;  // the slow tail: 99th percentile of times, 1st percentile of rates
};

inline Summary summarize(std::vector<double> values, bool higherIsBetter) {
    if (values.empty()) return {0, 0};
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        size_t i = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
        return values[std::min(i, values.size() - 1)];
    };
    return {at(0.5), higherIsBetter ? at(0.01) : at(0.99)};
}

inline double micros(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// One figure for scripts: `metric NAME VALUE`, the name without spaces.
inline void printMetric(const char* name, double value) {
    std::printf("metric %s %.6g\n", name, value);
}

// True when the run only reports: `--report-only` among the arguments (taken out of argv), or
// ZVSR_BENCH_REPORT_ONLY set to anything but empty or "0".
inline bool takeReportOnly(int* argc, char** argv) {
    bool found = false;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strcmp(argv[i], "--report-only") == 0) {
            found = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    argv[kept] = nullptr;
    const char* env = std::getenv("ZVSR_BENCH_REPORT_ONLY");
    return found || (env != nullptr && *env != '\0' && std::strcmp(env, "0") != 0);
}

inline const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// The exit status of a run whose targets were checked.
constexpr int kExitTargetMissed = 3;

inline int targetsExitCode(bool allMet, bool reportOnly) {
    if (allMet) return 0;
    if (reportOnly) {
        std::printf("a target was missed (reporting only)\n");
        return 0;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "a target was missed (--report-only or ZVSR_BENCH_REPORT_ONLY=1 "
                         "reports without failing)\n");
    return kExitTargetMissed;
}

}  // namespace bench
