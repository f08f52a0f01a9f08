#include <aidl/vendor/zorva/hardware/zvsimradio/ZvSimPowerInfo.h>

#include "size_prefixed_frame.h"

namespace aidl::vendor::zorva::hardware::zvsimradio {

const char* const ZvSimPowerInfo::descriptor = "vendor.zorva.hardware.zvsimradio.ZvSimPowerInfo";

binder_status_t ZvSimPowerInfo::readFromParcel(const AParcel* parcel) {
    return frame::readSizePrefixed(parcel, [&] { return AParcel_readInt32(parcel, &value); });
}

binder_status_t ZvSimPowerInfo::writeToParcel(AParcel* parcel) const {
    return frame::writeSizePrefixed(parcel, [&] { return AParcel_writeInt32(parcel, value); });
}

}  // namespace aidl::vendor::zorva::hardware::zvsimradio
