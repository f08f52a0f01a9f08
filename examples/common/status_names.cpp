#include "common/status_names.h"

#include <binder_host/binder_host.h>

namespace zvsr {

std::string statusName(binder_status_t status) {
    const char* name = ABinderHost_statusName(status);
    return name != nullptr ? name : "STATUS_UNKNOWN(" + std::to_string(status) + ")";
}

std::string describeStatus(binder_status_t status) {
    return std::to_string(status) + " (" + statusName(status) + ")";
}

}  // namespace zvsr
