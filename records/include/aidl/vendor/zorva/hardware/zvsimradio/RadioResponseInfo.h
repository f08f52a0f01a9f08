// The first argument of every callback of the response interface.
#pragma once

#include <ndk/binder_platform.h>

#include <cstdint>

namespace aidl::vendor::zorva::hardware::zvsimradio {

// Wire layout, offsets from the size prefix: 0 size prefix (16 when written), 4 value1,
// 8 value2, 12 value3.
struct RadioResponseInfo {
    int32_t value1 = 0;
    int32_t value2 = 0;
    int32_t value3 = 0;

    static const char* const descriptor;

    // Reads the record at the parcel's position; on success the position is at the end of the
    // span its size prefix gives. Fields outside that span keep their values.
    binder_status_t readFromParcel(const AParcel* parcel);
    // Writes the record at the parcel's position; on success the position is after the last
    // field. On failure the parcel holds a partial record and is to be abandoned.
    binder_status_t writeToParcel(AParcel* parcel) const;

    bool operator==(const RadioResponseInfo& other) const {
        return value1 == other.value1 && value2 == other.value2 && value3 == other.value3;
    }
    bool operator!=(const RadioResponseInfo& other) const { return !(*this == other); }
};

}  // namespace aidl::vendor::zorva::hardware::zvsimradio
