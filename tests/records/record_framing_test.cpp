#include <aidl/vendor/zorva/hardware/zvsimradio/NonNullMarker.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/RadioResponseInfo.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/ZvSimPowerInfo.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/ZvSimlockInfo.h>

#include <ndk/binder_auto_utils.h>

#include "size_prefixed_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace aidl::vendor::zorva::hardware::zvsimradio {

// Failure messages show the fields.
void PrintTo(const ZvSimPowerInfo& r, std::ostream* os) { *os << "{" << r.value << "}"; }
void PrintTo(const ZvSimlockInfo& r, std::ostream* os) {
    *os << "{" << r.value << ", \"" << r.text << "\"}";
}
void PrintTo(const RadioResponseInfo& r, std::ostream* os) {
    *os << "{" << r.value1 << ", " << r.value2 << ", " << r.value3 << "}";
}

}  // namespace aidl::vendor::zorva::hardware::zvsimradio

namespace {

using aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo;
using aidl::vendor::zorva::hardware::zvsimradio::readNonNullRecord;
using aidl::vendor::zorva::hardware::zvsimradio::writeNonNullRecord;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimlockInfo;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimPowerInfo;

using Bytes = std::vector<uint8_t>;

// ---- Building wire bytes ----

Bytes i32(int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    return {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
            static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
}

Bytes operator+(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

Bytes dataOf(const AParcel* parcel) {
    Bytes bytes(static_cast<size_t>(AParcel_getDataSize(parcel)));
    if (!bytes.empty() && AParcel_marshal(parcel, bytes.data(), 0, bytes.size()) != STATUS_OK) {
        ADD_FAILURE() << "marshal failed";
    }
    return bytes;
}

// The parcel's own encoding of a string (null with length -1), which the records embed as is.
Bytes stringBytes(const char* text, int32_t length) {
    ndk::UniqueAParcel parcel(AParcel_create());
    EXPECT_EQ(AParcel_writeString(parcel.get(), text, length), STATUS_OK);
    return dataOf(parcel.get());
}

Bytes stringBytes(const std::string& text) {
    return stringBytes(text.data(), static_cast<int32_t>(text.size()));
}

int32_t sizeOf(const Bytes& bytes) { return static_cast<int32_t>(bytes.size()); }

// A parcel holding `bytes`, positioned at `position`.
ndk::UniqueAParcel parcelWith(const Bytes& bytes, int32_t position = 0) {
    ndk::UniqueAParcel parcel(AParcel_create());
    if (!bytes.empty()) {
        EXPECT_EQ(AParcel_unmarshal(parcel.get(), bytes.data(), bytes.size()), STATUS_OK);
    }
    AParcel_setDataPosition(parcel.get(), position);
    return parcel;
}

// What the platform answers for an int32 read past the end of the data.
binder_status_t readPastEndError() {
    ndk::UniqueAParcel parcel(AParcel_create());
    int32_t value = 0;
    return AParcel_readInt32(parcel.get(), &value);
}

// ---- Reading ----

// Sentinel for a row whose final position the platform decides (a span ending past the data).
constexpr int32_t kPlatformPosition = std::numeric_limits<int32_t>::min();

template <class R>
struct ReadCase {
    const char* name;
    int32_t leadIn;  // bytes before the record, so the record starts at this position
    Bytes record;    // from the size prefix on
    R prior;         // the record's values before the read
    binder_status_t status;
    R expected;
    int32_t end;     // position after the read, counted from the record's start
};

template <class R>
void expectReads(const std::vector<ReadCase<R>>& cases) {
    for (const ReadCase<R>& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::UniqueAParcel parcel = parcelWith(Bytes(c.leadIn, 0xee) + c.record, c.leadIn);
        R record = c.prior;
        EXPECT_EQ(record.readFromParcel(parcel.get()), c.status);
        EXPECT_EQ(record, c.expected);
        if (c.end != kPlatformPosition) {
            EXPECT_EQ(AParcel_getDataPosition(parcel.get()), c.leadIn + c.end);
        }
    }
}

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();

TEST(RecordReadTest, RadioResponseInfoTakesTheFieldsInsideItsSpan) {
    const RadioResponseInfo prior{7, 8, 9};
    const Bytes fields = i32(1) + i32(2) + i32(3);
    expectReads<RadioResponseInfo>({
        {"whole record", 0, i32(16) + fields, prior, STATUS_OK, {1, 2, 3}, 16},
        {"prefix 4 reads no field", 0, i32(4) + fields, prior, STATUS_OK, prior, 4},
        {"prefix 6 reads value1 whole, ends inside it", 0, i32(6) + fields, prior, STATUS_OK,
         {1, 8, 9}, 6},
        {"prefix 8 reads value1 only", 0, i32(8) + fields, prior, STATUS_OK, {1, 8, 9}, 8},
        {"prefix 12 reads two fields", 0, i32(12) + fields, prior, STATUS_OK, {1, 2, 9}, 12},
        {"prefix 24 skips unknown trailing fields", 0, i32(24) + fields + i32(4) + i32(5),
         prior, STATUS_OK, {1, 2, 3}, 24},
        {"prefix 3", 0, i32(3) + fields, prior, STATUS_BAD_VALUE, prior, 4},
        {"prefix 0", 0, i32(0) + fields, prior, STATUS_BAD_VALUE, prior, 4},
        {"prefix -1", 0, i32(-1) + fields, prior, STATUS_BAD_VALUE, prior, 4},
        {"prefix INT32_MIN", 0, i32(kInt32Min) + fields, prior, STATUS_BAD_VALUE, prior, 4},
        {"start 8 after other data", 8, i32(16) + fields, prior, STATUS_OK, {1, 2, 3}, 16},
        {"start 8 with a span past INT32_MAX", 8, i32(2147483644) + fields, prior,
         STATUS_BAD_VALUE, prior, 4},
        {"start 8 with prefix INT32_MAX", 8, i32(kInt32Max) + fields, prior, STATUS_BAD_VALUE,
         prior, 4},
        {"start 8 with a span ending at INT32_MAX", 8, i32(kInt32Max - 8) + fields, prior,
         STATUS_OK, {1, 2, 3}, kPlatformPosition},
    });
}

TEST(RecordReadTest, ZvSimPowerInfoTakesTheFieldsInsideItsSpan) {
    const ZvSimPowerInfo prior{5};
    expectReads<ZvSimPowerInfo>({
        {"whole record", 0, i32(8) + i32(-1), prior, STATUS_OK, {-1}, 8},
        {"prefix 4", 0, i32(4) + i32(-1), prior, STATUS_OK, prior, 4},
        {"prefix 6", 0, i32(6) + i32(-1), prior, STATUS_OK, {-1}, 6},
        {"prefix 12 skips one appended int32", 0, i32(12) + i32(7) + i32(99), prior, STATUS_OK,
         {7}, 12},
        {"prefix 3", 0, i32(3) + i32(7), prior, STATUS_BAD_VALUE, prior, 4},
        {"prefix 0", 0, i32(0) + i32(7), prior, STATUS_BAD_VALUE, prior, 4},
        {"prefix -8", 0, i32(-8) + i32(7), prior, STATUS_BAD_VALUE, prior, 4},
        {"start 8 with a span past INT32_MAX", 8, i32(2147483644) + i32(7), prior,
         STATUS_BAD_VALUE, prior, 4},
    });
}

TEST(RecordReadTest, ZvSimlockInfoTakesTheFieldsInsideItsSpan) {
    const ZvSimlockInfo prior{5, "prior"};
    const Bytes text = stringBytes("locked");
    const int32_t whole = 8 + sizeOf(text);
    expectReads<ZvSimlockInfo>({
        {"whole record", 0, i32(whole) + i32(3) + text, prior, STATUS_OK, {3, "locked"}, whole},
        {"empty text", 0, i32(8 + sizeOf(stringBytes(""))) + i32(3) + stringBytes(""), prior,
         STATUS_OK, {3, ""}, 8 + sizeOf(stringBytes(""))},
        {"prefix 8 keeps the text", 0, i32(8) + i32(3) + text, prior, STATUS_OK, {3, "prior"},
         8},
        {"prefix 4", 0, i32(4) + i32(3) + text, prior, STATUS_OK, prior, 4},
        {"an appended int32 is skipped", 0, i32(whole + 4) + i32(3) + text + i32(1), prior,
         STATUS_OK, {3, "locked"}, whole + 4},
        {"prefix -1", 0, i32(-1) + i32(3) + text, prior, STATUS_BAD_VALUE, prior, 4},
        {"start 8 with a span past INT32_MAX", 8, i32(2147483644) + i32(3) + text, prior,
         STATUS_BAD_VALUE, prior, 4},
    });
}

TEST(RecordReadTest, AFailedFieldReadReturnsItsErrorWhereItStopped) {
    const binder_status_t pastEnd = readPastEndError();
    ASSERT_NE(pastEnd, STATUS_OK);

    // The prefix promises three fields, the data holds one.
    ndk::UniqueAParcel parcel = parcelWith(i32(16) + i32(1));
    RadioResponseInfo record{7, 8, 9};
    EXPECT_EQ(record.readFromParcel(parcel.get()), pastEnd);
    EXPECT_EQ(record.value1, 1);
    EXPECT_EQ(record.value3, 9);
    // No move to the end of the span.
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 8);
}

TEST(RecordReadTest, ANullTextFailsTheRead) {
    const Bytes nullText = stringBytes(nullptr, -1);
    const int32_t prefix = 8 + sizeOf(nullText);
    ndk::UniqueAParcel parcel = parcelWith(i32(prefix) + i32(3) + nullText);
    ZvSimlockInfo record{5, "prior"};
    EXPECT_NE(record.readFromParcel(parcel.get()), STATUS_OK);
    EXPECT_EQ(record.value, 3);
    EXPECT_EQ(record.text, "prior");
    EXPECT_NE(AParcel_getDataPosition(parcel.get()), prefix);
}

TEST(RecordReadTest, AMissingPrefixChangesNothing) {
    const binder_status_t pastEnd = readPastEndError();
    const Bytes shortData[] = {{}, {0x10, 0x00}};
    for (const Bytes& data : shortData) {
        SCOPED_TRACE(data.size());
        ndk::UniqueAParcel parcel = parcelWith(data);
        RadioResponseInfo record{7, 8, 9};
        EXPECT_EQ(record.readFromParcel(parcel.get()), pastEnd);
        EXPECT_EQ(record, (RadioResponseInfo{7, 8, 9}));
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
    }
}

TEST(RecordReadTest, ANullParcelIsAnError) {
    ZvSimPowerInfo power{1};
    ZvSimlockInfo simlock{1, "x"};
    RadioResponseInfo radio{1, 2, 3};
    EXPECT_NE(power.readFromParcel(nullptr), STATUS_OK);
    EXPECT_NE(simlock.readFromParcel(nullptr), STATUS_OK);
    EXPECT_NE(radio.readFromParcel(nullptr), STATUS_OK);
    EXPECT_NE(power.writeToParcel(nullptr), STATUS_OK);
    EXPECT_NE(simlock.writeToParcel(nullptr), STATUS_OK);
    EXPECT_NE(radio.writeToParcel(nullptr), STATUS_OK);
    EXPECT_EQ(power, ZvSimPowerInfo{1});
    EXPECT_EQ(simlock, (ZvSimlockInfo{1, "x"}));
    EXPECT_EQ(radio, (RadioResponseInfo{1, 2, 3}));
}

// ---- Writing ----

TEST(RecordWriteTest, WritesTheGoldenBytes) {
    struct Case {
        const char* name;
        std::function<binder_status_t(AParcel*)> write;
        Bytes bytes;
    };
    const Case cases[] = {
        {"RadioResponseInfo 1, 2, 3 as an argument",
         [](AParcel* p) { return writeNonNullRecord(p, RadioResponseInfo{1, 2, 3}); },
         {0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
          0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}},
        {"ZvSimPowerInfo -1",
         [](AParcel* p) { return ZvSimPowerInfo{-1}.writeToParcel(p); },
         {0x08, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff}},
        {"ZvSimlockInfo with text",
         [](AParcel* p) { return ZvSimlockInfo{-2, "PIN"}.writeToParcel(p); },
         i32(8 + sizeOf(stringBytes("PIN"))) + i32(-2) + stringBytes("PIN")},
        {"ZvSimlockInfo with empty text",
         [](AParcel* p) { return ZvSimlockInfo{}.writeToParcel(p); },
         i32(8 + sizeOf(stringBytes(""))) + i32(0) + stringBytes("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::UniqueAParcel parcel(AParcel_create());
        EXPECT_EQ(c.write(parcel.get()), STATUS_OK);
        EXPECT_EQ(dataOf(parcel.get()), c.bytes);
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), sizeOf(c.bytes));
    }
}

TEST(RecordWriteTest, ThePrefixCountsFromItsOwnPosition) {
    ndk::UniqueAParcel parcel(AParcel_create());
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 0x11111111), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 0x22222222), STATUS_OK);
    ASSERT_EQ((RadioResponseInfo{4, 5, 6}).writeToParcel(parcel.get()), STATUS_OK);
    EXPECT_EQ(dataOf(parcel.get()),
              i32(0x11111111) + i32(0x22222222) + i32(16) + i32(4) + i32(5) + i32(6));
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 24);
}

