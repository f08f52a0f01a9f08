// One connected Unix domain stream socket of a session: whole frames out, whole frames in,
// and the file descriptors that travel with them.
//
// Ownership: a connection owns its socket, its read buffer and the descriptors received and
// not yet claimed; they close with it. Frames it hands out point into its read buffer and stay
// valid until consume().
// A connection may move onto a shared-memory lane (lane_link.h): offerLane, or acceptLane for
// the peer's offer, switches this side's sends after a last kOpenLane frame on the socket, and
// the kOpenLane the peer sent last on the socket switches the reads. The socket stays the
// connection's lifeline: its hangup (markLaneDead) ends every wait on the lane.
//
// Threads: send() may be called from any thread; frames go out whole, one sender at a time
// (it blocks while the socket is full). sendOrQueue() is for threads that must not wait for a
// peer that does not read (replies, credit, releases): what the peer does not take, and what
// comes while another sender holds the connection, goes to the connection's outbox, counted in
// the session's budget, and flush() sends it later; every later frame goes out behind it.
// receive(), consume(), buffered() and takeDescriptor() belong to the one thread that holds
// the reader role, which its session assigns. shutdown() may be called from any thread and
// wakes a receive blocked on the socket.
// Peer death: the peer's end of stream, a socket error or a malformed frame are outcomes of
// receive(), never thrown or printed; a send to a dead peer fails with STATUS_DEAD_OBJECT.
#pragma once

#include <ndk/binder_platform.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "budget.h"
#include "frame_codec.h"
#include "lane_link.h"
#include "owners.h"

namespace binder_host {

// The frame limit of this process (ABinderHost_setMaxFrameSize), for sends and receives.
size_t maxFrameBytes();
void setMaxFrameBytes(size_t bytes);
// How long a send may wait for the peer to take a byte before its session closes (ms; 0: no
// bound), for connections made from now on (ABinderHost_setSendStallTimeout).
uint32_t sendStallMs();
void setSendStallMs(uint32_t timeoutMs);
// How long a peer has for its hello, and for the rest of a frame that has started to arrive
// (ms; ABinderHost_setPeerTimeouts).
uint32_t helloTimeoutMs();
uint32_t frameTimeoutMs();
void setPeerTimeouts(uint32_t helloMs, uint32_t frameMs);

enum class ReceiveOutcome {
    kFrame,              // a whole frame is in the buffer
    kEndOfStream,        // the peer closed between frames
    kEndOfStreamInFrame, // the peer closed with a frame half sent
    kFailed,             // the socket failed (or was shut down here)
    kMalformed,          // the decoder refused the frame
    kTooManyDescriptors, // more descriptors than the connection keeps unclaimed
    kDescriptorsCutOff,  // the kernel dropped descriptors that did not fit
    kOutOfMemory,        // no room for the frame
    kTimedOut,           // the deadline passed first; what was received stays buffered
    kWouldBlock,         // (without waiting) no whole frame yet; what was received stays buffered
    kFrameTimedOut,      // a frame that had started to arrive did not complete in time
    kLaneCorrupt,        // the peer broke the lane's ring (its frames cannot be read any more)
};

// Why a send failed.
enum class SendFailure {
    kNone,
    kUnsent,   // the peer had closed before a single byte went out
    kBroken,   // the socket failed
    kStalled,  // the peer took no byte of the frame for the send timeout
    kTimedOut, // the frame found no room on the lane by the caller's deadline: nothing was sent
    kLaneCorrupt,  // the peer broke the ring this side writes
};

const char* receiveOutcomeName(ReceiveOutcome outcome);

struct OutgoingFrame;  // a frame's parts as sendmsg takes them

class Connection {
public:
    Connection(uint64_t id, UniqueFd fd) : id_(id), fd_(std::move(fd)) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Unique in the process; the pool's epoll key.
    uint64_t id() const { return id_; }
    int fd() const { return fd_.get(); }

