#include <ndk/binder_parcel_utils.h>

namespace ndk {

bool AParcel_stdStringAllocator(void* stringData, int32_t length, char** buffer) {
    if (stringData == nullptr || buffer == nullptr || length <= 0) {
        return false;
    }
    auto* string = static_cast<std::string*>(stringData);
    // The platform calls this from its own code: no exception may leave here.
    try {
        string->resize(static_cast<size_t>(length) - 1);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    // Since C++11 a string's storage ends in a NUL, so it offers exactly `length` bytes.
    *buffer = &(*string)[0];
    return true;
}

}  // namespace ndk
