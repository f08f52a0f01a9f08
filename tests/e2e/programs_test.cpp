// The service and the client run as a user runs them: separate processes on a socket in a
// temporary folder, checked by their output and exit codes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace zvsr_e2e {
namespace {

const std::string kService = ZVSR_SERVICE_BIN;
const std::string kClient = ZVSR_CLIENT_BIN;
const char* const kHash = "7662ca28265134f85083234568fae1dd11fbc36c";

constexpr milliseconds kStartTimeout{10000};
constexpr milliseconds kStopTimeout{10000};

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// A service on its own socket in its own folder, with the known settings unless others are
// given; killed at the end if a test did not stop it.
class RunningService {
public:
    explicit RunningService(const std::vector<std::string>& extra = {}, const char* settings = kKnownSettings)
        : socket_(dir_.file("svc.sock")) {
        std::vector<std::string> argv = {kService, "--socket", socket_, "--config",
                                         dir_.write("settings.toml", settings)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<ChildProcess>(argv, outputIn(dir_.path()));
        ready_ = process_->waitForError("serving on", kStartTimeout);
    }

    bool ready() const { return ready_; }
    ChildProcess& process() { return *process_; }
    const std::string& socket() const { return socket_; }
    const TempDir& dir() const { return dir_; }
    std::string diagnostics() const { return process_->out() + process_->err(); }

    // Runs the client against this service.
    Exit client(std::vector<std::string> args, milliseconds timeout = milliseconds(30000)) const {
        args.insert(args.begin(), {kClient, "--socket", socket_});
        return run(args, dir_.path(), timeout);
    }
    ChildProcess* startClient(std::vector<std::string> args) {
        args.insert(args.begin(), {kClient, "--socket", socket_});
        clients_.push_back(std::make_unique<ChildProcess>(args, outputIn(dir_.path())));
        return clients_.back().get();
    }

    // The "name: value" lines of the dump, by name, with the leading spaces dropped.
    std::map<std::string, std::string> dumpValues() const {
        std::map<std::string, std::string> values;
        for (std::string line : lines(client({"dump"}).out)) {
            line.erase(0, line.find_first_not_of(' '));
            const size_t colon = line.find(": ");
            if (colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 2);
        }
        return values;
    }

private:
    TempDir dir_;
    std::string socket_;
    std::unique_ptr<ChildProcess> process_;
    std::vector<std::unique_ptr<ChildProcess>> clients_;
    bool ready_ = false;
};

TEST(Programs, EveryClientCommandAgainstKnownSettings) {
    RunningService service;
    ASSERT_TRUE(service.ready()) << service.diagnostics();
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Each client is a new process, so each one's first answer has serial 1.
    const Case cases[] = {
            {{"simlock"}, "simlock: value=3 text=\"network locked\"\n"},
            {{"power", "5"}, "power: state=5 value=5\n"},
            {{"auth", "2", "9", "010203"}, "auth: serial=1 slot=2 error=none result=030201\n"},
            {{"auth", "0", "0", ""}, "auth: serial=1 slot=0 error=invalid-argument result=\n"},
            {{"imsi", "2"}, "imsi: serial=1 slot=2 error=none result=\"22201\"\n"},
            {{"imsi", "1"}, "imsi: serial=1 slot=1 error=no-such-slot result=\"\"\n"},
            {{"dcxo", "7"}, "dcxo: serial=1 slot=7 error=none result=-12345\n"},
            {{"imei", "0"}, "imei: serial=1 slot=0 error=none result=\"356938035643809\"\n"},
            {{"imei", "-1"}, "imei: serial=1 slot=-1 error=no-such-slot result=\"\"\n"},
            {{"ack"}, "ack: sent\n"},
            {{"version"}, "version: 1\n"},
            {{"hash"}, std::string("hash: ") + kHash + "\n"},
    };
    for (const Case& c : cases) {
        const Exit e = service.client(c.args);
        EXPECT_EQ(e.code, 0) << c.args[0] << "\n" << e.err;
        EXPECT_EQ(e.out, c.out) << c.args[0];
        EXPECT_EQ(e.err, "") << c.args[0];
    }

    // A oneway request is not ordered before a later call, so the dump may need a moment to
    // show the acknowledgement.
    const std::vector<std::string> expected = {
            "dump:", "  zvsimradio-service, interface version 1", "    simlock: value=3 text=\"network locked\"",
            "    auth: rule=reverse", "    slot 2: imei=490154203237518 imsi=22201", "    power last requested: 5",
            "    acknowledgements: 1"};
    Exit dump;
    const bool complete = eventually([&] {
        dump = service.client({"dump"});
        const std::vector<std::string> dumped = lines(dump.out);
        return dump.code == 0 && std::all_of(expected.begin(), expected.end(), [&](const std::string& line) {
                   return std::find(dumped.begin(), dumped.end(), line) != dumped.end();
               });
    }, milliseconds(5000));
    EXPECT_TRUE(complete) << dump.out << dump.err;
}

TEST(Programs, JsonGivesOneObjectALine) {
    RunningService service;
    ASSERT_TRUE(service.ready()) << service.diagnostics();
    const Exit e = service.client({"--json", "all"});
    ASSERT_EQ(e.code, 0) << e.err;
    std::map<std::string, nlohmann::json> byCommand;
    for (const std::string& line : lines(e.out)) {
        nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(object.is_discarded()) << line;
        EXPECT_EQ(object["ok"], true) << line;
        byCommand[object["command"].get<std::string>()] = object;
    }
    EXPECT_EQ(byCommand.size(), 10u) << e.out;
    EXPECT_EQ(byCommand["version"]["version"], 1);
    EXPECT_EQ(byCommand["hash"]["hash"], kHash);
    EXPECT_EQ(byCommand["simlock"]["text"], "network locked");
    EXPECT_EQ(byCommand["power"]["value"], 1);
    EXPECT_EQ(byCommand["auth"]["result"], "d4c3b2a1");
    EXPECT_EQ(byCommand["imsi"]["result"], "310150123456789");
    EXPECT_EQ(byCommand["dcxo"]["result"], -12345);
    EXPECT_EQ(byCommand["imei"]["serial"], 4);
    EXPECT_TRUE(byCommand["dump"]["lines"].is_array());
}

TEST(Programs, AllRunsEveryCommandInTurn) {
    RunningService service;
    ASSERT_TRUE(service.ready()) << service.diagnostics();
    const Exit e = service.client({"all"});
    ASSERT_EQ(e.code, 0) << e.err;
    std::vector<std::string> heads;
    for (const std::string& line : lines(e.out)) {
        if (line.empty() || line[0] == ' ') continue;
        heads.push_back(line.substr(0, line.find(':')));
    }
    const std::vector<std::string> expected = {"version", "hash", "simlock", "power", "auth",
                                               "imsi",    "dcxo", "imei",    "ack",   "dump"};
    EXPECT_EQ(heads, expected) << e.out;
    // The dump, taken by this very client, lists it with its four requests.
    EXPECT_NE(e.out.find("  clients: 1\n"), std::string::npos) << e.out;
    EXPECT_NE(e.out.find(" requests=4 "), std::string::npos) << e.out;
    // Once the client has gone, every answer is delivered and the acknowledgement counted.
    std::map<std::string, std::string> after;
    EXPECT_TRUE(eventually([&] {
        after = service.dumpValues();
        return after["clients"] == "0" && after["acknowledgements"] == "1" && after["answers delivered"] == "4";
    }, milliseconds(5000))) << service.client({"dump"}).out;
}

TEST(Programs, BadSettingsAreReportedWithTheirLineAndNothingIsServed) {
    struct Case {
        std::string settings;
        std::vector<std::string> flags;
        std::string message;
    };
    const Case cases[] = {
            // Deep enough to overflow the parser's stack if it were given the file.
            {"a = " + std::string(100000, '['), {}, "settings.toml:1: nested deeper than 16 levels of [ ] and { }"},
            {std::string(1600000, '\n'), {}, "settings.toml: 1600000 bytes; a settings file is at most 1048576 bytes"},
            // A text that would not fit in a reply, in a file that is too large already.
            {"[simlock]\ntext = \"" + std::string(2000000, 'x') + "\"\n", {},
             "settings.toml: 2000020 bytes; a settings file is at most"},
            {"[simlock]\ntext = \"" + std::string(1048000, 'x') + "\"\n", {},
             "settings.toml:2: simlock.text: 1048000 bytes; at most "},
            {"[service]\nsocket_mode = \"0999\"\n", {}, "settings.toml:2: service.socket_mode: must be"},
            {"", {"--socket-mode", "0066"}, "--socket-mode: 0066 must let the owner read and write (0600)"},
            {"[service]\nallowed_uids = [1000, \"x\"]\n", {}, "settings.toml:2: service.allowed_uids: must be an integer"},
            {"", {"--allowed-uids", "1000;1001"}, "--allowed-uids: \"1000;1001\" is not a uid"},
            {"[service]\ncallback_timeout_ms = 0\n", {}, "settings.toml:2: service.callback_timeout_ms: 0 is outside"},
            {"", {"--callback-timeout-ms", "-1"}, "--callback-timeout-ms: -1 is outside 1 to 600000"},
            {"", {"--sessions-per-uid", "0"}, "--sessions-per-uid: 0 is outside 1 to 4096"},
            {"[simlock]\nvalue = 1\ntext = 7\n", {}, "settings.toml:3: simlock.text: must be a string"},
            {"\n\n[slot.0]\nimei = \"12\"\n", {}, "settings.toml:4: slot.0.imei: an IMEI is 15 decimal digits"},
            {"[auth]\nrule = \"rot13\"\n", {}, "settings.toml:2: auth.rule: must be one of"},
            {"[service\n", {}, "settings.toml:1: "},
            {"", {"--threads", "0"}, "--threads: 0 is outside 1 to 64"},
            {"", {"--imei", "0=1"}, "--imei: 0=1: an IMEI is 15 decimal digits"},
            {"", {"--simlock-value", "2147483648"}, "--simlock-value"},
            {"", {"--frobnicate"}, "--frobnicate"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<std::string> argv = {kService, "--socket", dir.file("svc.sock"), "--config",
                                         dir.write("settings.toml", c.settings)};
        argv.insert(argv.end(), c.flags.begin(), c.flags.end());
        // A bound for a hang only: the settings parser takes seconds over a megabyte under sanitizers.
        const Exit e = run(argv, dir.path(), milliseconds(60000));
        EXPECT_EQ(e.code, 2) << c.message << "\n" << e.err.substr(0, 2000);
        EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err.substr(0, 2000);
        EXPECT_FALSE(exists(dir.file("svc.sock"))) << c.message;
    }

    // What --config names must be a regular file: anything else is refused at once, with the
    // cause; a FIFO is not waited on.
    struct NotAFile {
        const char* name;
        int (*make)(const char* path);  // null: nothing there
        const char* message;
    };
    const NotAFile others[] = {
            {"none.toml", nullptr, "none.toml: cannot open the settings file: No such file or directory"},
            {"folder", [](const char* path) { return mkdir(path, 0700); }, "folder: not a regular file (a directory)"},
            {"fifo", [](const char* path) { return mkfifo(path, 0600); }, "fifo: not a regular file (a FIFO)"},
    };
    for (const NotAFile& o : others) {
        TempDir dir;
        const std::string path = dir.file(o.name);
        if (o.make != nullptr) {
            ASSERT_EQ(o.make(path.c_str()), 0) << o.name;
        }
        const Exit e = run({kService, "--config", path, "--socket", dir.file("s")}, dir.path(), milliseconds(10000));
        EXPECT_FALSE(e.timedOut) << o.name;
        EXPECT_EQ(e.code, 2) << o.name << "\n" << e.err;
        EXPECT_NE(e.err.find(o.message), std::string::npos) << e.err;
        EXPECT_FALSE(exists(dir.file("s"))) << o.name;
    }
}

TEST(Programs, ServiceStopsOnSigintAndSigtermAndRemovesItsSocket) {
    for (int sig : {SIGINT, SIGTERM}) {
        RunningService service;
        ASSERT_TRUE(service.ready()) << service.diagnostics();
        ASSERT_TRUE(exists(service.socket()));
        // A client holding a session and a callback does not keep the service from stopping.
        ChildProcess* waiting = service.startClient({"--callback-delay", "60000", "imsi", "0"});
        ASSERT_TRUE(eventually([&] { return service.dumpValues()["clients"] == "1"; }, kStartTimeout));
        service.process().signal(sig);
        EXPECT_EQ(service.process().wait(kStopTimeout), 0) << strsignal(sig) << service.diagnostics();
        EXPECT_FALSE(exists(service.socket())) << strsignal(sig);
        EXPECT_NE(service.process().err().find(sig == SIGINT ? "SIGINT, stopping" : "SIGTERM, stopping"),
                  std::string::npos);
        waiting->signal(SIGKILL);
    }
}

// Binds a socket at `path` and closes it without listening: the file stays, nobody answers.
void leaveStaleSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
}

TEST(Programs, ServiceReplacesAStaleSocketButNotALiveOneOrAFile) {
    RunningService first;
    ASSERT_TRUE(first.ready()) << first.diagnostics();
    const Exit second = run({kService, "--socket", first.socket()}, first.dir().path(), milliseconds(10000));
    EXPECT_EQ(second.code, 1);
    EXPECT_NE(second.err.find("another service already serves on " + first.socket()), std::string::npos) << second.err;
    EXPECT_EQ(first.client({"version"}).code, 0);

    TempDir dir;
    const std::string file = dir.write("plain", "keep me");
    const Exit onFile = run({kService, "--socket", file}, dir.path(), milliseconds(10000));
    EXPECT_EQ(onFile.code, 1);
    EXPECT_NE(onFile.err.find("exists and is not a socket"), std::string::npos) << onFile.err;
    EXPECT_TRUE(exists(file));

    const std::string stale = dir.file("stale.sock");
    leaveStaleSocket(stale);
    ChildProcess service({kService, "--socket", stale}, outputIn(dir.path()));
    ASSERT_TRUE(service.waitForError("serving on", kStartTimeout)) << service.err();
    EXPECT_NE(service.err().find("removed the stale socket"), std::string::npos);
    EXPECT_EQ(run({kClient, "--socket", stale, "version"}, dir.path()).out, "version: 1\n");
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(kStopTimeout), 0);
}

TEST(Programs, ClientWithoutAServiceSaysWhy) {
    TempDir dir;
    const std::string missing = dir.file("missing.sock");
    const std::string stale = dir.file("stale.sock");
    leaveStaleSocket(stale);
    const std::string file = dir.write("file", "");
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
            {missing, "No such file or directory"},
            {stale, "no service listens there (Connection refused)"},
            {file, "not a socket"},
    };
    for (const Case& c : cases) {
        const Exit e = run({kClient, "--socket", c.path, "simlock"}, dir.path());
        EXPECT_EQ(e.code, 3) << e.err;
        EXPECT_EQ(e.err, "zvsimradio-client: cannot connect to " + c.path + ": " + c.reason + "\n");
        EXPECT_EQ(e.out, "");
    }
    const Exit json = run({kClient, "--socket", missing, "--json", "version"}, dir.path());
    EXPECT_EQ(json.code, 3);
    EXPECT_EQ(nlohmann::json::parse(json.out)["reason"], "No such file or directory");
    // Bad arguments are found before any connection is tried.
    const Exit usage = run({kClient, "--socket", missing, "power"}, dir.path());
    EXPECT_EQ(usage.code, 2);
    EXPECT_NE(usage.err.find("Usage:"), std::string::npos);
}

