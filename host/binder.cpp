/*
 * Implements the C entry points for binder objects, their classes, weak handles and statuses,
 * along with the path of a call that stays in this process. AIBinder_prepareTransaction starts a
 * request with the descriptor of the binder's class, and AIBinder_transact takes that request over
 * and dispatches on the kind of binder. For a local binder, LocalBinder::transact checks the
 * descriptor and runs the class's callback before it returns. Two counts govern a binder's life:
 * the end of the strong one runs onDestroy, the end of the weak one frees the memory.
 */
#include "binder.h"

#include "call_scope.h"
#include "owners.h"
#include "parcel.h"

#include <binder_host/binder_host.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace binder_host {

namespace {

// Every class ever defined. Classes are handed out as raw pointers that stay valid until the
// process ends, so the registry is never destroyed (nor are its classes).
struct ClassRegistry {
    std::mutex mutex;
    std::vector<std::unique_ptr<AIBinder_Class>> classes;
};

// The fork handlers take no arguments, so they reach the registry through this. It is set before
// they are registered and never changes afterwards.
ClassRegistry* gRegistry = nullptr;

// Around fork() the forking thread holds the lock, so that the child's copy is not held by a
// thread that does not exist there.
void lockRegistryForFork() { gRegistry->mutex.lock(); }
void unlockRegistryAfterFork() { gRegistry->mutex.unlock(); }

// The static's initialiser runs once even when threads race to get here, so the fork handlers are
// registered only once.
ClassRegistry& classRegistry() {
    static ClassRegistry* registry = [] {
        gRegistry = new ClassRegistry();
        pthread_atfork(lockRegistryForFork, unlockRegistryAfterFork, unlockRegistryAfterFork);
        return gRegistry;
    }();
    return *registry;
}

}  // namespace

// ---- LocalBinder ------------------------------------------------------------------------------

bool LocalBinder::tokenMatches(const AParcel* request) const {
    const std::string& descriptor = getClass()->descriptor();
    // Whoever filled the request left its position where writing stopped, so it is rewound to
    // reach the token.
    request->setPosition(0);
    const char* token = nullptr;
    int32_t length = 0;
    // The order matters: the length is compared before the bytes, so memcmp never runs past the
    // token. A negative length becomes a huge size_t and matches no descriptor.
    return request->readStringView(&token, &length) == STATUS_OK &&
           descriptor.size() == static_cast<size_t>(length) &&
           std::memcmp(descriptor.data(), token, descriptor.size()) == 0;
}

binder_status_t LocalBinder::call(transaction_code_t code, const AParcel* request, AParcel* reply) {
    return getClass()->onTransact_(this, code, request, reply);
}

// A local binder keeps the class it was made with, so this only compares pointers: another class
// defined with the same descriptor is refused.
bool LocalBinder::associateClass(const AIBinder_Class* clazz) { return clazz == getClass(); }

binder_status_t LocalBinder::transact(transaction_code_t code, AParcel* request, AParcel** reply,
                                      binder_flags_t flags) {
    // Both directions run here, on the calling thread. A oneway call still hands the callback a
    // reply parcel (the callback cannot tell), which is then dropped.
    OwnedParcel in(request);
    OwnedParcel out = OwnedParcel::make();
    if (!out) return STATUS_NO_MEMORY;
    // This is the answer when the token does not match. The callback is then not run, and a
    // two-way caller gets an empty reply.
    binder_status_t status = STATUS_BAD_TYPE;
    if (tokenMatches(in.get())) {
        // The caller is this process; its ids are looked up only if asked for.
        CallScope scope(nullptr, nullptr, 0, CallScope::kThisUid, CallScope::kThisPid);
        // The scope covers just the callback. Even when this call is made from inside an incoming
        // remote transaction, the callback sees this process as its caller, and the outer identity
        // is back once the block ends.
        status = call(code, in.get(), out.get());
    }
    in.reset();
    // A two-way caller gets the reply even when the status is an error, so it has a parcel to
    // release in both cases. Rewinding lets it read from the start.
    if ((flags & FLAG_ONEWAY) == 0) {
        out->setPosition(0);
        *reply = out.release();
    }
    return status;
}

