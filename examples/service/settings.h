// The service's settings: what it answers, read from a TOML file and then from flags that
// override the file. Every value is checked; a bad one is reported with where it came from
// (file and line, or the flag).
//
// The file, every key optional:
//
//   [service]
//   socket = "zvsimradio.sock"      # where to listen
//   threads = 4                     # binder threads, 1 to 64
//   socket_mode = "0600"            # octal permission bits of the socket file
//   allowed_uids = [1000]           # who may connect; left out: the service's own uid
//   sessions_per_uid = 64           # sessions one uid may hold at once
//   callback_timeout_ms = 5000      # how long one callback may take
//   trace_tap = false               # a trace tap at the socket's path + ".tap"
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
//
// The file itself is bounded before it is parsed: a regular file of at most
// kMaxSettingsFileBytes, nested at most kMaxSettingsNesting levels, keys of at most
// kMaxKeyParts dotted parts and at most kMaxItemsPerLine items on a line. The parser's stack
// grows with the nesting, and its time with the items on a line times the line's length.
#pragma once

#include <sys/types.h>

#include <cstddef>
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

inline constexpr size_t kMaxSettingsFileBytes = size_t{1} << 20;
// Brackets and braces open at once.
inline constexpr size_t kMaxSettingsNesting = 16;
inline constexpr size_t kMaxKeyParts = 16;
// Commas on one line, outside strings and comments.
inline constexpr size_t kMaxItemsPerLine = 64;

// The largest frame the service's sessions send or accept: the service sets the runtime's
// limit to it, and the texts and bytes it answers with are checked against it.
inline constexpr size_t kServiceFrameLimit = size_t{1} << 20;
// The longest simlock text that fits in the reply to GetSimlockDetail, and the longest fixed
// authentication answer that fits in its callback, within kServiceFrameLimit.
size_t maxSimlockTextBytes();
size_t maxAuthAnswerBytes();

inline constexpr uint32_t kMaxSessionsPerUid = 4096;
inline constexpr uint32_t kMaxCallbackTimeoutMs = 600000;

struct ServiceSettings {
    // Empty: defaultSocketPath().
    std::string socketPath;
    uint32_t threads = 4;
    // Permission bits of the socket file; the owner's read and write are always among them.
    mode_t socketMode = 0600;
    // The uids that may connect. Empty: the service's own effective uid only.
    std::vector<uid_t> allowedUids;
    uint32_t sessionsPerUid = 64;
    // The deadline of each call to a client's callback, set on the callback when the client
    // passes it.
    uint32_t callbackTimeoutMs = 5000;
    // Whether the service opens a trace tap at the socket's path and ".tap", for
    // `zvsimradio-client monitor`; the allowed uids may attach.
    bool traceTap = false;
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
    // Octal digits, as in the file.
    std::optional<std::string> socketMode;
    // Uids separated by commas.
    std::optional<std::string> allowedUids;
    std::optional<int64_t> sessionsPerUid;
    std::optional<int64_t> callbackTimeoutMs;
    std::optional<bool> traceTap;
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
// parseSettings on the file's contents. The file must be a regular file of at most
// kMaxSettingsFileBytes; it is opened without blocking (a FIFO is refused, not waited on).
// An error names the cause: "<path>: cannot open the settings file: <strerror>", "<path>:
// not a regular file (a directory)", "<path>: 2000000 bytes; ...".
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
// except what the server was started with (the socket path and mode, the allowed uids, the
// sessions per uid, the trace tap), which the service keeps until it is restarted. A new callback timeout
// holds for callbacks set from then on.
struct SettingsReload {
    // What the service runs with from now on: the loaded settings, with the running socket.
    ServiceSettings next;
    // The describeSettings lines that differ, as they are now ("slot 3: removed" for a slot
    // that is gone; the callback timeout with "(for callbacks set from now on)").
    std::vector<std::string> applied;
    // The settings that wait for a restart, with the value they will have then.
    std::vector<std::string> afterRestart;
};
// Both settings with their socket path resolved already.
SettingsReload planReload(const ServiceSettings& running, const ServiceSettings& loaded);

}  // namespace zvsr::service
