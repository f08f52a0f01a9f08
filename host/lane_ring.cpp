/*
 * Copies frames into the shared ring and publishes them by storing head, waiting for room if asked
 * to. Each form of write ends in tryWritePieces(), which checks the peer's tail, copies the header
 * and payload, and only then moves head. writePieces() repeats it with a wait in between. The
 * position lives in head_ and is never read back from shared memory.
 */
#include "lane_ring.h"

namespace binder_host {

const char* laneResultName(LaneResult result) {
    switch (result) {
        case LaneResult::kOk: return "ok";
        case LaneResult::kEmpty: return "empty";
        case LaneResult::kTimedOut: return "timed out";
        case LaneResult::kDead: return "dead";
        case LaneResult::kCorrupt: return "corrupt";
        case LaneResult::kTooLarge: return "too large";
    }
    return "unknown";
}

bool LaneRingWriter::freeBytes(uint64_t* free) {
    const uint64_t tail = view_.control->tail.load(std::memory_order_seq_cst);
    orderAfterReceiving();
    // The indices are 64-bit and never wrap: a tail ahead of our head is garbage.
    const uint64_t used = head_ - tail;
    // With capacity 1024, head_ 1000 and tail 200, used is 800 and 224 bytes are free. A tail of
    // 1008 would make the subtraction wrap, so used counts only once all three checks pass.
    if (tail > head_ || used > view_.capacity || tail % kLaneFrameAlign != 0) return false;
    *free = view_.capacity - used;
    return true;
}

void LaneRingWriter::copyToRing(uint64_t at, const void* from, size_t bytes) {
    // The capacity is a power of two, so the mask gives at % capacity. With capacity 1024, 16
    // bytes at position 1016 go half to the last 8 bytes and half to the start.
    const uint64_t offset = at & (view_.capacity - 1);
    const size_t first = static_cast<size_t>(std::min<uint64_t>(bytes, view_.capacity - offset));
    std::memcpy(view_.data + offset, from, first);
    if (first < bytes) std::memcpy(view_.data, static_cast<const uint8_t*>(from) + first, bytes - first);
}

LaneResult LaneRingWriter::tryWrite(const void* payload, size_t bytes, uint64_t sequence) {
    const LanePiece piece{payload, bytes};
    return tryWritePieces(&piece, 1, sequence);
}

LaneResult LaneRingWriter::write(const void* payload, size_t bytes, uint64_t sequence,
                                 uint64_t deadlineMicros) {
    const LanePiece piece{payload, bytes};
    return writePieces(&piece, 1, sequence, deadlineMicros);
}

LaneResult LaneRingWriter::tryWritePieces(const LanePiece* pieces, size_t count, uint64_t sequence) {
    if (corrupt_) return LaneResult::kCorrupt;
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i) bytes += pieces[i].bytes;
    // Checked before the room is: kEmpty for a frame that can never fit would keep writePieces()
    // waiting for nothing.
    if (bytes > view_.maxPayload()) return LaneResult::kTooLarge;
    if (dead_->load(std::memory_order_acquire)) return LaneResult::kDead;
    uint64_t free = 0;
    if (!freeBytes(&free)) {
        corrupt_ = true;
        return LaneResult::kCorrupt;
    }
    // The span includes header and padding: 20 payload bytes take 16 + 20, rounded up to 40.
    const uint64_t span = laneFrameSpan(bytes);
    if (free < span) return LaneResult::kEmpty;
    const LaneFrameHeader header{static_cast<uint32_t>(bytes), 0, sequence};
    copyToRing(head_, &header, sizeof(header));
    uint64_t at = head_ + sizeof(header);
    for (size_t i = 0; i < count; ++i) {
        // An empty piece may have a null pointer, which memcpy must not be given.
        if (pieces[i].bytes == 0) continue;
        copyToRing(at, pieces[i].data, pieces[i].bytes);
        at += pieces[i].bytes;
    }
    // Moves by the span and not to at, so that the next frame starts on an 8-byte boundary.
    head_ += span;
    // Publishes, then wakes a reader that sleeps (seq_cst against its flag; stored by an
    // exchange, see LaneWaitWords). Taking the flag wakes a sleeper once per sleep, however
    // many frames come meanwhile.
    orderBeforeSending();
    view_.control->head.exchange(head_, std::memory_order_seq_cst);
    std::atomic<uint32_t>& sleeping = view_.control->readerSleeping;
    // The load comes first so that a write with no sleeper leaves the reader's cache line
    // unwritten.
    if (sleeping.load(std::memory_order_seq_cst) != 0 && sleeping.exchange(0, std::memory_order_seq_cst) != 0) {
        if (doorbells_) {
            // Stays set until takeDoorbellDue(), so several writes may share one doorbell.
            doorbellDue_ = true;
        } else {
            // The bump comes before the wake, so a reader about to sleep on the old value returns
            // at once.
            view_.control->dataSeq.fetch_add(1, std::memory_order_seq_cst);
            futexWakeAllShared(&view_.control->dataSeq);
        }
    }
    return LaneResult::kOk;
}

// Waits only after a try found no room. Until writerWantsRoom is set, a reader that has not caught
// up may hold back almost a quarter of the ring it has already read.
LaneResult LaneRingWriter::writePieces(const LanePiece* pieces, size_t count, uint64_t sequence,
                                 uint64_t deadlineMicros) {
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i) bytes += pieces[i].bytes;
    std::atomic<uint32_t>& wantsRoom = view_.control->writerWantsRoom;
    for (;;) {
        LaneResult result = tryWritePieces(pieces, count, sequence);
        if (result != LaneResult::kEmpty) {
            if (wantsRoom.load(std::memory_order_relaxed) != 0) wantsRoom.store(0, std::memory_order_relaxed);
            return result;
        }
        const uint64_t span = laneFrameSpan(bytes);
        // Asks the reader to free what it has read with every frame from now on, then looks
        // at the room again (seq_cst against the reader's look at the flag; an exchange, see
        // LaneWaitWords).
        wantsRoom.exchange(1, std::memory_order_seq_cst);
        LaneWaitOutcome outcome = waiter_.wait(
            [&] {
                uint64_t free = 0;
                return !freeBytes(&free) || free >= span;  // garbage too ends the wait
            },
            LaneWaitWords{&view_.control->spaceSeq, &view_.control->writerSleeping, dead_},
            deadlineMicros);
        // kReady only means that another try is worthwhile. If garbage ended the wait, that try
        // reports kCorrupt and makes it stick.
        if (outcome != LaneWaitOutcome::kReady) {
            wantsRoom.store(0, std::memory_order_relaxed);
            // Nothing of the frame was copied and head_ has not moved, so the sequence number is
            // still unused.
            return outcome == LaneWaitOutcome::kDead ? LaneResult::kDead : LaneResult::kTimedOut;
        }
    }
}

}  // namespace binder_host
