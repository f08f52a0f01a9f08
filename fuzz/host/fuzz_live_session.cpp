// A live session under a hostile peer. Each input is a script (live_session_input.h) that this
// file plays as the peer of a real session over a socket pair: hellos, transactions to the
// runtime's objects and to handles nobody gave, releases, connection offers, credit, replies to
// the runtime's calls and to nothing, frames without data, raw and cut-short frames. The
// session's primary is read on this thread (Session::serveInline), so its requests run here,
// on a test object that calls back into the peer; what a script sends before the runtime reads
// is what a callback finds waiting.
//
// It checks that nothing crashes; that what the session and the pool hold stays within the
// limits (credit charged against the grant, queued oneway calls, the read buffer, descriptors
// held, connections, pool threads and slots), read from the runtime's own counters, during
// the session and once it has ended; that everything the runtime sends decodes, within the
// frame limit it was given, answers only requests that were sent and returns no more credit
// than was charged; that the session ends at the peer's end of stream and then lets go of
// every thread, reference and object it held; and that a second session, served by the pool
// all along, still answers.
#include "live_session_input.h"

#include <binder_host/binder_host.h>
#include <ndk/binder_platform.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "credit.h"
#include "frame_codec.h"
#include "limits.h"
#include "owners.h"
#include "session.h"
#include "thread_pool.h"

