// This binary runs the transport tests over socketpairs inside one process.
#include "transport_harness.h"

namespace transport_test {

std::vector<TransportKind> transportKinds() { return {TransportKind::kSocketpair}; }

}  // namespace transport_test
