// The binders of one session on the wire: the local binders this side offers (exports, by
// handles it chooses) and the peer's binders it holds (imports, by the peer's handles).
//
// Ownership: an export holds one strong reference to its local binder until the peer has
// released every time its handle was sent, and no reply to a call made before that release
// can still name it. An import is a RemoteBinder the table knows without a reference. No
// reference is ever dropped under the table's lock: what must go is handed out as StrongRefs.
// Threads: every method may be called from any thread; the table has its own lock, taken
// after the session's when both are held, and calls nothing outside while holding it.
// Peer death: close() drops every export (the peer's references go with it) and makes later
// exports fail; imports stay valid objects whose calls fail.
#pragma once

#include <ndk/binder_platform.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "brief_mutex.h"
#include "frame_codec.h"
#include "owners.h"

namespace binder_host {

class RemoteBinder;
class Session;

class HandleTable {
public:
    // ---- Exports ----
    // The handle of a local binder, exporting it on first use; counts one more send. 0 once
    // the table is closed.
    uint32_t exportBinder(AIBinder* binder);
    // Turns the parcel's binders into wire handles in place and lists their offsets. A remote
    // binder of another session than `owner` is STATUS_INVALID_OPERATION, and nothing is
    // exported; STATUS_DEAD_OBJECT once closed.
    binder_status_t flatten(const Session* owner, AParcel* parcel, std::vector<uint32_t>* offsets);
    // A new strong reference to the local binder exported as `handle`, or none; with
    // *dropsSeen set to drops() as it was then.
    StrongRef exported(uint32_t handle, uint64_t* dropsSeen = nullptr);
    // How many times exports were dropped (dropReleased, close): a reference from exported()
    // may be kept for later lookups only while this has not changed since, and only where
    // the drop that changes it lets it go (Session::forgetTargets).
    uint64_t drops() const { return drops_.load(std::memory_order_acquire); }
    // The peer released `count` sends of `handle`; false if it never had them. An export whose
    // count reaches 0 waits in the released list: a reply to a call registered up to
    // `lastCallSequence` may still name it on another connection.
    bool release(uint32_t handle, uint32_t count, uint64_t lastCallSequence);
    // Without taking the lock: it is asked on every reply.
    bool hasReleased() const;
    // Drops the released exports that no waiting call can race any more: every call still
    // waiting was registered after `oldestWaitingCall` - 1.
    void dropReleased(uint64_t oldestWaitingCall, std::vector<StrongRef>* dropped);

    // ---- Imports ----
    // Fills `parcel` from received data, resolving handles: the peer's binders (a RemoteBinder
    // of `owner` per handle, made on first sight) and our own exports (STATUS_BAD_VALUE for a
    // handle the peer was never given). `owner` may be null for a frame without objects.
    binder_status_t unflatten(const std::shared_ptr<Session>& owner, const DecodedFrame& frame,
                              AParcel* parcel);
    // The peer's root from its hello, as one strong reference; null when memory runs out.
    RemoteBinder* importRoot(const std::shared_ptr<Session>& owner, uint32_t handle);
    // The last strong reference to an import went: the references to release to the peer
    // (0 once the table is closed).
    uint64_t dropImport(RemoteBinder* binder);

    // Nothing exported and nothing imported.
    bool empty() const;
    bool closed() const;
    // For tests and fuzzers: the exports and imports held now.
    size_t exportCount() const {
        std::lock_guard<BriefMutex> lock(mutex_);
        return exports_.size();
    }
    size_t importCount() const {
        std::lock_guard<BriefMutex> lock(mutex_);
        return imports_.size();
    }
    // The session has ended: every export's reference goes (call it without other locks held:
    // a binder's onDestroy may run), and later exports fail. `beforeDrop` runs once the lock
    // is let go, while the references are still held.
    void close(const std::function<void()>& beforeDrop = {});

private:
    struct Export {
        StrongRef binder;
        uint64_t sent;  // times the handle was sent, minus what the peer released
        // When `sent` last reached 0: the sequence of the last call registered then.
        uint64_t releasedAfter;
    };

    // Lock held. The import for a handle, taking a strong reference, or a new one.
    RemoteBinder* importLocked(const std::shared_ptr<Session>& owner, uint32_t handle);

    mutable BriefMutex mutex_;  // taken by every request of the session: tried briefly before sleeping
    bool closed_ = false;
    std::unordered_map<uint32_t, Export> exports_;
    std::unordered_map<const AIBinder*, uint32_t> exportHandles_;
    uint32_t nextHandle_ = 1;
    std::vector<uint32_t> released_;
    // Whether released_ holds anything: read on every reply, without the lock.
    std::atomic<bool> anyReleased_{false};
    std::atomic<uint64_t> drops_{0};  // changed with the lock held
    std::unordered_map<uint32_t, RemoteBinder*> imports_;
};

}  // namespace binder_host
