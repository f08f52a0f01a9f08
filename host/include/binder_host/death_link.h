// A C++ owner for one death link of the host runtime (ABinderHost_linkToDeath) together with
// the callable that the link calls.
//
// Ownership: a ScopedDeathLink owns one ABinderHost_DeathLink and the cookie that holds its
// callable; it moves but never copies, and an owner that is default-made, moved from or reset
// holds nothing and does nothing.
// Threads: one owner is used by one thread at a time. The callable runs at most once, on a
// runtime thread.
// Peer death: when the process behind the binder dies or its session breaks, the callable runs
// once, unless the owner was destroyed or reset before.
//
// Destroying an owner (or resetting it, or assigning over it) withdraws the link and then
// frees the callable:
// - Anywhere but inside its own callable, it first waits for a running callable to return,
//   so never destroy an owner while holding a lock that its callable takes.
// - Inside its own callable (on the thread that runs it) it does not wait for itself; the
//   callable, with everything it captured, is then freed when it returns rather than at once.
//   So the callable may destroy its owner and go on using its captures; it must not touch the
//   owner object itself afterwards, as for any destroyed object.
// The link may fire as soon as it is made, even before link() returns: a callable that touches
// its owner must first be ordered after the thread that filled it (a lock or an atomic flag
// that this thread sets once link() has returned), as for any object shared between threads.
#pragma once

#include <binder_host/binder_host.h>
#include <ndk/binder_platform.h>

#include <functional>
#include <new>
#include <thread>
#include <utility>

namespace binder_host {

class ScopedDeathLink {
public:
    ScopedDeathLink() = default;
    ~ScopedDeathLink() { reset(); }

    ScopedDeathLink(ScopedDeathLink&& other) noexcept
        : link_(std::exchange(other.link_, nullptr)),
          cookie_(std::exchange(other.cookie_, nullptr)) {}
    ScopedDeathLink& operator=(ScopedDeathLink&& other) noexcept {
        if (this != &other) {
            reset();
            link_ = std::exchange(other.link_, nullptr);
            cookie_ = std::exchange(other.cookie_, nullptr);
        }
        return *this;
    }
    ScopedDeathLink(const ScopedDeathLink&) = delete;
    ScopedDeathLink& operator=(const ScopedDeathLink&) = delete;

    // Asks for `onDied` to be called once, on a runtime thread, when the process behind the
    // remote `binder` dies or its session breaks. *out is reset first; on STATUS_OK it owns
    // the link and `onDied`, otherwise it stays empty and `onDied` is dropped. The codes are
    // those of ABinderHost_linkToDeath (STATUS_INVALID_OPERATION for a local binder,
    // STATUS_DEAD_OBJECT once the session has ended); STATUS_BAD_VALUE for a null `out` or an
    // empty `onDied`, STATUS_NO_MEMORY when the cookie cannot be allocated. `onDied` must not
    // throw.
    static binder_status_t link(AIBinder* binder, std::function<void()> onDied,
                                ScopedDeathLink* out) {
        if (out == nullptr) return STATUS_BAD_VALUE;
        out->reset();
        if (!onDied) return STATUS_BAD_VALUE;
        auto* cookie = new (std::nothrow) Cookie(std::move(onDied));
        if (cookie == nullptr) return STATUS_NO_MEMORY;
        ABinderHost_DeathLink* link = nullptr;
        const binder_status_t status =
                ABinderHost_linkToDeath(binder, &ScopedDeathLink::onBinderDied, cookie, &link);
        if (status != STATUS_OK) {
            delete cookie;
            return status;
        }
        out->link_ = link;
        out->cookie_ = cookie;
        return STATUS_OK;
    }

    // Withdraws the link and frees the callable (see the top of this file for when); the owner
    // then holds nothing. Does nothing on an empty owner.
    void reset() {
        if (link_ == nullptr) return;
        // After this the callable is not running, unless on this very thread, and never will.
        ABinderHost_unlinkToDeath(std::exchange(link_, nullptr));
        Cookie* cookie = std::exchange(cookie_, nullptr);
        if (cookie->firingThread == std::this_thread::get_id()) {
            cookie->orphaned = true;  // onBinderDied frees it once the callable returns
        } else {
            delete cookie;
        }
    }

    // Holds a link (which may have fired already).
    bool linked() const { return link_ != nullptr; }

private:
    struct Cookie {
        explicit Cookie(std::function<void()> callable) : onDied(std::move(callable)) {}

        std::function<void()> onDied;
        // The thread running onDied, while it runs. Read by reset() on that thread, or on
        // another once ABinderHost_unlinkToDeath has waited for the callback to end.
        std::thread::id firingThread;
        // The owner let go from inside onDied: the callback frees the cookie.
        bool orphaned = false;
    };

    static void onBinderDied(void* cookie) noexcept {
        auto* held = static_cast<Cookie*>(cookie);
        held->firingThread = std::this_thread::get_id();
        held->onDied();
        if (held->orphaned) {
            delete held;
            return;
        }
        held->firingThread = std::thread::id();
    }

    ABinderHost_DeathLink* link_ = nullptr;
    Cookie* cookie_ = nullptr;
};

}  // namespace binder_host
