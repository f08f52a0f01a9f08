// The shared region of a lane: a sealed memfd holding one ring in each direction.
//
// One side creates the region (LaneRegion::create), seals it against shrinking, growing and
// further sealing, and passes its descriptor to the peer with SCM_RIGHTS; the peer maps it
// (LaneRegion::mapPeer) only if those seals are there and it is at most kLaneMaxRegionBytes,
// so the peer's memory under us can neither vanish (SIGBUS) nor grow. Layout, every offset
// from the region's start:
//
//     0                 LaneRegionHeader (64 bytes, then 64 bytes of zeros)
//     128               LaneRingControl of ring 0 (the creator writes, the mapper reads)
//     256               LaneRingControl of ring 1 (the mapper writes, the creator reads)
//     384               ring 0's data, ringBytes
//     384 + ringBytes   ring 1's data, ringBytes
//
// so a region is 384 + 2 × ringBytes bytes, ringBytes a power of two from kLaneMinRingBytes.
// The mapper takes the layout from the descriptor's size and only checks the header against
// it, once: nothing of the layout is read from shared memory afterwards.
//
// Ownership: a LaneRegion owns its mapping, its descriptor until closeDescriptor(), and the
// local dead flag that its rings' readers and writers borrow; it is neither copied nor moved
// (they hold its addresses), so it lives behind a unique_ptr and must outlive them. The mapping is MADV_DONTFORK: a child
// made by fork() does not have it (its copy of the object must not be used there).
// Threads: markDead and dead may be called from any thread; the views are fixed at creation.
// Peer death: the side that sees the socket hang up calls markDead, which wakes every sleeper
// of the region at once; the peer's writes can corrupt the rings but never the layout.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "lane_ring.h"
#include "limits.h"

namespace binder_host {

struct LaneRegionHeader {
    uint32_t magic;        // kLaneRegionMagic
    uint32_t version;      // kLaneRegionVersion
    uint32_t regionBytes;  // the whole region
    uint32_t ringBytes;    // data bytes of each ring
    uint32_t reserved[12]; // 0
};
static_assert(sizeof(LaneRegionHeader) == 64, "a region's header is 64 bytes");

constexpr uint32_t kLaneRegionMagic = 0x4e4c5a42;  // "BZLN" in memory order
constexpr uint32_t kLaneRegionVersion = 1;
constexpr size_t kLaneHeaderBlockBytes = 128;
constexpr size_t kLaneRingOffset[2] = {kLaneHeaderBlockBytes,
                                       kLaneHeaderBlockBytes + sizeof(LaneRingControl)};
constexpr size_t kLaneDataOffset = kLaneHeaderBlockBytes + 2 * sizeof(LaneRingControl);

constexpr size_t laneRegionBytes(size_t ringBytes) { return kLaneDataOffset + 2 * ringBytes; }
static_assert(laneRegionBytes(kLaneRingBytes) <= kLaneMaxRegionBytes,
              "the region this process creates is one a peer accepts");

// Every way making or mapping a region fails.
enum class LaneRegionError : uint32_t {
    kOk,
    kBadRingSize,  // create: not a power of two in [kLaneMinRingBytes, the largest that fits]
    kNotSealed,    // the descriptor is not a memfd sealed against shrink, grow and sealing
    kWriteSealed,  // sealed against writing: a lane cannot use it
    kBadSize,      // above kLaneMaxRegionBytes, or not 384 + 2 × a ring size
    kBadHeader,    // the header disagrees with the size
    kSystem,       // memfd_create, ftruncate, fcntl, fstat, mmap or madvise failed (errno)
};
const char* laneRegionErrorName(LaneRegionError error);

// Which side of the region this process is.
enum class LaneRole : uint32_t { kCreator = 0, kMapper = 1 };

class LaneRegion {
public:
    // A new sealed region with rings of `ringBytes`.
    static LaneRegionError create(size_t ringBytes, std::unique_ptr<LaneRegion>* out);
    // Maps the region the peer sent. The descriptor stays the caller's: the mapping holds the
    // file, and the region has no descriptor (fd() is -1).
    static LaneRegionError mapPeer(int fd, std::unique_ptr<LaneRegion>* out);

    LaneRegion(const LaneRegion&) = delete;
    LaneRegion& operator=(const LaneRegion&) = delete;
    ~LaneRegion();

    // The descriptor to pass to the peer (still owned by the region), until closeDescriptor().
    int fd() const { return fd_; }
    // Once the peer has the descriptor: the mapping alone keeps the region.
    void closeDescriptor();
    LaneRole role() const { return role_; }
    size_t ringBytes() const { return ringBytes_; }
    size_t regionBytes() const { return laneRegionBytes(ringBytes_); }
    uint8_t* base() const { return base_; }

    // The ring this side writes and the one it reads.
    LaneRingView outgoing() const { return view(role_ == LaneRole::kCreator ? 0 : 1); }
    LaneRingView incoming() const { return view(role_ == LaneRole::kCreator ? 1 : 0); }
    LaneRingView view(int ring) const;

    // The flag the region's readers and writers watch.
    const std::atomic<bool>* deadFlag() const { return &dead_; }
    bool dead() const { return dead_.load(std::memory_order_acquire); }
    // Marks the lane dead and wakes every sleeper on it, in this process and the peer's.
    void markDead();

private:
    LaneRegion(int fd, uint8_t* base, size_t ringBytes, LaneRole role)
        : fd_(fd), base_(base), ringBytes_(ringBytes), role_(role) {}

    int fd_;
    uint8_t* const base_;
    const size_t ringBytes_;
    const LaneRole role_;
    std::atomic<bool> dead_{false};
};

}  // namespace binder_host
