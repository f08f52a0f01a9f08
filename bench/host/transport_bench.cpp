// Transport benchmark: binder transactions between two processes against raw socket traffic
// of the same sizes, in one run, printed side by side.
//
//   transport_bench [--settle-ms N] [--quick] [--report-only]
//   transport_bench --only <case>     one case with fixed counts, for profilers
//
// Exits 0 when every target is met, 3 when one is missed (0 with --report-only or
// ZVSR_BENCH_REPORT_ONLY=1), 1 when the run fails. Besides the table it prints one
// `metric NAME VALUE` line per figure for bench/ab.sh.
//
// The program is also its own peer: it re-executes itself with --serve (a binder service on a
// socket path), --raw-echo, --raw-sink or --raw-lane (the other end of a raw socketpair or a raw
// shared-memory lane). Every child is ended by its pid before the program exits.
//
// The floor is a raw ping-pong of the bytes a 32-byte request and a 32-byte reply occupy as
// frames on the wire; the 32-byte raw ping-pong is printed too. A second floor is the same
// 32-byte ping-pong over a shared-memory lane (--raw-lane: a sealed memfd passed with
// SCM_RIGHTS, one ring each way, the lanes' own poll-then-futex wait on both sides).
//
// Lanes: the benchmark starts two services, one with this process's BINDER_HOST_LANE and one with
// lanes off, and gives every case a session of its own; the lane-off sessions are connected with
// lanes off on this side too. The lane-on and lane-off cases of a comparison take turns in the
// same rounds: two-way calls, two-way calls after a pause of 20 us, 200 us or 2 ms, the oneway
// stream, 1 and 8 threads; last, an idle client and service, measured without a call.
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
#include <time.h>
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
#include <iterator>
#include <map>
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
    int thinkTurns;         // turns of every pause case per round
    int settleMicros;       // untimed calls before each latency turn (--settle-ms)
};

