// Parcel encodings byte for byte, bounds and bogus lengths, positions and back-patching.
#include <ndk/binder_platform.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Lets a unique_ptr own the opaque parcel, so it is released through the library's own delete call
// even when an ASSERT returns early from a test. It has no state and adds no size to the pointer.
struct ParcelDeleter {
    void operator()(AParcel* parcel) const { AParcel_delete(parcel); }
};
using Parcel = std::unique_ptr<AParcel, ParcelDeleter>;

// Gives each test its own parcel holding exactly these bytes, positioned at 0 so that a read
// starts with the first of them. A failed unmarshal is reported with EXPECT because gtest's ASSERT
// macros return void and cannot be used in a function that returns a value.
Parcel makeParcel(const Bytes& bytes = {}) {
    Parcel parcel(AParcel_create());
    // An empty vector may have a null data(), so unmarshal is skipped and the parcel stays as
    // created.
    if (!bytes.empty()) {
        EXPECT_EQ(AParcel_unmarshal(parcel.get(), bytes.data(), bytes.size()), STATUS_OK);
    }
    AParcel_setDataPosition(parcel.get(), 0);
    return parcel;
}

// Copies everything from offset 0 up to the data size, wherever the position stands. Callers check
// the position after calling this, so they also rely on marshal not moving it. The parcel must not
// be null: the size would then be negative and the cast would turn it into a huge one.
Bytes contents(const AParcel* parcel) {
    Bytes bytes(static_cast<size_t>(AParcel_getDataSize(parcel)));
    EXPECT_EQ(AParcel_marshal(parcel, bytes.data(), 0, bytes.size()), STATUS_OK);
    return bytes;
}

// Allocators as a reader of the library would supply them: a string sized to length - 1
// with room for the terminator, a vector sized to length; both refuse null.
bool stringAllocator(void* data, int32_t length, char** buffer) {
    // The length counts the terminator, so an empty string arrives as 1 and 0 is no valid request;
    // -1 stands for a null string. For "hello" the length is 6: the string is resized to 5 and the
    // sixth byte is its own terminator.
    if (length <= 0) return false;
    auto* string = static_cast<std::string*>(data);
    string->resize(static_cast<size_t>(length) - 1);
    *buffer = &(*string)[0];
    return true;
}

bool vectorAllocator(void* data, int32_t length, int8_t** buffer) {
    // Zero is accepted here because arrays have no terminator: an empty array is a success, and
    // the buffer handed back may then be null.
    if (length < 0) return false;
    auto* vector = static_cast<std::vector<int8_t>*>(data);
    vector->resize(static_cast<size_t>(length));
    *buffer = vector->data();
    return true;
}

// Records every length the runtime asks for, refusing all of them.
std::vector<int32_t> gRequestedLengths;
// The refusal ends the read, so a test can look at the requested length without supplying storage.
// The data argument is ignored, which is why callers pass null for it. The list is global and must
// be cleared before each read that is checked.
bool recordingAllocator(void*, int32_t length, char** buffer) {
    gRequestedLengths.push_back(length);
    *buffer = nullptr;
    return false;
}

// One write and the complete parcel contents it must produce. The writer is a std::function
// because some cases capture local data, which a plain function pointer could not hold.
struct GoldenCase {
    const char* name;
    std::function<binder_status_t(AParcel*)> write;
    Bytes bytes;
};

