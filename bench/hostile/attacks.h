// The attacks hostile_load runs against a live zvsimradio-service, one at a time, while its
// legitimate client calls. Each returns once every attacker has left: its sockets closed and
// every process it started ended by its pid, also when the attack could not be mounted.
//
// Attacks run on the driver's main thread (the children they start die with it).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hostile {

struct AttackContext {
    std::string socket;      // the service's
    std::string program;     // this program, for the roles it starts
    std::string clientTool;  // zvsimradio-client
    std::string dir;         // the run's scratch folder
    bool quick = false;
};

struct AttackReport {
    bool mounted = true;          // false when the attack could not be set up as meant
    int hostileSessions = 0;      // sessions the attackers held with the service, at most
    std::string note;             // what happened, in a few words
    std::optional<bool> refused;  // the impostor only: whether the client refused it
};

struct Attack {
    const char* key;    // for --only and the metric names
    const char* title;  // for the table
    AttackReport (*run)(const AttackContext&);
};

// Every attack in the order they run; the first is no attack at all, the yardstick.
const std::vector<Attack>& allAttacks();

}  // namespace hostile
