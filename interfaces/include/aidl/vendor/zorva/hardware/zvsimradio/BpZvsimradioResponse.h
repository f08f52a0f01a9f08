// The client proxy of IZvsimradioResponse, in the service's process: every callback becomes
// one two-way transaction to the client's callback object.
#pragma once

#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>
#include <ndk/binder_auto_utils.h>
#include <ndk/binder_interface_utils.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace aidl::vendor::zorva::hardware::zvsimradio {

// Any service thread may call any callback, several at once; each waits for the client's
// status. When the client does not know a transaction (-74) and a default implementation of
// IZvsimradioResponse is registered, the call is answered by it instead. The remote version
// and hash are cached as BpZvsimradio caches them.
class BpZvsimradioResponse : public ndk::BpCInterface<IZvsimradioResponse> {
public:
    explicit BpZvsimradioResponse(const ndk::SpAIBinder& binder);
    ~BpZvsimradioResponse() override;

    // ---- IZvsimradioResponse ----
    // Each callback fails with STATUS_BAD_VALUE, sending nothing, when `result` holds 2^31
    // bytes or more.
    ndk::UniqueAStatus requestSimAuthenticationResponse(
            const RadioResponseInfo& info, const std::vector<uint8_t>& result) override;
    ndk::UniqueAStatus getImsiResponse(const RadioResponseInfo& info,
                                       const std::string& result) override;
    ndk::UniqueAStatus getDcxoInfoResponse(const RadioResponseInfo& info,
                                           int32_t result) override;
    ndk::UniqueAStatus getImeiResponse(const RadioResponseInfo& info,
                                       const std::string& result) override;
    ndk::UniqueAStatus getInterfaceVersion(int32_t* version) override;
    ndk::UniqueAStatus getInterfaceHash(std::string* interfaceHash) override;

private:
    std::atomic<int32_t> cachedVersion{-1};
    std::string cachedHash{"-1"};
    std::mutex cachedHashMutex;
};

}  // namespace aidl::vendor::zorva::hardware::zvsimradio
