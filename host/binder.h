// Binder objects, binder classes, weak binders, statuses and the calling context.
//
// Ownership: an AIBinder counts strong and weak references. The last strong reference destroys
// the object's meaning (a local binder calls its class's onDestroy; a remote binder tells the
// owning process); the memory goes with the last weak reference, which the strong references
// hold one of together. A strong count that has reached 0 never rises again, so a weak binder
// can never bring a destroyed binder back.
// Classes are never freed: they live in a process-wide registry until the process ends.
// Threads: every operation here may be called from any thread.
// Peer death: a remote binder (session.h) outlives its session as an object; its calls then
// fail with STATUS_DEAD_OBJECT.
#pragma once

#include <ndk/binder_platform.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace binder_host {
class Session;
}  // namespace binder_host

struct AIBinder_Class final {
public:
    AIBinder_Class(std::string descriptor, AIBinder_Class_onCreate onCreate,
                   AIBinder_Class_onDestroy onDestroy, AIBinder_Class_onTransact onTransact)
        : descriptor_(std::move(descriptor)),
          onCreate_(onCreate),
          onDestroy_(onDestroy),
          onTransact_(onTransact) {}

    const std::string& descriptor() const { return descriptor_; }

    const std::string descriptor_;
    const AIBinder_Class_onCreate onCreate_;
    const AIBinder_Class_onDestroy onDestroy_;
    const AIBinder_Class_onTransact onTransact_;
    std::atomic<AIBinder_onDump> onDump_{nullptr};
    std::atomic<AIBinder_handleShellCommand> handleShellCommand_{nullptr};
};

struct AIBinder {
public:
    AIBinder(const AIBinder_Class* clazz, bool remote) : class_(clazz), remote_(remote) {}
    virtual ~AIBinder() = default;
    AIBinder(const AIBinder&) = delete;
    AIBinder& operator=(const AIBinder&) = delete;

    void incStrong() { strong_.fetch_add(1, std::memory_order_relaxed); }
    // Takes a strong reference only while one still exists.
    bool tryIncStrong();
    void decStrong();
    void incWeak() { weak_.fetch_add(1, std::memory_order_relaxed); }
    void decWeak();
    // The strong count now; for tests and diagnostics only, since it may change at once.
    int32_t strongCount() const { return strong_.load(std::memory_order_relaxed); }

    bool isRemote() const { return remote_; }
    const AIBinder_Class* getClass() const { return class_.load(std::memory_order_acquire); }

    virtual bool associateClass(const AIBinder_Class* clazz) = 0;
    // Runs a transaction, taking the request. For a two-way call *reply receives the reply
    // when the transaction was delivered.
    virtual binder_status_t transact(transaction_code_t code, AParcel* request, AParcel** reply,
                                     binder_flags_t flags) = 0;
    virtual binder_status_t dump(int fd, const char** args, uint32_t numArgs) = 0;
    // The session a remote binder belongs to; null for a local one.
    virtual std::shared_ptr<binder_host::Session> session() const { return nullptr; }
    virtual binder_host::Session* sessionPointer() const { return nullptr; }

protected:
    // Called once, when the strong count reaches 0; the memory is still valid.
    virtual void onLastStrongReference() = 0;

    std::atomic<const AIBinder_Class*> class_;

private:
    std::atomic<int32_t> strong_{1};
    // Weak handles, plus one held by all strong references together.
    std::atomic<int32_t> weak_{1};
    const bool remote_;
};

struct AIBinder_Weak final {
    AIBinder* binder;  // one weak reference
};

struct AStatus final {
    binder_status_t status;
    bool shared = false;  // one of the runtime's constants, never freed
};

namespace binder_host {

// A binder that lives in this process: its class's callbacks and the user data from onCreate.
class LocalBinder final : public AIBinder {
public:
    LocalBinder(const AIBinder_Class* clazz) : AIBinder(clazz, false) {}

    void setUserData(void* userData) { userData_ = userData; }
    void* userData() const { return userData_; }
    void markVintfStable() { vintfStable_.store(true, std::memory_order_relaxed); }
    bool isVintfStable() const { return vintfStable_.load(std::memory_order_relaxed); }

    // Whether the interface token at the head of `request` names this binder's class; if so
    // the request is left positioned at the first argument.
    bool tokenMatches(const AParcel* request) const;
    // Calls the class's transaction callback; the token has been checked.
    binder_status_t call(transaction_code_t code, const AParcel* request, AParcel* reply);

    // ---- AIBinder ----
    bool associateClass(const AIBinder_Class* clazz) override;
    binder_status_t transact(transaction_code_t code, AParcel* request, AParcel** reply,
                             binder_flags_t flags) override;
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;

protected:
    void onLastStrongReference() override;

private:
    void* userData_ = nullptr;
    std::atomic<bool> vintfStable_{false};
};

}  // namespace binder_host
