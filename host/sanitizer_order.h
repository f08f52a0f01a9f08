// The order a socket or a shared mapping gives, told to ThreadSanitizer.
//
// ThreadSanitizer learns that a send comes before its receive from the descriptor both use, and
// that a store comes before a load from the address both use. Between the two ends of a session
// in one process (as tests run them) neither holds: a connection's far end arrives through
// SCM_RIGHTS as a descriptor it knows nothing of, and a lane's region is mapped twice, at two
// addresses. So in a ThreadSanitizer build every send on a socket and every index a lane
// publishes releases one point of the process, and every receive and every index loaded
// acquires it: the order is seen again, with some more that does not exist. In other builds
// these do nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define BINDER_HOST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BINDER_HOST_THREAD_SANITIZER 1
#endif
#endif

#if defined(BINDER_HOST_THREAD_SANITIZER)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace binder_host {

#if defined(BINDER_HOST_THREAD_SANITIZER)
inline char gTransportOrder;
inline void orderBeforeSending() { __tsan_release(&gTransportOrder); }
inline void orderAfterReceiving() { __tsan_acquire(&gTransportOrder); }
#else
inline void orderBeforeSending() {}
inline void orderAfterReceiving() {}
#endif

}  // namespace binder_host
