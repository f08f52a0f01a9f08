// Implementations of both interfaces that do nothing and answer OK: for tests that need an
// object of the interface and not its behaviour, and as a base for those that override one
// or two operations. Out-records are left as the caller passed them.
//
// Stateless: any thread may call them, any number at once.
#pragma once

#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradioResponse.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zvsr_support {

class NoopService : public aidl::vendor::zorva::hardware::zvsimradio::BnZvsimradio {
public:
    using IZvsimradioResponse = aidl::vendor::zorva::hardware::zvsimradio::IZvsimradioResponse;
    using ZvSimlockInfo = aidl::vendor::zorva::hardware::zvsimradio::ZvSimlockInfo;
    using ZvSimPowerInfo = aidl::vendor::zorva::hardware::zvsimradio::ZvSimPowerInfo;

    ndk::UniqueAStatus GetSimlockDetail(ZvSimlockInfo* info) override;
    ndk::UniqueAStatus SetSimPowerState(int32_t state, ZvSimPowerInfo* info) override;
    ndk::UniqueAStatus setResponseFunctions(
            const std::shared_ptr<IZvsimradioResponse>& response) override;
    ndk::UniqueAStatus responseAcknowledgement() override;
    ndk::UniqueAStatus requestSimAuthentication(int32_t param1, int32_t param2,
                                                const std::vector<uint8_t>& data) override;
    ndk::UniqueAStatus getImsi(int32_t param) override;
    ndk::UniqueAStatus getDcxoInfo(int32_t param) override;
    ndk::UniqueAStatus getImei(int32_t param) override;
};

class NoopCallback : public aidl::vendor::zorva::hardware::zvsimradio::BnZvsimradioResponse {
public:
    using RadioResponseInfo = aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo;

    ndk::UniqueAStatus requestSimAuthenticationResponse(
            const RadioResponseInfo& info, const std::vector<uint8_t>& result) override;
    ndk::UniqueAStatus getImsiResponse(const RadioResponseInfo& info,
                                       const std::string& result) override;
    ndk::UniqueAStatus getDcxoInfoResponse(const RadioResponseInfo& info,
                                           int32_t result) override;
    ndk::UniqueAStatus getImeiResponse(const RadioResponseInfo& info,
                                       const std::string& result) override;
};

}  // namespace zvsr_support
