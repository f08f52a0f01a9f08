// zvsimradio-service run as a service manager or a person runs it: its log on stderr, the log
// level flags, reloading the settings on SIGHUP, and --version.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "process.h"

namespace zvsr_e2e {
namespace {

const std::string kService = ZVSR_SERVICE_BIN;
const std::string kClient = ZVSR_CLIENT_BIN;
const std::string kVersion = ZVSR_PROJECT_VERSION;

constexpr milliseconds kStartTimeout{10000};
constexpr milliseconds kStopTimeout{10000};

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

size_t countOf(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// The lines of the text that match the pattern.
std::vector<std::string> matching(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    std::vector<std::string> found;
    for (const std::string& line : lines(text)) {
        if (std::regex_search(line, re)) found.push_back(line);
    }
    return found;
}

// The runtime's own lines carry no level yet; every other line is the service's.
std::vector<std::string> serviceLines(const std::string& err) {
    std::vector<std::string> out;
    for (const std::string& line : lines(err)) {
        if (line.rfind("binder_host: ", 0) != 0) out.push_back(line);
    }
    return out;
}

const char* const kTimestamped =
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} (error|warning|notice|info|debug): \S)";

// A service on a socket in its own folder; ready once the socket is there (so that --quiet,
// which announces nothing, is ready too). Killed at the end if a test did not stop it.
class Service {
public:
    // `settings` goes to settings.toml and --config unless null, with @DIR@ standing for the
    // service's folder; `socketFlag` false leaves the socket to the settings file.
    explicit Service(const std::vector<std::string>& flags, const char* settings = "",
                     bool socketFlag = true, const std::vector<std::string>& env = {},
                     const std::string& errPath = "")
        : socket_(dir_.file("svc.sock")) {
        std::vector<std::string> argv = {kService};
        if (socketFlag) argv.insert(argv.end(), {"--socket", socket_});
        if (settings != nullptr) argv.insert(argv.end(), {"--config", writeSettings(settings)});
        argv.insert(argv.end(), flags.begin(), flags.end());
        ChildProcess::Options options = outputIn(dir_.path());
        options.env = env;
        options.errPath = errPath;
        process_ = std::make_unique<ChildProcess>(argv, options);
        ready_ = eventually([&] { return exists(socket_) || !process_->running(); }, kStartTimeout) &&
                 exists(socket_);
    }

    bool ready() const { return ready_; }
    ChildProcess& process() { return *process_; }
    const std::string& socket() const { return socket_; }
    const TempDir& dir() const { return dir_; }
    std::string settingsPath() const { return dir_.file("settings.toml"); }
    std::string writeSettings(std::string text) const {
        for (size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@")) {
            text.replace(at, 5, dir_.path());
        }
        return dir_.write("settings.toml", text);
    }
    std::string err() const { return process_->err(); }

    Exit client(std::vector<std::string> args) const {
        args.insert(args.begin(), {kClient, "--socket", socket_});
        return run(args, dir_.path());
    }
    // Runs the client and returns its pid, once it has ended with code 0.
    pid_t clientPid(std::vector<std::string> args) const {
        args.insert(args.begin(), {kClient, "--socket", socket_});
        ChildProcess p(args, outputIn(dir_.path()));
        EXPECT_EQ(p.wait(milliseconds(30000)), 0) << p.err();
        return p.pid();
    }

    // SIGHUP, then waits for the reload's first log line, the `count`th since the start.
    // The bound only tells a hang: a sanitizer build reads a file of a megabyte slowly.
    bool reload(size_t count) {
        process_->signal(SIGHUP);
        return eventually([&] { return countOf(err(), "SIGHUP: ") >= count; }, milliseconds(60000));
    }

