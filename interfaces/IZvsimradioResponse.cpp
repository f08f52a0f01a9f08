// The callback interface: its conversions and registry, the default implementation, the proxy,
// the stub base and the dispatcher. The class itself is defined at load in library_load.cpp.
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>

#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/NonNullMarker.h>

#include <memory>

#include "binder_classes.h"
#include "transaction.h"

#include <utility>

namespace aidl::vendor::zorva::hardware::zvsimradio {

namespace {

// Operation codes: FIRST_CALL_TRANSACTION plus the operation's position.
enum : transaction_code_t {
    kRequestSimAuthenticationResponse = FIRST_CALL_TRANSACTION + 0,
    kGetImsiResponse = FIRST_CALL_TRANSACTION + 1,
    kGetDcxoInfoResponse = FIRST_CALL_TRANSACTION + 2,
    kGetImeiResponse = FIRST_CALL_TRANSACTION + 3,
};

using transaction::Kind;
using transaction::unknownTransaction;
using transaction::writeOkHeader;

// Every callback's request: the marker, `info`, then the payload that `writeResult` writes.
template <class WriteResult>
auto writeCallback(const RadioResponseInfo& info, WriteResult&& writeResult) {
    return [&info, writeResult = std::forward<WriteResult>(writeResult)](AParcel* request) {
        binder_status_t status = writeNonNullRecord(request, info);
        return status != STATUS_OK ? status : writeResult(request);
    };
}

}  // namespace

// ---- IZvsimradioResponse ----------------------------------------------------------------------

std::shared_ptr<IZvsimradioResponse> IZvsimradioResponse::fromBinder(
        const ndk::SpAIBinder& binder) {
    // A class refused at load recognises no binder.
    if (gIZvsimradioResponseClass == nullptr ||
        !AIBinder_associateClass(binder.get(), gIZvsimradioResponseClass)) {
        return nullptr;
    }
    std::shared_ptr<ndk::ICInterface> local = ndk::ICInterface::interfaceOf(binder.get());
    if (local != nullptr) {
        return std::static_pointer_cast<IZvsimradioResponse>(local);
    }
    return ndk::SharedRefBase::createShared<BpZvsimradioResponse>(binder);
}

binder_status_t IZvsimradioResponse::writeToParcel(
        AParcel* parcel, const std::shared_ptr<IZvsimradioResponse>& instance) {
    if (instance == nullptr) {
        return AParcel_writeStrongBinder(parcel, nullptr);
    }
    ndk::SpAIBinder binder = instance->asBinder();
    return AParcel_writeStrongBinder(parcel, binder.get());
}

binder_status_t IZvsimradioResponse::readFromParcel(
        const AParcel* parcel, std::shared_ptr<IZvsimradioResponse>* instance) {
    ndk::SpAIBinder binder;
    binder_status_t status = AParcel_readStrongBinder(parcel, binder.getR());
    if (status != STATUS_OK) {
        return status;
    }
    *instance = fromBinder(binder);
    return STATUS_OK;
}

bool IZvsimradioResponse::setDefaultImpl(const std::shared_ptr<IZvsimradioResponse>& impl) {
    if (impl == nullptr) {
        return false;
    }
    std::atomic_store(&default_impl, impl);
    return true;
}

std::shared_ptr<IZvsimradioResponse> IZvsimradioResponse::getDefaultImpl() {
    return std::atomic_load(&default_impl);
}

// ---- IZvsimradioResponseDefault ---------------------------------------------------------------

ndk::UniqueAStatus IZvsimradioResponseDefault::requestSimAuthenticationResponse(
        const RadioResponseInfo&, const std::vector<uint8_t>&) {
    return unknownTransaction();
}

ndk::UniqueAStatus IZvsimradioResponseDefault::getImsiResponse(const RadioResponseInfo&,
                                                               const std::string&) {
    return unknownTransaction();
}

ndk::UniqueAStatus IZvsimradioResponseDefault::getDcxoInfoResponse(const RadioResponseInfo&,
                                                                   int32_t) {
    return unknownTransaction();
}

ndk::UniqueAStatus IZvsimradioResponseDefault::getImeiResponse(const RadioResponseInfo&,
                                                               const std::string&) {
    return unknownTransaction();
}

ndk::UniqueAStatus IZvsimradioResponseDefault::getInterfaceVersion(int32_t* version) {
    *version = 0;
    return ndk::UniqueAStatus(AStatus_newOk());
}

ndk::UniqueAStatus IZvsimradioResponseDefault::getInterfaceHash(std::string* interfaceHash) {
    *interfaceHash = "";
    return ndk::UniqueAStatus(AStatus_newOk());
}

ndk::SpAIBinder IZvsimradioResponseDefault::asBinder() { return ndk::SpAIBinder(); }

bool IZvsimradioResponseDefault::isRemote() { return false; }

// ---- BpZvsimradioResponse ---------------------------------------------------------------------

BpZvsimradioResponse::BpZvsimradioResponse(const ndk::SpAIBinder& binder)
    : ndk::BpCInterface<IZvsimradioResponse>(binder) {}

BpZvsimradioResponse::~BpZvsimradioResponse() = default;

ndk::UniqueAStatus BpZvsimradioResponse::requestSimAuthenticationResponse(
        const RadioResponseInfo& info, const std::vector<uint8_t>& result) {
    return transaction::call<IZvsimradioResponse>(
            *this, kRequestSimAuthenticationResponse, Kind::kTwoWay,
            writeCallback(info,
                          [&result](AParcel* request) {
                              return transaction::writeBytes(request, result);
                          }),
            transaction::readNothing,
            [&info, &result](IZvsimradioResponse& impl) {
                return impl.requestSimAuthenticationResponse(info, result);
            });
}

ndk::UniqueAStatus BpZvsimradioResponse::getImsiResponse(const RadioResponseInfo& info,
                                                         const std::string& result) {
    return transaction::call<IZvsimradioResponse>(
            *this, kGetImsiResponse, Kind::kTwoWay,
            writeCallback(info,
                          [&result](AParcel* request) {
                              return transaction::writeString(request, result);
                          }),
            transaction::readNothing,
            [&info, &result](IZvsimradioResponse& impl) {
                return impl.getImsiResponse(info, result);
            });
}

ndk::UniqueAStatus BpZvsimradioResponse::getDcxoInfoResponse(const RadioResponseInfo& info,
                                                             int32_t result) {
    return transaction::call<IZvsimradioResponse>(
            *this, kGetDcxoInfoResponse, Kind::kTwoWay,
            writeCallback(info,
                          [result](AParcel* request) {
                              return AParcel_writeInt32(request, result);
                          }),
            transaction::readNothing,
            [&info, result](IZvsimradioResponse& impl) {
                return impl.getDcxoInfoResponse(info, result);
            });
}

ndk::UniqueAStatus BpZvsimradioResponse::getImeiResponse(const RadioResponseInfo& info,
                                                         const std::string& result) {
    return transaction::call<IZvsimradioResponse>(
            *this, kGetImeiResponse, Kind::kTwoWay,
            writeCallback(info,
                          [&result](AParcel* request) {
                              return transaction::writeString(request, result);
                          }),
            transaction::readNothing,
            [&info, &result](IZvsimradioResponse& impl) {
                return impl.getImeiResponse(info, result);
            });
}

ndk::UniqueAStatus BpZvsimradioResponse::getInterfaceVersion(int32_t* version) {
    int32_t cached = cachedVersion.load(std::memory_order_relaxed);
    if (cached != -1) {
        *version = cached;
        return ndk::UniqueAStatus(AStatus_fromStatus(STATUS_OK));
    }
    return transaction::call<IZvsimradioResponse>(
            *this, transaction::kGetInterfaceVersion, Kind::kTwoWay, transaction::writeNothing,
            [this, version](const AParcel* reply) {
                binder_status_t status = AParcel_readInt32(reply, version);
                if (status == STATUS_OK) {
                    cachedVersion.store(*version, std::memory_order_relaxed);
                }
                return status;
            },
            // The default implementation answers the caller only; nothing is cached.
            [version](IZvsimradioResponse& impl) { return impl.getInterfaceVersion(version); });
}

ndk::UniqueAStatus BpZvsimradioResponse::getInterfaceHash(std::string* interfaceHash) {
    std::lock_guard<std::mutex> lock(cachedHashMutex);
    if (cachedHash != "-1") {
        *interfaceHash = cachedHash;
        return ndk::UniqueAStatus(AStatus_fromStatus(STATUS_OK));
    }
    return transaction::call<IZvsimradioResponse>(
            *this, transaction::kGetInterfaceHash, Kind::kTwoWay, transaction::writeNothing,
            [this, interfaceHash](const AParcel* reply) {
                binder_status_t status = transaction::readString(reply, interfaceHash);
                if (status == STATUS_OK) {
                    cachedHash = *interfaceHash;
                }
                return status;
            },
            [interfaceHash](IZvsimradioResponse& impl) {
                return impl.getInterfaceHash(interfaceHash);
            });
}

// ---- BnZvsimradioResponse ---------------------------------------------------------------------

BnZvsimradioResponse::BnZvsimradioResponse() = default;

BnZvsimradioResponse::~BnZvsimradioResponse() = default;

ndk::SpAIBinder BnZvsimradioResponse::createBinder() {
    if (gIZvsimradioResponseClass == nullptr) {
        return ndk::SpAIBinder();
    }
    AIBinder* binder = AIBinder_new(gIZvsimradioResponseClass,
                                    static_cast<void*>(static_cast<ndk::ICInterface*>(this)));
    // A failed creation leaves nothing to mark.
    if (binder != nullptr) {
        AIBinder_markVintfStability(binder);
    }
    return ndk::SpAIBinder(binder);
}

ndk::UniqueAStatus BnZvsimradioResponse::getInterfaceVersion(int32_t* version) {
    *version = transaction::kInterfaceVersion;
    return ndk::UniqueAStatus(AStatus_newOk());
}

ndk::UniqueAStatus BnZvsimradioResponse::getInterfaceHash(std::string* interfaceHash) {
    *interfaceHash = IZvsimradioResponse::hash;
    return ndk::UniqueAStatus(AStatus_newOk());
}

// ---- Dispatcher -------------------------------------------------------------------------------

binder_status_t _aidl_vendor_zorva_hardware_zvsimradio_IZvsimradioResponse_onTransact(
        AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
    switch (code) {
        case kRequestSimAuthenticationResponse:
        case kGetImsiResponse:
        case kGetDcxoInfoResponse:
        case kGetImeiResponse:
        case transaction::kGetInterfaceHash:
        case transaction::kGetInterfaceVersion:
            break;
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
    // Every binder of the class is made by BnZvsimradioResponse::createBinder, so its user
    // data holds an IZvsimradioResponse. Held for the whole dispatch (one reference: no
    // second one for the cast).
    const std::shared_ptr<ndk::ICInterface> held = ndk::ICInterface::interfaceOf(binder);
    IZvsimradioResponse* const object = static_cast<IZvsimradioResponse*>(held.get());
    if (object == nullptr) {
        return transaction::kNoObjectStatus;
    }

    binder_status_t status = STATUS_OK;
    if (code == transaction::kGetInterfaceHash) {
        status = writeOkHeader(out);
        return status != STATUS_OK ? status
                                   : transaction::writeString(out, IZvsimradioResponse::hash);
    }
    if (code == transaction::kGetInterfaceVersion) {
        status = writeOkHeader(out);
        return status != STATUS_OK ? status
                                   : AParcel_writeInt32(out, transaction::kInterfaceVersion);
    }

    // Every callback: the marker (0 ends the dispatch with STATUS_UNEXPECTED_NULL), `info`,
    // the payload, then the status header alone, OK or not.
    RadioResponseInfo info;
    status = readNonNullRecord(in, &info);
    if (status != STATUS_OK) {
        return status;
    }
    ndk::UniqueAStatus result;
    switch (code) {
        case kRequestSimAuthenticationResponse: {
            std::vector<uint8_t> bytes;
            status = transaction::readBytes(in, &bytes);
            if (status != STATUS_OK) {
                return status;
            }
            result = object->requestSimAuthenticationResponse(info, bytes);
            break;
        }
        case kGetImsiResponse:
        case kGetImeiResponse: {
            std::string text;
            status = transaction::readString(in, &text);
            if (status != STATUS_OK) {
                return status;
            }
            result = code == kGetImsiResponse ? object->getImsiResponse(info, text)
                                              : object->getImeiResponse(info, text);
            break;
        }
        case kGetDcxoInfoResponse: {
            int32_t value = 0;
            status = AParcel_readInt32(in, &value);
            if (status != STATUS_OK) {
                return status;
            }
            result = object->getDcxoInfoResponse(info, value);
            break;
        }
    }
    return AParcel_writeStatusHeader(out, result.get());
}

}  // namespace aidl::vendor::zorva::hardware::zvsimradio
