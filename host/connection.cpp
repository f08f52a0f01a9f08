#include "connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/time.h>
#include <new>

#include "clock.h"
#include "limits.h"
#include "sanitizer_order.h"

namespace binder_host {

namespace {

std::atomic<size_t> gMaxFrameBytes{kDefaultMaxFrameBytes};
std::atomic<uint32_t> gSendStallMs{kDefaultSendStallMs};
std::atomic<uint32_t> gHelloTimeoutMs{kHelloTimeoutMs};
std::atomic<uint32_t> gFrameTimeoutMs{kFrameTimeoutMs};

}  // namespace

uint32_t helloTimeoutMs() { return gHelloTimeoutMs.load(std::memory_order_relaxed); }
uint32_t frameTimeoutMs() { return gFrameTimeoutMs.load(std::memory_order_relaxed); }
void setPeerTimeouts(uint32_t helloMs, uint32_t frameMs) {
    gHelloTimeoutMs.store(helloMs != 0 ? helloMs : kHelloTimeoutMs, std::memory_order_relaxed);
    gFrameTimeoutMs.store(frameMs != 0 ? frameMs : kFrameTimeoutMs, std::memory_order_relaxed);
}

uint32_t sendStallMs() { return gSendStallMs.load(std::memory_order_relaxed); }
void setSendStallMs(uint32_t timeoutMs) { gSendStallMs.store(timeoutMs, std::memory_order_relaxed); }

size_t maxFrameBytes() { return gMaxFrameBytes.load(std::memory_order_relaxed); }

void setMaxFrameBytes(size_t bytes) {
    gMaxFrameBytes.store(std::clamp(bytes, kMinMaxFrameBytes, kMaxMaxFrameBytes),
                         std::memory_order_relaxed);
}

const char* receiveOutcomeName(ReceiveOutcome outcome) {
    switch (outcome) {
        case ReceiveOutcome::kFrame: return "frame";
        case ReceiveOutcome::kEndOfStream: return "end of stream";
        case ReceiveOutcome::kEndOfStreamInFrame: return "end of stream inside a frame";
        case ReceiveOutcome::kFailed: return "receive failed";
        case ReceiveOutcome::kMalformed: return "malformed frame";
        case ReceiveOutcome::kTooManyDescriptors: return "too many file descriptors";
        case ReceiveOutcome::kDescriptorsCutOff: return "file descriptors cut off";
        case ReceiveOutcome::kOutOfMemory: return "out of memory";
        case ReceiveOutcome::kTimedOut: return "timed out";
        case ReceiveOutcome::kWouldBlock: return "no whole frame yet";
        case ReceiveOutcome::kFrameTimedOut: return "frame not completed in time";
        case ReceiveOutcome::kLaneCorrupt: return "lane corrupted";
    }
    return "?";
}

// One frame as sendmsg takes it: the header (its sizes filled in), the data and the offsets,
// and a descriptor if there is one.
struct OutgoingFrame {
    OutgoingFrame(FrameHeader frameHeader, const uint8_t* data, size_t dataBytes,
                  const uint32_t* offsets, size_t objectCount, int fd)
        : header(frameHeader) {
        header.dataBytes = static_cast<uint32_t>(dataBytes);
        header.objectCount = static_cast<uint32_t>(objectCount);
        header.frameBytes = static_cast<uint32_t>(kFrameHeaderBytes + dataBytes + 4 * objectCount);
        header.reserved = 0;
        int count = 0;
        iov[count++] = {&header, kFrameHeaderBytes};
        if (dataBytes > 0) iov[count++] = {const_cast<uint8_t*>(data), dataBytes};
        if (objectCount > 0) iov[count++] = {const_cast<uint32_t*>(offsets), 4 * objectCount};
        message.msg_iov = iov;
        message.msg_iovlen = static_cast<size_t>(count);
        if (fd >= 0) {
            std::memset(control, 0, sizeof(control));
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
        }
        remaining = header.frameBytes;
    }
    OutgoingFrame(const OutgoingFrame&) = delete;
    OutgoingFrame& operator=(const OutgoingFrame&) = delete;

