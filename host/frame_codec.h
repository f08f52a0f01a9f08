// The session wire format: frame headers and a decoder with a pure function interface.
//
// A frame is a FrameHeader, then `dataBytes` of parcel data, then `objectCount` object offsets
// (uint32 each, bytes into the data). Every field is little-endian; the runtime builds only for
// little-endian hosts. The decoder reads nothing outside the bytes it is given, allocates
// nothing, and names every way a frame can be malformed. What the handles inside mean is the
// session's business, not the decoder's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace binder_host {

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the host runtime's wire format is little-endian and is read in place"
#endif

// Version 2: the hello carries capabilities and oneway credit, refusals carry their reason,
// and credit frames return oneway credit. Peers of other versions do not interoperate.
constexpr uint32_t kProtocolVersion = 2;

// Kind word of a binder in parcel data.
enum BinderKind : uint32_t {
    kBinderNull = 0,
    // In a parcel of this process: the parcel's object table entry at this offset holds it.
    kBinderInProcess = 1,
    // On the wire: a binder of the sender, named by the sender's handle for it.
    kBinderSenderObject = 2,
    // On the wire: a binder of the receiver, named by the receiver's handle for it.
    kBinderReceiverObject = 3,
};

enum class MessageType : uint32_t {
    // First frame each side sends. code: protocol version; flags: the largest frame the sender
    // accepts (bytes); data: a HelloBody (the sender's root, or null, at offset 0).
    kHello = 1,
    // A transaction on the receiver's object `handle`. transactionId: the sender's id, echoed
    // by the reply (0 for a oneway call); parentId: the receiver's own transaction that this
    // one is nested in (0 for none); code, flags: as given to AIBinder_transact; data: the
    // request parcel.
    kTransaction = 2,
    // The answer to a request. transactionId: the request's id; code: the status (int32 bits);
    // data: the reply parcel (two-way transactions, descriptor queries).
    kReply = 3,
    // The sender drops `code` references to the receiver's object `handle`.
    kRelease = 4,
    // Asks for the interface descriptor of the receiver's object `handle`; the reply's data is
    // the descriptor as a parcel string.
    kGetDescriptor = 5,
    // Dumps the receiver's object `handle` into the one file descriptor that travels with this
    // frame (SCM_RIGHTS). code: argument count; data: that many parcel strings.
    kDump = 6,
    // Sent instead of a hello to a peer that is refused, just before closing. code: the
    // RefusalReason (not 0); every other field 0, no data.
    kRefused = 7,
    // Offers the receiver a further connection of this session: the one file descriptor that
    // travels with this frame (SCM_RIGHTS) is the receiver's end of a new socket pair. Every
    // field 0, no data.
    kOpenConnection = 8,
    // Returns oneway credit: code more bytes (not 0) that the receiver of this frame may send in
    // oneway transactions. Every other field 0, no data.
    kCredit = 9,
    // Moves this connection's later frames onto a shared-memory lane (only between peers that
    // both offered kCapabilityLane). code kLaneOffer: the one file descriptor that travels with
    // this frame is the lane's sealed memfd, and the frames the sender sends after it are on
    // the lane. code kLaneAccepted: the answer to an offer; the sender's later frames are on
    // the lane. code kLaneDoorbell (only on a first connection on a lane): wakes a receiver that
    // sleeps on the socket; it carries nothing and may come anywhere on the socket once the
    // sender's frames are on the lane. Every other field 0, no data.
    kOpenLane = 10,
};

// kOpenLane's code.
constexpr uint32_t kLaneOffer = 0;
constexpr uint32_t kLaneAccepted = 1;
constexpr uint32_t kLaneDoorbell = 2;

// The data of a hello.
struct HelloBody {
    uint32_t rootKind;      // kBinderSenderObject with the sender's root, or kBinderNull
    uint32_t rootHandle;    // the sender's handle of its root; 0 for none
    uint32_t capabilities;  // Capability bits the sender offers; a feature is used when both do
    uint32_t onewayCredit;  // bytes of oneway transactions the receiver may send at first
};
static_assert(sizeof(HelloBody) == 16, "a hello's data is 16 bytes");

