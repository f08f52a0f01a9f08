// Where the programs put and look for the socket when none is named, what they say about what
// stands at a socket path, and who the client accepts as the service (--server-uid): the built
// programs run as a user runs them.
//
// Cases that need a second uid run a program as nobody through setpriv; they run only as root.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace zvsr_e2e {
namespace {

const std::string kService = ZVSR_SERVICE_BIN;
const std::string kClient = ZVSR_CLIENT_BIN;
const std::string kSetpriv = ZVSR_SETPRIV;

constexpr milliseconds kStartTimeout{10000};
constexpr milliseconds kStopTimeout{10000};
constexpr uid_t kNobody = 65534;

const uid_t kSelf = geteuid();

bool runsAsRoot() { return kSelf == 0 && access(kSetpriv.c_str(), X_OK) == 0; }

// setpriv, which runs the program after it as nobody.
std::vector<std::string> asNobody() {
    return {kSetpriv, "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
            "--clear-groups"};
}

struct Node {
    mode_t mode = 0;
    uid_t owner = 0;
    bool found = false;
    bool isLink = false;
    bool isDir = false;
};
Node look(const std::string& path) {
    struct stat info {};
    Node node;
    if (lstat(path.c_str(), &info) != 0) return node;
    node.found = true;
    node.mode = info.st_mode & 07777;
    node.owner = info.st_uid;
    node.isLink = S_ISLNK(info.st_mode);
    node.isDir = S_ISDIR(info.st_mode);
    return node;
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "0%03o", static_cast<unsigned>(mode));
    return text;
}

// A folder at `path` with exactly `mode`, whatever the umask.
bool makeFolder(const std::string& path, mode_t mode) {
    return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), mode) == 0;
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

// The environment the socket rule reads, nothing inherited: the variables not given are set
// empty, which the rule takes as unset.
std::vector<std::string> socketEnvironment(const std::string& socket, const std::string& runtimeDir,
                                           const std::string& tmpDir) {
    return {"ZVSIMRADIO_SOCKET=" + socket, "XDG_RUNTIME_DIR=" + runtimeDir, "TMPDIR=" + tmpDir};
}

// The service started without --socket (through `wrapper`, a program of this machine, when
// given), its output in `outDir`; ready once it logs where it serves. Killed at the end if a
// test did not stop it.
class DefaultService {
public:
    DefaultService(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outDir, const std::vector<std::string>& wrapper = {}) {
        ChildProcess::Options options = outputIn(outDir);
        options.env = env;
        options.wrapper = wrapper;
        process_ = std::make_unique<ChildProcess>(argv, options);
        ready_ = process_->waitForError("serving on", kStartTimeout);
    }

