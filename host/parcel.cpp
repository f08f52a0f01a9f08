#include "parcel.h"

#include "binder.h"
#include "brief_mutex.h"
#include "limits.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace {

using binder_host::kFlatBinderBytes;
using binder_host::kMaxParcelBytes;

constexpr size_t padded(size_t count) { return (count + 3) & ~size_t{3}; }

// Reads a little-endian int32 from bytes that are known to be there.
int32_t loadInt32(const uint8_t* bytes) {
    uint32_t value = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                     uint32_t{bytes[3]} << 24;
    return static_cast<int32_t>(value);
}

void storeInt32(uint8_t* bytes, int32_t value) {
    uint32_t bits = static_cast<uint32_t>(value);
    bytes[0] = static_cast<uint8_t>(bits);
    bytes[1] = static_cast<uint8_t>(bits >> 8);
    bytes[2] = static_cast<uint8_t>(bits >> 16);
    bytes[3] = static_cast<uint8_t>(bits >> 24);
}

// A length-prefixed item at the position: its length word and where its bytes start.
struct Prefixed {
    int32_t length;
    const uint8_t* bytes;  // null for a null item
    size_t total;          // bytes the item occupies, prefix and padding included
};

}  // namespace

AParcel::~AParcel() { reset(); }

void AParcel::reset() {
    dropObjectsIn(0, size_);
    size_ = 0;
    position_ = 0;
}

const uint8_t* AParcel::peek(size_t count) const {
    if (position_ > size_ || count > size_ - position_) return nullptr;
    return buffer_.data() + position_;
}

void AParcel::dropObjectsIn(size_t begin, size_t end) {
    if (objects_.empty() || begin >= end) return;
    // An object [offset, offset + 8) overlaps [begin, end) when offset < end && offset + 8 > begin.
    auto first = std::lower_bound(
        objects_.begin(), objects_.end(), begin, [](const binder_host::ParcelObject& object, size_t at) {
            return object.offset + kFlatBinderBytes <= at;
        });
    auto last = first;
    while (last != objects_.end() && last->offset < end) ++last;
    if (first == last) return;
    std::vector<AIBinder*> released;
    for (auto it = first; it != last; ++it) released.push_back(it->binder);
    objects_.erase(first, last);
    // Released last: a destroy callback must see a consistent parcel.
    for (AIBinder* binder : released) AIBinder_decStrong(binder);
}