binder_status_t LocalBinder::dump(int fd, const char** args, uint32_t numArgs) {
    AIBinder_onDump onDump = getClass()->onDump_.load(std::memory_order_acquire);
    // A class without a dump callback counts as a success that writes nothing.
    if (onDump == nullptr) return STATUS_OK;
    return onDump(this, fd, args, numArgs);
}

void LocalBinder::onLastStrongReference() { getClass()->onDestroy_(userData_); }

}  // namespace binder_host

// ---- AIBinder ---------------------------------------------------------------------------------

bool AIBinder::tryIncStrong() {
    int32_t count = strong_.load(std::memory_order_relaxed);
    // A failed exchange reloads `count`, so each retry tests the current value. If it was 1 and
    // another thread drops it to 0 first, the exchange fails, the loop ends and the result is
    // false.
    while (count > 0) {
        if (strong_.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void AIBinder::decStrong() {
    // fetch_sub returns the value before the subtraction, so 1 means this was the last reference.
    // The acquire-release order makes what other threads did before dropping theirs visible to
    // onDestroy.
    if (strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        onLastStrongReference();
        // Gives back the weak reference that the strong ones shared. It must come last, since it
        // may delete this object.
        decWeak();
    }
}

void AIBinder::decWeak() {
    // With one strong reference and one weak handle the count is 2: the last decStrong brings it
    // to 1, and deleting the handle brings it to 0 and frees the object.
    if (weak_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// ---- Platform operations ----------------------------------------------------------------------

using binder_host::LocalBinder;

extern "C" {

// Existing descriptors are not searched: defining the same one twice gives two distinct classes. A
// null argument gives null.
AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact) {
    if (interfaceDescriptor == nullptr || onCreate == nullptr || onDestroy == nullptr ||
        onTransact == nullptr) {
        return nullptr;
    }
    binder_host::ClassRegistry& registry = binder_host::classRegistry();
    try {
        auto clazz = std::make_unique<AIBinder_Class>(interfaceDescriptor, onCreate, onDestroy,
                                                      onTransact);
        // Taken before the move below, which leaves `clazz` empty.
        AIBinder_Class* raw = clazz.get();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.classes.push_back(std::move(clazz));
        return raw;
    } catch (const std::bad_alloc&) {
        // The exception must not reach C callers. If push_back was what failed, `clazz` still
        // owned the class and has freed it.
        return nullptr;
    }
}

void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump) {
    // Storing null turns dumping off again. The release order pairs with the acquire load in
    // LocalBinder::dump.
    if (clazz != nullptr) clazz->onDump_.store(onDump, std::memory_order_release);
}

void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand) {
    if (clazz != nullptr) {
        clazz->handleShellCommand_.store(handleShellCommand, std::memory_order_release);
    }
}

const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) {
    // The string stays valid until the process ends, because the descriptor is const and its class
    // is never freed.
    return clazz == nullptr ? nullptr : clazz->descriptor().c_str();
}

AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
    if (clazz == nullptr) return nullptr;
    auto* binder = new (std::nothrow) LocalBinder(clazz);
    if (binder == nullptr) return nullptr;
    // onCreate runs only once the object exists, so a failed allocation leaves no user data
    // behind. The new binder's strong count of 1 belongs to the caller.
    binder->setUserData(clazz->onCreate_(args));
    return binder;
}

void AIBinder_markVintfStability(AIBinder* binder) {
    if (binder != nullptr && !binder->isRemote()) static_cast<LocalBinder*>(binder)->markVintfStable();
}

void* AIBinder_getUserData(AIBinder* binder) {
    // isRemote() guards the cast below, which is valid only for a LocalBinder. A null result can
    // also mean that onCreate returned null.
    if (binder == nullptr || binder->isRemote()) return nullptr;
    return static_cast<LocalBinder*>(binder)->userData();
}

const AIBinder_Class* AIBinder_getClass(AIBinder* binder) {
    return binder == nullptr ? nullptr : binder->getClass();
}

bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
    if (binder == nullptr || clazz == nullptr) return false;
    return binder->associateClass(clazz);
}

