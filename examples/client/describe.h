// What `describe` and `completion` print, both made from the operations table.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace zvsr::client {

// Both interfaces with their descriptors, versions and hashes, then every operation with its
// code, kind, parameters, short command and answering callback, then the request/callback
// pairs.
std::string describeText();
nlohmann::json describeJson();

// A bash completion script for zvsimradio-client: commands, options, operation names.
std::string bashCompletion();

}  // namespace zvsr::client
