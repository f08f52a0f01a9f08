#include <aidl/vendor/zorva/hardware/zvsimradio/RadioResponseInfo.h>

#include "size_prefixed_frame.h"

namespace aidl::vendor::zorva::hardware::zvsimradio {

const char* const RadioResponseInfo::descriptor =
    "vendor.zorva.hardware.zvsimradio.RadioResponseInfo";

binder_status_t RadioResponseInfo::readFromParcel(const AParcel* parcel) {
    return frame::readSizePrefixed(
        parcel, [&] { return AParcel_readInt32(parcel, &value1); },
        [&] { return AParcel_readInt32(parcel, &value2); },
        [&] { return AParcel_readInt32(parcel, &value3); });
}

binder_status_t RadioResponseInfo::writeToParcel(AParcel* parcel) const {
    return frame::writeSizePrefixed(
        parcel, [&] { return AParcel_writeInt32(parcel, value1); },
        [&] { return AParcel_writeInt32(parcel, value2); },
        [&] { return AParcel_writeInt32(parcel, value3); });
}

}  // namespace aidl::vendor::zorva::hardware::zvsimradio
