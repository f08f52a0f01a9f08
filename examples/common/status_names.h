// Names of the platform status codes, for messages a person reads.
#pragma once

#include <ndk/binder_platform.h>

#include <string>

namespace zvsr {

// "STATUS_DEAD_OBJECT" for -32 and so on; "STATUS_UNKNOWN(<code>)" for a code without a name.
std::string statusName(binder_status_t status);

// "-32 (STATUS_DEAD_OBJECT)": the code and its name, as error messages give them.
std::string describeStatus(binder_status_t status);

}  // namespace zvsr
