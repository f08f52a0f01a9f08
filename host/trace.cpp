#include "trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace binder_host {

bool traceEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("BINDER_HOST_TRACE");
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return enabled;
}

void traceTransaction(const char* direction, uint64_t session, uint32_t handle, uint32_t code,
                      uint32_t flags, size_t requestBytes, size_t replyBytes,
                      binder_status_t status, uint64_t micros) {
    std::fprintf(stderr,
                 "binder_host: %s session=%llu handle=%u code=%u flags=0x%x request=%zu "
                 "reply=%zu status=%d time_us=%llu\n",
                 direction, static_cast<unsigned long long>(session), handle, code, flags,
                 requestBytes, replyBytes, status, static_cast<unsigned long long>(micros));
}

void traceSessionEnded(uint64_t session) {
    std::fprintf(stderr, "binder_host: session %llu ended\n", static_cast<unsigned long long>(session));
}

}  // namespace binder_host
