/*
 * Supplies the settings, sizing and sleeping that lane waits are built on. The environment gives
 * the starting mode; the affinity mask and cgroup quotas give a core count, which fixes how many
 * poll slots the process has. For each wait, spinBudget combines mode, slots and the tuner's
 * history into a polling time, and waits that end feed SpinTuner::record, which shapes the next
 * one. A waiter that gets no data by polling sleeps through the futex calls at the end.
 */
#include "lane_wait.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace binder_host {

// ---- Settings ----

bool parseLaneMode(const char* text, LaneMode* mode) {
    // Null is tested first, so strcmp never sees it.
    if (text == nullptr || *text == '\0' || std::strcmp(text, "on") == 0) {
        *mode = LaneMode::kOn;
    } else if (std::strcmp(text, "nopoll") == 0) {
        *mode = LaneMode::kNoPoll;
    } else if (std::strcmp(text, "off") == 0) {
        *mode = LaneMode::kOff;
    } else {
        return false;
    }
    return true;
}

const char* laneModeName(LaneMode mode) {
    switch (mode) {
        case LaneMode::kOn: return "on";
        case LaneMode::kNoPoll: return "nopoll";
        case LaneMode::kOff: return "off";
    }
    return "unknown";
}

namespace {

// The static's initializer reads the environment once, on first use from any thread. setLaneMode
// comes through here too, so its store lands after that read and is not overwritten by it. A
// rejected value is neither null nor empty, so it can be printed.
std::atomic<uint32_t>& modeWord() {
    static std::atomic<uint32_t> word{[] {
        const char* text = std::getenv(kLaneEnvironmentName);
        LaneMode mode = LaneMode::kOn;
        if (!parseLaneMode(text, &mode)) {
            std::fprintf(stderr, "binder_host: %s=%s is not off, nopoll or on; lanes stay on\n",
                         kLaneEnvironmentName, text);
        }
        return static_cast<uint32_t>(mode);
    }()};
    return word;
}

}  // namespace

LaneMode laneMode() { return static_cast<LaneMode>(modeWord().load(std::memory_order_relaxed)); }

void setLaneMode(LaneMode mode) {
    modeWord().store(static_cast<uint32_t>(mode), std::memory_order_relaxed);
}

// ---- Cores ----

uint32_t coresOfQuota(int64_t quotaMicros, int64_t periodMicros) {
    if (quotaMicros <= 0 || periodMicros <= 0) return 0;
    // 150000 over 100000 gives 1, and 50000 over 100000 gives 0, raised to 1 because 0 means no
    // limit to the callers.
    return static_cast<uint32_t>(std::max<int64_t>(1, quotaMicros / periodMicros));
}

uint32_t coresOfCpuMax(const std::string& line) {
    char quota[32] = {};
    long long period = 0;
    // The width of 31 leaves room for the terminator in quota[32].
    if (std::sscanf(line.c_str(), "%31s %lld", quota, &period) != 2) return 0;
    if (std::strcmp(quota, "max") == 0) return 0;
    char* end = nullptr;
    long long value = std::strtoll(quota, &end, 10);
    if (end == quota || *end != '\0') return 0;
    return coresOfQuota(value, period);
}

namespace {

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

// The lowest non-zero limit of `cores` and `limit`.
uint32_t lower(uint32_t cores, uint32_t limit) {
    return limit != 0 && limit < cores ? limit : cores;
}

// The quota of the cgroup at `path` under `mount` and of every cgroup above it.
uint32_t cgroupCores(const std::string& mount, std::string path, bool v2, uint32_t cores) {
    for (;;) {
        const std::string dir = mount + (path == "/" ? "" : path);
        if (v2) {
            cores = lower(cores, coresOfCpuMax(firstLine(dir + "/cpu.max")));
        } else {
            const std::string quota = firstLine(dir + "/cpu.cfs_quota_us");
            const std::string period = firstLine(dir + "/cpu.cfs_period_us");
            if (!quota.empty() && !period.empty()) {
                cores = lower(cores, coresOfQuota(std::atoll(quota.c_str()),
                                                  std::atoll(period.c_str())));
            }
        }
        // The root is looked at before returning: "/a/b" is followed by "/a", then "/".
        if (path.empty() || path == "/") return cores;
        const size_t slash = path.find_last_of('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
}

}  // namespace

uint32_t usableCores() {
    uint32_t cores = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        cores = static_cast<uint32_t>(CPU_COUNT(&set));
    }
    // Reached when the affinity call fails; hardware_concurrency may itself return 0, hence the
    // floor.
    if (cores == 0) cores = std::max(1u, std::thread::hardware_concurrency());

    // Lines of /proc/self/cgroup: "0::/path" (v2), "N:cpu,cpuacct:/path" (v1).
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            // A missing or unreadable cpu.max reads as an empty line, which counts as no limit.
            cores = cgroupCores("/sys/fs/cgroup", path, true, cores);
        } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
            // Both mount names are tried, as a path that does not exist leaves the count
            // unchanged.
            for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
                cores = cgroupCores(mount, path, false, cores);
            }
        }
    }
    return std::max(1u, cores);
}

