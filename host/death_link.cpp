/*
 * Runs each link's callback at most once, since a link leaves kArmed only once, by fire() or by
 * cancel(). DeathLinks holds links until end(), which refuses later additions and hands the held
 * links to its caller or drops them.
 */
#include "death_link.h"

#include <algorithm>
#include <new>

namespace binder_host {

void DeathLink::fire() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::kArmed) return;
        state_ = State::kFiring;
        firingThread_ = std::this_thread::get_id();
    }
    // Runs without mutex_, which the callback needs if it cancels its own link; kFiring keeps a
    // second fire() out meanwhile.
    onDied_(cookie_);
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::kDone;
    cv_.notify_all();
}

void DeathLink::cancel() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A callback that withdraws its own link must not wait for itself.
    cv_.wait(lock, [this] {
        // On any other thread, cancel() returns only when the callback has finished or can no
        // longer start.
        return state_ != State::kFiring || firingThread_ == std::this_thread::get_id();
    });
    if (state_ == State::kArmed) state_ = State::kCancelled;
}

binder_status_t DeathLinks::add(std::shared_ptr<DeathLink> link) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return STATUS_DEAD_OBJECT;
    try {
        links_.push_back(std::move(link));
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    return STATUS_OK;
}

void DeathLinks::remove(const DeathLink* link) {
    std::lock_guard<std::mutex> lock(mutex_);
    links_.erase(std::remove_if(links_.begin(), links_.end(),
                                [link](const std::shared_ptr<DeathLink>& held) { return held.get() == link; }),
                 links_.end());
}

std::vector<std::shared_ptr<DeathLink>> DeathLinks::end(bool fire) {
    std::vector<std::shared_ptr<DeathLink>> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    // Swapped out rather than fired here, so no callback runs under this lock; without fire the
    // result is empty.
    if (fire) taken.swap(links_);
    links_.clear();
    return taken;
}

}  // namespace binder_host
