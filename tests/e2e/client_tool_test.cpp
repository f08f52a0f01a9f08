// zvsimradio-client as a service developer and a script use it: `describe`, `call` of every
// operation by name and by code with typed and JSON arguments, `bench` and the --repeat
// summary, what scripts rely on (service-level errors, usage errors as JSON, typo
// suggestions, a closed output pipe, --version), and the completion script and man pages the
// build makes. The programs run as separate processes on a socket in a temporary folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

extern char** environ;

namespace zvsr_e2e {
namespace {

using nlohmann::json;

const std::string kService = ZVSR_SERVICE_BIN;
const std::string kClient = ZVSR_CLIENT_BIN;
const std::string kBash = ZVSR_BASH;
const std::string kCompletionFile = ZVSR_COMPLETION_FILE;
const std::string kManDir = ZVSR_MAN_DIR;
const char* const kHash = "7662ca28265134f85083234568fae1dd11fbc36c";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// A service with the settings above on a socket of its own.
class ToolFixture : public ::testing::Test {
protected:
    void SetUp() override {
        socket_ = dir_.file("svc.sock");
        service_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{kService, "--socket", socket_, "--config", dir_.write("s.toml", kKnownSettings)},
                outputIn(dir_.path()));
        ASSERT_TRUE(service_->waitForError("serving on", milliseconds(10000))) << service_->err();
    }
    void TearDown() override {
        service_->signal(SIGTERM);
        EXPECT_EQ(service_->wait(milliseconds(10000)), 0) << service_->err();
    }
    Exit client(std::vector<std::string> args, milliseconds timeout = milliseconds(60000)) const {
        args.insert(args.begin(), {kClient, "--socket", socket_});
        return run(args, dir_.path(), timeout);
    }

