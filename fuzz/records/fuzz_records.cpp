// Feeds arbitrary bytes to each record's reader. Whatever reads must write back, read back
// equal, and re-encode to the same bytes (decode, encode, decode).
#include <aidl/vendor/zorva/hardware/zvsimradio/RadioResponseInfo.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/ZvSimPowerInfo.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/ZvSimlockInfo.h>

#include <ndk/binder_auto_utils.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimlockInfo;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimPowerInfo;

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_records: %s\n", what);
        std::abort();
    }
}

ndk::UniqueAParcel parcelOf(const uint8_t* data, size_t size) {
    ndk::UniqueAParcel parcel(AParcel_create());
    require(parcel.get() != nullptr, "no parcel");
    // An empty input may come with a null pointer, so it becomes an empty parcel without an
    // unmarshal.
    if (size > 0) {
        require(AParcel_unmarshal(parcel.get(), data, size) == STATUS_OK, "unmarshal failed");
    }
    // Reading starts at the current position, so it is put back to the first byte.
    AParcel_setDataPosition(parcel.get(), 0);
    return parcel;
}

// Takes the whole data size, wherever the position stands, so encode can call it with the position
// at the end.
std::vector<uint8_t> bytesOf(const AParcel* parcel) {
    std::vector<uint8_t> bytes(static_cast<size_t>(AParcel_getDataSize(parcel)));
    if (!bytes.empty()) {
        require(AParcel_marshal(parcel, bytes.data(), 0, bytes.size()) == STATUS_OK,
                "marshal failed");
    }
    return bytes;
}

template <class R>
std::vector<uint8_t> encode(const R& record) {
    ndk::UniqueAParcel parcel(AParcel_create());
    require(record.writeToParcel(parcel.get()) == STATUS_OK, "a read record does not write");
    // A writer that goes back to fill in a length must return to the end, or whatever is written
    // next would overwrite its fields.
    require(AParcel_getDataPosition(parcel.get()) == AParcel_getDataSize(parcel.get()),
            "write did not end after the last field");
    return bytesOf(parcel.get());
}

template <class R>
void checkRecord(const AParcel* input) {
    R record;
    // Refusing the bytes is a valid outcome; the checks below apply only to a record that was
    // read.
    if (record.readFromParcel(input) != STATUS_OK) {
        return;
    }
    // The input cannot serve for comparison, as it may go on past the record; this first encoding
    // is the reference for the second.
    const std::vector<uint8_t> written = encode(record);
    ndk::UniqueAParcel parcel = parcelOf(written.data(), written.size());
    R again;
    require(again.readFromParcel(parcel.get()) == STATUS_OK, "a written record does not read");
    require(again == record, "values changed on the way back");
    require(AParcel_getDataPosition(parcel.get()) == static_cast<int32_t>(written.size()),
            "read did not end where the write ended");
    require(encode(again) == written, "re-encoding differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Each record alone from the start of the data.
    {
        // A fresh parcel for each record, since reading moves the position.
        ndk::UniqueAParcel input = parcelOf(data, size);
        checkRecord<ZvSimPowerInfo>(input.get());
    }
    {
        ndk::UniqueAParcel input = parcelOf(data, size);
        checkRecord<ZvSimlockInfo>(input.get());
    }
    {
        ndk::UniqueAParcel input = parcelOf(data, size);
        checkRecord<RadioResponseInfo>(input.get());
    }
    // All three in a row from one parcel, so later records start wherever earlier spans end.
    ndk::UniqueAParcel input = parcelOf(data, size);
    // checkRecord leaves the position where its read left it, and returns normally when the read
    // fails, so a refused record does not end the chain: the next type tries from there.
    checkRecord<ZvSimlockInfo>(input.get());
    checkRecord<RadioResponseInfo>(input.get());
    checkRecord<ZvSimPowerInfo>(input.get());
    return 0;
}
