#include "lane_region.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace binder_host {

namespace {

constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

bool validRingBytes(size_t ringBytes) {
    return ringBytes >= kLaneMinRingBytes && (ringBytes & (ringBytes - 1)) == 0 &&
           laneRegionBytes(ringBytes) <= kLaneMaxRegionBytes;
}

// Held from a region's mmap to its MADV_DONTFORK, and by fork() (pthread_atfork): a fork
// between the two would give the child the mapping.
std::mutex gMapping;
std::once_flag gMappingForkHandlers;

// Maps `bytes` of `fd` shared and keeps it out of children made by fork().
uint8_t* mapShared(int fd, size_t bytes) {
    std::call_once(gMappingForkHandlers, [] {
        pthread_atfork([] { gMapping.lock(); }, [] { gMapping.unlock(); }, [] { gMapping.unlock(); });
    });
    std::lock_guard<std::mutex> lock(gMapping);
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return nullptr;
    if (madvise(base, bytes, MADV_DONTFORK) != 0) {
        const int saved = errno;
        munmap(base, bytes);
        errno = saved;
        return nullptr;
    }
    return static_cast<uint8_t*>(base);
}

}  // namespace

const char* laneRegionErrorName(LaneRegionError error) {
    switch (error) {
        case LaneRegionError::kOk: return "ok";
        case LaneRegionError::kBadRingSize: return "bad ring size";
        case LaneRegionError::kNotSealed: return "not sealed";
        case LaneRegionError::kWriteSealed: return "sealed against writing";
        case LaneRegionError::kBadSize: return "bad region size";
        case LaneRegionError::kBadHeader: return "bad region header";
        case LaneRegionError::kSystem: return "system call failed";
    }
    return "unknown";
}

LaneRegionError LaneRegion::create(size_t ringBytes, std::unique_ptr<LaneRegion>* out) {
    if (!validRingBytes(ringBytes)) return LaneRegionError::kBadRingSize;
    const size_t bytes = laneRegionBytes(ringBytes);
    const int fd = memfd_create("binder-host-lane", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return LaneRegionError::kSystem;
    uint8_t* base = nullptr;
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
        fcntl(fd, F_ADD_SEALS, kRequiredSeals) != 0 || (base = mapShared(fd, bytes)) == nullptr) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return LaneRegionError::kSystem;
    }
    // The file starts as zeros: both rings empty, every flag clear.
    LaneRegionHeader header{};
    header.magic = kLaneRegionMagic;
    header.version = kLaneRegionVersion;
    header.regionBytes = static_cast<uint32_t>(bytes);
    header.ringBytes = static_cast<uint32_t>(ringBytes);
    std::memcpy(base, &header, sizeof(header));
    out->reset(new LaneRegion(fd, base, ringBytes, LaneRole::kCreator));
    return LaneRegionError::kOk;
}

LaneRegionError LaneRegion::mapPeer(int fd, std::unique_ptr<LaneRegion>* out) {
    // A descriptor that is not a memfd has no seals at all (EINVAL).
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & kRequiredSeals) != kRequiredSeals) return LaneRegionError::kNotSealed;
    if ((seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0) return LaneRegionError::kWriteSealed;
    struct stat info {};
    if (fstat(fd, &info) != 0) return LaneRegionError::kSystem;
    // Sealed, the size can no longer change under us.
    const uint64_t bytes = static_cast<uint64_t>(info.st_size);
    if (!S_ISREG(info.st_mode) || info.st_size < 0 || bytes > kLaneMaxRegionBytes ||
        bytes < laneRegionBytes(kLaneMinRingBytes) || (bytes - kLaneDataOffset) % 2 != 0) {
        return LaneRegionError::kBadSize;
    }
    const size_t ringBytes = static_cast<size_t>((bytes - kLaneDataOffset) / 2);
    if (!validRingBytes(ringBytes)) return LaneRegionError::kBadSize;

    // The mapping holds the file: the region needs no descriptor of its own.
    uint8_t* base = mapShared(fd, static_cast<size_t>(bytes));
    if (base == nullptr) return LaneRegionError::kSystem;
    LaneRegionHeader header;
    std::memcpy(&header, base, sizeof(header));
    bool zeros = true;
    for (uint32_t word : header.reserved) zeros = zeros && word == 0;
    if (header.magic != kLaneRegionMagic || header.version != kLaneRegionVersion ||
        header.regionBytes != bytes || header.ringBytes != ringBytes || !zeros) {
        munmap(base, static_cast<size_t>(bytes));
        return LaneRegionError::kBadHeader;
    }
    out->reset(new LaneRegion(-1, base, ringBytes, LaneRole::kMapper));
    return LaneRegionError::kOk;
}

LaneRegion::~LaneRegion() {
    munmap(base_, regionBytes());
    closeDescriptor();
}

void LaneRegion::closeDescriptor() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

LaneRingView LaneRegion::view(int ring) const {
    LaneRingView v;
    v.control = reinterpret_cast<LaneRingControl*>(base_ + kLaneRingOffset[ring]);
    v.data = base_ + kLaneDataOffset + static_cast<size_t>(ring) * ringBytes_;
    v.capacity = ringBytes_;
    return v;
}

void LaneRegion::markDead() {
    dead_.store(true, std::memory_order_seq_cst);
    // Bumping each word first makes a waiter that read it before the flag was set return from
    // its futex wait at once instead of sleeping through the wake-up.
    for (int ring = 0; ring < 2; ++ring) {
        LaneRingControl* control = view(ring).control;
        for (std::atomic<uint32_t>* word : {&control->dataSeq, &control->spaceSeq}) {
            word->fetch_add(1, std::memory_order_seq_cst);
            futexWakeAllShared(word);
        }
    }
}

}  // namespace binder_host
