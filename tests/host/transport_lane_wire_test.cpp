// Shared-memory lanes against a hostile peer that speaks the wire and writes the rings by hand:
// the runtime's own offer checked and used, then its rings scribbled; large frames and
// descriptors announced in a ring; regions of every bad shape offered to it; lane frames where
// none belongs; more lanes than a session takes; a peer that stops reading its ring or never
// answers on it. Every bad case ends its session (or connection) with its named reason, at
// once or at the bound that applies, and another session of the same runtime goes on answering.
//
// The peer's regions, ring frames and wire frames are built from the layouts written down in
// support/wire_bytes.h, never with the runtime's lane code or encoder; the runtime's frames are
// read with its decoder.
#include "transport_harness.h"
#include "transport_probe.h"
#include "transport_wire.h"

#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fd_passing.h"
#include "support/process_counts.h"

namespace transport_test {
namespace {

using zvsr_support::openDescriptors;
using zvsr_support::threadsOfThisProcess;

using binder_host::DecodedFrame;
using binder_host::FrameError;

// What should happen at once may take this long (more under instrumentation).
constexpr Millis kAtOnce{kThreadSanitizer ? 6000 : kAddressSanitizer ? 4000 : 2000};
// The raw peer's handle for its own root, its frame limit and the credit it grants.
constexpr uint32_t kPeerRoot = 1;
constexpr uint32_t kRawFrameLimit = 1 << 20;
constexpr uint32_t kRawCredit = 4 << 20;
// A runtime call that waits on the raw peer gives up after this (the test failed by then).
constexpr int64_t kCallBoundMs = 15000;

// The reasons the runtime gives for ending a session (its event hook's words).
constexpr char kLaneCorrupt[] = "shared-memory lane corrupted";
constexpr char kLaneUnexpected[] = "lane frame not expected";
constexpr char kLaneRefused[] = "lane offer whose region cannot be taken";
constexpr char kTooManyLanes[] = "too many lanes";
constexpr char kMalformed[] = "malformed frame";
constexpr char kFrameTimedOut[] = "a frame did not complete in time";
constexpr char kSendStalled[] = "the peer took nothing of a send in time";

constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// ---- Small owners and helpers -----------------------------------------------------------------

class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};



// The whole of `bytes` as one frame of the wire format, read with the runtime's decoder.
bool decodeWhole(const uint8_t* bytes, size_t size, WireFrame* out) {
    DecodedFrame decoded{};
    if (binder_host::decodeFrame(bytes, size, kRawFrameLimit, &decoded) != FrameError::kOk ||
        decoded.header.frameBytes != size) {
        return false;
    }
    out->header = decoded.header;
    out->raw.assign(bytes, bytes + size);
    out->data.assign(decoded.data, decoded.data + decoded.header.dataBytes);
    out->offsets.clear();
    for (size_t i = 0; i < decoded.header.objectCount; ++i) out->offsets.push_back(decoded.objectOffset(i));
    return true;
}

FrameBytes laneFrame(uint32_t code) { return FrameBytes(wire::kOpenLane).code(code); }

// A reply as the peer sends it: status 0 and `body`.
FrameBytes replyFrame(uint32_t transactionId, const ParcelBytes& body) {
    return FrameBytes(wire::kReply).transactionId(transactionId).body(body);
}

bool isType(const WireFrame& frame, uint32_t type) { return frame.header.type == type; }

// ---- The peer's end of a socket ---------------------------------------------------------------

// One stream socket of the raw peer: whole frames and the descriptors sent with them. Owns the
// socket and every descriptor received and not taken.
class SocketPeer {
public:
    explicit SocketPeer(int fd) : fd_(fd) {}
    SocketPeer(const SocketPeer&) = delete;
    SocketPeer& operator=(const SocketPeer&) = delete;

    int fd() const { return fd_.get(); }

    bool send(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool send(const FrameBytes& frame) { return send(frame.bytes()); }
    bool sendWithFd(const Bytes& bytes, int fd) {
        ssize_t n = zvsr_support::sendWithFd(fd_.get(), bytes.data(), bytes.size(), fd, MSG_NOSIGNAL);
        if (n <= 0) return false;
        return static_cast<size_t>(n) == bytes.size() || send(Bytes(bytes.begin() + n, bytes.end()));
    }
    bool sendWithFd(const FrameBytes& frame, int fd) { return sendWithFd(frame.bytes(), fd); }

    enum class Event { kFrame, kClosed, kTimeout, kGarbled };
    // Waits up to `bound` for one whole frame. *fd (if given) takes the oldest descriptor
    // received so far, or none.
    Event next(Millis bound, WireFrame* frame, OwnedFd* fd = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (true) {
            DecodedFrame decoded{};
            FrameError error = binder_host::decodeFrame(buffer_.data(), buffer_.size(), kRawFrameLimit, &decoded);
            if (error == FrameError::kOk) {
                decodeWhole(buffer_.data(), decoded.header.frameBytes, frame);
                buffer_.erase(buffer_.begin(), buffer_.begin() + decoded.header.frameBytes);
                if (fd != nullptr) {
                    fd->reset();
                    if (!fds_.empty()) {
                        fd->reset(fds_.front().release());
                        fds_.pop_front();
                    }
                }
                return Event::kFrame;
            }
            if (error != FrameError::kNeedMore) return Event::kGarbled;
            const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Event::kTimeout;
            pollfd p{fd_.get(), POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(left.count()));
            if (ready == 0) return Event::kTimeout;
            if (ready < 0) continue;
            if (!receive()) return Event::kClosed;
        }
    }
    // Whether the runtime ends this socket within `bound` (its frames are skipped).
    bool closedWithin(Millis bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            WireFrame frame;
            const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
            Event event = next(left, &frame);
            if (event == Event::kClosed) return true;
            if (event == Event::kGarbled) {
                buffer_.clear();  // not ours to judge here; go on waiting for the end
                continue;
            }
            if (event != Event::kFrame) return false;
        }
        return false;
    }
    // Reads frames until a reply for `transactionId` (kFrame), the end, or `bound`.
    Event awaitReply(uint32_t transactionId, Millis bound, WireFrame* reply) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (true) {
            const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Event::kTimeout;
            Event event = next(left, reply);
            if (event != Event::kFrame) return event;
            if (isType(*reply, wire::kReply) && reply->header.transactionId == transactionId) return Event::kFrame;
        }
    }

private:
    // One recvmsg; false at the end of the stream or an error.
    bool receive() {
        uint8_t chunk[65536];
        iovec iov{chunk, sizeof(chunk)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(fd_.get(), &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int received = -1;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                fds_.emplace_back(received);
            }
        }
        buffer_.insert(buffer_.end(), chunk, chunk + n);
        return true;
    }

    OwnedFd fd_;
    Bytes buffer_;
    std::deque<OwnedFd> fds_;
};

// ---- The peer's view of a lane ----------------------------------------------------------------

void futexWake(uint32_t* word) {
    syscall(SYS_futex, word, FUTEX_WAKE, std::numeric_limits<int>::max(), nullptr, nullptr, 0);
}

