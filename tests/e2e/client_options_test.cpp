// The client's command line: every short command and `call` resolve to the table's operation
// with typed or JSON arguments, the global options in either place, and exit code 2 for
// anything malformed: a typo with a suggestion and a hint, other problems with the usage line,
// and with --json also as an object.
#include "client/client_options.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "client/suggest.h"
#include "common/project_version.h"

namespace zvsr::client {
namespace {

using nlohmann::json;

struct Parsed {
    int code;
    ClientOptions options;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<const char*> args) {
    args.insert(args.begin(), "zvsimradio-client");
    Parsed p;
    std::ostringstream out;
    std::ostringstream err;
    p.code = parseClientOptions(static_cast<int>(args.size()), args.data(), &p.options, out, err);
    p.out = out.str();
    p.err = err.str();
    return p;
}

std::string joined(const std::vector<const char*>& args) {
    std::string text;
    for (const char* a : args) text += std::string(text.empty() ? "" : " ") + a;
    return text;
}

TEST(ClientOptions, ShortCommandsAndCallResolveToTheTableOperation) {
    struct Case {
        std::vector<const char*> args;
        const char* operation;
        const char* label;
        json expected;
    };
    const Case cases[] = {
            {{"simlock"}, "GetSimlockDetail", "simlock", json::object()},
            {{"power", "-2147483648"}, "SetSimPowerState", "power", {{"state", INT32_MIN}}},
            {{"auth", "-3", "0x10", "0xA1b2"}, "requestSimAuthentication", "auth",
             {{"param1", -3}, {"param2", 16}, {"data", "a1b2"}}},
            {{"auth", "0", "0", ""}, "requestSimAuthentication", "auth", {{"param1", 0}, {"param2", 0}, {"data", ""}}},
            {{"imsi", "2"}, "getImsi", "imsi", {{"param", 2}}},
            {{"dcxo", "0"}, "getDcxoInfo", "dcxo", {{"param", 0}}},
            {{"imei", "7"}, "getImei", "imei", {{"param", 7}}},
            {{"ack"}, "responseAcknowledgement", "ack", json::object()},
            {{"version"}, "getInterfaceVersion", "version", json::object()},
            {{"hash"}, "getInterfaceHash", "hash", json::object()},
            // By name, by code in decimal and hex, by short command, typed and as JSON.
            {{"call", "getImei", "7"}, "getImei", "getImei", {{"param", 7}}},
            {{"call", "8", "7"}, "getImei", "getImei", {{"param", 7}}},
            {{"call", "imei", "-d", R"({"param":7})"}, "getImei", "getImei", {{"param", 7}}},
            {{"call", "0xffffff"}, "getInterfaceVersion", "getInterfaceVersion", json::object()},
            {{"call", "16777214"}, "getInterfaceHash", "getInterfaceHash", json::object()},
            {{"call", "SetSimPowerState", "-5"}, "SetSimPowerState", "SetSimPowerState", {{"state", -5}}},
            {{"call", "setResponseFunctions", "null"}, "setResponseFunctions", "setResponseFunctions",
             {{"response", nullptr}}},
            {{"call", "3", "-d", R"({"response":"self"})"}, "setResponseFunctions", "setResponseFunctions",
             {{"response", "self"}}},
            {{"call", "5", "-d", R"({"data":[1,2,255],"param2":-1,"param1":4})"}, "requestSimAuthentication",
             "requestSimAuthentication", {{"param1", 4}, {"param2", -1}, {"data", "0102ff"}}},
            {{"bench", "--threads", "3", "--duration", "0.5", "getImsi", "1"}, "getImsi", "getImsi", {{"param", 1}}},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        ASSERT_EQ(p.code, -1) << joined(c.args) << "\n" << p.err;
        ASSERT_NE(p.options.operation, nullptr) << joined(c.args);
        EXPECT_STREQ(p.options.operation->name, c.operation) << joined(c.args);
        EXPECT_EQ(p.options.label, c.label) << joined(c.args);
        EXPECT_EQ(p.options.args, c.expected) << joined(c.args);
    }
    Parsed bench = parse({"bench", "--threads", "3", "--duration", "0.5", "--calls", "10", "simlock"});
    ASSERT_EQ(bench.code, -1) << bench.err;
    EXPECT_EQ(bench.options.command, Command::kBench);
    EXPECT_EQ(bench.options.bench.threads, 3);
    EXPECT_DOUBLE_EQ(bench.options.bench.durationS, 0.5);
    EXPECT_EQ(bench.options.bench.calls, 10u);
}

TEST(ClientOptions, GlobalOptionsAnywhere) {
    Parsed p = parse({"--socket", "a.sock", "imsi", "1", "--json", "--timeout", "250", "--fail-on-error",
                      "--repeat", "3", "--server-uid", "4294967294"});
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_EQ(p.options.socketPath, "a.sock");
    EXPECT_EQ(p.options.serverUid, 4294967294u);
    EXPECT_TRUE(p.options.json);
    EXPECT_TRUE(p.options.failOnError);
    EXPECT_EQ(p.options.timeoutMs, 250);
    EXPECT_EQ(p.options.repeat, 3);
    for (auto [word, command] : {std::pair{"describe", Command::kDescribe}, std::pair{"dump", Command::kDump},
                                 std::pair{"all", Command::kAll}, std::pair{"completion", Command::kCompletion}}) {
        Parsed q = parse({word});
        EXPECT_EQ(q.code, -1) << word << q.err;
        EXPECT_EQ(q.options.command, command) << word;
        // Left to the default socket and the default server check.
        EXPECT_EQ(q.options.socketPath, "") << word;
        EXPECT_EQ(q.options.serverUid, 0u) << word;
    }
}

TEST(ClientOptions, BadArgumentsGiveTheProblemTheUsageLineAndCode2) {
    struct Case {
        std::vector<const char*> args;
        const char* message;
        const char* usage;
    };
    const Case cases[] = {
            {{}, "a command is required", "Usage: zvsimradio-client [OPTIONS]"},
            {{"power"}, "STATE is required", "Usage: zvsimradio-client power"},
            {{"power", "on"}, "STATE must be an int32, not \"on\"", "Usage: zvsimradio-client power"},
            {{"power", "2147483648"}, "STATE must be an int32", "Usage: zvsimradio-client power"},
            {{"imsi", "1", "2"}, "unexpected argument \"2\"", "Usage: zvsimradio-client imsi"},
            {{"imei", "x"}, "PARAM must be an int32", "Usage: zvsimradio-client imei"},
            {{"auth", "1", "2"}, "DATA is required", "Usage: zvsimradio-client auth"},
            {{"auth", "1", "2", "abc"}, "DATA must be hex digits", "Usage: zvsimradio-client auth"},
            {{"call", "getImsi"}, "getImsi needs PARAM", "Usage: zvsimradio-client call"},
            {{"call", "getImsi", "1", "2"}, "unexpected argument \"2\"", "Usage: zvsimradio-client call"},
            {{"call", "auth", "1", "2", "zz"}, "DATA must be hex digits", "Usage: zvsimradio-client call"},
            {{"call", "getImsi", "-d", "[1]"}, "-d must be a JSON object", "Usage: zvsimradio-client call"},
            {{"call", "getImsi", "-d", R"({"param":"1"})"}, "\"param\" must be an int32", "Usage:"},
            {{"call", "getImsi", "-d", R"({"param":2147483648})"}, "\"param\" must be an int32", "Usage:"},
            {{"call", "getImsi", "-d", R"({})"}, "getImsi needs \"param\" (int32)", "Usage:"},
            {{"call", "getImsi", "-d", R"({"param":1,"slot":2})"}, "getImsi has no parameter \"slot\"", "Usage:"},
            {{"call", "auth", "-d", R"({"param1":1,"param2":2,"data":[256]})"}, "\"data\" must be hex digits", "Usage:"},
            {{"call", "getImsi", "1", "-d", R"({"param":1})"}, "not both", "Usage:"},
            {{"call", "3", "me"}, "RESPONSE must be self or null", "Usage:"},
            {{"call", "getImsiResponse"}, "getImsiResponse is a callback of IZvsimradioResponse", "Usage:"},
            {{"--timeout", "0", "version"}, "--timeout", "Usage:"},
            {{"--repeat", "0", "version"}, "--repeat", "Usage:"},
            {{"bench", "--threads", "0", "simlock"}, "--threads", "Usage:"},
            {{"--socket", "", "version"}, "--socket must not be empty", "Usage:"},
            {{"--server-uid", "-1", "version"}, "--server-uid", "Usage:"},
            {{"--server-uid", "4294967295", "version"}, "--server-uid", "Usage:"},
            {{"--server-uid", "nobody", "version"}, "--server-uid", "Usage:"},
            {{"version", "simlock"}, "unexpected argument \"simlock\"", "Usage:"},
            {{"completion", "zsh"}, "zsh", "Usage:"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.code, kExitUsage) << joined(c.args);
        const std::string first = p.err.substr(0, p.err.find('\n'));
        EXPECT_EQ(first.rfind("zvsimradio-client: ", 0), 0u) << p.err;
        EXPECT_NE(first.find(c.message), std::string::npos) << joined(c.args) << "\n" << p.err;
        EXPECT_NE(p.err.find(c.usage), std::string::npos) << p.err;
        EXPECT_NE(p.err.find("Try 'zvsimradio-client"), std::string::npos) << p.err;
        // The problem and its usage line, not the whole help.
        EXPECT_EQ(p.err.find("Exit codes:"), std::string::npos) << p.err;
        EXPECT_TRUE(p.out.empty()) << joined(c.args);
    }
}

TEST(ClientOptions, TyposGetASuggestionAndAHintInsteadOfTheUsage) {
    struct Case {
        std::vector<const char*> args;
        const char* first;
        const char* hint;
    };
    const Case cases[] = {
            {{"imsii", "0"}, "unknown command \"imsii\"; did you mean \"imsi\"?", "Try 'zvsimradio-client --help'"},
            {{"descibe"}, "unknown command \"descibe\"; did you mean \"describe\"?", "Try 'zvsimradio-client --help'"},
            {{"getImsi", "0"}, "unknown command \"getImsi\"; did you mean \"call getImsi\"?", "--help"},
            {{"frobnicate"}, "unknown command \"frobnicate\"\n", "Try 'zvsimradio-client --help'"},
            {{"--jsno", "version"}, "unknown option \"--jsno\"; did you mean \"--json\"?", "Try 'zvsimradio-client version --help'"},
            {{"imsi", "0", "--tmeout", "5"}, "unknown option \"--tmeout\"; did you mean \"--timeout\"?", "--help"},
            {{"bench", "--thread", "2", "simlock"}, "unknown option \"--thread\"; did you mean \"--threads\"?",
             "Try 'zvsimradio-client bench --help'"},
            {{"call", "getImsii", "0"}, "unknown operation \"getImsii\"; did you mean \"getImsi\"?",
             "Try 'zvsimradio-client call --help'"},
            {{"call", "GetSimLockDetail"}, "did you mean \"GetSimlockDetail\"?", "--help"},
            {{"--bogus", "version"}, "unknown option \"--bogus\"\n", "--help"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.code, kExitUsage) << joined(c.args);
        EXPECT_EQ(p.err.rfind("zvsimradio-client: ", 0), 0u) << p.err;
        EXPECT_NE(p.err.find(c.first), std::string::npos) << p.err;
        EXPECT_NE(p.err.find(c.hint), std::string::npos) << p.err;
        EXPECT_EQ(p.err.find("Usage:"), std::string::npos) << p.err;
    }
}

TEST(ClientOptions, UsageErrorsAreJsonUnderJson) {
    Parsed typo = parse({"--json", "imsii", "0"});
    EXPECT_EQ(typo.code, kExitUsage);
    EXPECT_EQ(json::parse(typo.out), json::parse(R"({"command":"usage","ok":false,"exit_code":2,
              "error":"unknown command \"imsii\"","suggestion":"imsi"})"));
    Parsed bad = parse({"power", "on", "--json"});
    EXPECT_EQ(bad.code, kExitUsage);
    EXPECT_EQ(json::parse(bad.out)["error"], "STATE must be an int32, not \"on\"");
    EXPECT_FALSE(json::parse(bad.out).contains("suggestion"));
    // The text still goes to stderr for a person watching.
    EXPECT_NE(bad.err.find("STATE must be an int32"), std::string::npos);
    // A --json after "--" is an argument, not the option.
    EXPECT_TRUE(parse({"call", "getImsi", "--", "--json"}).out.empty());
}

TEST(ClientOptions, HelpListsCommandsExitCodesAndEnvironment) {
    Parsed p = parse({"--help"});
    EXPECT_EQ(p.code, kExitOk);
    for (const char* needle : {"Usage:", "imsi", "call", "bench", "describe", "completion", "Exit codes:", "141",
                               "--fail-on-error", "ZVSIMRADIO_SOCKET", "XDG_RUNTIME_DIR", "TMPDIR", "--server-uid", "Who serves:",
                               "--timeout option bounds connecting to the service, each two-way call"}) {
        EXPECT_NE(p.out.find(needle), std::string::npos) << needle;
    }
    Parsed call = parse({"call", "--help"});
    EXPECT_EQ(call.code, kExitOk);
    EXPECT_NE(call.out.find("-d,--data"), std::string::npos) << call.out;
}

TEST(ClientOptions, VersionIsTheProjectVersion) {
    Parsed p = parse({"--version"});
    EXPECT_EQ(p.code, kExitOk);
    EXPECT_EQ(p.out.rfind(std::string("zvsimradio-client ") + ZVSR_PROJECT_VERSION + "\n", 0), 0u) << p.out;
    Parsed j = parse({"--json", "--version"});
    EXPECT_EQ(json::parse(j.out)["version"], ZVSR_PROJECT_VERSION);
}

TEST(Suggest, NearestKnownWordOrNone) {
    EXPECT_EQ(editDistance("json", "jsno"), 1u);
    EXPECT_EQ(editDistance("", "abc"), 3u);
    EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
    const std::vector<std::string> words = {"simlock", "imsi", "imei", "dump"};
    EXPECT_EQ(closest("imsii", words), "imsi");
    EXPECT_EQ(closest("simlok", words), "simlock");
    EXPECT_EQ(closest("sim", words), "simlock");  // a prefix
    EXPECT_EQ(closest("x", words), "");
    EXPECT_EQ(closest("frobnicate", words), "");
}

}  // namespace
}  // namespace zvsr::client