namespace {

namespace li = live_input;
using binder_host::DecodedFrame;
using binder_host::FrameError;
using binder_host::FrameHeader;
using binder_host::MessageType;
using binder_host::Session;
using binder_host::StrongRef;
using binder_host::ThreadPool;
using binder_host::UniqueFd;

// The runtime's frame limit here: the smallest, so that the credit granted (16 frames) and the
// frames that pass it are within reach of small inputs.
constexpr size_t kFrameLimit = binder_host::kMinMaxFrameBytes;
// What this peer accepts, as its hello says unless a script says otherwise.
constexpr uint32_t kPeerLimit = 1 << 20;
// A frame cut short by a stall must complete within this, or the session closes.
constexpr uint32_t kStallMs = 2;
// A callback whose reply the script did not send first gives up after this.
constexpr int64_t kCallbackTimeoutMs = 2;
// Bounds on one input, so that every input runs in bounded time.
constexpr size_t kMaxSteps = 1024;
constexpr size_t kMaxFrames = 2048;
// The runtime reads at least every so many frames, so that what it answers fits its socket.
constexpr size_t kFramesPerRead = 64;
constexpr int kMaxCallbackDepth = 8;
constexpr size_t kMaxOffered = 72;
// Waits for the runtime: answers on an offered connection, a session that lets go of what it
// held, the second session's answer. Reached only when something is wrong.
constexpr int kAnswerMs = 2000;
constexpr int kSettleMs = 5000;
constexpr int kSecondSessionMs = 10000;

const char kDescriptor[] = "fuzz.live.ILive";
const char kOtherDescriptor[] = "fuzz.live.IOther";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_live_session: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

void require(bool condition, const char* what) {
    if (!condition) fail(what);
}

// ---- The test object ---------------------------------------------------------------------------

std::atomic<int> gLiveObjects{0};
std::thread::id gFuzzThread;
AIBinder_Class* gClass = nullptr;
AIBinder* gRoot = nullptr;        // served by the session under test
AIBinder* gSecondRoot = nullptr;  // served by the second session
// The session under test, for checks made while its requests run on this thread.
Session* gInline = nullptr;
int gDepth = 0;  // callbacks of this thread in progress
// With FUZZ_LIVE_SESSION_VERBOSE set, what the callbacks got and how sessions ended is printed.
bool gVerbose = false;

void checkHoldings(Session& session) {
    Session::Holdings held = session.holdings();
    require(held.creditOutstanding <= held.creditGranted, "credit charged beyond the grant");
    require(held.onewaysQueued * binder_host::kOnewayItemOverheadBytes <= held.creditGranted,
            "more oneway calls queued than the credit granted covers");
    require(held.primaryReadBuffer <= std::max(binder_host::kReadBufferBytes, kFrameLimit),
            "a read buffer larger than the frame limit");
    require(held.primaryBuffered <= held.primaryReadBuffer, "more bytes buffered than the buffer holds");
    require(held.primaryDescriptors <= binder_host::kMaxReceivedFds, "more descriptors held than allowed");
    require(held.borrowed <= binder_host::kMaxBorrowedConnections, "more borrowed connections than allowed");
    require(held.accepted <= binder_host::kMaxAcceptedConnections, "more accepted connections than allowed");
    require(held.channels <= 1 + binder_host::kMaxBorrowedConnections + binder_host::kMaxAcceptedConnections,
            "a session holds more connections than its limits allow");
    require(held.exports <= static_cast<size_t>(gLiveObjects.load()), "more exports than objects alive");
}

void checkPool() {
    ThreadPool::Counters pool = ThreadPool::instance().counters();
    require(pool.executing <= pool.maxExecuting, "more requests executing than the pool size");
    require(pool.dedicated <= binder_host::kMaxDedicatedThreads, "more dedicated threads than allowed");
    // Workers start up to the pool size, the watched sockets and the spare ones; this process
    // watches at most the second session's primary and, for a moment, the one under test.
    require(pool.threads <= pool.maxExecuting + binder_host::kSpareThreads + 2,
            "more pool threads than the pool may start");
    require(pool.idle <= pool.threads, "more idle threads than threads");
}

void* onCreate(void*) {
    gLiveObjects.fetch_add(1);
    return nullptr;
}

void onDestroy(void*) { gLiveObjects.fetch_sub(1); }

binder_status_t callBack(transaction_code_t code, AIBinder* binder) {
    if (code == li::kCodeAssociate) return AIBinder_associateClass(binder, gClass) ? STATUS_OK : STATUS_BAD_TYPE;
    AParcel* request = AParcel_create();
    if (request == nullptr) return STATUS_NO_MEMORY;
    AParcel_writeInt32(request, 7);
    AParcel* reply = nullptr;
    bool oneway = code == li::kCodeCallOneway;
    binder_status_t status = AIBinder_transact(binder, li::kCodeEcho, &request,
                                               oneway ? nullptr : &reply, oneway ? FLAG_ONEWAY : 0);
    if (request != nullptr) AParcel_delete(request);
    if (reply != nullptr) {
        // Whatever binder the peer put in its reply is taken in and let go again.
        AIBinder* inReply = nullptr;
        if (AParcel_readStrongBinder(reply, &inReply) == STATUS_OK) AIBinder_decStrong(inReply);
        AParcel_delete(reply);
    }
    return status;
}

binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    // Requests of the session under test run on this thread when it reads them; the ones it
    // hands to the pool, and those of offered connections and of the second session, do not.
    const bool here = std::this_thread::get_id() == gFuzzThread;
    if (here && gInline != nullptr) checkHoldings(*gInline);
    switch (code) {
        case li::kCodeEcho: {
            int32_t value = 0;
            for (int i = 0; i < 1024 && AParcel_readInt32(in, &value) == STATUS_OK; ++i) {
                binder_status_t status = AParcel_writeInt32(out, value);
                if (status != STATUS_OK) return status;
            }
            return STATUS_OK;
        }
        case li::kCodeStatus: {
            int32_t value = 0;
            AParcel_readInt32(in, &value);
            return value;
        }
        case li::kCodeCallOneway:
        case li::kCodeCallTwoWay:
        case li::kCodeAssociate: {
            AIBinder* binder = nullptr;
            binder_status_t status = AParcel_readStrongBinder(in, &binder);
            if (status != STATUS_OK) return status;
            StrongRef held = StrongRef::adopt(binder);
            // Calls back only on this thread, so that the script decides what it finds.
            if (binder == nullptr || !here || gDepth >= kMaxCallbackDepth) return AParcel_writeInt32(out, 1);
            ++gDepth;
            status = callBack(code, binder);
            --gDepth;
            if (gVerbose) std::fprintf(stderr, "callback %u at depth %d: %d\n", code, gDepth, status);
            return AParcel_writeInt32(out, status);
        }
        case li::kCodeNewObject: {
            AIBinder* child = AIBinder_new(gClass, nullptr);
            if (child == nullptr) return STATUS_NO_MEMORY;
            binder_status_t status = AParcel_writeStrongBinder(out, child);
            AIBinder_decStrong(child);
            return status;
        }
        case li::kCodeEchoBinder: {
            AIBinder* binder = nullptr;
            binder_status_t status = AParcel_readStrongBinder(in, &binder);
            if (status != STATUS_OK) return status;
            status = AParcel_writeStrongBinder(out, binder);
            AIBinder_decStrong(binder);
            return status;
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

binder_status_t onDump(AIBinder*, int fd, const char**, uint32_t numArgs) {
    char line[32];
    int length = std::snprintf(line, sizeof(line), "dump %u\n", numArgs);
    ssize_t ignored = write(fd, line, static_cast<size_t>(length));
    (void)ignored;
    return STATUS_OK;
}

std::atomic<uint64_t> gEvents{0};


void onEvent(const ABinderHost_Event* event, void*) {
    gEvents.fetch_add(1, std::memory_order_relaxed);
    if (gVerbose) std::fprintf(stderr, "event %d session %llu code %d: %s\n", event->kind,
                               static_cast<unsigned long long>(event->session), event->code,
                               event->what != nullptr ? event->what : "");
}

// ---- Frames and sockets --------------------------------------------------------------------------

FrameHeader header(MessageType type) {
    FrameHeader h{};
    h.type = static_cast<uint32_t>(type);
    return h;
}

std::vector<uint8_t> frame(FrameHeader h, const std::vector<uint8_t>& data = {},
                           const std::vector<uint32_t>& offsets = {}) {
    return binder_host::encodeFrame(h, data.data(), data.size(), offsets.data(), offsets.size());
}

void putU32(std::vector<uint8_t>* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void putString(std::vector<uint8_t>* bytes, const char* text) {
    size_t length = std::strlen(text);
    putU32(bytes, static_cast<uint32_t>(length));
    bytes->insert(bytes->end(), text, text + length);
    while (bytes->size() % 4 != 0) bytes->push_back(0);
}

void enlargeBuffers(int fd) {
    // Room for everything one read of the runtime answers, so that neither side waits for the
    // other on this one thread (as root beyond the system's maximum).
    int bytes = 4 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof(bytes)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    }
}

int devNull() { return open("/dev/null", O_WRONLY | O_CLOEXEC); }

// Reads whatever a socket has now (waiting up to `waitMs` for the first byte), closing any
// descriptors that came with it. False at its end of stream or error.
bool readAvailable(int fd, std::vector<uint8_t>* into, int waitMs) {
    if (waitMs > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, waitMs) <= 0) return true;
    }
    while (true) {
        uint8_t chunk[16384];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 32)];
        iovec iov{chunk, sizeof(chunk)};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); got >= 0 && c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int received;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                close(received);
            }
        }
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        if (got == 0) return false;
        into->insert(into->end(), chunk, chunk + got);
    }
}

