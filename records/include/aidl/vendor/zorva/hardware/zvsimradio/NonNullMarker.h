// The int32 that precedes a record wherever it is a transaction argument or result: the
// writer always writes 1; a reader takes 0 as "no record" and anything else as a record.
#pragma once

#include <ndk/binder_platform.h>

#include <cstdint>

namespace aidl::vendor::zorva::hardware::zvsimradio {

// Writes the marker 1 and then the record; the first error is returned.
template <class R>
binder_status_t writeNonNullRecord(AParcel* parcel, const R& record) {
    binder_status_t status = AParcel_writeInt32(parcel, 1);
    if (status != STATUS_OK) {
        return status;
    }
    return record.writeToParcel(parcel);
}

// Reads the marker and, unless it is 0, the record into *record. A failed marker read returns
// its error; a marker of 0 gives STATUS_UNEXPECTED_NULL and leaves *record untouched.
template <class R>
binder_status_t readNonNullRecord(const AParcel* parcel, R* record) {
    int32_t marker = 0;
    binder_status_t status = AParcel_readInt32(parcel, &marker);
    if (status != STATUS_OK) {
        return status;
    }
    if (marker == 0) {
        return STATUS_UNEXPECTED_NULL;
    }
    return record->readFromParcel(parcel);
}

}  // namespace aidl::vendor::zorva::hardware::zvsimradio