// Capabilities a hello may offer; unknown bits are ignored.
// The sender can move connections other than the first onto shared-memory lanes (kOpenLane).
constexpr uint32_t kCapabilityLane = 1u << 0;
// The sender can move the first connection onto a lane too, whose sleeping receiver a
// kLaneDoorbell on the socket wakes (used only with kCapabilityLane).
constexpr uint32_t kCapabilityPrimaryLane = 1u << 1;

// Why a peer was refused (kRefused's code).
enum class RefusalReason : uint32_t {
    kUidNotAllowed = 1,     // the peer's uid is not among the server's allowed uids
    kTooManySessions = 2,   // the peer's uid holds as many sessions as the server allows
    kOutOfDescriptors = 3,  // the server has no descriptors left for another session
};

// A refusal reason in words; "unknown reason" for a value this build does not know.
const char* refusalReasonName(uint32_t reason);

struct FrameHeader {
    uint32_t frameBytes;     // bytes of the whole frame, this header included
    uint32_t type;           // MessageType
    uint32_t transactionId;  // id chosen by the requester; 0 when no reply is wanted
    uint32_t parentId;       // id of the receiver's request this one is nested in; 0 if none
    uint32_t handle;         // receiver's handle of the object addressed; 0 if none
    uint32_t code;           // transaction code, status, count, version or reason (see MessageType)
    uint32_t flags;          // transaction flags; for kHello the sender's frame limit in bytes
    uint32_t dataBytes;      // bytes of parcel data that follow this header
    uint32_t objectCount;    // object offsets (4 bytes each) that follow the data
    uint32_t reserved;       // 0
};
static_assert(sizeof(FrameHeader) == 40, "the frame header is 40 bytes on the wire");

constexpr size_t kFrameHeaderBytes = sizeof(FrameHeader);

// A binder inside frame data, at one of the frame's object offsets.
struct FlatBinder {
    uint32_t kind;    // BinderKind: kBinderSenderObject or kBinderReceiverObject on the wire
    uint32_t handle;  // handle in the namespace of the side that owns the object; never 0
};
static_assert(sizeof(FlatBinder) == 8, "a binder is 8 bytes of parcel data");
constexpr size_t kFlatBinderBytes = sizeof(FlatBinder);

enum class FrameError {
    kOk,
    kNeedMore,           // not an error: the bytes hold only the start of a frame
    kTooLarge,           // frameBytes above the limit
    kBadSize,            // frameBytes disagrees with the header, dataBytes and objectCount
    kUnknownType,        // type is none of MessageType
    kReservedNotZero,    // reserved is not 0
    kBadFieldForType,    // a field that must be 0 for this type is not (or a Hello of wrong shape)
    kObjectOutOfRange,   // an object offset whose 8 bytes do not lie inside the data
    kObjectsOverlap,     // object offsets not increasing by at least 8
    kBadObject,          // an object whose kind is not a wire kind, or whose handle is 0
};

const char* frameErrorName(FrameError error);

struct DecodedFrame {
    FrameHeader header;
    const uint8_t* data;     // header.dataBytes bytes, inside the decoded buffer
    const uint8_t* offsets;  // header.objectCount little-endian uint32 offsets, inside the buffer

    MessageType type() const { return static_cast<MessageType>(header.type); }
    uint32_t objectOffset(size_t index) const;
    FlatBinder object(size_t index) const;  // the binder at objectOffset(index)
};

// Checks the header at the start of `bytes`. kNeedMore when fewer than kFrameHeaderBytes are
// given; otherwise kOk (with *header filled) or the first error found in the header alone.
FrameError decodeFrameHeader(const uint8_t* bytes, size_t size, size_t maxFrameBytes,
                             FrameHeader* header);

// Decodes the frame at the start of `bytes` (which may hold more after it). kNeedMore when the
// whole frame is not there yet; kOk with *frame pointing into `bytes`; or the first error.
FrameError decodeFrame(const uint8_t* bytes, size_t size, size_t maxFrameBytes,
                       DecodedFrame* frame);

// Builds one whole frame: the header with frameBytes, dataBytes and objectCount filled in from
// the parts. For tests, tools and the fuzzer; sessions send the parts without joining them.
std::vector<uint8_t> encodeFrame(FrameHeader header, const uint8_t* data, size_t dataBytes,
                                 const uint32_t* offsets, size_t objectCount);

}  // namespace binder_host