TEST(RuntimeParcel, EncodingsAreTheDocumentedBytes) {
    // The explicit length keeps all three bytes; building from the literal alone would stop at the
    // NUL.
    const std::string embedded("a\0b", 3);
    const int8_t three[] = {1, 2, 3};
    // Integers are little-endian. Strings and arrays are an int32 length, the bytes, then zeros up
    // to a multiple of 4, with no terminator counted: "abcd" takes 4 + 4 = 8 bytes, "hello" 4 + 5
    // + 3 = 12. Length -1 (four 0xff bytes) means null and has nothing after it, unlike length 0.
    // A null binder takes eight zero bytes.
    const GoldenCase cases[] = {
        {"int32 little-endian", [](AParcel* p) { return AParcel_writeInt32(p, 0x01020304); },
         {0x04, 0x03, 0x02, 0x01}},
        {"negative int32", [](AParcel* p) { return AParcel_writeInt32(p, -2); },
         {0xfe, 0xff, 0xff, 0xff}},
        {"empty string", [](AParcel* p) { return AParcel_writeString(p, "", 0); },
         {0x00, 0x00, 0x00, 0x00}},
        {"string padded to 4", [](AParcel* p) { return AParcel_writeString(p, "abc", 3); },
         {0x03, 0, 0, 0, 'a', 'b', 'c', 0x00}},
        {"string of exactly 4", [](AParcel* p) { return AParcel_writeString(p, "abcd", 4); },
         {0x04, 0, 0, 0, 'a', 'b', 'c', 'd'}},
        {"string of 5", [](AParcel* p) { return AParcel_writeString(p, "hello", 5); },
         {0x05, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0, 0, 0}},
        {"string with a NUL inside",
         [&](AParcel* p) { return AParcel_writeString(p, embedded.data(), 3); },
         {0x03, 0, 0, 0, 'a', 0x00, 'b', 0x00}},
        {"null string", [](AParcel* p) { return AParcel_writeString(p, nullptr, -1); },
         {0xff, 0xff, 0xff, 0xff}},
        {"byte array", [&](AParcel* p) { return AParcel_writeByteArray(p, three, 3); },
         {0x03, 0, 0, 0, 1, 2, 3, 0}},
        {"empty byte array without storage",
         [](AParcel* p) { return AParcel_writeByteArray(p, nullptr, 0); }, {0, 0, 0, 0}},
        {"null byte array", [](AParcel* p) { return AParcel_writeByteArray(p, nullptr, -1); },
         {0xff, 0xff, 0xff, 0xff}},
        {"null binder", [](AParcel* p) { return AParcel_writeStrongBinder(p, nullptr); },
         {0, 0, 0, 0, 0, 0, 0, 0}},
        {"status header", [](AParcel* p) {
             // The expected bytes b6 ff ff ff are the int32 -74, and nothing follows them.
             AStatus* status = AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION);
             binder_status_t result = AParcel_writeStatusHeader(p, status);
             // The result is kept so the status can be freed on success and failure alike. The
             // bytes are compared after this, so the header cannot depend on the status object.
             AStatus_delete(status);
             return result;
         },
         {0xb6, 0xff, 0xff, 0xff}},
        {"ok status header", [](AParcel* p) {
             // Success is a single zero int32, the shortest header there is.
             AStatus* status = AStatus_newOk();
             binder_status_t result = AParcel_writeStatusHeader(p, status);
             AStatus_delete(status);
             return result;
         },
         {0, 0, 0, 0}},
    };
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel parcel = makeParcel();
        ASSERT_EQ(c.write(parcel.get()), STATUS_OK);
        EXPECT_EQ(contents(parcel.get()), c.bytes);
        // The position must end after the padding, not after the last payload byte: 12 for
        // "hello", not 9. Otherwise the next value would start unaligned.
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), static_cast<int32_t>(c.bytes.size()));
    }
}

