// The client's command line: every command with its arguments, the global options in either
// place, and exit code 2 with the usage for anything malformed.
#include "client/client_options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zvsr::client {
namespace {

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

TEST(ClientOptions, EveryCommandWithItsArguments) {
    struct Case {
        std::vector<const char*> args;
        Command command;
    };
    const Case cases[] = {
            {{"simlock"}, Command::kSimlock}, {{"power", "1"}, Command::kPower},
            {{"auth", "1", "2", "a1"}, Command::kAuth}, {{"imsi", "0"}, Command::kImsi},
            {{"dcxo", "0"}, Command::kDcxo}, {{"imei", "0"}, Command::kImei},
            {{"ack"}, Command::kAck}, {{"version"}, Command::kVersion},
            {{"hash"}, Command::kHash}, {{"dump"}, Command::kDump}, {{"all"}, Command::kAll},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.code, -1) << c.args[0] << p.err;
        EXPECT_EQ(p.options.command, c.command) << c.args[0];
        EXPECT_STREQ(commandName(p.options.command), c.args[0]);
    }
}

TEST(ClientOptions, ArgumentsAndOptionsAreRead) {
    Parsed p = parse({"--socket", "a.sock", "auth", "-3", "0x10", "0xA1b2", "--json", "--timeout", "250"});
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_EQ(p.options.socketPath, "a.sock");
    EXPECT_TRUE(p.options.json);
    EXPECT_EQ(p.options.timeoutMs, 250);
    EXPECT_EQ(p.options.param1, -3);
    EXPECT_EQ(p.options.param2, 16);
    EXPECT_EQ(p.options.data, (std::vector<uint8_t>{0xa1, 0xb2}));

    p = parse({"power", "-2147483648", "--repeat", "3"});
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_EQ(p.options.state, INT32_MIN);
    EXPECT_EQ(p.options.repeat, 3);

    p = parse({"auth", "0", "0", ""});
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_TRUE(p.options.data.empty());
}

TEST(ClientOptions, BadArgumentsGiveUsageAndCode2) {
    struct Case {
        std::vector<const char*> args;
        const char* message;
    };
    const Case cases[] = {
            {{}, "a command is required"},
            {{"frobnicate"}, "unknown command \"frobnicate\""},
            {{"power"}, "STATE"},
            {{"power", "on"}, "STATE must be an int32"},
            {{"power", "2147483648"}, "STATE must be an int32"},
            {{"imsi", "1", "2"}, "unexpected argument \"2\""},
            {{"imei", "x"}, "P must be an int32"},
            {{"auth", "1", "2"}, "HEX"},
            {{"auth", "1", "2", "abc"}, "HEX must be hex digits"},
            {{"auth", "1", "2", "zz"}, "HEX must be hex digits"},
            {{"--timeout", "0", "version"}, "--timeout"},
            {{"--repeat", "0", "version"}, "--repeat"},
            {{"--socket", "", "version"}, "--socket must not be empty"},
            {{"--bogus", "version"}, "unexpected argument \"--bogus\""},
            {{"version", "simlock"}, "unexpected argument \"simlock\""},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.code, kExitUsage) << (c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
        EXPECT_NE(p.err.find("Usage:"), std::string::npos) << p.err;
        EXPECT_TRUE(p.out.empty());
    }
}

TEST(ClientOptions, HelpGoesToStdoutWithCode0) {
    Parsed p = parse({"--help"});
    EXPECT_EQ(p.code, kExitOk);
    EXPECT_NE(p.out.find("Usage:"), std::string::npos);
    EXPECT_NE(p.out.find("imsi"), std::string::npos);
}

}  // namespace
}  // namespace zvsr::client
