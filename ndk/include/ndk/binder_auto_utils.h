// Owners of platform handles: one strong binder reference, one status, one parcel, one weak
// binder. Each owner releases what it holds when it is destroyed or given something else.
//
// None of these types is locked: one owner is used by one thread at a time.
#pragma once

#include <ndk/binder_platform.h>

#include <cstddef>

namespace ndk {

// Owns one strong reference to a binder, or nothing.
//
// Copies take a further strong reference (AIBinder_incStrong); releasing goes through `set`,
// which stops the process if the held binder changes while the old one is being released:
// that can only happen when two threads use one owner at once, or when the binder's own
// destruction writes back into the owner that is releasing it.
class SpAIBinder {
public:
    SpAIBinder() = default;
    // Adopts the caller's strong reference; takes none of its own.
    explicit SpAIBinder(AIBinder* adopted) : binder_(adopted) {}
    SpAIBinder(const SpAIBinder& other) { copyFrom(other); }
    SpAIBinder& operator=(const SpAIBinder& other) {
        copyFrom(other);
        return *this;
    }
    ~SpAIBinder() { set(nullptr); }

    // Releases the held binder (if any) and adopts `binder` with the caller's reference.
    void set(AIBinder* binder) {
        AIBinder* old = binder_;
        if (old != nullptr) {
            AIBinder_decStrong(old);
        }
        if (old != binder_) {
            NDK_FATAL(kRaceFile, kRaceLine, "Race detected.");
        }
        binder_ = binder;
    }

    // The held binder; no reference is taken.
    AIBinder* get() const { return binder_; }
    // The slot of the held binder, for operations that store an owned binder into it. The
    // slot must hold null when it is handed out, or the binder it holds leaks.
    AIBinder** getR() { return &binder_; }

    bool operator==(const SpAIBinder& other) const { return binder_ == other.binder_; }
    bool operator!=(const SpAIBinder& other) const { return binder_ != other.binder_; }
    bool operator<(const SpAIBinder& other) const { return binder_ < other.binder_; }
    bool operator<=(const SpAIBinder& other) const { return binder_ <= other.binder_; }
    bool operator>(const SpAIBinder& other) const { return binder_ > other.binder_; }
    bool operator>=(const SpAIBinder& other) const { return binder_ >= other.binder_; }

private:
    static constexpr const char* kRaceFile =
        "frameworks/native/libs/binder/ndk/include_cpp/android/binder_auto_utils";
    static constexpr int kRaceLine = 93;

    // Copying onto itself changes nothing; otherwise the source's binder gains one reference
    // (the runtime ignores null) which this owner then adopts.
    void copyFrom(const SpAIBinder& other) {
        if (this == &other) {
            return;
        }
        AIBinder_incStrong(other.binder_);
        set(other.binder_);
    }

    AIBinder* binder_ = nullptr;
};

namespace impl {

// Owns one platform handle released with `Delete`. Moves, never copies. The delete function
// is called on every release, also when the held handle is null.
template <typename T, void (*Delete)(T*)>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(T* adopted) : handle_(adopted) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        // Taking the source's handle out first makes a move onto itself harmless.
        set(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { Delete(handle_); }

    // Deletes the held handle (also when null), then holds `handle`.
    void set(T* handle = nullptr) {
        Delete(handle_);
        handle_ = handle;
    }

    // The held handle; ownership is kept.
    T* get() const { return handle_; }
    // The slot of the held handle, for operations that store an owned handle into it. The
    // slot must hold null when it is handed out, or the handle it holds leaks.
    T** getR() { return &handle_; }
    // Gives up ownership: returns the held handle and holds null.
    T* release() {
        T* handle = handle_;
        handle_ = nullptr;
        return handle;
    }

private:
    T* handle_ = nullptr;
};

}  // namespace impl

// Owns one status: the result of every interface operation.
class UniqueAStatus : public impl::UniqueHandle<AStatus, AStatus_delete> {
public:
    using impl::UniqueHandle<AStatus, AStatus_delete>::UniqueHandle;

    // An empty owner holds no status and so is not OK.
    bool isOk() const { return get() != nullptr && AStatus_isOk(get()); }
    // The status code; STATUS_UNKNOWN_ERROR for an empty owner.
    binder_status_t getStatus() const {
        return get() != nullptr ? AStatus_getStatus(get()) : STATUS_UNKNOWN_ERROR;
    }

    static UniqueAStatus ok() { return UniqueAStatus(AStatus_newOk()); }
    static UniqueAStatus fromStatus(binder_status_t status) {
        return UniqueAStatus(AStatus_fromStatus(status));
    }
};

// Owns one parcel: a transaction's request or reply.
class UniqueAParcel : public impl::UniqueHandle<AParcel, AParcel_delete> {
public:
    using impl::UniqueHandle<AParcel, AParcel_delete>::UniqueHandle;
};

// Owns one weak binder.
class UniqueAIBinderWeak : public impl::UniqueHandle<AIBinder_Weak, AIBinder_Weak_delete> {
public:
    using impl::UniqueHandle<AIBinder_Weak, AIBinder_Weak_delete>::UniqueHandle;
};

}  // namespace ndk