    TempDir dir_;
    std::string socket_;
    std::unique_ptr<ChildProcess> service_;
};

TEST(ClientTool, DescribeShowsBothInterfacesTheirOperationsAndTheCallbackPairs) {
    TempDir dir;
    const Exit text = run({kClient, "describe"}, dir.path());
    ASSERT_EQ(text.code, 0) << text.err;
    for (const char* needle :
         {"IZvsimradio\n  descriptor  vendor.zorva.hardware.zvsimradio.IZvsimradio\n  version     1\n",
          "IZvsimradioResponse\n  descriptor  vendor.zorva.hardware.zvsimradio.IZvsimradioResponse\n  version     1\n",
          "getImsi(int32 param)", "requestSimAuthentication(int32 param1, int32 param2, byte[] data)",
          "GetSimlockDetail() -> ZvSimlockInfo info", "getImeiResponse(RadioResponseInfo info, String result)",
          "16777215 (0xffffff)", "16777214 (0xfffffe)", "getImsi -> getImsiResponse\n"}) {
        EXPECT_NE(text.out.find(needle), std::string::npos) << needle << "\n" << text.out;
    }

    const Exit js = run({kClient, "--json", "describe"}, dir.path());
    ASSERT_EQ(js.code, 0) << js.err;
    const json d = json::parse(js.out);
    ASSERT_EQ(d["interfaces"].size(), 2u);
    struct Row {
        int interface;
        const char* name;
        uint32_t code;
        const char* kind;
        bool meta;
    };
    // The wire contract both sides share.
    const Row rows[] = {
            {0, "GetSimlockDetail", 1, "two-way", false},
            {0, "SetSimPowerState", 2, "two-way", false},
            {0, "setResponseFunctions", 3, "two-way", false},
            {0, "responseAcknowledgement", 4, "oneway", false},
            {0, "requestSimAuthentication", 5, "oneway", false},
            {0, "getImsi", 6, "oneway", false},
            {0, "getDcxoInfo", 7, "oneway", false},
            {0, "getImei", 8, "oneway", false},
            {0, "getInterfaceVersion", 16777215, "two-way", true},
            {0, "getInterfaceHash", 16777214, "two-way", true},
            {1, "requestSimAuthenticationResponse", 1, "two-way", false},
            {1, "getImsiResponse", 2, "two-way", false},
            {1, "getDcxoInfoResponse", 3, "two-way", false},
            {1, "getImeiResponse", 4, "two-way", false},
            {1, "getInterfaceVersion", 16777215, "two-way", true},
            {1, "getInterfaceHash", 16777214, "two-way", true},
    };
    size_t count[2] = {0, 0};
    for (const Row& r : rows) {
        const json& ops = d["interfaces"][r.interface]["operations"];
        bool found = false;
        for (const json& op : ops) {
            if (op["name"] != r.name) continue;
            found = true;
            EXPECT_EQ(op["code"], r.code) << r.name;
            EXPECT_EQ(op["kind"], r.kind) << r.name;
            EXPECT_EQ(op["meta"], r.meta) << r.name;
        }
        EXPECT_TRUE(found) << r.name;
        ++count[r.interface];
    }
    EXPECT_EQ(d["interfaces"][0]["operations"].size(), count[0]);
    EXPECT_EQ(d["interfaces"][1]["operations"].size(), count[1]);
    for (const json& i : d["interfaces"]) {
        EXPECT_EQ(i["version"], 1);
        EXPECT_EQ(i["hash"], kHash);
    }
    EXPECT_EQ(d["interfaces"][0]["descriptor"], "vendor.zorva.hardware.zvsimradio.IZvsimradio");
    EXPECT_EQ(d["answers"], json::parse(R"([
        {"request":"requestSimAuthentication","callback":"requestSimAuthenticationResponse"},
        {"request":"getImsi","callback":"getImsiResponse"},
        {"request":"getDcxoInfo","callback":"getDcxoInfoResponse"},
        {"request":"getImei","callback":"getImeiResponse"}])"));
    EXPECT_EQ(d["interfaces"][0]["operations"][4]["in"][2], json::parse(R"({"name":"data","type":"byte[]","help":"challenge"})"));
}

TEST_F(ToolFixture, CallEveryOperationByNameAndByCodeWithTypedAndJsonArguments) {
    struct Case {
        std::string name;
        std::string code;
        std::vector<std::string> typed;
        std::string json;
        std::string out;
    };
    // Each client is a new process, so each one's first answer has serial 1.
    const Case cases[] = {
            {"GetSimlockDetail", "1", {}, "{}", "GetSimlockDetail: value=3 text=\"network locked\""},
            {"SetSimPowerState", "2", {"-5"}, R"({"state":-5})", "SetSimPowerState: state=-5 value=-5"},
            {"setResponseFunctions", "3", {"self"}, R"({"response":"self"})", "setResponseFunctions: response=self"},
            {"setResponseFunctions", "0x3", {"null"}, R"({"response":null})", "setResponseFunctions: response=null"},
            {"responseAcknowledgement", "4", {}, "{}", "responseAcknowledgement: sent"},
            {"requestSimAuthentication", "5", {"2", "9", "010203"}, R"({"param1":2,"param2":9,"data":[1,2,3]})",
             "requestSimAuthenticationResponse: serial=1 slot=2 error=none result=030201"},
            {"getImsi", "6", {"2"}, R"({"param":2})", "getImsiResponse: serial=1 slot=2 error=none result=\"22201\""},
            {"getDcxoInfo", "7", {"7"}, R"({"param":7})", "getDcxoInfoResponse: serial=1 slot=7 error=none result=-12345"},
            {"getImei", "8", {"0"}, R"({"param":0})",
             "getImeiResponse: serial=1 slot=0 error=none result=\"356938035643809\""},
            {"getInterfaceVersion", "16777215", {}, "{}", "getInterfaceVersion: 1"},
            {"getInterfaceHash", "0xfffffe", {}, "{}", std::string("getInterfaceHash: ") + kHash},
    };
    for (const Case& c : cases) {
        for (const std::string& which : {c.name, c.code}) {
            std::vector<std::string> typed = {"call", which};
            typed.insert(typed.end(), c.typed.begin(), c.typed.end());
            for (const std::vector<std::string>& args : {typed, std::vector<std::string>{"call", which, "-d", c.json}}) {
                const Exit e = client(args);
                EXPECT_EQ(e.code, 0) << joined(args) << "\n" << e.err;
                EXPECT_EQ(e.out, c.out + "\n") << joined(args);
                EXPECT_EQ(e.err, "") << joined(args);
            }
        }
    }
    // With --json the operation, its callback and the answer's fields.
    const Exit js = client({"--json", "call", "getImsi", "-d", R"({"param":0})"});
    ASSERT_EQ(js.code, 0) << js.err;
    EXPECT_EQ(json::parse(js.out), json::parse(R"({"command":"getImsi","operation":"getImsi",
              "callback":"getImsiResponse","ok":true,"serial":1,"slot":0,"error":0,"error_name":"none",
              "result":"310150123456789"})"));
    // A code no operation has is a usage error, found before anything is sent.
    const Exit unknown = client({"call", "9"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_NE(unknown.err.find("unknown operation \"9\""), std::string::npos) << unknown.err;
}

TEST_F(ToolFixture, ServiceLevelErrorsAreFailuresInJsonAndWithFailOnError) {
    // Slot 5 has no IMSI: the call works, the answer carries an error.
    const Exit text = client({"imsi", "5"});
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.out, "imsi: serial=1 slot=5 error=no-such-slot result=\"\"\n");

    const Exit js = client({"--json", "imsi", "5"});
    EXPECT_EQ(js.code, 0);
    const json o = json::parse(js.out);
    EXPECT_EQ(o["ok"], false);
    EXPECT_EQ(o["error"], 1);
    EXPECT_EQ(o["error_name"], "no-such-slot");

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--fail-on-error", "imsi", "5"}, {"--json", "--fail-on-error", "call", "getImei", "5"},
          {"--fail-on-error", "auth", "0", "0", ""}}) {
        const Exit failed = client(args);
        EXPECT_EQ(failed.code, 5) << joined(args) << "\n" << failed.out << failed.err;
        EXPECT_NE(failed.err.find("the service answered error"), std::string::npos) << failed.err;
    }
    // Without an error --fail-on-error changes nothing.
    const Exit fine = client({"--fail-on-error", "imsi", "0"});
    EXPECT_EQ(fine.code, 0) << fine.err;
    EXPECT_EQ(fine.err, "");
}

