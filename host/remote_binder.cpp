/*
 * Forwards a remote binder's operations to its session, passing itself as the target; only the
 * class check is decided here, against a descriptor queried once and kept.
 */
#include "remote_binder.h"

#include "session.h"

namespace binder_host {

bool RemoteBinder::associateClass(const AIBinder_Class* clazz) {
    {
        std::lock_guard<std::mutex> lock(descriptorMutex_);
        // Held across the query, the lock makes concurrent first callers share one answer; a
        // failed query is not remembered, so the next call asks again.
        if (!descriptorKnown_) {
            if (session_->queryDescriptor(this, &descriptor_) != STATUS_OK) return false;
            descriptorKnown_ = true;
        }
        if (descriptor_ != clazz->descriptor()) return false;
    }
    // A failed strong exchange loads the class already set into expected, so the comparison after
    // it never dereferences null.
    const AIBinder_Class* expected = nullptr;
    // The first class stays; another class of the same interface is accepted too.
    return class_.compare_exchange_strong(expected, clazz, std::memory_order_acq_rel) ||
           expected->descriptor() == clazz->descriptor();
}

binder_status_t RemoteBinder::transact(transaction_code_t code, AParcel* request, AParcel** reply,
                                       binder_flags_t flags) {
    return session_->transact(this, code, request, reply, flags);
}

binder_status_t RemoteBinder::dump(int fd, const char** args, uint32_t numArgs) {
    return session_->dump(this, fd, args, numArgs);
}

// session_ is held until destruction, so this works even after the peer died.
void RemoteBinder::onLastStrongReference() { session_->dropImport(this); }

}  // namespace binder_host
