// `fuzz`: requests built from the operations table and sent to a live service over its socket
// for a while: valid and invalid arguments, boundary values, unknown codes, swapped flags,
// parcels cut short, grown or with bytes changed, and a callback changed while requests run.
// A crash (the session ends), a hang (a two-way call past --timeout) or a malformed answer (a
// reply or callback whose layout is wrong, an unknown code not answered with -74) is reported
// with the request as a replayable record (wire_check.h) and the requests sent just before it.
//
// It may change a real service's state, so it runs only on a socket named with --socket that
// is not the default one, unless --yes is given.
#pragma once

#include <ndk/binder_platform.h>

#include <iosfwd>

#include "client/client_options.h"

namespace zvsr::client {

// Whether fuzz may run: -1 to go on; otherwise the exit code (kExitUsage) having said why on
// `err`, and with --json on `out` too. `socketGiven`: --socket was on the command line.
int fuzzPermitted(const ClientOptions& options, bool socketGiven, std::ostream& out, std::ostream& err);

// Fuzzes the service behind `root` for options.fuzzSeconds. kExitOk when nothing was found,
// kExitCallFailed otherwise.
int runLiveFuzz(const ClientOptions& options, AIBinder* root, std::ostream& out);

}  // namespace zvsr::client
