// A first-in first-out queue in one circular buffer. A deque allocates a block and frees one
// every few items as a stream passes through it, and when one thread pushes and another pops,
// each of those frees goes back to the other thread's heap under its lock; a Fifo allocates
// only when it grows, and gives its buffer back only when asked to (shrinkIfEmpty).
//
// Threads: none of its own; guarded by its owner. Ownership: it owns the items it holds; a
// popped slot is reset at once, so that what an item holds is let go of when it leaves.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace binder_host {

template <typename T>
class Fifo {
public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    size_t capacity() const { return slots_.size(); }
    T& front() { return slots_[head_]; }

    // Throws std::bad_alloc when it must grow and cannot; the queue is unchanged then.
    void push_back(T&& item) {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(item);
        ++count_;
    }
    void pop_front() {
        slots_[head_] = T();
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
    }
    // Gives the buffer back when nothing is queued and it holds more than `keep` slots.
    void shrinkIfEmpty(size_t keep) {
        if (count_ == 0 && slots_.size() > keep) {
            std::vector<T>().swap(slots_);
            head_ = 0;
        }
    }

private:
    void grow() {
        std::vector<T> bigger(slots_.empty() ? kFirstSlots : 2 * slots_.size());
        for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        slots_.swap(bigger);
        head_ = 0;
    }

    static constexpr size_t kFirstSlots = 16;  // a power of two, as every size after it
    std::vector<T> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace binder_host