TEST(RecordWriteTest, ATextTooLongForItsByteCountIsNotWritten) {
    ndk::UniqueAParcel parcel(AParcel_create());
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 1), STATUS_OK);
    // The size alone decides: no byte of the text is looked at.
    const char text[] = "abc";
    const size_t tooLong = static_cast<size_t>(kInt32Max) + 1;
    EXPECT_EQ(aidl::vendor::zorva::hardware::zvsimradio::frame::writeByteString(
                  parcel.get(), text, tooLong),
              STATUS_BAD_VALUE);
    EXPECT_EQ(dataOf(parcel.get()), i32(1));
}

TEST(RecordWriteTest, AFailedFieldWriteStopsAtOnce) {
    namespace frame = aidl::vendor::zorva::hardware::zvsimradio::frame;
    ndk::UniqueAParcel parcel(AParcel_create());
    int laterFieldWrites = 0;
    EXPECT_EQ(frame::writeSizePrefixed(
                  parcel.get(), [&] { return AParcel_writeInt32(parcel.get(), 7); },
                  [] { return static_cast<binder_status_t>(STATUS_NO_MEMORY); },
                  [&] {
                      ++laterFieldWrites;
                      return AParcel_writeInt32(parcel.get(), 8);
                  }),
              STATUS_NO_MEMORY);
    EXPECT_EQ(laterFieldWrites, 0);
    // The placeholder and the field before the failure stay for the caller to abandon.
    EXPECT_EQ(dataOf(parcel.get()), i32(0) + i32(7));
}

