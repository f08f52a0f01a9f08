#include "client/latency.h"

#include <algorithm>

namespace zvsr::client {

namespace {

// The smallest sample with at least `permille` thousandths of all samples at or below it.
double nearestRankUs(const std::vector<int64_t>& sorted, uint64_t permille) {
    const uint64_t rank = (sorted.size() * permille + 999) / 1000;
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return static_cast<double>(sorted[std::min(index, sorted.size() - 1)]) / 1000.0;
}

}  // namespace

LatencySummary summarize(std::vector<int64_t> samplesNs, double seconds) {
    LatencySummary s;
    s.calls = samplesNs.size();
    s.seconds = seconds;
    s.callsPerSecond = seconds > 0 ? static_cast<double>(s.calls) / seconds : 0;
    s.p999Sound = samplesNs.size() >= kSamplesForP999;
    if (samplesNs.empty()) return s;
    std::sort(samplesNs.begin(), samplesNs.end());
    s.p50Us = nearestRankUs(samplesNs, 500);
    s.p99Us = nearestRankUs(samplesNs, 990);
    s.p999Us = nearestRankUs(samplesNs, 999);
    s.maxUs = static_cast<double>(samplesNs.back()) / 1000.0;
    return s;
}

}  // namespace zvsr::client
