// What `bench` and `--repeat` end with: calls per second and latency percentiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zvsr::client {

// Fewer samples than this leave the p999 resting on a handful of calls.
inline constexpr size_t kSamplesForP999 = 10000;

struct LatencySummary {
    uint64_t calls = 0;
    double seconds = 0;
    double callsPerSecond = 0;
    // Nearest-rank percentiles and the largest sample, in microseconds; 0 without samples.
    double p50Us = 0;
    double p99Us = 0;
    double p999Us = 0;
    double maxUs = 0;
    // Whether there were kSamplesForP999 samples or more.
    bool p999Sound = false;
};

// `samplesNs` are the latencies of `calls` calls made in `seconds` of wall time, in
// nanoseconds, in any order.
LatencySummary summarize(std::vector<int64_t> samplesNs, double seconds);

}  // namespace zvsr::client