// ---- Round trips ----

template <class R>
void expectRoundTrips(const std::vector<R>& records) {
    // All in one parcel, back to back, so each read must end exactly where its write ended.
    ndk::UniqueAParcel parcel(AParcel_create());
    std::vector<int32_t> ends;
    for (const R& record : records) {
        ASSERT_EQ(record.writeToParcel(parcel.get()), STATUS_OK);
        ends.push_back(AParcel_getDataPosition(parcel.get()));
    }
    AParcel_setDataPosition(parcel.get(), 0);
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        R read;
        EXPECT_EQ(read.readFromParcel(parcel.get()), STATUS_OK);
        EXPECT_EQ(read, records[i]);
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), ends[i]);
    }
}

TEST(RecordRoundTripTest, EveryRecordReadsBackEqual) {
    expectRoundTrips<ZvSimPowerInfo>({{0}, {-1}, {kInt32Max}, {kInt32Min}});
    expectRoundTrips<RadioResponseInfo>({{1, 2, 3}, {}, {kInt32Min, -1, kInt32Max}});
    expectRoundTrips<ZvSimlockInfo>({{1, "abc"},
                                     {},
                                     {2, "a"},
                                     {3, "four"},
                                     {-4, std::string("nul\0inside", 10)},
                                     {5, "\xe2\x9c\x93 utf-8"},
                                     {6, std::string(1000, 'x')}});
}

