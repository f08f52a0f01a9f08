// The result of SetSimPowerState.
#pragma once

#include <ndk/binder_platform.h>

#include <cstdint>

namespace aidl::vendor::zorva::hardware::zvsimradio {

// Wire layout, offsets from the size prefix: 0 size prefix (8 when written), 4 value.
struct ZvSimPowerInfo {
    int32_t value = 0;

    static const char* const descriptor;

    // Reads the record at the parcel's position; on success the position is at the end of the
    // span its size prefix gives. Fields outside that span keep their values.
    binder_status_t readFromParcel(const AParcel* parcel);
    // Writes the record at the parcel's position; on success the position is after the last
    // field. On failure the parcel holds a partial record and is to be abandoned.
    binder_status_t writeToParcel(AParcel* parcel) const;

    bool operator==(const ZvSimPowerInfo& other) const { return value == other.value; }
    bool operator!=(const ZvSimPowerInfo& other) const { return !(*this == other); }
};

}  // namespace aidl::vendor::zorva::hardware::zvsimradio
