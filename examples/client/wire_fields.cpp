#include "client/wire_fields.h"

#include <aidl/vendor/zorva/hardware/zvsimradio/NonNullMarker.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/RadioResponseInfo.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/ZvSimPowerInfo.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/ZvSimlockInfo.h>
#include <ndk/binder_parcel_utils.h>

#include <cstring>
#include <memory>

#include "common/status_names.h"
#include "common/text.h"

namespace zvsr::client {

namespace {

using aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo;
using aidl::vendor::zorva::hardware::zvsimradio::readNonNullRecord;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimlockInfo;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimPowerInfo;
using nlohmann::json;

struct ParcelDeleter {
    void operator()(AParcel* parcel) const { AParcel_delete(parcel); }
};
using OwnedParcel = std::unique_ptr<AParcel, ParcelDeleter>;

// How many bytes a binder takes in a parcel, as the platform writes one.
int32_t binderBytes() {
    static const int32_t bytes = [] {
        OwnedParcel scratch(AParcel_create());
        if (!scratch || AParcel_writeStrongBinder(scratch.get(), nullptr) != STATUS_OK) return 0;
        return AParcel_getDataSize(scratch.get());
    }();
    return bytes;
}

// A record after its marker; a marker of 0 gives null.
template <class Record, class ToJson>
binder_status_t readRecord(const AParcel* parcel, json* value, ToJson toJson) {
    Record record;
    const binder_status_t status = readNonNullRecord(parcel, &record);
    if (status == STATUS_UNEXPECTED_NULL) {
        *value = nullptr;
        return STATUS_OK;
    }
    if (status == STATUS_OK) *value = toJson(record);
    return status;
}

binder_status_t readValue(const Parameter& p, const AParcel* parcel, json* value) {
    switch (p.type) {
        case ValueType::kInt32: {
            int32_t v = 0;
            const binder_status_t status = AParcel_readInt32(parcel, &v);
            *value = v;
            return status;
        }
        case ValueType::kBytes: {
            std::vector<uint8_t> bytes;
            const binder_status_t status =
                    AParcel_readByteArray(parcel, &bytes, ndk::AParcel_stdVectorAllocator<uint8_t>);
            *value = toHex(bytes);
            return status;
        }
        case ValueType::kString: {
            std::string text;
            const binder_status_t status = AParcel_readString(parcel, &text, ndk::AParcel_stdStringAllocator);
            *value = text;
            return status;
        }
        case ValueType::kCallback: {
            const int32_t at = AParcel_getDataPosition(parcel);
            AIBinder* binder = nullptr;
            binder_status_t status = AParcel_readStrongBinder(parcel, &binder);
            if (status == STATUS_BAD_TYPE) {
                // Bytes alone never hold a binder, only the place of one: step over it.
                const int32_t next = at + binderBytes();
                if (next > AParcel_getDataSize(parcel)) return STATUS_NOT_ENOUGH_DATA;
                AParcel_setDataPosition(parcel, next);
                *value = "self";
                return STATUS_OK;
            }
            *value = binder != nullptr ? json("self") : json(nullptr);
            AIBinder_decStrong(binder);
            return status;
        }
        case ValueType::kSimlockInfo:
            return readRecord<ZvSimlockInfo>(parcel, value, [](const ZvSimlockInfo& r) {
                return json{{"value", r.value}, {"text", r.text}};
            });
        case ValueType::kSimPowerInfo:
            return readRecord<ZvSimPowerInfo>(parcel, value,
                                              [](const ZvSimPowerInfo& r) { return json{{"value", r.value}}; });
        case ValueType::kResponseInfo:
            return readRecord<RadioResponseInfo>(parcel, value, [](const RadioResponseInfo& r) {
                return json{{"value1", r.value1}, {"value2", r.value2}, {"value3", r.value3}};
            });
    }
    return STATUS_BAD_TYPE;
}

}  // namespace

WireContents readValues(const std::vector<Parameter>& parameters, const AParcel* parcel) {
    WireContents contents;
    for (const Parameter& p : parameters) {
        WireValue v;
        v.parameter = &p;
        v.begin = static_cast<size_t>(AParcel_getDataPosition(parcel));
        const binder_status_t status = readValue(p, parcel, &v.value);
        if (status != STATUS_OK) {
            contents.error = std::string(p.name) + ": " + describeStatus(status);
            return contents;
        }
        v.end = static_cast<size_t>(AParcel_getDataPosition(parcel));
        contents.values.push_back(std::move(v));
    }
    const int32_t size = AParcel_getDataSize(parcel);
    const int32_t at = AParcel_getDataPosition(parcel);
    contents.trailing = size > at ? static_cast<size_t>(size - at) : 0;
    return contents;
}

WireContents readWire(const Operation& op, const std::vector<uint8_t>& bytes, bool reply) {
    WireContents contents;
    OwnedParcel parcel(AParcel_create());
    if (!parcel || AParcel_unmarshal(parcel.get(), bytes.data(), bytes.size()) != STATUS_OK) {
        contents.error = "no memory for the parcel";
        return contents;
    }
    AParcel_setDataPosition(parcel.get(), 0);
    if (!reply) return readValues(op.in, parcel.get());

    // The status header as AParcel_readStatusHeader reads it: one int32.
    int32_t header = 0;
    if (const binder_status_t status = AParcel_readInt32(parcel.get(), &header); status != STATUS_OK) {
        contents.error = "status header: " + describeStatus(status);
        return contents;
    }
    const std::vector<Parameter> none;
    contents = readValues(header == STATUS_OK ? op.out : none, parcel.get());
    contents.statusHeader = header;
    return contents;
}

std::vector<uint8_t> parcelBytes(const AParcel* parcel, size_t start) {
    const int32_t size = AParcel_getDataSize(parcel);
    const int32_t position = AParcel_getDataPosition(parcel);
    std::vector<uint8_t> bytes;
    if (size < 0 || start >= static_cast<size_t>(size)) return bytes;
    bytes.resize(static_cast<size_t>(size) - start);
    if (AParcel_marshal(parcel, bytes.data(), start, bytes.size()) == STATUS_OK) return bytes;
    // A binder object is in the range: the platform hands out no bytes of it, so its words are
    // read as the int32 values they hold.
    for (size_t at = 0; at < bytes.size(); at += 4) {
        const size_t count = std::min<size_t>(4, bytes.size() - at);
        if (AParcel_marshal(parcel, bytes.data() + at, start + at, count) == STATUS_OK) continue;
        int32_t word = 0;
        AParcel_setDataPosition(parcel, static_cast<int32_t>(start + at));
        AParcel_readInt32(parcel, &word);
        std::memcpy(bytes.data() + at, &word, count);
    }
    AParcel_setDataPosition(parcel, position);
    return bytes;
}

}  // namespace zvsr::client