// Sends all of `bytes` on a socket that may not block, `fds` riding with the first byte;
// `whenFull` runs while the socket is full. False when the peer is gone or nothing moves.
template <typename WhenFull>
bool sendAll(int fd, const std::vector<uint8_t>& bytes, const std::vector<int>& fds, WhenFull whenFull) {
    size_t done = 0;
    int stuck = 0;
    while (done < bytes.size()) {
        iovec iov{const_cast<uint8_t*>(bytes.data()) + done, bytes.size() - done};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        std::vector<char> control;
        if (done == 0 && !fds.empty()) {
            control.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            stuck = 0;
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ++stuck <= 4) {
            whenFull();
            continue;
        }
        return false;
    }
    return true;
}

// The first whole frame in `bytes`, if any; malformed frames from the runtime are a fault.
bool takeFrame(std::vector<uint8_t>* bytes, std::vector<uint8_t>* whole) {
    DecodedFrame decoded{};
    FrameError error = binder_host::decodeFrame(bytes->data(), bytes->size(), kPeerLimit, &decoded);
    if (error == FrameError::kNeedMore) return false;
    require(error == FrameError::kOk, "the runtime sent a malformed frame");
    whole->assign(bytes->begin(), bytes->begin() + decoded.header.frameBytes);
    bytes->erase(bytes->begin(), bytes->begin() + decoded.header.frameBytes);
    return true;
}

// Waits (bounded) for the next whole frame on a blocking-free socket; false at its end.
bool awaitFrame(int fd, std::vector<uint8_t>* buffer, std::vector<uint8_t>* whole, int boundMs) {
    uint64_t until = binder_host::monotonicMicros() + uint64_t(boundMs) * 1000;
    while (!takeFrame(buffer, whole)) {
        uint64_t now = binder_host::monotonicMicros();
        if (now >= until) return false;
        if (!readAvailable(fd, buffer, static_cast<int>((until - now) / 1000) + 1)) {
            return takeFrame(buffer, whole);
        }
    }
    return true;
}

FrameHeader headerOf(const std::vector<uint8_t>& whole) {
    FrameHeader h;
    std::memcpy(&h, whole.data(), sizeof(h));
    return h;
}

// ---- The second session: served by the pool, asked after every input ------------------------------

class SecondSession {
public:
    void start() {
        int fds[2];
        require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "no socket pair");
        fd_ = fds[1];
        fcntl(fd_, F_SETFL, O_NONBLOCK);
        require(Session::start(UniqueFd(fds[0]), gSecondRoot, nullptr, &session_) == STATUS_OK,
                "the second session did not start");
        std::vector<uint8_t> whole;
        require(awaitFrame(fd_, &buffer_, &whole, kSecondSessionMs), "no hello on the second session");
        FrameHeader hello = headerOf(whole);
        require(hello.type == static_cast<uint32_t>(MessageType::kHello) && hello.objectCount == 1,
                "the second session's hello offers no root");
        std::memcpy(&rootHandle_, whole.data() + binder_host::kFrameHeaderBytes + 4, 4);
        FrameHeader ours = header(MessageType::kHello);
        ours.code = binder_host::kProtocolVersion;
        ours.flags = kPeerLimit;
        std::vector<uint8_t> body(16, 0);
        send(frame(ours, body));
    }

    // A transaction, which needs an execution slot, and now and then a descriptor query, which
    // does not: both must be answered.
    void ask() {
        FrameHeader call = header(MessageType::kTransaction);
        call.transactionId = ++lastId_;
        call.handle = rootHandle_;
        call.code = li::kCodeEcho;
        std::vector<uint8_t> data;
        putString(&data, kDescriptor);
        putU32(&data, 0x5eed);
        send(frame(call, data));
        std::vector<uint8_t> reply = await(call.transactionId);
        require(headerOf(reply).code == STATUS_OK && reply.size() == binder_host::kFrameHeaderBytes + 4 &&
                    std::memcmp(reply.data() + binder_host::kFrameHeaderBytes, data.data() + data.size() - 4, 4) == 0,
                "the second session answered its echo wrongly");
        if (++asked_ % 8 != 0) return;
        FrameHeader query = header(MessageType::kGetDescriptor);
        query.transactionId = ++lastId_;
        query.handle = rootHandle_;
        send(frame(query));
        reply = await(query.transactionId);
        std::vector<uint8_t> expected;
        putString(&expected, kDescriptor);
        require(headerOf(reply).code == STATUS_OK &&
                    std::equal(expected.begin(), expected.end(), reply.begin() + binder_host::kFrameHeaderBytes,
                               reply.end()),
                "the second session answered its descriptor query wrongly");
    }

private:
    void send(const std::vector<uint8_t>& bytes) {
        require(sendAll(fd_, bytes, {}, [this] {
                    pollfd pfd{fd_, POLLOUT, 0};
                    poll(&pfd, 1, kSecondSessionMs);
                }),
                "the second session takes no more bytes");
    }

    std::vector<uint8_t> await(uint32_t transactionId) {
        std::vector<uint8_t> whole;
        while (true) {
            require(awaitFrame(fd_, &buffer_, &whole, kSecondSessionMs), "the second session does not answer");
            FrameHeader h = headerOf(whole);
            if (h.type == static_cast<uint32_t>(MessageType::kReply) && h.transactionId == transactionId) {
                return whole;
            }
            require(h.type == static_cast<uint32_t>(MessageType::kCredit) ||
                        h.type == static_cast<uint32_t>(MessageType::kRelease),
                    "the second session sent what nobody asked for");
        }
    }

    int fd_ = -1;
    std::shared_ptr<Session> session_;
    std::vector<uint8_t> buffer_;
    uint32_t rootHandle_ = 0;
    uint32_t lastId_ = 0;
    uint32_t asked_ = 0;
};