TEST(ClientTool, UsageErrorsTyposAndVersionForScripts) {
    TempDir dir;
    const Exit typo = run({kClient, "imsii", "0"}, dir.path());
    EXPECT_EQ(typo.code, 2);
    EXPECT_EQ(typo.out, "");
    EXPECT_EQ(typo.err,
              "zvsimradio-client: unknown command \"imsii\"; did you mean \"imsi\"?\n"
              "Try 'zvsimradio-client --help' for more information.\n");
    const Exit option = run({kClient, "--jsno", "imsi", "0"}, dir.path());
    EXPECT_EQ(option.code, 2);
    EXPECT_EQ(option.err,
              "zvsimradio-client: unknown option \"--jsno\"; did you mean \"--json\"?\n"
              "Try 'zvsimradio-client imsi --help' for more information.\n");

    const Exit js = run({kClient, "--json", "power", "on"}, dir.path());
    EXPECT_EQ(js.code, 2);
    EXPECT_EQ(json::parse(js.out),
              json::parse(R"({"command":"usage","ok":false,"exit_code":2,"error":"STATE must be an int32, not \"on\""})"));
    const Exit jsTypo = run({kClient, "call", "--json", "getImsii", "0"}, dir.path());
    EXPECT_EQ(jsTypo.code, 2);
    EXPECT_EQ(json::parse(jsTypo.out)["suggestion"], "getImsi");

    const Exit version = run({kClient, "--version"}, dir.path());
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.substr(0, version.out.find('\n')), std::string("zvsimradio-client ") + ZVSR_EXPECTED_VERSION);
    const Exit help = run({kClient, "--help"}, dir.path());
    EXPECT_EQ(help.code, 0);
    for (const char* needle : {"Exit codes:", "  5    with --fail-on-error", "ZVSIMRADIO_SOCKET", "TMPDIR"}) {
        EXPECT_NE(help.out.find(needle), std::string::npos) << needle;
    }
}

// Starts the client with its stdout on a pipe; returns its pid and the pipe's reading end.
pid_t spawnToPipe(const std::vector<std::string>& argv, int* readFd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const std::vector<std::string> words = zvsr_support::launched(argv);
    std::vector<char*> args;
    for (const std::string& a : words) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    *readFd = fds[0];
    return pid;
}

// Reads up to the first newline, waiting at most `timeout`.
std::string firstLine(int fd, milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        char c;
        if (read(fd, &c, 1) != 1) break;
        line.push_back(c);
    }
    return line;
}

TEST_F(ToolFixture, ClosedOutputPipeEndsTheClientPromptly) {
    // Each run alone takes far longer than the bound: a million two-way calls, or a hundred
    // thousand requests and their answers.
    constexpr milliseconds kBound{5000};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--repeat", "1000000", "simlock"}, {"--repeat", "100000", "imsi", "0"},
          {"bench", "--duration", "600", "simlock"}}) {
        std::vector<std::string> argv = {kClient, "--socket", socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        int fd = -1;
        const pid_t pid = spawnToPipe(argv, &fd);
        ASSERT_GT(pid, 0);
        // The bench prints only at its end: its reader goes away without a line. (A bound for a
        // hang: under ThreadSanitizer the first answer of the callback run comes after 8 s alone.)
        if (args[0] != "bench") {
            EXPECT_NE(firstLine(fd, milliseconds(60000)), "") << joined(args);
        }
        close(fd);
        const auto closedAt = std::chrono::steady_clock::now();
        int status = 0;
        const bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kBound);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended) << joined(args) << ": still running "
                           << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - closedAt).count()
                           << " ms after its output closed";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 141) << joined(args) << ": status " << status;
    }
    // The service is unharmed.
    EXPECT_EQ(client({"simlock"}).out, "simlock: value=3 text=\"network locked\"\n");
}

