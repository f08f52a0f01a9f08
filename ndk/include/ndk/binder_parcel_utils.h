// Storage callbacks for reading strings and byte arrays out of a parcel. The platform calls
// one with the length it is about to read; the callback sizes the caller's object and hands
// back the buffer to fill, or refuses with false, which fails the read.
#pragma once

#include <ndk/binder_platform.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace ndk {

// Whether a byte or element count can travel as a parcel's int32 length. Every writer checks
// here: a larger count fails its write, where a truncated one would send something else.
inline bool fitsParcelLength(size_t count) {
    return count <= static_cast<size_t>(std::numeric_limits<int32_t>::max());
}

// `stringData` points at a std::string. `length` counts the terminating NUL, so 0 and less
// (a null string among them) are refused and leave the string as it was. Otherwise the string
// gets length - 1 characters (added ones are NUL) and *buffer its storage of exactly length
// bytes, terminator included. Refuses as well when the storage cannot be obtained.
bool AParcel_stdStringAllocator(void* stringData, int32_t length, char** buffer);

// `vectorData` points at a std::vector<T>, T being int8_t or uint8_t. A negative `length`
// (a null array among them) is refused and leaves the vector as it was. Otherwise the vector
// gets exactly `length` elements (added ones are 0) and *buffer its storage; for a length of 0
// that storage may be null and must not be written. Refuses as well when the storage cannot
// be obtained.
template <typename T = int8_t>
bool AParcel_stdVectorAllocator(void* vectorData, int32_t length, int8_t** buffer) {
    static_assert(std::is_same<T, int8_t>::value || std::is_same<T, uint8_t>::value,
                  "byte arrays are read into vectors of int8_t or uint8_t");
    if (vectorData == nullptr || buffer == nullptr || length < 0) {
        return false;
    }
    auto* vector = static_cast<std::vector<T>*>(vectorData);
    // The platform calls this from its own code: no exception may leave here.
    try {
        vector->resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    // int8_t and uint8_t are the signed and unsigned forms of one type, so the platform may
    // fill either through this pointer.
    *buffer = reinterpret_cast<int8_t*>(vector->data());
    return true;
}

}  // namespace ndk
