#include <ndk/binder_parcel_utils.h>

#include <ndk/binder_auto_utils.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(StringAllocatorTest, SizesTheStringForTheTerminatedLength) {
    struct Case {
        const char* name;
        std::string before;
        int32_t length;
        bool accepted;
        std::string after;
    };
    const Case cases[] = {
        {"length 1 is the empty string", "abc", 1, true, ""},
        {"length 6 on an empty string", "", 6, true, std::string(5, '\0')},
        {"shrinking cuts the tail", "abcdef", 3, true, "ab"},
        {"growing keeps the head", "ab", 5, true, std::string("ab\0\0", 4)},
        {"length 0 is refused", "keep", 0, false, "keep"},
        {"a null string is refused", "keep", -1, false, "keep"},
        {"a negative length is refused", "keep", INT32_MIN, false, "keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string string = c.before;
        char sentinel = 0;
        char* buffer = &sentinel;
        EXPECT_EQ(ndk::AParcel_stdStringAllocator(&string, c.length, &buffer), c.accepted);
        EXPECT_EQ(string, c.after);
        if (c.accepted) {
            ASSERT_EQ(buffer, string.data());
            // The last of the `length` bytes offered is the terminator.
            EXPECT_EQ(buffer[c.length - 1], '\0');
        } else {
            EXPECT_EQ(buffer, &sentinel);
        }
    }
}

template <typename T>
class VectorAllocatorTest : public ::testing::Test {};
using ByteTypes = ::testing::Types<int8_t, uint8_t>;
TYPED_TEST_SUITE(VectorAllocatorTest, ByteTypes);

TYPED_TEST(VectorAllocatorTest, SizesTheVectorToTheLength) {
    using Bytes = std::vector<TypeParam>;
    struct Case {
        const char* name;
        Bytes before;
        int32_t length;
        bool accepted;
        Bytes after;
    };
    const Case cases[] = {
        {"length 0 empties", {1, 2}, 0, true, {}},
        {"growing appends zeros", {1, 2}, 5, true, {1, 2, 0, 0, 0}},
        {"shrinking cuts the tail", {1, 2, 3, 4, 5}, 2, true, {1, 2}},
        {"a null array is refused", {7, 8}, -1, false, {7, 8}},
        {"a negative length is refused", {7}, INT32_MIN, false, {7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes vector = c.before;
        int8_t sentinel = 0;
        int8_t* buffer = &sentinel;
        EXPECT_EQ(ndk::AParcel_stdVectorAllocator<TypeParam>(&vector, c.length, &buffer),
                  c.accepted);
        EXPECT_EQ(vector, c.after);
        if (c.accepted) {
            EXPECT_EQ(static_cast<void*>(buffer), static_cast<void*>(vector.data()));
        } else {
            EXPECT_EQ(buffer, &sentinel);
        }
    }
}

// Through a real parcel: the allocators decide what reads succeed.
TEST(ParcelAllocatorTest, StringsReadBackThroughTheAllocator) {
    struct Case {
        const char* name;
        const char* written;  // null writes a null string
        bool readable;
        std::string read;
    };
    const Case cases[] = {
        {"text", "hello", true, "hello"},
        {"empty", "", true, ""},
        {"embedded NUL kept by the byte count", "a\0b", true, std::string("a\0b", 3)},
        {"null", nullptr, false, "unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::UniqueAParcel parcel(AParcel_create());
        const int32_t length = c.written == nullptr ? -1 : static_cast<int32_t>(c.read.size());
        ASSERT_EQ(AParcel_writeString(parcel.get(), c.written, length), STATUS_OK);
        AParcel_setDataPosition(parcel.get(), 0);
        std::string string = "unchanged";
        const binder_status_t status =
            AParcel_readString(parcel.get(), &string, ndk::AParcel_stdStringAllocator);
        EXPECT_EQ(status == STATUS_OK, c.readable) << "status " << status;
        EXPECT_EQ(string, c.read);
    }
}

TEST(ParcelAllocatorTest, ByteArraysReadBackIntoUnsignedVectors) {
    struct Case {
        const char* name;
        std::vector<uint8_t> written;
        bool null;
    };
    const Case cases[] = {
        {"bytes with the high bit set", {0x00, 0x7f, 0x80, 0xff}, false},
        {"empty", {}, false},
        {"null", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::UniqueAParcel parcel(AParcel_create());
        const auto* data = reinterpret_cast<const int8_t*>(c.written.data());
        ASSERT_EQ(AParcel_writeByteArray(parcel.get(), c.null ? nullptr : data,
                                         c.null ? -1 : static_cast<int32_t>(c.written.size())),
                  STATUS_OK);
        AParcel_setDataPosition(parcel.get(), 0);
        std::vector<uint8_t> read = {42};
        const binder_status_t status = AParcel_readByteArray(
            parcel.get(), &read, ndk::AParcel_stdVectorAllocator<uint8_t>);
        if (c.null) {
            EXPECT_NE(status, STATUS_OK);
            EXPECT_EQ(read, std::vector<uint8_t>{42});
        } else {
            EXPECT_EQ(status, STATUS_OK);
            EXPECT_EQ(read, c.written);
        }
    }
}

}  // namespace