    // Sends one whole frame: the header (its sizes filled in here), `dataBytes` of data, the
    // object offsets, and `fd` (if not negative) by SCM_RIGHTS. Partial sends go on where they
    // stopped; a peer that takes no byte for the send timeout (setSendTimeout) stalls the send.
    // STATUS_DEAD_OBJECT when it fails, with *failure (if given) telling why. On a lane, a full
    // ring is waited on until `deadline` too (steady microseconds; 0 for none), then kTimedOut.
    binder_status_t send(FrameHeader header, const uint8_t* data, size_t dataBytes,
                         const uint32_t* offsets, size_t objectCount, int fd = -1,
                         SendFailure* failure = nullptr, uint64_t deadline = 0);
    // Bounds every wait of a send for the peer to take bytes (0: no bound).
    void setSendTimeout(uint32_t timeoutMs);

    // Sends one whole frame without a descriptor like send(), but when the peer takes no byte
    // for kReplyStallGraceMs (or frames wait in the outbox already, or another sender holds the
    // connection) the rest is queued in the outbox and charged to the budget; *startedQueue is
    // true when nothing was queued before, so that the caller arranges a flush.
    binder_status_t sendOrQueue(FrameHeader header, const uint8_t* data, size_t dataBytes,
                                const uint32_t* offsets, size_t objectCount, SendFailure* failure,
                                bool* startedQueue);
    enum class FlushOutcome { kEmpty, kPending, kFailed };
    // Sends what the outbox holds, without waiting. kPending: bytes are left (or another
    // thread is sending); kFailed sets *failure.
    FlushOutcome flush(SendFailure* failure);
    // Drops what the outbox holds and gives it back to the budget: the connection has ended.
    void discardOutbox();
    // When the peer last took bytes of the outbox, or it was filled (steady microseconds).
    uint64_t outboxProgress() const { return outboxProgress_.load(std::memory_order_relaxed); }
    // Where outbox bytes are counted; set before the first send.
    void setBudget(std::shared_ptr<SessionBudget> budget) { budget_ = std::move(budget); }

    // Reader role: receives until the buffer starts with a whole frame, checked against the
    // frame limit before any room is made for it. kFrame fills *frame; kMalformed names the
    // decoder's fault in *error. With a `deadline` (steady microseconds, 0 for none) it waits
    // at most until then; with `wait` false it does not wait at all. A frame that has started
    // to arrive must complete within kFrameTimeoutMs, however the reader waits.
    ReceiveOutcome receive(DecodedFrame* frame, FrameError* error, uint64_t deadline = 0,
                           bool wait = true);
    // Reader role: when a frame that has started to arrive must be complete (steady
    // microseconds), or 0 when none has.
    uint64_t partialDeadline() const;
    // Reader role: a whole (or malformed) frame is buffered, so that a reader has work without
    // receiving anything.
    bool frameReady() const;
    // Reader role: the connection is the first of a session on a lane, read through the
    // pool's epoll set, whose peer rings a doorbell on the socket to wake it: it is read until
    // receive() says kWouldBlock, which it says only once the ring is empty and the peer has
    // been asked for a doorbell.
    bool doorbellReads() const;
    // Reader role, for a reader that lets go: a frame is waiting (frameReady, or one in the
    // ring), or (false) nothing is and the socket will say when one comes.
    bool readyOrAskForDoorbell();
    // Reader role: gives back a read buffer grown for large frames once nothing is buffered.
    void shrinkIdle();
    // Reader role: the frame from receive() is handled; its bytes may be reused.
    void consume(const DecodedFrame& frame);
    // Reader role, for a reader that stops: the room of every ring frame read goes back to
    // the peer's writer now (a reader in a stream gives it back in batches).
    void finishReading();
    // Reader role: bytes received and not yet handled (epoll will not report them).
    bool buffered() const { return readStart_ != readEnd_; }
    // Reader role: the oldest descriptor received and not yet claimed, or none.
    UniqueFd takeDescriptor();

