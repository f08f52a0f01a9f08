// `zvsimradio-client record FILE COMMAND...` and `replay FILE` as a user runs them: a record
// replayed against the service it was made on shows no difference, against a service with
// other settings every field that answers otherwise; what the file holds (the requests, the
// replies, the callbacks, the authentication bytes redacted unless asked for) and its mode;
// what is refused before anything is sent. Two services run as separate processes on sockets
// in a temporary folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "process.h"

namespace zvsr_e2e {
namespace {

using nlohmann::json;

const std::string kService = ZVSR_SERVICE_BIN;
const std::string kClient = ZVSR_CLIENT_BIN;

// Differs from kKnownSettings in the simlock value and text, the DCXO value, the rule of the
// authentication and the IMSI of slot 0; the IMEI of slot 0 is the same.
const char* const kOtherSettings = R"(
[service]
threads = 2
[simlock]
value = 0
text = "unlocked"
[dcxo]
value = 26000000
[auth]
rule = "echo"
[slot.0]
imei = "356938035643809"
imsi = "001010000000001"
)";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> out;
    for (const std::string& line : lines(text)) {
        if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class RecordReplay : public ::testing::Test {
protected:
    void SetUp() override {
        known_ = start("known", kKnownSettings);
        other_ = start("other", kOtherSettings);
    }
    void TearDown() override {
        for (auto* service : {&known_, &other_}) {
            if (!*service) continue;
            (*service)->signal(SIGTERM);
            EXPECT_EQ((*service)->wait(milliseconds(10000)), 0) << (*service)->err();
        }
    }
    std::unique_ptr<ChildProcess> start(const std::string& name, const char* settings) {
        auto service = std::make_unique<ChildProcess>(
                std::vector<std::string>{kService, "--socket", dir_.file(name + ".sock"), "--config",
                                         dir_.write(name + ".toml", settings)},
                outputIn(dir_.path()));
        EXPECT_TRUE(service->waitForError("serving on", milliseconds(10000))) << service->err();
        return service;
    }
    // The client on the named service's socket.
    Exit client(const std::string& service, std::vector<std::string> args) const {
        args.insert(args.begin(), {kClient, "--socket", dir_.file(service + ".sock")});
        return run(args, dir_.path());
    }

    TempDir dir_;
    std::unique_ptr<ChildProcess> known_;
    std::unique_ptr<ChildProcess> other_;
};

TEST_F(RecordReplay, SameServiceShowsNoDifferenceAndOtherSettingsShowEachOne) {
    const std::string file = dir_.file("all.jsonl");
    const Exit recorded = client("known", {"record", "--show-secrets", file, "all"});
    ASSERT_EQ(recorded.code, 0) << recorded.err;
    // The command itself printed what it always prints.
    EXPECT_NE(recorded.out.find("imsi: serial=2 slot=0 error=none result=\"310150123456789\""), std::string::npos)
            << recorded.out;

    const Exit same = client("known", {"replay", file});
    EXPECT_EQ(same.code, 0) << same.out << same.err;
    EXPECT_EQ(same.out, "replay: 11 transactions, 11 replayed; no differences\n");

    const Exit other = client("other", {"replay", file});
    EXPECT_EQ(other.code, 6) << other.out << other.err;
    // Each field that answers otherwise, and nothing else: the IMEI, the power state, the
    // version, the hash and every serial are as recorded.
    EXPECT_EQ(other.out,
              "#3 GetSimlockDetail: reply: value: recorded 3, now 0\n"
              "#3 GetSimlockDetail: reply: text: recorded \"network locked\", now \"unlocked\"\n"
              "#6 requestSimAuthentication: requestSimAuthenticationResponse: result: recorded d4c3b2a1, now "
              "a1b2c3d4\n"
              "#7 getImsi: getImsiResponse: result: recorded \"310150123456789\", now \"001010000000001\"\n"
              "#8 getDcxoInfo: getDcxoInfoResponse: result: recorded -12345, now 26000000\n"
              "replay: 11 transactions, 11 replayed; 5 differences in 4 transactions\n");

    // The same as JSON: one object per difference with both values, then the summary.
    const Exit js = client("other", {"--json", "replay", file});
    EXPECT_EQ(js.code, 6) << js.err;
    const std::vector<json> objects = jsonLines(js.out);
    ASSERT_EQ(objects.size(), 6u) << js.out;
    EXPECT_EQ(objects[3], (json{{"command", "replay"},
                                {"ok", false},
                                {"index", 7},
                                {"operation", "getImsi"},
                                {"part", "getImsiResponse"},
                                {"field", "result"},
                                {"recorded", "310150123456789"},
                                {"now", "001010000000001"}}));
    EXPECT_EQ(objects.back()["command"], "replay-summary");
    EXPECT_EQ(objects.back()["ok"], false);
    EXPECT_EQ(objects.back()["differences"], 5);
}

TEST_F(RecordReplay, RedactedAuthenticationIsNotReplayedAndTheSerialsAfterItStillCompare) {
    const std::string file = dir_.file("all.jsonl");
    ASSERT_EQ(client("known", {"record", file, "all"}).code, 0);
    // The authentication's answer took serial 1 when it was recorded; the replay does not
    // send it, so its getImsi answer is serial 1 where the record has 2: counted from each
    // side's first answer, they are the same.
    const Exit same = client("known", {"replay", file});
    EXPECT_EQ(same.code, 0) << same.out << same.err;
    EXPECT_EQ(same.out,
              "#6 requestSimAuthentication: not replayed: recorded without --show-secrets, its authentication "
              "bytes are redacted\n"
              "replay: 11 transactions, 10 replayed, 1 not replayable; no differences\n");

    const Exit other = client("other", {"replay", file});
    EXPECT_EQ(other.code, 6);
    EXPECT_EQ(other.out.find("requestSimAuthenticationResponse"), std::string::npos) << other.out;
    EXPECT_NE(other.out.find("replay: 11 transactions, 10 replayed, 1 not replayable; 4 differences in 3 "
                             "transactions\n"),
              std::string::npos)
            << other.out;
}

TEST_F(RecordReplay, TheFileHoldsTheToolsOwnTransactionsWithTheSecretsOnlyWhenAsked) {
    struct Case {
        bool showSecrets;
        mode_t umask;
    };
    for (const Case& c : {Case{false, 0}, Case{true, 077}}) {
        SCOPED_TRACE(c.showSecrets ? "--show-secrets" : "redacted");
        const std::string file = dir_.file(c.showSecrets ? "shown.jsonl" : "redacted.jsonl");
        std::vector<std::string> args = {"record"};
        if (c.showSecrets) args.push_back("--show-secrets");
        for (const char* word : {file.c_str(), "auth", "0", "7", "a1b2c3d4"}) args.push_back(word);
        // The mode does not depend on the umask of whoever records.
        const mode_t saved = umask(c.umask);
        const Exit recorded = client("known", args);
        umask(saved);
        ASSERT_EQ(recorded.code, 0) << recorded.err;
        EXPECT_EQ(modeOf(file), 0600u);

        const std::string text = readFile(file);
        // The challenge and the reversed answer appear only when asked for.
        EXPECT_EQ(text.find("a1b2c3d4") != std::string::npos, c.showSecrets) << text;
        EXPECT_EQ(text.find("d4c3b2a1") != std::string::npos, c.showSecrets) << text;

        const std::vector<json> file_lines = jsonLines(text);
        ASSERT_EQ(file_lines.size(), 4u) << text;
        EXPECT_EQ(file_lines[0]["format"], "zvsimradio-client record");
        EXPECT_EQ(file_lines[0]["secrets"], c.showSecrets);
        // The callback object handed over, the request with its answer, the callback cleared.
        const json& set = file_lines[1];
        EXPECT_EQ(set["operation"], "setResponseFunctions");
        EXPECT_EQ(set["flags"], 0x10000000);
        EXPECT_EQ(set["reply_hex"], "00000000");
        const json& auth = file_lines[2];
        EXPECT_EQ(auth["operation"], "requestSimAuthentication");
        EXPECT_EQ(auth["code"], 5);
        EXPECT_EQ(auth["flags"], 0x10000001);
        EXPECT_FALSE(auth.contains("reply_hex"));
        ASSERT_EQ(auth["callbacks"].size(), 1u);
        EXPECT_EQ(auth["callbacks"][0]["callback"], "requestSimAuthenticationResponse");
        EXPECT_EQ(auth["callbacks"][0]["code"], 1);
        const std::string request = auth["request_hex"];
        // param1 0, param2 7, then the challenge: its bytes, or "xx" for each when redacted.
        EXPECT_EQ(request.substr(0, 16), "0000000007000000");
        if (c.showSecrets) {
            EXPECT_FALSE(auth.contains("redacted"));
            EXPECT_NE(request.find("a1b2c3d4"), std::string::npos) << request;
        } else {
            EXPECT_EQ(request.substr(16), std::string(request.size() - 16, 'x'));
            EXPECT_EQ(auth["replayable"], false);
            EXPECT_EQ(auth["redacted"],
                      (json{{{"field", "data"}, {"bytes", 4}}, {{"field", "result"}, {"bytes", 4}}}));
        }
        EXPECT_EQ(file_lines[3]["operation"], "setResponseFunctions");
        EXPECT_NE(file_lines[3]["request_hex"], set["request_hex"]);  // a null binder now
    }
}

TEST_F(RecordReplay, AnExistingFileIsNarrowedNeverWidenedAndWhatIsNotAFileOfThisUserIsRefused) {
    struct Case {
        const char* name;
        mode_t before;  // the mode of a regular file that is there already
        mode_t after;
    };
    int recordedCalls = 0;
    for (const Case& c : {Case{"open to all", 0666, 0600}, Case{"owner only", 0600, 0600},
                          Case{"read-only", 0400, 0400}, Case{"group readable", 0640, 0600}}) {
        SCOPED_TRACE(c.name);
        const std::string file = dir_.write(std::string("existing-") + c.name, "old text that is much longer\n");
        ASSERT_EQ(chmod(file.c_str(), c.before), 0);
        const Exit recorded = client("known", {"record", file, "imei", "0"});
        if (geteuid() != 0 && (c.before & 0200) == 0) {
            // Without root a file this user may not write stays as it was.
            EXPECT_EQ(recorded.code, 2);
        } else {
            ASSERT_EQ(recorded.code, 0) << recorded.err;
            ++recordedCalls;
            EXPECT_EQ(readFile(file).find("old text"), std::string::npos);
            EXPECT_NE(readFile(file).find("getImeiResponse"), std::string::npos);
        }
        EXPECT_EQ(modeOf(file), c.after);
    }

    // A link, a FIFO, a folder: refused before anything is sent, and left as they were.
    const std::string target = dir_.write("target", "keep\n");
    const mode_t targetMode = modeOf(target);
    ASSERT_EQ(symlink(target.c_str(), dir_.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir_.file("folder").c_str(), 0700), 0);
    for (const auto& [name, why] : {std::pair<const char*, const char*>{"link", "symbolic link"},
                                    {"fifo", "it is a FIFO, not a regular file"},
                                    {"folder", "it is a directory, not a regular file"}}) {
        SCOPED_TRACE(name);
        const Exit refused = client("known", {"record", dir_.file(name), "imsi", "0"});
        EXPECT_EQ(refused.code, 2);
        EXPECT_NE(refused.err.find(std::string("cannot record to ") + dir_.file(name)), std::string::npos)
                << refused.err;
        EXPECT_NE(refused.err.find(why), std::string::npos) << refused.err;
    }
    EXPECT_EQ(readFile(target), "keep\n");
    EXPECT_EQ(modeOf(target), targetMode);
    // Nothing of those reached the service: it counts only the IMEI requests recorded above.
    const Exit dump = client("known", {"dump"});
    EXPECT_NE(dump.out.find("answer requests: " + std::to_string(recordedCalls) + "\n"), std::string::npos)
            << dump.out;
}

TEST(RecordReplayFiles, WhatIsNotARecordOrNotRecordableIsABadArgumentBeforeAnythingIsSent) {
    TempDir dir;
    const std::string header =
            R"({"format":"zvsimradio-client record","version":1,"interface":"vendor.zorva.hardware.zvsimradio.IZvsimradio","hash":"7662ca28265134f85083234568fae1dd11fbc36c"})"
            "\n";
    const std::string nowhere = dir.file("nobody-serves-here.sock");
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
            {"empty", "", "empty: not a record"},
            {"another format", R"({"format":"something else","version":1})" "\n", "line 1: not a record of"},
            {"another hash",
             R"({"format":"zvsimradio-client record","version":1,"interface":"vendor.zorva.hardware.zvsimradio.IZvsimradio","hash":"00"})"
             "\n",
             "line 1: recorded with interface"},
            {"not JSON", header + "{\n", "line 2: not JSON"},
            {"unknown operation", header + R"({"operation":"getFoo","code":6,"flags":1,"status":0,"request_hex":""})",
             "line 2: no operation \"getFoo\""},
            {"code of another operation",
             header + R"({"operation":"getImsi","code":7,"flags":1,"status":0,"request_hex":"00000000"})",
             "line 2: getImsi is code 6, not 7"},
            {"odd hex", header + R"({"operation":"getImsi","code":6,"flags":1,"status":0,"request_hex":"000"})",
             "line 2: \"request_hex\" is not hex"},
            {"redacted but marked replayable",
             header + R"({"operation":"getImsi","code":6,"flags":1,"status":0,"request_hex":"xxxxxxxx"})",
             "redacted bytes in a line marked replayable"},
            {"arguments cut short",
             header + R"({"operation":"getImsi","code":6,"flags":1,"status":0,"request_hex":"0000"})",
             "line 2: \"request_hex\" does not hold the arguments of getImsi: param:"},
            {"callback of another request",
             header + R"({"operation":"getImsi","code":6,"flags":1,"status":0,"request_hex":"00000000",)"
                      R"("callbacks":[{"callback":"getImsi","code":6,"parcel_hex":""}]})",
             "line 2: each of \"callbacks\" must name a callback"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.write("record.jsonl", c.text);
        const Exit replayed = run({kClient, "--socket", nowhere, "replay", file}, dir.path());
        EXPECT_EQ(replayed.code, 2);
        EXPECT_NE(replayed.err.find("cannot replay " + file + ": "), std::string::npos) << replayed.err;
        EXPECT_NE(replayed.err.find(c.message), std::string::npos) << replayed.err;
    }
    const Exit missing = run({kClient, "--socket", nowhere, "replay", dir.file("missing.jsonl")}, dir.path());
    EXPECT_EQ(missing.code, 2);
    EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;

    // What cannot be recorded; the file is not even made.
    const std::vector<std::vector<std::string>> refused = {
            {"record", dir.file("r1")},
            {"record", dir.file("r2"), "bench", "getImsi", "0"},
            {"record", dir.file("r3"), "describe"},
            {"record", dir.file("r4"), "record", dir.file("r5"), "imsi", "0"},
            {"record", dir.file("r6"), "replay", dir.file("record.jsonl")},
            {"record", dir.file("r7"), "imsi"},
    };
    for (std::vector<std::string> args : refused) {
        SCOPED_TRACE(args.back());
        args.insert(args.begin(), {kClient, "--socket", nowhere});
        const Exit e = run(args, dir.path());
        EXPECT_EQ(e.code, 2) << e.err;
    }
    for (const char* name : {"r1", "r2", "r3", "r4", "r5", "r6", "r7"}) {
        EXPECT_EQ(modeOf(dir.file(name)), 0u) << name;
    }
}

}  // namespace
}  // namespace zvsr_e2e
