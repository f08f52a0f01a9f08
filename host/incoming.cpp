#include "incoming.h"

namespace binder_host {

OnewayQueues::Admission OnewayQueues::admit(Work& work) {
    std::lock_guard<std::mutex> lock(mutex_);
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
    std::lock_guard<std::mutex> lock(mutex_);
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

std::deque<Work> OnewayQueues::takeQueued(const AIBinder* target) {
    std::deque<Work> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = queues_.find(target);
    if (found == queues_.end()) return taken;
    taken.swap(found->second.queued);
    queued_.fetch_sub(taken.size(), std::memory_order_relaxed);
    return taken;
}

size_t OnewayQueues::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_.load(std::memory_order_relaxed);
}

}  // namespace binder_host
