// The service's settings: a file read over the defaults, flags over the file, and every bad
// value reported with its line or flag while the settings stay as they were.
#include "service/settings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "common/text.h"
#include "support/temp_dir.h"

namespace zvsr::service {
namespace {

TEST(Settings, FileOverridesDefaultsKeyByKey) {
    ServiceSettings s;
    std::string error;
    ASSERT_TRUE(parseSettings(R"(
[service]
socket = "svc.sock"
threads = 2
socket_mode = "660"
allowed_uids = [0, 4294967294]
sessions_per_uid = 1
callback_timeout_ms = 600000
trace_tap = true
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
    EXPECT_EQ(s.socketMode, 0660u);
    EXPECT_EQ(s.allowedUids, (std::vector<uid_t>{0, 4294967294u}));
    EXPECT_EQ(s.sessionsPerUid, 1u);
    EXPECT_EQ(s.callbackTimeoutMs, 600000u);
    EXPECT_TRUE(s.traceTap);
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
        std::string text;
        const char* where;  // "<name>:<line>: <key>"
        const char* what;
    };
    const std::string overText(maxSimlockTextBytes() + 1, 'x');
    const Case cases[] = {
            {"[service]\nsocket_mode = 660\n", "s.toml:2: service.socket_mode", "must be a string of octal digits"},
            {"[service]\nsocket_mode = \"0680\"\n", "s.toml:2: service.socket_mode", "octal digits"},
            {"[service]\nsocket_mode = \"\"\n", "s.toml:2: service.socket_mode", "octal digits"},
            {"[service]\nsocket_mode = \"07777\"\n", "s.toml:2: service.socket_mode", "octal digits"},
            {"[service]\nsocket_mode = \"1777\"\n", "s.toml:2: service.socket_mode", "1777 has bits beyond 0777"},
            // Mode 0 would stand for the runtime's default; without write no client could connect.
            {"[service]\nsocket_mode = \"0\"\n", "s.toml:2: service.socket_mode", "owner read and write"},
            {"[service]\nsocket_mode = \"0477\"\n", "s.toml:2: service.socket_mode", "owner read and write"},
            {"[service]\nallowed_uids = 1000\n", "s.toml:2: service.allowed_uids", "must be a list of uids"},
            {"[service]\nallowed_uids = []\n", "s.toml:2: service.allowed_uids", "at least one uid"},
            {"[service]\nallowed_uids = [\"ana\"]\n", "s.toml:2: service.allowed_uids", "must be an integer"},
            {"[service]\nallowed_uids = [1,\n -1]\n", "s.toml:3: service.allowed_uids", "-1 is outside 0 to 4294967294"},
            {"[service]\nallowed_uids = [4294967295]\n", "s.toml:2: service.allowed_uids", "outside 0 to 4294967294"},
            {"[service]\nallowed_uids = [7, 7]\n", "s.toml:2: service.allowed_uids", "lists 7 twice"},
            {"[service]\nsessions_per_uid = 0\n", "s.toml:2: service.sessions_per_uid", "outside 1 to 4096"},
            {"[service]\nsessions_per_uid = 4097\n", "s.toml:2: service.sessions_per_uid", "outside 1 to 4096"},
            {"[service]\ncallback_timeout_ms = 0\n", "s.toml:2: service.callback_timeout_ms", "outside 1 to 600000"},
            {"[service]\ncallback_timeout_ms = -5\n", "s.toml:2: service.callback_timeout_ms", "outside 1 to 600000"},
            {"[service]\ncallback_timeout_ms = 600001\n", "s.toml:2: service.callback_timeout_ms", "outside"},
            {"[service]\ncallback_timeout_ms = \"5s\"\n", "s.toml:2: service.callback_timeout_ms", "must be an integer"},
            {"[service]\ntrace_tap = \"yes\"\n", "s.toml:2: service.trace_tap", "must be true or false"},
            {"[simlock]\ntext = \"" + overText + "\"\n", "s.toml:2: simlock.text",
             "fit in the reply (frames of at most 1048576 bytes)"},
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
        const std::string shown = c.text.substr(0, 80);
        EXPECT_FALSE(parseSettings(c.text, "s.toml", &s, &error)) << shown;
        EXPECT_EQ(error.rfind(c.where, 0), 0u) << shown << "\n" << error.substr(0, 400);
        EXPECT_NE(error.find(c.what), std::string::npos) << shown << "\n" << error.substr(0, 400);
        EXPECT_EQ(s.simlockText, "before");
        EXPECT_EQ(s.slots.size(), 2u);
        EXPECT_TRUE(s.allowedUids.empty());
        EXPECT_EQ(s.socketMode, 0600u);
        // A value as long as its line is not repeated whole under its problem.
        EXPECT_LT(error.size(), 1000u) << shown;
    }
}

// The longest simlock text goes in one reply and the longest fixed answer in one callback,
// with what travels beside them, within the service's frame limit: one byte more is refused,
// from the file and from the flags alike.
TEST(Settings, TextsAndBytesAreBoundByWhatFitsInOneFrame) {
    // The reply: frame header 40, status 4, marker and size prefix 8, value 4, count 4,
    // padding up to 3, and 1 KiB kept free.
    EXPECT_EQ(maxSimlockTextBytes(), kServiceFrameLimit - 40 - 4 - 8 - 4 - 4 - 3 - 1024);
    // The callback's request: the interface token as a string, the info record (marker,
    // size prefix, three int32), then the count of the bytes.
    const size_t token = 4 + std::string("vendor.zorva.hardware.zvsimradio.IZvsimradioResponse").size() + 3;
    EXPECT_EQ(maxAuthAnswerBytes(), kServiceFrameLimit - 40 - token - 8 - 12 - 4 - 3 - 1024);

    const std::string atBound(maxSimlockTextBytes(), 'x');
    ServiceSettings s;
    std::string error;
    ASSERT_TRUE(parseSettings("[simlock]\ntext = \"" + atBound + "\"\n", "s.toml", &s, &error)) << error;
    EXPECT_EQ(s.simlockText.size(), maxSimlockTextBytes());

    SettingsOverrides text;
    text.simlockText = atBound;
    ASSERT_TRUE(applyOverrides(text, &s, &error)) << error;
    text.simlockText = atBound + "x";
    EXPECT_FALSE(applyOverrides(text, &s, &error));
    EXPECT_EQ(error, "--simlock-text: " + std::to_string(maxSimlockTextBytes() + 1) + " bytes; at most " +
                             std::to_string(maxSimlockTextBytes()) + " fit in the reply (frames of at most 1048576 bytes)");

    // Two hex digits a byte: an answer this long does not fit in a settings file, so only the
    // flag can carry it.
    SettingsOverrides answer;
    answer.authAnswer = std::string(2 * maxAuthAnswerBytes(), 'a');
    ASSERT_TRUE(applyOverrides(answer, &s, &error)) << error;
    EXPECT_EQ(s.authAnswer.size(), maxAuthAnswerBytes());
    answer.authAnswer = std::string(2 * maxAuthAnswerBytes() + 2, 'a');
    EXPECT_FALSE(applyOverrides(answer, &s, &error));
    EXPECT_EQ(error.rfind("--auth-answer: " + std::to_string(maxAuthAnswerBytes() + 1) + " bytes; at most " +
                                  std::to_string(maxAuthAnswerBytes()) + " fit in the callback",
                          0),
              0u)
            << error;
    EXPECT_EQ(s.authAnswer.size(), maxAuthAnswerBytes());
}

// The parser's stack grows with the nesting and its time with the items on a line times the
// line's length: a text beyond the bounds is refused before it is parsed, at its line. What
// sits inside strings and comments counts for nothing.
TEST(Settings, ShapeIsBoundedBeforeParsing) {
    auto repeat = [](const std::string& piece, size_t times) {
        std::string out;
        for (size_t i = 0; i < times; ++i) out += piece;
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
        const char* problem;  // null: within the bounds
    };
    const std::string brackets40(40, '[');
    const Case cases[] = {
            {"100000 brackets", "a = " + std::string(100000, '['), "s.toml:1: nested deeper than 16 levels of [ ] and { }"},
            {"16 brackets", "a = " + std::string(16, '[') + "1" + std::string(16, ']') + "\n", nullptr},
            {"17 brackets on line 3", "\n\na = " + std::string(17, '[') + "1" + std::string(17, ']') + "\n",
             "s.toml:3: nested deeper than 16 levels"},
            {"inline tables", "a = " + repeat("{b=", 17) + "1" + std::string(17, '}') + "\n",
             "s.toml:1: nested deeper than 16 levels"},
            {"16 dotted parts", "a" + repeat(".a", 15) + " = 1\n", nullptr},
            {"17 dotted parts", "a" + repeat(".a", 16) + " = 1\n", "s.toml:1: a key of more than 16 dotted parts"},
            {"long dotted header", "[a" + repeat(".a", 100000) + "]\n", "s.toml:1: a key of more than 16"},
            {"64 items", "a = [" + repeat("1,", 63) + "1]\n", nullptr},
            {"65 items", "a = [" + repeat("1,", 64) + "1]\n",
             "s.toml:1: more than 64 items on one line; put a long list on several lines"},
            {"many items over many lines", "a = [\n" + repeat("1,\n", 10000) + "1]\n", nullptr},
            {"strings and comments",
             "a = \"" + brackets40 + repeat(",", 80) + "\\\"[[\"  # " + brackets40 + "\n" +  // basic, escaped quote
                     "b = '" + brackets40 + "'\n" +                                           // literal
                     "c = \"\"\"\n" + brackets40 + "\n" + repeat(",", 80) + "\\\"\"\"\"\"\n" +  // multi-line basic
                     "d = '''" + repeat("a.", 40) + "\n'''''\n" +                            // multi-line literal
                     "\"e." + repeat("e.", 40) + "\" = 1\n",                                  // quoted key
             nullptr},
            // After a multi-line string the lines are still counted right.
            {"line after a multi-line string", "a = \"\"\"\n\n\n\"\"\"\nb = " + std::string(17, '[') + "\n",
             "s.toml:5: nested deeper"},
    };
    for (const Case& c : cases) {
        ServiceSettings s;
        std::string error;
        const bool parsed = parseSettings(c.text, "s.toml", &s, &error);
        const std::string shown = error.substr(0, 300);
        if (c.problem == nullptr) {
            // The parser has read it all: these keys are unknown settings.
            EXPECT_FALSE(parsed) << c.name;
            EXPECT_NE(error.find(": unknown setting"), std::string::npos) << c.name << "\n" << shown;
        } else {
            EXPECT_FALSE(parsed) << c.name;
            EXPECT_EQ(error.rfind(c.problem, 0), 0u) << c.name << "\n" << shown;
        }
    }

    ServiceSettings s;
    std::string error;
    const std::string justFits(kMaxSettingsFileBytes, '\n');
    EXPECT_TRUE(parseSettings(justFits, "s.toml", &s, &error)) << error;
    EXPECT_FALSE(parseSettings(justFits + "\n", "s.toml", &s, &error));
    EXPECT_EQ(error, "s.toml: 1048577 bytes; a settings file is at most 1048576 bytes");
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

// Only a regular file within the bound is read, and an error names the real cause.
TEST(Settings, FileMustBeARegularFileWithinTheBound) {
    zvsr_support::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    dir.write("too-large", std::string(kMaxSettingsFileBytes + 1, '\n'));
    dir.write("just-fits", std::string(kMaxSettingsFileBytes - 9, '\n') + "[simlock]");
    struct Case {
        const char* file;
        std::string error;  // empty: loaded
    };
    const Case cases[] = {
            {"missing.toml", dir.file("missing.toml") + ": cannot open the settings file: No such file or directory"},
            {"folder", dir.file("folder") + ": not a regular file (a directory)"},
            {"fifo", dir.file("fifo") + ": not a regular file (a FIFO)"},
            {"too-large", dir.file("too-large") + ": 1048577 bytes; a settings file is at most 1048576 bytes"},
            {"just-fits", ""},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(c.file);
        ServiceSettings s;
        std::string error;
        // Bounded: a loader that waits for a FIFO's writer is let go by opening the other end.
        auto loaded = std::async(std::launch::async, [&] { return loadSettingsFile(path, &s, &error); });
        // (The bound only tells a hang: a sanitizer build reads the largest file slowly.)
        if (loaded.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << c.file << ": still loading after 60 s";
            const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) close(writer);
        }
        const bool ok = loaded.get();
        EXPECT_EQ(ok, c.error.empty()) << c.file << "\n" << error;
        EXPECT_EQ(error, c.error) << c.file;
    }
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
    o.socketMode = "0666";
    o.allowedUids = "1000,0,65534";
    o.sessionsPerUid = 4096;
    o.callbackTimeoutMs = 1;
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
    EXPECT_EQ(s.socketMode, 0666u);
    EXPECT_EQ(s.allowedUids, (std::vector<uid_t>{1000, 0, 65534}));
    EXPECT_EQ(s.sessionsPerUid, 4096u);
    EXPECT_EQ(s.callbackTimeoutMs, 1u);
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
            {with([](SettingsOverrides& o) { o.socketMode = "rw-rw----"; }), "--socket-mode: must be octal digits"},
            {with([](SettingsOverrides& o) { o.socketMode = "0200"; }), "--socket-mode: 0200 must let the owner"},
            {with([](SettingsOverrides& o) { o.allowedUids = ""; }), "--allowed-uids: must list at least one uid"},
            {with([](SettingsOverrides& o) { o.allowedUids = "1000,"; }), "--allowed-uids: \"\" is not a uid"},
            {with([](SettingsOverrides& o) { o.allowedUids = "1000, 1001"; }), "--allowed-uids: \" 1001\" is not"},
            {with([](SettingsOverrides& o) { o.allowedUids = "ana"; }), "--allowed-uids: \"ana\" is not a uid"},
            {with([](SettingsOverrides& o) { o.allowedUids = "-1"; }), "--allowed-uids: -1 is outside 0 to"},
            {with([](SettingsOverrides& o) { o.allowedUids = "4294967295"; }), "--allowed-uids: 4294967295 is outside"},
            {with([](SettingsOverrides& o) { o.allowedUids = "5,6,5"; }), "--allowed-uids: lists 5 twice"},
            {with([](SettingsOverrides& o) { o.sessionsPerUid = 0; }), "--sessions-per-uid: 0 is outside 1 to 4096"},
            {with([](SettingsOverrides& o) { o.sessionsPerUid = -1; }), "--sessions-per-uid: -1 is outside"},
            {with([](SettingsOverrides& o) { o.callbackTimeoutMs = 0; }), "--callback-timeout-ms: 0 is outside 1 to"},
            {with([](SettingsOverrides& o) { o.callbackTimeoutMs = 600001; }), "--callback-timeout-ms: 600001 is"},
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
    std::vector<std::string> lines = describeSettings(s);
    const std::vector<std::string> expected = {
            "socket: x.sock",
            "threads: 4",
            "socket mode: 0600",
            "allowed uids: the service's own",
            "sessions per uid: 64",
            "callback timeout: 5000 ms",
            "trace tap: off",
            "simlock: value=0 text=\"bad\\x1b\"",
            "power report: 4",
            "dcxo: 26000000",
            "auth: rule=xor key=0x5a",
            "slot 0: imei=350000000000001 imsi=001010000000001",
            "slot 1: imei=350000000000019 imsi=001010000000002",
    };
    EXPECT_EQ(lines, expected);

    s.socketMode = 0660;
    s.allowedUids = {1000, 0};
    lines = describeSettings(s);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2], "socket mode: 0660");
    EXPECT_EQ(lines[3], "allowed uids: 1000, 0");
}

// A reload applies everything but what the server was started with, and names exactly what it
// changed.
TEST(PlanReload, AppliesAllButTheServersOwnAndNamesEachChange) {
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
            {"the server's options",
             [](ServiceSettings& s) {
                 s.socketMode = 0660;
                 s.allowedUids = {7, 8};
                 s.sessionsPerUid = 2;
                 s.traceTap = true;
             },
             {},
             {"socket mode: 0660 (0600 until a restart)",
              "allowed uids: 7, 8 (the service's own until a restart)",
              "sessions per uid: 2 (64 until a restart)",
              "trace tap: on (the socket's path + .tap) (off until a restart)"}},
            {"callback timeout", [](ServiceSettings& s) { s.callbackTimeoutMs = 250; },
             {"callback timeout: 250 ms (for callbacks set from now on)"}, {}},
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
        expected.socketMode = running.socketMode;
        expected.allowedUids = running.allowedUids;
        expected.sessionsPerUid = running.sessionsPerUid;
        expected.traceTap = running.traceTap;
        EXPECT_EQ(describeSettings(reload.next), describeSettings(expected)) << c.name;
        EXPECT_EQ(reload.next.authAnswer, loaded.authAnswer) << c.name;
    }
}

}  // namespace
}  // namespace zvsr::service
