// The runtime's own operations before sessions exist: every one reports that it is not
// available, so that code written against them links and fails cleanly.
#include <binder_host/binder_host.h>

#include <unistd.h>

#include "binder.h"

extern "C" {

// The server out-parameter is left as it was, so a caller must go by the status and not read it
// after this result.
binder_status_t ABinderHost_serve(const char*, AIBinder*, const ABinderHost_ServerOptions*,
                                  ABinderHost_Server**) {
    return STATUS_INVALID_OPERATION;
}
void ABinderHost_Server_stop(ABinderHost_Server*) {}
binder_status_t ABinderHost_connect(const char*, AIBinder**) { return STATUS_INVALID_OPERATION; }
binder_status_t ABinderHost_adoptSocket(int fd, AIBinder*, AIBinder**) {
    // The descriptor is taken over even though the call fails, so the caller must not close it
    // again; a negative one is skipped.
    if (fd >= 0) close(fd);
    return STATUS_INVALID_OPERATION;
}
binder_status_t ABinderHost_socketpair(AIBinder*, AIBinder**) { return STATUS_INVALID_OPERATION; }
// Refuses 0 and accepts the rest, the same rule as ThreadPool::setMaxThreads, though the number
// itself is not stored.
bool ABinderHost_setThreadPoolMaxThreadCount(uint32_t numThreads) { return numThreads > 0; }
void ABinderHost_startThreadPool(void) {}
void ABinderHost_joinThreadPool(void) {}
void ABinderHost_stopThreadPool(void) {}
uid_t ABinderHost_getCallingUid(void) {
    const binder_host::CallScope* scope = binder_host::CallScope::current();
    // The uid comes from the current call scope; on a thread without one, the process's own uid is
    // the answer.
    return scope != nullptr ? scope->uid() : getuid();
}
pid_t ABinderHost_getCallingPid(void) {
    const binder_host::CallScope* scope = binder_host::CallScope::current();
    return scope != nullptr ? scope->pid() : getpid();
}
binder_status_t ABinderHost_linkToDeath(AIBinder*, ABinderHost_onBinderDied, void*,
                                        ABinderHost_DeathLink**) {
    return STATUS_INVALID_OPERATION;
}
void ABinderHost_unlinkToDeath(ABinderHost_DeathLink*) {}
void ABinderHost_setMaxFrameSize(size_t) {}

}  // extern "C"
