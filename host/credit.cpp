/*
 * Counts oneway bytes in lock-free counters: the sending side takes from a balance that add()
 * refills, and the receiving side charges frames against a fixed grant. Released bytes gather
 * until release() hands a batch back, and they count as outstanding until then.
 */
#include "credit.h"

#include "limits.h"

namespace binder_host {

uint64_t onewayCost(uint64_t frameBytes) { return frameBytes + kOnewayItemOverheadBytes; }

void SendCredit::setGrant(uint64_t bytes) {
    grant_.store(bytes, std::memory_order_relaxed);
    available_.store(static_cast<int64_t>(bytes), std::memory_order_relaxed);
}

bool SendCredit::take(uint64_t cost) {
    int64_t wanted = static_cast<int64_t>(cost);
    int64_t now = available_.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads now, so the check runs again on the fresh balance and
        // concurrent takers cannot overdraw it.
        if (now < wanted) return false;
    } while (!available_.compare_exchange_weak(now, now - wanted, std::memory_order_relaxed));
    return true;
}

bool SendCredit::add(uint64_t bytes) {
    int64_t after = available_.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed) +
                    static_cast<int64_t>(bytes);
    return after <= static_cast<int64_t>(grant_.load(std::memory_order_relaxed));
}

uint64_t SendCredit::available() const {
    int64_t now = available_.load(std::memory_order_relaxed);
    return now > 0 ? static_cast<uint64_t>(now) : 0;
}

bool ReceiveCredit::charge(uint64_t cost) {
    uint64_t now = outstanding_.load(std::memory_order_relaxed);
    do {
        // Compared by subtraction so that a huge cost cannot wrap the sum. With a grant of 100 and
        // 70 outstanding, 30 fits and 31 does not (70 > 69).
        if (cost > grant_ || now > grant_ - cost) return false;
    } while (!outstanding_.compare_exchange_weak(now, now + cost, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed));
    return true;
}

uint64_t ReceiveCredit::release(uint64_t cost) {
    // Every release follows its charge, so what is released never passes what is outstanding.
    const uint64_t released = released_.fetch_add(cost, std::memory_order_acq_rel) + cost;
    // The second test lets a small remainder out: with 10 outstanding and 10 released, all 10 go
    // back even below the threshold.
    if (released < grant_ / kCreditReturnFraction && released < outstanding_.load(std::memory_order_acquire)) {
        return 0;
    }
    // Of two releasers that both see enough, one takes it all and the other returns nothing.
    const uint64_t returned = released_.exchange(0, std::memory_order_acq_rel);
    // Lowered before the caller learns the amount, so that frames sent on the returned credit find
    // room in charge().
    outstanding_.fetch_sub(returned, std::memory_order_acq_rel);
    return returned;
}

}  // namespace binder_host
