/*
 * Keeps the oneway calls to one object running one after another while different objects run side
 * by side. admit() either makes its caller the object's runner or parks the call behind the
 * present one. A runner must go on calling next(), with takeQueued() for batches, until next()
 * returns an empty Work, as only that clears busy; stopping sooner would strand whatever is
 * queued.
 */
#include "incoming.h"

#include <iterator>
#include <new>

namespace binder_host {

OnewayQueues::Admission OnewayQueues::admit(Work& work) {
    std::lock_guard<BriefMutex> lock(mutex_);
    auto [entry, made] = queues_.try_emplace(work.target.get());
    Queue& queue = entry->second;
    if (!queue.busy) {
        // An entry just made was never counted in idle_, so only a kept one is taken off.
        if (!made) --idle_;
        queue.busy = true;
        return Admission::kRunNow;
    }
    queue.queued.push_back(std::move(work));
    queued_.fetch_add(1, std::memory_order_relaxed);
    return Admission::kQueued;
}

Work OnewayQueues::next(const AIBinder* target) {
    Work next;
    std::lock_guard<BriefMutex> lock(mutex_);
    auto found = queues_.find(target);
    if (found == queues_.end()) return next;
    Queue& queue = found->second;
    if (queue.queued.empty()) {
        queue.busy = false;
        queue.queued.shrinkIfEmpty(kKeptQueueSlots);
        if (++idle_ > kKeptIdleQueues) {
            // The fifth idle queue starts this sweep. It erases this one too, so queue must not be
            // used afterwards.
            for (auto it = queues_.begin(); it != queues_.end();) {
                it = it->second.busy ? std::next(it) : queues_.erase(it);
            }
            idle_ = 0;
        }
        return next;
    }
    next = std::move(queue.queued.front());
    queue.queued.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    return next;
}

size_t OnewayQueues::takeQueued(const AIBinder* target, std::vector<Work>* into) {
    std::lock_guard<BriefMutex> lock(mutex_);
    auto found = queues_.find(target);
    if (found == queues_.end()) return 0;
    Fifo<Work>& queued = found->second.queued;
    try {
        into->reserve(into->size() + queued.size());
    } catch (const std::bad_alloc&) {
        // Only what fits: the rest stays queued for next().
    }
    size_t taken = 0;
    // Staying within capacity means push_back never reallocates, so it cannot fail halfway through
    // a batch.
    while (!queued.empty() && into->size() < into->capacity()) {
        into->push_back(std::move(queued.front()));
        queued.pop_front();
        ++taken;
    }
    queued_.fetch_sub(taken, std::memory_order_relaxed);
    return taken;
}

size_t OnewayQueues::queued() const {
    std::lock_guard<BriefMutex> lock(mutex_);
    return queued_.load(std::memory_order_relaxed);
}

}  // namespace binder_host