// Reads must consume the same padding the writes added, or each later value would be read from the
// wrong place. The values end at offsets 4, 16, 28, 32 and 36, so both passes stop at 36.
TEST(RuntimeParcel, ValuesReadBackAndEndWhereTheWriterEnded) {
    Parcel parcel = makeParcel();
    // Includes both ends of the int8_t range, so a change of sign or a clamp on the way would
    // show.
    const int8_t bytes[] = {-1, 0, 127, -128, 5};
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 7), STATUS_OK);
    ASSERT_EQ(AParcel_writeString(parcel.get(), "hello", 5), STATUS_OK);
    ASSERT_EQ(AParcel_writeByteArray(parcel.get(), bytes, 5), STATUS_OK);
    ASSERT_EQ(AParcel_writeString(parcel.get(), "", 0), STATUS_OK);
    ASSERT_EQ(AParcel_writeByteArray(parcel.get(), nullptr, 0), STATUS_OK);
    int32_t end = AParcel_getDataPosition(parcel.get());

    AParcel_setDataPosition(parcel.get(), 0);
    int32_t value = 0;
    // The destinations start with old contents, some longer than what is read, so a read that
    // failed to resize them would leave visible remains: eight 9s must shrink to five values, and
    // "old" to nothing.
    std::string text = "old";
    std::vector<int8_t> array{9, 9, 9, 9, 9, 9, 9, 9};
    std::string empty = "old";
    std::vector<int8_t> emptyArray{1};
    EXPECT_EQ(AParcel_readInt32(parcel.get(), &value), STATUS_OK);
    EXPECT_EQ(AParcel_readString(parcel.get(), &text, stringAllocator), STATUS_OK);
    EXPECT_EQ(AParcel_readByteArray(parcel.get(), &array, vectorAllocator), STATUS_OK);
    EXPECT_EQ(AParcel_readString(parcel.get(), &empty, stringAllocator), STATUS_OK);
    EXPECT_EQ(AParcel_readByteArray(parcel.get(), &emptyArray, vectorAllocator), STATUS_OK);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(array, std::vector<int8_t>(bytes, bytes + 5));
    EXPECT_EQ(empty, "");
    EXPECT_TRUE(emptyArray.empty());
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), end);
}