// ---- The polling budget ----

uint32_t PollBudget::slotsForCores(uint32_t cores) {
    // The guard also keeps cores - 1 from wrapping at 0.
    return cores <= 1 ? 0 : std::min(kLaneMaxPollers, cores - 1);
}

bool PollBudget::tryAcquire(uint32_t* slot) {
    // Threads get their first slots in turn, so that up to slots() of them each have their own.
    static std::atomic<uint32_t> nextFirst{0};
    thread_local const uint32_t first = nextFirst.fetch_add(1, std::memory_order_relaxed);
    for (uint32_t i = 0; i < slots_; ++i) {
        const uint32_t index = (first + i) % slots_;
        std::atomic<bool>& taken = table_[index].taken;
        // The plain load skips taken slots without writing their cache line; the exchange decides
        // between threads that both saw the slot free. Its acquire pairs with the release store in
        // release().
        if (!taken.load(std::memory_order_relaxed) && !taken.exchange(true, std::memory_order_acquire)) {
            *slot = index;
            return true;
        }
    }
    return false;
}

// Slots are read one after another, so with threads coming and going the sum is only approximate.
uint32_t PollBudget::polling() const {
    uint32_t count = 0;
    for (uint32_t i = 0; i < slots_; ++i) count += table_[i].taken.load(std::memory_order_relaxed) ? 1 : 0;
    return count;
}

PollBudget& processPollBudget() {
    // Never deleted, so threads still waiting during process exit keep a valid budget. The size
    // stays fixed if affinity or quotas change later.
    static PollBudget* const budget = new PollBudget(PollBudget::slotsForCores(usableCores()));
    return *budget;
}

// ---- Adaptive polling ----

uint32_t SpinTuner::nextSpinMicros() {
    // Each call uses up one wait of the backoff.
    if (backoff_ > 0) {
        --backoff_;
        return 0;
    }
    if (latencyMicros_ == 0) return cap_;
    // With a latency of 20 this asks for 40, before the bounds. The cap is applied last, so it
    // wins over the minimum.
    return static_cast<uint32_t>(std::min<uint64_t>(cap_, std::max<uint64_t>(kLaneMinSpinMicros, 2 * latencyMicros_)));
}

void SpinTuner::record(uint64_t waitedMicros, bool polled, bool paid) {
    // The floor of 1 keeps 0 free to mean "no history"; the ceiling of one second limits how far a
    // long idle wait can pull the average.
    const uint64_t waited = std::max<uint64_t>(1, std::min<uint64_t>(waitedMicros, 1000000));
    // An average of 80 and a wait of 160 give (560 + 160) / 8 = 90.
    latencyMicros_ = latencyMicros_ == 0 ? waited : (latencyMicros_ * 7 + waited) / 8;
    // Waits without polling still move the average but say nothing about whether polling pays.
    if (!polled) return;
    ++windowWaits_;
    if (paid) ++windowHits_;
    if (windowWaits_ < kLaneSpinWindow) return;
    if (windowHits_ * kLaneSpinMinHitRatio < windowWaits_) backoff_ = kLaneSpinBackoffWaits;
    windowWaits_ = windowHits_ = 0;
}

// ---- Futex ----

void futexWaitShared(std::atomic<uint32_t>* word, uint32_t expected, uint64_t deadlineMicros) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                      std::atomic<uint32_t>::is_always_lock_free,
                  "a futex word is a plain lock-free 32-bit word");
    timespec timeout{};
    timespec* limit = nullptr;
    if (deadlineMicros != kNoDeadline) {
        const uint64_t now = monotonicMicros();
        // Returning here also keeps the unsigned subtraction below from wrapping.
        if (now >= deadlineMicros) return;
        const uint64_t left = deadlineMicros - now;
        // FUTEX_WAIT takes a relative timeout: 2500000 microseconds left become 2 s and 500000000
        // ns.
        timeout.tv_sec = static_cast<time_t>(left / 1000000);
        timeout.tv_nsec = static_cast<long>(left % 1000000) * 1000;
        limit = &timeout;
    }
    // Woken, interrupted, timed out or the word moved: the caller looks again either way.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, limit, nullptr, 0);
}

// The word must be changed before this call: a waiter about to sleep is not woken, but the
// kernel's comparison with its expected value then turns it back.
void futexWakeAllShared(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr,
            0);
}

// ---- The waiter ----

uint32_t LaneWaiter::spinBudget() {
    // Checked before the tuner is asked, so backoff is not used up while polling is impossible.
    if (!lanePollingOn() || budget_->slots() == 0) return 0;
    return fixedSpin_ != 0 ? fixedSpin_ : tuner_.nextSpinMicros();
}

}  // namespace binder_host
