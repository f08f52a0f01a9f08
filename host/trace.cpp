#include "trace.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "parcel.h"
#include "trace_tap.h"

namespace binder_host {

namespace {

unsigned stderrTraceFromEnvironment() {
    const char* value = std::getenv("BINDER_HOST_TRACE");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0 ? kTraceStderr : 0;
}

uint64_t wallMicros() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

uint32_t clamp32(size_t value) { return static_cast<uint32_t>(std::min<size_t>(value, UINT32_MAX)); }

}  // namespace

// Read while the runtime loads, before any session can exist.
std::atomic<unsigned> detail::traceWanted{stderrTraceFromEnvironment()};

void setTraceTapWanted(bool wanted) {
    if (wanted) {
        detail::traceWanted.fetch_or(kTraceTap, std::memory_order_relaxed);
    } else {
        detail::traceWanted.fetch_and(~kTraceTap, std::memory_order_relaxed);
    }
}

void TraceCapture::take(const AParcel* parcel) {
    size = parcel == nullptr ? 0 : std::min(parcel->size(), sizeof(bytes));
    if (size > 0) std::memcpy(bytes, parcel->data(), size);
}

void traceTransaction(unsigned wanted, const TracedTransaction& t) {
    if ((wanted & kTraceStderr) != 0) {
        printTransactionLine(t.direction == ABINDER_HOST_TRACE_OUT ? "out" : "in", t.session, t.handle,
                             t.code, t.flags, t.requestBytes, t.replyBytes, t.status, t.micros);
    }
    if ((wanted & kTraceTap) != 0) {
        ABinderHost_TraceRecord record{};
        record.kind = ABINDER_HOST_TRACE_TRANSACTION;
        record.session = t.session;
        record.wallMicros = wallMicros();
        record.durationMicros = t.micros;
        record.direction = t.direction;
        record.call = t.call;
        record.handle = t.handle;
        record.code = t.code;
        record.flags = t.flags;
        record.status = t.status;
        record.peerUid = static_cast<uint32_t>(t.peerUid);
        record.peerPid = t.peerPid;
        record.requestBytes = clamp32(t.requestBytes);
        record.replyBytes = clamp32(t.replyBytes);
        record.requestCaptured = static_cast<uint32_t>(
            t.request == nullptr ? 0 : std::min<size_t>(t.requestCaptured, ABINDER_HOST_TRACE_CAPTURE_BYTES));
        record.replyCaptured = static_cast<uint32_t>(
            t.reply == nullptr ? 0 : std::min<size_t>(t.replyCaptured, ABINDER_HOST_TRACE_CAPTURE_BYTES));
        TraceTap::instance().push(record, t.request, t.reply);
    }
}

void traceSessionEnded(unsigned wanted, uint64_t session, uid_t peerUid, pid_t peerPid) {
    if ((wanted & kTraceStderr) != 0) printSessionEnded(session);
    if ((wanted & kTraceTap) != 0) {
        ABinderHost_TraceRecord record{};
        record.kind = ABINDER_HOST_TRACE_SESSION_ENDED;
        record.session = session;
        record.wallMicros = wallMicros();
        record.peerUid = static_cast<uint32_t>(peerUid);
        record.peerPid = peerPid;
        TraceTap::instance().push(record, nullptr, nullptr);
    }
}

void printTransactionLine(const char* direction, uint64_t session, uint32_t handle, uint32_t code,
                          uint32_t flags, size_t requestBytes, size_t replyBytes,
                          binder_status_t status, uint64_t micros) {
    std::fprintf(stderr,
                 "binder_host: %s session=%llu handle=%u code=%u flags=0x%x request=%zu "
                 "reply=%zu status=%d time_us=%llu\n",
                 direction, static_cast<unsigned long long>(session), handle, code, flags,
                 requestBytes, replyBytes, status, static_cast<unsigned long long>(micros));
}

void printSessionEnded(uint64_t session) {
    std::fprintf(stderr, "binder_host: session %llu ended\n", static_cast<unsigned long long>(session));
}

void printLaneOn(uint64_t session, uint64_t connection) {
    std::fprintf(stderr, "binder_host: session %llu connection %llu on a lane\n",
                 static_cast<unsigned long long>(session), static_cast<unsigned long long>(connection));
}

}  // namespace binder_host
