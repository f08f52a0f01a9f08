// The framing shared by every record: an int32 size prefix (bytes from the start of the
// prefix to the end of the last field, the prefix included), then the fields in declaration
// order. Readers take only the fields that begin inside the span and then move to its end,
// so records with more or fewer fields than this build knows still read.
#pragma once

#include <ndk/binder_parcel_utils.h>
#include <ndk/binder_platform.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace aidl::vendor::zorva::hardware::zvsimradio::frame {

// The smallest valid size prefix: the prefix alone, no fields.
constexpr int32_t kMinSizePrefix = 4;

// Writes `size` bytes from `data` in the parcel's string encoding. The byte count travels as
// an int32: a larger one gives STATUS_BAD_VALUE and writes nothing, where a truncated count
// would send a different string.
inline binder_status_t writeByteString(AParcel* parcel, const char* data, size_t size) {
    if (!ndk::fitsParcelLength(size)) {
        return STATUS_BAD_VALUE;
    }
    return AParcel_writeString(parcel, data, static_cast<int32_t>(size));
}

// Writes the size prefix and then each field through `writeField...` (each returns a
// status). At the first failure its error is returned and what was written stays in the
// parcel; the caller abandons the parcel then. On success the position is just after the
// last field.
template <class... WriteField>
binder_status_t writeSizePrefixed(AParcel* parcel, WriteField&&... writeField) {
    const int32_t start = AParcel_getDataPosition(parcel);
    binder_status_t status = AParcel_writeInt32(parcel, 0);
    if (status != STATUS_OK) {
        return status;
    }
    // Stops at the first failing field.
    static_cast<void>((((status = writeField()) == STATUS_OK) && ...));
    if (status != STATUS_OK) {
        return status;
    }
    const int32_t end = AParcel_getDataPosition(parcel);
    // Going back to patch the prefix cannot fail where the placeholder was just written, and
    // a failure here would not be reported anyway.
    AParcel_setDataPosition(parcel, start);
    AParcel_writeInt32(parcel, static_cast<int32_t>(static_cast<int64_t>(end) - start));
    AParcel_setDataPosition(parcel, end);
    return STATUS_OK;
}

// Reads the size prefix and then, in order, each field through `readField...` (each returns
// a status) as long as the field begins inside the span; then moves to the end of the span.
//   - A failed prefix read returns its error.
//   - A prefix below 4, or a span that would end past INT32_MAX: STATUS_BAD_VALUE, no field
//     read, the position just after the prefix.
//   - A failed field read returns its error at once, the position where that read left it;
//     fields read before it keep their new values.
// Fields outside the span are not touched, so they keep whatever the record held before.
template <class... ReadField>
binder_status_t readSizePrefixed(const AParcel* parcel, ReadField&&... readField) {
    const int32_t start = AParcel_getDataPosition(parcel);
    int32_t sizePrefix = 0;
    binder_status_t status = AParcel_readInt32(parcel, &sizePrefix);
    if (status != STATUS_OK) {
        return status;
    }
    if (sizePrefix < kMinSizePrefix) {
        return STATUS_BAD_VALUE;
    }
    // sizePrefix >= 4 here, so the subtraction cannot overflow.
    if (start > std::numeric_limits<int32_t>::max() - sizePrefix) {
        return STATUS_BAD_VALUE;
    }
    const int32_t end = start + sizePrefix;

    bool inSpan = true;
    auto readIfInSpan = [&](auto& read) {
        if (!inSpan) {
            return true;
        }
        const int64_t consumed = static_cast<int64_t>(AParcel_getDataPosition(parcel)) - start;
        if (consumed >= sizePrefix) {
            inSpan = false;
            return true;
        }
        status = read();
        return status == STATUS_OK;
    };
    // Stops at the first failing field.
    static_cast<void>((readIfInSpan(readField) && ...));
    if (status != STATUS_OK) {
        return status;
    }
    AParcel_setDataPosition(parcel, end);
    return STATUS_OK;
}

}  // namespace aidl::vendor::zorva::hardware::zvsimradio::frame
