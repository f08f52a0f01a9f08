// The command line of zvsimradio-client. The commands that call the service come from the
// operations table: `call` takes any operation, and each operation with a short command
// (`imsi`, `power`, ...) gets a subcommand of that name.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "client/operations.h"

namespace zvsr::client {

enum class Command { kCall, kBench, kDescribe, kDump, kAll, kCompletion, kConform, kFuzz, kReplay, kMonitor };

inline constexpr int kExitOk = 0;
// A call returned an error status, or an answer did not match its request.
inline constexpr int kExitCallFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCannotConnect = 3;
// An answer did not arrive within the timeout.
inline constexpr int kExitTimeout = 4;
// With --fail-on-error: an answer carried a service-level error.
inline constexpr int kExitServiceError = 5;
// replay: an answer differed from the recorded one.
inline constexpr int kExitReplayDiffers = 6;
// The output was closed before everything was written (a reader like `head` quit): the code
// a shell reports for a program ended by SIGPIPE.
inline constexpr int kExitOutputClosed = 141;

struct BenchOptions {
    int threads = 1;
    double durationS = 3;
    // Stop after this many calls (0: run for the whole duration).
    uint64_t calls = 0;
};

// `monitor`: whose trace tap to attach to and when to stop.
struct MonitorOptions {
    // Empty: the tap of the service at the socket (the socket's path and ".tap").
    std::string tapPath;
    // Stop after this many transactions (0: no limit).
    uint64_t count = 0;
    // Stop after this many seconds (0: no limit).
    double durationS = 0;
    bool showSecrets = false;
};

struct ClientOptions {
    // Empty when --socket is not given: the default socket then (common/socket_path.h).
    std::string socketPath;
    // --server-uid: who must serve besides root; 0 when not given (this user, or root).
    uint32_t serverUid = 0;
    bool json = false;
    int timeoutMs = 5000;
    // The command runs this many times; requests answered by callbacks are all sent first,
    // then their answers awaited together.
    int repeat = 1;
    // A testing aid: each callback waits this long before it returns to the service.
    int callbackDelayMs = 0;
    bool failOnError = false;

    Command command = Command::kDescribe;
    // kCall and kBench: the operation and its checked arguments (see operations.h).
    const Operation* operation = nullptr;
    nlohmann::json args = nlohmann::json::object();
    // What heads each result: the short command as typed, or under `call` the operation's
    // name (and the callback's name for an answer).
    std::string label;
    bool viaCall = false;
    BenchOptions bench;
    MonitorOptions monitor;
    std::string shell = "bash";

    // conform (conform.h) and fuzz (live_fuzz.h).
    bool reference = false;
    double fuzzSeconds = 10;
    // 0: a seed of the moment, printed so that the run can be repeated.
    uint64_t fuzzSeed = 0;
    // fuzz: the default socket may be used.
    bool yes = false;
    // record FILE [--show-secrets] COMMAND...: the command runs as usual and its transactions
    // go to this file (client/record.h); byte[] values only with showSecrets.
    std::string recordFile;
    bool showSecrets = false;
    // replay FILE (Command::kReplay).
    std::string replayFile;
};

// Fills *options from argv. Returns -1 to go on; otherwise the exit code, having written the
// help or the version to `out` (0) or the problem to `err` (kExitUsage), and with --json the
// problem also to `out` as an object with "ok": false.
int parseClientOptions(int argc, const char* const* argv, ClientOptions* options, std::ostream& out,
                       std::ostream& err);

// The command line's shape as the parser knows it, for the completion script.
struct OptionShape {
    std::vector<std::string> names;  // "-s", "--socket"
    bool takesValue = false;
};
struct CommandShape {
    std::string name;
    std::vector<OptionShape> options;
    // Takes an operation name first (call, bench).
    bool takesOperation = false;
    // Words the first positional may be (completion: "bash").
    std::vector<std::string> choices;
    // Takes a file first (record, replay), and after it a command of its own (record).
    bool takesFile = false;
    bool takesCommand = false;
};
struct CommandLineModel {
    std::vector<OptionShape> global;
    std::vector<CommandShape> commands;
};
CommandLineModel commandLineModel();

// "zvsimradio-client 1.0.0" and the interfaces it speaks.
std::string versionText();

}  // namespace zvsr::client