// Reads "<cmd>: serial=N slot=S ..." lines.
struct AnswerLine {
    std::string command;
    int serial = 0;
    int slot = 0;
};
std::vector<AnswerLine> answerLines(const std::string& out) {
    std::vector<AnswerLine> answers;
    for (const std::string& line : lines(out)) {
        AnswerLine a;
        char command[16] = {};
        if (std::sscanf(line.c_str(), "%15[a-z]: serial=%d slot=%d", command, &a.serial, &a.slot) == 3) {
            a.command = command;
            answers.push_back(a);
        }
    }
    return answers;
}

TEST(Programs, TwoClientsAtOnceEachGetTheirOwnCallbacks) {
    RunningService service;
    ASSERT_TRUE(service.ready()) << service.diagnostics();
    constexpr int kEach = 300;
    // The delay keeps both clients' answers in flight together.
    ChildProcess* imsi = service.startClient({"--repeat", std::to_string(kEach), "--callback-delay", "2", "imsi", "0"});
    ChildProcess* imei = service.startClient({"--repeat", std::to_string(kEach), "--callback-delay", "2", "imei", "2"});
    ASSERT_EQ(imsi->wait(milliseconds(60000)), 0) << imsi->err();
    ASSERT_EQ(imei->wait(milliseconds(60000)), 0) << imei->err();
    struct Expect {
        ChildProcess* process;
        const char* command;
        int slot;
    };
    for (const Expect& x : {Expect{imsi, "imsi", 0}, Expect{imei, "imei", 2}}) {
        const std::vector<AnswerLine> answers = answerLines(x.process->out());
        ASSERT_EQ(answers.size(), static_cast<size_t>(kEach)) << x.command;
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(answers[i].command, x.command);
            EXPECT_EQ(answers[i].slot, x.slot);
            EXPECT_EQ(answers[i].serial, i + 1) << x.command << " answer " << i;
        }
    }
    // The service delivered them all. A client leaves right after its last callback returns,
    // so that callback's status may not make it back: the service then counts the answer as
    // lost to a gone client rather than delivered.
    std::map<std::string, std::string> dump = service.dumpValues();
    EXPECT_EQ(std::stoi(dump["answers delivered"]) + std::stoi(dump["answers to a dead client"]), 2 * kEach)
            << service.client({"dump"}).out;
    EXPECT_LE(std::stoi(dump["answers to a dead client"]), 2);
    EXPECT_EQ(dump["answers failed"], "0 (last error: none)");
    EXPECT_EQ(dump["answers without a callback"], "0");
    EXPECT_EQ(dump["clients"], "0");
}

