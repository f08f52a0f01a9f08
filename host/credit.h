// Oneway credit: how many bytes of oneway transactions each side of a session may still send.
//
// The receiver grants credit in its hello and returns it in kCredit frames as it finishes with
// the oneway calls it took in, so the oneway calls it holds never pass its grant and its
// readers never wait for room. A frame costs its bytes plus kOnewayItemOverheadBytes, so that
// frames without data count too. A sender without credit fails the call at once
// (STATUS_WOULD_BLOCK); a peer that sends beyond its credit, or returns more than it was
// given, is closed.
//
// Ownership: plain counters, one of each per session.
// Threads: every method may be called from any thread.
// Peer death: nothing to do; the session's calls fail before they reach the credit.
#pragma once

#include <atomic>
#include <cstdint>

namespace binder_host {

// What one oneway frame of `frameBytes` costs.
uint64_t onewayCost(uint64_t frameBytes);

// This side's credit towards the peer.
class SendCredit {
public:
    // The peer's grant from its hello.
    void setGrant(uint64_t bytes);
    // Takes `cost` bytes if that much is left.
    bool take(uint64_t cost);
    // Gives back `cost` bytes taken for a frame that was not sent after all.
    void untake(uint64_t cost) { available_.fetch_add(static_cast<int64_t>(cost), std::memory_order_relaxed); }
    // The peer returned `bytes`; false when that passes its grant (a peer fault).
    bool add(uint64_t bytes);
    uint64_t available() const;

private:
    std::atomic<int64_t> available_{0};
    std::atomic<uint64_t> grant_{0};
};

// The credit this side granted the peer.
class ReceiveCredit {
public:
    explicit ReceiveCredit(uint64_t grant) : grant_(grant) {}

    uint64_t grant() const { return grant_; }
    // A oneway frame costing `cost` arrived; false when the peer had not that much credit.
    bool charge(uint64_t cost);
    // A charged frame is done with: the bytes to return to the peer now in a kCredit frame,
    // or 0 while too little has come back to be worth a frame. Everything outstanding is
    // returned once nothing charged is left, so a sender that ran dry always gets it back.
    uint64_t release(uint64_t cost);
    // For tests and fuzzers: charged and not yet returned to the peer.
    uint64_t outstanding() const { return outstanding_.load(std::memory_order_acquire); }

private:
    // Atomics, not a lock: a stream's reader charges and its runner releases every call.
    const uint64_t grant_;
    std::atomic<uint64_t> outstanding_{0};  // charged and not yet returned to the peer
    std::atomic<uint64_t> released_{0};     // of those, done with and waiting to be returned
};

}  // namespace binder_host
