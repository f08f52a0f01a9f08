// What the service puts into the RadioResponseInfo that heads every callback. The library
// carries the three values without meaning; the service and its clients agree on this one:
//
//   value1  serial: 1 for the first request of a client that is answered by a callback, then
//           counting up in the order the service received that client's requests. A client
//           sees every serial once, in order; a gap, a repeat or a step back is a fault.
//   value2  slot: the request's int32 parameter (param1 for requestSimAuthentication), so a
//           client can match an answer to its request.
//   value3  error: one of ResponseError. On an error the payload is empty (0 for DCXO).
#pragma once

#include <aidl/vendor/zorva/hardware/zvsimradio/RadioResponseInfo.h>

#include <cstdint>
#include <string>

namespace zvsr {

enum ResponseError : int32_t {
    kErrorNone = 0,
    // No IMEI or IMSI is configured for the requested slot.
    kErrorNoSuchSlot = 1,
    // The request cannot be answered as it stands (an empty authentication challenge).
    kErrorInvalidArgument = 2,
};

// "none", "no-such-slot", "invalid-argument"; "error-<n>" for a value outside the list.
std::string responseErrorName(int32_t error);

inline aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo makeResponseInfo(
        int32_t serial, int32_t slot, int32_t error) {
    aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo info;
    info.value1 = serial;
    info.value2 = slot;
    info.value3 = error;
    return info;
}

inline int32_t serialOf(const aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo& info) {
    return info.value1;
}
inline int32_t slotOf(const aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo& info) {
    return info.value2;
}
inline int32_t errorOf(const aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo& info) {
    return info.value3;
}

}  // namespace zvsr
