// The result of GetSimlockDetail.
#pragma once

#include <ndk/binder_platform.h>

#include <cstdint>
#include <string>

namespace aidl::vendor::zorva::hardware::zvsimradio {

// Wire layout, offsets from the size prefix: 0 size prefix (8 + L when written), 4 value,
// 8 text in the parcel's string encoding (L bytes).
struct ZvSimlockInfo {
    int32_t value = 0;
    // UTF-8 bytes. Its byte count travels as an int32: a longer text fails the write.
    std::string text;

    static const char* const descriptor;

    // Reads the record at the parcel's position; on success the position is at the end of the
    // span its size prefix gives. Fields outside that span keep their values. A null string
    // for `text` fails the read.
    binder_status_t readFromParcel(const AParcel* parcel);
    // Writes the record at the parcel's position; on success the position is after the last
    // field. A text longer than INT32_MAX bytes gives STATUS_BAD_VALUE with nothing written
    // for it. On failure the parcel holds a partial record and is to be abandoned.
    binder_status_t writeToParcel(AParcel* parcel) const;

    bool operator==(const ZvSimlockInfo& other) const {
        return value == other.value && text == other.text;
    }
    bool operator!=(const ZvSimlockInfo& other) const { return !(*this == other); }
};

}  // namespace aidl::vendor::zorva::hardware::zvsimradio
