// Wire bytes built by hand: parcel data and whole session frames, written field by field,
// little-endian, from the layouts in host/README.md. Nothing here calls the runtime or its
// frame codec, so a fault in either shows as a difference from these bytes.
//
// Values only: nothing is shared, nothing blocks; any thread may build its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace zvsr_support {

using Bytes = std::vector<uint8_t>;

// The numbers of the session wire, written down here once more on purpose.
namespace wire {
// Message types.
constexpr uint32_t kHello = 1;
constexpr uint32_t kTransaction = 2;
constexpr uint32_t kReply = 3;
constexpr uint32_t kRelease = 4;
constexpr uint32_t kGetDescriptor = 5;
constexpr uint32_t kDump = 6;
constexpr uint32_t kRefused = 7;
constexpr uint32_t kOpenConnection = 8;
constexpr uint32_t kCredit = 9;
// Kind words of a binder in parcel data.
constexpr uint32_t kBinderNull = 0;
constexpr uint32_t kBinderInProcess = 1;  // never valid on the wire
constexpr uint32_t kBinderSenderObject = 2;
constexpr uint32_t kBinderReceiverObject = 3;
constexpr uint32_t kProtocolVersion = 2;
constexpr uint32_t kHeaderBytes = 40;   // frame header, including frameBytes itself
constexpr uint32_t kBinderBytes = 8;    // kind word and handle
// Oneway credit: a side grants its default session budget, its frame limit and 128 KiB more
// (at most 2 GiB), and a frame costs its bytes and 256 more.
constexpr uint32_t kOnewayItemOverheadBytes = 256;
inline uint32_t grantFor(uint32_t frameLimit) {
    const uint64_t grant = uint64_t{frameLimit} + (uint64_t{128} << 10);
    return static_cast<uint32_t>(grant < (uint64_t{1} << 31) ? grant : (uint64_t{1} << 31));
}
// The hello's capability bits for shared-memory lanes (on the connections after the first,
// and on the first too), which a runtime offers unless its BINDER_HOST_LANE says "off".
constexpr uint32_t kCapabilityLane = 1;
constexpr uint32_t kCapabilityPrimaryLane = 2;
inline uint32_t capabilitiesOffered() {
    const char* mode = std::getenv("BINDER_HOST_LANE");
    return mode != nullptr && std::string(mode) == "off" ? 0 : kCapabilityLane | kCapabilityPrimaryLane;
}

// Shared-memory lanes. kOpenLane's code: an offer (its memfd travels with it), the answer, or
// a doorbell (on a first connection on a lane).
constexpr uint32_t kOpenLane = 10;
constexpr uint32_t kLaneOffer = 0;
constexpr uint32_t kLaneAccepted = 1;
constexpr uint32_t kLaneDoorbell = 2;
// A lane's region: a 64-byte header (magic, version, region bytes, ring bytes R, 12 zero
// words), 64 zero bytes, the control blocks of ring 0 (written by the region's creator) and of
// ring 1 (written by the side that maps it), 128 bytes each, then R data bytes of each ring.
constexpr uint32_t kLaneMagic = 0x4e4c5a42;
constexpr uint32_t kLaneVersion = 1;
constexpr size_t kLaneControlAt[2] = {128, 256};
constexpr size_t kLaneDataAt = 384;
inline size_t laneRegionBytes(size_t ringBytes) { return kLaneDataAt + 2 * ringBytes; }
// Inside a control block: the writer's uint64 head (bytes ever published), its futex word
// and sleeping flag; on the next cache line the reader's uint64 tail, futex word and flag,
// and the flag the writer sets while it waits for room.
constexpr size_t kLaneHeadAt = 0;
constexpr size_t kLaneSpaceSeqAt = 8;
constexpr size_t kLaneWriterSleepingAt = 12;
constexpr size_t kLaneTailAt = 64;
constexpr size_t kLaneDataSeqAt = 72;
constexpr size_t kLaneReaderSleepingAt = 76;
constexpr size_t kLaneWriterWantsRoomAt = 80;
// A ring frame: uint32 payload bytes, uint32 zero, uint64 sequence, the payload, zeros up
// to a multiple of 8.
constexpr size_t kLaneFrameHeaderBytes = 16;
constexpr size_t kLaneFrameAlign = 8;
inline size_t laneFrameSpan(size_t payloadBytes) {
    return (kLaneFrameHeaderBytes + payloadBytes + kLaneFrameAlign - 1) & ~(kLaneFrameAlign - 1);
}
// The rings a runtime creates, and the bounds on a region it maps.
constexpr size_t kLaneRuntimeRingBytes = size_t{32} << 10;
constexpr size_t kLaneMinRingBytes = size_t{4} << 10;
constexpr size_t kLaneMaxRegionBytes = size_t{256} << 10;
}  // namespace wire

