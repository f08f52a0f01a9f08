// `conform`: checks that a service meets the wire contract of IZvsimradio, whoever wrote it:
// the descriptor, the meta-transactions, -74 for unknown codes, the layout of every two-way
// reply, each oneway request answered by its own callback (whose layout is checked too), that
// requests it cannot read are refused and leave it running, boundary values, concurrent
// sessions and a callback set while requests run. Every wait is bounded by --timeout, so a
// hang is reported as one. With --reference it also checks the conventions of our own
// service: the slot echoed in value2, the serials, the error codes.
//
// It prints one row per check (pass, FAIL or skip, with what was seen and, for a failure, the
// request as a replayable record) and a summary; with --json one object per row.
#pragma once

#include <ndk/binder_platform.h>

#include <iosfwd>

#include "client/client_options.h"

namespace zvsr::client {

// Runs every check against `root`, the binder the socket gave (one strong reference is taken
// for the run). Returns kExitOk when every check passed, kExitCallFailed otherwise.
int runConform(const ClientOptions& options, AIBinder* root, std::ostream& out);

}  // namespace zvsr::client
