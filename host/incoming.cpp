#include "incoming.h"

namespace binder_host {

OnewayQueues::Admission OnewayQueues::admit(Work& work, size_t boundBytes) {
    const AIBinder* target = work.target.get();
    size_t bytes = work.request.size();
    std::unique_lock<std::mutex> lock(mutex_);
    if (!queues_[target].busy) {
        queues_[target].busy = true;
        return Admission::kRunNow;
    }
    // Backpressure: a peer that sends faster than its calls run waits in its sends instead of
    // growing our queues without bound.
    space_.wait(lock, [&] { return queuedBytes_ == 0 || queuedBytes_ + bytes <= boundBytes || closed_; });
    if (closed_) return Admission::kClosed;
    // The object's calls may all have run while this one waited.
    Queue& queue = queues_[target];
    if (!queue.busy) {
        queue.busy = true;
        return Admission::kRunNow;
    }
    queue.queued.push_back(std::move(work));
    queuedBytes_ += bytes;
    return Admission::kQueued;
}

Work OnewayQueues::next(const AIBinder* target) {
    Work next;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = queues_.find(target);
    if (found == queues_.end()) return next;
    Queue& queue = found->second;
    if (queue.head == queue.queued.size()) {
        queues_.erase(found);
        return next;
    }
    next = std::move(queue.queued[queue.head++]);
    queuedBytes_ -= next.request.size();
    space_.notify_all();
    if (queue.head == queue.queued.size()) {
        queue.queued.clear();
        queue.head = 0;
    }
    return next;
}

void OnewayQueues::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    space_.notify_all();
}

size_t OnewayQueues::queuedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queuedBytes_;
}

}  // namespace binder_host
