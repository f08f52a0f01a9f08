// Transport benchmark: binder transactions between two processes against raw socket traffic
// of the same sizes, in one run, printed side by side.
//
//   transport_bench [--quick] [--report-only]
//   transport_bench --only <case>     one case with fixed counts, for profilers
//
// Exits 0 when every target is met, 3 when one is missed (0 with --report-only or
// ZVSR_BENCH_REPORT_ONLY=1), 1 when the run fails. Besides the table it prints one
// `metric NAME VALUE` line per figure for bench/ab.sh.
//
// The program is also its own peer: it re-executes itself with --serve (a binder service on a
// socket path), --raw-echo or --raw-sink (the other end of a raw socketpair). Every child is
// ended by its pid before the program exits.
//
// The floor is a raw ping-pong of the bytes a 32-byte request and a 32-byte reply occupy as
// frames on the wire; the 32-byte raw ping-pong is printed too. A second floor is the same
// 32-byte ping-pong over a shared-memory lane (--raw-lane: a sealed memfd passed with
// SCM_RIGHTS, one ring each way, the lanes' own poll-then-futex wait on both sides).
//
// Latency on these machines moves with where the scheduler puts the two processes, so the cases
// of one comparison take turns in small batches within each round, and every case also reports
// the CPU time a call costs both processes (getrusage of this process, and the totals the peer
// reports of itself before and after each batch), which placement moves far less.
#include <binder_host/binder_host.h>
#include <ndk/binder_platform.h>

#include "connect_within.h"
#include "frame_codec.h"
#include "lane_region.h"
#include "lane_ring.h"
#include "measurement.h"
#include "support/fd_passing.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using bench::connectWithin;
using bench::CpuTally;
using bench::LatencyCase;
using bench::micros;
using bench::processCpuMicros;
using bench::Summary;
using bench::summarize;

// ---- Sizes and counts -------------------------------------------------------------------------

constexpr int kPayloadInts = 8;  // 32 bytes of request data and 32 of reply data
constexpr size_t kPayloadBytes = kPayloadInts * sizeof(int32_t);

struct Counts {
    int rounds;             // every case runs in every round
    int warmup;             // calls of each latency case before the first round
    int latencySamples;     // per latency case, over all rounds
    int latencyBatch;       // calls of one latency case before the next one takes its turn
    int throughputBatches;  // per throughput case, over all rounds
    int onewayBatch;        // messages per throughput batch
    int threadCalls;        // two-way calls per thread per batch
};