// ---- Non-null marker ----

TEST(NonNullMarkerTest, OnlyZeroMeansNoRecord) {
    struct Case {
        int32_t marker;
        binder_status_t status;
        RadioResponseInfo expected;
        int32_t end;
    };
    const RadioResponseInfo prior{7, 8, 9};
    const Case cases[] = {
        {1, STATUS_OK, {1, 2, 3}, 20},
        {2, STATUS_OK, {1, 2, 3}, 20},
        {-1, STATUS_OK, {1, 2, 3}, 20},
        {0, STATUS_UNEXPECTED_NULL, prior, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker);
        ndk::UniqueAParcel parcel = parcelWith(i32(c.marker) + i32(16) + i32(1) + i32(2) + i32(3));
        RadioResponseInfo record = prior;
        EXPECT_EQ(readNonNullRecord(parcel.get(), &record), c.status);
        EXPECT_EQ(record, c.expected);
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), c.end);
    }
}

TEST(NonNullMarkerTest, AFailedMarkerReadReadsNoRecord) {
    ndk::UniqueAParcel parcel = parcelWith({});
    ZvSimPowerInfo record{5};
    EXPECT_EQ(readNonNullRecord(parcel.get(), &record), readPastEndError());
    EXPECT_EQ(record, ZvSimPowerInfo{5});
}

TEST(NonNullMarkerTest, WrittenRecordsReadBack) {
    ndk::UniqueAParcel parcel(AParcel_create());
    const ZvSimlockInfo written{9, "nine"};
    ASSERT_EQ(writeNonNullRecord(parcel.get(), written), STATUS_OK);
    AParcel_setDataPosition(parcel.get(), 0);
    ZvSimlockInfo read;
    EXPECT_EQ(readNonNullRecord(parcel.get(), &read), STATUS_OK);
    EXPECT_EQ(read, written);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), AParcel_getDataSize(parcel.get()));
}

TEST(RecordDescriptorTest, NamesEachRecord) {
    EXPECT_STREQ(ZvSimPowerInfo::descriptor, "vendor.zorva.hardware.zvsimradio.ZvSimPowerInfo");
    EXPECT_STREQ(ZvSimlockInfo::descriptor, "vendor.zorva.hardware.zvsimradio.ZvSimlockInfo");
    EXPECT_STREQ(RadioResponseInfo::descriptor,
                 "vendor.zorva.hardware.zvsimradio.RadioResponseInfo");
}

}  // namespace