bool AParcel::growBuffer(size_t bytes) {
    if (bytes <= buffer_.size()) return true;
    try {
        buffer_.resize(std::max({bytes, 2 * buffer_.size(), size_t{256}}));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

uint8_t* AParcel::reserveAtPosition(size_t count) {
    if (position_ > kMaxParcelBytes || count > kMaxParcelBytes - position_) return nullptr;
    size_t end = position_ + count;
    if (end > size_) {
        if (!growBuffer(end)) return nullptr;
        // A write past the end leaves zeros between the old end and the position.
        if (position_ > size_) std::memset(buffer_.data() + size_, 0, position_ - size_);
        size_ = end;
    }
    if (!objects_.empty()) dropObjectsIn(position_, end);
    return buffer_.data() + position_;
}

binder_status_t AParcel::writeInt32(int32_t value) {
    uint8_t* at = reserveAtPosition(4);
    if (at == nullptr) return STATUS_NO_MEMORY;
    storeInt32(at, value);
    position_ += 4;
    return STATUS_OK;
}

binder_status_t AParcel::readInt32(int32_t* value) const {
    if (value == nullptr) return STATUS_BAD_VALUE;
    const uint8_t* at = peek(4);
    if (at == nullptr) return STATUS_NOT_ENOUGH_DATA;
    *value = loadInt32(at);
    position_ += 4;
    return STATUS_OK;
}

binder_status_t AParcel::writePadded(const void* bytes, size_t count) {
    size_t total = padded(count);
    uint8_t* at = reserveAtPosition(total);
    if (at == nullptr) return STATUS_NO_MEMORY;
    if (count > 0) std::memcpy(at, bytes, count);
    std::memset(at + count, 0, total - count);
    position_ += total;
    return STATUS_OK;
}

// Checks a whole length-prefixed item before anything is written or allocated, so that a
// failed write leaves the parcel as it was.
static binder_status_t checkItem(const void* bytes, int32_t length) {
    if (length < -1) return STATUS_BAD_VALUE;
    if (length > 0 && bytes == nullptr) return STATUS_BAD_VALUE;
    return STATUS_OK;
}

binder_status_t AParcel::writeString(const char* string, int32_t length) {
    if (binder_status_t status = checkItem(string, length); status != STATUS_OK) return status;
    size_t count = length < 0 ? 0 : static_cast<size_t>(length);
    // The whole item is reserved first, so the two writes below cannot fail half-way.
    if (reserveAtPosition(4 + padded(count)) == nullptr) return STATUS_NO_MEMORY;
    writeInt32(length);
    return writePadded(string, count);
}

binder_status_t AParcel::writeByteArray(const int8_t* bytes, int32_t length) {
    return writeString(reinterpret_cast<const char*>(bytes), length);
}

// Decodes the item at the position without moving it: STATUS_NOT_ENOUGH_DATA unless the
// prefix and every byte it announces are inside the data.
static binder_status_t peekItem(const AParcel& parcel, Prefixed* item) {
    size_t position = parcel.position();
    size_t size = parcel.size();
    if (position > size || size - position < 4) return STATUS_NOT_ENOUGH_DATA;
    int32_t length = loadInt32(parcel.data() + position);
    if (length < -1) return STATUS_BAD_VALUE;
    if (length == -1) {
        *item = {length, nullptr, 4};
        return STATUS_OK;
    }
    size_t total = 4 + padded(static_cast<size_t>(length));
    if (total > size - position) return STATUS_NOT_ENOUGH_DATA;
    *item = {length, parcel.data() + position + 4, total};
    return STATUS_OK;
}

binder_status_t AParcel::readStringView(const char** bytes, int32_t* length) const {
    Prefixed item{};
    if (binder_status_t status = peekItem(*this, &item); status != STATUS_OK) return status;
    if (item.bytes == nullptr) return STATUS_UNEXPECTED_NULL;
    *bytes = reinterpret_cast<const char*>(item.bytes);
    *length = item.length;
    position_ += item.total;
    return STATUS_OK;
}

binder_status_t AParcel::readString(void* stringData, AParcel_stringAllocator allocator) const {
    if (allocator == nullptr) return STATUS_BAD_VALUE;
    Prefixed item{};
    if (binder_status_t status = peekItem(*this, &item); status != STATUS_OK) return status;
    char* buffer = nullptr;
    if (item.bytes == nullptr) {
        // A null string: the allocator decides whether it may be null.
        if (!allocator(stringData, -1, &buffer)) return STATUS_UNEXPECTED_NULL;
        position_ += item.total;
        return STATUS_OK;
    }
    // The prefix is at most the data size, far below INT32_MAX, so length + 1 does not overflow.
    if (!allocator(stringData, item.length + 1, &buffer) || buffer == nullptr) {
        return STATUS_NO_MEMORY;
    }
    if (item.length > 0) std::memcpy(buffer, item.bytes, static_cast<size_t>(item.length));
    buffer[item.length] = '\0';
    position_ += item.total;
    return STATUS_OK;
}

binder_status_t AParcel::readByteArray(void* arrayData, AParcel_byteArrayAllocator allocator) const {
    if (allocator == nullptr) return STATUS_BAD_VALUE;
    Prefixed item{};
    if (binder_status_t status = peekItem(*this, &item); status != STATUS_OK) return status;
    int8_t* buffer = nullptr;
    if (item.bytes == nullptr) {
        if (!allocator(arrayData, -1, &buffer)) return STATUS_UNEXPECTED_NULL;
        position_ += item.total;
        return STATUS_OK;
    }
    if (!allocator(arrayData, item.length, &buffer)) return STATUS_NO_MEMORY;
    if (item.length > 0) {
        if (buffer == nullptr) return STATUS_NO_MEMORY;
        std::memcpy(buffer, item.bytes, static_cast<size_t>(item.length));
    }
    position_ += item.total;
    return STATUS_OK;
}

binder_status_t AParcel::writeBinder(AIBinder* binder) {
    size_t offset = position_;
    if (offset > kMaxParcelBytes - kFlatBinderBytes) return STATUS_NO_MEMORY;
    // Room for the new object first, so that nothing can fail after the bytes are written.
    try {
        if (binder != nullptr) objects_.reserve(objects_.size() + 1);
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    uint8_t* at = reserveAtPosition(kFlatBinderBytes);
    if (at == nullptr) return STATUS_NO_MEMORY;
    storeInt32(at, static_cast<int32_t>(binder == nullptr ? binder_host::kBinderNull
                                                          : binder_host::kBinderInProcess));
    storeInt32(at + 4, 0);
    position_ += kFlatBinderBytes;
    if (binder != nullptr) {
        AIBinder_incStrong(binder);
        auto it = std::lower_bound(objects_.begin(), objects_.end(), offset,
                                   [](const binder_host::ParcelObject& object, size_t at) {
                                       return object.offset < at;
                                   });
        objects_.insert(it, {static_cast<uint32_t>(offset), binder});
    }
    return STATUS_OK;
}

binder_status_t AParcel::readBinder(AIBinder** binder) const {
    if (binder == nullptr) return STATUS_BAD_VALUE;
    const uint8_t* at = peek(kFlatBinderBytes);
    if (at == nullptr) return STATUS_NOT_ENOUGH_DATA;
    if (static_cast<uint32_t>(loadInt32(at)) == binder_host::kBinderNull) {
        *binder = nullptr;
        position_ += kFlatBinderBytes;
        return STATUS_OK;
    }
    auto it = std::lower_bound(objects_.begin(), objects_.end(), position_,
                               [](const binder_host::ParcelObject& object, size_t offset) {
                                   return object.offset < offset;
                               });
    // Bytes that only look like a binder (raw bytes appended, or a misplaced read) are no binder.
    if (it == objects_.end() || it->offset != position_) return STATUS_BAD_TYPE;
    AIBinder_incStrong(it->binder);
    *binder = it->binder;
    position_ += kFlatBinderBytes;
    return STATUS_OK;
}

binder_status_t AParcel::appendRaw(const uint8_t* bytes, size_t count) {
    if (count > 0 && bytes == nullptr) return STATUS_BAD_VALUE;
    size_t start = size_;
    if (count > kMaxParcelBytes - start) return STATUS_NO_MEMORY;
    if (!growBuffer(start + count)) return STATUS_NO_MEMORY;
    if (count > 0) std::memcpy(buffer_.data() + start, bytes, count);
    size_ = start + count;
    position_ = start;
    return STATUS_OK;
}

binder_status_t AParcel::copyOut(uint8_t* buffer, size_t start, size_t count) const {
    if (start > size_ || count > size_ - start) return STATUS_BAD_VALUE;
    if (count == 0) return STATUS_OK;
    if (buffer == nullptr) return STATUS_BAD_VALUE;
    for (const binder_host::ParcelObject& object : objects_) {
        if (object.offset < start + count && object.offset + kFlatBinderBytes > start) {
            return STATUS_INVALID_OPERATION;
        }
    }
    std::memcpy(buffer, buffer_.data() + start, count);
    return STATUS_OK;
}

void AParcel::adoptObject(uint32_t offset, AIBinder* binder) {
    objects_.push_back({offset, binder});
}

binder_status_t AParcel::assign(const uint8_t* bytes, size_t count) {
    dropObjectsIn(0, size_);
    size_ = 0;
    position_ = 0;
    if (!growBuffer(count)) return STATUS_NO_MEMORY;
    if (count > 0) std::memcpy(buffer_.data(), bytes, count);
    size_ = count;
    return STATUS_OK;
}

namespace binder_host {

namespace {

// Cached parcels of one thread, freed when the thread ends.
struct ParcelCache {
    ~ParcelCache() {
        for (AParcel* parcel : parcels) delete parcel;
    }
    std::vector<AParcel*> parcels;
};

// Initial-exec: the runtime is linked, not loaded later, and the access is on every call.
thread_local ParcelCache tParcelCache __attribute__((tls_model("initial-exec")));

// Small parcels shared between the threads (kParcelPoolSize). Never destroyed: threads may
// still free parcels while the process exits. Parcels move in and out a few at a time
// (kParcelPoolBatch), since a stream's reader makes every parcel and its runner frees it.
struct ParcelPool {
    BriefMutex mutex;
    AParcel* parcels[kParcelPoolSize];
    size_t count = 0;

    // One parcel, and up to kParcelPoolBatch - 1 more into `cache` as far as it has room
    // without growing (nothing is allocated under the lock).
    AParcel* take(std::vector<AParcel*>& cache) {
        std::lock_guard<BriefMutex> lock(mutex);
        if (count == 0) return nullptr;
        AParcel* parcel = parcels[--count];
        while (count > 0 && cache.size() < kParcelPoolBatch - 1 && cache.size() < cache.capacity()) {
            cache.push_back(parcels[--count]);
        }
        return parcel;
    }
    // `parcel` and the small parcels at the back of `cache`, up to kParcelPoolBatch in all, as
    // far as there is room; false when `parcel` itself did not fit.
    bool give(AParcel* parcel, std::vector<AParcel*>& cache) {
        std::lock_guard<BriefMutex> lock(mutex);
        if (count == kParcelPoolSize) return false;
        parcels[count++] = parcel;
        for (size_t moved = 1; moved < kParcelPoolBatch && count < kParcelPoolSize && !cache.empty() &&
                               cache.back()->capacity() <= kParcelPoolMaxBytes;
             ++moved) {
            parcels[count++] = cache.back();
            cache.pop_back();
        }
        return true;
    }
};

ParcelPool& parcelPool() {
    static ParcelPool* const pool = new ParcelPool();
    return *pool;
}

// Makes a thread's cache room for all it may hold, once; false when that fails. (The one
// place the cache's own buffer is allocated: a leak check's suppressions name it.)
bool reserveParcelCache(std::vector<AParcel*>& cache) {
    if (cache.capacity() >= kParcelCacheSize) return true;
    try {
        cache.reserve(kParcelCacheSize);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

AParcel* newParcel() {
    std::vector<AParcel*>& cache = tParcelCache.parcels;
    if (!cache.empty()) {
        AParcel* parcel = cache.back();
        cache.pop_back();
        return parcel;
    }
    // Room for a batch from the pool; without it, one at a time.
    reserveParcelCache(cache);
    if (AParcel* shared = parcelPool().take(cache)) return shared;
    return new (std::nothrow) AParcel();
}

void deleteParcel(AParcel* parcel) {
    if (parcel == nullptr) return;
    const size_t capacity = parcel->capacity();
    parcel->reset();
    std::vector<AParcel*>& cache = tParcelCache.parcels;
    if (capacity <= kParcelCacheMaxBytes && cache.size() < kParcelCacheSize && reserveParcelCache(cache)) {
        cache.push_back(parcel);  // within the room reserved: it does not allocate
        return;
    }
    if (capacity <= kParcelPoolMaxBytes && parcelPool().give(parcel, cache)) return;
    delete parcel;
}

}  // namespace binder_host

// ---- Platform operations ----------------------------------------------------------------------

using binder_host::deleteParcel;
using binder_host::newParcel;

extern "C" {

AParcel* AParcel_create(void) { return newParcel(); }

void AParcel_delete(AParcel* parcel) { deleteParcel(parcel); }

int32_t AParcel_getDataPosition(const AParcel* parcel) {
    if (parcel == nullptr) return STATUS_BAD_VALUE;
    return static_cast<int32_t>(parcel->position());
}

binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position) {
    if (parcel == nullptr || position < 0) return STATUS_BAD_VALUE;
    parcel->setPosition(static_cast<size_t>(position));
    return STATUS_OK;
}

int32_t AParcel_getDataSize(const AParcel* parcel) {
    if (parcel == nullptr) return STATUS_BAD_VALUE;
    return static_cast<int32_t>(parcel->size());
}

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
    if (parcel == nullptr) return STATUS_BAD_VALUE;
    return parcel->writeInt32(value);
}

binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value) {
    if (parcel == nullptr) return STATUS_BAD_VALUE;
    return parcel->readInt32(value);
}

binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
    if (parcel == nullptr) return STATUS_BAD_VALUE;
    return parcel->writeString(string, length);
}

binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator) {
    if (parcel == nullptr) return STATUS_BAD_VALUE;
    return parcel->readString(stringData, allocator);
}

binder_status_t AParcel_writeByteArray(AParcel* parcel, const int8_t* arrayData, int32_t length) {
    if (parcel == nullptr) return STATUS_BAD_VALUE;
    return parcel->writeByteArray(arrayData, length);
}

binder_status_t AParcel_readByteArray(const AParcel* parcel, void* arrayData,
                                      AParcel_byteArrayAllocator allocator) {
    if (parcel == nullptr) return STATUS_BAD_VALUE;
    return parcel->readByteArray(arrayData, allocator);
}

binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder) {
    if (parcel == nullptr) return STATUS_BAD_VALUE;
    return parcel->writeBinder(binder);
}

binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder) {
    if (parcel == nullptr) return STATUS_BAD_VALUE;
    return parcel->readBinder(binder);
}

binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status) {
    if (parcel == nullptr || status == nullptr) return STATUS_BAD_VALUE;
    return parcel->writeInt32(AStatus_getStatus(status));
}

binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status) {
    if (parcel == nullptr || status == nullptr) return STATUS_BAD_VALUE;
    size_t start = parcel->position();
    int32_t code = 0;
    if (binder_status_t result = parcel->readInt32(&code); result != STATUS_OK) return result;
    AStatus* made = AStatus_fromStatus(code);
    if (made == nullptr) {
        parcel->setPosition(start);
        return STATUS_NO_MEMORY;
    }
    *status = made;
    return STATUS_OK;
}

binder_status_t AParcel_marshal(const AParcel* parcel, uint8_t* buffer, size_t start, size_t len) {
    if (parcel == nullptr) return STATUS_BAD_VALUE;
    return parcel->copyOut(buffer, start, len);
}

binder_status_t AParcel_unmarshal(AParcel* parcel, const uint8_t* buffer, size_t len) {
    if (parcel == nullptr) return STATUS_BAD_VALUE;
    return parcel->appendRaw(buffer, len);
}

}  // extern "C"