constexpr Counts kFull{10, 2000, 20000, 100, 20, 5000, 2000};
constexpr Counts kQuick{2, 200, 2000, 50, 4, 1000, 300};
// One case at a time under a profiler: fixed counts, one round.
constexpr Counts kProfile{1, 1000, 20000, 20000, 4, 5000, 2000};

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
    kCpuTime,                          // -> the serving process's CPU time, us (low, high int32)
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
        case kCpuTime: {
            int64_t cpu = processCpuMicros();
            binder_status_t s = AParcel_writeInt32(out, static_cast<int32_t>(cpu & 0xffffffff));
            if (s != STATUS_OK) return s;
            return AParcel_writeInt32(out, static_cast<int32_t>(cpu >> 32));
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

// The first byte of the messages the raw cases time, and of a raw echo peer's CPU time query.
constexpr uint8_t kRawData = 0xa5;
constexpr uint8_t kRawCpuQuery = 0xc7;
static_assert(kReplyFrameBytes >= sizeof(int64_t) && kPayloadBytes >= sizeof(int64_t),
              "a raw echo reply has room for the peer's CPU time");

// Answers every `request`-byte message with a `reply`-byte one until the socket closes. A
// request that starts with kRawCpuQuery is answered with this process's CPU time instead (an
// int64 of microseconds at the start of the reply).
int rawEchoMain(int fd, size_t request, size_t reply) {
    std::vector<uint8_t> in(request), out(reply, 0x5a), cpuReply(reply, 0);
    while (readExact(fd, in.data(), in.size())) {
        const std::vector<uint8_t>* answer = &out;
        if (in[0] == kRawCpuQuery) {
            int64_t cpu = processCpuMicros();
            std::memcpy(cpuReply.data(), &cpu, sizeof(cpu));
            answer = &cpuReply;
        }
        if (!writeAll(fd, answer->data(), answer->size())) break;
    }
    return 0;
}

// Reads batches of `count` messages of `size` bytes and acknowledges each batch with this
// process's CPU time so far (an int64 of microseconds).
int rawSinkMain(int fd, size_t size, size_t count) {
    std::vector<uint8_t> in(size * count);
    while (readExact(fd, in.data(), in.size())) {
        int64_t cpu = processCpuMicros();
        if (!writeAll(fd, &cpu, sizeof(cpu))) break;
    }
    return 0;
}

// ---- The raw shared-memory peer ---------------------------------------------------------------

using binder_host::LaneRegion;
using binder_host::LaneRegionError;
using binder_host::LaneResult;
using binder_host::LaneRingReader;
using binder_host::LaneRingWriter;

using zvsr_support::receiveFd;
using zvsr_support::sendFd;

// Maps the region whose memfd arrives on the socket and answers every message of the lane
// with a 32-byte one (the CPU time for a kRawCpuQuery), until the socket hangs up, which
// marks the lane dead.
int rawLaneMain(int fd) {
    const int memfd = receiveFd(fd);
    std::unique_ptr<LaneRegion> region;
    const LaneRegionError error =
        memfd >= 0 ? LaneRegion::mapPeer(memfd, &region) : LaneRegionError::kSystem;
    if (memfd >= 0) close(memfd);
    if (error != LaneRegionError::kOk) {
        std::fprintf(stderr, "raw lane peer: %s\n", binder_host::laneRegionErrorName(error));
        return 2;
    }
    std::thread hangup([fd, &region] {
        char byte;
        while (read(fd, &byte, 1) > 0) {
        }
        region->markDead();
    });
    LaneRingReader reader(region->incoming(), region->deadFlag());
    LaneRingWriter writer(region->outgoing(), region->deadFlag());
    std::vector<uint8_t> in, out(kPayloadBytes, 0x5a), cpuReply(kPayloadBytes, 0);
    uint64_t sequence = 0;
    while (reader.read(&in, &sequence, binder_host::kNoDeadline) == LaneResult::kOk) {
        const std::vector<uint8_t>* answer = &out;
        if (!in.empty() && in[0] == kRawCpuQuery) {
            int64_t cpu = processCpuMicros();
            std::memcpy(cpuReply.data(), &cpu, sizeof(cpu));
            answer = &cpuReply;
        }
        if (writer.write(answer->data(), answer->size(), sequence, binder_host::kNoDeadline) !=
            LaneResult::kOk) {
            break;
        }
    }
    shutdown(fd, SHUT_RDWR);
    hangup.join();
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
    // A sink peer's CPU time as its last acknowledgement gave it; it does nothing in between.
    int64_t lastCpu = 0;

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

// A raw shared-memory lane to a child: this side creates the region and passes its memfd.
struct LanePeer {
    RawPeer peer;
    std::unique_ptr<LaneRegion> region;
    std::unique_ptr<LaneRingWriter> writer;
    std::unique_ptr<LaneRingReader> reader;
    uint64_t sequence = 0;

    bool start() {
        if (LaneRegion::create(binder_host::kLaneRingBytes, &region) != LaneRegionError::kOk) {
            return false;
        }
        if (!peer.start("--raw-lane", {}) || !sendFd(peer.fd, region->fd())) return false;
        writer = std::make_unique<LaneRingWriter>(region->outgoing(), region->deadFlag());
        reader = std::make_unique<LaneRingReader>(region->incoming(), region->deadFlag());
        return true;
    }

    // One message out and its answer back, within the peers' bound.
    bool roundTrip(const std::vector<uint8_t>& message, std::vector<uint8_t>* answer) {
        const uint64_t deadline = binder_host::monotonicMicros() +
                                  std::chrono::duration_cast<std::chrono::microseconds>(kPeerBound).count();
        uint64_t echoed = 0;
        return writer->write(message.data(), message.size(), ++sequence, deadline) ==
                   LaneResult::kOk &&
               reader->read(answer, &echoed, deadline) == LaneResult::kOk && echoed == sequence;
    }

    bool cpu(int64_t* cpu) {
        std::vector<uint8_t> query(kPayloadBytes, 0), answer;
        query[0] = kRawCpuQuery;
        if (!roundTrip(query, &answer) || answer.size() < sizeof(*cpu)) return false;
        std::memcpy(cpu, answer.data(), sizeof(*cpu));
        return true;
    }
};

// ---- Cases ------------------------------------------------------------------------------------

using Samples = std::vector<double>;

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

bool serviceCpu(AIBinder* binder, int64_t* cpu) {
    AParcel* in = nullptr;
    AParcel* reply = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(binder, &in);
    if (status == STATUS_OK) {
        status = AIBinder_transact(binder, kCpuTime, &in, &reply, FLAG_PRIVATE_VENDOR);
    }
    int32_t low = 0, high = 0;
    if (status == STATUS_OK) status = AParcel_readInt32(reply, &low);
    if (status == STATUS_OK) status = AParcel_readInt32(reply, &high);
    AParcel_delete(in);
    AParcel_delete(reply);
    *cpu = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 |
                                static_cast<uint32_t>(low));
    return status == STATUS_OK;
}

bool rawEchoCpu(RawPeer& peer, size_t request, size_t reply, int64_t* cpu) {
    std::vector<uint8_t> query(request, 0), answer(reply);
    query[0] = kRawCpuQuery;
    if (!writeAll(peer.fd, query.data(), query.size())) return false;
    if (!readExact(peer.fd, answer.data(), answer.size())) return false;
    std::memcpy(cpu, answer.data(), sizeof(*cpu));
    return true;
}

// A case timed batch by batch, as messages or calls per second.
struct RateCase {
    const char* name;
    // One batch: *rate, and the CPU deltas of this process and of the peer over it.
    std::function<bool(double* rate, int64_t* peerCpu)> batch;
    int64_t callsPerBatch;
    Samples rates;
    CpuTally cpu;
};

bool rateBatch(RateCase& c, bool timed) {
    double rate = 0;
    int64_t peer = 0;
    int64_t selfStart = processCpuMicros();
    if (!c.batch(&rate, &peer)) return false;
    int64_t selfEnd = processCpuMicros();
    if (timed) {
        c.rates.push_back(rate);
        c.cpu.add(selfEnd - selfStart, peer, c.callsPerBatch);
    }
    return true;
}

bool rawStreamBatch(RawPeer& peer, size_t size, int batchSize, double* rate, int64_t* peerCpu) {
    std::vector<uint8_t> message(size, kRawData);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < batchSize; ++i) {
        if (!writeAll(peer.fd, message.data(), message.size())) return false;
    }
    int64_t ack = 0;
    if (!readExact(peer.fd, &ack, sizeof(ack))) return false;
    *rate = batchSize / (micros(Clock::now() - start) / 1e6);
    // The sink was idle since its previous acknowledgement.
    *peerCpu = ack - peer.lastCpu;
    peer.lastCpu = ack;
    return true;
}