// Pins what an allocator is told: 0 bytes of text ask for 1, three ask for 4, and null asks with
// -1. Refusing gives a different status for each kind: no memory for a real string, unexpected
// null for a null one.
TEST(RuntimeParcel, StringReadAsksForLengthPlusOneAndNullForNull) {
    const struct {
        const char* name;
        Bytes bytes;
        int32_t requested;
        binder_status_t status;
    } cases[] = {
        {"empty string", {0, 0, 0, 0}, 1, STATUS_NO_MEMORY},
        {"three bytes", {3, 0, 0, 0, 'a', 'b', 'c', 0}, 4, STATUS_NO_MEMORY},
        {"null string", {0xff, 0xff, 0xff, 0xff}, -1, STATUS_UNEXPECTED_NULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel parcel = makeParcel(c.bytes);
        gRequestedLengths.clear();
        EXPECT_EQ(AParcel_readString(parcel.get(), nullptr, recordingAllocator), c.status);
        // Exactly one request is expected; the braces build a one-element list, not a vector of
        // that size.
        EXPECT_EQ(gRequestedLengths, std::vector<int32_t>{c.requested});
        // A refused read goes back to before the length prefix, which had already been looked at
        // to make the request.
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
    }
}

// A failed read must change neither the position nor the caller's output, so that the caller can
// still rely on both.
TEST(RuntimeParcel, ShortOrBogusDataFailsWithoutMovingOrAllocating) {
    // Chooses which read function the switch below applies to a case's bytes.
    enum Reader { kInt32, kString, kByteArray, kBinder, kStatus };
    // The string without padding has 9 bytes but needs 4 + 5 + 3 = 12. The lengths near INT32_MAX
    // would overflow an int32 once the prefix, terminator or padding is added, so they must be
    // compared without wrapping. Bytes fe ff ff ff are -2: only -1 means null, and lower values
    // are bad values rather than missing data. Eight bytes that are not all zero do not make a
    // binder by themselves.
    const struct {
        const char* name;
        Bytes bytes;
        Reader reader;
        int32_t position;
        binder_status_t status;
    } cases[] = {
        {"int32 from nothing", {}, kInt32, 0, STATUS_NOT_ENOUGH_DATA},
        {"int32 from three bytes", {1, 2, 3}, kInt32, 0, STATUS_NOT_ENOUGH_DATA},
        {"int32 past the end", {1, 2, 3, 4}, kInt32, 4, STATUS_NOT_ENOUGH_DATA},
        {"int32 far past the end", {1, 2, 3, 4}, kInt32, 1000, STATUS_NOT_ENOUGH_DATA},
        {"string without its bytes", {5, 0, 0, 0, 'a', 'b'}, kString, 0, STATUS_NOT_ENOUGH_DATA},
        {"string without its padding", {5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'}, kString, 0,
         STATUS_NOT_ENOUGH_DATA},
        {"string of 2 GiB announced", {0xfe, 0xff, 0xff, 0x7f, 'a', 'b', 'c', 'd'}, kString, 0,
         STATUS_NOT_ENOUGH_DATA},
        {"string of INT32_MAX announced", {0xff, 0xff, 0xff, 0x7f}, kString, 0,
         STATUS_NOT_ENOUGH_DATA},
        {"string length below -1", {0xfe, 0xff, 0xff, 0xff}, kString, 0, STATUS_BAD_VALUE},
        {"string prefix cut", {1, 0}, kString, 0, STATUS_NOT_ENOUGH_DATA},
        {"array of 2 GiB announced", {0xff, 0xff, 0xff, 0x7f, 1, 2, 3, 4}, kByteArray, 0,
         STATUS_NOT_ENOUGH_DATA},
        {"array length below -1", {0x00, 0x00, 0x00, 0x80}, kByteArray, 0, STATUS_BAD_VALUE},
        {"array without its bytes", {4, 0, 0, 0, 1, 2}, kByteArray, 0, STATUS_NOT_ENOUGH_DATA},
        {"null array refused", {0xff, 0xff, 0xff, 0xff}, kByteArray, 0, STATUS_UNEXPECTED_NULL},
        {"binder from four bytes", {0, 0, 0, 0}, kBinder, 0, STATUS_NOT_ENOUGH_DATA},
        {"binder bytes without an object", {1, 0, 0, 0, 0, 0, 0, 0}, kBinder, 0, STATUS_BAD_TYPE},
        {"binder bytes naming a handle", {2, 0, 0, 0, 7, 0, 0, 0}, kBinder, 0, STATUS_BAD_TYPE},
        {"status header from two bytes", {0, 0}, kStatus, 0, STATUS_NOT_ENOUGH_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel parcel = makeParcel(c.bytes);
        // Even 1000 is accepted for a four-byte parcel; the error comes only from the read that
        // follows.
        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), c.position), STATUS_OK);
        // Every case expects an error, so a read that was never made would fail the check.
        binder_status_t status = STATUS_OK;
        std::string text = "kept";
        std::vector<int8_t> array{4, 2};
        int32_t value = 42;
        // These two pointers are only compared, never followed. They start non-null so that a read
        // which stored null on failure would be noticed.
        AIBinder* binder = reinterpret_cast<AIBinder*>(&value);
        AStatus* header = reinterpret_cast<AStatus*>(&value);
        switch (c.reader) {
            case kInt32: status = AParcel_readInt32(parcel.get(), &value); break;
            case kString: status = AParcel_readString(parcel.get(), &text, stringAllocator); break;
            case kByteArray:
                // For the null array it is vectorAllocator that refuses, by returning false for -1
                // before it touches the vector.
                status = AParcel_readByteArray(parcel.get(), &array, vectorAllocator);
                break;
            case kBinder: status = AParcel_readStrongBinder(parcel.get(), &binder); break;
            case kStatus: status = AParcel_readStatusHeader(parcel.get(), &header); break;
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), c.position);
        EXPECT_EQ(value, 42);
        EXPECT_EQ(text, "kept");
        EXPECT_EQ(array, (std::vector<int8_t>{4, 2}));
        EXPECT_EQ(binder, reinterpret_cast<AIBinder*>(&value));
        EXPECT_EQ(header, reinterpret_cast<AStatus*>(&value));
    }
}

// The prefix announces 0x40000000 bytes, 1 GiB, with four present. The length has to be checked
// against the remaining data before the allocator is called, or a tiny parcel would make
// stringAllocator resize to a gigabyte first.
TEST(RuntimeParcel, BogusLengthNeverReachesTheAllocator) {
    Parcel parcel = makeParcel({0x00, 0x00, 0x00, 0x40, 'x', 'y', 'z', 'w'});
    gRequestedLengths.clear();
    EXPECT_EQ(AParcel_readString(parcel.get(), nullptr, recordingAllocator), STATUS_NOT_ENOUGH_DATA);
    EXPECT_TRUE(gRequestedLengths.empty());
}

