// Owner types for what the runtime holds: a file descriptor, a parcel and a strong reference.
//
// Ownership: each owns exactly one resource and releases it when destroyed; they move and
// never copy, so no path of the runtime frees anything by hand. release() hands the resource
// on to a caller that takes it over.
// Threads: an owner is used by one thread at a time, like the resource it holds.
// Peer death: none of them cares; a strong reference to a dead session's binder stays valid.
#pragma once

#include <unistd.h>

#include <utility>

#include "binder.h"
#include "parcel.h"

namespace binder_host {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

class OwnedParcel {
public:
    OwnedParcel() = default;
    explicit OwnedParcel(AParcel* parcel) : parcel_(parcel) {}
    OwnedParcel(OwnedParcel&& other) noexcept : parcel_(other.release()) {}
    OwnedParcel& operator=(OwnedParcel&& other) noexcept {
        reset(other.release());
        return *this;
    }
    OwnedParcel(const OwnedParcel&) = delete;
    OwnedParcel& operator=(const OwnedParcel&) = delete;
    ~OwnedParcel() { reset(); }

    // A parcel from the per-thread cache; empty when memory runs out.
    static OwnedParcel make() { return OwnedParcel(newParcel()); }

    AParcel* get() const { return parcel_; }
    AParcel* operator->() const { return parcel_; }
    explicit operator bool() const { return parcel_ != nullptr; }
    // Data bytes, 0 for none.
    size_t size() const { return parcel_ != nullptr ? parcel_->size() : 0; }
    AParcel* release() { return std::exchange(parcel_, nullptr); }
    void reset(AParcel* parcel = nullptr) {
        if (parcel_ != nullptr) deleteParcel(parcel_);
        parcel_ = parcel;
    }

private:
    AParcel* parcel_ = nullptr;
};

class StrongRef {
public:
    StrongRef() = default;
    StrongRef(StrongRef&& other) noexcept : binder_(other.release()) {}
    StrongRef& operator=(StrongRef&& other) noexcept {
        reset(other.release());
        return *this;
    }
    StrongRef(const StrongRef&) = delete;
    StrongRef& operator=(const StrongRef&) = delete;
    ~StrongRef() { reset(); }

    // Takes over a reference the caller holds.
    static StrongRef adopt(AIBinder* binder) { return StrongRef(binder); }
    // Takes a reference of its own.
    static StrongRef share(AIBinder* binder) {
        if (binder != nullptr) binder->incStrong();
        return StrongRef(binder);
    }

    AIBinder* get() const { return binder_; }
    explicit operator bool() const { return binder_ != nullptr; }
    AIBinder* release() { return std::exchange(binder_, nullptr); }
    void reset(AIBinder* binder = nullptr) {
        if (binder_ != nullptr) binder_->decStrong();
        binder_ = binder;
    }

private:
    explicit StrongRef(AIBinder* binder) : binder_(binder) {}
    AIBinder* binder_ = nullptr;
};

}  // namespace binder_host
