// The client proxy of IZvsimradio: every operation becomes one transaction on the service's
// binder. Made by IZvsimradio::fromBinder for a binder that is not a local object.
#pragma once

#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <ndk/binder_auto_utils.h>
#include <ndk/binder_interface_utils.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace aidl::vendor::zorva::hardware::zvsimradio {

// Any thread may call any operation, several at once. The proxy holds one strong reference to
// the remote binder for its whole life. When the service does not know a transaction (-74)
// and a default implementation is registered, the call is answered by it instead.
// The remote version and hash are asked once and then answered from caches; answers of -1 and
// "-1", and answers of a default implementation, are never cached.
class BpZvsimradio : public ndk::BpCInterface<IZvsimradio> {
public:
    explicit BpZvsimradio(const ndk::SpAIBinder& binder);
    ~BpZvsimradio() override;

    // ---- IZvsimradio ----
    ndk::UniqueAStatus GetSimlockDetail(ZvSimlockInfo* info) override;
    ndk::UniqueAStatus SetSimPowerState(int32_t state, ZvSimPowerInfo* info) override;
    ndk::UniqueAStatus setResponseFunctions(
            const std::shared_ptr<IZvsimradioResponse>& response) override;
    ndk::UniqueAStatus responseAcknowledgement() override;
    // Fails with STATUS_BAD_VALUE, sending nothing, when `data` holds 2^31 bytes or more.
    ndk::UniqueAStatus requestSimAuthentication(int32_t param1, int32_t param2,
                                                const std::vector<uint8_t>& data) override;
    ndk::UniqueAStatus getImsi(int32_t param) override;
    ndk::UniqueAStatus getDcxoInfo(int32_t param) override;
    ndk::UniqueAStatus getImei(int32_t param) override;
    // Lock-free; two first calls that race may both ask the service.
    ndk::UniqueAStatus getInterfaceVersion(int32_t* version) override;
    // Holds cachedHashMutex for the whole call, the transaction and any default
    // implementation's answer included: hash calls on one proxy run one at a time.
    ndk::UniqueAStatus getInterfaceHash(std::string* interfaceHash) override;

private:
    // -1 until the remote version is learned; one indivisible 32-bit value.
    std::atomic<int32_t> cachedVersion{-1};
    // "-1" until the remote hash is learned; guarded by cachedHashMutex.
    std::string cachedHash{"-1"};
    std::mutex cachedHashMutex;
};

}  // namespace aidl::vendor::zorva::hardware::zvsimradio