// Parcel data as the runtime lays it out, with the offset of every binder written into it.
class ParcelBytes {
public:
    ParcelBytes& i32(int32_t value);
    ParcelBytes& i32s(std::initializer_list<int32_t> values);
    ParcelBytes& u32(uint32_t value);
    // Byte count, the bytes, zeros up to a multiple of 4; no terminator.
    ParcelBytes& str(const std::string& text);
    ParcelBytes& nullStr();  // count -1
    // Element count, the bytes, zeros up to a multiple of 4.
    ParcelBytes& bytes(const Bytes& data);
    ParcelBytes& nullBytes();  // count -1
    // A binder on the wire: kind word and handle, its offset listed as an object.
    ParcelBytes& binder(uint32_t kind, uint32_t handle);
    // A null binder: kind 0, handle 0, no object.
    ParcelBytes& nullBinder();
    // The status header of a reply.
    ParcelBytes& header(int32_t status) { return i32(status); }
    // The interface token that heads every request.
    ParcelBytes& token(const std::string& descriptor) { return str(descriptor); }
    ParcelBytes& raw(const Bytes& data);

    const Bytes& data() const { return data_; }
    const std::vector<uint32_t>& offsets() const { return offsets_; }
    operator Bytes() const { return data_; }  // NOLINT: table rows read better without a call

private:
    Bytes data_;
    std::vector<uint32_t> offsets_;
};

// One session frame. frameBytes, dataBytes and objectCount follow from the parts unless a test
// sets them itself, to build a frame that lies about its sizes.
class FrameBytes {
public:
    explicit FrameBytes(uint32_t type) : type_(type) {}

    FrameBytes& type(uint32_t value) { type_ = value; return *this; }
    FrameBytes& transactionId(uint32_t value) { transactionId_ = value; return *this; }
    FrameBytes& parentId(uint32_t value) { parentId_ = value; return *this; }
    FrameBytes& handle(uint32_t value) { handle_ = value; return *this; }
    FrameBytes& code(uint32_t value) { code_ = value; return *this; }
    FrameBytes& flags(uint32_t value) { flags_ = value; return *this; }
    FrameBytes& reserved(uint32_t value) { reserved_ = value; return *this; }
    // The data and object offsets after the header: a parcel's, or given one by one.
    FrameBytes& body(const ParcelBytes& parcel);
    FrameBytes& data(const Bytes& bytes) { data_ = bytes; return *this; }
    FrameBytes& offsets(const std::vector<uint32_t>& values) { offsets_ = values; return *this; }
    // Size fields written as given instead of as they follow from the parts.
    FrameBytes& frameBytes(uint32_t value);
    FrameBytes& dataBytes(uint32_t value);
    FrameBytes& objectCount(uint32_t value);

    // The header, the data, the offsets.
    Bytes bytes() const;

private:
    uint32_t type_;
    uint32_t transactionId_ = 0;
    uint32_t parentId_ = 0;
    uint32_t handle_ = 0;
    uint32_t code_ = 0;
    uint32_t flags_ = 0;
    uint32_t reserved_ = 0;
    Bytes data_;
    std::vector<uint32_t> offsets_;
    bool setFrameBytes_ = false, setDataBytes_ = false, setObjectCount_ = false;
    uint32_t frameBytes_ = 0, dataBytes_ = 0, objectCount_ = 0;
};

// A hello: the protocol version, the sender's frame limit, its root as a binder of the sender
// (handle 0: a null root, no object), its capabilities and the oneway credit it grants.
FrameBytes helloFrame(uint32_t rootHandle, uint32_t frameLimit, uint32_t credit,
                      uint32_t capabilities = 0);

// "28000000 02000000 ": bytes in groups of four, for failure messages.
std::string hex(const Bytes& bytes);

}  // namespace zvsr_support