// A lane's region mapped by the raw peer, which writes ring `writes` and reads the other. The
// indices and futex words are read and written with atomic operations, like the runtime's.
class PeerLane {
public:
    static std::unique_ptr<PeerLane> map(int fd, size_t ringBytes, int writes) {
        const size_t bytes = wire::laneRegionBytes(ringBytes);
        void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED) return nullptr;
        return std::unique_ptr<PeerLane>(new PeerLane(static_cast<uint8_t*>(base), ringBytes, writes));
    }
    ~PeerLane() { munmap(base_, wire::laneRegionBytes(ring_)); }
    PeerLane(const PeerLane&) = delete;
    PeerLane& operator=(const PeerLane&) = delete;

    size_t ringBytes() const { return ring_; }
    uint32_t headerWord(size_t index) const {
        uint32_t word = 0;
        std::memcpy(&word, base_ + 4 * index, 4);
        return word;
    }

    // ---- Writing our ring ----
    // This side's head (never read back from shared memory) and the last sequence used.
    uint64_t head() const { return head_; }
    uint64_t lastSequence() const { return sequence_; }
    uint64_t nextSequence() { return ++sequence_; }
    // Bytes of our ring the runtime has consumed (its tail).
    uint64_t consumed() const { return load64(out_, wire::kLaneTailAt); }
    // Whether the runtime, as our ring's reader, has asked to be woken.
    bool readerAsleep() const {
        return __atomic_load_n(word32(out_, wire::kLaneReaderSleepingAt), __ATOMIC_SEQ_CST) != 0;
    }

    // One frame with `payload`, waiting up to `bound` for room; its header says what the
    // arguments say (a payloadBytes of ~0u: the payload's size).
    bool put(const Bytes& payload, uint64_t sequence, Millis bound = kAtOnce, uint32_t reserved = 0,
             uint32_t payloadBytes = ~0u) {
        const size_t span = wire::laneFrameSpan(payload.size());
        if (span > ring_) return false;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (ring_ - (head_ - consumed()) < span) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        uint8_t header[wire::kLaneFrameHeaderBytes] = {};
        const uint32_t size = payloadBytes == ~0u ? static_cast<uint32_t>(payload.size()) : payloadBytes;
        std::memcpy(header, &size, 4);
        std::memcpy(header + 4, &reserved, 4);
        std::memcpy(header + 8, &sequence, 8);
        Bytes frame(header, header + sizeof(header));
        frame.insert(frame.end(), payload.begin(), payload.end());
        frame.resize(span, 0);
        for (size_t i = 0; i < frame.size(); ++i) data(out_)[(head_ + i) & (ring_ - 1)] = frame[i];
        head_ += span;
        publish(head_);
        return true;
    }
    // Stores `head` as our ring's head, whatever it is, and wakes the runtime's reader.
    void publish(uint64_t head) {
        store64(out_, wire::kLaneHeadAt, head);
        __atomic_fetch_add(word32(out_, wire::kLaneDataSeqAt), 1, __ATOMIC_SEQ_CST);
        futexWake(word32(out_, wire::kLaneDataSeqAt));
    }

    // ---- Reading the runtime's ring ----
    // The runtime's next frame within `bound`: false when none comes or the ring breaks a rule.
    // Unless `free`, the runtime is not told: the frame's room stays taken.
    bool take(Millis bound, Bytes* payload, uint64_t* sequence, std::string* why, bool free = true) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        uint64_t head = load64(in_, wire::kLaneHeadAt);
        while (head == tail_) {
            if (std::chrono::steady_clock::now() >= deadline) {
                *why = "nothing in the runtime's ring";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            head = load64(in_, wire::kLaneHeadAt);
        }
        const uint64_t available = head - tail_;
        if (head < tail_ || available > ring_ || available % wire::kLaneFrameAlign != 0 ||
            available < wire::kLaneFrameHeaderBytes) {
            *why = "the runtime's head is out of range: " + std::to_string(head);
            return false;
        }
        uint8_t header[wire::kLaneFrameHeaderBytes];
        copyOut(header, tail_, sizeof(header));
        uint32_t size = 0, reserved = 0;
        std::memcpy(&size, header, 4);
        std::memcpy(&reserved, header + 4, 4);
        std::memcpy(sequence, header + 8, 8);
        if (reserved != 0 || size > ring_ - wire::kLaneFrameHeaderBytes || wire::laneFrameSpan(size) > available ||
            *sequence <= lastTaken_) {
            *why = "the runtime's frame header breaks the ring's rules";
            return false;
        }
        payload->resize(size);
        copyOut(payload->data(), tail_ + sizeof(header), size);
        tail_ += wire::laneFrameSpan(size);
        lastTaken_ = *sequence;
        if (!free) return true;
        store64(in_, wire::kLaneTailAt, tail_);
        __atomic_fetch_add(word32(in_, wire::kLaneSpaceSeqAt), 1, __ATOMIC_SEQ_CST);
        futexWake(word32(in_, wire::kLaneSpaceSeqAt));
        return true;
    }
    // The runtime's next ring frame as a whole wire frame.
    ::testing::AssertionResult takeFrame(Millis bound, WireFrame* frame, bool free = true) {
        Bytes payload;
        uint64_t sequence = 0;
        std::string why;
        if (!take(bound, &payload, &sequence, &why, free)) return ::testing::AssertionFailure() << why;
        if (!decodeWhole(payload.data(), payload.size(), frame)) {
            return ::testing::AssertionFailure() << "the runtime's ring frame is not one whole frame: "
                                                 << zvsr_support::hex(payload);
        }
        return ::testing::AssertionSuccess();
    }
    // Moves the runtime's ring's tail, whatever the runtime has published.
    void storeTail(uint64_t tail) { store64(in_, wire::kLaneTailAt, tail); }
    uint64_t taken() const { return tail_; }

private:
    PeerLane(uint8_t* base, size_t ring, int writes) : base_(base), ring_(ring), out_(writes), in_(1 - writes) {}

    uint8_t* control(int ring) const { return base_ + wire::kLaneControlAt[ring]; }
    uint8_t* data(int ring) const { return base_ + wire::kLaneDataAt + static_cast<size_t>(ring) * ring_; }
    uint64_t* word64(int ring, size_t at) const { return reinterpret_cast<uint64_t*>(control(ring) + at); }
    uint32_t* word32(int ring, size_t at) const { return reinterpret_cast<uint32_t*>(control(ring) + at); }
    uint64_t load64(int ring, size_t at) const { return __atomic_load_n(word64(ring, at), __ATOMIC_SEQ_CST); }
    void store64(int ring, size_t at, uint64_t value) { __atomic_store_n(word64(ring, at), value, __ATOMIC_SEQ_CST); }
    void copyOut(void* to, uint64_t at, size_t bytes) const {
        auto* out = static_cast<uint8_t*>(to);
        for (size_t i = 0; i < bytes; ++i) out[i] = data(in_)[(at + i) & (ring_ - 1)];
    }

    uint8_t* const base_;
    const size_t ring_;
    const int out_;
    const int in_;
    uint64_t head_ = 0;
    uint64_t sequence_ = 0;
    uint64_t tail_ = 0;
    uint64_t lastTaken_ = 0;
};

// A region the raw peer makes and offers: a layout of `ringBytes` rings unless `fileBytes`
// says otherwise, the header written as given, then the seals.
struct RegionShape {
    size_t ringBytes = wire::kLaneRuntimeRingBytes;
    size_t fileBytes = 0;  // 0: the layout's size
    int seals = kRequiredSeals;
    uint32_t magic = wire::kLaneMagic;
    uint32_t version = wire::kLaneVersion;
    uint32_t headerRingBytes = 0;  // 0: ringBytes
    bool memfd = true;             // false: a pipe's read end instead
};

OwnedFd makeRegion(const RegionShape& shape) {
    if (!shape.memfd) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return OwnedFd();
        close(fds[1]);
        return OwnedFd(fds[0]);
    }
    OwnedFd fd(static_cast<int>(syscall(SYS_memfd_create, "lane-peer", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
    if (!fd.valid()) return fd;
    const size_t bytes = shape.fileBytes != 0 ? shape.fileBytes : wire::laneRegionBytes(shape.ringBytes);
    const uint32_t header[4] = {shape.magic, shape.version, static_cast<uint32_t>(bytes),
                                static_cast<uint32_t>(shape.headerRingBytes != 0 ? shape.headerRingBytes
                                                                                 : shape.ringBytes)};
    if (ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0 ||
        pwrite(fd.get(), header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header)) ||
        (shape.seals != 0 && fcntl(fd.get(), F_ADD_SEALS, shape.seals) != 0)) {
        return OwnedFd();
    }
    return fd;
}

// ---- Events -----------------------------------------------------------------------------------

// The reasons sessions ended for and the bounds hit, as the runtime's event hook reports them.
class Events {
public:
    static void hook(const ABinderHost_Event* event, void* cookie) {
        auto* self = static_cast<Events*>(cookie);
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (event->kind == ABINDER_HOST_EVENT_SESSION_ENDED) {
            self->ended_.emplace_back(event->what);
            if (event->code != 0) self->faults_.emplace_back(event->what);
        }
        if (event->kind == ABINDER_HOST_EVENT_BOUND_HIT) self->bounds_.push_back(event->code);
        self->changed_.notify_all();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_.clear();
        faults_.clear();
        bounds_.clear();
    }
    // Whether a session ends for a reason that starts with `reason` within `bound`.
    bool waitForEnd(const std::string& reason, Millis bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bound, [&] {
            return std::any_of(ended_.begin(), ended_.end(),
                               [&](const std::string& what) { return what.rfind(reason, 0) == 0; });
        });
    }
    bool waitForBound(int32_t code, Millis bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bound,
                                 [&] { return std::find(bounds_.begin(), bounds_.end(), code) != bounds_.end(); });
    }
    // Every reason seen, for failure messages.
    std::string ended() { return list(ended_); }
    // The reasons of sessions that ended for the peer's fault (not the ordinary way).
    std::string faults() { return list(faults_); }

private:
    std::string list(const std::vector<std::string>& reasons) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const std::string& what : reasons) all += "[" + what + "] ";
        return all.empty() ? "none" : all;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> ended_;
    std::vector<std::string> faults_;
    std::vector<int32_t> bounds_;
};

// A call the runtime makes to the raw peer, on a thread of its own; bounded by a call timeout.
class RuntimeCall {
public:
    explicit RuntimeCall(std::function<binder_status_t()> body)
        : future_(std::async(std::launch::async, [body = std::move(body)] {
              ABinderHost_setThreadCallTimeout(kCallBoundMs);
              return body();
          })) {}
    // Whether it has returned within `bound`, and then what.
    bool returned(Millis bound) { return future_.wait_for(bound) == std::future_status::ready; }
    binder_status_t status() { return future_.get(); }

private:
    std::future<binder_status_t> future_;
};

// ---- The fixture ------------------------------------------------------------------------------

// One raw session: the peer's end of the primary connection, the runtime's root handle as the
// peer names it, and the peer's root as a remote binder of the runtime.
struct Raw {
    std::unique_ptr<SocketPeer> primary;
    uint32_t runtimeRoot = 0;
    BinderRef remote;
};

// A connection with a lane: the peer's end of its socket and its view of the region.
struct LaneConnection {
    std::unique_ptr<SocketPeer> conn;
    std::unique_ptr<PeerLane> lane;
};

class LaneWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureThreadPool();
        ASSERT_EQ(ABinderHost_setLaneMode(ABINDER_HOST_LANE_ON), STATUS_OK);
        ABinderHost_setEventHook(&Events::hook, &events_);
        probe_ = makeProbe();
        ASSERT_EQ(ABinderHost_socketpair(probe_.get(), bystander_.slot()), STATUS_OK);
        ASSERT_TRUE(AIBinder_associateClass(bystander_.get(), probeClass()));
    }
    void TearDown() override {
        ABinderHost_setEventHook(nullptr, nullptr);
        bystander_.reset();
        const char* mode = std::getenv("BINDER_HOST_LANE");
        const std::string start = mode != nullptr ? mode : "";
        ABinderHost_setLaneMode(start == "off"      ? ABINDER_HOST_LANE_OFF
                                : start == "nopoll" ? ABINDER_HOST_LANE_NO_POLL
                                                    : ABINDER_HOST_LANE_ON);
        ABinderHost_setSendStallTimeout(10000);
        ABinderHost_setPeerTimeouts(0, 0);
    }

    // Another session of the same runtime answers a call at once.
    void expectOthersServed() {
        const auto start = std::chrono::steady_clock::now();
        std::vector<uint8_t> in{1, 2, 3}, out;
        EXPECT_EQ(echo(bystander_.get(), in, &out), STATUS_OK) << "another session broke";
        EXPECT_EQ(out, in);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce) << "another session waited";
    }

    // A session of the runtime over a socket pair whose other end the raw peer holds: the peer
    // says hello first (its root kPeerRoot, the lane bit if `laneBit`), the runtime adopts its
    // end and answers with its own hello, which is checked here.
    ::testing::AssertionResult startRaw(bool laneBit, Raw* raw) {
        return startRawWith(laneBit ? wire::kCapabilityLane : 0, raw);
    }
    // The same with the hello's capability word as given.
    ::testing::AssertionResult startRawWith(uint32_t offered, Raw* raw) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            return ::testing::AssertionFailure() << "socketpair";
        }
        raw->primary = std::make_unique<SocketPeer>(fds[0]);
        if (!raw->primary->send(zvsr_support::helloFrame(kPeerRoot, kRawFrameLimit, kRawCredit, offered))) {
            close(fds[1]);
            return ::testing::AssertionFailure() << "cannot send the hello";
        }
        const binder_status_t status = ABinderHost_adoptSocket(fds[1], probe_.get(), raw->remote.slot());
        if (status != STATUS_OK || !raw->remote) {
            return ::testing::AssertionFailure() << "the runtime did not adopt its end: " << statusName(status);
        }
        WireFrame hello;
        if (raw->primary->next(kAtOnce, &hello) != SocketPeer::Event::kFrame || !isType(hello, wire::kHello) ||
            hello.data.size() != 16 || hello.offsets.size() != 1) {
            return ::testing::AssertionFailure() << "no hello with a root from the runtime";
        }
        uint32_t capabilities = 0;
        std::memcpy(&raw->runtimeRoot, hello.data.data() + 4, 4);
        std::memcpy(&capabilities, hello.data.data() + 8, 4);
        if ((capabilities & wire::kCapabilityLane) == 0) {
            return ::testing::AssertionFailure() << "the runtime's hello offers no lanes";
        }
        return ::testing::AssertionSuccess();
    }

    // Opens a connection to the runtime and takes the lane its thread for the connection offers
    // there at once: the offer's frame, its memfd's seals and size, the region's header. With
    // `accept` the peer answers kLaneAccepted, and the lane carries its frames from then on.
    ::testing::AssertionResult openAndTakeLane(Raw& raw, LaneConnection* out, bool accept = true) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            return ::testing::AssertionFailure() << "socketpair";
        }
        const bool offered = raw.primary->sendWithFd(FrameBytes(wire::kOpenConnection), pair[1]);
        close(pair[1]);
        out->conn = std::make_unique<SocketPeer>(pair[0]);
        if (!offered) return ::testing::AssertionFailure() << "cannot offer the connection";
        WireFrame offer;
        OwnedFd memfd;
        if (out->conn->next(kAtOnce, &offer, &memfd) != SocketPeer::Event::kFrame) {
            return ::testing::AssertionFailure() << "no frame on the connection the peer opened";
        }
        if (offer.raw != laneFrame(wire::kLaneOffer).bytes()) {
            return ::testing::AssertionFailure() << "the runtime's first frame there is "
                                                 << zvsr_support::hex(offer.raw)
                                                 << ", not a lane offer";
        }
        if (!memfd.valid()) return ::testing::AssertionFailure() << "the offer came without a descriptor";
        const int seals = fcntl(memfd.get(), F_GET_SEALS);
        if (seals < 0 || (seals & kRequiredSeals) != kRequiredSeals) {
            return ::testing::AssertionFailure() << "the offered memfd's seals are " << seals;
        }
        struct stat info {};
        const size_t expected = wire::laneRegionBytes(wire::kLaneRuntimeRingBytes);
        if (fstat(memfd.get(), &info) != 0 || static_cast<size_t>(info.st_size) != expected) {
            return ::testing::AssertionFailure() << "the offered region is " << info.st_size << " bytes, not "
                                                 << expected;
        }
        // Sealed: it can neither grow nor shrink under a peer that maps it.
        if (ftruncate(memfd.get(), static_cast<off_t>(2 * expected)) == 0 ||
            ftruncate(memfd.get(), static_cast<off_t>(expected / 2)) == 0) {
            return ::testing::AssertionFailure() << "the offered memfd could be resized";
        }
        out->lane = PeerLane::map(memfd.get(), wire::kLaneRuntimeRingBytes, 1);
        if (!out->lane) return ::testing::AssertionFailure() << "cannot map the offered region";
        PeerLane& lane = *out->lane;
        if (lane.headerWord(0) != wire::kLaneMagic || lane.headerWord(1) != wire::kLaneVersion ||
            lane.headerWord(2) != expected || lane.headerWord(3) != wire::kLaneRuntimeRingBytes) {
            return ::testing::AssertionFailure() << "the offered region's header disagrees with its size";
        }
        for (size_t word = 4; word < 16; ++word) {
            if (lane.headerWord(word) != 0) return ::testing::AssertionFailure() << "a reserved header word is set";
        }
        if (accept && !out->conn->send(laneFrame(wire::kLaneAccepted))) {
            return ::testing::AssertionFailure() << "cannot accept the lane";
        }
        return ::testing::AssertionSuccess();
    }

    // Waits for the runtime to open a connection of its own (kOpenConnection on the primary)
    // and for the first request on it.
    ::testing::AssertionResult takeOpened(Raw& raw, std::unique_ptr<SocketPeer>* conn, WireFrame* request) {
        WireFrame open;
        OwnedFd fd;
        if (raw.primary->next(kAtOnce, &open, &fd) != SocketPeer::Event::kFrame) {
            return ::testing::AssertionFailure() << "the runtime opened no connection";
        }
        if (open.raw != FrameBytes(wire::kOpenConnection).bytes() || !fd.valid()) {
            return ::testing::AssertionFailure() << "not a connection offer: " << zvsr_support::hex(open.raw);
        }
        *conn = std::make_unique<SocketPeer>(fd.release());
        if ((*conn)->next(kAtOnce, request) != SocketPeer::Event::kFrame) {
            return ::testing::AssertionFailure() << "no request on the connection the runtime opened";
        }
        return ::testing::AssertionSuccess();
    }

    // The descriptor query of AIBinder_associateClass on the peer's root, made by the runtime.
    static RuntimeCall associate(Raw& raw) {
        AIBinder* remote = raw.remote.get();
        return RuntimeCall([remote] {
            return AIBinder_associateClass(remote, probeClass()) ? STATUS_OK : STATUS_DEAD_OBJECT;
        });
    }

    // Both ends of the session closed by the runtime, for `reason`, and nobody else harmed.
    void expectSessionEnded(Raw& raw, const char* reason, Millis bound = kAtOnce) {
        EXPECT_TRUE(events_.waitForEnd(reason, bound)) << "expected \"" << reason << "\", sessions ended for "
                                                       << events_.ended();
        EXPECT_TRUE(raw.primary->closedWithin(kAtOnce)) << "the primary connection stayed open";
        expectOthersServed();
    }

    // Every region, socket and descriptor of the sessions a test ended is closed by now.
    void expectDescriptorsBack(int before) {
        int after = -1;
        EXPECT_TRUE(waitUntil([&] { return (after = openDescriptors()) <= before; }, kAtOnce))
            << before << " descriptors before, " << after << " after";
    }

    Events events_;
    BinderRef probe_;
    BinderRef bystander_;
};

// An echo through a lane by hand: the request into the peer's ring, the reply out of the
// runtime's, both whole frames of the wire format.
::testing::AssertionResult echoThroughLane(PeerLane& lane, uint32_t root, uint32_t id, const Bytes& payload) {
    if (!lane.put(echoRequest(id, root, payload).bytes(), lane.nextSequence())) {
        return ::testing::AssertionFailure() << "no room in the peer's ring";
    }
    WireFrame reply;
    if (::testing::AssertionResult taken = lane.takeFrame(kAtOnce, &reply); !taken) return taken;
    const Bytes expected = replyFrame(id, ParcelBytes().bytes(payload)).bytes();
    if (reply.raw != expected) {
        return ::testing::AssertionFailure() << "the reply in the ring is " << zvsr_support::hex(reply.raw)
                                             << ", expected " << zvsr_support::hex(expected);
    }
    return ::testing::AssertionSuccess();
}

