// The request interface of the SIM-radio service. A service implements it on BnZvsimradio;
// a client reaches it through fromBinder, which gives the local object or a BpZvsimradio.
#pragma once

// Included first on purpose: IZvsimradioResponse::hash must be defined before
// IZvsimradio::hash in every unit that defines both, which fixes the order in which the two
// are built while the library loads.
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>

#include <aidl/vendor/zorva/hardware/zvsimradio/ZvSimPowerInfo.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/ZvSimlockInfo.h>
#include <ndk/binder_auto_utils.h>
#include <ndk/binder_interface_utils.h>
#include <ndk/binder_platform.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace aidl::vendor::zorva::hardware::zvsimradio {

// The declaration order of the virtual operations is their slot order and part of the
// interface. GetSimlockDetail, SetSimPowerState and setResponseFunctions are two-way; the five
// after them are oneway: across a binder their result is OK once the transaction is accepted,
// whatever the service answers. Implementations must bear concurrent calls.
class IZvsimradio : public ndk::ICInterface {
public:
    static const char* const descriptor;
    // Built once while the library loads, under its own one-time guard.
    static inline const std::string hash = "7662ca28265134f85083234568fae1dd11fbc36c";
    // The default-implementation registry, which a proxy consults when the service does not
    // know a transaction. It may be replaced while proxies run: it is read and written only
    // atomically (std::atomic_load / std::atomic_store), by setDefaultImpl, getDefaultImpl
    // and the proxies, and every proxy call holds its own reference to the implementation it
    // calls. Touch it directly only in the same way.
    static std::shared_ptr<IZvsimradio> default_impl;

    IZvsimradio() = default;
    ~IZvsimradio() override = default;

    // The local object behind `binder` when it lives in this process, else a new proxy (one
    // per call); empty when the binder is null or not of this interface.
    static std::shared_ptr<IZvsimradio> fromBinder(const ndk::SpAIBinder& binder);
    // Writes the instance's binder, or a null binder for an empty instance.
    static binder_status_t writeToParcel(AParcel* parcel,
                                         const std::shared_ptr<IZvsimradio>& instance);
    // Reads a binder and replaces *instance with fromBinder of it; on a failed read *instance
    // keeps its value.
    static binder_status_t readFromParcel(const AParcel* parcel,
                                          std::shared_ptr<IZvsimradio>* instance);
    // Stores `impl` atomically unless it is empty; returns whether it was stored. It may be
    // called while proxies use the registry.
    static bool setDefaultImpl(const std::shared_ptr<IZvsimradio>& impl);
    // A copy of the stored implementation (empty if none), taken atomically: it stays valid
    // and alive after a later setDefaultImpl.
    static std::shared_ptr<IZvsimradio> getDefaultImpl();

    // The library gives the arguments and fields no meaning; service and client agree on it.

    // Code 1, two-way. Asks for the SIM lock detail; the service fills *info (caller-owned),
    // which across a binder is read back only when the status is OK.
    virtual ndk::UniqueAStatus GetSimlockDetail(ZvSimlockInfo* info) = 0;
    // Code 2, two-way. Asks the service to set the SIM power to `state` and to report the
    // outcome in *info (caller-owned), read back only when the status is OK.
    virtual ndk::UniqueAStatus SetSimPowerState(int32_t state, ZvSimPowerInfo* info) = 0;
    // Code 3, two-way. Hands the service the client's callback object, through which the
    // answers to the four requests below arrive; an empty pointer takes it back. The service
    // gets a proxy, or the very object when both live in one process.
    virtual ndk::UniqueAStatus setResponseFunctions(
            const std::shared_ptr<IZvsimradioResponse>& response) = 0;
    // Code 4, oneway. Acknowledges a response; no arguments, and no callback answers it.
    virtual ndk::UniqueAStatus responseAcknowledgement() = 0;
    // Code 5, oneway. Asks for a SIM authentication with the challenge `data` and two int32
    // parameters; answered by IZvsimradioResponse::requestSimAuthenticationResponse.
    virtual ndk::UniqueAStatus requestSimAuthentication(int32_t param1, int32_t param2,
                                                        const std::vector<uint8_t>& data) = 0;
    // Code 6, oneway. Asks for the IMSI for `param`; answered by getImsiResponse.
    virtual ndk::UniqueAStatus getImsi(int32_t param) = 0;
    // Code 7, oneway. Asks for the DCXO information for `param`; answered by
    // getDcxoInfoResponse.
    virtual ndk::UniqueAStatus getDcxoInfo(int32_t param) = 0;
    // Code 8, oneway. Asks for the IMEI for `param`; answered by getImeiResponse.
    virtual ndk::UniqueAStatus getImei(int32_t param) = 0;
    // Meta-transaction 0xFFFFFF, two-way. The interface version the object implements: 1 from
    // a service (answered by the library, whatever the implementation does), cached by proxies.
    virtual ndk::UniqueAStatus getInterfaceVersion(int32_t* version) = 0;
    // Meta-transaction 0xFFFFFE, two-way. The interface hash, `hash` from a service; cached by
    // proxies.
    virtual ndk::UniqueAStatus getInterfaceHash(std::string* interfaceHash) = 0;
};

// Answers every operation with STATUS_UNKNOWN_TRANSACTION and leaves out-arguments alone; the
// version is 0 and the hash the empty string. Meant for setDefaultImpl; the library never
// creates one.
class IZvsimradioDefault : public IZvsimradio {
public:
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
    ndk::UniqueAStatus getInterfaceVersion(int32_t* version) override;
    ndk::UniqueAStatus getInterfaceHash(std::string* interfaceHash) override;

    // ---- ndk::ICInterface ----
    ndk::SpAIBinder asBinder() override;
    bool isRemote() override;
};

}  // namespace aidl::vendor::zorva::hardware::zvsimradio
