// The transaction trace (BINDER_HOST_TRACE): a line on stderr per transaction and session end.
//
// Ownership: nothing is held; each line is one fprintf, so lines of several threads never mix.
// Threads: every function may be called from any thread.
// Peer death: a session's end is traced. (Sessions a peer broke are events: events.h.)
#pragma once

#include <ndk/binder_platform.h>

#include <cstddef>
#include <cstdint>

namespace binder_host {

// Whether BINDER_HOST_TRACE asks for one line per transaction (read once).
bool traceEnabled();

// One completed transaction: `direction` is "out" on the calling side, "in" on the receiving
// side; sizes are parcel data bytes.
void traceTransaction(const char* direction, uint64_t session, uint32_t handle, uint32_t code,
                      uint32_t flags, size_t requestBytes, size_t replyBytes,
                      binder_status_t status, uint64_t micros);
void traceSessionEnded(uint64_t session);

}  // namespace binder_host