// ---- (a) The runtime's own lane, then scribbled ----------------------------------------------

struct Scribble {
    const char* name;
    // Breaks the peer's ring (or the runtime's) after one good call through the lane.
    std::function<void(PeerLane& lane, SocketPeer& conn, uint32_t root)> act;
    // The reason the session ends for.
    const char* reason;
};

Bytes validRequest(uint32_t root) { return echoRequest(40, root, {9, 9}).bytes(); }

const Scribble kScribbles[] = {
    {"a head behind the runtime's tail", [](PeerLane& lane, SocketPeer&, uint32_t) { lane.publish(lane.head() - 8); },
     kLaneCorrupt},
    {"a head more than the ring ahead",
     [](PeerLane& lane, SocketPeer&, uint32_t) { lane.publish(lane.head() + lane.ringBytes() + 8); }, kLaneCorrupt},
    {"a head far beyond anything (near 2^64)",
     [](PeerLane& lane, SocketPeer&, uint32_t) { lane.publish(~uint64_t{0} - 7); }, kLaneCorrupt},
    {"a head that is not a multiple of 8",
     [](PeerLane& lane, SocketPeer&, uint32_t) { lane.publish(lane.head() + 20); }, kLaneCorrupt},
    {"a head short of a frame header",
     [](PeerLane& lane, SocketPeer&, uint32_t) { lane.publish(lane.head() + 8); }, kLaneCorrupt},
    {"payloadBytes beyond the ring",
     [](PeerLane& lane, SocketPeer&, uint32_t) {
         lane.put({}, lane.nextSequence(), kAtOnce, 0, static_cast<uint32_t>(lane.ringBytes()));
     },
     kLaneCorrupt},
    {"payloadBytes of 4 GiB - 1",
     [](PeerLane& lane, SocketPeer&, uint32_t) { lane.put({}, lane.nextSequence(), kAtOnce, 0, 0xffffffffu - 1); },
     kLaneCorrupt},
    {"payloadBytes beyond what was published",
     [](PeerLane& lane, SocketPeer&, uint32_t root) {
         const Bytes request = validRequest(root);
         lane.put(request, lane.nextSequence(), kAtOnce, 0, static_cast<uint32_t>(request.size() + 64));
     },
     kLaneCorrupt},
    {"a reserved word that is not zero",
     [](PeerLane& lane, SocketPeer&, uint32_t root) {
         lane.put(validRequest(root), lane.nextSequence(), kAtOnce, 1);
     },
     kLaneCorrupt},
    {"a sequence that does not increase",
     [](PeerLane& lane, SocketPeer&, uint32_t root) { lane.put(validRequest(root), lane.lastSequence()); },
     kLaneCorrupt},
    {"sequence 0", [](PeerLane& lane, SocketPeer&, uint32_t root) { lane.put(validRequest(root), 0); }, kLaneCorrupt},
    {"a payload cut short of its frame",
     [](PeerLane& lane, SocketPeer&, uint32_t root) {
         Bytes request = validRequest(root);
         request.resize(request.size() - 4);
         lane.put(request, lane.nextSequence());
     },
     kMalformed},
    {"a payload with bytes after its frame",
     [](PeerLane& lane, SocketPeer&, uint32_t root) {
         Bytes request = validRequest(root);
         request.resize(request.size() + 8, 0);
         lane.put(request, lane.nextSequence());
     },
     kMalformed},
    {"a payload shorter than a frame header",
     [](PeerLane& lane, SocketPeer&, uint32_t) { lane.put(Bytes(24, 0), lane.nextSequence()); }, kMalformed},
    {"a payload that is no frame",
     [](PeerLane& lane, SocketPeer&, uint32_t) { lane.put(Bytes(48, 0xff), lane.nextSequence()); }, kMalformed},
    {"a frame announced in the ring and garbage on the socket",
     [](PeerLane& lane, SocketPeer& conn, uint32_t) {
         lane.put({}, lane.nextSequence());
         conn.send(Bytes(64, 0xff));
     },
     kMalformed},
    // The peer timeouts are short in this test.
    {"a frame announced in the ring that never comes on the socket",
     [](PeerLane& lane, SocketPeer&, uint32_t) { lane.put({}, lane.nextSequence()); }, kFrameTimedOut},
    // The runtime's reply finds the ring it writes broken.
    {"the runtime's ring's tail ahead of its head",
     [](PeerLane& lane, SocketPeer&, uint32_t root) {
         lane.storeTail(lane.taken() + 64);
         lane.put(validRequest(root), lane.nextSequence());
     },
     kLaneCorrupt},
    {"the runtime's ring's tail not a multiple of 8",
     [](PeerLane& lane, SocketPeer&, uint32_t root) {
         lane.storeTail(lane.taken() - 4);
         lane.put(validRequest(root), lane.nextSequence());
     },
     kLaneCorrupt},
};

TEST_F(LaneWireTest, TheRuntimesLaneWorksByHandAndEveryScribbleEndsItsSessionAtOnce) {
    constexpr uint32_t kShortMs = 300;
    ABinderHost_setPeerTimeouts(kShortMs, kShortMs);
    expectOthersServed();
    const int descriptorsBefore = openDescriptors();
    for (const Scribble& c : kScribbles) {
        SCOPED_TRACE(c.name);
        events_.clear();
        {
            Raw raw;
            ASSERT_TRUE(startRaw(true, &raw));
            LaneConnection lane;
            ASSERT_TRUE(openAndTakeLane(raw, &lane));
            // A real two-way call through the rings, twice (the second frame's sequence is 2).
            ASSERT_TRUE(echoThroughLane(*lane.lane, raw.runtimeRoot, 1, {1, 2, 3, 4, 5}));
            ASSERT_TRUE(echoThroughLane(*lane.lane, raw.runtimeRoot, 2, Bytes(3000, 0x33)));

            c.act(*lane.lane, *lane.conn, raw.runtimeRoot);
            const Millis bound = c.reason == kFrameTimedOut ? Millis(kShortMs) + kAtOnce : kAtOnce;
            EXPECT_TRUE(lane.conn->closedWithin(bound)) << "the connection stayed open";
            expectSessionEnded(raw, c.reason);
        }
        if (HasFatalFailure()) return;
    }
    expectDescriptorsBack(descriptorsBefore);
}