bool AIBinder_isRemote(const AIBinder* binder) { return binder != nullptr && binder->isRemote(); }

// The caller must already hold a strong reference, as the count is raised without a check. From a
// weak handle, use AIBinder_Weak_promote, which refuses a count of 0.
void AIBinder_incStrong(AIBinder* binder) {
    if (binder != nullptr) binder->incStrong();
}

void AIBinder_decStrong(AIBinder* binder) {
    if (binder != nullptr) binder->decStrong();
}

binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
    // Null `args` is accepted only together with a count of 0.
    if (binder == nullptr || fd < 0 || (args == nullptr && numArgs > 0)) return STATUS_BAD_VALUE;
    for (uint32_t i = 0; i < numArgs; ++i) {
        if (args[i] == nullptr) return STATUS_BAD_VALUE;
    }
    return binder->dump(fd, args, numArgs);
}

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    auto* weak = new (std::nothrow) AIBinder_Weak{binder};
    // Counted only once the handle exists, so a failed allocation leaves the count as it was.
    if (weak != nullptr) binder->incWeak();
    return weak;
}

AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder) {
    if (weakBinder == nullptr) return nullptr;
    // Reading the binder is valid even after its onDestroy, since the handle keeps the memory. On
    // success the caller owes an AIBinder_decStrong.
    return weakBinder->binder->tryIncStrong() ? weakBinder->binder : nullptr;
}

void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) {
    if (weakBinder == nullptr) return;
    weakBinder->binder->decWeak();
    delete weakBinder;
}

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
    if (binder == nullptr || in == nullptr) return STATUS_BAD_VALUE;
    const AIBinder_Class* clazz = binder->getClass();
    // A remote binder has a class only once associateClass has accepted one.
    if (clazz == nullptr) return STATUS_INVALID_OPERATION;
    binder_host::OwnedParcel parcel = binder_host::OwnedParcel::make();
    if (!parcel) return STATUS_NO_MEMORY;
    const std::string& token = clazz->descriptor();
    // LocalBinder::tokenMatches expects this string at the very head, so arguments must be written
    // after it.
    binder_status_t status = parcel->writeString(token.data(), static_cast<int32_t>(token.size()));
    if (status != STATUS_OK) return status;
    *in = parcel.release();
    return STATUS_OK;
}

binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags) {
    // Both checks come before the request is taken: when they fail, `*in` is untouched and still
    // the caller's.
    if (binder == nullptr || in == nullptr || *in == nullptr) return STATUS_BAD_VALUE;
    if ((flags & FLAG_ONEWAY) == 0 && out == nullptr) return STATUS_BAD_VALUE;
    // The request is the runtime's from here on, whatever the outcome.
    AParcel* request = *in;
    *in = nullptr;
    // Only a oneway call can get here with a null `out`; this gives transact a valid place to
    // point at.
    AParcel* ignored = nullptr;
    return binder->transact(code, request, out != nullptr ? out : &ignored, flags);
}