bool onewayBatch(AIBinder* binder, int batchSize, double* rate, int64_t* peerCpu) {
    int64_t peerStart = 0, peerEnd = 0;
    if (!serviceCpu(binder, &peerStart)) return false;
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
    *rate = batchSize / (micros(Clock::now() - start) / 1e6);
    if (!serviceCpu(binder, &peerEnd)) return false;
    *peerCpu = peerEnd - peerStart;
    return true;
}

bool threadedBatch(AIBinder* binder, int threads, int callsPerThread, double* rate,
                   int64_t* peerCpu) {
    int64_t peerStart = 0, peerEnd = 0;
    if (!serviceCpu(binder, &peerStart)) return false;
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
    *rate = threads * callsPerThread / (micros(Clock::now() - start) / 1e6);
    if (!serviceCpu(binder, &peerEnd)) return false;
    *peerCpu = peerEnd - peerStart;
    return true;
}

// ---- Report -----------------------------------------------------------------------------------

void printCpu(const CpuTally& cpu) {
    std::printf(" %8.2f us (%.2f + %.2f)\n", cpu.perCall(), cpu.selfPerCall(), cpu.peerPerCall());
}

void printLatency(const char* label, const Summary& s, const Summary& floor,
                  const CpuTally& cpu) {
    std::printf("%-42s %9.2f us %9.2f us %7.2fx", label, s.median, s.p99,
                s.median / floor.median);
    printCpu(cpu);
}

