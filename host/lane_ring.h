// One direction of a shared-memory lane: a byte ring of frames, its writer and its reader.
//
// The ring is `capacity` data bytes (a power of two) and a control block. `head` counts the
// bytes the writer ever published and `tail` the bytes the reader ever consumed (64-bit, so
// they never wrap); a frame starts at head % capacity and may run over the ring's end, where
// it goes on at byte 0. A frame is a LaneFrameHeader and its payload, padded to 8 bytes. The
// writer publishes each frame with a store of head, the reader frees room with a store of tail;
// each side loads the other's index with acquire. So that a stream does not move both index
// lines between the two CPUs with every frame, the reader loads head only once it has read
// every frame it knew of, and stores tail when it has caught up with them, when a quarter of
// the ring has been read since its last store, when a sixteenth has while the writer says it
// wants room (writerWantsRoom, on the reader's line: the reader looks at it with every such
// step, the writer writes it only when it waits), or when its user stops reading
// (publishRead).
//
// Everything in the ring is written by the peer too, so it is untrusted input: each side keeps
// its own index locally and never reads it back, the other's index is bounded against it, a
// frame's header is copied out once and checked before its payload is copied out, and garbage
// makes the ring corrupt for good (LaneResult::kCorrupt: the session closes the peer).
//
// Ownership: a reader or writer borrows its ring's memory (a LaneRingView into a mapped
// LaneRegion, which must outlive it) and the region's local dead flag.
// Threads: one writer and one reader per ring, each used by one thread at a time (the session
// serializes its senders); reader and writer run concurrently, in two processes or two threads.
// Peer death: LaneRegion::markDead sets the dead flag and wakes both sides' sleepers; a wait
// then ends with kDead. Frames already in the ring can still be read with tryRead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lane_wait.h"
#include "sanitizer_order.h"

namespace binder_host {

// The control block of one ring, in shared memory. Each side's fields have a cache line of
// their own, so that neither side's writes move the other's line.
struct alignas(64) LaneRingControl {
    // Written by the writer.
    std::atomic<uint64_t> head;           // bytes ever published
    std::atomic<uint32_t> spaceSeq;       // futex: the reader bumps it after freeing room
    std::atomic<uint32_t> writerSleeping; // set while the writer may sleep for room
    uint8_t writerPad[48];
    // Written by the reader.
    std::atomic<uint64_t> tail;           // bytes ever consumed
    std::atomic<uint32_t> dataSeq;        // futex: the writer bumps it after publishing
    std::atomic<uint32_t> readerSleeping; // set while the reader may sleep for data
    std::atomic<uint32_t> writerWantsRoom; // set by the writer while it waits for room
    uint8_t readerPad[44];
};
static_assert(sizeof(LaneRingControl) == 128, "a ring's control block is two cache lines");
static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "shared indices need lock-free 64-bit atomics");

// The start of every frame in a ring.
struct LaneFrameHeader {
    uint32_t payloadBytes;  // bytes of payload after this header (the padding not included)
    uint32_t reserved;      // 0
    uint64_t sequence;      // the session's order across ring and socket; increases, never 0
};
static_assert(sizeof(LaneFrameHeader) == 16, "a ring frame's header is 16 bytes");

constexpr size_t kLaneFrameAlign = 8;

// Ring bytes a frame of `payloadBytes` takes.
constexpr uint64_t laneFrameSpan(uint64_t payloadBytes) {
    return (sizeof(LaneFrameHeader) + payloadBytes + kLaneFrameAlign - 1) &
           ~uint64_t{kLaneFrameAlign - 1};
}

// Where one ring lies in this process's mapping. The capacity comes from the mapping side's
// own checks, never from shared memory after them.
struct LaneRingView {
    LaneRingControl* control = nullptr;
    uint8_t* data = nullptr;
    uint64_t capacity = 0;  // a power of two, at least 64

    // The largest payload one frame can carry.
    uint64_t maxPayload() const { return capacity - sizeof(LaneFrameHeader); }
};

enum class LaneResult : uint32_t {
    kOk,        // a frame was written or read
    kEmpty,     // tryRead: nothing to read; tryWrite: no room now
    kTimedOut,  // the deadline passed first
    kDead,      // the lane was marked dead
    kCorrupt,   // the peer broke the ring (sticky)
    kTooLarge,  // the frame can never fit in this ring: send it on the socket
};
const char* laneResultName(LaneResult result);

// ---- Reading ----

