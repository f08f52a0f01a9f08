/*
 * Checks frames in layers and views them in place. decodeFrame() first runs decodeFrameHeader(),
 * which settles the limit, the sum of the parts, the type and the per-type fields, and only then
 * looks at the offsets and the binders they point to. Later steps rely on earlier ones for their
 * bounds, so the order matters. Outputs are written only on kOk, and a DecodedFrame is usable only
 * as long as the buffer it points into.
 */
#include "frame_codec.h"

#include <cstring>

namespace binder_host {

namespace {

uint32_t load32(const uint8_t* bytes) {
    // Copied rather than cast: the offsets begin right after dataBytes of data, which need not be
    // a multiple of 4, so the address may be unaligned.
    uint32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// The per-type shape of a frame beyond its sizes.
FrameError checkFieldsForType(const FrameHeader& h) {
    switch (static_cast<MessageType>(h.type)) {
        case MessageType::kHello:
            // A hello's code and flags are not checked here, as they carry the version and the
            // frame limit. The exact data size is what lets decodeFrame() read the root words
            // without a bounds check of its own.
            if (h.transactionId != 0 || h.parentId != 0 || h.handle != 0 ||
                h.dataBytes != sizeof(HelloBody) || h.objectCount > 1) {
                return FrameError::kBadFieldForType;
            }
            return FrameError::kOk;
        case MessageType::kTransaction:
            if (h.handle == 0) return FrameError::kBadFieldForType;
            return FrameError::kOk;
        case MessageType::kReply:
            if (h.transactionId == 0 || h.parentId != 0 || h.handle != 0 || h.flags != 0) {
                return FrameError::kBadFieldForType;
            }
            return FrameError::kOk;
        case MessageType::kRelease:
            if (h.transactionId != 0 || h.parentId != 0 || h.handle == 0 || h.code == 0 ||
                h.flags != 0 || h.dataBytes != 0 || h.objectCount != 0) {
                return FrameError::kBadFieldForType;
            }
            return FrameError::kOk;
        case MessageType::kGetDescriptor:
            if (h.transactionId == 0 || h.handle == 0 || h.code != 0 || h.flags != 0 ||
                h.dataBytes != 0 || h.objectCount != 0) {
                return FrameError::kBadFieldForType;
            }
            return FrameError::kOk;
        case MessageType::kDump:
            if (h.transactionId == 0 || h.handle == 0 || h.flags != 0 || h.objectCount != 0) {
                return FrameError::kBadFieldForType;
            }
            return FrameError::kOk;
        case MessageType::kRefused:
        case MessageType::kCredit:
            if (h.transactionId != 0 || h.parentId != 0 || h.handle != 0 || h.code == 0 ||
                h.flags != 0 || h.dataBytes != 0 || h.objectCount != 0) {
                return FrameError::kBadFieldForType;
            }
            return FrameError::kOk;
        case MessageType::kOpenConnection:
            if (h.transactionId != 0 || h.parentId != 0 || h.handle != 0 || h.code != 0 ||
                h.flags != 0 || h.dataBytes != 0 || h.objectCount != 0) {
                return FrameError::kBadFieldForType;
            }
            return FrameError::kOk;
        case MessageType::kOpenLane:
            if (h.transactionId != 0 || h.parentId != 0 || h.handle != 0 ||
                (h.code != kLaneOffer && h.code != kLaneAccepted && h.code != kLaneDoorbell) || h.flags != 0 ||
                h.dataBytes != 0 || h.objectCount != 0) {
                return FrameError::kBadFieldForType;
            }
            return FrameError::kOk;
    }
    return FrameError::kUnknownType;
}

}  // namespace

const char* refusalReasonName(uint32_t reason) {
    // A peer may send any number; the enum's fixed uint32_t type makes each one valid to cast, and
    // unknown ones fall out of the switch.
    switch (static_cast<RefusalReason>(reason)) {
        case RefusalReason::kUidNotAllowed: return "uid not allowed";
        case RefusalReason::kTooManySessions: return "too many sessions for the uid";
        case RefusalReason::kOutOfDescriptors: return "out of descriptors";
    }
    return "unknown reason";
}

const char* frameErrorName(FrameError error) {
    switch (error) {
        case FrameError::kOk: return "ok";
        case FrameError::kNeedMore: return "need more bytes";
        case FrameError::kTooLarge: return "frame larger than the limit";
        case FrameError::kBadSize: return "frame size disagrees with its parts";
        case FrameError::kUnknownType: return "unknown message type";
        case FrameError::kReservedNotZero: return "reserved field not zero";
        case FrameError::kBadFieldForType: return "field not allowed for the message type";
        case FrameError::kObjectOutOfRange: return "object offset outside the data";
        case FrameError::kObjectsOverlap: return "object offsets overlap or are out of order";
        case FrameError::kBadObject: return "object of unknown kind or null handle";
    }
    return "?";
}

// Neither this nor object() checks bounds: index must be below header.objectCount, and the offsets
// must have passed decodeFrame().
uint32_t DecodedFrame::objectOffset(size_t index) const { return load32(offsets + 4 * index); }

FlatBinder DecodedFrame::object(size_t index) const {
    const uint8_t* at = data + objectOffset(index);
    return FlatBinder{load32(at), load32(at + 4)};
}

FrameError decodeFrameHeader(const uint8_t* bytes, size_t size, size_t maxFrameBytes,
                             FrameHeader* header) {
    if (size < kFrameHeaderBytes) return FrameError::kNeedMore;
    FrameHeader h;
    std::memcpy(&h, bytes, sizeof(h));
    if (h.frameBytes > maxFrameBytes) return FrameError::kTooLarge;
    // Summed in 64 bits so that it cannot wrap. With dataBytes 0 and objectCount 0x40000000 the
    // offsets take 2^32 bytes: a 32-bit sum would come to 40 and match a bare header, while this
    // one is 4294967336 and matches no frameBytes.
    uint64_t expected = uint64_t{kFrameHeaderBytes} + h.dataBytes + uint64_t{4} * h.objectCount;
    if (h.frameBytes != expected) return FrameError::kBadSize;
    // The message types run from 1 to 10 without gaps, so two comparisons cover them; a type added
    // after kOpenLane needs the upper bound moved.
    if (h.type < static_cast<uint32_t>(MessageType::kHello) ||
        h.type > static_cast<uint32_t>(MessageType::kOpenLane)) {
        return FrameError::kUnknownType;
    }
    if (h.reserved != 0) return FrameError::kReservedNotZero;
    if (FrameError error = checkFieldsForType(h); error != FrameError::kOk) return error;
    *header = h;
    return FrameError::kOk;
}

FrameError decodeFrame(const uint8_t* bytes, size_t size, size_t maxFrameBytes,
                       DecodedFrame* frame) {
    FrameHeader h;
    if (FrameError error = decodeFrameHeader(bytes, size, maxFrameBytes, &h);
        error != FrameError::kOk) {
        return error;
    }
    // Comes after the header checks, so a malformed header is refused at once instead of waiting
    // for the rest. Past this line data and offsets lie wholly inside the given bytes, since
    // frameBytes equals the sum of the parts.
    if (size < h.frameBytes) return FrameError::kNeedMore;
    DecodedFrame decoded{h, bytes + kFrameHeaderBytes, bytes + kFrameHeaderBytes + h.dataBytes};
    uint64_t nextFree = 0;  // the first offset at which the next object may start
    for (size_t i = 0; i < h.objectCount; ++i) {
        uint64_t offset = decoded.objectOffset(i);
        // Tested before object(i) reads the 8 bytes, and in 64 bits so that an offset near 2^32
        // cannot wrap. With dataBytes 24, offsets 0, 8 and 16 pass; 20 fails because 28 is past
        // the end, and 4 after 0 fails as an overlap, being below nextFree, which is 8.
        if (offset + sizeof(FlatBinder) > h.dataBytes) return FrameError::kObjectOutOfRange;
        if (offset < nextFree) return FrameError::kObjectsOverlap;
        nextFree = offset + sizeof(FlatBinder);
        FlatBinder object = decoded.object(i);
        if ((object.kind != kBinderSenderObject && object.kind != kBinderReceiverObject) ||
            object.handle == 0) {
            return FrameError::kBadObject;
        }
    }
    if (static_cast<MessageType>(h.type) == MessageType::kHello) {
        // The root sits at offset 0; without one, its words are a null binder.
        if (h.objectCount == 1 && decoded.objectOffset(0) != 0) return FrameError::kBadFieldForType;
        if (h.objectCount == 0 && (load32(decoded.data) != kBinderNull || load32(decoded.data + 4) != 0)) {
            return FrameError::kBadFieldForType;
        }
    }
    *frame = decoded;
    return FrameError::kOk;
}

std::vector<uint8_t> encodeFrame(FrameHeader header, const uint8_t* data, size_t dataBytes,
                                 const uint32_t* offsets, size_t objectCount) {
    header.dataBytes = static_cast<uint32_t>(dataBytes);
    header.objectCount = static_cast<uint32_t>(objectCount);
    header.frameBytes = static_cast<uint32_t>(kFrameHeaderBytes + dataBytes + 4 * objectCount);
    std::vector<uint8_t> bytes(header.frameBytes);
    std::memcpy(bytes.data(), &header, sizeof(header));
    // The size guards let a caller pass null for an empty part; memcpy must not be given a null
    // pointer even for 0 bytes.
    if (dataBytes > 0) std::memcpy(bytes.data() + kFrameHeaderBytes, data, dataBytes);
    if (objectCount > 0) {
        std::memcpy(bytes.data() + kFrameHeaderBytes + dataBytes, offsets, 4 * objectCount);
    }
    return bytes;
}

}  // namespace binder_host
