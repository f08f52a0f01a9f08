// Death notices: one link tells a callback once that a session has ended, unless withdrawn
// first; a session's links are kept together until it ends.
//
// Ownership: a DeathLink is shared by its C handle (ABinderHost_DeathLink) and, until the
// session ends, by the session's DeathLinks. The callback's cookie belongs to whoever linked.
// Threads: everything here may be called from any thread. fire() runs the callback on the
// calling thread (the session posts it to a pool thread); cancel() waits for a running
// callback unless it is called from inside that very callback.
// Peer death: end() takes every link out for firing at once; later adds are refused.
#pragma once

#include <ndk/binder_platform.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace binder_host {

class DeathLink {
public:
    DeathLink(void (*onDied)(void*), void* cookie) : onDied_(onDied), cookie_(cookie) {}
    void fire();
    // After it returns the callback is not running (unless on this very thread) and never will.
    void cancel();

private:
    enum class State { kArmed, kFiring, kDone, kCancelled };
    std::mutex mutex_;
    std::condition_variable cv_;
    State state_ = State::kArmed;
    std::thread::id firingThread_;
    void (*const onDied_)(void*);
    void* const cookie_;
};

// The links of one session.
class DeathLinks {
public:
    // STATUS_DEAD_OBJECT once the session has ended.
    binder_status_t add(std::shared_ptr<DeathLink> link);
    void remove(const DeathLink* link);
    // The session has ended: returns the links to fire (none when `fire` is false), and
    // refuses later adds.
    std::vector<std::shared_ptr<DeathLink>> end(bool fire);

private:
    std::mutex mutex_;
    bool ended_ = false;
    std::vector<std::shared_ptr<DeathLink>> links_;
};

}  // namespace binder_host