void printRate(const char* label, const Summary& s, const Summary& reference,
               const CpuTally& cpu) {
    std::printf("%-42s %9.0f /s %9.0f /s %7.2fx", label, s.median, s.p99,
                s.median / reference.median);
    printCpu(cpu);
}

void printMetrics(const char* name, const Summary& s, const CpuTally& cpu, bool rate) {
    std::string prefix = std::string("transport.") + name;
    bench::printMetric((prefix + (rate ? ".rate_median" : ".median_us")).c_str(), s.median);
    bench::printMetric((prefix + (rate ? ".rate_p1" : ".p99_us")).c_str(), s.p99);
    bench::printMetric((prefix + ".cpu_us_per_call").c_str(), cpu.perCall());
}

std::string spread(Samples ratios) {
    if (ratios.empty()) return "no rounds";
    std::sort(ratios.begin(), ratios.end());
    char text[64];
    std::snprintf(text, sizeof(text), "rounds %.2f..%.2f", ratios.front(), ratios.back());
    return text;
}

double roundMedian(const Samples& all, size_t from, bool rate) {
    return summarize(Samples(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()), rate)
        .median;
}

int benchMain(const Counts& counts, const char* only, bool reportOnly) {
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
    LanePeer rawLanePeer;
    Child server;
    bool ok = rawLanePeer.start() && rawFramePeer.start("--raw-echo", {std::to_string(kRequestFrameBytes),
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

    auto rawPingPong = [](RawPeer& peer, size_t request, size_t reply) {
        return [&peer, message = std::vector<uint8_t>(request, kRawData),
                in = std::vector<uint8_t>(reply)](int) mutable {
            return writeAll(peer.fd, message.data(), message.size()) &&
                   readExact(peer.fd, in.data(), in.size());
        };
    };
    auto rawCpu = [](RawPeer& peer, size_t request, size_t reply) {
        return [&peer, request, reply](int64_t* cpu) {
            return rawEchoCpu(peer, request, reply, cpu);
        };
    };
    auto binderCpu = [&root](int64_t* cpu) { return serviceCpu(root, cpu); };

    LatencyCase rawFrame{"raw", rawPingPong(rawFramePeer, kRequestFrameBytes, kReplyFrameBytes),
                         rawCpu(rawFramePeer, kRequestFrameBytes, kReplyFrameBytes), {}, {}};
    LatencyCase rawSmall{"raw-small", rawPingPong(rawSmallPeer, kPayloadBytes, kPayloadBytes),
                         rawCpu(rawSmallPeer, kPayloadBytes, kPayloadBytes), {}, {}};
    LatencyCase rawShm{"raw-shm",
                       [&rawLanePeer, message = std::vector<uint8_t>(kPayloadBytes, kRawData),
                        in = std::vector<uint8_t>()](int) mutable {
                           return rawLanePeer.roundTrip(message, &in) && in.size() == kPayloadBytes;
                       },
                       [&rawLanePeer](int64_t* cpu) { return rawLanePeer.cpu(cpu); }, {}, {}};
    LatencyCase twoWay{"two-way", [&root](int i) { return echoOnce(root, i) == STATUS_OK; },
                       binderCpu, {}, {}};
    const int onewayCount = counts.onewayBatch;
    RateCase rawStream{"raw-stream",
                       [&](double* rate, int64_t* cpu) {
                           return rawStreamBatch(rawSinkPeer, kRequestFrameBytes, onewayCount,
                                                 rate, cpu);
                       },
                       onewayCount, {}, {}};
    RateCase oneway{"oneway",
                    [&](double* rate, int64_t* cpu) {
                        return onewayBatch(root, onewayCount, rate, cpu);
                    },
                    onewayCount, {}, {}};
    RateCase one{"threads1",
                 [&](double* rate, int64_t* cpu) {
                     return threadedBatch(root, 1, counts.threadCalls, rate, cpu);
                 },
                 counts.threadCalls, {}, {}};
    RateCase eight{"threads8",
                   [&](double* rate, int64_t* cpu) {
                       return threadedBatch(root, kThreads, counts.threadCalls, rate, cpu);
                   },
                   int64_t{kThreads} * counts.threadCalls, {}, {}};

    auto want = [&](const char* name) { return only == nullptr || std::strcmp(only, name) == 0; };
    std::vector<LatencyCase*> latencyCases;
    for (LatencyCase* c : {&rawFrame, &rawSmall, &rawShm, &twoWay}) {
        if (want(c->name)) latencyCases.push_back(c);
    }
    // Pairs that take turns batch by batch: the stream against its raw floor, 8 threads against 1.
    std::vector<std::vector<RateCase*>> ratePairs;
    for (std::vector<RateCase*> pair : {std::vector<RateCase*>{&rawStream, &oneway},
                                        std::vector<RateCase*>{&one, &eight}}) {
        pair.erase(std::remove_if(pair.begin(), pair.end(),
                                  [&](RateCase* c) { return !want(c->name); }),
                   pair.end());
        if (!pair.empty()) ratePairs.push_back(pair);
    }

    // Warm-up, untimed. A stream's first batch also gives the sink's starting CPU time.
    for (LatencyCase* c : latencyCases) {
        ok = ok && bench::runLatencyBatch(*c, counts.warmup, false);
    }
    for (auto& pair : ratePairs) {
        for (RateCase* c : pair) ok = ok && rateBatch(*c, false);
    }
    if (!ok) std::fprintf(stderr, "the warm-up failed\n");

    // Each round's ratio of its own medians: how far the machine's drift moved the figures.
    Samples twoWayRounds, onewayRounds, threadRounds;
    const int latencyPerRound = counts.latencySamples / counts.rounds;
    const int batchesPerRound = std::max(1, counts.throughputBatches / counts.rounds);
    for (int round = 0; ok && round < counts.rounds; ++round) {
        const size_t at[] = {rawFrame.samples.size(), twoWay.samples.size(),
                             rawStream.rates.size(),  oneway.rates.size(),
                             one.rates.size(),        eight.rates.size()};
        // The cases take turns, and who goes first moves on each round.
        for (int done = 0; ok && done < latencyPerRound;) {
            const int n = std::min(counts.latencyBatch, latencyPerRound - done);
            for (size_t k = 0; ok && k < latencyCases.size(); ++k) {
                ok = bench::runLatencyBatch(*latencyCases[(k + static_cast<size_t>(round)) %
                                                latencyCases.size()],
                                  n, true);
            }
            done += n;
        }
        for (auto& pair : ratePairs) {
            for (int batch = 0; ok && batch < batchesPerRound; ++batch) {
                for (size_t k = 0; ok && k < pair.size(); ++k) {
                    ok = rateBatch(*pair[(k + static_cast<size_t>(round + batch)) % pair.size()],
                                   true);
                }
            }
        }
        if (!ok) std::fprintf(stderr, "round %d failed\n", round);
        if (ok && only == nullptr) {
            twoWayRounds.push_back(roundMedian(twoWay.samples, at[1], false) /
                                   roundMedian(rawFrame.samples, at[0], false));
            onewayRounds.push_back(roundMedian(oneway.rates, at[3], true) /
                                   roundMedian(rawStream.rates, at[2], true));
            threadRounds.push_back(roundMedian(eight.rates, at[5], true) /
                                   roundMedian(one.rates, at[4], true));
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
        for (LatencyCase* c : latencyCases) {
            Summary s = summarize(c->samples, false);
            std::printf("%s: median %.2f, p99 %.2f us over %zu samples, CPU %.2f us per call\n",
                        only, s.median, s.p99, c->samples.size(), c->cpu.perCall());
        }
        for (auto& pair : ratePairs) {
            for (RateCase* c : pair) {
                Summary s = summarize(c->rates, true);
                std::printf("%s: median %.0f, p1 %.0f per second over %zu batches, CPU %.2f us "
                            "per call\n",
                            only, s.median, s.p99, c->rates.size(), c->cpu.perCall());
            }
        }
        return 0;
    }

    const Summary sRawFrame = summarize(rawFrame.samples, false),
                  sRawSmall = summarize(rawSmall.samples, false),
                  sRawShm = summarize(rawShm.samples, false),
                  sTwoWay = summarize(twoWay.samples, false),
                  sRawStream = summarize(rawStream.rates, true),
                  sOneway = summarize(oneway.rates, true), sOne = summarize(one.rates, true),
                  sEight = summarize(eight.rates, true);

    unsigned cores = std::thread::hardware_concurrency();
    std::printf("transport benchmark: %u cores; %d rounds of %d latency samples per case in "
                "turns of %d, %d batches of %d oneway calls, %d calls per thread per batch\n",
                cores, counts.rounds, latencyPerRound, counts.latencyBatch, batchesPerRound,
                counts.onewayBatch, counts.threadCalls);
    std::printf("%-42s %12s %12s %8s %9s\n", "case", "median", "p99", "ratio",
                "CPU/call (this + peer process)");
    std::printf("latency (ratio to the frame-sized raw ping-pong)\n");
    char label[96];
    std::snprintf(label, sizeof(label), "raw ping-pong %zu+%zu bytes (floor)", kRequestFrameBytes,
                  kReplyFrameBytes);
    printLatency(label, sRawFrame, sRawFrame, rawFrame.cpu);
    std::snprintf(label, sizeof(label), "raw ping-pong %zu+%zu bytes", kPayloadBytes,
                  kPayloadBytes);
    printLatency(label, sRawSmall, sRawFrame, rawSmall.cpu);
    std::snprintf(label, sizeof(label), "raw shared-memory ping-pong %zu+%zu bytes", kPayloadBytes,
                  kPayloadBytes);
    printLatency(label, sRawShm, sRawFrame, rawShm.cpu);
    printLatency("two-way transaction 32+32 bytes", sTwoWay, sRawFrame, twoWay.cpu);
    std::printf("shared-memory floor against the socketpair, 32+32 bytes: %.2fx the median, "
                "%.2fx the CPU per call\n",
                sRawShm.median / sRawSmall.median, rawShm.cpu.perCall() / rawSmall.cpu.perCall());
    std::printf("throughput (oneway: ratio to raw one-directional; threads: ratio to 1 thread;\n"
                "p99 column: the slowest 1%% of batches)\n");
    std::snprintf(label, sizeof(label), "raw one-directional, %zu-byte messages",
                  kRequestFrameBytes);
    printRate(label, sRawStream, sRawStream, rawStream.cpu);
    printRate("oneway stream, 32-byte transactions", sOneway, sRawStream, oneway.cpu);
    printRate("two-way calls, 1 thread", sOne, sOne, one.cpu);
    printRate("two-way calls, 8 threads on one binder", sEight, sOne, eight.cpu);

    const double twoWayRatio = sTwoWay.median / sRawFrame.median;
    const double onewayRatio = sOneway.median / sRawStream.median;
    const double threadRatio = sEight.median / sOne.median;
    const bool twoWayMet = twoWayRatio <= 1.5;
    const bool onewayMet = onewayRatio >= 0.5;
    const bool threadsApply = cores >= 4;
    const bool threadsMet = !threadsApply || threadRatio >= 3.0;
    std::printf("targets (on the medians over all rounds; each round's own ratio in brackets)\n");
    std::printf("  two-way <= 1.5x raw ping-pong median:     %.2fx  %-14s [%s]\n", twoWayRatio,
                bench::verdict(twoWayMet), spread(twoWayRounds).c_str());
    std::printf("  oneway >= 0.5x raw one-directional:        %.2fx  %-14s [%s]\n", onewayRatio,
                bench::verdict(onewayMet), spread(onewayRounds).c_str());
    std::printf("  8 threads >= 3x one thread (4+ cores):     %.2fx  %-14s [%s]\n", threadRatio,
                threadsApply ? bench::verdict(threadsMet) : "not applicable",
                spread(threadRounds).c_str());

    printMetrics("raw", sRawFrame, rawFrame.cpu, false);
    printMetrics("raw_small", sRawSmall, rawSmall.cpu, false);
    printMetrics("raw_shm", sRawShm, rawShm.cpu, false);
    bench::printMetric("transport.raw_shm_vs_socket_ratio", sRawShm.median / sRawSmall.median);
    printMetrics("twoway", sTwoWay, twoWay.cpu, false);
    printMetrics("raw_stream", sRawStream, rawStream.cpu, true);
    printMetrics("oneway", sOneway, oneway.cpu, true);
    printMetrics("threads1", sOne, one.cpu, true);
    printMetrics("threads8", sEight, eight.cpu, true);
    bench::printMetric("transport.twoway_ratio", twoWayRatio);
    bench::printMetric("transport.twoway_cpu_ratio", twoWay.cpu.perCall() / rawFrame.cpu.perCall());
    bench::printMetric("transport.oneway_ratio", onewayRatio);
    bench::printMetric("transport.threads8_ratio", threadRatio);
    return bench::targetsExitCode(twoWayMet && onewayMet && threadsMet, reportOnly);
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
    if (argc == 3 && std::strcmp(argv[1], "--raw-lane") == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        return rawLaneMain(std::atoi(argv[2]));
    }
    if (argc == 5 && std::strcmp(argv[1], "--raw-sink") == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        return rawSinkMain(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10),
                           std::strtoul(argv[4], nullptr, 10));
    }
    const bool reportOnly = bench::takeReportOnly(&argc, argv);
    if (argc == 1) return benchMain(kFull, nullptr, reportOnly);
    if (argc == 2 && std::strcmp(argv[1], "--quick") == 0) {
        return benchMain(kQuick, nullptr, reportOnly);
    }
    if (argc == 3 && std::strcmp(argv[1], "--only") == 0) {
        static const char* const kCases[] = {"raw",    "raw-small", "raw-shm",  "two-way",
                                             "raw-stream", "oneway", "threads1", "threads8"};
        for (const char* name : kCases) {
            if (std::strcmp(argv[2], name) == 0) return benchMain(kProfile, argv[2], reportOnly);
        }
    }
    std::fprintf(stderr,
                 "usage: transport_bench [--quick] [--report-only]\n"
                 "       transport_bench --only raw|raw-small|raw-shm|two-way|raw-stream|oneway|"
                 "threads1|threads8\n");
    return 64;
}
