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

    virtual ndk::UniqueAStatus GetSimlockDetail(ZvSimlockInfo* info) = 0;
    virtual ndk::UniqueAStatus SetSimPowerState(int32_t state, ZvSimPowerInfo* info) = 0;
    virtual ndk::UniqueAStatus setResponseFunctions(
            const std::shared_ptr<IZvsimradioResponse>& response) = 0;
    virtual ndk::UniqueAStatus responseAcknowledgement() = 0;
    virtual ndk::UniqueAStatus requestSimAuthentication(int32_t param1, int32_t param2,
                                                        const std::vector<uint8_t>& data) = 0;
    virtual ndk::UniqueAStatus getImsi(int32_t param) = 0;
    virtual ndk::UniqueAStatus getDcxoInfo(int32_t param) = 0;
    virtual ndk::UniqueAStatus getImei(int32_t param) = 0;
    virtual ndk::UniqueAStatus getInterfaceVersion(int32_t* version) = 0;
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
