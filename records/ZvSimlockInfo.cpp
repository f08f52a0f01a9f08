#include <aidl/vendor/zorva/hardware/zvsimradio/ZvSimlockInfo.h>

#include <ndk/binder_parcel_utils.h>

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
        [&] { return frame::writeByteString(parcel, text.data(), text.size()); });
}

}  // namespace aidl::vendor::zorva::hardware::zvsimradio
