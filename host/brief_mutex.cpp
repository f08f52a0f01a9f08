#include "brief_mutex.h"

#include "lane_wait.h"

namespace binder_host {

namespace {

// Read once while the runtime loads, before any of its threads run: never first from within a
// lock, where a fork() could find it half made and the child wait for it for ever.
const bool gSpin = usableCores() > 1;

}  // namespace

bool briefLocksSpin() { return gSpin; }

}  // namespace binder_host
