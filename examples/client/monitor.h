// `zvsimradio-client monitor`: attaches to the trace tap of a running service or client
// (ABinderHost_openTraceTap) and prints one line per transaction it completes: direction,
// interface and method by name with the arguments decoded through the operations table, the
// results of a two-way reply, sizes, status and time; and the records the tap lost.
//
// Authentication bytes (every byte array of both interfaces: the challenge and the answer)
// are shown only with --show-secrets; otherwise their length alone.
#pragma once

#include <binder_host/binder_host.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "client/client_options.h"

namespace zvsr::client {

// One record of the tap as a JSON object: "event" is "transaction", "lost", "session_ended" or
// "attached", with the record's fields. `request` and `reply` hold the captured bytes the
// header counts.
nlohmann::json describeTapRecord(const ABinderHost_TraceRecord& header, const uint8_t* request,
                                 const uint8_t* reply, bool showSecrets);
// The same as one line of text, without its newline.
std::string tapRecordText(const nlohmann::json& record);

// The path of the tap of the service at `socketPath`, where zvsimradio-service opens it.
std::string serviceTapPath(const std::string& socketPath);

// Runs the monitor until --count transactions are shown, --duration passes, the tap closes
// or the output does; returns the exit code.
int runMonitor(const ClientOptions& options, std::ostream& out, std::ostream& err);

}  // namespace zvsr::client