TEST_F(ToolFixture, BenchAndRepeatEndWithTheSummary) {
    const std::regex summary(
            R"(summary: (\d+) calls in [0-9.]+ s, \d+ calls/s; latency p50 [0-9.]+ us, p99 [0-9.]+ us, p999 [0-9.]+ us, max [0-9.]+ us( \(p999 from \d+ samples: it needs 10000 or more\))?)");
    const Exit bench = client({"bench", "--duration", "0.3", "simlock"});
    ASSERT_EQ(bench.code, 0) << bench.err;
    const std::vector<std::string> out = lines(bench.out);
    ASSERT_EQ(out.size(), 2u) << bench.out;
    EXPECT_EQ(out[0], "bench: GetSimlockDetail, 1 thread, latency of the whole call");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out[1], m, summary)) << out[1];
    EXPECT_GT(std::stoul(m[1]), 0u);

    // A fixed count from two threads, through callbacks: too few samples for a p999, and said so.
    const Exit answered = client({"bench", "--threads", "2", "--calls", "300", "getImsi", "0"});
    ASSERT_EQ(answered.code, 0) << answered.err;
    EXPECT_NE(answered.out.find("bench: getImsi param=0, 2 threads, latency from send to getImsiResponse\n"
                                "summary: 300 calls in "),
              std::string::npos)
            << answered.out;
    EXPECT_NE(answered.out.find("(p999 from 300 samples: it needs 10000 or more)"), std::string::npos);
    const Exit js = client({"--json", "bench", "--calls", "50", "ack"});
    ASSERT_EQ(js.code, 0) << js.err;
    const json o = json::parse(js.out);
    EXPECT_EQ(o["command"], "summary");
    EXPECT_EQ(o["operation"], "responseAcknowledgement");
    EXPECT_EQ(o["calls"], 50);
    EXPECT_EQ(o["p999_sound"], false);

    const Exit repeat = client({"--repeat", "3", "imsi", "0"});
    ASSERT_EQ(repeat.code, 0) << repeat.err;
    const std::vector<std::string> r = lines(repeat.out);
    ASSERT_EQ(r.size(), 4u) << repeat.out;
    EXPECT_EQ(r[2], "imsi: serial=3 slot=0 error=none result=\"310150123456789\"");
    ASSERT_TRUE(std::regex_match(r[3], m, summary)) << r[3];
    EXPECT_EQ(m[1], "3");
    const Exit repeatJson = client({"--json", "--repeat", "2", "simlock"});
    EXPECT_EQ(json::parse(lines(repeatJson.out).back())["calls"], 2);
}

TEST_F(ToolFixture, JsonDumpIsStructured) {
    const Exit e = client({"--json", "dump"});
    ASSERT_EQ(e.code, 0) << e.err;
    const json o = json::parse(e.out);
    const json& d = o["dump"];
    EXPECT_EQ(d["settings"]["simlock"], json::parse(R"({"value":"3","text":"network locked"})")) << d.dump(2);
    EXPECT_EQ(d["settings"]["slot_2"], json::parse(R"({"imei":"490154203237518","imsi":"22201"})"));
    EXPECT_EQ(d["settings"]["dcxo"], "-12345");
    EXPECT_EQ(d["counters"]["answers_delivered"], "0") << d.dump(2);
    EXPECT_EQ(d["clients"], "0");
    EXPECT_TRUE(o["lines"].is_array());
}

// Runs the completion function for `words` (the last is the word being completed).
std::set<std::string> complete(const std::string& script, const std::vector<std::string>& words,
                               const std::string& dir) {
    std::string array;
    for (const std::string& w : words) array += " '" + w + "'";
    const std::string program = "source '" + script + "'; COMP_WORDS=(" + array +
                                "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zvsimradio_client; "
                                "printf '%s\\n' \"${COMPREPLY[@]}\"";
    const Exit e = runSystemProgram({kBash, "--norc", "--noprofile", "-c", program}, dir);
    EXPECT_EQ(e.code, 0) << e.err;
    std::set<std::string> out;
    for (const std::string& l : lines(e.out)) {
        if (!l.empty()) out.insert(l);
    }
    return out;
}

