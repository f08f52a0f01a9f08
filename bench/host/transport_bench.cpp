// Transport benchmark: binder transactions between two processes against raw socket traffic
// of the same sizes, in one run, printed side by side.
//
//   transport_bench [--quick]
//   transport_bench --only <case>     one case with fixed counts, for profilers
//
// The program is also its own peer: it re-executes itself with --serve (a binder service on a
// socket path), --raw-echo or --raw-sink (the other end of a raw socketpair). Every child is
// ended by its pid before the program exits.
//
// The floor is a raw ping-pong of the bytes a 32-byte request and a 32-byte reply occupy as
// frames on the wire; the 32-byte raw ping-pong is printed too.
#include <binder_host/binder_host.h>
#include <ndk/binder_platform.h>

#include "frame_codec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// ---- Sizes and counts -------------------------------------------------------------------------

constexpr int kPayloadInts = 8;  // 32 bytes of request data and 32 of reply data
constexpr size_t kPayloadBytes = kPayloadInts * sizeof(int32_t);

struct Counts {
    int rounds;             // every case runs once per round, in turn
    int warmup;             // calls before the first round's samples (a tenth in later rounds)
    int latencySamples;     // per latency case, over all rounds
    int throughputBatches;  // per throughput case, over all rounds
    int onewayBatch;        // messages per throughput batch
    int threadCalls;        // two-way calls per thread per batch
};

constexpr Counts kFull{10, 2000, 20000, 20, 5000, 2000};
constexpr Counts kQuick{2, 200, 2000, 4, 1000, 300};
// One case at a time under a profiler: fixed counts, one round.
constexpr Counts kProfile{1, 1000, 20000, 4, 5000, 2000};

constexpr int kThreads = 8;
constexpr std::chrono::seconds kPeerBound{30};

// ---- The bench service ------------------------------------------------------------------------

constexpr char kDescriptor[] = "transport.bench.IEcho";

// Bytes a 32-byte request and reply occupy as session frames: the frame header, then the
// request's interface token (a parcel string: length word, bytes, padding to 4) and arguments,
// or the reply's results.
using binder_host::kFrameHeaderBytes;
constexpr size_t kTokenBytes = 4 + (sizeof(kDescriptor) - 1 + 3) / 4 * 4;
constexpr size_t kRequestFrameBytes = kFrameHeaderBytes + kTokenBytes + kPayloadBytes;
constexpr size_t kReplyFrameBytes = kFrameHeaderBytes + kPayloadBytes;

enum BenchCode : transaction_code_t {
    kEcho32 = FIRST_CALL_TRANSACTION,  // 8 int32 -> 8 int32
    kSink32,                           // (oneway) 8 int32, counted
    kWaitCount,                        // int32 n: returns once n kSink32 calls arrived
    kShutdown,                         // (oneway) ends the serving peer
};

std::mutex gMutex;
std::condition_variable gChanged;
int64_t gSunk = 0;
bool gShutdown = false;

binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    int32_t values[kPayloadInts];
    switch (code) {
        case kEcho32:
            for (int32_t& v : values) {
                binder_status_t s = AParcel_readInt32(in, &v);
                if (s != STATUS_OK) return s;
            }
            for (int32_t v : values) {
                binder_status_t s = AParcel_writeInt32(out, v + 1);
                if (s != STATUS_OK) return s;
            }
            return STATUS_OK;
        case kSink32: {
            for (int32_t& v : values) {
                binder_status_t s = AParcel_readInt32(in, &v);
                if (s != STATUS_OK) return s;
            }
            std::lock_guard<std::mutex> lock(gMutex);
            ++gSunk;
            gChanged.notify_all();
            return STATUS_OK;
        }
        case kWaitCount: {
            int32_t n = 0;
            binder_status_t s = AParcel_readInt32(in, &n);
            if (s != STATUS_OK) return s;
            std::unique_lock<std::mutex> lock(gMutex);
            bool reached = gChanged.wait_for(lock, kPeerBound, [&] { return gSunk >= n; });
            gSunk = 0;
            return reached ? STATUS_OK : STATUS_TIMED_OUT;
        }
        case kShutdown: {
            std::lock_guard<std::mutex> lock(gMutex);
            gShutdown = true;
            gChanged.notify_all();
            return STATUS_OK;
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

void* onCreate(void* args) { return args; }
void onDestroy(void*) {}

const AIBinder_Class* benchClass() {
    static AIBinder_Class* const clazz =
        AIBinder_Class_define(kDescriptor, onCreate, onDestroy, onTransact);
    return clazz;
}

int serveMain(const char* path) {
    ABinderHost_setThreadPoolMaxThreadCount(kThreads * 2);
    ABinderHost_startThreadPool();
    AIBinder* root = AIBinder_new(benchClass(), nullptr);
    ABinderHost_Server* server = nullptr;
    binder_status_t status = ABinderHost_serve(path, root, nullptr, &server);
    AIBinder_decStrong(root);
    if (status != STATUS_OK) {
        std::fprintf(stderr, "serve %s: %d\n", path, status);
        return 2;
    }
    {
        std::unique_lock<std::mutex> lock(gMutex);
        gChanged.wait_for(lock, std::chrono::minutes(30), [] { return gShutdown; });
    }
    ABinderHost_Server_stop(server);
    ABinderHost_stopThreadPool();
    return 0;
}

// ---- Raw socket peers -------------------------------------------------------------------------

bool readExact(int fd, void* data, size_t size) {
    auto* bytes = static_cast<uint8_t*>(data);
    while (size > 0) {
        ssize_t n = read(fd, bytes, size);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Answers every `request`-byte message with a `reply`-byte one until the socket closes.
int rawEchoMain(int fd, size_t request, size_t reply) {
    std::vector<uint8_t> in(request), out(reply, 0x5a);
    while (readExact(fd, in.data(), in.size())) {
        if (!writeAll(fd, out.data(), out.size())) break;
    }
    return 0;
}

// Reads batches of `count` messages of `size` bytes and acknowledges each batch with a byte.
int rawSinkMain(int fd, size_t size, size_t count) {
    std::vector<uint8_t> in(size * count);
    uint8_t ack = 1;
    while (readExact(fd, in.data(), in.size())) {
        if (!writeAll(fd, &ack, 1)) break;
    }
    return 0;
}

// ---- Children ---------------------------------------------------------------------------------

std::string selfPath() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return {};
    buffer[n] = '\0';
    return buffer;
}

// A re-executed copy of this program; the owner ends it by its pid.
class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { end(); }

    bool start(std::vector<std::string> args, int closeInChild) {
        std::string program = selfPath();
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (closeInChild >= 0) posix_spawn_file_actions_addclose(&actions, closeInChild);
        int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    void end() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // Waits up to `bound` for the child to exit by itself, then ends it.
    void reap(std::chrono::milliseconds bound) {
        auto deadline = Clock::now() + bound;
        while (pid_ > 0 && Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        end();
    }

  private:
    pid_t pid_ = -1;
};

// A raw socketpair with a child on the other end, running `mode` with `args`.
struct RawPeer {
    int fd = -1;
    Child child;

    bool start(const char* mode, const std::vector<std::string>& args) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
        // Only the child's end is inherited, and only by this child.
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        std::vector<std::string> all{mode, std::to_string(fds[1])};
        all.insert(all.end(), args.begin(), args.end());
        bool ok = child.start(all, fds[0]);
        close(fds[1]);
        fd = fds[0];
        return ok;
    }

    ~RawPeer() {
        if (fd >= 0) close(fd);
        child.reap(std::chrono::milliseconds(2000));
    }
};

// ---- Statistics -------------------------------------------------------------------------------

struct Summary {
    double median;
    double p99;  // the slow tail: 99th percentile of times, 1st percentile of rates
};

Summary summarize(std::vector<double> values, bool higherIsBetter) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return {0, 0};
    auto at = [&](double q) {
        size_t i = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
        return values[std::min(i, values.size() - 1)];
    };
    return {at(0.5), higherIsBetter ? at(0.01) : at(0.99)};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// ---- Cases ------------------------------------------------------------------------------------
//
// Each case measures one round and appends to its samples; the driver runs the cases in turn,
// round after round, so that a drift of the machine's speed touches every case alike.

using Samples = std::vector<double>;

bool rawPingPongRound(RawPeer& peer, size_t request, size_t reply, int warmup, int count,
                      Samples* samples) {
    std::vector<uint8_t> in(reply), message(request, 0xa5);
    for (int i = 0; i < warmup + count; ++i) {
        Clock::time_point start = Clock::now();
        if (!writeAll(peer.fd, message.data(), message.size())) return false;
        if (!readExact(peer.fd, in.data(), in.size())) return false;
        if (i >= warmup) samples->push_back(micros(Clock::now() - start));
    }
    return true;
}

bool rawStreamRound(RawPeer& peer, size_t size, int batchSize, int batches, Samples* rates) {
    std::vector<uint8_t> message(size, 0xa5);
    for (int batch = 0; batch < batches; ++batch) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < batchSize; ++i) {
            if (!writeAll(peer.fd, message.data(), message.size())) return false;
        }
        uint8_t ack = 0;
        if (!readExact(peer.fd, &ack, 1)) return false;
        rates->push_back(batchSize / (micros(Clock::now() - start) / 1e6));
    }
    return true;
}

binder_status_t transact(AIBinder* binder, transaction_code_t code, binder_flags_t flags,
                         int32_t seed, AParcel** reply) {
    AParcel* in = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(binder, &in);
    for (int i = 0; status == STATUS_OK && i < kPayloadInts; ++i) {
        status = AParcel_writeInt32(in, seed + i);
    }
    if (status == STATUS_OK) status = AIBinder_transact(binder, code, &in, reply, flags);
    AParcel_delete(in);
    return status;
}

binder_status_t echoOnce(AIBinder* binder, int32_t seed) {
    AParcel* reply = nullptr;
    binder_status_t status = transact(binder, kEcho32, FLAG_PRIVATE_VENDOR, seed, &reply);
    for (int i = 0; status == STATUS_OK && i < kPayloadInts; ++i) {
        int32_t v = 0;
        status = AParcel_readInt32(reply, &v);
        if (status == STATUS_OK && v != seed + i + 1) status = STATUS_BAD_VALUE;
    }
    AParcel_delete(reply);
    return status;
}

bool twoWayRound(AIBinder* binder, int warmup, int count, Samples* samples) {
    for (int i = 0; i < warmup + count; ++i) {
        Clock::time_point start = Clock::now();
        if (echoOnce(binder, i) != STATUS_OK) return false;
        if (i >= warmup) samples->push_back(micros(Clock::now() - start));
    }
    return true;
}

bool onewayRound(AIBinder* binder, int batchSize, int batches, Samples* rates) {
    for (int batch = 0; batch < batches; ++batch) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < batchSize; ++i) {
            AParcel* reply = nullptr;
            binder_status_t status =
                transact(binder, kSink32, FLAG_ONEWAY | FLAG_PRIVATE_VENDOR, i, &reply);
            AParcel_delete(reply);
            if (status != STATUS_OK) return false;
        }
        // A batch counts once the service has run every call of it.
        AParcel* in = nullptr;
        AParcel* reply = nullptr;
        binder_status_t status = AIBinder_prepareTransaction(binder, &in);
        if (status == STATUS_OK) status = AParcel_writeInt32(in, batchSize);
        if (status == STATUS_OK) {
            status = AIBinder_transact(binder, kWaitCount, &in, &reply, FLAG_PRIVATE_VENDOR);
        }
        AParcel_delete(in);
        AParcel_delete(reply);
        if (status != STATUS_OK) return false;
        rates->push_back(batchSize / (micros(Clock::now() - start) / 1e6));
    }
    return true;
}