SecondSession* gSecond = nullptr;

void setUpOnce() {
    if (gClass != nullptr) return;
    signal(SIGPIPE, SIG_IGN);
    gVerbose = std::getenv("FUZZ_LIVE_SESSION_VERBOSE") != nullptr;
    gFuzzThread = std::this_thread::get_id();
    ABinderHost_setMaxFrameSize(kFrameLimit);
    ABinderHost_setPeerTimeouts(2000, kStallMs);
    ABinderHost_setSendStallTimeout(1000);
    ABinderHost_setMemoryTrim(false);
    ABinderHost_setEventHook(onEvent, nullptr);
    ABinderHost_setThreadCallTimeout(kCallbackTimeoutMs);
    gClass = AIBinder_Class_define(kDescriptor, onCreate, onDestroy, onTransact);
    require(gClass != nullptr, "no class");
    AIBinder_Class_setOnDump(gClass, onDump);
    gRoot = AIBinder_new(gClass, nullptr);
    gSecondRoot = AIBinder_new(gClass, nullptr);
    gSecond = new SecondSession();
    gSecond->start();
}

// ---- The peer of the session under test --------------------------------------------------------

struct RuntimeObject {
    uint32_t handle;
    uint32_t received;  // times the runtime sent it, not yet released
};

class LivePeer {
public:
    LivePeer(int fd, Session* session) : fd_(fd), session_(session) {}

    ~LivePeer() {
        for (int offered : offered_) close(offered);
    }

    void play(li::Reader& in) {
        readNow();  // the runtime's hello
        size_t steps = 0;
        while (!in.done() && !ended_ && steps < kMaxSteps) {
            ++steps;
            size_t at = in.at();
            uint8_t step = in.u8() % li::kStepCount;
            if (step == li::kRepeat) {
                int times = 1 + in.u8() % 64;
                size_t from = in.at();
                for (int i = 0; i < times && !ended_; ++i) {
                    in.seek(from);
                    playStep(in, static_cast<li::Step>(in.u8() % li::kStepCount));
                }
            } else {
                playStep(in, static_cast<li::Step>(step));
            }
            if (in.at() == at) break;
        }
    }

    // The peer's end of stream: the session must end, and what it held must stay in bounds.
    void finish() {
        shutdown(fd_, SHUT_WR);
        for (int i = 0; i < 4 && session_->serveInline(); ++i) drain();
        drain();
        require(session_->dead(), "the session outlived its peer's end of stream");
        checkHoldings(*session_);
        require(creditReturned_ <= creditCharged_, "the runtime returned more credit than it charged");
    }

private:
    void playStep(li::Reader& in, li::Step step) {
        switch (step) {
            case li::kHello: hello(in); break;
            case li::kTransaction: transaction(in); break;
            case li::kDescriptorQuery: descriptorQuery(in); break;
            case li::kDump: dump(in); break;
            case li::kRelease: release(in); break;
            case li::kOffer: offer(in); break;
            case li::kOfferedCall: offeredCall(in); break;
            case li::kCloseOffered: closeOffered(in); break;
            case li::kCredit: {
                FrameHeader h = header(MessageType::kCredit);
                h.code = in.u32();
                emit(frame(h));
                break;
            }
            case li::kReply: reply(in); break;
            case li::kRaw: {
                uint16_t length = in.u16();
                emit(in.bytes(length));
                break;
            }
            case li::kTruncate: cut_ = Cut{true, in.u8()}; break;
            case li::kStall: cut_ = Cut{false, in.u8()}; stall_ = true; break;
            case li::kRead: readNow(); break;
            case li::kRepeat: in.u8(); break;  // not nested
            case li::kDescriptors: extraFds_ = in.u8() % 24; break;
            case li::kStepCount: break;
        }
    }

    void hello(li::Reader& in) {
        uint8_t variant = in.u8();
        FrameHeader h = header(MessageType::kHello);
        h.code = binder_host::kProtocolVersion;
        h.flags = (variant & 4) != 0 ? static_cast<uint32_t>(kFrameLimit) : kPeerLimit;
        std::vector<uint8_t> body;
        std::vector<uint32_t> offsets;
        switch (variant & 3) {
            case 0: putU32(&body, 0); putU32(&body, 0); break;
            case 1:
                putU32(&body, binder_host::kBinderSenderObject);
                putU32(&body, 1 + ((variant >> 4) & 3));
                offsets.push_back(0);
                break;
            case 2: h.code = (variant & 8) != 0 ? 1 : 3; putU32(&body, 0); putU32(&body, 0); break;
            case 3: h.flags = (variant >> 3) & 31; putU32(&body, 0); putU32(&body, 0); break;
        }
        // Any capabilities but lanes: this peer speaks sockets only (fuzz_lane_ring takes the
        // lane's reader).
        putU32(&body, ((variant & 0x40) != 0 ? in.u32() : 0) & ~binder_host::kCapabilityLane);
        putU32(&body, in.u32());                               // oneway credit for the runtime
        emit(frame(h, body, offsets));
    }