    // ---- Shared-memory lane ----
    // Sends kOpenLane (kLaneOffer) with the lane's region on the socket; this side's later
    // frames go on the lane. The peer's stay on the socket until its kLaneAccepted (readLane).
    // Without `waitForRoom` nothing is offered (STATUS_WOULD_BLOCK) when the offer would wait
    // for the peer to read.
    binder_status_t offerLane(std::unique_ptr<LaneLink> lane, SendFailure* failure, bool waitForRoom = true);
    // Reader role: the peer offered `lane` (its frames after the offer are on it): they are
    // read from it, and this side's go on it, after a kOpenLane (kLaneAccepted) on the socket
    // that the next send sends first.
    void acceptLane(std::unique_ptr<LaneLink> lane);
    // Reader role: the peer accepted this side's offer: its later frames are read from the lane.
    // False when no offer has gone out (the peer answered one it cannot have had).
    bool readLane();
    // Ends every wait on the lane, here and in the peer (any thread).
    void markLaneDead();
    // Whether the connection has a lane (any thread; a hint, for polling).
    bool hasLane() const { return laneSends_.load(std::memory_order_relaxed) != kSocketSends; }

    // Shuts the socket down (any thread): receives and sends fail, and waits on the lane end.
    void shutdown();
    // Closes the socket of a connection that has ended, once no sender holds it (waiting for
    // one). Its session guarantees that no reader holds it and the pool no longer watches it.
    void close();
    // For tests and fuzzers (reader role): the read buffer's size, the bytes in it not yet
    // handled, and the descriptors held unclaimed.
    size_t readBufferBytes() const { return readBuffer_.size(); }
    size_t bufferedBytes() const { return readEnd_ - readStart_; }
    size_t heldDescriptors() const { return receivedFds_.size(); }
    // After fork(), in the child: closes the socket without taking any lock.
    void closeInChild();

private:
    const uint64_t id_;
    UniqueFd fd_;
    // Sends the outbox, waiting for the peer as send() does (sendMutex_ held).
    bool drainOutbox(SendFailure* failure);
    bool drainSocketOutbox(SendFailure* failure);
    // The rest of send() for the socket (sendMutex_ held).
    binder_status_t sendOnSocket(OutgoingFrame& frame, SendFailure* failure);
    // Outbox bytes the peer took (sendMutex_ held).
    void outboxSent(size_t bytes);
    // sendOrQueue() while another sender holds the connection: the frame is copied to late_,
    // charged to the budget, and sent by the next holder (or flush()).
    binder_status_t queueLate(const OutgoingFrame& frame, SendFailure* failure, bool* startedQueue);
    // Moves late_ behind the outbox or the lane queue (sendMutex_ held); false when memory ran out.
    bool adoptLate(SendFailure* failure);
    // A turn at sending: sendMutex_, let go through letGo(), which first sends what late_
    // gained meanwhile as far as the peer takes it now, so that no queued frame waits for a
    // timer while the connection is free.
    struct Turn {
        Turn(Connection& c, std::unique_lock<std::mutex> held) : connection(c), lock(std::move(held)) {}
        ~Turn() {
            if (lock.owns_lock()) connection.letGo(lock);
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Connection& connection;
        std::unique_lock<std::mutex> lock;
    };
    void letGo(std::unique_lock<std::mutex>& lock);
    // flush() with sendMutex_ held.
    FlushOutcome flushHeld(SendFailure* failure);
    // The rest of sendOrQueue() for the socket (sendMutex_ held).
    binder_status_t sendOrQueueOnSocket(OutgoingFrame& frame, SendFailure* failure, bool* startedQueue);
    // With sends on the lane (sendMutex_ held): whether sends go on the lane, sending the
    // pending kLaneAccepted first; false when that send failed.
    bool laneSendsOn(bool* on, SendFailure* failure);
    // One frame on the lane, or announced there and sent on the socket (sendMutex_ held).
    binder_status_t sendOnLane(OutgoingFrame& frame, int fd, SendFailure* failure, uint64_t deadline);
    // Puts the lane queue's frames in the ring, waiting or not; their socket parts go to the
    // outbox (sendMutex_ held). False with *failure set when the lane failed.
    bool drainLaneQueue(bool wait, SendFailure* failure);
    // Reader role: a frame from the lane, or the announcement of one on the socket.
    ReceiveOutcome receiveFromLane(DecodedFrame* frame, FrameError* error, uint64_t deadline, bool wait);
    // The same on a lane with doorbells: polls, then sleeps on the socket (when `wait`).
    ReceiveOutcome receiveFromDoorbellLane(DecodedFrame* frame, FrameError* error, uint64_t deadline, bool wait);
    // The frame the lane just read, or the one it announces on the socket.
    ReceiveOutcome takeLaneFrame(DecodedFrame* frame, FrameError* error, uint64_t deadline, bool wait);
    // Reader role: the next whole frame from the socket (on a lane with doorbells, the
    // doorbells are taken away).
    ReceiveOutcome receiveFromSocket(DecodedFrame* frame, FrameError* error, uint64_t deadline, bool wait);
    // After a frame went in the ring (sendMutex_ held): a doorbell when the peer's reader asked.
    void ringDoorbellIfDue();

