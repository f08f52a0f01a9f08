// The request interface: its conversions and registry, the default implementation, the proxy,
// the stub base and the dispatcher. The class itself is defined at load in library_load.cpp.
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>

#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/NonNullMarker.h>

#include <memory>

#include "binder_classes.h"
#include "transaction.h"

namespace aidl::vendor::zorva::hardware::zvsimradio {

namespace {

// Operation codes: FIRST_CALL_TRANSACTION plus the operation's position.
enum : transaction_code_t {
    kGetSimlockDetail = FIRST_CALL_TRANSACTION + 0,
    kSetSimPowerState = FIRST_CALL_TRANSACTION + 1,
    kSetResponseFunctions = FIRST_CALL_TRANSACTION + 2,
    kResponseAcknowledgement = FIRST_CALL_TRANSACTION + 3,
    kRequestSimAuthentication = FIRST_CALL_TRANSACTION + 4,
    kGetImsi = FIRST_CALL_TRANSACTION + 5,
    kGetDcxoInfo = FIRST_CALL_TRANSACTION + 6,
    kGetImei = FIRST_CALL_TRANSACTION + 7,
};

using transaction::Kind;
using transaction::unknownTransaction;
using transaction::writeOkHeader;
using transaction::writeReply;

}  // namespace

// ---- IZvsimradio ------------------------------------------------------------------------------

std::shared_ptr<IZvsimradio> IZvsimradio::fromBinder(const ndk::SpAIBinder& binder) {
    // A class refused at load recognises no binder.
    if (gIZvsimradioClass == nullptr ||
        !AIBinder_associateClass(binder.get(), gIZvsimradioClass)) {
        return nullptr;
    }
    std::shared_ptr<ndk::ICInterface> local = ndk::ICInterface::interfaceOf(binder.get());
    if (local != nullptr) {
        return std::static_pointer_cast<IZvsimradio>(local);
    }
    return ndk::SharedRefBase::createShared<BpZvsimradio>(binder);
}

binder_status_t IZvsimradio::writeToParcel(AParcel* parcel,
                                           const std::shared_ptr<IZvsimradio>& instance) {
    if (instance == nullptr) {
        return AParcel_writeStrongBinder(parcel, nullptr);
    }
    ndk::SpAIBinder binder = instance->asBinder();
    return AParcel_writeStrongBinder(parcel, binder.get());
}

binder_status_t IZvsimradio::readFromParcel(const AParcel* parcel,
                                            std::shared_ptr<IZvsimradio>* instance) {
    ndk::SpAIBinder binder;
    binder_status_t status = AParcel_readStrongBinder(parcel, binder.getR());
    if (status != STATUS_OK) {
        return status;
    }
    *instance = fromBinder(binder);
    return STATUS_OK;
}

bool IZvsimradio::setDefaultImpl(const std::shared_ptr<IZvsimradio>& impl) {
    if (impl == nullptr) {
        return false;
    }
    std::atomic_store(&default_impl, impl);
    return true;
}

std::shared_ptr<IZvsimradio> IZvsimradio::getDefaultImpl() {
    return std::atomic_load(&default_impl);
}

// ---- IZvsimradioDefault -----------------------------------------------------------------------

ndk::UniqueAStatus IZvsimradioDefault::GetSimlockDetail(ZvSimlockInfo*) {
    return unknownTransaction();
}

ndk::UniqueAStatus IZvsimradioDefault::SetSimPowerState(int32_t, ZvSimPowerInfo*) {
    return unknownTransaction();
}

ndk::UniqueAStatus IZvsimradioDefault::setResponseFunctions(
        const std::shared_ptr<IZvsimradioResponse>&) {
    return unknownTransaction();
}

ndk::UniqueAStatus IZvsimradioDefault::responseAcknowledgement() { return unknownTransaction(); }

ndk::UniqueAStatus IZvsimradioDefault::requestSimAuthentication(int32_t, int32_t,
                                                                const std::vector<uint8_t>&) {
    return unknownTransaction();
}

ndk::UniqueAStatus IZvsimradioDefault::getImsi(int32_t) { return unknownTransaction(); }

ndk::UniqueAStatus IZvsimradioDefault::getDcxoInfo(int32_t) { return unknownTransaction(); }

ndk::UniqueAStatus IZvsimradioDefault::getImei(int32_t) { return unknownTransaction(); }

ndk::UniqueAStatus IZvsimradioDefault::getInterfaceVersion(int32_t* version) {
    *version = 0;
    return ndk::UniqueAStatus(AStatus_newOk());
}

ndk::UniqueAStatus IZvsimradioDefault::getInterfaceHash(std::string* interfaceHash) {
    *interfaceHash = "";
    return ndk::UniqueAStatus(AStatus_newOk());
}

ndk::SpAIBinder IZvsimradioDefault::asBinder() { return ndk::SpAIBinder(); }

bool IZvsimradioDefault::isRemote() { return false; }

// ---- BpZvsimradio -----------------------------------------------------------------------------

BpZvsimradio::BpZvsimradio(const ndk::SpAIBinder& binder)
    : ndk::BpCInterface<IZvsimradio>(binder) {}

BpZvsimradio::~BpZvsimradio() = default;

ndk::UniqueAStatus BpZvsimradio::GetSimlockDetail(ZvSimlockInfo* info) {
    return transaction::call<IZvsimradio>(
            *this, kGetSimlockDetail, Kind::kTwoWay, transaction::writeNothing,
            [info](const AParcel* reply) { return readNonNullRecord(reply, info); },
            [info](IZvsimradio& impl) { return impl.GetSimlockDetail(info); });
}

ndk::UniqueAStatus BpZvsimradio::SetSimPowerState(int32_t state, ZvSimPowerInfo* info) {
    return transaction::call<IZvsimradio>(
            *this, kSetSimPowerState, Kind::kTwoWay,
            [state](AParcel* request) { return AParcel_writeInt32(request, state); },
            [info](const AParcel* reply) { return readNonNullRecord(reply, info); },
            [state, info](IZvsimradio& impl) { return impl.SetSimPowerState(state, info); });
}

ndk::UniqueAStatus BpZvsimradio::setResponseFunctions(
        const std::shared_ptr<IZvsimradioResponse>& response) {
    return transaction::call<IZvsimradio>(
            *this, kSetResponseFunctions, Kind::kTwoWay,
            [&response](AParcel* request) {
                return IZvsimradioResponse::writeToParcel(request, response);
            },
            transaction::readNothing,
            [&response](IZvsimradio& impl) { return impl.setResponseFunctions(response); });
}

ndk::UniqueAStatus BpZvsimradio::responseAcknowledgement() {
    return transaction::call<IZvsimradio>(
            *this, kResponseAcknowledgement, Kind::kOneway, transaction::writeNothing,
            transaction::readNothing,
            [](IZvsimradio& impl) { return impl.responseAcknowledgement(); });
}

ndk::UniqueAStatus BpZvsimradio::requestSimAuthentication(int32_t param1, int32_t param2,
                                                          const std::vector<uint8_t>& data) {
    return transaction::call<IZvsimradio>(
            *this, kRequestSimAuthentication, Kind::kOneway,
            [param1, param2, &data](AParcel* request) {
                binder_status_t status = AParcel_writeInt32(request, param1);
                if (status == STATUS_OK) {
                    status = AParcel_writeInt32(request, param2);
                }
                if (status == STATUS_OK) {
                    status = transaction::writeBytes(request, data);
                }
                return status;
            },
            transaction::readNothing,
            [param1, param2, &data](IZvsimradio& impl) {
                return impl.requestSimAuthentication(param1, param2, data);
            });
}

ndk::UniqueAStatus BpZvsimradio::getImsi(int32_t param) {
    return transaction::call<IZvsimradio>(
            *this, kGetImsi, Kind::kOneway,
            [param](AParcel* request) { return AParcel_writeInt32(request, param); },
            transaction::readNothing, [param](IZvsimradio& impl) { return impl.getImsi(param); });
}

ndk::UniqueAStatus BpZvsimradio::getDcxoInfo(int32_t param) {
    return transaction::call<IZvsimradio>(
            *this, kGetDcxoInfo, Kind::kOneway,
            [param](AParcel* request) { return AParcel_writeInt32(request, param); },
            transaction::readNothing,
            [param](IZvsimradio& impl) { return impl.getDcxoInfo(param); });
}

ndk::UniqueAStatus BpZvsimradio::getImei(int32_t param) {
    return transaction::call<IZvsimradio>(
            *this, kGetImei, Kind::kOneway,
            [param](AParcel* request) { return AParcel_writeInt32(request, param); },
            transaction::readNothing, [param](IZvsimradio& impl) { return impl.getImei(param); });
}

ndk::UniqueAStatus BpZvsimradio::getInterfaceVersion(int32_t* version) {
    int32_t cached = cachedVersion.load(std::memory_order_relaxed);
    if (cached != -1) {
        *version = cached;
        return ndk::UniqueAStatus(AStatus_fromStatus(STATUS_OK));
    }
    return transaction::call<IZvsimradio>(
            *this, transaction::kGetInterfaceVersion, Kind::kTwoWay, transaction::writeNothing,
            [this, version](const AParcel* reply) {
                binder_status_t status = AParcel_readInt32(reply, version);
                if (status == STATUS_OK) {
                    cachedVersion.store(*version, std::memory_order_relaxed);
                }
                return status;
            },
            // The default implementation answers the caller only; nothing is cached.
            [version](IZvsimradio& impl) { return impl.getInterfaceVersion(version); });
}

ndk::UniqueAStatus BpZvsimradio::getInterfaceHash(std::string* interfaceHash) {
    std::lock_guard<std::mutex> lock(cachedHashMutex);
    if (cachedHash != "-1") {
        *interfaceHash = cachedHash;
        return ndk::UniqueAStatus(AStatus_fromStatus(STATUS_OK));
    }
    return transaction::call<IZvsimradio>(
            *this, transaction::kGetInterfaceHash, Kind::kTwoWay, transaction::writeNothing,
            [this, interfaceHash](const AParcel* reply) {
                binder_status_t status = transaction::readString(reply, interfaceHash);
                if (status == STATUS_OK) {
                    cachedHash = *interfaceHash;
                }
                return status;
            },
            [interfaceHash](IZvsimradio& impl) { return impl.getInterfaceHash(interfaceHash); });
}

// ---- BnZvsimradio -----------------------------------------------------------------------------

BnZvsimradio::BnZvsimradio() = default;

BnZvsimradio::~BnZvsimradio() = default;

ndk::SpAIBinder BnZvsimradio::createBinder() {
    if (gIZvsimradioClass == nullptr) {
        return ndk::SpAIBinder();
    }
    AIBinder* binder =
            AIBinder_new(gIZvsimradioClass, static_cast<void*>(static_cast<ndk::ICInterface*>(this)));
    // A failed creation leaves nothing to mark.
    if (binder != nullptr) {
        AIBinder_markVintfStability(binder);
    }
    return ndk::SpAIBinder(binder);
}

ndk::UniqueAStatus BnZvsimradio::getInterfaceVersion(int32_t* version) {
    *version = transaction::kInterfaceVersion;
    return ndk::UniqueAStatus(AStatus_newOk());
}

ndk::UniqueAStatus BnZvsimradio::getInterfaceHash(std::string* interfaceHash) {
    *interfaceHash = IZvsimradio::hash;
    return ndk::UniqueAStatus(AStatus_newOk());
}

// ---- Dispatcher -------------------------------------------------------------------------------

binder_status_t _aidl_vendor_zorva_hardware_zvsimradio_IZvsimradio_onTransact(
        AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
    switch (code) {
        case kGetSimlockDetail:
        case kSetSimPowerState:
        case kSetResponseFunctions:
        case kResponseAcknowledgement:
        case kRequestSimAuthentication:
        case kGetImsi:
        case kGetDcxoInfo:
        case kGetImei:
        case transaction::kGetInterfaceHash:
        case transaction::kGetInterfaceVersion:
            break;
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
    // Every binder of the class is made by BnZvsimradio::createBinder, so its user data holds
    // an IZvsimradio. Held for the whole dispatch (one reference: no second one for the cast).
    const std::shared_ptr<ndk::ICInterface> held = ndk::ICInterface::interfaceOf(binder);
    IZvsimradio* const object = static_cast<IZvsimradio*>(held.get());
    if (object == nullptr) {
        return transaction::kNoObjectStatus;
    }

    binder_status_t status = STATUS_OK;
    switch (code) {
        case kGetSimlockDetail: {
            ZvSimlockInfo info;
            ndk::UniqueAStatus result = object->GetSimlockDetail(&info);
            return writeReply(out, result,
                              [&info](AParcel* reply) { return writeNonNullRecord(reply, info); });
        }
        case kSetSimPowerState: {
            int32_t state = 0;
            ZvSimPowerInfo info;
            status = AParcel_readInt32(in, &state);
            if (status != STATUS_OK) {
                return status;
            }
            ndk::UniqueAStatus result = object->SetSimPowerState(state, &info);
            return writeReply(out, result,
                              [&info](AParcel* reply) { return writeNonNullRecord(reply, info); });
        }
        case kSetResponseFunctions: {
            std::shared_ptr<IZvsimradioResponse> response;
            status = IZvsimradioResponse::readFromParcel(in, &response);
            if (status != STATUS_OK) {
                return status;
            }
            ndk::UniqueAStatus result = object->setResponseFunctions(response);
            return writeReply(out, result, transaction::writeNothing);
        }
        // Oneway operations write nothing, even when the transaction came two-way, and their
        // status is dropped.
        case kResponseAcknowledgement: {
            object->responseAcknowledgement();
            return STATUS_OK;
        }
        case kRequestSimAuthentication: {
            int32_t param1 = 0;
            int32_t param2 = 0;
            std::vector<uint8_t> data;
            status = AParcel_readInt32(in, &param1);
            if (status == STATUS_OK) {
                status = AParcel_readInt32(in, &param2);
            }
            if (status == STATUS_OK) {
                status = transaction::readBytes(in, &data);
            }
            if (status != STATUS_OK) {
                return status;
            }
            object->requestSimAuthentication(param1, param2, data);
            return STATUS_OK;
        }
        case kGetImsi:
        case kGetDcxoInfo:
        case kGetImei: {
            int32_t param = 0;
            status = AParcel_readInt32(in, &param);
            if (status != STATUS_OK) {
                return status;
            }
            if (code == kGetImsi) {
                object->getImsi(param);
            } else if (code == kGetDcxoInfo) {
                object->getDcxoInfo(param);
            } else {
                object->getImei(param);
            }
            return STATUS_OK;
        }
        // The meta-transactions answer the library's own constants, whatever the object does.
        case transaction::kGetInterfaceHash:
            status = writeOkHeader(out);
            return status != STATUS_OK ? status : transaction::writeString(out, IZvsimradio::hash);
        case transaction::kGetInterfaceVersion:
            status = writeOkHeader(out);
            return status != STATUS_OK ? status
                                       : AParcel_writeInt32(out, transaction::kInterfaceVersion);
    }
    return STATUS_UNKNOWN_TRANSACTION;
}

}  // namespace aidl::vendor::zorva::hardware::zvsimradio