    bool ready() const { return ready_; }
    ChildProcess& process() { return *process_; }
    std::string err() const { return process_->err(); }
    // The path from "serving on PATH with N threads".
    std::string socket() const {
        const std::string text = process_->err();
        const size_t start = text.find("serving on ");
        if (start == std::string::npos) return "";
        const size_t from = start + std::strlen("serving on ");
        return text.substr(from, text.find(" with ", from) - from);
    }
    ::testing::AssertionResult stop() {
        process_->signal(SIGTERM);
        std::optional<int> code = process_->wait(kStopTimeout);
        if (code == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the service did not stop cleanly: " << err();
    }

private:
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

Exit runWith(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir) {
    ChildProcess::Options options = outputIn(dir);
    options.env = env;
    ChildProcess p(argv, options);
    Exit result;
    std::optional<int> code = p.wait(milliseconds(30000));
    if (!code) {
        result.timedOut = true;
        p.kill();
    }
    result.code = code.value_or(-1000);
    result.out = p.out();
    result.err = p.err();
    return result;
}

struct Layout {
    std::string xdg;     // XDG_RUNTIME_DIR, empty for none
    std::string tmp;     // TMPDIR
    std::string socket;  // ZVSIMRADIO_SOCKET, empty for none
};

struct DefaultCase {
    const char* name;
    // Makes what the case is about in `dir`; false when it cannot.
    std::function<bool(const TempDir& dir, Layout* layout)> setUp;
    // Where the socket must be, relative to the case's folder.
    std::string expected;
    // What the service must warn about, empty for nothing.
    std::string warning;
    bool needsRoot = false;
};

std::string privateFolder() { return "tmp/zvsimradio-" + std::to_string(kSelf); }

// Both programs find the same socket without --socket, in a folder only their user can write.
TEST(SocketRules, DefaultSocketIsInAFolderOnlyItsUserCanWrite) {
    auto xdgWithMode = [](mode_t mode) {
        return [mode](const TempDir& dir, Layout* l) {
            l->xdg = dir.file("xdg");
            return makeFolder(l->xdg, mode);
        };
    };
    const DefaultCase cases[] = {
            {"XDG_RUNTIME_DIR of this user", xdgWithMode(0700), "xdg/zvsimradio.sock", ""},
            {"XDG_RUNTIME_DIR that others may read", xdgWithMode(0755), "xdg/zvsimradio.sock", ""},
            {"XDG_RUNTIME_DIR that the group may write", xdgWithMode(0770), privateFolder() + "/zvsimradio.sock",
             "XDG_RUNTIME_DIR (@/xdg) is not used: it has mode 0770: the group or others may write it"},
            {"XDG_RUNTIME_DIR that everyone may write", xdgWithMode(01777), privateFolder() + "/zvsimradio.sock",
             "XDG_RUNTIME_DIR (@/xdg) is not used: it has mode 01777: the group or others may write it"},
            {"XDG_RUNTIME_DIR a link to this user's folder",
             [](const TempDir& dir, Layout* l) {
                 l->xdg = dir.file("xdg");
                 return makeFolder(dir.file("real"), 0700) && symlink(dir.file("real").c_str(), l->xdg.c_str()) == 0;
             },
             privateFolder() + "/zvsimradio.sock", "XDG_RUNTIME_DIR (@/xdg) is not used: it is a symbolic link"},
            {"XDG_RUNTIME_DIR missing",
             [](const TempDir& dir, Layout* l) {
                 l->xdg = dir.file("xdg");
                 return true;
             },
             privateFolder() + "/zvsimradio.sock",
             "XDG_RUNTIME_DIR (@/xdg) is not used: it cannot be looked at: No such file or directory"},
            {"XDG_RUNTIME_DIR of another user",
             [](const TempDir& dir, Layout* l) {
                 l->xdg = dir.file("xdg");
                 return makeFolder(l->xdg, 0700) && chown(l->xdg.c_str(), kNobody, kNobody) == 0;
             },
             privateFolder() + "/zvsimradio.sock",
             "XDG_RUNTIME_DIR (@/xdg) is not used: it is owned by uid 65534, not " + std::to_string(kSelf), true},
            {"no XDG_RUNTIME_DIR: the private folder is made", [](const TempDir&, Layout*) { return true; },
             privateFolder() + "/zvsimradio.sock", ""},
            {"the private folder as it should be",
             [](const TempDir& dir, Layout*) { return makeFolder(dir.file(privateFolder()), 0700); },
             privateFolder() + "/zvsimradio.sock", ""},
            {"ZVSIMRADIO_SOCKET over everything",
             [](const TempDir& dir, Layout* l) {
                 l->xdg = dir.file("xdg");
                 l->socket = dir.file("named.sock");
                 return makeFolder(l->xdg, 0700);
             },
             "named.sock", ""},
    };
    for (const DefaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && kSelf != 0) {
            std::printf("[   NOTE   ] %s: needs root (a folder of another uid)\n", c.name);
            continue;
        }
        TempDir dir;
        Layout layout;
        layout.tmp = dir.file("tmp");
        ASSERT_TRUE(makeFolder(layout.tmp, 0755));
        ASSERT_TRUE(c.setUp(dir, &layout)) << std::strerror(errno);
        const std::vector<std::string> env = socketEnvironment(layout.socket, layout.xdg, layout.tmp);
        const std::string expected = dir.file(c.expected);

        DefaultService service({kService}, env, dir.path());
        ASSERT_TRUE(service.ready()) << service.err();
        EXPECT_EQ(service.socket(), expected);
        if (c.warning.empty()) {
            EXPECT_EQ(service.err().find("warning:"), std::string::npos) << service.err();
        } else {
            std::string warning = c.warning;
            warning.replace(warning.find('@'), 1, dir.path());
            EXPECT_NE(service.err().find("warning: " + warning), std::string::npos) << service.err();
        }
        const Node folder = look(expected.substr(0, expected.rfind('/')));
        EXPECT_TRUE(folder.isDir);
        EXPECT_EQ(folder.owner, kSelf);
        if (c.expected.rfind("tmp/", 0) == 0) {
            EXPECT_EQ(octal(folder.mode), "0700");
        }

        const Exit client = runWith({kClient, "version"}, env, dir.path());
        EXPECT_EQ(client.code, 0) << client.err;
        EXPECT_EQ(client.out, "version: 1\n");
        EXPECT_TRUE(service.stop());
    }
}

struct FolderCase {
    const char* name;
    // Puts something at the private folder's place (`folder`) in `dir`.
    std::function<bool(const TempDir& dir, const std::string& folder)> setUp;
    std::string problem;
    bool needsRoot = false;
};

// A private folder that is not a folder of this user with mode 0700 is never used nor changed:
// the service does not serve, the client does not connect, and both say why.
TEST(SocketRules, PrivateFolderThatIsNotRightIsRefused) {
    const FolderCase cases[] = {
            {"others may read it", [](const TempDir&, const std::string& f) { return makeFolder(f, 0755); },
             "has mode 0755, not 0700"},
            {"only its user may read it", [](const TempDir&, const std::string& f) { return makeFolder(f, 0500); },
             "has mode 0500, not 0700"},
            {"a link to a folder of this user",
             [](const TempDir& dir, const std::string& f) {
                 return makeFolder(dir.file("real"), 0700) && symlink(dir.file("real").c_str(), f.c_str()) == 0;
             },
             "is a symbolic link"},
            {"a file", [](const TempDir& dir, const std::string& f) { return dir.write(f.substr(dir.path().size() + 1), "x") == f; },
             "is not a folder"},
            {"another user's",
             [](const TempDir&, const std::string& f) {
                 return makeFolder(f, 0700) && chown(f.c_str(), kNobody, kNobody) == 0;
             },
             "is owned by uid 65534, not " + std::to_string(kSelf), true},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && kSelf != 0) {
            std::printf("[   NOTE   ] %s: needs root (a folder of another uid)\n", c.name);
            continue;
        }
        TempDir dir;
        const std::string tmp = dir.file("tmp");
        ASSERT_TRUE(makeFolder(tmp, 0755));
        const std::string folder = tmp + "/zvsimradio-" + std::to_string(kSelf);
        ASSERT_TRUE(c.setUp(dir, folder)) << std::strerror(errno);
        const Node before = look(folder);
        const std::vector<std::string> env = socketEnvironment("", "", tmp);
        const std::string error = "the socket folder " + folder + " " + c.problem + "; it must be a folder of uid " +
                                  std::to_string(kSelf) + " with mode 0700";

        const Exit service = runWith({kService}, env, dir.path());
        EXPECT_EQ(service.code, 1) << service.err;
        EXPECT_NE(service.err.find("error: cannot serve on the default socket " + folder + "/zvsimradio.sock: " + error),
                  std::string::npos)
                << service.err;
        const Exit client = runWith({kClient, "version"}, env, dir.path());
        EXPECT_EQ(client.code, 3) << client.err;
        EXPECT_EQ(client.err.rfind("zvsimradio-client: cannot connect to " + folder + "/zvsimradio.sock: " + error, 0),
                  0u)
                << client.err;

        const Node after = look(folder);
        EXPECT_EQ(after.mode, before.mode) << "the folder was changed";
        EXPECT_EQ(after.owner, before.owner) << "the folder was changed";
        EXPECT_FALSE(look(folder + "/zvsimradio.sock").found);
    }

