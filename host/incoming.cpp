#include "incoming.h"

#include <new>

namespace binder_host {

OnewayQueues::Admission OnewayQueues::admit(Work& work) {
    std::lock_guard<BriefMutex> lock(mutex_);
    Queue& queue = queues_[work.target.get()];
    if (!queue.busy) {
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
        queues_.erase(found);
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
    std::deque<Work>& queued = found->second.queued;
    try {
        into->reserve(into->size() + queued.size());
    } catch (const std::bad_alloc&) {
        // Only what fits: the rest stays queued for next().
    }
    size_t taken = 0;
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
