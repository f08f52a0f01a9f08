/*
 * Maps the reason a session ended to a short phrase fit for a log line. A single switch does the
 * mapping, with no state, no allocation and no locking, so it can be called from any thread and
 * also while a session is being torn down. The phrases are string literals: the caller never frees
 * them, and they stay valid for the life of the program.
 */
#include "session_error.h"

namespace binder_host {

// Without a default label, a compiler that checks enum switches can point out an enumerator that
// was added to SessionError but given no phrase here.
const char* sessionErrorName(SessionError error) {
    switch (error) {
        case SessionError::kClosedHere: return "closed by this side";
        case SessionError::kEndOfStream: return "end of stream";
        case SessionError::kConnectionFailed: return "connection failed";
        case SessionError::kMalformedFrame: return "malformed frame";
        case SessionError::kTooManyDescriptors: return "too many file descriptors";
        case SessionError::kDescriptorsCutOff: return "file descriptors cut off";
        case SessionError::kOutOfMemory: return "out of memory";
        case SessionError::kRefusedByPeer: return "refused by the peer";
        case SessionError::kFrameBeforeHello: return "frame before hello";
        case SessionError::kSecondHello: return "second hello";
        case SessionError::kUnsupportedVersion: return "unsupported protocol version";
        case SessionError::kPeerFrameLimitTooSmall: return "peer frame limit below a header";
        case SessionError::kHelloRootNotPeers: return "hello root is not the peer's own";
        case SessionError::kReplyToNoCall: return "reply to no call";
        case SessionError::kReleaseNeverSent: return "release of references never sent";
        case SessionError::kHelloTimedOut: return "no hello in time";
        case SessionError::kFrameTimedOut: return "a frame did not complete in time";
        case SessionError::kSendStalled: return "the peer took nothing of a send in time";
        case SessionError::kCreditExceeded: return "oneway calls beyond the credit granted";
        case SessionError::kCreditBeyondGrant: return "credit returned beyond the grant";
        case SessionError::kOfferOutsidePrimary: return "connection offered outside the primary";
        case SessionError::kOfferWithoutSocket: return "connection offer without a socket";
        case SessionError::kOfferNotStream: return "connection offer is not a stream socket";
        case SessionError::kTooManyConnections: return "too many connections";
        case SessionError::kLaneCorrupt: return "shared-memory lane corrupted";
        case SessionError::kLaneUnexpected: return "lane frame not expected";
        case SessionError::kLaneRefused: return "lane offer whose region cannot be taken";
        case SessionError::kTooManyLanes: return "too many lanes";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer. The
    // result is never null, so it can go straight to a %s.
    return "?";
}

}  // namespace binder_host
