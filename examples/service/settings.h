// The service's settings: what it answers, read from a TOML file and then from flags that
// override the file. Every value is checked; a bad one is reported with where it came from
// (file and line, or the flag).
//
// The file, every key optional:
//
//   [service]
//   socket = "zvsimradio.sock"      # where to listen
//   threads = 4                     # binder threads, 1 to 64
//   [simlock]
//   value = 0                       # int32
//   text = "unlocked"
//   [power]
//   report = "requested"            # the state asked for, or an int32 reported always
//   [dcxo]
//   value = 26000000                # int32, answered for every slot
//   [auth]
//   rule = "xor"                    # echo, xor, reverse or fixed
//   key = 0x5a                      # xor: 0 to 255
//   answer = "c0ffee"               # fixed: hex bytes
//   [slot.0]                        # the slot is the int32 parameter of the requests
//   imei = "350000000000001"        # 15 digits
//   imsi = "001010000000001"        # 5 to 15 digits
//
// A [slot.N] table in the file replaces the default slots: the file lists every slot.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zvsr::service {

enum class AuthRule { kEcho, kXor, kReverse, kFixed };

struct SlotIdentity {
    // Empty when the slot has none: a request for it answers kErrorNoSuchSlot.
    std::string imei;
    std::string imsi;
};

inline constexpr uint32_t kMaxThreads = 64;

struct ServiceSettings {
    // Empty: defaultSocketPath().
    std::string socketPath;
    uint32_t threads = 4;
    int32_t simlockValue = 0;
    std::string simlockText = "unlocked";
    // Empty: SetSimPowerState reports the state it was asked for.
    std::optional<int32_t> powerReport;
    int32_t dcxo = 26000000;
    AuthRule authRule = AuthRule::kXor;
    uint8_t authKey = 0x5a;
    std::vector<uint8_t> authAnswer;
    std::map<int32_t, SlotIdentity> slots = {
            {0, {"350000000000001", "001010000000001"}},
            {1, {"350000000000019", "001010000000002"}},
    };
};

// The flags of the command line, each set only when given.
struct SettingsOverrides {
    std::optional<std::string> socketPath;
    std::optional<uint32_t> threads;
    std::optional<int32_t> simlockValue;
    std::optional<std::string> simlockText;
    std::optional<std::string> powerReport;
    std::optional<int32_t> dcxo;
    std::optional<std::string> authRule;
    std::optional<int32_t> authKey;
    std::optional<std::string> authAnswer;
    // "SLOT=DIGITS", in the order given; a later one for a slot wins.
    std::vector<std::string> imei;
    std::vector<std::string> imsi;
};

// Reads the TOML text into *settings over what it holds. `name` is the file name used in
// messages. On failure returns false, leaves *settings unchanged and sets *error to one line
// per problem, in line order: "<name>:<line>: <key>: <what is wrong>" followed by the source
// line.
bool parseSettings(std::string_view text, const std::string& name, ServiceSettings* settings,
                   std::string* error);
// parseSettings on the file's contents; an unreadable file is an error too.
bool loadSettingsFile(const std::string& path, ServiceSettings* settings, std::string* error);

// Applies the flags over *settings. On failure returns false, leaves *settings unchanged and
// sets *error to "--flag: <what is wrong>" lines.
bool applyOverrides(const SettingsOverrides& overrides, ServiceSettings* settings,
                    std::string* error);

// The answer to an authentication challenge under the settings' rule. The caller rejects an
// empty challenge before asking.
std::vector<uint8_t> authAnswer(const ServiceSettings& settings,
                                const std::vector<uint8_t>& challenge);

const char* authRuleName(AuthRule rule);

// The settings as readable "name: value" lines, as --check prints them and the dump shows them.
std::vector<std::string> describeSettings(const ServiceSettings& settings);

// What reloading the settings of a running service does. Everything takes effect at once
// except the socket path, which the service keeps until it is restarted.
struct SettingsReload {
    // What the service runs with from now on: the loaded settings, with the running socket.
    ServiceSettings next;
    // The describeSettings lines that differ, as they are now ("slot 3: removed" for a slot
    // that is gone).
    std::vector<std::string> applied;
    // The settings that wait for a restart, with the value they will have then.
    std::vector<std::string> afterRestart;
};
// Both settings with their socket path resolved already.
SettingsReload planReload(const ServiceSettings& running, const ServiceSettings& loaded);

}  // namespace zvsr::service
