#include <aidl/vendor/zorva/hardware/zvsimradio/ZvSimlockInfo.h>

#include <ndk/binder_parcel_utils.h>

#include <limits>

#include "size_prefixed_frame.h"

namespace aidl::vendor::zorva::hardware::zvsimradio {

const char* const ZvSimlockInfo::descriptor = "vendor.zorva.hardware.zvsimradio.ZvSimlockInfo";

binder_status_t ZvSimlockInfo::readFromParcel(const AParcel* parcel) {
    return frame::readSizePrefixed(
        parcel, [&] { return AParcel_readInt32(parcel, &value); },
        [&] { return AParcel_readString(parcel, &text, ndk::AParcel_stdStringAllocator); });
}

binder_status_t ZvSimlockInfo::writeToParcel(AParcel* parcel) const {
    return frame::writeSizePrefixed(
        parcel, [&] { return AParcel_writeInt32(parcel, value); },
        [&] {
            // A truncated byte count would send a different string than the one held.
            if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
                return static_cast<binder_status_t>(STATUS_BAD_VALUE);
            }
            return AParcel_writeString(parcel, text.data(), static_cast<int32_t>(text.size()));
        });
}

}  // namespace aidl::vendor::zorva::hardware::zvsimradio