    // SIGTERM; true once it has exited with 0.
    bool stop() {
        process_->signal(SIGTERM);
        return process_->wait(kStopTimeout) == 0;
    }

private:
    TempDir dir_;
    std::string socket_;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

TEST(ServiceProgram, EveryLogLineCarriesATimeAndALevel) {
    Service service({});
    ASSERT_TRUE(service.ready()) << service.err();
    const pid_t client = service.clientPid({"imsi", "0"});
    ASSERT_TRUE(service.stop()) << service.err();
    EXPECT_EQ(service.process().out(), "") << "the log goes to stderr only";

    const std::string err = service.err();
    const std::vector<std::string> logged = serviceLines(err);
    ASSERT_FALSE(logged.empty());
    const std::regex timestamped(kTimestamped);
    for (const std::string& line : logged) EXPECT_TRUE(std::regex_search(line, timestamped)) << line;

    // What the service saw, in this order, each at its level.
    const std::string who = "client uid=" + std::to_string(getuid()) + " pid=" + std::to_string(client);
    const std::vector<std::string> expected = {
            "info: settings loaded from " + service.settingsPath(),
            "notice: zvsimradio-service " + kVersion + " serving on " + service.socket() + " with 4 threads",
            "info: " + who + " set its callback",
            "info: " + who + " cleared its callback",
            "notice: SIGTERM, stopping",
            // Delivered, or lost to the client leaving before the callback's status was back.
            "info: stopped after 1 answer requests: ",
    };
    size_t from = 0;
    for (const std::string& e : expected) {
        const size_t at = err.find(e, from);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: " << e << "\n" << err;
        if (at != std::string::npos) from = at;
    }
}

TEST(ServiceProgram, QuietAndVerboseSetTheLevel) {
    struct Case {
        std::vector<std::string> flags;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::string request = R"(debug: client uid=\d+ pid=\d+: getImsi\(0\)$)";
    const Case cases[] = {
            {{}, {"notice: zvsimradio-service", "info: client uid=", "warning: removed the stale socket"}, {"debug: "}},
            {{"--verbose"}, {"info: client uid=", request, "debug:   simlock: value=0"}, {}},
            {{"-v"}, {request}, {}},
            // Only problems: the stale socket is reported, nothing else.
            {{"--quiet"}, {"warning: removed the stale socket"}, {"notice: ", "info: ", "debug: "}},
            {{"-q"}, {"warning: removed the stale socket"}, {"notice: ", "info: ", "debug: "}},
    };
    for (const Case& c : cases) {
        const std::string flags = c.flags.empty() ? "(none)" : c.flags[0];
        // A socket that nobody listens on, for a warning that every level shows.
        TempDir scratch;
        const std::string stale = scratch.file("stale.sock");
        {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(fd, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, stale.c_str(), sizeof(address.sun_path) - 1);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            close(fd);
        }
        std::vector<std::string> argv = {kService, "--socket", stale};
        argv.insert(argv.end(), c.flags.begin(), c.flags.end());
        ChildProcess service(argv, outputIn(scratch.path()));
        ASSERT_TRUE(eventually([&] { return run({kClient, "--socket", stale, "version"}, scratch.path()).code == 0; },
                               kStartTimeout))
                << flags << "\n" << service.err();
        EXPECT_EQ(run({kClient, "--socket", stale, "imsi", "0"}, scratch.path()).code, 0) << flags;
        service.signal(SIGTERM);
        ASSERT_EQ(service.wait(kStopTimeout), 0) << flags << "\n" << service.err();
        const std::string err = service.err();
        for (const std::string& p : c.present) {
            EXPECT_FALSE(matching(err, p).empty()) << flags << ": no " << p << "\n" << err;
        }
        for (const std::string& a : c.absent) {
            EXPECT_TRUE(matching(err, a).empty()) << flags << ": " << a << "\n" << err;
        }
    }

    TempDir dir;
    const Exit both = run({kService, "--socket", dir.file("s.sock"), "--quiet", "--verbose"}, dir.path());
    EXPECT_EQ(both.code, 2);
    EXPECT_NE(both.err.find("excludes"), std::string::npos) << both.err;
    EXPECT_FALSE(exists(dir.file("s.sock")));
}

TEST(ServiceProgram, RepeatedLinesOfOneKindAreLimitedAndCounted) {
    Service service({"--verbose"});
    ASSERT_TRUE(service.ready()) << service.err();
    constexpr int kRequests = 300;
    service.clientPid({"--repeat", std::to_string(kRequests), "imsi", "0"});
    ASSERT_TRUE(service.stop()) << service.err();

    const std::string err = service.err();
    const size_t written = matching(err, R"(debug: client uid=\d+ pid=\d+: getImsi\(0\)$)").size();
    size_t suppressed = 0;
    for (const std::string& line : matching(err, R"(suppressed \d+ more "request" lines)")) {
        EXPECT_NE(line.find(" debug: suppressed "), std::string::npos) << line;
        suppressed += std::stoul(line.substr(line.find("suppressed ") + 11));
    }
    // Some requests are logged, far from all, and the rest are counted: none vanishes.
    EXPECT_GE(written, 10u) << err;
    EXPECT_LT(written, static_cast<size_t>(kRequests)) << err;
    EXPECT_EQ(written + suppressed, static_cast<size_t>(kRequests)) << err;
    // Other kinds are not held back by the flood.
    EXPECT_EQ(matching(err, "info: client uid=.* set its callback$").size(), 1u) << err;
}

TEST(ServiceProgram, AClientKilledWhileAnsweredIsLoggedOnceWithWhatItLost) {
    Service service({});
    ASSERT_TRUE(service.ready()) << service.err();
    // Twenty answers of 300 ms each: most are still waiting when the client dies.
    ChildProcess slow({kClient, "--socket", service.socket(), "--repeat", "20", "--callback-delay", "300",
                       "--timeout", "60000", "dcxo", "1"},
                      outputIn(service.dir().path()));
    ASSERT_TRUE(eventually([&] { return lines(slow.out()).size() >= 2; }, milliseconds(15000))) << slow.err();
    slow.signal(SIGKILL);
    ASSERT_EQ(slow.wait(milliseconds(5000)), -SIGKILL);
    const std::string who = "client uid=" + std::to_string(getuid()) + " pid=" + std::to_string(slow.pid());
    // Found by the death notice or by the callback that failed, whichever came first; either
    // way the answers it lost are told of, with the death or as they come up. The answer in
    // flight may fail a little after the death notice is logged, so the test waits for both.
    const std::regex toldWithTheDeath("warning: " + who +
                                      " died(; \\d+ answers waiting for it are| while answered; its "
                                      "getDcxoInfoResponse serial \\d+( and the \\d+ answers after it are| is)) "
                                      "not delivered$");
    const std::string toldLater =
            "info: " + who + " has died; its getDcxoInfoResponse( serial \\d+)? is not delivered$";
    const auto toldOfWhatItLost = [&](const std::string& err) {
        const std::vector<std::string> died = matching(err, who + " died");
        return !died.empty() && (std::regex_search(died[0], toldWithTheDeath) ||
                                 (std::regex_search(died[0], std::regex("info: " + who + " died$")) &&
                                  !matching(err, toldLater).empty()));
    };
    EXPECT_TRUE(eventually([&] { return toldOfWhatItLost(service.err()); }, kStopTimeout)) << service.err();
    ASSERT_TRUE(service.stop()) << service.err();
    const std::string err = service.err();
    EXPECT_EQ(matching(err, who + " died").size(), 1u) << err;
    EXPECT_TRUE(toldOfWhatItLost(err)) << err;
}

const char* const kFirstSettings = R"(
[service]
threads = 4
[simlock]
value = 3
text = "network locked"
[dcxo]
value = 111
[slot.0]
imei = "356938035643809"
)";

const char* const kSecondSettings = R"(
[service]
threads = 2
[simlock]
value = 7
text = "unlocked by reload"
[dcxo]
value = 111
[slot.0]
imei = "490154203237518"
)";

TEST(ServiceProgram, SighupAppliesAGoodFileAndKeepsTheSettingsOnABadOne) {
    Service service({}, kFirstSettings);
    ASSERT_TRUE(service.ready()) << service.err();
    EXPECT_EQ(service.client({"simlock"}).out, "simlock: value=3 text=\"network locked\"\n");

    service.writeSettings(kSecondSettings);
    ASSERT_TRUE(service.reload(1)) << service.err();
    EXPECT_EQ(service.client({"simlock"}).out, "simlock: value=7 text=\"unlocked by reload\"\n");
    EXPECT_EQ(service.client({"imei", "0"}).out, "imei: serial=1 slot=0 error=none result=\"490154203237518\"\n");
    EXPECT_NE(service.client({"dump"}).out.find("    threads: 2\n"), std::string::npos);
    // The log names what changed and only that.
    std::string err = service.err();
    EXPECT_EQ(matching(err, R"(notice: SIGHUP: settings read again from .*settings\.toml$)").size(), 1u) << err;
    EXPECT_EQ(matching(err, R"(notice:   in force now: simlock: value=7 text="unlocked by reload"$)").size(), 1u)
            << err;
    EXPECT_EQ(matching(err, R"(notice:   in force now: threads: 2$)").size(), 1u) << err;
    EXPECT_EQ(matching(err, R"(notice:   in force now: slot 0: imei=490154203237518 imsi=-$)").size(), 1u) << err;
    EXPECT_TRUE(matching(err, "in force now: dcxo").empty()) << err;

    // Each bad file is refused with its reason; the second settings stay and are answered.
    struct Bad {
        std::optional<std::string> settings;  // none: no file at all
        const char* reason;                   // a pattern
    };
    const Bad bad[] = {
            {"[simlock]\ntext = 7\n", R"(error: .*/settings\.toml:2: simlock\.text: must be a string$)"},
            {"[service\n", R"(error: .*/settings\.toml:1: )"},
            {"[dcxo]\nvalue = 1\n[slot.0]\nimei = \"12\"\n",
             R"(error: .*/settings\.toml:4: slot\.0\.imei: an IMEI is 15 decimal digits$)"},
            {"a = " + std::string(100000, '['), R"(error: .*/settings\.toml:1: nested deeper than 16 levels)"},
            {"[simlock]\ntext = \"" + std::string(1048000, 'x') + "\"\n",
             R"(error: .*/settings\.toml:2: simlock\.text: 1048000 bytes; at most \d+ fit in the reply)"},
            {std::string(1048577, '\n'), R"(error: .*/settings\.toml: 1048577 bytes; a settings file is at most)"},
            {std::nullopt, R"(error: .*/settings\.toml: cannot open the settings file: No such file or directory$)"},
    };
    size_t reloads = 1;
    for (const Bad& b : bad) {
        if (b.settings) {
            service.writeSettings(*b.settings);
        } else {
            ASSERT_EQ(unlink(service.settingsPath().c_str()), 0);
        }
        ASSERT_TRUE(service.reload(++reloads)) << service.err();
        err = service.err();
        EXPECT_EQ(countOf(err, "is not taken, the settings stay as they are"), reloads - 1) << err;
        EXPECT_FALSE(matching(err, b.reason).empty()) << b.reason << "\n" << err;
        EXPECT_EQ(service.client({"simlock"}).out, "simlock: value=7 text=\"unlocked by reload\"\n") << b.reason;
        EXPECT_EQ(service.client({"dcxo", "0"}).out, "dcxo: serial=1 slot=0 error=none result=111\n") << b.reason;
    }
    EXPECT_TRUE(service.process().running());
    EXPECT_TRUE(service.stop()) << service.err();
    EXPECT_FALSE(exists(service.socket()));
}

TEST(ServiceProgram, SighupSaysWhatWaitsForARestart) {
    // The socket comes from the file here, so a new path in the file is a change.
    Service service({}, "[service]\nsocket = \"@DIR@/svc.sock\"\n", false);
    ASSERT_TRUE(service.ready()) << service.err();
    const std::string other = std::to_string(getuid() + 1);
    service.writeSettings("[service]\nsocket = \"@DIR@/other.sock\"\nsocket_mode = \"0660\"\nallowed_uids = [" + other +
                          "]\nsessions_per_uid = 2\n[simlock]\ntext = \"b\"\n");
    ASSERT_TRUE(service.reload(1)) << service.err();
    const std::string err = service.err();
    const std::string later = "warning: SIGHUP: changed settings that take effect only after a restart:";
    EXPECT_NE(err.find(later), std::string::npos) << err;
    for (const std::string& line :
         {"warning:   socket: " + service.dir().file("other.sock") + " (serving on " + service.socket() +
                  " until a restart)",
          std::string("warning:   socket mode: 0660 (0600 until a restart)"),
          "warning:   allowed uids: " + other + " (the service's own until a restart)",
          std::string("warning:   sessions per uid: 2 (64 until a restart)")}) {
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    }
    // The socket keeps its mode, and this uid is still let in.
    EXPECT_EQ(modeOf(service.socket()), 0600u);
    EXPECT_NE(err.find("notice:   in force now: simlock: value=0 text=\"b\""), std::string::npos) << err;
    EXPECT_TRUE(matching(err, "in force now: socket").empty()) << err;
    // Still on the old socket, answering from the new settings.
    EXPECT_EQ(service.client({"simlock"}).out, "simlock: value=0 text=\"b\"\n");
    EXPECT_FALSE(exists(service.dir().file("other.sock")));
    EXPECT_NE(service.client({"dump"}).out.find("    socket: " + service.socket() + "\n"), std::string::npos);
    EXPECT_TRUE(service.stop()) << service.err();
    EXPECT_FALSE(exists(service.socket()));
}

TEST(ServiceProgram, SighupWithoutASettingsFileChangesNothing) {
    Service service({"--simlock-text", "from a flag"}, nullptr);
    ASSERT_TRUE(service.ready()) << service.err();
    ASSERT_TRUE(service.reload(1)) << service.err();
    EXPECT_FALSE(matching(service.err(), "warning: SIGHUP: there is no settings file to read again").empty())
            << service.err();
    EXPECT_EQ(service.client({"simlock"}).out, "simlock: value=0 text=\"from a flag\"\n");
    EXPECT_TRUE(service.stop()) << service.err();
}

TEST(ServiceProgram, SocketModeIsTheSocketFilesMode) {
    struct Case {
        std::vector<std::string> flags;
        const char* settings;
        mode_t mode;
    };
    const Case cases[] = {
            {{}, "", 0600},
            {{}, "[service]\nsocket_mode = \"0660\"\n", 0660},
            {{"--socket-mode", "640"}, "[service]\nsocket_mode = \"0660\"\n", 0640},
    };
    for (const Case& c : cases) {
        Service service(c.flags, c.settings);
        ASSERT_TRUE(service.ready()) << service.err();
        EXPECT_EQ(modeOf(service.socket()), c.mode) << c.settings;
        EXPECT_TRUE(service.stop()) << service.err();
    }
}

// Connects to `path` and closes at once: whether something listens there.
bool accepts(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

// Started as a service manager starts it for a socket unit: the listening socket is descriptor
// 3, LISTEN_FDS=1 and LISTEN_PID its own pid. It serves that socket, and when it stops it
// leaves the socket, which the manager still holds, as it is: there and listening.
TEST(ServiceProgram, SocketActivationServesThePassedSocketAndLeavesIt) {
    TempDir dir;
    const std::string path = dir.file("activated.sock");
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(fd, 16), 0);

    ChildProcess::Options options = outputIn(dir.path());
    options.fd3 = fd;
    options.env = {"LISTEN_FDS=1"};
    // LISTEN_PID must be the service's own pid: the shell sets it to its own and execs it.
    options.wrapper = {"/bin/sh", "-c", "LISTEN_PID=$$ exec \"$0\" \"$@\""};
    ChildProcess service({kService}, options);
    ASSERT_TRUE(service.started()) << service.startError();
    ASSERT_TRUE(service.waitForError("socket-activated: serving on the socket passed as descriptor 3 (" + path + ")",
                                     kStartTimeout))
            << service.err();
    const Exit imsi = run({kClient, "--socket", path, "imsi", "0"}, dir.path());
    EXPECT_EQ(imsi.code, 0) << imsi.err << service.err();

    service.signal(SIGTERM);
    ASSERT_EQ(service.wait(kStopTimeout), 0) << service.err();
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << "the service removed the socket it was passed";
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_TRUE(accepts(path)) << "the passed socket no longer listens after the service stopped";
    close(fd);
}

// A client whose uid is not allowed is refused before it sends anything; the service logs the
// refusal with the peer's uid and pid (the runtime leaves the line to it), and goes on.
TEST(ServiceProgram, AllowedUidsRefuseEveryOtherUidAndTheRefusalIsLogged) {
    const uid_t me = getuid();
    const std::string other = std::to_string(me + 1);
    {
        Service service({}, ("[service]\nallowed_uids = [" + other + "]\n").c_str());
        ASSERT_TRUE(service.ready()) << service.err();
        ChildProcess client({kClient, "--socket", service.socket(), "version"}, outputIn(service.dir().path()));
        ASSERT_EQ(client.wait(milliseconds(30000)), 3) << client.err();
        EXPECT_NE(client.err().find("the service refused this client"), std::string::npos) << client.err();
        const std::string line = "warning: refused a peer uid=" + std::to_string(me) + " pid=" +
                                 std::to_string(client.pid()) + ": uid not allowed";
        EXPECT_TRUE(eventually([&] { return service.err().find(line) != std::string::npos; }, kStartTimeout))
                << service.err();
        EXPECT_TRUE(matching(service.err(), "^binder_host: refused").empty()) << service.err();
        EXPECT_TRUE(service.stop()) << service.err();
    }
    // Listed among others, the uid is let in.
    Service service({"--allowed-uids", other + "," + std::to_string(me)});
    ASSERT_TRUE(service.ready()) << service.err();
    EXPECT_EQ(service.client({"version"}).out, "version: 1\n");
    EXPECT_NE(service.client({"dump"}).out.find("    allowed uids: " + other + ", " + std::to_string(me) + "\n"),
              std::string::npos);
    EXPECT_TRUE(service.stop()) << service.err();
}

// One session per uid: a second client of the same uid is refused while the first holds its
// session, and let in once it has gone.
TEST(ServiceProgram, SessionsPerUidRefuseTheOneTooMany) {
    Service service({}, "[service]\nsessions_per_uid = 1\ncallback_timeout_ms = 60000\n");
    ASSERT_TRUE(service.ready()) << service.err();
    ChildProcess holder({kClient, "--socket", service.socket(), "--callback-delay", "60000", "--timeout", "60000",
                         "imsi", "0"},
                        outputIn(service.dir().path()));
    const std::string holding = "client uid=" + std::to_string(getuid()) + " pid=" + std::to_string(holder.pid()) +
                                " set its callback";
    ASSERT_TRUE(eventually([&] { return service.err().find(holding) != std::string::npos; }, kStartTimeout))
            << service.err();
    ChildProcess second({kClient, "--socket", service.socket(), "version"}, outputIn(service.dir().path()));
    ASSERT_EQ(second.wait(milliseconds(30000)), 3) << second.err();
    EXPECT_TRUE(eventually([&] {
        return service.err().find("warning: refused a peer uid=" + std::to_string(getuid()) + " pid=" +
                                  std::to_string(second.pid()) + ": too many sessions for the uid") !=
               std::string::npos;
    }, kStartTimeout)) << service.err();

    holder.kill();
    Exit after;
    EXPECT_TRUE(eventually([&] { return (after = service.client({"version"})).code == 0; }, kStartTimeout))
            << after.err << service.err();
    EXPECT_TRUE(service.stop()) << service.err();
}

// A callback that takes longer than the deadline is counted as timed out, apart from the
// failures, and not sent again. A new deadline read on SIGHUP holds for callbacks set after it.
TEST(ServiceProgram, CallbackTimeoutCountsASlowCallbackApart) {
    Service service({}, "[service]\ncallback_timeout_ms = 300\n");
    ASSERT_TRUE(service.ready()) << service.err();
    // The client's callback takes 1.5 s; the client itself waits long enough to see it.
    const pid_t slow = service.clientPid({"--callback-delay", "1500", "--timeout", "20000", "imsi", "0"});
    auto dumped = [&](const std::string& line) {
        return eventually([&] { return service.client({"dump"}).out.find(line) != std::string::npos; }, kStartTimeout);
    };
    EXPECT_TRUE(dumped("  answers timed out: 1 (outcome unknown, not sent again)\n")) << service.client({"dump"}).out;
    const std::string dump = service.client({"dump"}).out;
    EXPECT_NE(dump.find("  answers delivered: 0\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("  answers failed: 0 (last error: none)\n"), std::string::npos) << dump;
    EXPECT_NE(service.err().find("warning: client uid=" + std::to_string(getuid()) + " pid=" + std::to_string(slow) +
                                 ": its getImsiResponse serial 1 timed out after 300 ms; whether it arrived is "
                                 "unknown, it is not sent again"),
              std::string::npos)
            << service.err();

    service.writeSettings("[service]\ncallback_timeout_ms = 10000\n");
    ASSERT_TRUE(service.reload(1)) << service.err();
    EXPECT_FALSE(matching(service.err(), "notice:   in force now: callback timeout: 10000 ms \\(for callbacks set from "
                                         "now on\\)$")
                         .empty())
            << service.err();
    service.clientPid({"--callback-delay", "1500", "--timeout", "20000", "imsi", "0"});
    // Delivered, or lost to the client leaving before the callback's status was back.
    EXPECT_TRUE(eventually([&] {
        const std::string d = service.client({"dump"}).out;
        return d.find("  answers delivered: 1\n") != std::string::npos ||
               d.find("  answers to a dead client: 1\n") != std::string::npos;
    }, kStartTimeout)) << service.client({"dump"}).out;
    EXPECT_NE(service.client({"dump"}).out.find("  answers timed out: 1 "), std::string::npos);
    EXPECT_TRUE(service.stop()) << service.err();
    EXPECT_NE(service.err().find(" failed, 1 timed out, "), std::string::npos) << service.err();
}

TEST(ServiceProgram, ClientsSlowToTakeTheirCallbacksNeverHoldEveryThread) {
    // Two binder threads, two clients whose callbacks take 5 s: one thread delivers to one of
    // them while the other client's answer waits its turn, and two-way requests are answered
    // meanwhile, while both clients still wait.
    Service service({"--threads", "2"}, "[service]\ncallback_timeout_ms = 10000\n");
    ASSERT_TRUE(service.ready()) << service.err();
    std::vector<std::unique_ptr<ChildProcess>> slow;
    for (int i = 0; i < 2; ++i) {
        slow.push_back(std::make_unique<ChildProcess>(
                std::vector<std::string>{kClient, "--socket", service.socket(), "--callback-delay", "5000",
                                         "--timeout", "30000", "imsi", "0"},
                outputIn(service.dir().path())));
    }
    ASSERT_TRUE(eventually([&] {
        return service.client({"--timeout", "500", "dump"}).out.find("  answer requests: 2\n") != std::string::npos;
    }, kStartTimeout)) << service.err();
    const Exit simlock = service.client({"--timeout", "1000", "simlock"});
    EXPECT_EQ(simlock.code, 0) << simlock.out << simlock.err;
    for (auto& client : slow) EXPECT_TRUE(client->running()) << "answered only after the slow callbacks";
    for (auto& client : slow) EXPECT_EQ(client->wait(milliseconds(30000)), 0) << client->err();
    EXPECT_NE(service.client({"dump"}).out.find("  answers delivered: 2\n"), std::string::npos)
            << service.client({"dump"}).out;
}

// Under a service manager stderr is the journal's stream, which $JOURNAL_STREAM names by
// device and inode; only then do lines carry the priority instead of a time.
TEST(ServiceProgram, JournalStreamGetsPriorityPrefixes) {
    struct Case {
        const char* name;
        bool journal;  // whether the variable names the service's stderr
        std::string value;
    };
    TempDir other;
    struct stat otherFile {};
    ASSERT_EQ(stat(other.write("other", "").c_str(), &otherFile), 0);
    const std::string elsewhere = std::to_string(otherFile.st_dev) + ":" + std::to_string(otherFile.st_ino);
    const Case cases[] = {
            {"stderr itself", true, ""},
            {"another file", false, elsewhere},
            {"not a pair", false, "12345"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string errPath = dir.write("service.err", "");
        struct stat errFile {};
        ASSERT_EQ(stat(errPath.c_str(), &errFile), 0);
        const std::string value =
                c.journal ? std::to_string(errFile.st_dev) + ":" + std::to_string(errFile.st_ino) : c.value;
        Service service({}, nullptr, true, {"JOURNAL_STREAM=" + value}, errPath);
        ASSERT_TRUE(service.ready()) << c.name << "\n" << service.err();
        service.clientPid({"imsi", "0"});
        ASSERT_TRUE(service.stop()) << c.name << "\n" << service.err();
        const std::vector<std::string> logged = serviceLines(service.err());
        ASSERT_FALSE(logged.empty()) << c.name;
        const std::regex expected(c.journal ? R"(^<[3-7]>[^<\s])" : kTimestamped);
        for (const std::string& line : logged) EXPECT_TRUE(std::regex_search(line, expected)) << c.name << ": " << line;
        if (c.journal) {
            const std::string err = service.err();
            EXPECT_NE(err.find("<5>zvsimradio-service " + kVersion + " serving on "), std::string::npos) << err;
            EXPECT_FALSE(matching(err, R"(^<6>client uid=\d+ pid=\d+ set its callback$)").empty()) << err;
            EXPECT_NE(err.find("<5>SIGTERM, stopping\n"), std::string::npos) << err;
        }
    }
}

TEST(ServiceProgram, VersionIsTheProjectsAndServesNothing) {
    TempDir dir;
    const Exit e = run({kService, "--version", "--socket", dir.file("s.sock")}, dir.path());
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.out, "zvsimradio-service " + kVersion + "\n" +
                             "interface vendor.zorva.hardware.zvsimradio.IZvsimradio version 1 hash "
                             "7662ca28265134f85083234568fae1dd11fbc36c\n");
    EXPECT_EQ(e.err, "");
    EXPECT_FALSE(exists(dir.file("s.sock")));
}

}  // namespace
}  // namespace zvsr_e2e
