// What both interfaces share on the wire: the meta-transaction codes, the flag words, the
// interface version, and the two procedures every proxy call and every dispatch follow.
// Internal to the library.
#pragma once

#include <ndk/binder_auto_utils.h>
#include <ndk/binder_interface_utils.h>
#include <ndk/binder_parcel_utils.h>
#include <ndk/binder_platform.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace aidl::vendor::zorva::hardware::zvsimradio::transaction {

constexpr int32_t kInterfaceVersion = 1;
constexpr transaction_code_t kGetInterfaceHash = 0xFFFFFE;
constexpr transaction_code_t kGetInterfaceVersion = 0xFFFFFF;

constexpr binder_flags_t kTwoWayFlags = FLAG_PRIVATE_VENDOR;
constexpr binder_flags_t kOnewayFlags = FLAG_ONEWAY | FLAG_PRIVATE_VENDOR;

// What a dispatch answers when the binder carries no object, for every code it knows: the
// object it stands for is gone, as the class's dump callback answers in the same case.
constexpr binder_status_t kNoObjectStatus = STATUS_DEAD_OBJECT;

enum class Kind { kTwoWay, kOneway };

inline binder_status_t writeBytes(AParcel* parcel, const std::vector<uint8_t>& bytes) {
    if (!ndk::fitsParcelLength(bytes.size())) {
        return STATUS_BAD_VALUE;
    }
    return AParcel_writeByteArray(parcel, reinterpret_cast<const int8_t*>(bytes.data()),
                                  static_cast<int32_t>(bytes.size()));
}

inline binder_status_t writeString(AParcel* parcel, const std::string& text) {
    if (!ndk::fitsParcelLength(text.size())) {
        return STATUS_BAD_VALUE;
    }
    return AParcel_writeString(parcel, text.data(), static_cast<int32_t>(text.size()));
}

inline binder_status_t readBytes(const AParcel* parcel, std::vector<uint8_t>* bytes) {
    return AParcel_readByteArray(parcel, bytes, ndk::AParcel_stdVectorAllocator<uint8_t>);
}

inline binder_status_t readString(const AParcel* parcel, std::string* text) {
    return AParcel_readString(parcel, text, ndk::AParcel_stdStringAllocator);
}

inline ndk::UniqueAStatus unknownTransaction() {
    return ndk::UniqueAStatus(AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION));
}

inline binder_status_t writeNothing(AParcel*) { return STATUS_OK; }
inline binder_status_t readNothing(const AParcel*) { return STATUS_OK; }

// A two-way operation's reply: the status header, then the results only when it is OK.
// `writeResults(AParcel*)` returns a status.
template <class WriteResults>
binder_status_t writeReply(AParcel* out, const ndk::UniqueAStatus& status,
                           WriteResults&& writeResults) {
    binder_status_t written = AParcel_writeStatusHeader(out, status.get());
    if (written != STATUS_OK || !AStatus_isOk(status.get())) {
        return written;
    }
    return writeResults(out);
}

// The reply header of a meta-transaction, which is always OK.
inline binder_status_t writeOkHeader(AParcel* out) {
    ndk::UniqueAStatus ok(AStatus_newOk());
    return AParcel_writeStatusHeader(out, ok.get());
}

// One proxy call: prepare, write the arguments, transact, and for a two-way call read the
// status header and then the results. The first failing step decides the status. When the
// remote object does not know the code (-74) and I's registry holds a default
// implementation, `callDefault(impl)` answers instead, unchanged, on a reference of the
// call's own that keeps the implementation alive even if the registry is replaced meanwhile.
//
// `proxy` is reached through asBinder for each platform call, so each runs on a strong
// reference of its own. `writeArgs(AParcel*)` and `readResults(const AParcel*)` return a
// status; `callDefault(I&)` returns the call's ndk::UniqueAStatus.
template <class I, class WriteArgs, class ReadResults, class CallDefault>
ndk::UniqueAStatus call(I& proxy, transaction_code_t code, Kind kind, WriteArgs&& writeArgs,
                        ReadResults&& readResults, CallDefault&& callDefault) {
    ndk::UniqueAStatus result;
    // Declared request first so that the reply is released first.
    ndk::UniqueAParcel request;
    ndk::UniqueAParcel reply;

    binder_status_t status = AIBinder_prepareTransaction(proxy.asBinder().get(), request.getR());
    if (status == STATUS_OK) {
        status = writeArgs(request.get());
    }
    if (status == STATUS_OK) {
        status = AIBinder_transact(proxy.asBinder().get(), code, request.getR(), reply.getR(),
                                   kind == Kind::kOneway ? kOnewayFlags : kTwoWayFlags);
        if (status == STATUS_UNKNOWN_TRANSACTION) {
            // Our own reference, read atomically: the registry may be replaced during the call.
            std::shared_ptr<I> impl = I::getDefaultImpl();
            if (impl) {
                return callDefault(*impl);
            }
        }
        if (kind == Kind::kTwoWay && status == STATUS_OK) {
            status = AParcel_readStatusHeader(reply.get(), result.getR());
            if (status == STATUS_OK) {
                if (!AStatus_isOk(result.get())) {
                    // The remote error travels exactly as the header carried it.
                    return result;
                }
                status = readResults(reply.get());
            }
        }
    }
    result.set(AStatus_fromStatus(status));
    return result;
}

}  // namespace aidl::vendor::zorva::hardware::zvsimradio::transaction