namespace {

// An AStatus holds only its code and never changes, so the codes in use all the time are shared
// constants: making one and deleting it costs no allocation. Any other code gets its own.
AStatus gSharedStatuses[] = {
        {STATUS_OK, true},                {STATUS_UNKNOWN_ERROR, true},       {STATUS_NO_MEMORY, true},
        {STATUS_INVALID_OPERATION, true}, {STATUS_BAD_VALUE, true},           {STATUS_BAD_TYPE, true},
        {STATUS_NAME_NOT_FOUND, true},    {STATUS_PERMISSION_DENIED, true},   {STATUS_NO_INIT, true},
        {STATUS_ALREADY_EXISTS, true},    {STATUS_DEAD_OBJECT, true},         {STATUS_FAILED_TRANSACTION, true},
        {STATUS_BAD_INDEX, true},         {STATUS_NOT_ENOUGH_DATA, true},     {STATUS_WOULD_BLOCK, true},
        {STATUS_TIMED_OUT, true},         {STATUS_UNKNOWN_TRANSACTION, true}, {STATUS_FDS_NOT_ALLOWED, true},
        {STATUS_UNEXPECTED_NULL, true},
};

}  // namespace

// Relies on STATUS_OK staying the first entry of the table.
AStatus* AStatus_newOk(void) { return &gSharedStatuses[0]; }

AStatus* AStatus_fromStatus(binder_status_t status) {
    for (AStatus& shared : gSharedStatuses) {
        if (shared.status == status) return &shared;
    }
    // `shared` stays false, so AStatus_delete frees this one. If the allocation fails the result
    // is null, which AStatus_isOk reports as not ok and AStatus_getStatus as STATUS_BAD_VALUE.
    return new (std::nothrow) AStatus{status};
}

bool AStatus_isOk(const AStatus* status) { return status != nullptr && status->status == STATUS_OK; }

binder_status_t AStatus_getStatus(const AStatus* status) {
    return status == nullptr ? STATUS_BAD_VALUE : status->status;
}

void AStatus_delete(AStatus* status) {
    // The shared constants have static storage and must not reach delete.
    if (status != nullptr && !status->shared) delete status;
}

const char* ABinderHost_statusName(binder_status_t status) {
    switch (status) {
        case STATUS_OK: return "STATUS_OK";
        case STATUS_UNKNOWN_ERROR: return "STATUS_UNKNOWN_ERROR";
        case STATUS_NO_MEMORY: return "STATUS_NO_MEMORY";
        case STATUS_INVALID_OPERATION: return "STATUS_INVALID_OPERATION";
        case STATUS_BAD_VALUE: return "STATUS_BAD_VALUE";
        case STATUS_BAD_TYPE: return "STATUS_BAD_TYPE";
        case STATUS_NAME_NOT_FOUND: return "STATUS_NAME_NOT_FOUND";
        case STATUS_PERMISSION_DENIED: return "STATUS_PERMISSION_DENIED";
        case STATUS_NO_INIT: return "STATUS_NO_INIT";
        case STATUS_ALREADY_EXISTS: return "STATUS_ALREADY_EXISTS";
        case STATUS_DEAD_OBJECT: return "STATUS_DEAD_OBJECT";
        case STATUS_FAILED_TRANSACTION: return "STATUS_FAILED_TRANSACTION";
        case STATUS_BAD_INDEX: return "STATUS_BAD_INDEX";
        case STATUS_NOT_ENOUGH_DATA: return "STATUS_NOT_ENOUGH_DATA";
        case STATUS_WOULD_BLOCK: return "STATUS_WOULD_BLOCK";
        case STATUS_TIMED_OUT: return "STATUS_TIMED_OUT";
        case STATUS_UNKNOWN_TRANSACTION: return "STATUS_UNKNOWN_TRANSACTION";
        case STATUS_FDS_NOT_ALLOWED: return "STATUS_FDS_NOT_ALLOWED";
        case STATUS_UNEXPECTED_NULL: return "STATUS_UNEXPECTED_NULL";
        // Null tells the caller that the code has no name here.
        default: return nullptr;
    }
}

void ABinderHost_fatal(const char* file, int line, const char* message) {
    std::fprintf(stderr, "%s:%d: %s\n", file != nullptr ? file : "?", line,
                 message != nullptr ? message : "");
    // abort() need not flush streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

}  // extern "C"
