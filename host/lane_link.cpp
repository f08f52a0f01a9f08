/*
 * Numbers the frames this side sends, hands them to the ring writer, and reads the peer's frames
 * into one reused buffer. The sending methods share nextSequence_ without a lock, so their callers
 * must take turns.
 */
#include "lane_link.h"

namespace binder_host {

// The writer and reader borrow memory and the dead flag from region_, which is therefore declared
// before them and destroyed after them.
LaneLink::LaneLink(std::unique_ptr<LaneRegion> region, BudgetHold hold, bool doorbells)
    : region_(std::move(region)),
      hold_(std::move(hold)),
      writer_(region_->outgoing(), region_->deadFlag()),
      reader_(region_->incoming(), region_->deadFlag()),
      doorbells_(doorbells) {
    writer_.setDoorbells(doorbells);
}

LaneResult LaneLink::write(const void* frame, size_t bytes, uint64_t deadlineMicros) {
    LaneResult result = writer_.write(frame, bytes, nextSequence_, deadlineMicros);
    // A number is used up only by a published frame: if the third frame gets kTimedOut, the next
    // attempt is still 3.
    if (result == LaneResult::kOk) ++nextSequence_;
    return result;
}

LaneResult LaneLink::writePieces(const LanePiece* pieces, size_t count, uint64_t deadlineMicros) {
    LaneResult result = writer_.writePieces(pieces, count, nextSequence_, deadlineMicros);
    if (result == LaneResult::kOk) ++nextSequence_;
    return result;
}

LaneResult LaneLink::tryWritePieces(const LanePiece* pieces, size_t count) {
    LaneResult result = writer_.tryWritePieces(pieces, count, nextSequence_);
    if (result == LaneResult::kOk) ++nextSequence_;
    return result;
}

LaneResult LaneLink::tryWrite(const void* frame, size_t bytes) {
    LaneResult result = writer_.tryWrite(frame, bytes, nextSequence_);
    if (result == LaneResult::kOk) ++nextSequence_;
    return result;
}

LaneResult LaneLink::read(bool wait, uint64_t deadlineMicros) {
    // The number is dropped here, since the reader has already refused any that does not increase.
    uint64_t sequence = 0;
    return wait ? reader_.read(&frame_, &sequence, deadlineMicros) : reader_.tryRead(&frame_, &sequence);
}

}  // namespace binder_host