TEST(Programs, ClientKilledWhileCalledBackIsForgottenAndCounted) {
    RunningService service;
    ASSERT_TRUE(service.ready()) << service.diagnostics();
    // Twenty answers of 300 ms each: the service is inside a callback most of the time.
    ChildProcess* slow = service.startClient({"--repeat", "20", "--callback-delay", "300", "--timeout", "60000", "dcxo", "1"});
    // Once the second answer is in, the first callback has returned to the service.
    ASSERT_TRUE(eventually([&] { return answerLines(slow->out()).size() >= 2; }, milliseconds(15000))) << slow->err();
    slow->signal(SIGKILL);
    EXPECT_EQ(slow->wait(milliseconds(5000)), -SIGKILL);

    std::map<std::string, std::string> dump;
    ASSERT_TRUE(eventually([&] {
        dump = service.dumpValues();
        return dump["clients"] == "0";
    }, milliseconds(10000))) << service.client({"dump"}).out;
    EXPECT_EQ(dump["clients died"], "1");
    const int delivered = std::stoi(dump["answers delivered"]);
    const int lost = std::stoi(dump["answers to a dead client"]);
    EXPECT_GE(delivered, 1);
    EXPECT_GE(lost, 1);
    // Every request is accounted for: delivered before the kill, or counted as lost to it,
    // also those the runtime still hands over after the death.
    EXPECT_EQ(delivered + lost, 20) << service.client({"dump"}).out;
    EXPECT_EQ(dump["answers without a callback"], "0");
    EXPECT_EQ(dump["answers failed"], "0 (last error: none)");

    // The service goes on serving.
    EXPECT_EQ(service.client({"imei", "0"}).out, "imei: serial=1 slot=0 error=none result=\"356938035643809\"\n");
    EXPECT_TRUE(service.process().running());
}

TEST(Programs, AnswerThatComesTooLateIsReportedAsATimeout) {
    RunningService service;
    ASSERT_TRUE(service.ready()) << service.diagnostics();
    // The client's own callback takes a second to take the answer in.
    const Exit late = service.client({"--timeout", "300", "--callback-delay", "1000", "imsi", "0"});
    EXPECT_EQ(late.code, 4) << late.out << late.err;
    EXPECT_EQ(late.out, "");
    EXPECT_EQ(late.err, "zvsimradio-client: imsi: no answer within 300 ms (0 of 1 answers)\n");
    const Exit json = service.client({"--json", "--timeout", "300", "--callback-delay", "1000", "dcxo", "0"});
    EXPECT_EQ(json.code, 4);
    EXPECT_EQ(nlohmann::json::parse(json.out),
              nlohmann::json::parse(R"({"command":"dcxo","ok":false,"timeout_ms":300,"answers":0,"expected":1})"));
}

}  // namespace
}  // namespace zvsr_e2e