TEST(ClientTool, CompletionScriptComesFromTheTable) {
    TempDir dir;
    const Exit printed = run({kClient, "completion", "bash"}, dir.path());
    ASSERT_EQ(printed.code, 0) << printed.err;
    // The installed script is the one the program prints.
    EXPECT_EQ(readFile(kCompletionFile), printed.out);

    const json d = json::parse(run({kClient, "--json", "describe"}, dir.path()).out);
    std::set<std::string> requests;
    std::set<std::string> commands = {"call", "bench", "describe", "dump", "all", "completion"};
    for (const char* more : {"conform", "fuzz", "record", "replay", "monitor"}) commands.insert(more);
    for (const json& op : d["interfaces"][0]["operations"]) {
        requests.insert(op["name"].get<std::string>());
        if (op.contains("command")) commands.insert(op["command"].get<std::string>());
    }
    EXPECT_EQ(complete(kCompletionFile, {"zvsimradio-client", ""}, dir.path()), commands);
    EXPECT_EQ(complete(kCompletionFile, {"zvsimradio-client", "--json", "call", ""}, dir.path()), requests);
    EXPECT_EQ(complete(kCompletionFile, {"zvsimradio-client", "--timeout", "5", "bench", "getI"}, dir.path()),
              (std::set<std::string>{"getImsi", "getImei", "getInterfaceVersion", "getInterfaceHash"}));
    EXPECT_EQ(complete(kCompletionFile, {"zvsimradio-client", "--fail"}, dir.path()),
              (std::set<std::string>{"--fail-on-error"}));
    EXPECT_EQ(complete(kCompletionFile, {"zvsimradio-client", "bench", "--th"}, dir.path()),
              (std::set<std::string>{"--threads"}));
    EXPECT_EQ(complete(kCompletionFile, {"zvsimradio-client", "record", "--show"}, dir.path()),
              (std::set<std::string>{"--show-secrets"}));
    // record FILE COMMAND...: a file, then the commands again, then that command's words.
    const std::string recorded = dir.write("recorded.jsonl", "");
    EXPECT_EQ(complete(kCompletionFile, {"zvsimradio-client", "replay", dir.file("recor")}, dir.path()),
              std::set<std::string>{recorded});
    EXPECT_EQ(complete(kCompletionFile, {"zvsimradio-client", "record", dir.file("recor")}, dir.path()),
              std::set<std::string>{recorded});
    EXPECT_EQ(complete(kCompletionFile, {"zvsimradio-client", "record", recorded, ""}, dir.path()), commands);
    EXPECT_EQ(complete(kCompletionFile, {"zvsimradio-client", "record", "--show-secrets", recorded, "call", ""},
                       dir.path()),
              requests);
    EXPECT_EQ(complete(kCompletionFile, {"zvsimradio-client", "record", recorded, "imsi", "0", ""}, dir.path()),
              std::set<std::string>{});
    EXPECT_EQ(complete(kCompletionFile, {"zvsimradio-client", "monitor", "--sh"}, dir.path()),
              (std::set<std::string>{"--show-secrets"}));
    EXPECT_EQ(complete(kCompletionFile, {"zvsimradio-client", "completion", ""}, dir.path()),
              (std::set<std::string>{"bash"}));
    EXPECT_EQ(complete(kCompletionFile, {"zvsimradio-client", "imsi", "0", ""}, dir.path()), std::set<std::string>{});
}

TEST(ClientTool, ManPagesComeFromTheHelp) {
    if (kManDir.empty()) GTEST_SKIP() << "no man pages in this build (help2man missing, or a sanitizer build)";
    const std::string client = readFile(kManDir + "/zvsimradio-client.1");
    for (const char* needle : {".TH ZVSIMRADIO-CLIENT \"1\"", "calls a SIM-radio service", "Exit codes",
                               "ZVSIMRADIO_SOCKET", "\\-\\-fail\\-on\\-error", "describe", "monitor", ZVSR_EXPECTED_VERSION}) {
        EXPECT_NE(client.find(needle), std::string::npos) << needle << "\n" << client.substr(0, 400);
    }
    const std::string service = readFile(kManDir + "/zvsimradio-service.1");
    for (const char* needle : {".TH ZVSIMRADIO-SERVICE \"1\"", "\\-\\-config", ZVSR_EXPECTED_VERSION}) {
        EXPECT_NE(service.find(needle), std::string::npos) << needle << "\n" << service.substr(0, 400);
    }
}

}  // namespace
}  // namespace zvsr_e2e
