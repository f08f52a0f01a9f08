// A connection's shared-memory lane as the connection uses it: the mapped region, the writer of
// this side's ring and the reader of the peer's, and the order of the frames on them.
//
// Once a side has switched its sends to the lane (the kOpenLane frame it sent last on the
// socket says so), the ring alone orders what it sends: a frame that carries a descriptor, or
// is larger than a ring frame can be, still goes on the socket, but an empty ring frame takes
// its place in the ring first, and the reader that finds one takes the next frame from the
// socket. Every ring frame holds one whole frame of the socket's format, copied out of the ring
// and decoded like one that came on the socket.
//
// Ownership: the connection owns its lane; the lane owns its region and what the region holds
// of the session's budget, both given back when the lane goes.
// Threads: the sending half (write) belongs to the holder of the connection's send mutex, the
// reading half (read, frame) to the connection's reader; markDead may be called from any thread.
// Peer death: markDead (the socket hung up, or the connection ended here) ends every wait on
// the lane at once; frames already in the ring are still read first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "budget.h"
#include "lane_region.h"
#include "lane_ring.h"

namespace binder_host {

class LaneLink {
public:
    // With `doorbells`, each side's reader sleeps on the connection's socket (a first
    // connection, read through the pool's epoll set): a write that finds the peer's reader
    // asleep leaves a doorbell due (takeDoorbellDue) instead of waking a futex.
    LaneLink(std::unique_ptr<LaneRegion> region, BudgetHold hold, bool doorbells = false);
    LaneLink(const LaneLink&) = delete;
    LaneLink& operator=(const LaneLink&) = delete;

    LaneRegion& region() { return *region_; }
    // The largest frame a ring frame carries; larger ones go on the socket.
    size_t maxFrameBytes() const { return static_cast<size_t>(writer_.maxPayload()); }

    // ---- Sending half ----
    // Puts one frame (`bytes` 0: the announcement of a frame on the socket) in the ring,
    // waiting for room until the deadline (monotonicMicros; kNoDeadline for none): kOk,
    // kTimedOut, kDead or kCorrupt.
    LaneResult write(const void* frame, size_t bytes, uint64_t deadlineMicros);
    // The same without waiting: kEmpty when there is no room now.
    LaneResult tryWrite(const void* frame, size_t bytes);
    // write() for a frame in pieces (its header, data and offsets), copied straight into the ring.
    LaneResult writePieces(const LanePiece* pieces, size_t count, uint64_t deadlineMicros);
    // The same without waiting: kEmpty when there is no room now (so a sender reads the clock
    // for its deadline only when it has to wait).
    LaneResult tryWritePieces(const LanePiece* pieces, size_t count);
    // With doorbells: whether a write since the last call found the peer's reader asleep.
    bool takeDoorbellDue() { return writer_.takeDoorbellDue(); }
    bool doorbells() const { return doorbells_; }

    // ---- Reading half ----
    // The next ring frame into frame(), waiting for it until the deadline when `wait`: kOk
    // (frame() empty: the next frame is on the socket), kEmpty (not waiting), kTimedOut,
    // kDead or kCorrupt.
    LaneResult read(bool wait, uint64_t deadlineMicros);
    const std::vector<uint8_t>& frame() const { return frame_; }
    // Gives back the room of every frame read (see BasicLaneRingReader::publishRead).
    void publishRead() { reader_.publishRead(); }
    // With doorbells (see BasicLaneRingReader): a frame waits; polling for one within the
    // process's polling budget (kReady, kDead, or kTimedOut without one); asking for a
    // doorbell (false when a frame came meanwhile); awake again.
    bool frameWaiting() { return reader_.frameWaiting(); }
    LaneWaitOutcome pollForFrame(uint64_t deadlineMicros) {
        return reader_.waiter().poll([this] { return reader_.frameWaiting(); }, region_->deadFlag(),
                                     deadlineMicros);
    }
    bool askForDoorbell() { return reader_.askForDoorbell(); }
    void awake() { reader_.awake(); }
    bool dead() const { return region_->deadFlag()->load(std::memory_order_acquire); }

    void markDead() { region_->markDead(); }

private:
    std::unique_ptr<LaneRegion> region_;
    BudgetHold hold_;
    LaneRingWriter writer_;
    LaneRingReader reader_;
    const bool doorbells_;
    uint64_t nextSequence_ = 1;   // sending half
    std::vector<uint8_t> frame_;  // reading half: the last frame read
};

}  // namespace binder_host