// Frames a ring cannot carry, and frames with a descriptor, go on the socket behind an empty
// ring frame that holds their place, in both directions.
TEST_F(LaneWireTest, LargeFramesAndDescriptorsGoOnTheSocketAnnouncedInTheRing) {
    Raw raw;
    ASSERT_TRUE(startRaw(true, &raw));
    LaneConnection lane;
    ASSERT_TRUE(openAndTakeLane(raw, &lane));
    PeerLane& ring = *lane.lane;
    ASSERT_TRUE(echoThroughLane(ring, raw.runtimeRoot, 1, {1}));

    const Bytes large(48 << 10, 0x6b);
    ASSERT_TRUE(ring.put({}, ring.nextSequence()));
    ASSERT_TRUE(lane.conn->send(echoRequest(2, raw.runtimeRoot, large)));
    Bytes announced{0};
    uint64_t sequence = 0;
    std::string why;
    ASSERT_TRUE(ring.take(kAtOnce, &announced, &sequence, &why)) << why;
    EXPECT_TRUE(announced.empty()) << "the large reply was not announced in the ring";
    WireFrame reply;
    ASSERT_EQ(lane.conn->next(kAtOnce, &reply), SocketPeer::Event::kFrame) << "no large reply on the socket";
    EXPECT_TRUE(reply.raw == replyFrame(2, ParcelBytes().bytes(large)).bytes()) << "a wrong large reply";

    // A dump's descriptor travels on the socket; its small reply comes in the ring.
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    OwnedFd dumpRead(pipeFds[0]);
    ASSERT_TRUE(ring.put({}, ring.nextSequence()));
    const bool sent =
        lane.conn->sendWithFd(FrameBytes(wire::kDump).transactionId(3).handle(raw.runtimeRoot), pipeFds[1]);
    close(pipeFds[1]);
    ASSERT_TRUE(sent);
    WireFrame dumped;
    ASSERT_TRUE(ring.takeFrame(kAtOnce, &dumped));
    EXPECT_EQ(zvsr_support::hex(dumped.raw), zvsr_support::hex(FrameBytes(wire::kReply).transactionId(3).bytes()));
    std::string text;
    pollfd p{dumpRead.get(), POLLIN, 0};
    char buffer[64];
    ssize_t n = 0;
    while (poll(&p, 1, static_cast<int>(kAtOnce.count())) == 1 &&
           (n = read(dumpRead.get(), buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(text, "dump\n");

    // Small frames go on through the rings.
    ASSERT_TRUE(echoThroughLane(ring, raw.runtimeRoot, 4, {2, 3}));
    EXPECT_EQ(events_.faults(), "none");
}

// ---- (b) Regions the peer offers --------------------------------------------------------------

struct OfferCase {
    const char* name;
    RegionShape shape;
    bool attach;         // the offer carries the region's descriptor
    const char* reason;  // null: the lane is taken and carries the calls
};

RegionShape shaped(std::function<void(RegionShape*)> change) {
    RegionShape shape;
    change(&shape);
    return shape;
}

const OfferCase kOffers[] = {
    {"a memfd without seals", shaped([](RegionShape* s) { s->seals = 0; }), true, kLaneRefused},
    {"a memfd that can still grow", shaped([](RegionShape* s) { s->seals = F_SEAL_SHRINK | F_SEAL_SEAL; }), true,
     kLaneRefused},
    {"a memfd that can still shrink", shaped([](RegionShape* s) { s->seals = F_SEAL_GROW | F_SEAL_SEAL; }), true,
     kLaneRefused},
    {"a memfd whose seals can still change", shaped([](RegionShape* s) { s->seals = F_SEAL_SHRINK | F_SEAL_GROW; }),
     true, kLaneRefused},
    {"a memfd sealed against writing", shaped([](RegionShape* s) { s->seals = kRequiredSeals | F_SEAL_WRITE; }), true,
     kLaneRefused},
    {"a region of 2 MiB", shaped([](RegionShape* s) { s->ringBytes = size_t{1} << 20; }), true, kLaneRefused},
    {"a region of 256 KiB + 384 bytes", shaped([](RegionShape* s) { s->ringBytes = size_t{128} << 10; }), true,
     kLaneRefused},
    {"a region whose size is no layout",
     shaped([](RegionShape* s) { s->fileBytes = wire::laneRegionBytes(s->ringBytes) + 8; }), true, kLaneRefused},
    {"rings below 4 KiB", shaped([](RegionShape* s) { s->ringBytes = 2048; }), true, kLaneRefused},
    {"rings that are not a power of two", shaped([](RegionShape* s) { s->ringBytes = 24 << 10; }), true,
     kLaneRefused},
    {"a header with the wrong magic", shaped([](RegionShape* s) { s->magic = wire::kLaneMagic + 1; }), true,
     kLaneRefused},
    {"a header of another version", shaped([](RegionShape* s) { s->version = 2; }), true, kLaneRefused},
    {"a header whose ring size disagrees with the file",
     shaped([](RegionShape* s) { s->headerRingBytes = 16 << 10; }), true, kLaneRefused},
    {"a pipe instead of a memfd", shaped([](RegionShape* s) { s->memfd = false; }), true, kLaneRefused},
    {"no descriptor at all", RegionShape(), false, kLaneRefused},
    {"a valid region of 32 KiB rings", RegionShape(), true, nullptr},
    {"a valid region of 4 KiB rings", shaped([](RegionShape* s) { s->ringBytes = 4 << 10; }), true, nullptr},
    {"a valid region of the largest rings that fit",
     shaped([](RegionShape* s) { s->ringBytes = 64 << 10; }), true, nullptr},
};

TEST_F(LaneWireTest, TheRuntimeTakesOnlyASoundRegionOnAConnectionItOpened) {
    // 64 KiB rings are the largest under the bound: 384 + 2 × 128 KiB is above it.
    ASSERT_LE(wire::laneRegionBytes(64 << 10), wire::kLaneMaxRegionBytes);
    ASSERT_GT(wire::laneRegionBytes(128 << 10), wire::kLaneMaxRegionBytes);
    const int descriptorsBefore = openDescriptors();
    for (const OfferCase& c : kOffers) {
        SCOPED_TRACE(c.name);
        events_.clear();
        Raw raw;
        ASSERT_TRUE(startRaw(true, &raw));
        RuntimeCall query = associate(raw);
        std::unique_ptr<SocketPeer> conn;
        WireFrame request;
        ASSERT_TRUE(takeOpened(raw, &conn, &request));
        ASSERT_EQ(request.header.type, wire::kGetDescriptor);
        ASSERT_EQ(request.header.handle, kPeerRoot);
        OwnedFd region = makeRegion(c.shape);
        ASSERT_TRUE(region.valid()) << "cannot make the region: " << std::strerror(errno);
        const Bytes offer = laneFrame(wire::kLaneOffer).bytes();
        ASSERT_TRUE(c.attach ? conn->sendWithFd(offer, region.get()) : conn->send(offer));
        if (c.reason != nullptr) {
            EXPECT_TRUE(query.returned(kAtOnce)) << "the call waits on a session that refused its lane";
            if (query.returned(Millis(0))) {
                EXPECT_NE(query.status(), STATUS_OK);
            }
            EXPECT_TRUE(conn->closedWithin(kAtOnce));
            expectSessionEnded(raw, c.reason);
            continue;
        }
        // This side created the region: it writes ring 0 and reads ring 1. The answer to the
        // query goes on the lane, right behind the offer.
        auto lane = PeerLane::map(region.get(), c.shape.ringBytes, 0);
        ASSERT_TRUE(lane);
        ASSERT_TRUE(lane->put(replyFrame(request.header.transactionId, ParcelBytes().str(kProbeDescriptor)).bytes(),
                              lane->nextSequence()));
        ASSERT_TRUE(query.returned(kAtOnce)) << "the reply in the ring did not reach the caller";
        EXPECT_EQ(query.status(), STATUS_OK);

        // The next call on the connection: the runtime accepts the lane on the socket, then
        // sends on the lane only.
        const Bytes payload{5, 4, 3, 2, 1};
        AIBinder* remote = raw.remote.get();
        std::vector<uint8_t> echoed;
        RuntimeCall call([remote, payload, &echoed] { return echo(remote, payload, &echoed); });
        WireFrame accepted;
        ASSERT_EQ(conn->next(kAtOnce, &accepted), SocketPeer::Event::kFrame);
        EXPECT_EQ(zvsr_support::hex(accepted.raw), zvsr_support::hex(laneFrame(wire::kLaneAccepted).bytes()));
        WireFrame transaction;
        ASSERT_TRUE(lane->takeFrame(kAtOnce, &transaction));
        EXPECT_EQ(transaction.header.type, wire::kTransaction);
        EXPECT_EQ(transaction.header.handle, kPeerRoot);
        EXPECT_EQ(transaction.header.code, static_cast<uint32_t>(kEcho));
        EXPECT_EQ(transaction.data, ParcelBytes().token(kProbeDescriptor).bytes(payload).data());
        ASSERT_TRUE(lane->put(replyFrame(transaction.header.transactionId, ParcelBytes().bytes(payload)).bytes(),
                              lane->nextSequence()));
        ASSERT_TRUE(call.returned(kAtOnce)) << "the echo's reply in the ring did not reach the caller";
        EXPECT_EQ(call.status(), STATUS_OK);
        EXPECT_EQ(echoed, payload);
        // A frame larger than a ring frame goes on the socket, announced in the ring, both ways.
        const Bytes large(100 << 10, 0x4c);
        std::vector<uint8_t> largeEchoed;
        RuntimeCall largeCall([remote, large, &largeEchoed] { return echo(remote, large, &largeEchoed); });
        Bytes announced{0};
        uint64_t sequence = 0;
        std::string why;
        ASSERT_TRUE(lane->take(kAtOnce, &announced, &sequence, &why)) << why;
        EXPECT_TRUE(announced.empty()) << "the large request was not announced in the ring";
        WireFrame largeRequest;
        ASSERT_EQ(conn->next(kAtOnce, &largeRequest), SocketPeer::Event::kFrame);
        EXPECT_TRUE(largeRequest.data == ParcelBytes().token(kProbeDescriptor).bytes(large).data());
        ASSERT_TRUE(lane->put({}, lane->nextSequence()));
        ASSERT_TRUE(conn->send(replyFrame(largeRequest.header.transactionId, ParcelBytes().bytes(large))));
        ASSERT_TRUE(largeCall.returned(kAtOnce)) << "the large reply on the socket did not reach the caller";
        EXPECT_EQ(largeCall.status(), STATUS_OK);
        EXPECT_TRUE(largeEchoed == large);
        // Nothing else came on the socket meanwhile.
        WireFrame stray;
        EXPECT_EQ(conn->next(Millis(50), &stray), SocketPeer::Event::kTimeout);
        EXPECT_EQ(events_.faults(), "none");
    }
    expectDescriptorsBack(descriptorsBefore);
}

// ---- (c) Lane frames where none belongs -------------------------------------------------------

// Where the frame under test goes.
enum class Where {
    kPrimary,   // the session's first connection
    kAccepted,  // a connection the peer opened (the runtime's offer taken, not answered)
    kOpened,    // a connection the runtime opened for a call (its request read)
};

struct Misplaced {
    LaneConnection* accepted;        // kAccepted
    SocketPeer* opened;              // kOpened
    uint32_t runtimeRoot;
    SocketPeer* primary;
};

struct UnexpectedCase {
    const char* name;
    bool laneBit;  // the peer's hello offers lanes
    Where where;
    std::function<::testing::AssertionResult(Misplaced&)> act;
    const char* reason;
};

::testing::AssertionResult sendValidOffer(SocketPeer& to) {
    OwnedFd region = makeRegion(RegionShape());
    if (!region.valid() || !to.sendWithFd(laneFrame(wire::kLaneOffer), region.get())) {
        return ::testing::AssertionFailure() << "cannot send the offer";
    }
    return ::testing::AssertionSuccess();
}

const UnexpectedCase kUnexpected[] = {
    {"an acceptance on the primary", true, Where::kPrimary,
     [](Misplaced& m) { return ::testing::AssertionResult(m.primary->send(laneFrame(wire::kLaneAccepted))); },
     kLaneUnexpected},
    {"an offer on the primary", true, Where::kPrimary, [](Misplaced& m) { return sendValidOffer(*m.primary); },
     kLaneUnexpected},
    {"an offer answering the runtime's offer", true, Where::kAccepted,
     [](Misplaced& m) { return sendValidOffer(*m.accepted->conn); }, kLaneUnexpected},
    {"a second acceptance, in the ring", true, Where::kAccepted,
     [](Misplaced& m) {
         if (!m.accepted->conn->send(laneFrame(wire::kLaneAccepted))) return ::testing::AssertionFailure();
         PeerLane& lane = *m.accepted->lane;
         return ::testing::AssertionResult(lane.put(laneFrame(wire::kLaneAccepted).bytes(), lane.nextSequence()));
     },
     kLaneUnexpected},
    {"an acceptance on a connection the runtime opened", true, Where::kOpened,
     [](Misplaced& m) { return ::testing::AssertionResult(m.opened->send(laneFrame(wire::kLaneAccepted))); },
     kLaneUnexpected},
    {"a second offer on a connection the runtime opened", true, Where::kOpened,
     [](Misplaced& m) {
         OwnedFd first = makeRegion(RegionShape());
         if (!first.valid() || !m.opened->sendWithFd(laneFrame(wire::kLaneOffer), first.get())) {
             return ::testing::AssertionFailure() << "cannot send the first offer";
         }
         // The peer's frames are on its lane now: the second offer carries a descriptor, so it
         // is announced in the ring and goes on the socket.
         auto lane = PeerLane::map(first.get(), wire::kLaneRuntimeRingBytes, 0);
         if (!lane || !lane->put({}, lane->nextSequence())) return ::testing::AssertionFailure() << "no lane";
         return sendValidOffer(*m.opened);
     },
     kLaneUnexpected},
    {"an offer from a peer whose hello offered no lanes", false, Where::kOpened,
     [](Misplaced& m) { return sendValidOffer(*m.opened); }, kLaneUnexpected},
    {"an acceptance from a peer whose hello offered no lanes", false, Where::kAccepted,
     [](Misplaced& m) {
         // The runtime offered nothing: a call there is answered on the socket.
         SocketPeer& conn = *m.accepted->conn;
         if (!conn.send(echoRequest(30, m.runtimeRoot, {3}))) return ::testing::AssertionFailure();
         WireFrame reply;
         if (conn.next(kAtOnce, &reply) != SocketPeer::Event::kFrame || !isType(reply, wire::kReply) ||
             reply.header.transactionId != 30) {
             return ::testing::AssertionFailure() << "the runtime's first frame there is no reply: "
                                                  << zvsr_support::hex(reply.raw);
         }
         return ::testing::AssertionResult(conn.send(laneFrame(wire::kLaneAccepted)));
     },
     kLaneUnexpected},
    {"a doorbell on a first connection that is on no lane", true, Where::kPrimary,
     [](Misplaced& m) { return ::testing::AssertionResult(m.primary->send(laneFrame(wire::kLaneDoorbell))); },
     kLaneUnexpected},
    {"a lane code that is none of offer, acceptance and doorbell", true, Where::kPrimary,
     [](Misplaced& m) { return ::testing::AssertionResult(m.primary->send(laneFrame(3))); }, kMalformed},
};

// ---- (f) The first connection on a lane of the peer's making ---------------------------------

constexpr uint32_t kBothLaneBits = wire::kCapabilityLane | wire::kCapabilityPrimaryLane;

// The peer offers the runtime (which adopted its end, and so never offers one itself) a region
// of its own for the first connection; the peer writes ring 0.
::testing::AssertionResult offerPrimaryLane(Raw& raw, std::unique_ptr<PeerLane>* lane,
                                            const RegionShape& shape = RegionShape()) {
    OwnedFd region = makeRegion(shape);
    if (!region.valid()) return ::testing::AssertionFailure() << "cannot make the region";
    if (shape.memfd && shape.seals == kRequiredSeals) {
        *lane = PeerLane::map(region.get(), shape.ringBytes, 0);
        if (!*lane) return ::testing::AssertionFailure() << "cannot map our own region";
    }
    if (!raw.primary->sendWithFd(laneFrame(wire::kLaneOffer), region.get())) {
        return ::testing::AssertionFailure() << "cannot send the offer";
    }
    return ::testing::AssertionSuccess();
}

// An echo on the first connection's lane: the request in the peer's ring and a doorbell on the
// socket (after `extraDoorbells` more), the reply in the runtime's ring.
::testing::AssertionResult echoOnPrimaryLane(Raw& raw, PeerLane& lane, uint32_t id, const Bytes& payload,
                                             int extraDoorbells = 0) {
    if (!lane.put(echoRequest(id, raw.runtimeRoot, payload).bytes(), lane.nextSequence())) {
        return ::testing::AssertionFailure() << "no room in the peer's ring";
    }
    Bytes doorbells;
    for (int i = 0; i <= extraDoorbells; ++i) {
        const Bytes one = laneFrame(wire::kLaneDoorbell).bytes();
        doorbells.insert(doorbells.end(), one.begin(), one.end());
    }
    if (!raw.primary->send(doorbells)) return ::testing::AssertionFailure() << "cannot ring the doorbell";
    WireFrame reply;
    if (::testing::AssertionResult taken = lane.takeFrame(kAtOnce, &reply); !taken) return taken;
    const Bytes expected = replyFrame(id, ParcelBytes().bytes(payload)).bytes();
    if (reply.raw != expected) {
        return ::testing::AssertionFailure() << "the reply in the ring is " << zvsr_support::hex(reply.raw);
    }
    return ::testing::AssertionSuccess();
}

TEST_F(LaneWireTest, AFirstConnectionOnALaneIsReadOnDoorbellsAndStillCarriesLargeFrames) {
    Raw raw;
    ASSERT_TRUE(startRawWith(kBothLaneBits, &raw));
    std::unique_ptr<PeerLane> lane;
    ASSERT_TRUE(offerPrimaryLane(raw, &lane));
    ASSERT_TRUE(echoOnPrimaryLane(raw, *lane, 1, {1, 2, 3}));
    // The runtime's answer to the offer was its last frame on the socket, before the reply.
    WireFrame accepted;
    ASSERT_EQ(raw.primary->next(kAtOnce, &accepted), SocketPeer::Event::kFrame);
    EXPECT_EQ(zvsr_support::hex(accepted.raw), zvsr_support::hex(laneFrame(wire::kLaneAccepted).bytes()));

    // Idle, the runtime's reader asks for a doorbell (it sleeps on the socket, not in a poll).
    EXPECT_TRUE(waitUntil([&] { return lane->readerAsleep(); }, kAtOnce)) << "the runtime never asked for a doorbell";
    ASSERT_TRUE(echoOnPrimaryLane(raw, *lane, 2, {4}));
    // Doorbells too many cost nothing but a look.
    ASSERT_TRUE(echoOnPrimaryLane(raw, *lane, 3, {5, 6}, 500));

    // A frame larger than the ring goes on the socket, announced in the ring; so does the reply.
    const Bytes large(48 << 10, 0x5a);
    ASSERT_TRUE(lane->put({}, lane->nextSequence()));
    ASSERT_TRUE(raw.primary->send(echoRequest(4, raw.runtimeRoot, large)));
    Bytes announced{0};
    uint64_t sequence = 0;
    std::string why;
    ASSERT_TRUE(lane->take(kAtOnce, &announced, &sequence, &why)) << why;
    EXPECT_TRUE(announced.empty()) << "the large reply was not announced in the ring";
    WireFrame reply;
    ASSERT_EQ(raw.primary->next(kAtOnce, &reply), SocketPeer::Event::kFrame) << "no large reply on the socket";
    EXPECT_TRUE(reply.raw == replyFrame(4, ParcelBytes().bytes(large)).bytes()) << "a wrong large reply";
    ASSERT_TRUE(echoOnPrimaryLane(raw, *lane, 5, {7}));
    EXPECT_EQ(events_.faults(), "none");
    expectOthersServed();
}

struct PrimaryLaneFault {
    const char* name;
    uint32_t capabilities;  // in the peer's hello
    // What the peer does once its hello is answered.
    std::function<::testing::AssertionResult(Raw& raw)> act;
    const char* reason;
};

const PrimaryLaneFault kPrimaryLaneFaults[] = {
    {"an offer on the first connection from a peer that offered only the other lanes", wire::kCapabilityLane,
     [](Raw& raw) {
         std::unique_ptr<PeerLane> lane;
         return offerPrimaryLane(raw, &lane);
     },
     kLaneUnexpected},
    {"a second offer on the first connection, announced in the first lane's ring", kBothLaneBits,
     [](Raw& raw) {
         std::unique_ptr<PeerLane> first, second;
         if (::testing::AssertionResult offered = offerPrimaryLane(raw, &first); !offered) return offered;
         if (!first->put({}, first->nextSequence())) return ::testing::AssertionFailure() << "no room";
         return offerPrimaryLane(raw, &second);
     },
     kLaneUnexpected},
    {"a second offer on the first connection that no ring frame announces", kBothLaneBits,
     [](Raw& raw) {
         std::unique_ptr<PeerLane> first, second;
         if (::testing::AssertionResult offered = offerPrimaryLane(raw, &first); !offered) return offered;
         return offerPrimaryLane(raw, &second);
     },
     kLaneCorrupt},
    {"a doorbell on the first connection before its lane", kBothLaneBits,
     [](Raw& raw) { return ::testing::AssertionResult(raw.primary->send(laneFrame(wire::kLaneDoorbell))); },
     kLaneUnexpected},
    {"a region without its seals", kBothLaneBits,
     [](Raw& raw) {
         std::unique_ptr<PeerLane> lane;
         RegionShape unsealed;
         unsealed.seals = 0;
         return offerPrimaryLane(raw, &lane, unsealed);
     },
     kLaneRefused},
    {"a frame on the socket that no ring frame announces", kBothLaneBits,
     [](Raw& raw) {
         std::unique_ptr<PeerLane> lane;
         if (::testing::AssertionResult offered = offerPrimaryLane(raw, &lane); !offered) return offered;
         return ::testing::AssertionResult(raw.primary->send(echoRequest(9, raw.runtimeRoot, {9})));
     },
     kLaneCorrupt},
    {"a ring frame that is not one whole frame", kBothLaneBits,
     [](Raw& raw) {
         std::unique_ptr<PeerLane> lane;
         if (::testing::AssertionResult offered = offerPrimaryLane(raw, &lane); !offered) return offered;
         Bytes cut = echoRequest(9, raw.runtimeRoot, {9}).bytes();
         cut.resize(cut.size() - 4);
         if (!lane->put(cut, lane->nextSequence())) return ::testing::AssertionFailure() << "no room";
         // The runtime may have read the ring and closed already: the doorbell need not go.
         raw.primary->send(laneFrame(wire::kLaneDoorbell));
         return ::testing::AssertionSuccess();
     },
     kMalformed},
};

TEST_F(LaneWireTest, FaultsOnAFirstConnectionsLaneEndTheSession) {
    const int descriptorsBefore = openDescriptors();
    for (const PrimaryLaneFault& c : kPrimaryLaneFaults) {
        SCOPED_TRACE(c.name);
        events_.clear();
        Raw raw;
        ASSERT_TRUE(startRawWith(c.capabilities, &raw));
        ASSERT_TRUE(c.act(raw));
        expectSessionEnded(raw, c.reason);
    }
    expectDescriptorsBack(descriptorsBefore);
}

TEST_F(LaneWireTest, LaneFramesWhereNoneBelongsEndTheSession) {
    const int descriptorsBefore = openDescriptors();
    for (const UnexpectedCase& c : kUnexpected) {
        SCOPED_TRACE(c.name);
        events_.clear();
        Raw raw;
        ASSERT_TRUE(startRaw(c.laneBit, &raw));
        Misplaced m{nullptr, nullptr, raw.runtimeRoot, raw.primary.get()};
        LaneConnection accepted;
        std::unique_ptr<SocketPeer> opened;
        std::unique_ptr<RuntimeCall> query;
        if (c.where == Where::kAccepted) {
            if (c.laneBit) {
                ASSERT_TRUE(openAndTakeLane(raw, &accepted, false));
            } else {
                int pair[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
                ASSERT_TRUE(raw.primary->sendWithFd(FrameBytes(wire::kOpenConnection), pair[1]));
                close(pair[1]);
                accepted.conn = std::make_unique<SocketPeer>(pair[0]);
            }
            m.accepted = &accepted;
        } else if (c.where == Where::kOpened) {
            query = std::make_unique<RuntimeCall>(associate(raw));
            WireFrame request;
            ASSERT_TRUE(takeOpened(raw, &opened, &request));
            m.opened = opened.get();
        }
        ASSERT_TRUE(c.act(m));
        expectSessionEnded(raw, c.reason);
        if (query) {
            EXPECT_TRUE(query->returned(kAtOnce)) << "the runtime's call outlived its session";
            if (query->returned(Millis(0))) {
                EXPECT_NE(query->status(), STATUS_OK);
            }
        }
    }
    expectDescriptorsBack(descriptorsBefore);
}

// ---- (d) How many lanes a session holds -------------------------------------------------------

TEST_F(LaneWireTest, APeerOfferingMoreLanesThanASessionTakesIsClosed) {
    constexpr int kCalls = 5;  // one more than a session's lanes
    Raw raw;
    ASSERT_TRUE(startRaw(true, &raw));
    // The class first, answered on the socket without a lane: that connection is idle after.
    {
        RuntimeCall query = associate(raw);
        std::unique_ptr<SocketPeer> conn;
        WireFrame request;
        ASSERT_TRUE(takeOpened(raw, &conn, &request));
        ASSERT_TRUE(conn->send(replyFrame(request.header.transactionId, ParcelBytes().str(kProbeDescriptor))));
        ASSERT_TRUE(query.returned(kAtOnce));
        ASSERT_EQ(query.status(), STATUS_OK);
        // Kept open: the next call takes it again.
        std::vector<std::unique_ptr<SocketPeer>> conns;
        conns.push_back(std::move(conn));

        // Calls at once from as many threads: one on the idle connection, the rest on new ones.
        AIBinder* remote = raw.remote.get();
        std::vector<std::unique_ptr<RuntimeCall>> calls;
        for (int i = 0; i < kCalls; ++i) {
            calls.push_back(std::make_unique<RuntimeCall>([remote] {
                std::vector<uint8_t> out;
                return echo(remote, {1}, &out);
            }));
        }
        WireFrame request0;
        ASSERT_EQ(conns[0]->next(kAtOnce, &request0), SocketPeer::Event::kFrame) << "no call on the idle connection";
        for (int i = 1; i < kCalls; ++i) {
            std::unique_ptr<SocketPeer> next;
            WireFrame call;
            ASSERT_TRUE(takeOpened(raw, &next, &call)) << "connection " << i;
            conns.push_back(std::move(next));
        }
        // Every call waits on a connection of its own: a lane offered on each.
        for (auto& each : conns) ASSERT_TRUE(sendValidOffer(*each));
        expectSessionEnded(raw, kTooManyLanes);
        for (auto& call : calls) {
            EXPECT_TRUE(call->returned(kAtOnce)) << "a call outlived its session";
            if (call->returned(Millis(0))) {
                EXPECT_NE(call->status(), STATUS_OK);
            }
        }
    }
}

TEST_F(LaneWireTest, TheRuntimeOffersAtMostFourLanesAtATimeOnConnectionsThePeerOpens) {
    Raw raw;
    ASSERT_TRUE(startRaw(true, &raw));
    // Opens a connection and makes a call on its socket; *laned tells whether the runtime had
    // offered a lane there (the reply then comes in its ring) or not (it comes on the socket).
    auto openAndCall = [&](uint32_t id, LaneConnection* out, bool* laned) -> ::testing::AssertionResult {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return ::testing::AssertionFailure();
        const bool sent = raw.primary->sendWithFd(FrameBytes(wire::kOpenConnection), pair[1]);
        close(pair[1]);
        out->conn = std::make_unique<SocketPeer>(pair[0]);
        if (!sent || !out->conn->send(echoRequest(id, raw.runtimeRoot, {4, 4}))) {
            return ::testing::AssertionFailure() << "cannot open the connection";
        }
        WireFrame first;
        OwnedFd fd;
        if (out->conn->next(kAtOnce, &first, &fd) != SocketPeer::Event::kFrame) {
            return ::testing::AssertionFailure() << "nothing on connection " << id;
        }
        *laned = !isType(first, wire::kReply);
        if (!*laned) {
            if (first.header.transactionId != id || fd.valid()) {
                return ::testing::AssertionFailure() << "a wrong reply on connection " << id;
            }
            return ::testing::AssertionSuccess();
        }
        if (first.raw != laneFrame(wire::kLaneOffer).bytes() || !fd.valid()) {
            return ::testing::AssertionFailure() << "neither an offer nor a reply: " << zvsr_support::hex(first.raw);
        }
        out->lane = PeerLane::map(fd.get(), wire::kLaneRuntimeRingBytes, 1);
        WireFrame reply;
        if (!out->lane || !out->lane->takeFrame(kAtOnce, &reply) || !isType(reply, wire::kReply) ||
            reply.header.transactionId != id) {
            return ::testing::AssertionFailure() << "no reply in the offered lane";
        }
        return ::testing::AssertionSuccess();
    };
    std::vector<LaneConnection> conns(5);
    int onLanes = 0;
    for (uint32_t i = 0; i < conns.size(); ++i) {
        bool laned = false;
        ASSERT_TRUE(openAndCall(100 + i, &conns[i], &laned));
        if (laned) ++onLanes;
    }
    EXPECT_EQ(onLanes, 4) << "lanes the runtime offered on five connections";
    // Once a connection with a lane ends, a later one gets a lane again.
    auto ended = std::find_if(conns.begin(), conns.end(), [](const LaneConnection& c) { return c.lane != nullptr; });
    ASSERT_NE(ended, conns.end());
    ended->lane.reset();
    ended->conn.reset();
    // (The runtime learns of the end from the socket's hangup: a few tries, bounded in time.)
    bool again = false;
    std::vector<LaneConnection> later(20);
    const auto giveUp = std::chrono::steady_clock::now() + kAtOnce;
    for (uint32_t i = 0; i < later.size() && !again && std::chrono::steady_clock::now() < giveUp; ++i) {
        ASSERT_TRUE(openAndCall(200 + i, &later[i], &again));
        if (!again) std::this_thread::sleep_for(Millis(50));
    }
    EXPECT_TRUE(again) << "no lane offered after one of four ended";
    EXPECT_EQ(events_.faults(), "none");
    expectOthersServed();
}

// ---- (e) A peer that never reads its ring -----------------------------------------------------

TEST_F(LaneWireTest, APeerThatNeverReadsItsRingHasRepliesQueuedInItsBudgetAndIsClosedOnceTheyStall) {
    const uint32_t stallMs = kThreadSanitizer ? 6000 : 3000;
    ABinderHost_setSendStallTimeout(stallMs);
    expectOthersServed();
    const int threadsBefore = threadsOfThisProcess();
    Raw raw;
    ASSERT_TRUE(startRaw(true, &raw));
    LaneConnection accepted;
    ASSERT_TRUE(openAndTakeLane(raw, &accepted));
    PeerLane& lane = *accepted.lane;
    // Two-way calls whose replies the peer never takes from its ring: the replies fill the
    // ring, then wait queued and counted in the session's budget, at which the runtime stops
    // reading the peer's ring. Unbounded, it would read everything sent here.
    constexpr int kRequests = 600;
    const Bytes payload(12 << 10, 0x5a);
    int sent = 0;
    const auto startedAt = std::chrono::steady_clock::now();
    for (uint32_t id = 1; id <= kRequests; ++id) {
        if (!lane.put(echoRequest(id, raw.runtimeRoot, payload).bytes(), lane.nextSequence(), Millis(300))) break;
        ++sent;
    }
    EXPECT_LT(sent, kRequests) << "the runtime read every request although no reply was taken";
    EXPECT_LT(lane.consumed(), uint64_t{4} << 20) << "bytes of requests the runtime read";
    EXPECT_TRUE(events_.waitForBound(ABINDER_HOST_BOUND_SESSION_MEMORY, kAtOnce))
        << "the queued replies did not count in the session's budget";
    // Meanwhile no thread waits on the peer: another session is served at once, and the process
    // has no more threads than the connection's own and the pool's.
    expectOthersServed();
    EXPECT_LE(threadsOfThisProcess(), threadsBefore + 1 + 2 + 2);
    EXPECT_EQ(events_.faults(), "none") << "the session ended before its replies stalled";
    // Then the session goes, once the peer has taken nothing for the stall timeout.
    expectSessionEnded(raw, kSendStalled, Millis(stallMs) + kAtOnce);
    EXPECT_TRUE(accepted.conn->closedWithin(kAtOnce));
    EXPECT_GE(std::chrono::steady_clock::now() - startedAt, Millis(stallMs)) << "closed before the stall timeout";
}

// The other way: a call of the runtime's on a lane the peer offered, whose ring the peer does
// not free. The calling thread waits for room no longer than its call's deadline (the session
// goes on) or the stall timeout (the session goes); other sessions are served meanwhile.
TEST_F(LaneWireTest, ACallOnALaneWhoseRingThePeerNeverFreesWaitsNoLongerThanTheStallTimeout) {
    const uint32_t stallMs = kThreadSanitizer ? 3000 : 1000;
    ABinderHost_setSendStallTimeout(stallMs);
    Raw raw;
    ASSERT_TRUE(startRaw(true, &raw));
    RuntimeCall query = associate(raw);
    std::unique_ptr<SocketPeer> conn;
    WireFrame request;
    ASSERT_TRUE(takeOpened(raw, &conn, &request));
    // 4 KiB rings: one request of 3 KiB fills the runtime's ring as long as it is not freed.
    RegionShape shape;
    shape.ringBytes = 4 << 10;
    OwnedFd region = makeRegion(shape);
    ASSERT_TRUE(region.valid());
    ASSERT_TRUE(conn->sendWithFd(laneFrame(wire::kLaneOffer), region.get()));
    auto lane = PeerLane::map(region.get(), shape.ringBytes, 0);
    ASSERT_TRUE(lane);
    ASSERT_TRUE(lane->put(replyFrame(request.header.transactionId, ParcelBytes().str(kProbeDescriptor)).bytes(),
                          lane->nextSequence()));
    ASSERT_TRUE(query.returned(kAtOnce));
    ASSERT_EQ(query.status(), STATUS_OK);

    AIBinder* remote = raw.remote.get();
    const Bytes payload(3000, 0x21);
    auto echoOnce = [remote, payload] {
        std::vector<uint8_t> out;
        return echo(remote, payload, &out);
    };
    {
        RuntimeCall first(echoOnce);
        WireFrame accepted, call;
        ASSERT_EQ(conn->next(kAtOnce, &accepted), SocketPeer::Event::kFrame);
        ASSERT_TRUE(lane->takeFrame(kAtOnce, &call, false));
        ASSERT_TRUE(lane->put(replyFrame(call.header.transactionId, ParcelBytes().bytes(payload)).bytes(),
                              lane->nextSequence()));
        ASSERT_TRUE(first.returned(kAtOnce));
        EXPECT_EQ(first.status(), STATUS_OK);
    }
    // A call whose deadline comes before the stall timeout gives up at its deadline, with
    // nothing sent: its connection and the session go on.
    {
        constexpr int64_t kTimeoutMs = 200;
        const auto sent = std::chrono::steady_clock::now();
        RuntimeCall timed([remote, payload] {
            ABinderHost_setThreadCallTimeout(kTimeoutMs);
            std::vector<uint8_t> out;
            return echo(remote, payload, &out);
        });
        ASSERT_TRUE(timed.returned(Millis(kTimeoutMs) + kAtOnce)) << "the call outlived its deadline";
        EXPECT_EQ(timed.status(), STATUS_TIMED_OUT);
        EXPECT_GE(std::chrono::steady_clock::now() - sent, Millis(kTimeoutMs));
        EXPECT_EQ(events_.faults(), "none") << "the session ended for a call's deadline";
    }
    const auto start = std::chrono::steady_clock::now();
    RuntimeCall second(echoOnce);
    std::this_thread::sleep_for(Millis(stallMs / 2));
    EXPECT_FALSE(second.returned(Millis(0))) << "the call did not wait for room";
    expectOthersServed();
    ASSERT_TRUE(second.returned(Millis(stallMs) + kAtOnce)) << "the call waited beyond the stall timeout";
    EXPECT_EQ(second.status(), STATUS_DEAD_OBJECT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, Millis(stallMs) - Millis(50));
    expectSessionEnded(raw, kSendStalled);
}

// A call on a lane that the peer never answers ends at its deadline, however the wait on the
// ring goes, and takes its connection with it; the session goes on.
TEST_F(LaneWireTest, ACallOnALaneThatIsNeverAnsweredTimesOutAndItsConnectionGoes) {
    constexpr int64_t kTimeoutMs = 300;
    Raw raw;
    ASSERT_TRUE(startRaw(true, &raw));
    RuntimeCall query = associate(raw);
    std::unique_ptr<SocketPeer> conn;
    WireFrame request;
    ASSERT_TRUE(takeOpened(raw, &conn, &request));
    OwnedFd region = makeRegion(RegionShape());
    ASSERT_TRUE(region.valid());
    ASSERT_TRUE(conn->sendWithFd(laneFrame(wire::kLaneOffer), region.get()));
    auto lane = PeerLane::map(region.get(), wire::kLaneRuntimeRingBytes, 0);
    ASSERT_TRUE(lane);
    ASSERT_TRUE(lane->put(replyFrame(request.header.transactionId, ParcelBytes().str(kProbeDescriptor)).bytes(),
                          lane->nextSequence()));
    ASSERT_TRUE(query.returned(kAtOnce));
    ASSERT_EQ(query.status(), STATUS_OK);

    AIBinder* remote = raw.remote.get();
    const auto start = std::chrono::steady_clock::now();
    RuntimeCall unanswered([remote] {
        ABinderHost_setThreadCallTimeout(kTimeoutMs);
        std::vector<uint8_t> out;
        return echo(remote, {6}, &out);
    });
    WireFrame accepted, call;
    ASSERT_EQ(conn->next(kAtOnce, &accepted), SocketPeer::Event::kFrame);
    ASSERT_TRUE(lane->takeFrame(kAtOnce, &call));
    ASSERT_TRUE(unanswered.returned(Millis(kTimeoutMs) + kAtOnce)) << "the call outlived its deadline";
    EXPECT_EQ(unanswered.status(), STATUS_TIMED_OUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, Millis(kTimeoutMs));
    EXPECT_TRUE(conn->closedWithin(kAtOnce)) << "the connection of the call that timed out stayed open";

    // The session goes on: the next call opens a new connection.
    std::vector<uint8_t> echoed;
    RuntimeCall next([remote, &echoed] { return echo(remote, {8}, &echoed); });
    std::unique_ptr<SocketPeer> second;
    WireFrame again;
    ASSERT_TRUE(takeOpened(raw, &second, &again));
    ASSERT_TRUE(second->send(replyFrame(again.header.transactionId, ParcelBytes().bytes({8}))));
    ASSERT_TRUE(next.returned(kAtOnce));
    EXPECT_EQ(next.status(), STATUS_OK);
    EXPECT_EQ(events_.faults(), "none");
}

}  // namespace
}  // namespace transport_test
