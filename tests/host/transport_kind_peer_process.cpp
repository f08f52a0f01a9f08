// This binary runs the transport tests against a peer process.
#include "transport_harness.h"

namespace transport_test {

std::vector<TransportKind> transportKinds() { return {TransportKind::kPeerProcess}; }

}  // namespace transport_test