    // A client makes no folder: without one nothing serves there.
    TempDir dir;
    ASSERT_TRUE(makeFolder(dir.file("tmp"), 0755));
    const Exit client = runWith({kClient, "version"}, socketEnvironment("", "", dir.file("tmp")), dir.path());
    EXPECT_EQ(client.code, 3);
    EXPECT_EQ(client.err, "zvsimradio-client: cannot connect to " + dir.file(privateFolder()) +
                                  "/zvsimradio.sock: No such file or directory\n");
    EXPECT_FALSE(look(dir.file(privateFolder())).found);
}

// What stands at a socket path that cannot be used, in both programs' words.
TEST(SocketRules, ProgramsSayWhatStandsAtThePath) {
    TempDir dir;
    const std::string dangling = dir.file("dangling.sock");
    ASSERT_EQ(symlink(dir.file("gone").c_str(), dangling.c_str()), 0);
    const std::string stale = dir.file("stale.sock");
    leaveStaleSocket(stale);
    const std::string toStale = dir.file("to-stale.sock");
    ASSERT_EQ(symlink(stale.c_str(), toStale.c_str()), 0);
    std::string tooLong = dir.path() + "/";
    tooLong += std::string(120 - tooLong.size(), 'x');
    const std::string tooLongText = "socket path too long (120 bytes, at most 107)";
    // The runtime's status for a path where something is, a link included.
    const std::string exists = "-17 (STATUS_ALREADY_EXISTS): ";
    struct Case {
        std::string path;
        std::string service;
        std::string client;
    };
    const Case cases[] = {
            {dangling, exists + "there is a symbolic link to " + dir.file("gone") + ", which does not exist",
             "a symbolic link to " + dir.file("gone") + ", which does not exist"},
            {toStale, exists + "there is a symbolic link to " + stale + ", which leads to a socket nobody listens on",
             "no service listens there (Connection refused)"},
            {tooLong, tooLongText, tooLongText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Node before = look(c.path);
        const Exit service = run({kService, "--socket", c.path}, dir.path(), milliseconds(10000));
        EXPECT_EQ(service.code, 1) << service.err;
        EXPECT_NE(service.err.find("error: cannot serve on " + c.path + ": " + c.service), std::string::npos)
                << service.err;
        const Exit client = run({kClient, "--socket", c.path, "version"}, dir.path());
        EXPECT_EQ(client.code, 3) << client.err;
        EXPECT_EQ(client.err, "zvsimradio-client: cannot connect to " + c.path + ": " + c.client + "\n");
        const Node after = look(c.path);
        EXPECT_EQ(after.found, before.found);
        EXPECT_EQ(after.isLink, before.isLink) << "the link was replaced";
    }
    EXPECT_TRUE(look(stale).found) << "the socket behind the link was removed";
}

// The client accepts its own uid's service, the named uid's, or root's; naming another uid
// refuses the own one, and the client says who serves.
TEST(SocketRules, ClientAcceptsTheUidItNamesOrRoot) {
    TempDir dir;
    const std::string own = dir.file("own.sock");
    DefaultService service({kService, "--socket", own}, {}, dir.path());
    ASSERT_TRUE(service.ready()) << service.err();
    const Exit named = run({kClient, "--socket", own, "--server-uid", std::to_string(kSelf), "version"}, dir.path());
    EXPECT_EQ(named.code, 0) << named.err;
    EXPECT_EQ(named.out, "version: 1\n");
    const Exit other = run({kClient, "--socket", own, "--server-uid", std::to_string(kSelf + 1), "version"}, dir.path());
    if (kSelf == 0) {
        // A root service is accepted whoever is named.
        EXPECT_EQ(other.code, 0) << other.err;
        EXPECT_EQ(other.out, "version: 1\n");
    } else {
        EXPECT_EQ(other.code, 3) << other.err;
        EXPECT_EQ(other.err, "zvsimradio-client: cannot connect to " + own + ": the service there is run by uid " +
                                     std::to_string(kSelf) + " (pid " + std::to_string(service.process().pid()) +
                                     "), not by uid " + std::to_string(kSelf + 1) +
                                     " or root; refused before anything was sent to it (if that user's service is "
                                     "the one meant, name its uid with --server-uid)\n");
    }
    EXPECT_TRUE(service.stop());
}

// Another user serves where root's client looks: the client refuses it and says who serves;
// named, that user's service refuses root's client in turn, and both say so.
TEST(SocketRules, ClientSaysWhoServesWhenAnotherUserServes) {
    if (!runsAsRoot()) GTEST_SKIP() << "another user's service needs root and setpriv (to run it as nobody)";
    TempDir dir;
    // Another user's service where root's client looks.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const std::string folder = dir.file("nobody");
    ASSERT_TRUE(makeFolder(folder, 0700));
    ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
    const std::string path = folder + "/svc.sock";
    DefaultService impostor({kService, "--socket", path}, {}, dir.path(), asNobody());
    ASSERT_TRUE(impostor.ready()) << impostor.err();
    const std::string pid = std::to_string(impostor.process().pid());

    const Exit refused = run({kClient, "--socket", path, "version"}, dir.path());
    EXPECT_EQ(refused.code, 3);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "zvsimradio-client: cannot connect to " + path + ": the service there is run by uid 65534 (pid " +
                                   pid + "), not by uid 0 or root; refused before anything was sent to it (if that "
                                   "user's service is the one meant, name its uid with --server-uid)\n");
    const Exit json = run({kClient, "--socket", path, "--json", "version"}, dir.path());
    EXPECT_EQ(json.code, 3);
    EXPECT_NE(nlohmann::json::parse(json.out)["reason"].get<std::string>().find("run by uid 65534"), std::string::npos)
            << json.out;
    const Exit third = run({kClient, "--socket", path, "--server-uid", "1234", "version"}, dir.path());
    EXPECT_EQ(third.code, 3);
    EXPECT_NE(third.err.find("is run by uid 65534 (pid " + pid + "), not by uid 1234 or root"), std::string::npos)
            << third.err;

    // Named, the service is accepted by the client, and refuses it in turn (it allows only its
    // own uid), saying so in its log.
    const Exit accepted = run({kClient, "--socket", path, "--server-uid", "65534", "version"}, dir.path());
    EXPECT_EQ(accepted.code, 3);
    EXPECT_EQ(accepted.err, "zvsimradio-client: cannot connect to " + path +
                                    ": the service refused this client (uid 0): it does not allow this uid, or this "
                                    "uid holds too many sessions with it\n");
    EXPECT_TRUE(eventually([&] { return impostor.err().find("refused a peer uid=0 pid=") != std::string::npos; },
                           milliseconds(5000)))
            << impostor.err();
    EXPECT_TRUE(impostor.stop());
}

}  // namespace
}  // namespace zvsr_e2e