    uint32_t target(uint8_t choice) {
        switch (choice & 7) {
            case li::kTargetObject:
                if (!objects_.empty()) return objects_[(choice >> 3) % objects_.size()].handle;
                return rootHandle_;
            case li::kTargetNewest: return objects_.empty() ? rootHandle_ : objects_.back().handle;
            case li::kTargetZero: return 0;
            case li::kTargetUnknown: return 1000 + (choice >> 3);
            case li::kTargetHuge: return 0xffffffffu;
            case li::kTargetReleased: return released_ != 0 ? released_ : 2000;
            default: return rootHandle_;
        }
    }

    // The id the runtime will give its next call, as far as this peer has seen.
    uint32_t runtimeCall(uint8_t choice) {
        if ((choice & 3) == li::kReplyOldestCall && !runtimeCalls_.empty()) {
            uint32_t id = runtimeCalls_.front();
            runtimeCalls_.erase(runtimeCalls_.begin());
            return id;
        }
        return lastRuntimeCall_ + 1 + ((choice >> 2) & 3);
    }

    uint32_t requestId(uint8_t flags) {
        if ((flags & li::kFlagReuseId) != 0 && lastId_ != 0) return lastId_;
        return lastId_ = ++nextId_;
    }

    void transaction(li::Reader& in) {
        uint8_t to = in.u8();
        uint8_t code = in.u8();
        uint8_t flags = in.u8();
        uint8_t shape = in.u8();
        uint8_t handles = in.u8();
        std::vector<uint8_t> payload = in.bytes(in.u8());

        FrameHeader h = header(MessageType::kTransaction);
        h.handle = target(to);
        h.code = code;
        h.flags = (flags & li::kFlagOneway) != 0 ? FLAG_ONEWAY : 0;
        if ((flags & li::kFlagOtherBits) != 0) h.flags |= 0x10u | (uint32_t{flags} << 24);
        if ((flags & li::kFlagOneway) == 0) h.transactionId = requestId(flags);
        if ((flags & li::kFlagNested) != 0) h.parentId = runtimeCall(static_cast<uint8_t>(flags >> 4) | 1);

        std::vector<uint8_t> data;
        std::vector<uint32_t> offsets;
        switch (shape & 3) {
            case li::kTokenRight: putString(&data, kDescriptor); break;
            case li::kTokenOther: putString(&data, kOtherDescriptor); break;
            case li::kTokenNoData: emit(frame(h)); return;
            case li::kTokenCutShort: putU32(&data, 64); putU32(&data, 0x6c6c6966); break;
        }
        if ((shape & li::kShapePayloadFirst) != 0) data.insert(data.end(), payload.begin(), payload.end());
        int binders = (shape >> li::kShapeBindersShift) & 3;
        for (int i = 0; i < binders; ++i) {
            offsets.push_back(static_cast<uint32_t>(data.size()));
            bool runtimes = i == 0 && (shape & (li::kShapeRuntimeObject | li::kShapeUnknownObject)) != 0;
            if (runtimes) {
                putU32(&data, binder_host::kBinderReceiverObject);
                putU32(&data, (shape & li::kShapeUnknownObject) != 0 ? 3000 + handles : target(handles | 1));
            } else {
                uint32_t ours = 1 + ((handles >> (2 * i)) & 3);
                putU32(&data, binder_host::kBinderSenderObject);
                putU32(&data, ours);
            }
        }
        if ((shape & li::kShapePayloadFirst) == 0) data.insert(data.end(), payload.begin(), payload.end());
        emit(frame(h, data, offsets));
    }

    void descriptorQuery(li::Reader& in) {
        uint8_t to = in.u8();
        uint8_t flags = in.u8();
        FrameHeader h = header(MessageType::kGetDescriptor);
        h.handle = target(to);
        h.transactionId = (flags & li::kFlagOneway) != 0 ? 0 : requestId(flags);
        if ((flags & li::kFlagNested) != 0) h.parentId = runtimeCall(static_cast<uint8_t>(flags >> 4) | 1);
        emit(frame(h));
    }

    void dump(li::Reader& in) {
        uint8_t to = in.u8();
        uint8_t variant = in.u8();
        FrameHeader h = header(MessageType::kDump);
        h.handle = target(to);
        h.transactionId = requestId(0);
        uint32_t args = (variant >> 2) & 3;
        h.code = (variant & 0x40) != 0 ? args + 1 : args;  // one more than there are
        std::vector<uint8_t> data;
        for (uint32_t i = 0; i < args; ++i) putString(&data, "-a");
        std::vector<int> fds;
        int count = (variant & 3) == 1 ? 0 : (variant & 3) == 2 ? 2 : 1;
        for (int i = 0; i < count; ++i) fds.push_back(devNull());
        emit(frame(h, data), fds);
        for (int fd : fds) close(fd);
    }

    void release(li::Reader& in) {
        uint8_t choice = in.u8();
        FrameHeader h = header(MessageType::kRelease);
        if (objects_.empty() || (choice & 3) == 3) {
            h.handle = (choice & 4) != 0 ? rootHandle_ : 1000 + (choice >> 3);
            h.code = 1;
        } else {
            size_t index = (choice >> 2) % objects_.size();
            RuntimeObject& object = objects_[index];
            h.handle = object.handle;
            switch (choice & 3) {
                case 0: h.code = object.received; break;              // all of them
                case 1: h.code = 1; break;                            // one of them
                default: h.code = object.received + 1; break;         // more than given
            }
            released_ = object.handle;
            if (h.code >= object.received) {
                objects_.erase(objects_.begin() + static_cast<std::ptrdiff_t>(index));
            } else {
                object.received -= h.code;
            }
        }
        emit(frame(h));
    }