// Covers the pattern of writing a placeholder size, then the body, then going back to fill in the
// size.
TEST(RuntimeParcel, WritesInsideTheDataOverwriteAndPastTheEndGrow) {
    Parcel parcel = makeParcel();
    // A size prefix back-patched the way the records do it.
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 0), STATUS_OK);
    // The placeholder and this value make 8 bytes, so the end taken next is 8, and the prefix
    // counts itself.
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 5), STATUS_OK);
    int32_t end = AParcel_getDataPosition(parcel.get());
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), end), STATUS_OK);
    // The overwrite left the position at 4, so without this step the next write would replace the
    // 5.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), end), STATUS_OK);
    EXPECT_EQ(contents(parcel.get()), (Bytes{8, 0, 0, 0, 5, 0, 0, 0}));

    // A write past the end fills the gap with zeros.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 12), STATUS_OK);
    // The data ended at 8 and the position is 12, so bytes 8 to 11 become zeros and the value
    // takes 12 to 15, making 16 in all.
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 1), STATUS_OK);
    EXPECT_EQ(contents(parcel.get()), (Bytes{8, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 16);
}

TEST(RuntimeParcel, AReusedParcelStartsEmptyAndFillsGapsWithZeros) {
    // Parcels are recycled with their buffers: nothing of an earlier use may show through.
    {
        // Destroyed at the end of this block, before the next parcel is made, so that its buffer
        // can be the one used again. The 0xff filling makes any leftover byte stand out from the
        // expected zeros.
        Parcel used = makeParcel(Bytes(64, 0xff));
    }
    Parcel parcel = makeParcel();
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
    int32_t value = 0;
    // What counts is the data size, not what the buffer may still hold: with size 0 there is
    // nothing to read.
    EXPECT_EQ(AParcel_readInt32(parcel.get(), &value), STATUS_NOT_ENOUGH_DATA);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 8), STATUS_OK);
    // Starts at 8, so the string covers 8 to 15, with two bytes of padding, and bytes 0 to 7 are a
    // gap that was never written. Both gap and padding must be cleared explicitly in a reused
    // buffer.
    ASSERT_EQ(AParcel_writeString(parcel.get(), "ab", 2), STATUS_OK);
    EXPECT_EQ(contents(parcel.get()), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 0, 0}));
}

// Bad arguments are reported as statuses, never by crashing, and moving the position alone never
// changes the data.
TEST(RuntimeParcel, PositionsAndNullParcels) {
    Parcel parcel = makeParcel({1, 0, 0, 0});
    EXPECT_EQ(AParcel_setDataPosition(parcel.get(), -1), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
    // Far beyond the data is allowed and allocates nothing: the size below stays 4, since only a
    // write grows the parcel.
    EXPECT_EQ(AParcel_setDataPosition(parcel.get(), 1 << 30), STATUS_OK);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 1 << 30);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 4);

    int32_t value = 0;
    std::string text;
    AIBinder* binder = nullptr;
    AStatus* status = nullptr;
    uint8_t byte = 0;
    // The getters have no separate status, so a negative result is how they report a null parcel.
    EXPECT_LT(AParcel_getDataPosition(nullptr), 0);
    EXPECT_LT(AParcel_getDataSize(nullptr), 0);
    EXPECT_EQ(AParcel_setDataPosition(nullptr, 0), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_writeInt32(nullptr, 1), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_readInt32(nullptr, &value), STATUS_BAD_VALUE);
    // The position is still 1 << 30, where a read would run out of data. Getting a bad value
    // instead shows that the output pointer is checked before the bounds.
    EXPECT_EQ(AParcel_readInt32(parcel.get(), nullptr), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_writeString(nullptr, "a", 1), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_readString(nullptr, &text, stringAllocator), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_readString(parcel.get(), &text, nullptr), STATUS_BAD_VALUE);
    // A null array of length -1 is a valid write on a real parcel, so only the null parcel can be
    // the reason for this refusal.
    EXPECT_EQ(AParcel_writeByteArray(nullptr, nullptr, -1), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_readByteArray(nullptr, nullptr, vectorAllocator), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_writeStrongBinder(nullptr, nullptr), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_readStrongBinder(nullptr, &binder), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_readStrongBinder(parcel.get(), nullptr), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_writeStatusHeader(parcel.get(), nullptr), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_readStatusHeader(nullptr, &status), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_readStatusHeader(parcel.get(), nullptr), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_marshal(nullptr, &byte, 0, 1), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_unmarshal(nullptr, &byte, 1), STATUS_BAD_VALUE);
    // Deleting null does nothing, as with free(); the test only has to get past it.
    AParcel_delete(nullptr);
}

