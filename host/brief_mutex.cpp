#include "brief_mutex.h"

#include "lane_wait.h"

namespace binder_host {

bool briefLocksSpin() {
    static const bool spin = processPollBudget().slots() != 0;
    return spin;
}

}  // namespace binder_host
