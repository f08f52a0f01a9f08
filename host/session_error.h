// Why a session ended: one named outcome for every way, as FrameError names the decoder's.
#pragma once

namespace binder_host {

enum class SessionError {
    // Ordinary ends, not reported.
    kClosedHere,          // this side closed it (server stop, nothing left to address)
    kEndOfStream,         // the peer closed its primary connection
    kConnectionFailed,    // a send or receive on the primary failed
    // The peer's faults, reported on stderr.
    kMalformedFrame,      // the decoder refused a frame (its FrameError says which way)
    kTooManyDescriptors,
    kDescriptorsCutOff,
    kOutOfMemory,
    kRefusedByPeer,
    kFrameBeforeHello,
    kSecondHello,
    kUnsupportedVersion,
    kPeerFrameLimitTooSmall,
    kHelloRootNotPeers,
    kReplyToNoCall,
    kReleaseNeverSent,
    kHelloTimedOut,       // no hello from the peer in time
    kFrameTimedOut,       // a frame started to arrive and did not complete in time
    kSendStalled,         // the peer took no byte of a pending send for the send timeout
    kCreditExceeded,      // the peer sent oneway calls beyond the credit it was granted
    kCreditBeyondGrant,   // the peer returned more credit than it had granted
    kOfferOutsidePrimary,
    kOfferWithoutSocket,
    kOfferNotStream,
    kTooManyConnections,
    kLaneCorrupt,         // the peer broke the rings of a shared-memory lane
    kLaneUnexpected,      // a lane frame where none was offered, agreed or possible
    kLaneRefused,         // a lane offer whose region cannot be taken (not sealed, too large)
    kTooManyLanes,        // more lanes offered than a session takes
};

const char* sessionErrorName(SessionError error);

// Whether the session ended the ordinary way, which is not reported.
inline bool isOrdinaryEnd(SessionError error) {
    return error == SessionError::kClosedHere || error == SessionError::kEndOfStream ||
           error == SessionError::kConnectionFailed;
}

}  // namespace binder_host
