// The processes hostile_load starts from its own program (`hostile_load --role NAME ARGS...`),
// each a client of the public library: the legitimate client whose calls are measured, a client
// whose callback object stops the whole process, and a client pointed at an impostor.
//
// The driving process never uses the runtime itself, so it may fork and start children at any
// time; everything that needs the runtime runs in one of these.
#pragma once

#include <cstdint>

namespace hostile {

// What the service is started with, so the legitimate client can check every answer.
constexpr int32_t kSimlockValue = 7;
constexpr const char* kSimlockText = "hostile";

// One call of the legitimate client, as it writes it to its standard output.
struct CallRecord {
    int64_t startNs;     // monotonic clock, comparable with the driver's
    int64_t durationNs;
    int32_t status;      // the call's status
    int32_t good;        // 1 when the call succeeded with the expected answer
};
static_assert(sizeof(CallRecord) == 24, "records travel as 24 bytes");

// Exit codes of the impostor client.
constexpr int kImpostorAllRefused = 0;
constexpr int kImpostorNotRefused = 1;  // some attempt connected, or failed another way

// Runs the role named by argv[2] ("legit", "stopped-callback", "impostor-client"); its exit
// code, 2 for unknown roles or arguments.
int runRole(int argc, char** argv);

}  // namespace hostile
