// A seeded, randomized run against a probe service in another process. Threads that come and
// go mix two-way calls (some nested: the service calls back into this process, and the
// callback calls the service again), calls that wait on held handlers, oneway floods to free
// objects and to objects whose handler is held (in both directions), sessions opened and
// dropped, and deadlines from the thread, the binder and the process. Its properties: every
// call ends, none outliving its deadline (or, without one, the longest a handler is held) by
// more than a slack; every oneway call accepted is delivered once, in order; the statuses are
// only those the call allows (a oneway call is accepted or refused with STATUS_WOULD_BLOCK, a
// two-way call succeeds or, past a deadline, times out).
//
// The seed fixes what each thread does, not how the threads interleave.
#pragma once

#include "transport_harness.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transport_test {

struct StressOptions {
    uint64_t seed = 1;
    Millis duration{3000};
    // Threads making calls at once; each ends after a few operations and another takes its place.
    int workers = 6;
    // How long a call may take past its deadline before it counts as stuck.
    Millis slack{2 * kTimingSlack};
};

// The seed from ZVSR_STRESS_SEED and the duration (ms) from ZVSR_STRESS_MS, over `defaults`.
StressOptions stressOptionsFromEnvironment(StressOptions defaults);

struct StressReport {
    uint64_t seed = 0;
    int64_t twoWay = 0;     // two-way calls made by the run's threads (not inside callbacks)
    int64_t oneway = 0;     // oneway calls made by the run's threads
    int64_t ok = 0;
    int64_t timedOut = 0;
    int64_t refused = 0;    // oneway calls refused with STATUS_WOULD_BLOCK
    int64_t floodedBack = 0;  // oneway calls the service sent to this process's objects
    int64_t delivered = 0;  // oneway calls checked delivered at the end
    int64_t threads = 0;
    int64_t sessions = 0;
    int64_t longestPastDeadlineMs = 0;
    std::vector<std::string> failures;

    bool passed() const { return failures.empty(); }
    // One line: the seed, the figures, and "ok" or the first failure.
    std::string summary() const;
};

// Runs against the service behind `endpoint`. Ends whatever it started; a run that wedges
// kills the peer process to get its threads back.
StressReport runStress(ProbeEndpoint& endpoint, const StressOptions& options);

}  // namespace transport_test