// Arguments must be checked before the length prefix is written, or a refused write would leave
// half a value behind. Null data is valid only with -1, or with 0 for an array.
TEST(RuntimeParcel, BadWriteArgumentsLeaveTheParcelAsItWas) {
    const struct {
        const char* name;
        std::function<binder_status_t(AParcel*)> write;
    } cases[] = {
        {"string length below -1", [](AParcel* p) { return AParcel_writeString(p, "a", -2); }},
        {"string bytes missing", [](AParcel* p) { return AParcel_writeString(p, nullptr, 3); }},
        {"array length below -1",
         [](AParcel* p) { return AParcel_writeByteArray(p, nullptr, -5); }},
        {"array bytes missing", [](AParcel* p) { return AParcel_writeByteArray(p, nullptr, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel parcel = makeParcel({1, 2, 3, 4});
        // At the end of the data, even a stray length prefix would lengthen the contents and be
        // caught.
        AParcel_setDataPosition(parcel.get(), 4);
        EXPECT_EQ(c.write(parcel.get()), STATUS_BAD_VALUE);
        EXPECT_EQ(contents(parcel.get()), (Bytes{1, 2, 3, 4}));
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 4);
    }
}

TEST(RuntimeParcel, MarshalCopiesRangesAndRefusesOutOfRange) {
    Parcel parcel = makeParcel({1, 2, 3, 4, 5, 6, 7, 8});
    uint8_t out[4] = {};
    // Offset 2 and length 4 select the bytes at indexes 2 to 5.
    EXPECT_EQ(AParcel_marshal(parcel.get(), out, 2, 4), STATUS_OK);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{3, 4, 5, 6}));
    // 6 + 4 = 10 exceeds the 8 bytes held, and the range is refused as a whole, not cut short.
    EXPECT_EQ(AParcel_marshal(parcel.get(), out, 6, 4), STATUS_BAD_VALUE);
    // SIZE_MAX + 2 wraps to 1, which would look in range if offset and length were simply added.
    // The next line has the same sum with the two swapped.
    EXPECT_EQ(AParcel_marshal(parcel.get(), out, SIZE_MAX, 2), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_marshal(parcel.get(), out, 2, SIZE_MAX), STATUS_BAD_VALUE);
    // A null destination is fine for zero bytes; contents() may pass one for an empty parcel.
    EXPECT_EQ(AParcel_marshal(parcel.get(), nullptr, 0, 0), STATUS_OK);

    // Appending leaves the position at the start of what was appended.
    const uint8_t more[] = {9, 0, 0, 0};
    // Moved away from the end on purpose: unmarshal must append after the 8 existing bytes, not
    // write at the position.
    AParcel_setDataPosition(parcel.get(), 0);
    ASSERT_EQ(AParcel_unmarshal(parcel.get(), more, sizeof(more)), STATUS_OK);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 8);
    int32_t value = 0;
    // Needs no repositioning: the position is already 8, so this reads the appended 9 and not the
    // first bytes of the parcel.
    EXPECT_EQ(AParcel_readInt32(parcel.get(), &value), STATUS_OK);
    EXPECT_EQ(value, 9);
}

}  // namespace