    // `sent` bytes went out: go on after them. The descriptor went with the first byte.
    void advance(size_t sent) {
        remaining -= sent;
        while (remaining > 0 && sent >= message.msg_iov->iov_len) {
            sent -= message.msg_iov->iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (remaining > 0) {
            message.msg_iov->iov_base = static_cast<uint8_t*>(message.msg_iov->iov_base) + sent;
            message.msg_iov->iov_len -= sent;
        }
        message.msg_control = nullptr;
        message.msg_controllen = 0;
    }

    FrameHeader header;
    iovec iov[3];
    msghdr message{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    size_t remaining = 0;
};

namespace {

SendFailure failureOf(int error, bool nothingSent) {
    if (error == EAGAIN || error == EWOULDBLOCK) return SendFailure::kStalled;
    if (nothingSent && (error == EPIPE || error == ECONNRESET)) return SendFailure::kUnsent;
    return SendFailure::kBroken;
}

// How long a send on the lane may wait for room: the send timeout, or for ever.
uint64_t laneSendDeadline(uint32_t timeoutMs) {
    return timeoutMs == 0 ? kNoDeadline : monotonicMicros() + uint64_t{timeoutMs} * 1000;
}

SendFailure laneFailure(LaneResult result, bool nothingSent) {
    if (result == LaneResult::kTimedOut) return SendFailure::kStalled;
    if (result == LaneResult::kDead && nothingSent) return SendFailure::kUnsent;
    if (result == LaneResult::kCorrupt) return SendFailure::kLaneCorrupt;
    return SendFailure::kBroken;
}

// One sendmsg that does not wait for room (EINTR retried): bytes sent, or -1 with errno.
ssize_t sendNow(int fd, const msghdr& message) {
    ssize_t sent = -1;
    do {
        orderBeforeSending();
        sent = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

// A frame's parts in one buffer, for a frame that waits (throws std::bad_alloc).
std::vector<uint8_t> gathered(const OutgoingFrame& frame) {
    std::vector<uint8_t> bytes;
    bytes.reserve(frame.header.frameBytes);
    for (size_t i = 0; i < frame.message.msg_iovlen; ++i) {
        const auto* base = static_cast<const uint8_t*>(frame.message.msg_iov[i].iov_base);
        bytes.insert(bytes.end(), base, base + frame.message.msg_iov[i].iov_len);
    }
    return bytes;
}

// A frame's parts as pieces of a ring frame (at most 3: header, data, offsets).
size_t piecesOf(const OutgoingFrame& frame, LanePiece* pieces) {
    for (size_t i = 0; i < frame.message.msg_iovlen; ++i) {
        pieces[i] = LanePiece{frame.message.msg_iov[i].iov_base, frame.message.msg_iov[i].iov_len};
    }
    return frame.message.msg_iovlen;
}

void tell(SendFailure* failure, SendFailure why) {
    if (failure != nullptr) *failure = why;
}

}  // namespace

Connection::~Connection() {
    const uint64_t charged = outboxCharged_ + laneQueueCharged_ + lateCharged_;
    if (budget_ && charged != 0) budget_->release(charged);
}

binder_status_t Connection::send(FrameHeader header, const uint8_t* data, size_t dataBytes,
                                 const uint32_t* offsets, size_t objectCount, int fd,
                                 SendFailure* failure, uint64_t deadline) {
    OutgoingFrame frame(header, data, dataBytes, offsets, objectCount, fd);
    Turn turn(*this, std::unique_lock<std::mutex>(sendMutex_));
    bool onLane = false;
    if (!laneSendsOn(&onLane, failure) || !adoptLate(failure)) return STATUS_DEAD_OBJECT;
    // Frames queued earlier go first.
    if ((outboxStart_ < outbox_.size() || !laneQueue_.empty()) && !drainOutbox(failure)) {
        return STATUS_DEAD_OBJECT;
    }
    return onLane ? sendOnLane(frame, fd, failure, deadline) : sendOnSocket(frame, failure);
}

binder_status_t Connection::sendOnSocket(OutgoingFrame& frame, SendFailure* failure) {
    while (frame.remaining > 0) {
        orderBeforeSending();
        ssize_t sent = sendmsg(fd_.get(), &frame.message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            tell(failure, failureOf(errno, frame.remaining == frame.header.frameBytes));
            return STATUS_DEAD_OBJECT;
        }
        frame.advance(static_cast<size_t>(sent));
    }
    return STATUS_OK;
}

binder_status_t Connection::sendOrQueue(FrameHeader header, const uint8_t* data, size_t dataBytes,
                                        const uint32_t* offsets, size_t objectCount,
                                        SendFailure* failure, bool* startedQueue) {
    *startedQueue = false;
    OutgoingFrame frame(header, data, dataBytes, offsets, objectCount, -1);
    Turn turn(*this, std::unique_lock<std::mutex>(sendMutex_, std::try_to_lock));
    // Another sender holds the connection, perhaps waiting for a peer that does not read: the
    // frame waits its turn without this thread.
    if (!turn.lock.owns_lock()) return queueLate(frame, failure, startedQueue);
    bool onLane = false;
    if (!laneSendsOn(&onLane, failure) || !adoptLate(failure)) return STATUS_DEAD_OBJECT;
    if (!onLane) return sendOrQueueOnSocket(frame, failure, startedQueue);
    const bool queuedBefore = outboxStart_ < outbox_.size() || !laneQueue_.empty();
    const bool fits = frame.header.frameBytes <= lane_->maxFrameBytes();
    if (!queuedBefore) {
        // A peer that reads makes room within the grace; one that does not gets the frame queued.
        LanePiece pieces[3];
        const size_t count = fits ? piecesOf(frame, pieces) : 0;
        LaneResult result = lane_->tryWritePieces(pieces, count);
        if (result == LaneResult::kEmpty) {
            result = lane_->writePieces(pieces, count, monotonicMicros() + uint64_t{kReplyStallGraceMs} * 1000);
        }
        switch (result) {
            case LaneResult::kOk:
                ringDoorbellIfDue();
                if (fits) return STATUS_OK;
                return sendOrQueueOnSocket(frame, failure, startedQueue);  // announced
            case LaneResult::kTimedOut:
                break;
            default:
                tell(failure, laneFailure(result, true));
                return STATUS_DEAD_OBJECT;
        }
    }
    try {
        laneQueue_.push_back(LaneQueued{gathered(frame), !fits});
    } catch (const std::bad_alloc&) {
        tell(failure, SendFailure::kBroken);
        return STATUS_DEAD_OBJECT;
    }
    const uint64_t charge = frame.header.frameBytes + kBudgetItemOverheadBytes;
    laneQueueCharged_ += charge;
    if (budget_) budget_->charge(charge);
    if (!queuedBefore) {
        outboxProgress_.store(monotonicMicros(), std::memory_order_relaxed);
        *startedQueue = true;
    }
    return STATUS_OK;
}

binder_status_t Connection::sendOrQueueOnSocket(OutgoingFrame& frame, SendFailure* failure,
                                                bool* startedQueue) {
    const bool queuedBefore = outboxStart_ < outbox_.size();
    while (!queuedBefore && frame.remaining > 0) {
        orderBeforeSending();
        ssize_t sent = sendmsg(fd_.get(), &frame.message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            frame.advance(static_cast<size_t>(sent));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            tell(failure, failureOf(errno, frame.remaining == frame.header.frameBytes));
            return STATUS_DEAD_OBJECT;
        }
        // A peer that reads goes on taking bytes within the grace; one that does not gets the
        // rest queued.
        pollfd pfd{fd_.get(), POLLOUT, 0};
        int ready = poll(&pfd, 1, static_cast<int>(kReplyStallGraceMs));
        if (ready == 0) break;
        if (ready < 0 && errno != EINTR) {
            tell(failure, SendFailure::kBroken);
            return STATUS_DEAD_OBJECT;
        }
    }
    if (frame.remaining == 0) return STATUS_OK;
    try {
        for (size_t i = 0; i < frame.message.msg_iovlen; ++i) {
            const auto* base = static_cast<const uint8_t*>(frame.message.msg_iov[i].iov_base);
            outbox_.insert(outbox_.end(), base, base + frame.message.msg_iov[i].iov_len);
        }
    } catch (const std::bad_alloc&) {
        tell(failure, SendFailure::kBroken);  // a frame cut short: the connection cannot go on
        return STATUS_DEAD_OBJECT;
    }
    const uint64_t charge = frame.remaining + kBudgetItemOverheadBytes;
    outboxCharged_ += charge;
    if (budget_) budget_->charge(charge);
    if (!queuedBefore) {
        outboxProgress_.store(monotonicMicros(), std::memory_order_relaxed);
        *startedQueue = true;
    }
    return STATUS_OK;
}

Connection::FlushOutcome Connection::flush(SendFailure* failure) {
    Turn turn(*this, std::unique_lock<std::mutex>(sendMutex_, std::try_to_lock));
    // A sender holds the connection: it sends the outbox before its own frame.
    if (!turn.lock.owns_lock()) return FlushOutcome::kPending;
    return flushHeld(failure);
}

Connection::FlushOutcome Connection::flushHeld(SendFailure* failure) {
    if (!adoptLate(failure)) return FlushOutcome::kFailed;
    if (!laneQueue_.empty() && !drainLaneQueue(false, failure)) return FlushOutcome::kFailed;
    while (outboxStart_ < outbox_.size()) {
        orderBeforeSending();
        ssize_t sent = ::send(fd_.get(), outbox_.data() + outboxStart_, outbox_.size() - outboxStart_,
                              MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return FlushOutcome::kPending;
            tell(failure, SendFailure::kBroken);
            return FlushOutcome::kFailed;
        }
        outboxSent(static_cast<size_t>(sent));
    }
    return laneQueue_.empty() ? FlushOutcome::kEmpty : FlushOutcome::kPending;
}

void Connection::discardOutbox() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    std::vector<uint8_t>().swap(outbox_);
    outboxStart_ = 0;
    std::deque<LaneQueued>().swap(laneQueue_);
    uint64_t charged = outboxCharged_ + laneQueueCharged_;
    {
        std::lock_guard<std::mutex> lateLock(lateMutex_);
        std::vector<std::vector<uint8_t>>().swap(late_);
        charged += lateCharged_;
        lateCharged_ = 0;
        lateFrames_.store(0, std::memory_order_seq_cst);
    }
    if (budget_ && charged != 0) budget_->release(charged);
    outboxCharged_ = 0;
    laneQueueCharged_ = 0;
}

binder_status_t Connection::queueLate(const OutgoingFrame& frame, SendFailure* failure, bool* startedQueue) {
    std::vector<uint8_t> bytes;
    try {
        bytes = gathered(frame);
    } catch (const std::bad_alloc&) {
        tell(failure, SendFailure::kBroken);
        return STATUS_DEAD_OBJECT;
    }
    const uint64_t charge = uint64_t{frame.header.frameBytes} + kBudgetItemOverheadBytes;
    if (budget_) budget_->charge(charge);
    {
        std::lock_guard<std::mutex> lock(lateMutex_);
        *startedQueue = late_.empty();
        try {
            late_.push_back(std::move(bytes));
        } catch (const std::bad_alloc&) {
            if (budget_) budget_->release(charge);
            tell(failure, SendFailure::kBroken);
            return STATUS_DEAD_OBJECT;
        }
        lateCharged_ += charge;
        lateFrames_.fetch_add(1, std::memory_order_seq_cst);
    }
    if (*startedQueue) outboxProgress_.store(monotonicMicros(), std::memory_order_relaxed);
    // The holder may have let go meanwhile without seeing the frame: then this thread sends it
    // (as far as the peer takes it now), else the holder does when it lets go.
    Turn turn(*this, std::unique_lock<std::mutex>(sendMutex_, std::try_to_lock));
    return STATUS_OK;
}

void Connection::letGo(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        if (lateFrames_.load(std::memory_order_seq_cst) != 0) {
            // Left while this thread held the connection: out now, without waiting; what the peer
            // does not take stays queued for the flush timer. A failure shows there too.
            SendFailure ignored = SendFailure::kNone;
            flushHeld(&ignored);
        }
        lock.unlock();
        if (lateFrames_.fetch_add(0, std::memory_order_seq_cst) == 0 || !lock.try_lock()) return;
    }
}

bool Connection::adoptLate(SendFailure* failure) {
    std::vector<std::vector<uint8_t>> late;
    uint64_t charged = 0;
    {
        std::lock_guard<std::mutex> lock(lateMutex_);
        if (late_.empty()) return true;
        late.swap(late_);
        charged = lateCharged_;
        lateCharged_ = 0;
        lateFrames_.store(0, std::memory_order_seq_cst);
    }
    // Behind whatever this side queued before, in the order they came; their charge moves along.
    const bool onLane = laneSends_.load(std::memory_order_relaxed) != kSocketSends && lane_ != nullptr;
    try {
        for (std::vector<uint8_t>& frame : late) {
            if (onLane) {
                const bool fits = frame.size() <= lane_->maxFrameBytes();
                laneQueue_.push_back(LaneQueued{std::move(frame), !fits});
            } else {
                outbox_.insert(outbox_.end(), frame.begin(), frame.end());
            }
        }
    } catch (const std::bad_alloc&) {
        if (budget_) budget_->release(charged);
        tell(failure, SendFailure::kBroken);  // frames lost: the connection cannot go on
        return false;
    }
    (onLane ? laneQueueCharged_ : outboxCharged_) += charged;
    return true;
}

bool Connection::drainOutbox(SendFailure* failure) {
    // The socket's bytes first: the peer's reader may be waiting for a frame announced earlier.
    if (!drainSocketOutbox(failure)) return false;
    if (laneQueue_.empty()) return true;
    return drainLaneQueue(true, failure) && drainSocketOutbox(failure);
}

bool Connection::drainSocketOutbox(SendFailure* failure) {
    while (outboxStart_ < outbox_.size()) {
        orderBeforeSending();
        ssize_t sent = ::send(fd_.get(), outbox_.data() + outboxStart_, outbox_.size() - outboxStart_,
                              MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            tell(failure, failureOf(errno, false));
            return false;
        }
        outboxSent(static_cast<size_t>(sent));
    }
    return true;
}

void Connection::outboxSent(size_t bytes) {
    outboxStart_ += bytes;
    outboxProgress_.store(monotonicMicros(), std::memory_order_relaxed);
    uint64_t released = std::min<uint64_t>(bytes, outboxCharged_);
    if (outboxStart_ == outbox_.size()) {
        // Empty: what is left charged is the items' overhead. The memory goes back too.
        released = outboxCharged_;
        std::vector<uint8_t>().swap(outbox_);
        outboxStart_ = 0;
    } else if (outboxStart_ > kReadBufferBytes && outboxStart_ * 2 > outbox_.size()) {
        outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(outboxStart_));
        outboxStart_ = 0;
    }
    outboxCharged_ -= released;
    if (budget_ && released != 0) budget_->release(released);
}

void Connection::setSendTimeout(uint32_t timeoutMs) {
    sendTimeoutMs_ = timeoutMs;
    timeval bound{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>(timeoutMs % 1000) * 1000};
    setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
}

// ---- Shared-memory lane ----------------------------------------------------------------------

binder_status_t Connection::offerLane(std::unique_ptr<LaneLink> lane, SendFailure* failure, bool waitForRoom) {
    FrameHeader header{};
    header.type = static_cast<uint32_t>(MessageType::kOpenLane);
    header.code = kLaneOffer;
    OutgoingFrame frame(header, nullptr, 0, nullptr, 0, lane->region().fd());
    Turn turn(*this, std::unique_lock<std::mutex>(sendMutex_, std::defer_lock));
    if (waitForRoom) {
        turn.lock.lock();
    } else if (!turn.lock.try_lock()) {
        return STATUS_WOULD_BLOCK;  // another sender holds the connection, perhaps waiting
    }
    if (laneSends_.load(std::memory_order_relaxed) != kSocketSends || lane_) return STATUS_INVALID_OPERATION;
    if (!adoptLate(failure)) return STATUS_DEAD_OBJECT;
    if (!waitForRoom && (outboxStart_ < outbox_.size() || !laneQueue_.empty())) return STATUS_WOULD_BLOCK;
    // In place before the offer goes: the peer's answer may be read by another thread at once
    // (readLane), and this side's sends stay on the socket until the offer is out. (An offer
    // that does not go keeps it there unused: markLaneDead may be looking at it.)
    lane_ = std::move(lane);
    laneForDeath_.store(lane_.get(), std::memory_order_seq_cst);
    // A shutdown that came first did not see the lane.
    if (shutDown_.load(std::memory_order_seq_cst)) lane_->markDead();
    if (!waitForRoom) {
        const ssize_t sent = sendNow(fd_.get(), frame.message);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return STATUS_WOULD_BLOCK;
        if (sent < 0) {
            tell(failure, failureOf(errno, true));
            return STATUS_DEAD_OBJECT;
        }
        frame.advance(static_cast<size_t>(sent));  // a frame this small goes whole, or ends below
    }
    if ((outboxStart_ < outbox_.size() && !drainOutbox(failure)) || sendOnSocket(frame, failure) != STATUS_OK) {
        return STATUS_DEAD_OBJECT;
    }
    lane_->region().closeDescriptor();  // the peer has it: a lane holds no descriptor
    laneSends_.store(kLaneSends, std::memory_order_release);
    return STATUS_OK;
}

bool Connection::readLane() {
    // The offer's lane is in place before the offer went out; an answer to an offer not sent
    // yet cannot be.
    if (laneForDeath_.load(std::memory_order_acquire) == nullptr) return false;
    laneReads_ = true;
    return true;
}

void Connection::acceptLane(std::unique_ptr<LaneLink> lane) {
    lane_ = std::move(lane);
    laneReads_ = true;
    laneForDeath_.store(lane_.get(), std::memory_order_seq_cst);
    laneSends_.store(kAcceptDue, std::memory_order_release);
    if (shutDown_.load(std::memory_order_seq_cst)) lane_->markDead();
}

void Connection::markLaneDead() {
    if (LaneLink* lane = laneForDeath_.load(std::memory_order_seq_cst)) lane->markDead();
}

bool Connection::laneSendsOn(bool* on, SendFailure* failure) {
    const uint32_t state = laneSends_.load(std::memory_order_acquire);
    if (state == kAcceptDue) {
        // This side's last frame on the socket: the peer reads the lane after it.
        FrameHeader header{};
        header.type = static_cast<uint32_t>(MessageType::kOpenLane);
        header.code = kLaneAccepted;
        OutgoingFrame frame(header, nullptr, 0, nullptr, 0, -1);
        if ((outboxStart_ < outbox_.size() && !drainSocketOutbox(failure)) || sendOnSocket(frame, failure) != STATUS_OK) {
            return false;
        }
        laneSends_.store(kLaneSends, std::memory_order_relaxed);
    }
    *on = state != kSocketSends && lane_ != nullptr;
    return true;
}

binder_status_t Connection::sendOnLane(OutgoingFrame& frame, int fd, SendFailure* failure,
                                       uint64_t deadline) {
    const bool inRing = fd < 0 && frame.header.frameBytes <= lane_->maxFrameBytes();
    // The frame's parts go straight into the ring; one the ring cannot carry is announced
    // there (an empty ring frame) and follows on the socket.
    LanePiece pieces[3];
    const size_t count = inRing ? piecesOf(frame, pieces) : 0;
    bool callFirst = false;
    LaneResult result = lane_->tryWritePieces(pieces, count);
    if (result == LaneResult::kEmpty) {
        const uint64_t stall = laneSendDeadline(sendTimeoutMs_);
        callFirst = deadline != 0 && deadline < stall;
        result = lane_->writePieces(pieces, count, callFirst ? deadline : stall);
    }
    if (result != LaneResult::kOk) {
        tell(failure, result == LaneResult::kTimedOut && callFirst ? SendFailure::kTimedOut
                                                                  : laneFailure(result, true));
        return STATUS_DEAD_OBJECT;
    }
    ringDoorbellIfDue();
    return inRing ? STATUS_OK : sendOnSocket(frame, failure);
}

bool Connection::drainLaneQueue(bool wait, SendFailure* failure) {
    while (!laneQueue_.empty()) {
        LaneQueued& next = laneQueue_.front();
        const size_t bytes = next.onSocket ? 0 : next.frame.size();
        LaneResult result = wait ? lane_->write(next.frame.data(), bytes, laneSendDeadline(sendTimeoutMs_))
                                 : lane_->tryWrite(next.frame.data(), bytes);
        if (result == LaneResult::kEmpty) return true;  // no room yet: the caller tries again
        if (result != LaneResult::kOk) {
            tell(failure, laneFailure(result, false));
            return false;
        }
        ringDoorbellIfDue();
        const uint64_t charge = next.frame.size() + kBudgetItemOverheadBytes;
        if (next.onSocket) {
            // Announced: the frame itself joins the socket's outbox, its charge with it.
            try {
                outbox_.insert(outbox_.end(), next.frame.begin(), next.frame.end());
            } catch (const std::bad_alloc&) {
                tell(failure, SendFailure::kBroken);
                return false;
            }
            outboxCharged_ += charge;
        } else if (budget_) {
            budget_->release(charge);
        }
        const bool onSocket = next.onSocket;
        laneQueueCharged_ -= charge;
        laneQueue_.pop_front();
        outboxProgress_.store(monotonicMicros(), std::memory_order_relaxed);
        if (onSocket && !wait) break;  // the socket's part goes first
    }
    return true;
}

void Connection::ringDoorbellIfDue() {
    if (!lane_->takeDoorbellDue()) return;
    // Bytes of the outbox wake the peer when they go out; so do those that fill its socket.
    if (outboxStart_ < outbox_.size()) return;
    FrameHeader header{};
    header.type = static_cast<uint32_t>(MessageType::kOpenLane);
    header.code = kLaneDoorbell;
    OutgoingFrame frame(header, nullptr, 0, nullptr, 0, -1);
    const ssize_t sent = sendNow(fd_.get(), frame.message);
    // Nothing sent: the socket is full (the peer has bytes to read) or broken (a later send or
    // receive finds out). A frame this small is never split, but a split one must end whole.
    if (sent > 0 && static_cast<size_t>(sent) < frame.remaining) {
        frame.advance(static_cast<size_t>(sent));
        sendOnSocket(frame, nullptr);
    }
}

void Connection::finishReading() {
    if (laneReads_ && lane_ != nullptr) lane_->publishRead();
}

bool Connection::doorbellReads() const { return laneReads_ && lane_ != nullptr && lane_->doorbells(); }

bool Connection::readyOrAskForDoorbell() {
    if (frameReady()) return true;
    if (!doorbellReads() || socketFrameDue_) return false;
    return lane_->frameWaiting() || !lane_->askForDoorbell();
}

ReceiveOutcome Connection::receiveFromDoorbellLane(DecodedFrame* frame, FrameError* error, uint64_t deadline,
                                                   bool wait) {
    lane_->awake();
    const uint64_t until = deadline == 0 ? kNoDeadline : deadline;
    for (;;) {
        const LaneResult result = lane_->read(false, 0);
        if (result == LaneResult::kOk) return takeLaneFrame(frame, error, deadline, wait);
        if (result != LaneResult::kEmpty) return ReceiveOutcome::kLaneCorrupt;
        if (lane_->pollForFrame(until) == LaneWaitOutcome::kReady) continue;
        // The socket now: doorbells to take away, the peer's end, or a frame that a ring frame
        // announces (which the ring then holds).
        DecodedFrame onSocket{};
        const ReceiveOutcome socket = receiveFromSocket(&onSocket, error, 0, false);
        if (socket == ReceiveOutcome::kFrame || socket == ReceiveOutcome::kEndOfStream) {
            if (lane_->frameWaiting()) continue;
            return socket == ReceiveOutcome::kFrame ? ReceiveOutcome::kLaneCorrupt : socket;
        }
        if (socket != ReceiveOutcome::kWouldBlock) return socket;
        if (buffered()) {
            // Part of a socket frame (a doorbell or one announced next): on the clock already.
            if (lane_->frameWaiting()) continue;
            if (!wait) return ReceiveOutcome::kWouldBlock;
        } else if (!lane_->askForDoorbell()) {
            lane_->awake();
            continue;
        }
        if (lane_->dead()) return ReceiveOutcome::kEndOfStream;
        if (!wait) return ReceiveOutcome::kWouldBlock;
        // Asleep on the socket until a doorbell, the peer's end, or the deadline.
        const uint64_t partial = partialDeadline();
        const uint64_t wakeAt = partial != 0 && partial < until ? partial : until;
        timespec timeout{};
        timespec* limit = nullptr;
        if (wakeAt != kNoDeadline) {
            const uint64_t now = monotonicMicros();
            if (now >= wakeAt) return wakeAt == partial ? ReceiveOutcome::kFrameTimedOut : ReceiveOutcome::kTimedOut;
            timeout.tv_sec = static_cast<time_t>((wakeAt - now) / 1000000);
            timeout.tv_nsec = static_cast<long>((wakeAt - now) % 1000000) * 1000;
            limit = &timeout;
        }
        pollfd pfd{fd_.get(), POLLIN, 0};
        if (ppoll(&pfd, 1, limit, nullptr) < 0 && errno != EINTR) return ReceiveOutcome::kFailed;
        lane_->awake();
    }
}

ReceiveOutcome Connection::receiveFromLane(DecodedFrame* frame, FrameError* error, uint64_t deadline,
                                           bool wait) {
    if (lane_->doorbells()) return receiveFromDoorbellLane(frame, error, deadline, wait);
    switch (lane_->read(wait, deadline == 0 ? kNoDeadline : deadline)) {
        case LaneResult::kOk:
            break;
        case LaneResult::kEmpty: return ReceiveOutcome::kWouldBlock;
        case LaneResult::kTimedOut: return ReceiveOutcome::kTimedOut;
        case LaneResult::kDead: return ReceiveOutcome::kEndOfStream;
        default: return ReceiveOutcome::kLaneCorrupt;
    }
    return takeLaneFrame(frame, error, deadline, wait);
}

ReceiveOutcome Connection::takeLaneFrame(DecodedFrame* frame, FrameError* error, uint64_t deadline, bool wait) {
    const std::vector<uint8_t>& bytes = lane_->frame();
    if (bytes.empty()) {
        // Announced: the next frame is on the socket, and on the clock from now.
        socketFrameDue_ = true;
        partialSince_ = monotonicMicros();
        return receive(frame, error, deadline, wait);
    }
    // Exactly one whole frame, decoded from the copy taken out of the ring.
    *error = decodeFrame(bytes.data(), bytes.size(), maxFrameBytes(), frame);
    if (*error == FrameError::kOk && frame->header.frameBytes != bytes.size()) *error = FrameError::kBadSize;
    if (*error == FrameError::kNeedMore) *error = FrameError::kBadSize;
    if (*error != FrameError::kOk) return ReceiveOutcome::kMalformed;
    laneFrameOut_ = true;
    return ReceiveOutcome::kFrame;
}

uint64_t Connection::partialDeadline() const {
    return partialSince_ == 0 ? 0 : partialSince_ + uint64_t{frameTimeoutMs()} * 1000;
}

bool Connection::frameReady() const {
    if (readStart_ == readEnd_) return false;
    DecodedFrame frame{};
    return decodeFrame(readBuffer_.data() + readStart_, readEnd_ - readStart_, maxFrameBytes(), &frame) !=
           FrameError::kNeedMore;
}

void Connection::shrinkIdle() {
    if (readStart_ != readEnd_ || readBuffer_.size() <= kReadBufferBytes) return;
    std::vector<uint8_t> small;
    try {
        small.resize(kReadBufferBytes);
    } catch (const std::bad_alloc&) {
        return;
    }
    readBuffer_.swap(small);
    readStart_ = readEnd_ = 0;
}

ReceiveOutcome Connection::receive(DecodedFrame* frame, FrameError* error, uint64_t deadline,
                                   bool wait) {
    if (!fd_.valid()) return ReceiveOutcome::kFailed;  // closed after its connection ended
    if (laneReads_ && !socketFrameDue_) return receiveFromLane(frame, error, deadline, wait);
    return receiveFromSocket(frame, error, deadline, wait);
}

ReceiveOutcome Connection::receiveFromSocket(DecodedFrame* frame, FrameError* error, uint64_t deadline,
                                             bool wait) {
    std::vector<uint8_t>& buffer = readBuffer_;
    if (buffer.empty()) {
        try {
            buffer.resize(kReadBufferBytes);
            receivedFds_.reserve(kMaxReceivedFds);
        } catch (const std::bad_alloc&) {
            return ReceiveOutcome::kOutOfMemory;
        }
    }
    const size_t limit = maxFrameBytes();
    const bool doorbells = doorbellReads();
    while (true) {
        size_t available = readEnd_ - readStart_;
        *error = decodeFrame(buffer.data() + readStart_, available, limit, frame);
        if (*error == FrameError::kOk && doorbells && frame->type() == MessageType::kOpenLane &&
            frame->header.code == kLaneDoorbell) {
            readStart_ += frame->header.frameBytes;  // it has woken us: nothing else to do
            partialSince_ = 0;
            continue;
        }
        if (*error == FrameError::kOk) return ReceiveOutcome::kFrame;
        if (*error != FrameError::kNeedMore) return ReceiveOutcome::kMalformed;
        size_t needed = kFrameHeaderBytes;
        FrameHeader header{};
        if (decodeFrameHeader(buffer.data() + readStart_, available, limit, &header) == FrameError::kOk) {
            needed = header.frameBytes;
        }
        // A frame that has started to arrive is on the clock, whoever waits for the rest.
        uint64_t frameDeadline = 0;
        if (available > 0 || socketFrameDue_) {
            uint64_t now = monotonicMicros();
            if (partialSince_ == 0) partialSince_ = now;
            frameDeadline = partialDeadline();
            if (now >= frameDeadline) return ReceiveOutcome::kFrameTimedOut;
        } else {
            partialSince_ = 0;
        }
        if (available == 0) {
            readStart_ = readEnd_ = 0;
        } else if (buffer.size() - readStart_ < needed) {
            std::memmove(buffer.data(), buffer.data() + readStart_, available);
            readStart_ = 0;
            readEnd_ = available;
        }
        if (buffer.size() < needed) {
            // needed is at most the frame limit: the header was checked against it.
            try {
                buffer.resize(needed);
            } catch (const std::bad_alloc&) {
                return ReceiveOutcome::kOutOfMemory;
            }
        }
        const bool frameFirst = frameDeadline != 0 && (deadline == 0 || frameDeadline < deadline);
        const uint64_t until = frameFirst ? frameDeadline : deadline;
        if (wait && until != 0) {
            uint64_t now = monotonicMicros();
            if (now >= until) return frameFirst ? ReceiveOutcome::kFrameTimedOut : ReceiveOutcome::kTimedOut;
            pollfd pfd{fd_.get(), POLLIN, 0};
            int ready = poll(&pfd, 1, static_cast<int>((until - now + 999) / 1000));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return frameFirst ? ReceiveOutcome::kFrameTimedOut : ReceiveOutcome::kTimedOut;
        }
        iovec iov{buffer.data() + readEnd_, buffer.size() - readEnd_};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxReceivedFds)];
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        ssize_t got = recvmsg(fd_.get(), &message, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
        if (got > 0) orderAfterReceiving();
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReceiveOutcome::kWouldBlock;
        if (got < 0) return ReceiveOutcome::kFailed;
        if (got == 0) {
            return available == 0 ? ReceiveOutcome::kEndOfStream : ReceiveOutcome::kEndOfStreamInFrame;
        }
        ReceiveOutcome outcome = ReceiveOutcome::kFrame;
        for (cmsghdr* cmsg = CMSG_FIRSTHDR(&message); cmsg != nullptr; cmsg = CMSG_NXTHDR(&message, cmsg)) {
            if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
            size_t fds = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < fds; ++i) {
                int received;
                std::memcpy(&received, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
                UniqueFd owned(received);
                if (receivedFds_.size() >= kMaxReceivedFds) {
                    outcome = ReceiveOutcome::kTooManyDescriptors;
                } else {
                    receivedFds_.push_back(std::move(owned));  // reserved: cannot throw
                }
            }
        }
        if ((message.msg_flags & MSG_CTRUNC) != 0) outcome = ReceiveOutcome::kDescriptorsCutOff;
        if (outcome != ReceiveOutcome::kFrame) return outcome;
        readEnd_ += static_cast<size_t>(got);
    }
}

void Connection::consume(const DecodedFrame& frame) {
    if (laneFrameOut_) {
        laneFrameOut_ = false;
        return;
    }
    readStart_ += frame.header.frameBytes;
    partialSince_ = 0;
    socketFrameDue_ = false;
}

UniqueFd Connection::takeDescriptor() {
    if (receivedFds_.empty()) return UniqueFd();
    UniqueFd fd = std::move(receivedFds_.front());
    receivedFds_.erase(receivedFds_.begin());
    return fd;
}

void Connection::shutdown() {
    if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
    shutDown_.store(true, std::memory_order_seq_cst);
    markLaneDead();
}

void Connection::close() {
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        fd_.reset();
        // No sender goes on the lane any more, and no reader reads it: its region goes.
        laneSends_.store(kSocketSends, std::memory_order_relaxed);
        laneForDeath_.store(nullptr, std::memory_order_seq_cst);
        lane_.reset();
    }
    laneReads_ = socketFrameDue_ = laneFrameOut_ = false;
    // No reader holds the connection (the caller's promise) and none will: its buffers go too.
    std::vector<uint8_t>().swap(readBuffer_);
    readStart_ = readEnd_ = 0;
    receivedFds_.clear();
}

void Connection::closeInChild() {
    fd_.reset();
    // The region is not mapped in a child (MADV_DONTFORK): nothing may touch or unmap it there.
    laneForDeath_.store(nullptr, std::memory_order_relaxed);
    static_cast<void>(lane_.release());
}

}  // namespace binder_host
