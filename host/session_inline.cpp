// Entry points for tests and fuzzers only: a session's primary served on the calling thread,
// and read-only figures of what a session and the pool hold. Nothing in the runtime calls them.
#include "session.h"

#include <poll.h>

#include "brief_mutex.h"
#include "thread_pool.h"

namespace binder_host {

bool Session::serveInline() {
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    Channel& channel = *primary_;
    if (!channel.dedicated) {
        // From now on the primary is read like a channel with a thread of its own: nobody hands
        // its reading to the pool, and the pool no longer watches its socket.
        channel.dedicated = true;
        channel.armed = false;
        lock.unlock();
        ThreadPool::instance().removeConnection(channel);
        relockBriefly(lock);
    }
    while (!dead() && !channel.reading && !channel.retired) {
        if (!channel.connection().buffered()) {
            // Only what is there already: a reader that waits would wait for this very thread.
            pollfd pfd{channel.connection().fd(), POLLIN, 0};
            if (poll(&pfd, 1, 0) <= 0) break;
        }
        channel.reading = true;
        Work work;
        if (readFrames(channel, lock, nullptr, &work) != Next::kRun) continue;
        lock.unlock();
        runCounted(std::move(work), false);
        relockBriefly(lock);
    }
    return !dead();
}

Session::Holdings Session::holdings() {
    Holdings held{};
    held.creditGranted = receiveCredit_.grant();
    held.creditOutstanding = receiveCredit_.outstanding();
    held.onewaysQueued = oneways_.queued();
    held.exports = handles_.exportCount();
    held.imports = handles_.importCount();
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    for (const std::unique_ptr<Channel>& channel : channels_) {
        if (channel->connection().fd() >= 0) ++held.channels;  // closed ones hold no socket
    }
    held.borrowed = borrowedCount_.load();
    held.accepted = acceptedCount_;
    const Connection& primary = primary_->connection();
    held.primaryReadBuffer = primary.readBufferBytes();
    held.primaryBuffered = primary.bufferedBytes();
    held.primaryDescriptors = primary.heldDescriptors();
    return held;
}

ThreadPool::Counters ThreadPool::counters() {
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    // A kept slot is not executing anything.
    const uint32_t executing = executing_.load();
    const uint32_t kept = keptCount();
    return Counters{threads_,      idle_,         executing > kept ? executing - kept : 0, maxExecuting_.load(),
                    dedicated_,    works_.size(), tasks_.size(), watched_.size(), timers_.size()};
}

}  // namespace binder_host
