// The callback interface of the SIM-radio service: a client implements it (on
// BnZvsimradioResponse) and hands it to the service with IZvsimradio::setResponseFunctions;
// the service delivers the answers to its oneway requests through it. Every callback is a
// two-way transaction headed by a RadioResponseInfo.
#pragma once

#include <aidl/vendor/zorva/hardware/zvsimradio/RadioResponseInfo.h>
#include <ndk/binder_auto_utils.h>
#include <ndk/binder_interface_utils.h>
#include <ndk/binder_platform.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace aidl::vendor::zorva::hardware::zvsimradio {

// The declaration order of the virtual operations is their slot order and part of the
// interface. Implementations must bear concurrent calls: nothing in the library serialises
// them.
class IZvsimradioResponse : public ndk::ICInterface {
public:
    static const char* const descriptor;
    // Built once while the library loads, under its own one-time guard.
    static inline const std::string hash = "7662ca28265134f85083234568fae1dd11fbc36c";
    // The default-implementation registry; independent of that of IZvsimradio. As there, it
    // may be replaced while proxies run: it is read and written only atomically
    // (std::atomic_load / std::atomic_store), and every proxy call holds its own reference to
    // the implementation it calls. Touch it directly only in the same way.
    static std::shared_ptr<IZvsimradioResponse> default_impl;

    IZvsimradioResponse() = default;
    ~IZvsimradioResponse() override = default;

    // The local object behind `binder` when it lives in this process, else a new proxy; empty
    // when the binder is null or not of this interface.
    static std::shared_ptr<IZvsimradioResponse> fromBinder(const ndk::SpAIBinder& binder);
    // Writes the instance's binder, or a null binder for an empty instance.
    static binder_status_t writeToParcel(AParcel* parcel,
                                         const std::shared_ptr<IZvsimradioResponse>& instance);
    // Reads a binder and replaces *instance with fromBinder of it; on a failed read *instance
    // keeps its value.
    static binder_status_t readFromParcel(const AParcel* parcel,
                                          std::shared_ptr<IZvsimradioResponse>* instance);
    // Stores `impl` atomically unless it is empty; returns whether it was stored. It may be
    // called while proxies use the registry.
    static bool setDefaultImpl(const std::shared_ptr<IZvsimradioResponse>& impl);
    // A copy of the stored implementation (empty if none), taken atomically: it stays valid
    // and alive after a later setDefaultImpl.
    static std::shared_ptr<IZvsimradioResponse> getDefaultImpl();

    // Every callback is two-way: the service waits for the status the client returns, and the
    // reply carries that status alone. `info` heads each one; what its three values mean is
    // agreed between service and client, the library only carries them.

    // Code 1. The answer to IZvsimradio::requestSimAuthentication: the authentication
    // result bytes.
    virtual ndk::UniqueAStatus requestSimAuthenticationResponse(
            const RadioResponseInfo& info, const std::vector<uint8_t>& result) = 0;
    // Code 2. The answer to IZvsimradio::getImsi: the IMSI as a string.
    virtual ndk::UniqueAStatus getImsiResponse(const RadioResponseInfo& info,
                                               const std::string& result) = 0;
    // Code 3. The answer to IZvsimradio::getDcxoInfo: the DCXO information as an int32.
    virtual ndk::UniqueAStatus getDcxoInfoResponse(const RadioResponseInfo& info,
                                                   int32_t result) = 0;
    // Code 4. The answer to IZvsimradio::getImei: the IMEI as a string.
    virtual ndk::UniqueAStatus getImeiResponse(const RadioResponseInfo& info,
                                               const std::string& result) = 0;
    // Meta-transaction 0xFFFFFF. The interface version of the callback object: 1 from a
    // client's stub, cached by proxies.
    virtual ndk::UniqueAStatus getInterfaceVersion(int32_t* version) = 0;
    // Meta-transaction 0xFFFFFE. The interface hash, `hash` from a client's stub; cached by
    // proxies.
    virtual ndk::UniqueAStatus getInterfaceHash(std::string* interfaceHash) = 0;
};

// Answers every callback with STATUS_UNKNOWN_TRANSACTION, the version with 0 and the hash with
// the empty string. Meant for setDefaultImpl; the library never creates one.
class IZvsimradioResponseDefault : public IZvsimradioResponse {
public:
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

    // ---- ndk::ICInterface ----
    ndk::SpAIBinder asBinder() override;
    bool isRemote() override;
};

}  // namespace aidl::vendor::zorva::hardware::zvsimradio