constexpr Counts kFull{10, 2000, 20000, 100, 20, 5000, 2000, 4, 10000};
constexpr Counts kQuick{2, 200, 2000, 50, 4, 1000, 300, 1, 5000};
// One case at a time under a profiler: fixed counts, one round.
constexpr Counts kProfile{1, 1000, 20000, 20000, 4, 5000, 2000, 20, 0};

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
int64_t gWanted = -1;  // the count a kWaitCount waits for, or -1: the sink wakes it only then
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
            if (++gSunk == gWanted) gChanged.notify_all();
            return STATUS_OK;
        }
        case kWaitCount: {
            int32_t n = 0;
            binder_status_t s = AParcel_readInt32(in, &n);
            if (s != STATUS_OK) return s;
            std::unique_lock<std::mutex> lock(gMutex);
            gWanted = n;
            bool reached = gChanged.wait_for(lock, kPeerBound, [&] { return gSunk >= n; });
            gWanted = -1;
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

// ---- Lane settings ----------------------------------------------------------------------------

// The runtime reads BINDER_HOST_LANE once: "off" (no lanes), "nopoll" (lanes whose waiters do
// not poll), anything else lanes that poll.
constexpr char kLaneVariable[] = "BINDER_HOST_LANE=";
constexpr size_t kLaneVariableLength = sizeof(kLaneVariable) - 1;

// Whether this build's runtime lets a process turn lanes off for the sessions it starts: the
// lane-off cases rely on it. Built against a runtime older than lanes, every case runs on
// sockets and the lane targets do not apply.
#ifdef ZVSR_BENCH_LANE_MODE
constexpr bool kLaneModeSettable = true;
#else
constexpr bool kLaneModeSettable = false;
#endif

const char* environmentLaneMode() {
    const char* value = std::getenv("BINDER_HOST_LANE");
    return value != nullptr && *value != '\0' ? value : "on";
}

// Whether the lane-on cases have lanes: the runtime has them and the environment leaves them on.
bool lanesOn() { return kLaneModeSettable && std::strcmp(environmentLaneMode(), "off") != 0; }

// A session with lanes off on this side, whatever its peer offers; the process's mode is the
// environment's again afterwards.
AIBinder* connectLaneOff(const std::string& path) {
#ifdef ZVSR_BENCH_LANE_MODE
    ABinderHost_setLaneMode(ABINDER_HOST_LANE_OFF);
    AIBinder* root = connectWithin(path, kPeerBound);
    const char* mode = environmentLaneMode();
    ABinderHost_setLaneMode(std::strcmp(mode, "off") == 0      ? ABINDER_HOST_LANE_OFF
                            : std::strcmp(mode, "nopoll") == 0 ? ABINDER_HOST_LANE_NO_POLL
                                                                : ABINDER_HOST_LANE_ON);
    return root;
#else
    return connectWithin(path, kPeerBound);
#endif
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

    // `laneMode`, when not empty, is the child's BINDER_HOST_LANE instead of this process's.
    bool start(std::vector<std::string> args, int closeInChild, const char* laneMode = nullptr) {
        std::string program = selfPath();
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (laneMode == nullptr || std::strncmp(*e, kLaneVariable, kLaneVariableLength) != 0) {
                env.emplace_back(*e);
            }
        }
        if (laneMode != nullptr) env.push_back(std::string(kLaneVariable) + laneMode);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (closeInChild >= 0) posix_spawn_file_actions_addclose(&actions, closeInChild);
        int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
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

    pid_t pid() const { return pid_; }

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

// Sleeps `microseconds` (the calling thread's timer slack on top).
void pause(int microseconds) {
    timespec left{0, static_cast<long>(microseconds) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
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

// A oneway call the peer's credit cannot take yet is refused with STATUS_WOULD_BLOCK, sending
// nothing; the stream pauses briefly and sends it again (counted in *refused), as a sender that
// outruns its receiver must.
constexpr int kRefusedPauseMicros = 50;

bool onewayBatch(AIBinder* binder, int batchSize, double* rate, int64_t* peerCpu,
                 int64_t* refused) {
    int64_t peerStart = 0, peerEnd = 0;
    if (!serviceCpu(binder, &peerStart)) {
        std::fprintf(stderr, "oneway: the service's CPU time did not come before the batch\n");
        return false;
    }
    Clock::time_point start = Clock::now();
    for (int i = 0; i < batchSize; ++i) {
        const Clock::time_point bound = Clock::now() + kPeerBound;
        binder_status_t status;
        for (;;) {
            AParcel* reply = nullptr;
            status = transact(binder, kSink32, FLAG_ONEWAY | FLAG_PRIVATE_VENDOR, i, &reply);
            AParcel_delete(reply);
            if (status != STATUS_WOULD_BLOCK || Clock::now() >= bound) break;
            ++*refused;
            pause(kRefusedPauseMicros);
        }
        if (status != STATUS_OK) {
            std::fprintf(stderr, "oneway: call %d of %d: status %d\n", i, batchSize, status);
            return false;
        }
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
    if (status != STATUS_OK) {
        std::fprintf(stderr, "oneway: waiting for the batch of %d to arrive: status %d after %.0f ms\n",
                     batchSize, status, micros(Clock::now() - start) / 1000);
        return false;
    }
    *rate = batchSize / (micros(Clock::now() - start) / 1e6);
    if (!serviceCpu(binder, &peerEnd)) {
        std::fprintf(stderr, "oneway: the service's CPU time did not come after the batch\n");
        return false;
    }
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

// A client that pauses between its calls (a sleep: the calling thread waits for something
// else), so that the service's thread waits that long for each request. Only the call is timed;
// the CPU time is that of whole batches, pauses included, the same for every mode.
struct ThinkCase {
    LatencyCase timed;
    int thinkMicros;
    int batch;  // calls per turn
};

bool runThinkBatch(ThinkCase& c, bool timed) {
    int64_t peerStart = 0, peerEnd = 0;
    if (timed && !c.timed.peerCpu(&peerStart)) return false;
    const int64_t selfStart = processCpuMicros();
    for (int i = 0; i < c.batch; ++i) {
        pause(c.thinkMicros);
        const Clock::time_point start = Clock::now();
        if (!c.timed.call(i)) return false;
        if (timed) c.timed.samples.push_back(micros(Clock::now() - start));
    }
    const int64_t selfEnd = processCpuMicros();
    if (!timed) return true;
    if (!c.timed.peerCpu(&peerEnd)) return false;
    c.timed.cpu.add(selfEnd - selfStart, peerEnd - peerStart, c.batch);
    return true;
}

// CPU time of another process so far (every thread), us; -1 when it cannot be read. Asking the
// peer itself would be a call, and the idle case must make none.
int64_t otherProcessCpuMicros(pid_t pid) {
    clockid_t clock;
    timespec t{};
    if (pid <= 0 || clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) {
        return -1;
    }
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Client and services left alone after the last call: CPU time per second of each, over a
// window that starts `settle` after that call.
struct IdleFigures {
    double client = 0;      // this process, us per second
    double service = 0;     // the lane-on service
    double offService = 0;  // the lane-off service, for comparison
};

bool measureIdle(AIBinder* root, pid_t service, pid_t offService, std::chrono::milliseconds settle,
                 std::chrono::milliseconds window, IdleFigures* figures) {
    for (int i = 0; i < 100; ++i) {
        if (echoOnce(root, i) != STATUS_OK) return false;
    }
    std::this_thread::sleep_for(settle);
    const Clock::time_point start = Clock::now();
    const int64_t selfStart = processCpuMicros(), serviceStart = otherProcessCpuMicros(service),
                  offStart = otherProcessCpuMicros(offService);
    std::this_thread::sleep_for(window);
    const int64_t selfEnd = processCpuMicros(), serviceEnd = otherProcessCpuMicros(service),
                  offEnd = otherProcessCpuMicros(offService);
    const double seconds = micros(Clock::now() - start) / 1e6;
    if (serviceStart < 0 || serviceEnd < 0 || offStart < 0 || offEnd < 0) return false;
    figures->client = static_cast<double>(selfEnd - selfStart) / seconds;
    figures->service = static_cast<double>(serviceEnd - serviceStart) / seconds;
    figures->offService = static_cast<double>(offEnd - offStart) / seconds;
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

// One target of the table: a figure against its limit, or not applicable to this run.
struct Target {
    std::string what;
    double figure;
    double limit;
    bool atMost;    // the figure must be at most the limit (else at least)
    const char* unit;  // "x" for ratios, else printed after the number
    bool applies;
    std::string rounds;  // each round's own figure, when there is one

    bool met() const { return !applies || (atMost ? figure <= limit : figure >= limit); }
};

std::string formatFigure(double value, const char* unit) {
    char text[48];
    if (std::strcmp(unit, "x") == 0) {
        std::snprintf(text, sizeof(text), "%.2fx", value);
    } else {
        std::snprintf(text, sizeof(text), "%.0f %s", value, unit);
    }
    return text;
}

// The idle case: how long after the last call its window starts, and how long it is.
constexpr std::chrono::milliseconds kIdleSettle{1000};
constexpr std::chrono::milliseconds kIdleWindow{1000};

int benchMain(const Counts& counts, const char* only, bool reportOnly) {
    // The think pauses end on time: no timer slack for this thread, which makes every call.
    prctl(PR_SET_TIMERSLACK, 1UL);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/transport-bench-XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    // The lane-on service runs with this process's BINDER_HOST_LANE, the lane-off one with "off".
    const std::string pathOn = std::string(dir.data()) + "/lanes-on.sock";
    const std::string pathOff = std::string(dir.data()) + "/lanes-off.sock";

    ABinderHost_setThreadPoolMaxThreadCount(kThreads * 2);
    ABinderHost_startThreadPool();

    RawPeer rawFramePeer, rawSmallPeer, rawSinkPeer;
    LanePeer rawLanePeer;
    Child serverOn, serverOff;
    bool ok = rawLanePeer.start() && rawFramePeer.start("--raw-echo", {std::to_string(kRequestFrameBytes),
                                                std::to_string(kReplyFrameBytes)}) &&
              rawSmallPeer.start("--raw-echo",
                                 {std::to_string(kPayloadBytes), std::to_string(kPayloadBytes)}) &&
              rawSinkPeer.start("--raw-sink", {std::to_string(kRequestFrameBytes),
                                               std::to_string(counts.onewayBatch)}) &&
              serverOn.start({"--serve", pathOn}, -1) &&
              serverOff.start({"--serve", pathOff}, -1, "off");
    if (!ok) std::fprintf(stderr, "the peers did not start\n");

    // Every case has a session of its own, so that which of a session's connections are on
    // lanes, and each lane's polling history, belong to one case: a single thread's calls that
    // follow 8 threads' on one session may go on a connection without a lane (README).
    std::vector<AIBinder*> roots;
    AIBinder* anyOn = nullptr;   // a session of each service, for its shutdown
    AIBinder* anyOff = nullptr;
    auto session = [&](bool lanes) -> AIBinder* {
        if (!ok) return nullptr;
        AIBinder* root = lanes ? connectWithin(pathOn, kPeerBound) : connectLaneOff(pathOff);
        if (root == nullptr || !AIBinder_associateClass(root, benchClass())) {
            std::fprintf(stderr, "no %s session\n", lanes ? "lane-on" : "lane-off");
            if (root != nullptr) AIBinder_decStrong(root);
            ok = false;
            return nullptr;
        }
        roots.push_back(root);
        (lanes ? anyOn : anyOff) = root;
        return root;
    };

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
    // A two-way echo on `root`, and the service's CPU time asked on the same session; a failure
    // names its case.
    auto echoCall = [](const char* name, AIBinder* root) {
        return [name, root](int i) {
            const binder_status_t status = echoOnce(root, i);
            if (status != STATUS_OK) std::fprintf(stderr, "%s: call %d: status %d\n", name, i, status);
            return status == STATUS_OK;
        };
    };
    auto binderCpu = [](const char* name, AIBinder* root) {
        return [name, root](int64_t* cpu) {
            if (serviceCpu(root, cpu)) return true;
            std::fprintf(stderr, "%s: the service's CPU time did not come\n", name);
            return false;
        };
    };
    auto echoCase = [&](const char* name, bool lanes) {
        AIBinder* root = session(lanes);
        return LatencyCase{name, echoCall(name, root), binderCpu(name, root), {}, {}};
    };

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
    LatencyCase twoWay = echoCase("two-way", true);
    LatencyCase twoWayOff = echoCase("two-way-off", false);

    // Pauses of 20 us, 200 us and 2 ms between calls, lane on and off; the batches are sized
    // so that a turn takes 2 to 20 ms.
    struct ThinkSpec {
        const char* on;
        const char* off;
        int micros;
        int batch;
    };
    static const ThinkSpec kThinks[] = {{"think20", "think20-off", 20, 100},
                                        {"think200", "think200-off", 200, 50},
                                        {"think2ms", "think2ms-off", 2000, 10}};
    std::vector<ThinkCase> thinkCases;
    thinkCases.reserve(2 * std::size(kThinks));
    for (const ThinkSpec& t : kThinks) {
        thinkCases.push_back({echoCase(t.on, true), t.micros, t.batch});
        thinkCases.push_back({echoCase(t.off, false), t.micros, t.batch});
    }

    const int onewayCount = counts.onewayBatch;
    int64_t refusedOn = 0, refusedOff = 0;  // oneway calls sent again for want of credit
    auto onewayCase = [&](const char* name, bool lanes, int64_t* refused) {
        AIBinder* root = session(lanes);
        return RateCase{name,
                        [root, onewayCount, refused](double* rate, int64_t* cpu) {
                            return onewayBatch(root, onewayCount, rate, cpu, refused);
                        },
                        onewayCount, {}, {}};
    };
    auto threadsCase = [&](const char* name, bool lanes, int threads) {
        AIBinder* root = session(lanes);
        const int calls = counts.threadCalls;
        return RateCase{name,
                        [root, threads, calls](double* rate, int64_t* cpu) {
                            return threadedBatch(root, threads, calls, rate, cpu);
                        },
                        int64_t{threads} * calls, {}, {}};
    };
    RateCase rawStream{"raw-stream",
                       [&](double* rate, int64_t* cpu) {
                           return rawStreamBatch(rawSinkPeer, kRequestFrameBytes, onewayCount,
                                                 rate, cpu);
                       },
                       onewayCount, {}, {}};
    RateCase oneway = onewayCase("oneway", true, &refusedOn);
    RateCase onewayOff = onewayCase("oneway-off", false, &refusedOff);
    RateCase one = threadsCase("threads1", true, 1);
    RateCase eight = threadsCase("threads8", true, kThreads);
    RateCase oneOff = threadsCase("threads1-off", false, 1);
    RateCase eightOff = threadsCase("threads8-off", false, kThreads);
    AIBinder* idleRoot = session(true);

    auto want = [&](const char* name) { return only == nullptr || std::strcmp(only, name) == 0; };
    std::vector<LatencyCase*> latencyCases;
    for (LatencyCase* c : {&rawFrame, &rawSmall, &rawShm, &twoWay, &twoWayOff}) {
        if (want(c->name)) latencyCases.push_back(c);
    }
    std::vector<ThinkCase*> thinkTurns;
    for (ThinkCase& c : thinkCases) {
        if (want(c.timed.name)) thinkTurns.push_back(&c);
    }
    // Groups that take turns batch by batch: the streams against their raw floor, 8 threads
    // against 1, each lane on and off.
    std::vector<std::vector<RateCase*>> rateGroups;
    for (std::vector<RateCase*> group :
         {std::vector<RateCase*>{&rawStream, &oneway, &onewayOff},
          std::vector<RateCase*>{&one, &eight, &oneOff, &eightOff}}) {
        group.erase(std::remove_if(group.begin(), group.end(),
                                   [&](RateCase* c) { return !want(c->name); }),
                    group.end());
        if (!group.empty()) rateGroups.push_back(group);
    }

    // Warm-up, untimed: it also gives each lane's polling a history. A stream's first batch
    // gives the sink's starting CPU time.
    for (LatencyCase* c : latencyCases) {
        ok = ok && bench::runLatencyBatch(*c, counts.warmup, false);
    }
    for (ThinkCase* c : thinkTurns) ok = ok && runThinkBatch(*c, false);
    for (auto& group : rateGroups) {
        for (RateCase* c : group) ok = ok && rateBatch(*c, false);
    }
    if (!ok) std::fprintf(stderr, "the warm-up failed\n");

    // Each round's own figures of its comparisons: how far the machine's drift moved them.
    std::map<const Samples*, size_t> roundStart;
    auto roundOf = [&](const Samples& all, bool rate) { return roundMedian(all, roundStart[&all], rate); };
    struct Spread {
        Samples ratios;
        std::function<double()> ratio;
    };
    ThinkCase* think = thinkCases.data();
    std::map<std::string, Spread> spreads;
    spreads["twoway_raw"].ratio = [&] { return roundOf(twoWay.samples, false) / roundOf(rawFrame.samples, false); };
    spreads["twoway_shm"].ratio = [&] { return roundOf(twoWay.samples, false) / roundOf(rawShm.samples, false); };
    spreads["twoway_off_raw"].ratio = [&] {
        return roundOf(twoWayOff.samples, false) / roundOf(rawFrame.samples, false);
    };
    for (size_t k = 0; k < std::size(kThinks); ++k) {
        spreads[std::string("think") + std::to_string(k)].ratio = [&, k] {
            return roundOf(think[2 * k].timed.samples, false) / roundOf(think[2 * k + 1].timed.samples, false);
        };
    }
    spreads["oneway_raw"].ratio = [&] { return roundOf(oneway.rates, true) / roundOf(rawStream.rates, true); };
    spreads["threads8_on_off"].ratio = [&] { return roundOf(eight.rates, true) / roundOf(eightOff.rates, true); };
    spreads["threads8_one"].ratio = [&] { return roundOf(eight.rates, true) / roundOf(one.rates, true); };
    spreads["threads8_one_off"].ratio = [&] {
        return roundOf(eightOff.rates, true) / roundOf(oneOff.rates, true);
    };

    const int latencyPerRound = counts.latencySamples / counts.rounds;
    const int batchesPerRound = std::max(1, counts.throughputBatches / counts.rounds);
    for (int round = 0; ok && round < counts.rounds; ++round) {
        for (LatencyCase* c : {&rawFrame, &rawShm, &twoWay, &twoWayOff}) roundStart[&c->samples] = c->samples.size();
        for (ThinkCase& c : thinkCases) roundStart[&c.timed.samples] = c.timed.samples.size();
        for (RateCase* c : {&rawStream, &oneway, &one, &eight, &oneOff, &eightOff}) {
            roundStart[&c->rates] = c->rates.size();
        }
        const char* failed = nullptr;
        // The cases take turns, and who goes first moves on each round.
        for (int done = 0; ok && done < latencyPerRound;) {
            const int n = std::min(counts.latencyBatch, latencyPerRound - done);
            for (size_t k = 0; ok && k < latencyCases.size(); ++k) {
                LatencyCase& c = *latencyCases[(k + static_cast<size_t>(round)) % latencyCases.size()];
                ok = bench::settleLatencyCase(c, counts.settleMicros) && bench::runLatencyBatch(c, n, true);
                if (!ok) failed = c.name;
            }
            done += n;
        }
        for (int turn = 0; ok && turn < counts.thinkTurns; ++turn) {
            for (size_t k = 0; ok && k < thinkTurns.size(); ++k) {
                ThinkCase& c = *thinkTurns[(k + static_cast<size_t>(round + turn)) % thinkTurns.size()];
                ok = runThinkBatch(c, true);
                if (!ok) failed = c.timed.name;
            }
        }
        for (auto& group : rateGroups) {
            for (int batch = 0; ok && batch < batchesPerRound; ++batch) {
                for (size_t k = 0; ok && k < group.size(); ++k) {
                    RateCase& c = *group[(k + static_cast<size_t>(round + batch)) % group.size()];
                    ok = rateBatch(c, true);
                    if (!ok) failed = c.name;
                }
            }
        }
        if (!ok) std::fprintf(stderr, "round %d failed (case %s)\n", round, failed != nullptr ? failed : "?");
        if (ok && only == nullptr) {
            for (auto& [name, spread] : spreads) spread.ratios.push_back(spread.ratio());
        }
    }

    // Idle: every case done, the lane-on session's last call `kIdleSettle` ago.
    IdleFigures idle;
    if (ok && want("idle")) {
        ok = measureIdle(idleRoot, serverOn.pid(), serverOff.pid(), kIdleSettle, kIdleWindow, &idle);
        if (!ok) std::fprintf(stderr, "idle: the calls before it failed, or a CPU clock could not be read\n");
    }

    for (AIBinder* root : {anyOn, anyOff}) {
        if (root == nullptr) continue;
        AParcel* reply = nullptr;
        transact(root, kShutdown, FLAG_ONEWAY | FLAG_PRIVATE_VENDOR, 0, &reply);
        AParcel_delete(reply);
    }
    for (AIBinder* root : roots) AIBinder_decStrong(root);
    serverOn.reap(std::chrono::milliseconds(5000));
    serverOff.reap(std::chrono::milliseconds(5000));
    unlink(pathOn.c_str());
    unlink(pathOff.c_str());
    rmdir(dir.data());
    if (!ok) return 1;
    if (only != nullptr) {
        // One case, for profilers: just its figures.
        for (LatencyCase* c : latencyCases) {
            Summary s = summarize(c->samples, false);
            std::printf("%s: median %.2f, p99 %.2f us over %zu samples, CPU %.2f us per call\n",
                        only, s.median, s.p99, c->samples.size(), c->cpu.perCall());
        }
        for (ThinkCase* c : thinkTurns) {
            Summary s = summarize(c->timed.samples, false);
            std::printf("%s: pause %d us, median %.2f, p99 %.2f us over %zu samples, CPU %.2f us "
                        "per call\n",
                        only, c->thinkMicros, s.median, s.p99, c->timed.samples.size(),
                        c->timed.cpu.perCall());
        }
        for (auto& group : rateGroups) {
            for (RateCase* c : group) {
                Summary s = summarize(c->rates, true);
                std::printf("%s: median %.0f, p1 %.0f per second over %zu batches, CPU %.2f us "
                            "per call\n",
                            only, s.median, s.p99, c->rates.size(), c->cpu.perCall());
            }
        }
        if (want("idle")) {
            std::printf("idle: CPU per second %.0f us client, %.0f us lane-on service, %.0f us "
                        "lane-off service\n",
                        idle.client, idle.service, idle.offService);
        }
        return 0;
    }

    const Summary sRawFrame = summarize(rawFrame.samples, false),
                  sRawSmall = summarize(rawSmall.samples, false),
                  sRawShm = summarize(rawShm.samples, false),
                  sTwoWay = summarize(twoWay.samples, false),
                  sTwoWayOff = summarize(twoWayOff.samples, false),
                  sRawStream = summarize(rawStream.rates, true),
                  sOneway = summarize(oneway.rates, true),
                  sOnewayOff = summarize(onewayOff.rates, true), sOne = summarize(one.rates, true),
                  sEight = summarize(eight.rates, true), sOneOff = summarize(oneOff.rates, true),
                  sEightOff = summarize(eightOff.rates, true);
    std::vector<Summary> sThink;
    for (ThinkCase& c : thinkCases) sThink.push_back(summarize(c.timed.samples, false));

    const bool lanes = lanesOn();
    unsigned cores = std::thread::hardware_concurrency();
    std::printf("transport benchmark: %u cores; lane-on cases: BINDER_HOST_LANE=%s%s; %d rounds of "
                "%d latency samples per case in turns of %d after %d ms of untimed calls, %d think "
                "turns, %d batches of %d oneway calls, %d calls per thread per batch\n",
                cores, environmentLaneMode(),
                !kLaneModeSettable ? " (a runtime without lanes: every case on sockets)"
                : lanes            ? ""
                                   : " (no lanes: the lane targets do not apply)",
                counts.rounds, latencyPerRound, counts.latencyBatch, counts.settleMicros / 1000,
                counts.thinkTurns,
                batchesPerRound, counts.onewayBatch, counts.threadCalls);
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
    printLatency("two-way transaction 32+32 bytes, lane on", sTwoWay, sRawFrame, twoWay.cpu);
    printLatency("two-way transaction 32+32 bytes, lane off", sTwoWayOff, sRawFrame, twoWayOff.cpu);
    std::printf("shared-memory floor against the socketpair, 32+32 bytes: %.2fx the median, "
                "%.2fx the CPU per call\n",
                sRawShm.median / sRawSmall.median, rawShm.cpu.perCall() / rawSmall.cpu.perCall());
    std::printf("two-way with a pause before each call (ratio: lane on to lane off)\n");
    for (size_t k = 0; k < std::size(kThinks); ++k) {
        const int us = kThinks[k].micros;
        const std::string pauseText = us >= 1000 ? std::to_string(us / 1000) + " ms" : std::to_string(us) + " us";
        std::snprintf(label, sizeof(label), "pause %s, lane on", pauseText.c_str());
        printLatency(label, sThink[2 * k], sThink[2 * k + 1], thinkCases[2 * k].timed.cpu);
        std::snprintf(label, sizeof(label), "pause %s, lane off", pauseText.c_str());
        printLatency(label, sThink[2 * k + 1], sThink[2 * k + 1], thinkCases[2 * k + 1].timed.cpu);
    }
    std::printf("throughput (oneway: ratio to raw one-directional; threads: ratio to 1 thread of\n"
                "the same mode; p99 column: the slowest 1%% of batches)\n");
    std::snprintf(label, sizeof(label), "raw one-directional, %zu-byte messages",
                  kRequestFrameBytes);
    printRate(label, sRawStream, sRawStream, rawStream.cpu);
    printRate("oneway stream, 32-byte transactions, lane on", sOneway, sRawStream, oneway.cpu);
    printRate("oneway stream, lane off", sOnewayOff, sRawStream, onewayOff.cpu);
    std::printf("  oneway calls refused for want of credit (STATUS_WOULD_BLOCK) and sent again after "
                "%d us: %lld lane on, %lld lane off\n",
                kRefusedPauseMicros, static_cast<long long>(refusedOn), static_cast<long long>(refusedOff));
    printRate("two-way calls, 1 thread, lane on", sOne, sOne, one.cpu);
    printRate("two-way calls, 8 threads on one binder, lane on", sEight, sOne, eight.cpu);
    printRate("two-way calls, 1 thread, lane off", sOneOff, sOneOff, oneOff.cpu);
    printRate("two-way calls, 8 threads, lane off", sEightOff, sOneOff, eightOff.cpu);
    std::printf("idle, %lld ms after the last call, over %lld ms: CPU per second %.0f us client, "
                "%.0f us lane-on service (lane-off service %.0f us)\n",
                static_cast<long long>(kIdleSettle.count()), static_cast<long long>(kIdleWindow.count()),
                idle.client, idle.service, idle.offService);

    auto rounds = [&](const char* name) { return spread(spreads[name].ratios); };
    const bool threadsApply = cores >= 4;
    std::vector<Target> targets = {
        {"two-way lane on / raw socketpair median", sTwoWay.median / sRawFrame.median, 0.25, true, "x",
         lanes, rounds("twoway_raw")},
        {"two-way lane on / raw shared-memory median", sTwoWay.median / sRawShm.median, 4.0, true, "x",
         lanes, rounds("twoway_shm")},
        {"two-way lane on / raw socketpair CPU per call", twoWay.cpu.perCall() / rawFrame.cpu.perCall(),
         1.0, true, "x", lanes, ""},
        {"two-way lane off / raw socketpair median", sTwoWayOff.median / sRawFrame.median, 1.5, true,
         "x", true, rounds("twoway_off_raw")},
        {"two-way (as BINDER_HOST_LANE) / raw median", sTwoWay.median / sRawFrame.median, 1.5, true,
         "x", true, rounds("twoway_raw")},
    };
    for (size_t k = 0; k < std::size(kThinks); ++k) {
        const int us = kThinks[k].micros;
        const std::string pauseText = us >= 1000 ? std::to_string(us / 1000) + " ms" : std::to_string(us) + " us";
        const CpuTally& on = thinkCases[2 * k].timed.cpu;
        const CpuTally& off = thinkCases[2 * k + 1].timed.cpu;
        targets.push_back({"pause " + pauseText + ": lane on / off median", sThink[2 * k].median / sThink[2 * k + 1].median,
                           1.0, true, "x", lanes, rounds(("think" + std::to_string(k)).c_str())});
        targets.push_back({"pause " + pauseText + ": lane on / off CPU per call",
                           on.perCall() / off.perCall(), 1.2, true, "x", lanes, ""});
    }
    targets.push_back({"oneway lane on / raw one-directional", sOneway.median / sRawStream.median, 2.0,
                       false, "x", lanes, rounds("oneway_raw")});
    targets.push_back({"oneway / raw one-directional", sOneway.median / sRawStream.median, 0.5, false, "x",
                       true, rounds("oneway_raw")});
    targets.push_back({"8 threads calls/s: lane on / off", sEight.median / sEightOff.median, 1.0, false,
                       "x", lanes, rounds("threads8_on_off")});
    targets.push_back({"lane on CPU per call: 8 threads / 1", eight.cpu.perCall() / one.cpu.perCall(), 1.5,
                       true, "x", lanes, ""});
    targets.push_back({"8 threads / 1 thread calls/s, lane on (4+ cores)", sEight.median / sOne.median, 3.0,
                       false, "x", threadsApply, rounds("threads8_one")});
    targets.push_back({"8 threads / 1 thread calls/s, lane off (4+ cores)", sEightOff.median / sOneOff.median,
                       3.0, false, "x", threadsApply, rounds("threads8_one_off")});
    targets.push_back({"idle client, CPU per second", idle.client, 1000, true, "us/s", lanes, ""});
    targets.push_back({"idle lane-on service, CPU per second", idle.service, 1000, true, "us/s", lanes, ""});

    std::printf("targets (on the medians over all rounds; each round's own figure in brackets)\n");
    std::printf("  %-52s %10s %10s  %-8s %s\n", "target", "figure", "limit", "verdict", "rounds");
    bool allMet = true;
    for (const Target& t : targets) {
        const std::string limit = std::string(t.atMost ? "<= " : ">= ") + formatFigure(t.limit, t.unit);
        std::printf("  %-52s %10s %10s  %-8s %s\n", t.what.c_str(), formatFigure(t.figure, t.unit).c_str(),
                    limit.c_str(), t.applies ? bench::verdict(t.met()) : "n/a",
                    t.rounds.empty() ? "" : ("[" + t.rounds + "]").c_str());
        allMet = allMet && t.met();
    }

    printMetrics("raw", sRawFrame, rawFrame.cpu, false);
    printMetrics("raw_small", sRawSmall, rawSmall.cpu, false);
    printMetrics("raw_shm", sRawShm, rawShm.cpu, false);
    bench::printMetric("transport.raw_shm_vs_socket_ratio", sRawShm.median / sRawSmall.median);
    printMetrics("twoway", sTwoWay, twoWay.cpu, false);
    printMetrics("twoway_off", sTwoWayOff, twoWayOff.cpu, false);
    for (size_t k = 0; k < thinkCases.size(); ++k) {
        std::string name = thinkCases[k].timed.name;
        std::replace(name.begin(), name.end(), '-', '_');
        printMetrics(name.c_str(), sThink[k], thinkCases[k].timed.cpu, false);
    }
    printMetrics("raw_stream", sRawStream, rawStream.cpu, true);
    printMetrics("oneway", sOneway, oneway.cpu, true);
    printMetrics("oneway_off", sOnewayOff, onewayOff.cpu, true);
    printMetrics("threads1", sOne, one.cpu, true);
    printMetrics("threads8", sEight, eight.cpu, true);
    printMetrics("threads1_off", sOneOff, oneOff.cpu, true);
    printMetrics("threads8_off", sEightOff, eightOff.cpu, true);
    bench::printMetric("transport.twoway_ratio", sTwoWay.median / sRawFrame.median);
    bench::printMetric("transport.twoway_off_ratio", sTwoWayOff.median / sRawFrame.median);
    bench::printMetric("transport.twoway_shm_ratio", sTwoWay.median / sRawShm.median);
    bench::printMetric("transport.twoway_lane_ratio", sTwoWay.median / sTwoWayOff.median);
    bench::printMetric("transport.twoway_cpu_ratio", twoWay.cpu.perCall() / rawFrame.cpu.perCall());
    bench::printMetric("transport.twoway_off_cpu_ratio", twoWayOff.cpu.perCall() / rawFrame.cpu.perCall());
    for (size_t k = 0; k < std::size(kThinks); ++k) {
        std::string name = std::string("transport.") + kThinks[k].on;
        bench::printMetric((name + "_lane_ratio").c_str(), sThink[2 * k].median / sThink[2 * k + 1].median);
        bench::printMetric((name + "_lane_cpu_ratio").c_str(),
                           thinkCases[2 * k].timed.cpu.perCall() / thinkCases[2 * k + 1].timed.cpu.perCall());
    }
    bench::printMetric("transport.oneway_ratio", sOneway.median / sRawStream.median);
    bench::printMetric("transport.oneway_off_ratio", sOnewayOff.median / sRawStream.median);
    bench::printMetric("transport.oneway.refused", static_cast<double>(refusedOn));
    bench::printMetric("transport.oneway_off.refused", static_cast<double>(refusedOff));
    bench::printMetric("transport.threads8_ratio", sEight.median / sOne.median);
    bench::printMetric("transport.threads8_off_ratio", sEightOff.median / sOneOff.median);
    bench::printMetric("transport.threads8_lane_ratio", sEight.median / sEightOff.median);
    bench::printMetric("transport.threads8_cpu_ratio", eight.cpu.perCall() / one.cpu.perCall());
    bench::printMetric("transport.idle.client_cpu_us_per_s", idle.client);
    bench::printMetric("transport.idle.service_cpu_us_per_s", idle.service);
    bench::printMetric("transport.idle.off_service_cpu_us_per_s", idle.offService);
    return bench::targetsExitCode(allMet, reportOnly);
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
    // --settle-ms N, first: untimed calls before each latency turn (0: turns back to back).
    int settleMs = -1;
    bool settleValid = true;
    if (argc >= 3 && std::strcmp(argv[1], "--settle-ms") == 0) {
        char* end = nullptr;
        const long value = std::strtol(argv[2], &end, 10);
        settleValid = end != argv[2] && *end == '\0' && value >= 0 && value <= 1000;
        settleMs = static_cast<int>(value);
        argv += 2;  // argv[0] is not used below: peers re-execute /proc/self/exe
        argc -= 2;
    }
    auto withSettle = [&](Counts counts) {
        if (settleMs >= 0) counts.settleMicros = settleMs * 1000;
        return counts;
    };
    if (settleValid && argc == 1) return benchMain(withSettle(kFull), nullptr, reportOnly);
    if (settleValid && argc == 2 && std::strcmp(argv[1], "--quick") == 0) {
        return benchMain(withSettle(kQuick), nullptr, reportOnly);
    }
    if (argc == 3 && std::strcmp(argv[1], "--only") == 0) {
        static const char* const kCases[] = {
            "raw",          "raw-small",  "raw-shm",      "two-way",      "two-way-off",
            "think20",      "think20-off", "think200",    "think200-off", "think2ms",
            "think2ms-off", "raw-stream", "oneway",       "oneway-off",   "threads1",
            "threads8",     "threads1-off", "threads8-off", "idle"};
        for (const char* name : kCases) {
            if (std::strcmp(argv[2], name) == 0) return benchMain(kProfile, argv[2], reportOnly);
        }
    }
    std::fprintf(stderr,
                 "usage: transport_bench [--settle-ms N] [--quick] [--report-only]\n"
                 "       transport_bench --only <case>\n"
                 "cases: raw raw-small raw-shm two-way two-way-off think20 think20-off think200\n"
                 "       think200-off think2ms think2ms-off raw-stream oneway oneway-off threads1\n"
                 "       threads8 threads1-off threads8-off idle\n");
    return 64;
}
