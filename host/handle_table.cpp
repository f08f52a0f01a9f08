/*
 * Keeps both sides of a session's binders: exports, the local binders whose handles were sent, and
 * imports, the proxies for the peer's handles. flatten() turns the binders of an outgoing parcel
 * into wire words and counts each sending; unflatten() does the reverse for an incoming frame. An
 * export lives until release() has taken back all its sendings and dropReleased() finds no call
 * from before the release still waiting, or until close(). One mutex guards the tables.
 */
#include "handle_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "parcel.h"
#include "remote_binder.h"

namespace binder_host {

uint32_t HandleTable::exportBinder(AIBinder* binder) {
    std::lock_guard<BriefMutex> lock(mutex_);
    if (closed_) return 0;
    auto found = exportHandles_.find(binder);
    if (found != exportHandles_.end()) {
        // sent counts how often the handle went out, to be matched by releases. A handle at 0 that
        // is not yet dropped is revived here, as dropReleased() passes over it once sent is not 0.
        ++exports_[found->second].sent;
        return found->second;
    }
    uint32_t handle = nextHandle_++;
    while (handle == 0 || exports_.count(handle) != 0) handle = nextHandle_++;
    try {
        exports_.emplace(handle, Export{StrongRef::share(binder), 1, 0});
    } catch (const std::bad_alloc&) {
        return 0;
    }
    try {
        exportHandles_.emplace(binder, handle);
    } catch (const std::bad_alloc&) {
        exports_.erase(handle);  // its reference goes at once: a caller of ours still holds one
        return 0;
    }
    return handle;
}

binder_status_t HandleTable::flatten(const Session* owner, AParcel* parcel,
                                     std::vector<uint32_t>* offsets) {
    offsets->clear();
    const std::vector<ParcelObject>& objects = parcel->objects();
    if (objects.empty()) return STATUS_OK;
    // The one home of the rule: a remote binder travels only on its own session.
    for (const ParcelObject& object : objects) {
        // All objects are tested before the first is exported, so a refusal leaves the counts and
        // the parcel untouched.
        if (object.binder->isRemote() && object.binder->sessionPointer() != owner) {
            return STATUS_INVALID_OPERATION;
        }
    }
    try {
        // Reserved up front so that push_back below cannot throw after a handle was counted as
        // sent.
        offsets->reserve(objects.size());
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    for (const ParcelObject& object : objects) {
        FlatBinder flat;
        if (object.binder->isRemote()) {
            flat = FlatBinder{kBinderReceiverObject, static_cast<RemoteBinder*>(object.binder)->handle()};
        } else {
            uint32_t handle = exportBinder(object.binder);
            if (handle == 0) return closed() ? STATUS_DEAD_OBJECT : STATUS_NO_MEMORY;
            flat = FlatBinder{kBinderSenderObject, handle};
        }
        std::memcpy(parcel->mutableData() + object.offset, &flat, sizeof(flat));
        offsets->push_back(object.offset);
    }
    return STATUS_OK;
}

StrongRef HandleTable::exported(uint32_t handle, uint64_t* dropsSeen) {
    std::lock_guard<BriefMutex> lock(mutex_);
    // Read under the lock that is held when drops_ is raised, so count and lookup belong to the
    // same moment; a different count later means exports may have gone since.
    if (dropsSeen != nullptr) *dropsSeen = drops_.load(std::memory_order_relaxed);
    auto found = exports_.find(handle);
    if (found == exports_.end()) return StrongRef();
    return StrongRef::share(found->second.binder.get());
}

bool HandleTable::release(uint32_t handle, uint32_t count, uint64_t lastCallSequence) {
    std::lock_guard<BriefMutex> lock(mutex_);
    auto found = exports_.find(handle);
    // Releasing more than was sent changes nothing and returns false: with sent at 3, a release of
    // 2 leaves 1, and another 2 is refused.
    if (found == exports_.end() || found->second.sent < count) return false;
    found->second.sent -= count;
    if (found->second.sent == 0) {
        found->second.releasedAfter = lastCallSequence;
        try {
            released_.push_back(handle);
            anyReleased_.store(true, std::memory_order_release);
        } catch (const std::bad_alloc&) {
            // Kept as if sent: the export then lives until the session ends.
            found->second.sent = count;
        }
    }
    return true;
}

bool HandleTable::hasReleased() const { return anyReleased_.load(std::memory_order_acquire); }

void HandleTable::dropReleased(uint64_t oldestWaitingCall, std::vector<StrongRef>* dropped) {
    std::lock_guard<BriefMutex> lock(mutex_);
    // Compacts released_ in place; kept never runs ahead of the entry being read. A handle sent
    // and released again between two passes is listed twice: once the first entry drops the
    // export, the second finds none.
    auto kept = released_.begin();
    for (uint32_t handle : released_) {
        auto found = exports_.find(handle);
        // Gone already, or sent again meanwhile: the export lives on.
        if (found == exports_.end() || found->second.sent != 0) continue;
        // An export released after call 7 stays while call 5 waits, and goes once the oldest
        // waiting call is 8.
        if (found->second.releasedAfter >= oldestWaitingCall) {
            *kept++ = handle;  // a call made before the release still waits
            continue;
        }
        try {
            dropped->push_back(std::move(found->second.binder));
        } catch (const std::bad_alloc&) {
            *kept++ = handle;  // tried again at the next reply
            continue;
        }
        exportHandles_.erase(dropped->back().get());
        exports_.erase(found);
        drops_.fetch_add(1, std::memory_order_release);
    }
    released_.erase(kept, released_.end());
    anyReleased_.store(!released_.empty(), std::memory_order_release);
}

RemoteBinder* HandleTable::importLocked(const std::shared_ptr<Session>& owner, uint32_t handle) {
    auto found = imports_.find(handle);
    RemoteBinder* remote = nullptr;
    if (found != imports_.end() && found->second->tryIncStrong()) {
        remote = found->second;
    } else {
        // None yet, or the one there is going away (it still releases its own count). The slot
        // comes first: a new binder must never be dropped under this lock.
        RemoteBinder** slot = nullptr;
        try {
            slot = &imports_[handle];
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        remote = new (std::nothrow) RemoteBinder(owner, handle);
        if (remote == nullptr) {
            // operator[] leaves a null entry where there was none, and the next lookup would call
            // through it. The entry of a proxy that is going away is left for its own
            // dropImport().
            if (*slot == nullptr) imports_.erase(handle);
            return nullptr;
        }
        *slot = remote;
    }
    ++remote->received_;
    return remote;
}

// The frame must have passed decodeFrame(): the offsets are written through here without a bounds
// check.
binder_status_t HandleTable::unflatten(const std::shared_ptr<Session>& owner,
                                       const DecodedFrame& frame, AParcel* parcel) {
    if (parcel->assign(frame.data, frame.header.dataBytes) != STATUS_OK) return STATUS_NO_MEMORY;
    if (frame.header.objectCount == 0) return STATUS_OK;
    std::lock_guard<BriefMutex> lock(mutex_);
    for (size_t i = 0; i < frame.header.objectCount; ++i) {
        uint32_t offset = frame.objectOffset(i);
        FlatBinder flat = frame.object(i);
        AIBinder* binder = nullptr;
        if (flat.kind == kBinderSenderObject) {
            binder = importLocked(owner, flat.handle);
            if (binder == nullptr) return STATUS_NO_MEMORY;
        } else {
            auto found = exports_.find(flat.handle);
            // A handle of ours that the peer was never given.
            if (found == exports_.end()) return STATUS_BAD_VALUE;
            binder = found->second.binder.get();
            binder->incStrong();
        }
        FlatBinder local{kBinderInProcess, 0};
        std::memcpy(parcel->mutableData() + offset, &local, sizeof(local));
        parcel->adoptObject(offset, binder);
    }
    return STATUS_OK;
}

RemoteBinder* HandleTable::importRoot(const std::shared_ptr<Session>& owner, uint32_t handle) {
    std::lock_guard<BriefMutex> lock(mutex_);
    return importLocked(owner, handle);
}

uint64_t HandleTable::dropImport(RemoteBinder* binder) {
    std::lock_guard<BriefMutex> lock(mutex_);
    auto found = imports_.find(binder->handle());
    // A proxy going away may find its slot already taken by a newer one for the same handle, so
    // only its own entry is erased.
    if (found != imports_.end() && found->second == binder) imports_.erase(found);
    // received_ is how many times this handle was imported, raised under the same lock; after
    // close() the answer is 0.
    return closed_ ? 0 : binder->received_;
}

bool HandleTable::empty() const {
    std::lock_guard<BriefMutex> lock(mutex_);
    return exports_.empty() && imports_.empty();
}

bool HandleTable::closed() const {
    std::lock_guard<BriefMutex> lock(mutex_);
    return closed_;
}

void HandleTable::close(const std::function<void()>& beforeDrop) {
    std::unordered_map<uint32_t, Export> taken;
    {
        std::lock_guard<BriefMutex> lock(mutex_);
        // Set in the same locked step that empties the exports, so a concurrent exportBinder()
        // either lands in taken or returns 0. imports_ is left alone, since proxies take
        // themselves out through dropImport().
        closed_ = true;
        taken.swap(exports_);
        exportHandles_.clear();
        released_.clear();
        anyReleased_.store(false, std::memory_order_release);
        drops_.fetch_add(1, std::memory_order_release);
    }
    // Runs without the lock, with the table already closed but the taken binders still referenced.
    if (beforeDrop) beforeDrop();
    // The references go here, outside the lock: a binder's onDestroy may call back in.
}

}  // namespace binder_host
