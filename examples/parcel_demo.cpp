// Shows two records travelling through a parcel as call arguments do: each behind the
// non-null marker, in the size-prefixed framing. Prints the bytes with what they mean, then
// reads the records back and prints their values.
#include <aidl/vendor/zorva/hardware/zvsimradio/NonNullMarker.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/RadioResponseInfo.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/ZvSimlockInfo.h>

#include <ndk/binder_auto_utils.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo;
using aidl::vendor::zorva::hardware::zvsimradio::readNonNullRecord;
using aidl::vendor::zorva::hardware::zvsimradio::writeNonNullRecord;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimlockInfo;

// A run of bytes in the parcel and what it holds.
struct Region {
    int32_t offset;
    int32_t length;
    std::string meaning;
};

int fail(const char* step, binder_status_t status) {
    std::fprintf(stderr, "parcel demo: %s failed with status %d\n", step, status);
    return 1;
}

void printRegions(const std::vector<uint8_t>& bytes, const std::vector<Region>& regions) {
    std::printf("offset  bytes                                            meaning\n");
    for (const Region& region : regions) {
        // Long regions wrap at 16 bytes a line; the meaning goes on the first line.
        for (int32_t line = 0; line < region.length || line == 0; line += 16) {
            std::string hex;
            for (int32_t i = line; i < region.length && i < line + 16; ++i) {
                char byte[4];
                std::snprintf(byte, sizeof byte, "%02x ",
                              bytes[static_cast<size_t>(region.offset + i)]);
                hex += byte;
            }
            std::printf("%6d  %-48s %s\n", region.offset + line, hex.c_str(),
                        line == 0 ? region.meaning.c_str() : "");
        }
    }
}

}  // namespace

int main() {
    const ZvSimlockInfo simlock{3, "network locked"};
    const RadioResponseInfo response{1, 2, 3};

    ndk::UniqueAParcel parcel(AParcel_create());
    if (parcel.get() == nullptr) {
        return fail("creating the parcel", STATUS_NO_MEMORY);
    }
    const int32_t simlockStart = AParcel_getDataPosition(parcel.get());
    binder_status_t status = writeNonNullRecord(parcel.get(), simlock);
    if (status != STATUS_OK) {
        return fail("writing ZvSimlockInfo", status);
    }
    const int32_t responseStart = AParcel_getDataPosition(parcel.get());
    status = writeNonNullRecord(parcel.get(), response);
    if (status != STATUS_OK) {
        return fail("writing RadioResponseInfo", status);
    }

    std::vector<uint8_t> bytes(static_cast<size_t>(AParcel_getDataSize(parcel.get())));
    status = AParcel_marshal(parcel.get(), bytes.data(), 0, bytes.size());
    if (status != STATUS_OK) {
        return fail("copying the parcel's bytes", status);
    }

    // Offsets follow from the framing: marker, size prefix, then the fields in order.
    const int32_t simlockText = simlockStart + 12;
    std::printf("ZvSimlockInfo{value=%d, text=\"%s\"} and RadioResponseInfo{%d, %d, %d}, "
                "%zu bytes:\n\n",
                simlock.value, simlock.text.c_str(), response.value1, response.value2,
                response.value3, bytes.size());
    printRegions(bytes, {
        {simlockStart, 4, "non-null marker: a ZvSimlockInfo follows"},
        {simlockStart + 4, 4, "size prefix: bytes from here to the record's end"},
        {simlockStart + 8, 4, "value"},
        {simlockText, responseStart - simlockText, "text, in the parcel's string encoding"},
        {responseStart, 4, "non-null marker: a RadioResponseInfo follows"},
        {responseStart + 4, 4, "size prefix: 16"},
        {responseStart + 8, 4, "value1"},
        {responseStart + 12, 4, "value2"},
        {responseStart + 16, 4, "value3"},
    });

    AParcel_setDataPosition(parcel.get(), 0);
    ZvSimlockInfo simlockRead;
    RadioResponseInfo responseRead;
    status = readNonNullRecord(parcel.get(), &simlockRead);
    if (status != STATUS_OK) {
        return fail("reading ZvSimlockInfo", status);
    }
    status = readNonNullRecord(parcel.get(), &responseRead);
    if (status != STATUS_OK) {
        return fail("reading RadioResponseInfo", status);
    }
    std::printf("\nread back: ZvSimlockInfo{value=%d, text=\"%s\"}, "
                "RadioResponseInfo{%d, %d, %d}\n",
                simlockRead.value, simlockRead.text.c_str(), responseRead.value1,
                responseRead.value2, responseRead.value3);
    if (simlockRead != simlock || responseRead != response) {
        std::fprintf(stderr, "parcel demo: the records changed on the way\n");
        return 1;
    }
    return 0;
}
