// The command line of zvsimradio-client.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace zvsr::client {

enum class Command { kSimlock, kPower, kAuth, kImsi, kDcxo, kImei, kAck, kVersion, kHash, kDump, kAll };

inline constexpr int kExitOk = 0;
// A call returned an error status, or an answer did not match its request.
inline constexpr int kExitCallFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCannotConnect = 3;
// An answer did not arrive within the timeout.
inline constexpr int kExitTimeout = 4;

struct ClientOptions {
    std::string socketPath;
    bool json = false;
    int timeoutMs = 5000;
    // The command runs this many times; requests answered by callbacks are all sent first,
    // then their answers awaited together.
    int repeat = 1;
    // A testing aid: each callback waits this long before it returns to the service.
    int callbackDelayMs = 0;

    Command command = Command::kVersion;
    int32_t state = 0;   // power
    int32_t param1 = 0;  // auth
    int32_t param2 = 0;  // auth
    int32_t param = 0;   // imsi, dcxo, imei
    std::vector<uint8_t> data;  // auth
};

// Fills *options from argv. Returns -1 to go on; otherwise the exit code, having written the
// help to `out` (0) or the problem and the usage to `err` (kExitUsage).
int parseClientOptions(int argc, const char* const* argv, ClientOptions* options, std::ostream& out,
                       std::ostream& err);

// The command's name as typed ("imsi").
const char* commandName(Command command);

}  // namespace zvsr::client