    void offer(li::Reader& in) {
        uint8_t variant = in.u8();
        std::vector<int> fds;
        int ours = -1;
        int pair[2];
        switch (variant % 5) {
            case 0:
            case 4:
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
                    fds.push_back(pair[0]);
                    ours = pair[1];
                    if (variant % 5 == 4) fds.push_back(devNull());
                }
                break;
            case 1: break;  // no socket with it
            case 2:
                if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) == 0) {
                    fds.push_back(pair[0]);
                    close(pair[1]);
                }
                break;
            case 3:
                if (pipe2(pair, O_CLOEXEC) == 0) {
                    fds.push_back(pair[0]);
                    close(pair[1]);
                }
                break;
        }
        emit(frame(header(MessageType::kOpenConnection)), fds);
        for (int fd : fds) close(fd);
        if (ours < 0) return;
        if (offered_.size() >= kMaxOffered) {
            close(ours);
            return;
        }
        fcntl(ours, F_SETFL, O_NONBLOCK);
        offered_.push_back(ours);
    }

    // A request on an offered connection, served by a thread of the runtime's own: waited for
    // (bounded) when it is answered.
    void offeredCall(li::Reader& in) {
        uint8_t which = in.u8();
        uint8_t variant = in.u8();
        if (offered_.empty()) return;
        readNow();  // the runtime takes in the offers sent so far
        if (ended_) return;  // what is offered to a session that ended is never served
        int fd = offered_[which % offered_.size()];
        FrameHeader h = header(MessageType::kTransaction);
        h.handle = rootHandle_;
        h.code = variant >> 3;
        std::vector<uint8_t> data;
        putString(&data, kDescriptor);
        putU32(&data, variant);
        bool answered = true;
        bool oneway = false;
        switch (variant & 7) {
            case 0: h.transactionId = ++offeredId_; break;
            case 1: h = header(MessageType::kGetDescriptor); h.handle = rootHandle_; h.transactionId = ++offeredId_; data.clear(); break;
            case 2: h.flags = FLAG_ONEWAY; answered = false; oneway = true; break;
            case 3: h = header(MessageType::kOpenConnection); data.clear(); answered = false; break;
            case 4: h = header(MessageType::kReply); h.transactionId = 77; data.clear(); answered = false; break;
            case 5: h.transactionId = ++offeredId_; h.handle = 1000 + (variant >> 3); break;
            default: h.transactionId = ++offeredId_; h.parentId = 1 + (variant >> 3); break;
        }
        std::vector<uint8_t> bytes = frame(h, data);
        if (!sendAll(fd, bytes, {}, [] {})) return;
        // Credit for oneway calls comes back on the primary, whichever connection they came on.
        if (oneway) creditCharged_ += binder_host::onewayCost(bytes.size());
        if (!answered) return;
        std::vector<uint8_t> buffer;
        std::vector<uint8_t> whole;
        if (awaitFrame(fd, &buffer, &whole, kAnswerMs)) {
            FrameHeader answer = headerOf(whole);
            require(answer.type == static_cast<uint32_t>(MessageType::kReply) && answer.transactionId == h.transactionId,
                    "an offered connection answered with something else");
        }
    }

    void closeOffered(li::Reader& in) {
        uint8_t which = in.u8();
        if (offered_.empty()) return;
        size_t index = which % offered_.size();
        close(offered_[index]);
        offered_.erase(offered_.begin() + static_cast<std::ptrdiff_t>(index));
    }

    void reply(li::Reader& in) {
        uint8_t idChoice = in.u8();
        uint8_t statusChoice = in.u8();
        uint8_t length = in.u8();
        std::vector<uint8_t> payload = in.bytes(length & 0x7f);
        uint8_t binder = in.u8();

        FrameHeader h = header(MessageType::kReply);
        switch (idChoice & 3) {
            case li::kReplyZero: h.transactionId = 0; break;
            case li::kReplyRandom: h.transactionId = in.u32(); break;
            default: h.transactionId = runtimeCall(idChoice); break;
        }
        switch (statusChoice & 3) {
            case 0: h.code = STATUS_OK; break;
            case 1: h.code = static_cast<uint32_t>(-74); break;
            case 2: h.code = static_cast<uint32_t>(STATUS_DEAD_OBJECT); break;
            default: h.code = in.u32(); break;
        }
        std::vector<uint8_t> data;
        std::vector<uint32_t> offsets;
        if ((length & li::kReplyDescriptor) != 0) putString(&data, kDescriptor);
        if ((binder & 3) != 0) {
            offsets.push_back(static_cast<uint32_t>(data.size()));
            if ((binder & 3) == 1) {
                uint32_t ours = 1 + ((binder >> 2) & 3);
                putU32(&data, binder_host::kBinderSenderObject);
                putU32(&data, ours);
            } else {
                putU32(&data, binder_host::kBinderReceiverObject);
                putU32(&data, (binder & 3) == 2 ? target(static_cast<uint8_t>(binder >> 2) | 1) : 4000u + (binder >> 2));
            }
        }
        data.insert(data.end(), payload.begin(), payload.end());
        emit(frame(h, data, offsets));
    }

    // Writes one frame, with what the steps before asked for it: descriptors, a cut.
    void emit(std::vector<uint8_t> bytes, std::vector<int> fds = {}) {
        if (ended_ || bytes.empty()) return;
        std::vector<int> extra;
        for (int i = 0; i < extraFds_; ++i) extra.push_back(devNull());
        extraFds_ = 0;
        fds.insert(fds.end(), extra.begin(), extra.end());
        std::vector<uint8_t> rest;
        if (cut_.active) {
            size_t keep = 1 + cut_.at % bytes.size();
            if (keep < bytes.size()) {
                rest.assign(bytes.begin() + static_cast<std::ptrdiff_t>(keep), bytes.end());
                bytes.resize(keep);
            }
        }
        bool truncate = cut_.active && cut_.truncate;
        cut_ = Cut{};
        bool sent = write(bytes, fds);
        for (int fd : extra) close(fd);
        if (!sent) return;
        if (truncate) {
            ended_ = true;  // the stream ends inside the frame
            return;
        }
        if (stall_) {
            stall_ = false;
            readNow();  // the runtime waits for the rest (bounded by the frame timeout)
            if (!rest.empty()) write(rest, {});
        } else if (!rest.empty()) {
            write(rest, {});
        }
        if (++frames_ >= kMaxFrames) ended_ = true;
        if (frames_ % kFramesPerRead == 0) readNow();
    }

    bool write(const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
        if (!sendAll(fd_, bytes, fds, [this] { readNow(); })) {
            ended_ = true;  // the runtime closed the session, or stopped reading
            return false;
        }
        shadow(bytes);
        return true;
    }

    // Follows the frames this side sent as the runtime decodes them: the two-way requests it
    // may answer and the oneway credit it may return.
    void shadow(const std::vector<uint8_t>& bytes) {
        if (shadowBroken_) return;
        sent_.insert(sent_.end(), bytes.begin(), bytes.end());
        while (true) {
            DecodedFrame decoded{};
            FrameError error = binder_host::decodeFrame(sent_.data(), sent_.size(), kFrameLimit, &decoded);
            if (error == FrameError::kNeedMore) return;
            if (error != FrameError::kOk) {
                shadowBroken_ = true;  // the runtime reads nothing after a malformed frame
                sent_.clear();
                return;
            }
            const FrameHeader& h = decoded.header;
            MessageType type = decoded.type();
            for (size_t i = 0; i < h.objectCount; ++i) {
                binder_host::FlatBinder object = decoded.object(i);
                if (object.kind == binder_host::kBinderSenderObject) ourHandles_.insert(object.handle);
            }
            if (type == MessageType::kTransaction && (h.flags & FLAG_ONEWAY) != 0) {
                creditCharged_ += binder_host::onewayCost(h.frameBytes);
            } else if ((type == MessageType::kTransaction || type == MessageType::kGetDescriptor ||
                        type == MessageType::kDump) &&
                       h.transactionId != 0) {
                if (std::find(requested_.begin(), requested_.end(), h.transactionId) == requested_.end()) {
                    requested_.push_back(h.transactionId);
                }
            } else if (type == MessageType::kHello && !helloSeen_) {
                helloSeen_ = true;
                if (h.code == binder_host::kProtocolVersion && h.flags >= binder_host::kFrameHeaderBytes) {
                    peerLimit_ = h.flags;
                }
            }
            sent_.erase(sent_.begin(), sent_.begin() + h.frameBytes);
        }
    }

    // The runtime reads and runs what was sent so far, on this thread; then its answers are
    // read here.
    void readNow() {
        if (!session_->serveInline()) ended_ = true;
        drain();
        checkHoldings(*session_);
        // One import per handle of ours that was sent, at most.
        require(session_->holdings().imports <= ourHandles_.size(), "more imports than objects sent");
        checkPool();
    }

    void drain() {
        if (!readAvailable(fd_, &received_, 0)) {
            // The runtime closed its end: nothing more will be read.
        }
        std::vector<uint8_t> whole;
        while (takeFrame(&received_, &whole)) note(whole);
    }

    void note(const std::vector<uint8_t>& whole) {
        FrameHeader h = headerOf(whole);
        MessageType type = static_cast<MessageType>(h.type);
        const uint8_t* data = whole.data() + binder_host::kFrameHeaderBytes;
        if (!runtimeHelloSeen_) {
            require(type == MessageType::kHello, "the runtime did not start with its hello");
            runtimeHelloSeen_ = true;
            if (h.objectCount == 1) {
                std::memcpy(&rootHandle_, data + 4, 4);
                objects_.push_back(RuntimeObject{rootHandle_, 1});
            }
            return;
        }
        require(type != MessageType::kHello && type != MessageType::kRefused, "a second hello from the runtime");
        uint32_t limit = std::min<uint32_t>(static_cast<uint32_t>(kFrameLimit), peerLimit_ != 0 ? peerLimit_ : UINT32_MAX);
        require(h.frameBytes <= std::max<uint32_t>(limit, binder_host::kFrameHeaderBytes),
                "the runtime sent a frame above the limit it was given");
        for (uint32_t i = 0; i < h.objectCount; ++i) {
            uint32_t offset;
            std::memcpy(&offset, data + h.dataBytes + 4 * i, 4);
            uint32_t kind, handle;
            std::memcpy(&kind, data + offset, 4);
            std::memcpy(&handle, data + offset + 4, 4);
            if (kind == binder_host::kBinderSenderObject) {
                auto found = std::find_if(objects_.begin(), objects_.end(),
                                          [&](const RuntimeObject& o) { return o.handle == handle; });
                if (found != objects_.end()) {
                    ++found->received;
                } else if (objects_.size() < 64) {
                    objects_.push_back(RuntimeObject{handle, 1});
                }
            } else {
                require(ourHandles_.count(handle) != 0, "the runtime named an object of ours it was never given");
            }
        }
        switch (type) {
            case MessageType::kReply:
                require(std::find(requested_.begin(), requested_.end(), h.transactionId) != requested_.end(),
                        "the runtime answered a request never sent");
                break;
            case MessageType::kTransaction:
            case MessageType::kGetDescriptor:
            case MessageType::kDump:
                if (h.transactionId != 0) {
                    lastRuntimeCall_ = std::max(lastRuntimeCall_, h.transactionId);
                    if (runtimeCalls_.size() < 64) runtimeCalls_.push_back(h.transactionId);
                }
                break;
            case MessageType::kRelease:
                require(ourHandles_.count(h.handle) != 0, "the runtime released an object of ours it was never given");
                break;
            case MessageType::kCredit: creditReturned_ += h.code; break;
            default: break;
        }
    }

    struct Cut {
        bool active = false;
        uint8_t at = 0;
        bool truncate = false;
        Cut() = default;
        Cut(bool truncateStream, uint8_t cutAt) : active(true), at(cutAt), truncate(truncateStream) {}
    };

    const int fd_;
    Session* const session_;
    bool ended_ = false;
    size_t frames_ = 0;
    Cut cut_;
    bool stall_ = false;
    int extraFds_ = 0;
    std::vector<int> offered_;
    uint32_t offeredId_ = 0;

    // What the runtime told this side.
    std::vector<uint8_t> received_;
    bool runtimeHelloSeen_ = false;
    uint32_t rootHandle_ = 0;
    std::vector<RuntimeObject> objects_;
    uint32_t released_ = 0;
    std::vector<uint32_t> runtimeCalls_;
    uint32_t lastRuntimeCall_ = 0;
    uint64_t creditReturned_ = 0;

    // What this side sent, as the runtime reads it.
    std::vector<uint8_t> sent_;
    bool shadowBroken_ = false;
    bool helloSeen_ = false;
    uint32_t peerLimit_ = 0;
    uint32_t nextId_ = 0;
    uint32_t lastId_ = 0;
    std::vector<uint32_t> requested_;
    uint64_t creditCharged_ = 0;
    std::set<uint32_t> ourHandles_;  // handles of our objects sent
};

