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
    std::lock_guard<std::mutex> lock(mutex_);
    if (outstanding_ + cost > grant_) return false;
    outstanding_ += cost;
    return true;
}

uint64_t ReceiveCredit::release(uint64_t cost) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ += cost;
    if (released_ < grant_ / kCreditReturnFraction && released_ < outstanding_) return 0;
    uint64_t returned = released_;
    outstanding_ -= returned;
    released_ = 0;
    return returned;
}

}  // namespace binder_host
