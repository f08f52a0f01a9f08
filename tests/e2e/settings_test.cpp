// The service's settings: a file read over the defaults, flags over the file, and every bad
// value reported with its line or flag while the settings stay as they were.
#include "service/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/text.h"

namespace zvsr::service {
namespace {

TEST(Settings, FileOverridesDefaultsKeyByKey) {
    ServiceSettings s;
    std::string error;
    ASSERT_TRUE(parseSettings(R"(
[service]
socket = "svc.sock"
threads = 2
[simlock]
value = -5
text = "network locked"
[power]
report = 3
[dcxo]
value = 0x7fffffff
[auth]
rule = "fixed"
answer = "C0FFEE"
[slot.-1]
imei = "490154203237518"
[slot.7]
imsi = "31015"
)",
                              "s.toml", &s, &error))
            << error;
    EXPECT_EQ(s.socketPath, "svc.sock");
    EXPECT_EQ(s.threads, 2u);
    EXPECT_EQ(s.simlockValue, -5);
    EXPECT_EQ(s.simlockText, "network locked");
    EXPECT_EQ(s.powerReport, 3);
    EXPECT_EQ(s.dcxo, 2147483647);
    EXPECT_EQ(s.authRule, AuthRule::kFixed);
    EXPECT_EQ(s.authAnswer, (std::vector<uint8_t>{0xc0, 0xff, 0xee}));
    // Slots in the file replace the built-in ones; a slot may carry only one of the two.
    ASSERT_EQ(s.slots.size(), 2u);
    EXPECT_EQ(s.slots.at(-1).imei, "490154203237518");
    EXPECT_EQ(s.slots.at(-1).imsi, "");
    EXPECT_EQ(s.slots.at(7).imsi, "31015");
}

TEST(Settings, EmptyFileKeepsDefaultsAndRequestedPowerResets) {
    ServiceSettings s;
    s.powerReport = 9;
    std::string error;
    ASSERT_TRUE(parseSettings("", "s.toml", &s, &error)) << error;
    EXPECT_EQ(s.powerReport, 9);
    EXPECT_EQ(s.slots.size(), 2u);
    ASSERT_TRUE(parseSettings("[power]\nreport = \"requested\"\n", "s.toml", &s, &error)) << error;
    EXPECT_FALSE(s.powerReport.has_value());
}

// Each bad file is reported at the line of the bad value, naming the key, and changes nothing.
TEST(Settings, BadValuesAreReportedWithTheirLine) {
    struct Case {
        const char* text;
        const char* where;  // "<name>:<line>: <key>"
        const char* what;
    };
    const Case cases[] = {
            {"[simlock]\nvalue = 2147483648\n", "s.toml:2: simlock.value", "outside"},
            {"[simlock]\nvalue = \"0\"\n", "s.toml:2: simlock.value", "must be an integer"},
            {"[simlock]\ntext = 5\n", "s.toml:2: simlock.text", "must be a string"},
            {"[service]\nthreads = 0\n", "s.toml:2: service.threads", "outside 1 to 64"},
            {"[service]\nthreads = 65\n", "s.toml:2: service.threads", "outside 1 to 64"},
            {"[service]\nsocket = \"\"\n", "s.toml:2: service.socket", "must not be empty"},
            {"[power]\nreport = \"on\"\n", "s.toml:2: power.report", "\"requested\" or an int32"},
            {"[power]\nreport = 1.5\n", "s.toml:2: power.report", "\"requested\" or an int32"},
            {"[auth]\nrule = \"rot13\"\n", "s.toml:2: auth.rule", "echo, xor, reverse, fixed"},
            {"[auth]\nkey = 256\n", "s.toml:2: auth.key", "outside 0 to 255"},
            {"[auth]\nanswer = \"abc\"\n", "s.toml:2: auth.answer", "hex digits"},
            {"\n[slot.0]\nimei = \"35000000000000\"\n", "s.toml:3: slot.0.imei", "15 decimal digits"},
            {"[slot.0]\nimsi = \"0010\"\n", "s.toml:2: slot.0.imsi", "5 to 15"},
            {"[slot.0]\nimsi = \"00101000000000x\"\n", "s.toml:2: slot.0.imsi", "5 to 15"},
            {"[slot.zero]\nimei = \"350000000000001\"\n", "s.toml:1: slot.zero", "named by an int32"},
            {"[slot.4294967296]\n", "s.toml:1: slot.4294967296", "named by an int32"},
            {"[slot]\n0 = \"x\"\n", "s.toml:2: slot.0", "must be a table"},
            {"[simlock]\nvalu = 1\n", "s.toml:2: simlock.valu", "unknown setting"},
            {"threads = 4\n", "s.toml:1: threads", "unknown setting"},
            {"[simlcok]\n", "s.toml:1: simlcok", "unknown setting"},
            {"simlock = 1\n", "s.toml:1: simlock", "must be a table"},
    };
    for (const Case& c : cases) {
        ServiceSettings s;
        s.simlockText = "before";
        std::string error;
        EXPECT_FALSE(parseSettings(c.text, "s.toml", &s, &error)) << c.text;
        EXPECT_EQ(error.rfind(c.where, 0), 0u) << c.text << "\n" << error;
        EXPECT_NE(error.find(c.what), std::string::npos) << c.text << "\n" << error;
        EXPECT_EQ(s.simlockText, "before");
        EXPECT_EQ(s.slots.size(), 2u);
    }
}

TEST(Settings, EveryProblemIsListedInLineOrder) {
    ServiceSettings s;
    std::string error;
    ASSERT_FALSE(parseSettings("[simlock]\nvalue = \"x\"\ntext = 1\n[auth]\nkey = -1\n", "s.toml", &s, &error));
    const size_t first = error.find("s.toml:2:");
    const size_t second = error.find("s.toml:3:");
    const size_t third = error.find("s.toml:5:");
    ASSERT_NE(first, std::string::npos) << error;
    ASSERT_NE(second, std::string::npos) << error;
    ASSERT_NE(third, std::string::npos) << error;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    // The source line is shown under its problem.
    EXPECT_NE(error.find("| key = -1"), std::string::npos) << error;
}

TEST(Settings, SyntaxErrorsCarryTheirLine) {
    const char* cases[][2] = {
            {"[simlock]\nvalue = = 1\n", "s.toml:2: "},
            {"[simlock]\ntext = \"open\n", "s.toml:2: "},
            {"[a]\nb = 1\n[a]\nc = 2\n", "s.toml:3: "},
    };
    for (const auto& c : cases) {
        ServiceSettings s;
        std::string error;
        EXPECT_FALSE(parseSettings(c[0], "s.toml", &s, &error)) << c[0];
        EXPECT_EQ(error.rfind(c[1], 0), 0u) << c[0] << "\n" << error;
    }
}

TEST(Settings, UnreadableFileIsAnError) {
    ServiceSettings s;
    std::string error;
    EXPECT_FALSE(loadSettingsFile("no/such/settings.toml", &s, &error));
    EXPECT_NE(error.find("no/such/settings.toml"), std::string::npos) << error;
}

TEST(Settings, ShippedSampleFileIsValid) {
    ServiceSettings s;
    std::string error;
    EXPECT_TRUE(loadSettingsFile(ZVSR_SAMPLE_SETTINGS, &s, &error)) << error;
}

TEST(Overrides, FlagsWinOverTheFile) {
    ServiceSettings s;
    SettingsOverrides o;
    o.socketPath = "flag.sock";
    o.threads = 8;
    o.simlockText = "flag";
    o.powerReport = "-2";
    o.authRule = "echo";
    o.authKey = 1;
    o.imei = {"0=111111111111111", "5=555555555555555", "0=222222222222222"};
    o.imsi = {"5=55555"};
    std::string error;
    ASSERT_TRUE(applyOverrides(o, &s, &error)) << error;
    EXPECT_EQ(s.socketPath, "flag.sock");
    EXPECT_EQ(s.threads, 8u);
    EXPECT_EQ(s.simlockText, "flag");
    EXPECT_EQ(s.powerReport, -2);
    EXPECT_EQ(s.authRule, AuthRule::kEcho);
    EXPECT_EQ(s.authKey, 1);
    // A flag changes one slot's value and keeps the others; the last one for a slot wins.
    EXPECT_EQ(s.slots.at(0).imei, "222222222222222");
    EXPECT_EQ(s.slots.at(0).imsi, "001010000000001");
    EXPECT_EQ(s.slots.at(1).imei, "350000000000019");
    EXPECT_EQ(s.slots.at(5).imei, "555555555555555");
    EXPECT_EQ(s.slots.at(5).imsi, "55555");
}

TEST(Overrides, BadFlagsNameTheFlagAndChangeNothing) {
    struct Case {
        SettingsOverrides overrides;
        const char* message;
    };
    auto with = [](auto set) {
        SettingsOverrides o;
        set(o);
        return o;
    };
    const Case cases[] = {
            {with([](SettingsOverrides& o) { o.socketPath = ""; }), "--socket: must not be empty"},
            {with([](SettingsOverrides& o) { o.threads = 0; }), "--threads: 0 is outside 1 to 64"},
            {with([](SettingsOverrides& o) { o.threads = 65; }), "--threads: 65 is outside"},
            {with([](SettingsOverrides& o) { o.powerReport = "high"; }), "--power-report: "},
            {with([](SettingsOverrides& o) { o.authRule = "XOR"; }), "--auth-rule: "},
            {with([](SettingsOverrides& o) { o.authKey = -1; }), "--auth-key: -1 is outside 0 to 255"},
            {with([](SettingsOverrides& o) { o.authAnswer = "0x1"; }), "--auth-answer: "},
            {with([](SettingsOverrides& o) { o.imei = {"350000000000001"}; }), "is not SLOT=DIGITS"},
            {with([](SettingsOverrides& o) { o.imei = {"x=350000000000001"}; }), "is not SLOT=DIGITS"},
            {with([](SettingsOverrides& o) { o.imei = {"0=3500"}; }), "--imei: 0=3500: an IMEI"},
            {with([](SettingsOverrides& o) { o.imsi = {"0="}; }), "--imsi: 0=: an IMSI"},
    };
    for (const Case& c : cases) {
        ServiceSettings s;
        s.simlockText = "before";
        SettingsOverrides o = c.overrides;
        o.simlockText = "after";  // a good flag beside the bad one is not applied either
        std::string error;
        EXPECT_FALSE(applyOverrides(o, &s, &error)) << c.message;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(s.simlockText, "before");
    }
}

TEST(AuthAnswer, EachRuleFromTheChallenge) {
    const std::vector<uint8_t> challenge = {0x01, 0x02, 0xff};
    ServiceSettings s;
    s.authRule = AuthRule::kEcho;
    EXPECT_EQ(authAnswer(s, challenge), challenge);
    s.authRule = AuthRule::kXor;
    s.authKey = 0x0f;
    EXPECT_EQ(authAnswer(s, challenge), (std::vector<uint8_t>{0x0e, 0x0d, 0xf0}));
    s.authRule = AuthRule::kReverse;
    EXPECT_EQ(authAnswer(s, challenge), (std::vector<uint8_t>{0xff, 0x02, 0x01}));
    s.authRule = AuthRule::kFixed;
    s.authAnswer = {0xaa};
    EXPECT_EQ(authAnswer(s, challenge), std::vector<uint8_t>{0xaa});
}

TEST(DescribeSettings, ShowsEveryValueEscaped) {
    ServiceSettings s;
    s.socketPath = "x.sock";
    s.simlockText = "bad\x1b";
    s.powerReport = 4;
    const std::vector<std::string> lines = describeSettings(s);
    const std::vector<std::string> expected = {
            "socket: x.sock",
            "threads: 4",
            "simlock: value=0 text=\"bad\\x1b\"",
            "power report: 4",
            "dcxo: 26000000",
            "auth: rule=xor key=0x5a",
            "slot 0: imei=350000000000001 imsi=001010000000001",
            "slot 1: imei=350000000000019 imsi=001010000000002",
    };
    EXPECT_EQ(lines, expected);
}

// A reload applies everything but the socket, and names exactly what it changed.
TEST(PlanReload, AppliesAllButTheSocketAndNamesEachChange) {
    ServiceSettings running;
    running.socketPath = "a.sock";
    struct Case {
        const char* name;
        void (*change)(ServiceSettings&);
        std::vector<std::string> applied;
        std::vector<std::string> afterRestart;
    };
    const Case cases[] = {
            {"nothing", [](ServiceSettings&) {}, {}, {}},
            {"simlock text", [](ServiceSettings& s) { s.simlockText = "locked"; },
             {"simlock: value=0 text=\"locked\""}, {}},
            {"threads and dcxo", [](ServiceSettings& s) { s.threads = 9; s.dcxo = 1; },
             {"dcxo: 1", "threads: 9"}, {}},
            {"auth key", [](ServiceSettings& s) { s.authKey = 1; }, {"auth: rule=xor key=0x01"}, {}},
            // Bytes that a rule does not use are no change anyone sees.
            {"unused fixed answer", [](ServiceSettings& s) { s.authAnswer = {1}; }, {}, {}},
            {"power", [](ServiceSettings& s) { s.powerReport = 2; }, {"power report: 2"}, {}},
            {"slots",
             [](ServiceSettings& s) {
                 s.slots.erase(1);
                 s.slots[5] = {"", "12345"};
                 s.slots[0].imsi = "54321";
             },
             {"slot 0: imei=350000000000001 imsi=54321", "slot 5: imei=- imsi=12345", "slot 1: removed"}, {}},
            {"socket", [](ServiceSettings& s) { s.socketPath = "b.sock"; s.simlockValue = 4; },
             {"simlock: value=4 text=\"unlocked\""}, {"socket: b.sock (serving on a.sock until a restart)"}},
    };
    for (const Case& c : cases) {
        ServiceSettings loaded = running;
        c.change(loaded);
        const SettingsReload reload = planReload(running, loaded);
        EXPECT_EQ(reload.applied, c.applied) << c.name;
        EXPECT_EQ(reload.afterRestart, c.afterRestart) << c.name;
        // What runs next is what was loaded, on the socket it runs on.
        ServiceSettings expected = loaded;
        expected.socketPath = running.socketPath;
        EXPECT_EQ(describeSettings(reload.next), describeSettings(expected)) << c.name;
        EXPECT_EQ(reload.next.authAnswer, loaded.authAnswer) << c.name;
    }
}

}  // namespace
}  // namespace zvsr::service
