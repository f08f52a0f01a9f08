// The parcel: a growable byte buffer with a data position, plus a table of the binder objects
// written into it.
//
// Ownership: a parcel owns its bytes and one strong reference to every binder in its object
// table. The caller that created it (AParcel_create, AIBinder_prepareTransaction, a session
// building an incoming request or reply) deletes it with AParcel_delete.
// Threads: not locked; one parcel is used by one thread at a time.
// Peer death: a parcel holding binders of a dead session keeps them; their calls fail.
//
// Every read checks its bytes against the data size first and, on failure, leaves the position
// where it was. The position may lie beyond the data (reads there fail, writes grow the data
// and fill the gap with zeros).
#pragma once

#include <ndk/binder_platform.h>

#include "frame_codec.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace binder_host {

struct ParcelObject {
    uint32_t offset;   // bytes from the start of the data
    AIBinder* binder;  // one strong reference, owned by the parcel
};

}  // namespace binder_host

struct AParcel final {
public:
    AParcel() = default;
    ~AParcel();
    AParcel(const AParcel&) = delete;
    AParcel& operator=(const AParcel&) = delete;

    // Empties the parcel for reuse, releasing its binders; keeps the buffer.
    void reset();

    size_t position() const { return position_; }
    void setPosition(size_t position) const { position_ = position; }
    size_t size() const { return size_; }
    // Bytes of storage held, at least size(); kept across reset().
    size_t capacity() const { return buffer_.size(); }
    const uint8_t* data() const { return buffer_.data(); }
    uint8_t* mutableData() { return buffer_.data(); }

    binder_status_t writeInt32(int32_t value);
    binder_status_t readInt32(int32_t* value) const;

    // Writes `count` bytes at the position, then zeros up to the next multiple of 4.
    binder_status_t writePadded(const void* bytes, size_t count);
    // Length-prefixed strings and byte arrays; a length of -1 is null.
    binder_status_t writeString(const char* string, int32_t length);
    binder_status_t writeByteArray(const int8_t* bytes, int32_t length);
    binder_status_t readString(void* stringData, AParcel_stringAllocator allocator) const;
    binder_status_t readByteArray(void* arrayData, AParcel_byteArrayAllocator allocator) const;
    // A string's bytes inside the parcel, without copying; null string gives STATUS_UNEXPECTED_NULL.
    binder_status_t readStringView(const char** bytes, int32_t* length) const;

    binder_status_t writeBinder(AIBinder* binder);
    binder_status_t readBinder(AIBinder** binder) const;

    // Appends raw bytes (no binder objects) and leaves the position at their start.
    binder_status_t appendRaw(const uint8_t* bytes, size_t count);
    // Copies data bytes out; a range holding binder objects is refused.
    binder_status_t copyOut(uint8_t* buffer, size_t start, size_t count) const;

    const std::vector<binder_host::ParcelObject>& objects() const { return objects_; }
    // For a session filling a received parcel: adds an object at `offset` adopting one strong
    // reference. Offsets must be added in increasing order.
    void adoptObject(uint32_t offset, AIBinder* binder);
    // Replaces the data with `count` bytes, dropping every object.
    binder_status_t assign(const uint8_t* bytes, size_t count);

private:
    // Makes room for `count` bytes at the position (growing the data, with zeros in any gap
    // before the position) and drops the objects those bytes overwrite. Returns null when the
    // parcel would grow too large.
    uint8_t* reserveAtPosition(size_t count);
    // Makes the buffer hold at least `bytes`; false when memory runs out.
    bool growBuffer(size_t bytes);
    void dropObjectsIn(size_t begin, size_t end);
    // The bytes [position, position + count) if all are inside the data, else null.
    const uint8_t* peek(size_t count) const;

    // The data is buffer_[0, size_); the buffer only grows, so that a reused parcel appends
    // without allocating or clearing.
    std::vector<uint8_t> buffer_;
    size_t size_ = 0;
    mutable size_t position_ = 0;
    std::vector<binder_host::ParcelObject> objects_;  // sorted by offset, never overlapping
};

namespace binder_host {

// Parcels come from and go back to a small per-thread cache, so that a call does not allocate
// a parcel and its buffer each time. Null when memory runs out.
AParcel* newParcel();
void deleteParcel(AParcel* parcel);

}  // namespace binder_host