// How a reader loads from shared memory. The production policy is plain acquire loads and
// copies; the fuzzer's interleaves a scribbling writer between the loads.
struct SharedLaneAccess {
    uint64_t loadHead(const LaneRingControl* control) {
        const uint64_t head = control->head.load(std::memory_order_seq_cst);
        orderAfterReceiving();
        return head;
    }
    void copyOut(void* to, const uint8_t* from, size_t bytes) { std::memcpy(to, from, bytes); }
};

template <class Access>
class BasicLaneRingReader {
public:
    // Polls within `budget` (the process's when null).
    BasicLaneRingReader(LaneRingView view, const std::atomic<bool>* dead, Access access = Access(),
                        PollBudget* budget = nullptr)
        : view_(view),
          dead_(dead),
          access_(access),
          waiter_(budget != nullptr ? budget : &processPollBudget()) {}

    // The next frame into *payload (resized to its length, at most view.maxPayload()) and its
    // sequence, if one is there: kOk, kEmpty or kCorrupt.
    LaneResult tryRead(std::vector<uint8_t>* payload, uint64_t* sequence);
    // Waits for the next frame until the deadline (monotonicMicros, kNoDeadline for none):
    // kOk, kTimedOut, kDead or kCorrupt.
    LaneResult read(std::vector<uint8_t>* payload, uint64_t* sequence, uint64_t deadlineMicros);

    bool corrupt() const { return corrupt_; }
    uint64_t lastSequence() const { return lastSequence_; }
    LaneWaiter& waiter() { return waiter_; }
    Access& access() { return access_; }
    // Frees the room of every frame read, for a user that stops reading before it has read
    // all there is.
    void publishRead() {
        if (published_ != tail_) publishTail();
    }

    // For a reader that sleeps on a socket instead of the futex (its writer rings a doorbell):
    // whether a frame is waiting; asking the writer for a doorbell, false when a frame came
    // meanwhile; and taking the request back once awake. The flag is a hint the peer can
    // scribble: a doorbell too many costs a look, and the reader always looks again after
    // asking for one.
    bool frameWaiting() { return access_.loadHead(view_.control) != tail_; }
    bool askForDoorbell() {
        view_.control->readerSleeping.exchange(1, std::memory_order_seq_cst);
        return access_.loadHead(view_.control) == tail_;
    }
    void awake() {
        if (view_.control->readerSleeping.load(std::memory_order_relaxed) != 0) {
            view_.control->readerSleeping.store(0, std::memory_order_relaxed);
        }
    }

private:
    LaneResult fail() {
        corrupt_ = true;
        return LaneResult::kCorrupt;
    }
    // Stores tail, then wakes a writer that waits for room.
    void publishTail();
    // Copies `bytes` from ring position `at`, across the end if it must.
    void copyFromRing(void* to, uint64_t at, size_t bytes);

    LaneRingView view_;
    const std::atomic<bool>* dead_;
    Access access_;
    LaneWaiter waiter_;
    uint64_t tail_ = 0;       // ours; the shared copy is only ever stored
    uint64_t published_ = 0;  // the tail last stored
    uint64_t headSeen_ = 0;   // the writer's head as last loaded and checked; frames end there
    uint64_t lastSequence_ = 0;
    bool corrupt_ = false;
};

using LaneRingReader = BasicLaneRingReader<SharedLaneAccess>;

template <class Access>
void BasicLaneRingReader<Access>::copyFromRing(void* to, uint64_t at, size_t bytes) {
    if (bytes == 0) return;  // an empty payload has no buffer
    const uint64_t offset = at & (view_.capacity - 1);
    const size_t first = static_cast<size_t>(std::min<uint64_t>(bytes, view_.capacity - offset));
    access_.copyOut(to, view_.data + offset, first);
    if (first < bytes) access_.copyOut(static_cast<uint8_t*>(to) + first, view_.data, bytes - first);
}

template <class Access>
LaneResult BasicLaneRingReader<Access>::tryRead(std::vector<uint8_t>* payload,
                                                uint64_t* sequence) {
    if (corrupt_) return LaneResult::kCorrupt;
    if (headSeen_ == tail_) {
        const uint64_t head = access_.loadHead(view_.control);
        if (head == tail_) return LaneResult::kEmpty;
        // The indices are 64-bit and never wrap: a head behind our tail is garbage.
        const uint64_t available = head - tail_;
        if (head < tail_ || available > view_.capacity || available % kLaneFrameAlign != 0 ||
            available < sizeof(LaneFrameHeader)) {
            return fail();
        }
        headSeen_ = head;
    }
    // Every published head ends a whole frame: what lies before it was checked when loaded.
    const uint64_t available = headSeen_ - tail_;
    LaneFrameHeader header;
    copyFromRing(&header, tail_, sizeof(header));
    if (header.reserved != 0 || header.payloadBytes > view_.maxPayload() ||
        laneFrameSpan(header.payloadBytes) > available || header.sequence <= lastSequence_) {
        return fail();
    }
    payload->resize(header.payloadBytes);
    copyFromRing(payload->data(), tail_ + sizeof(header), header.payloadBytes);
    tail_ += laneFrameSpan(header.payloadBytes);
    lastSequence_ = header.sequence;
    *sequence = header.sequence;
    const uint64_t unpublished = tail_ - published_;
    if (tail_ == headSeen_ || unpublished >= view_.capacity / 4 ||
        (unpublished >= view_.capacity / kLaneWantedRoomStep &&
         view_.control->writerWantsRoom.load(std::memory_order_seq_cst) != 0)) {
        publishTail();
    }
    return LaneResult::kOk;
}

