#include "common/response_info.h"

namespace zvsr {

std::string responseErrorName(int32_t error) {
    switch (error) {
        case kErrorNone: return "none";
        case kErrorNoSuchSlot: return "no-such-slot";
        case kErrorInvalidArgument: return "invalid-argument";
        default: return "error-" + std::to_string(error);
    }
}

}  // namespace zvsr
