// A binder of the peer, named by the peer's handle: what AIBinder calls on a remote object
// turn into.
//
// Ownership: a remote binder holds its session; the session's handle table knows it (without
// a reference) while its strong count lives, and one per handle at a time. When its last
// strong reference goes it tells the session, which releases the peer's references.
// Threads: every operation may be called from any thread.
// Peer death: the object outlives its session; its calls then fail with STATUS_DEAD_OBJECT.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "binder.h"
#include "deadline.h"

namespace binder_host {

class HandleTable;
class Session;

class RemoteBinder final : public AIBinder {
public:
    RemoteBinder(std::shared_ptr<Session> session, uint32_t handle)
        : AIBinder(nullptr, true), session_(std::move(session)), handle_(handle) {}

    uint32_t handle() const { return handle_; }
    // This binder's own call timeout (ms), or kTimeoutUnset.
    int64_t timeoutMs() const { return timeoutMs_.load(std::memory_order_relaxed); }
    void setTimeoutMs(int64_t timeoutMs) { timeoutMs_.store(timeoutMs, std::memory_order_relaxed); }

    // ---- AIBinder ----
    bool associateClass(const AIBinder_Class* clazz) override;
    binder_status_t transact(transaction_code_t code, AParcel* request, AParcel** reply,
                             binder_flags_t flags) override;
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;
    std::shared_ptr<Session> session() const override { return session_; }
    Session* sessionPointer() const override { return session_.get(); }

protected:
    void onLastStrongReference() override;

private:
    friend class HandleTable;

    const std::shared_ptr<Session> session_;
    const uint32_t handle_;
    std::atomic<int64_t> timeoutMs_{kTimeoutUnset};
    uint64_t received_ = 0;  // times the handle arrived for this object; the table's lock guards it
    std::mutex descriptorMutex_;
    bool descriptorKnown_ = false;
    std::string descriptor_;
};

}  // namespace binder_host