template <class Access>
void BasicLaneRingReader<Access>::publishTail() {
    // seq_cst against the writer's sleeping flag, and stored by an exchange (see LaneWaitWords).
    // Taking the flag wakes a sleeper once per sleep, however much room is freed meanwhile.
    published_ = tail_;
    orderBeforeSending();
    view_.control->tail.exchange(tail_, std::memory_order_seq_cst);
    std::atomic<uint32_t>& sleeping = view_.control->writerSleeping;
    if (sleeping.load(std::memory_order_seq_cst) != 0 && sleeping.exchange(0, std::memory_order_seq_cst) != 0) {
        view_.control->spaceSeq.fetch_add(1, std::memory_order_seq_cst);
        futexWakeAllShared(&view_.control->spaceSeq);
    }
}

template <class Access>
LaneResult BasicLaneRingReader<Access>::read(std::vector<uint8_t>* payload, uint64_t* sequence,
                                             uint64_t deadlineMicros) {
    for (;;) {
        LaneResult result = tryRead(payload, sequence);
        if (result != LaneResult::kEmpty) return result;
        LaneWaitOutcome outcome = waiter_.wait(
            [&] { return access_.loadHead(view_.control) != tail_; },
            LaneWaitWords{&view_.control->dataSeq, &view_.control->readerSleeping, dead_},
            deadlineMicros);
        if (outcome == LaneWaitOutcome::kDead) return LaneResult::kDead;
        if (outcome == LaneWaitOutcome::kTimedOut) return LaneResult::kTimedOut;
    }
}

// ---- Writing ----

// One piece of a frame to write: the pieces follow each other in the ring frame's payload.
struct LanePiece {
    const void* data;
    size_t bytes;
};

class LaneRingWriter {
public:
    // Polls within `budget` (the process's when null).
    LaneRingWriter(LaneRingView view, const std::atomic<bool>* dead, PollBudget* budget = nullptr)
        : view_(view), dead_(dead), waiter_(budget != nullptr ? budget : &processPollBudget()) {}

    // Publishes one frame if there is room now: kOk, kEmpty (no room), kTooLarge, kCorrupt,
    // kDead. `sequence` must be above the previous frame's.
    LaneResult tryWrite(const void* payload, size_t bytes, uint64_t sequence);
    // Waits for room until the deadline, then fails with kTimedOut; kDead once the lane is dead.
    // May wait for the reader: never call it holding a lock the reader's side needs.
    LaneResult write(const void* payload, size_t bytes, uint64_t sequence, uint64_t deadlineMicros);
    // The same for a payload in pieces, copied into the ring one after the other.
    LaneResult tryWritePieces(const LanePiece* pieces, size_t count, uint64_t sequence);
    LaneResult writePieces(const LanePiece* pieces, size_t count, uint64_t sequence, uint64_t deadlineMicros);

    uint64_t maxPayload() const { return view_.maxPayload(); }
    bool corrupt() const { return corrupt_; }
    LaneWaiter& waiter() { return waiter_; }

    // A reader that sleeps on a socket is not woken on the futex: a write that finds it asleep
    // (taking its request) leaves a doorbell due instead, for the caller to ring.
    void setDoorbells(bool on) { doorbells_ = on; }
    bool takeDoorbellDue() {
        const bool due = doorbellDue_;
        doorbellDue_ = false;
        return due;
    }

private:
    // Room left, or false when the peer's tail is out of range.
    bool freeBytes(uint64_t* free);
    void copyToRing(uint64_t at, const void* from, size_t bytes);

    LaneRingView view_;
    const std::atomic<bool>* dead_;
    LaneWaiter waiter_;
    uint64_t head_ = 0;  // ours; the shared copy is only ever stored
    bool corrupt_ = false;
    bool doorbells_ = false;
    bool doorbellDue_ = false;
};

}  // namespace binder_host