    std::mutex sendMutex_;
    // Guarded by lateMutex_ (taken after sendMutex_, or alone): whole frames sendOrQueue() left
    // while another sender held the connection, in order, and what they are charged.
    std::mutex lateMutex_;
    std::vector<std::vector<uint8_t>> late_;
    uint64_t lateCharged_ = 0;
    std::atomic<uint32_t> lateFrames_{0};  // late_'s size, for a holder letting go
    // Guarded by sendMutex_: frames' bytes not sent yet, from outboxStart_, and what they are
    // charged to the budget (their bytes plus an item overhead each).
    std::vector<uint8_t> outbox_;
    size_t outboxStart_ = 0;
    uint64_t outboxCharged_ = 0;
    std::atomic<uint64_t> outboxProgress_{0};
    std::shared_ptr<SessionBudget> budget_;
    // Reader-owned: the read buffer, bytes [readStart_, readEnd_) received and not yet handled,
    // and the descriptors that came with them.
    std::vector<uint8_t> readBuffer_;
    size_t readStart_ = 0;
    size_t readEnd_ = 0;
    uint64_t partialSince_ = 0;  // when the incomplete frame at readStart_ was first seen
    std::vector<UniqueFd> receivedFds_;

    // The lane, once there is one: set by offerLane or acceptLane, gone with close().
    std::unique_ptr<LaneLink> lane_;
    std::atomic<LaneLink*> laneForDeath_{nullptr};  // lane_, for markLaneDead from any thread
    std::atomic<bool> shutDown_{false};
    enum LaneSends : uint32_t { kSocketSends, kAcceptDue, kLaneSends };
    std::atomic<uint32_t> laneSends_{kSocketSends};  // changed with sendMutex_ held (but kAcceptDue)
    uint32_t sendTimeoutMs_ = 0;
    // Guarded by sendMutex_: frames that wait for room in the ring (replies of a peer that does
    // not read), with their charge to the budget.
    struct LaneQueued {
        std::vector<uint8_t> frame;
        bool onSocket;  // announced in the ring, the frame itself on the socket
    };
    std::deque<LaneQueued> laneQueue_;
    uint64_t laneQueueCharged_ = 0;
    // Reader-owned: the peer's frames come on the lane; one announced there is due on the
    // socket; the frame handed out came from the lane.
    bool laneReads_ = false;
    bool socketFrameDue_ = false;
    bool laneFrameOut_ = false;
};

}  // namespace binder_host