// Waits (bounded) until the session is gone and the pool holds nothing of it.
void settle(const std::weak_ptr<Session>& gone) {
    uint64_t until = binder_host::monotonicMicros() + uint64_t{kSettleMs} * 1000;
    while (true) {
        ThreadPool::Counters pool = ThreadPool::instance().counters();
        bool settled = gone.expired() && pool.executing == 0 && pool.backlog == 0 && pool.dedicated == 0 &&
                       gLiveObjects.load() == 2;
        if (settled) return;
        if (binder_host::monotonicMicros() >= until) {
            std::fprintf(stderr,
                         "fuzz_live_session: after the session: alive=%d executing=%u backlog=%zu "
                         "dedicated=%u objects=%d\n",
                         gone.expired() ? 0 : 1, pool.executing, pool.backlog, pool.dedicated,
                         gLiveObjects.load());
            fail("the runtime did not let go of what the ended session held");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

}  // namespace

// The runtime's threads are detached and keep running while the process exits. Now and then
// (twice in some minutes of fuzzing, never in a replay) LeakSanitizer's check at exit reports
// what the thread-local storage of a few of them holds: the parcel cache (parcel.cpp, its
// buffer made in reserveParcelCache), the offsets of the frame being sent (session.cpp, grown
// in HandleTable::flatten) and glibc's record of a thread-local destructor. Only those
// allocation sites are passed over, with what is reachable from them; every other leak is
// still reported.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:reserveParcelCache\n"
           "leak:binder_host::HandleTable::flatten\n"
           "leak:__cxa_thread_atexit_impl\n";
}

// libFuzzer's own leak check counts mallocs and frees around each input and, when they differ,
// runs the input again under LeakSanitizer. The runtime frees on threads of its own after an
// input has ended (timers, pool threads, caches), so the counts differ every time and the check
// would only run every input twice. This fuzzer checks instead that an ended session lets go
// of its threads, references and objects (settle()). A -detect_leaks= given still wins.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], "-detect_leaks=", 14) == 0) return 0;
    }
    static char flag[] = "-detect_leaks=0";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, flag);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setUpOnce();
    const uint64_t started = binder_host::monotonicMicros();
    int fds[2];
    require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "no socket pair");
    enlargeBuffers(fds[0]);
    enlargeBuffers(fds[1]);
    std::shared_ptr<Session> session;
    require(Session::start(UniqueFd(fds[0]), gRoot, nullptr, &session) == STATUS_OK, "the session did not start");
    // Taken from the pool before the peer has sent a byte.
    session->serveInline();
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    gInline = session.get();
    {
        LivePeer peer(fds[1], session.get());
        li::Reader in(data, size);
        peer.play(in);
        peer.finish();
    }
    gInline = nullptr;
    close(fds[1]);
    std::weak_ptr<Session> gone = session;
    session.reset();
    settle(gone);
    checkPool();
    gSecond->ask();
    if (gVerbose) {
        std::fprintf(stderr, "input of %zu bytes: %llu us\n", size,
                     static_cast<unsigned long long>(binder_host::monotonicMicros() - started));
    }
    return 0;
}