bool threadedRound(AIBinder* binder, int threads, int callsPerThread, int batches,
                   Samples* rates) {
    for (int batch = 0; batch < batches; ++batch) {
        std::atomic<bool> failed{false};
        std::vector<std::thread> workers;
        Clock::time_point start = Clock::now();
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < callsPerThread && !failed.load(); ++i) {
                    if (echoOnce(binder, t * 100000 + i) != STATUS_OK) failed.store(true);
                }
            });
        }
        for (std::thread& w : workers) w.join();
        if (failed.load()) return false;
        rates->push_back(threads * callsPerThread / (micros(Clock::now() - start) / 1e6));
    }
    return true;
}

// ---- Report -----------------------------------------------------------------------------------

void printLatency(const char* name, const Summary& s, const Summary& floor) {
    std::printf("%-46s %10.2f us %10.2f us %8.2fx\n", name, s.median, s.p99,
                s.median / floor.median);
}

void printRate(const char* name, const Summary& s, const Summary& reference) {
    std::printf("%-46s %10.0f /s %10.0f /s %8.2fx\n", name, s.median, s.p99,
                s.median / reference.median);
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

AIBinder* connectWithin(const std::string& path, std::chrono::seconds bound) {
    auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        AIBinder* root = nullptr;
        if (ABinderHost_connect(path.c_str(), &root) == STATUS_OK) return root;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

int benchMain(const Counts& counts, const char* only) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/transport-bench-XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string path = std::string(dir.data()) + "/bench.sock";

    ABinderHost_setThreadPoolMaxThreadCount(kThreads * 2);
    ABinderHost_startThreadPool();

    RawPeer rawFramePeer, rawSmallPeer, rawSinkPeer;
    Child server;
    bool ok = rawFramePeer.start("--raw-echo", {std::to_string(kRequestFrameBytes),
                                                std::to_string(kReplyFrameBytes)}) &&
              rawSmallPeer.start("--raw-echo",
                                 {std::to_string(kPayloadBytes), std::to_string(kPayloadBytes)}) &&
              rawSinkPeer.start("--raw-sink", {std::to_string(kRequestFrameBytes),
                                               std::to_string(counts.onewayBatch)}) &&
              server.start({"--serve", path}, -1);
    AIBinder* root = ok ? connectWithin(path, kPeerBound) : nullptr;
    if (root == nullptr || !AIBinder_associateClass(root, benchClass())) {
        std::fprintf(stderr, "the peers did not come up\n");
        ok = false;
    }

    Samples rawFrame, rawSmall, twoWay, rawStream, oneway, one, eight;
    // Each round's ratio of its own medians: how far the machine's drift moved the figures.
    Samples twoWayRounds, onewayRounds, threadRounds;
    auto roundMedian = [](const Samples& all, size_t from, bool rate) {
        return summarize(Samples(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()),
                         rate)
            .median;
    };
    const int latencyPerRound = counts.latencySamples / counts.rounds;
    const int batchesPerRound = std::max(1, counts.throughputBatches / counts.rounds);
    for (int round = 0; ok && round < counts.rounds; ++round) {
        const int warmup = round == 0 ? counts.warmup : counts.warmup / 10;
        const size_t at[] = {rawFrame.size(), twoWay.size(), rawStream.size(), oneway.size(),
                             one.size(), eight.size()};
        Samples discard;
        auto want = [&](const char* name) { return only == nullptr || std::strcmp(only, name) == 0; };
        ok = (!want("raw") || rawPingPongRound(rawFramePeer, kRequestFrameBytes, kReplyFrameBytes,
                                               warmup, latencyPerRound, &rawFrame)) &&
             (!want("raw-small") || rawPingPongRound(rawSmallPeer, kPayloadBytes, kPayloadBytes,
                                                     warmup, latencyPerRound, &rawSmall)) &&
             (!want("two-way") || twoWayRound(root, warmup, latencyPerRound, &twoWay)) &&
             (!want("raw-stream") ||
              (rawStreamRound(rawSinkPeer, kRequestFrameBytes, counts.onewayBatch, 1, &discard) &&
               rawStreamRound(rawSinkPeer, kRequestFrameBytes, counts.onewayBatch,
                              batchesPerRound, &rawStream))) &&
             (!want("oneway") || (onewayRound(root, counts.onewayBatch, 1, &discard) &&
                                  onewayRound(root, counts.onewayBatch, batchesPerRound,
                                              &oneway))) &&
             (!want("threads1") ||
              threadedRound(root, 1, counts.threadCalls, batchesPerRound, &one)) &&
             (!want("threads8") ||
              threadedRound(root, kThreads, counts.threadCalls, batchesPerRound, &eight));
        if (!ok) std::fprintf(stderr, "round %d failed\n", round);
        if (ok && only == nullptr) {
            twoWayRounds.push_back(roundMedian(twoWay, at[1], false) /
                                   roundMedian(rawFrame, at[0], false));
            onewayRounds.push_back(roundMedian(oneway, at[3], true) /
                                   roundMedian(rawStream, at[2], true));
            threadRounds.push_back(roundMedian(eight, at[5], true) / roundMedian(one, at[4], true));
        }
    }

    if (root != nullptr) {
        AParcel* reply = nullptr;
        transact(root, kShutdown, FLAG_ONEWAY | FLAG_PRIVATE_VENDOR, 0, &reply);
        AParcel_delete(reply);
        AIBinder_decStrong(root);
    }
    server.reap(std::chrono::milliseconds(5000));
    unlink(path.c_str());
    rmdir(dir.data());
    if (!ok) return 1;
    if (only != nullptr) {
        // One case, for profilers: just its figures.
        for (const Samples* samples : {&rawFrame, &rawSmall, &twoWay, &rawStream, &oneway, &one,
                                       &eight}) {
            if (samples->empty()) continue;
            bool rate = samples != &rawFrame && samples != &rawSmall && samples != &twoWay;
            Summary summary = summarize(*samples, rate);
            std::printf("%s: median %.2f, p99 %.2f %s over %zu samples\n", only, summary.median,
                        summary.p99, rate ? "per second" : "us", samples->size());
        }
        return 0;
    }

    Summary sRawFrame = summarize(rawFrame, false), sRawSmall = summarize(rawSmall, false),
            sTwoWay = summarize(twoWay, false), sRawStream = summarize(rawStream, true),
            sOneway = summarize(oneway, true), sOne = summarize(one, true),
            sEight = summarize(eight, true);

    unsigned cores = std::thread::hardware_concurrency();
    std::printf("transport benchmark: %u cores; %d rounds of %d latency samples per case, "
                "%d batches of %d oneway calls, %d calls per thread per batch\n",
                cores, counts.rounds, latencyPerRound, batchesPerRound, counts.onewayBatch,
                counts.threadCalls);
    std::printf("%-46s %13s %13s %9s\n", "case", "median", "p99", "ratio");
    std::printf("latency (ratio to the frame-sized raw ping-pong)\n");
    char name[96];
    std::snprintf(name, sizeof(name), "raw ping-pong %zu+%zu bytes (floor)", kRequestFrameBytes,
                  kReplyFrameBytes);
    printLatency(name, sRawFrame, sRawFrame);
    std::snprintf(name, sizeof(name), "raw ping-pong %zu+%zu bytes", kPayloadBytes, kPayloadBytes);
    printLatency(name, sRawSmall, sRawFrame);
    printLatency("two-way transaction 32+32 bytes", sTwoWay, sRawFrame);
    std::printf("throughput (oneway: ratio to raw one-directional; threads: ratio to 1 thread;\n"
                "p99 column: the slowest 1%% of batches)\n");
    std::snprintf(name, sizeof(name), "raw one-directional, %zu-byte messages", kRequestFrameBytes);
    printRate(name, sRawStream, sRawStream);
    printRate("oneway stream, 32-byte transactions", sOneway, sRawStream);
    printRate("two-way calls, 1 thread", sOne, sOne);
    printRate("two-way calls, 8 threads on one binder", sEight, sOne);

    double twoWayRatio = sTwoWay.median / sRawFrame.median;
    double onewayRatio = sOneway.median / sRawStream.median;
    double threadRatio = sEight.median / sOne.median;
    auto spread = [](Samples ratios) {
        std::sort(ratios.begin(), ratios.end());
        char text[64];
        std::snprintf(text, sizeof(text), "rounds %.2f..%.2f", ratios.front(), ratios.back());
        return std::string(text);
    };
    std::printf("targets (on the medians over all rounds; each round's own ratio in brackets)\n");
    std::printf("  two-way <= 1.5x raw ping-pong median:     %.2fx  %-14s [%s]\n", twoWayRatio,
                verdict(twoWayRatio <= 1.5), spread(twoWayRounds).c_str());
    std::printf("  oneway >= 0.5x raw one-directional:        %.2fx  %-14s [%s]\n", onewayRatio,
                verdict(onewayRatio >= 0.5), spread(onewayRounds).c_str());
    std::printf("  8 threads >= 3x one thread (4+ cores):     %.2fx  %-14s [%s]\n", threadRatio,
                cores < 4 ? "not applicable" : verdict(threadRatio >= 3.0),
                spread(threadRounds).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0 && argc == 3) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        return serveMain(argv[2]);
    }
    if (argc == 5 && std::strcmp(argv[1], "--raw-echo") == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        return rawEchoMain(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10),
                           std::strtoul(argv[4], nullptr, 10));
    }
    if (argc == 5 && std::strcmp(argv[1], "--raw-sink") == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        return rawSinkMain(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10),
                           std::strtoul(argv[4], nullptr, 10));
    }
    if (argc == 1) return benchMain(kFull, nullptr);
    if (argc == 2 && std::strcmp(argv[1], "--quick") == 0) return benchMain(kQuick, nullptr);
    if (argc == 3 && std::strcmp(argv[1], "--only") == 0) return benchMain(kProfile, argv[2]);
    std::fprintf(stderr,
                 "usage: transport_bench [--quick | --only raw|raw-small|two-way|raw-stream|"
                 "oneway|threads1|threads8]\n");
    return 64;
}
