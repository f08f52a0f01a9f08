#include "noop_interfaces.h"

namespace zvsr_support {

ndk::UniqueAStatus NoopService::GetSimlockDetail(ZvSimlockInfo*) {
    return ndk::UniqueAStatus::ok();
}

ndk::UniqueAStatus NoopService::SetSimPowerState(int32_t, ZvSimPowerInfo*) {
    return ndk::UniqueAStatus::ok();
}

ndk::UniqueAStatus NoopService::setResponseFunctions(const std::shared_ptr<IZvsimradioResponse>&) {
    return ndk::UniqueAStatus::ok();
}

ndk::UniqueAStatus NoopService::responseAcknowledgement() { return ndk::UniqueAStatus::ok(); }

ndk::UniqueAStatus NoopService::requestSimAuthentication(int32_t, int32_t,
                                                         const std::vector<uint8_t>&) {
    return ndk::UniqueAStatus::ok();
}

ndk::UniqueAStatus NoopService::getImsi(int32_t) { return ndk::UniqueAStatus::ok(); }
ndk::UniqueAStatus NoopService::getDcxoInfo(int32_t) { return ndk::UniqueAStatus::ok(); }
ndk::UniqueAStatus NoopService::getImei(int32_t) { return ndk::UniqueAStatus::ok(); }

ndk::UniqueAStatus NoopCallback::requestSimAuthenticationResponse(const RadioResponseInfo&,
                                                                  const std::vector<uint8_t>&) {
    return ndk::UniqueAStatus::ok();
}

ndk::UniqueAStatus NoopCallback::getImsiResponse(const RadioResponseInfo&, const std::string&) {
    return ndk::UniqueAStatus::ok();
}

ndk::UniqueAStatus NoopCallback::getDcxoInfoResponse(const RadioResponseInfo&, int32_t) {
    return ndk::UniqueAStatus::ok();
}

ndk::UniqueAStatus NoopCallback::getImeiResponse(const RadioResponseInfo&, const std::string&) {
    return ndk::UniqueAStatus::ok();
}

}  // namespace zvsr_support
