// Who serves and who connects, with a second uid: an impostor of another user at a socket path
// is refused by a client before anything is sent to it, and a server reports the peers it
// refuses. Also the socket file's mode where the runtime cannot bind under a umask of its own.
//
// The second uid is `nobody`, through setpriv; those tests skip, saying why, when this process
// is not root or setpriv is missing.
#include "transport_harness.h"
#include "transport_probe.h"

#include <binder_host/binder_host.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace transport_test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr Millis kPeerBound{20000};

std::string setprivProgram() { return ZVSR_SETPRIV; }

// Whether a peer can run as nobody; *why says why not.
bool canRunAsNobody(std::string* why) {
    if (geteuid() != 0) {
        *why = "needs root, to run a peer as nobody with setpriv";
        return false;
    }
    if (access(setprivProgram().c_str(), X_OK) != 0) {
        *why = "setpriv is not installed";
        return false;
    }
    return true;
}

// The peer program run as nobody, its output kept in `dir`.
std::unique_ptr<ChildProcess> startPeerAsNobody(const std::vector<std::string>& args, const TempDir& dir) {
    std::vector<std::string> argv = {peerProgramPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options options;
    options.outputDir = dir.path();
    options.wrapper = {setprivProgram(), "--reuid=" + std::to_string(kNobody),
                       "--regid=" + std::to_string(kNobody), "--clear-groups"};
    return std::make_unique<ChildProcess>(argv, options);
}

// A folder in `dir` that nobody owns and may serve in; `dir` becomes searchable by others.
std::string nobodysFolder(const TempDir& dir) {
    const std::string folder = dir.file("nobody");
    if (chmod(dir.path().c_str(), 0711) != 0 || mkdir(folder.c_str(), 0700) != 0 ||
        chown(folder.c_str(), kNobody, kNobody) != 0) {
        return "";
    }
    return folder;
}

bool isSocket(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The servers a client refused, as its event hook heard of them.
struct RefusedServers {
    static void hook(const ABinderHost_Event* event, void* cookie) {
        if (event->kind != ABINDER_HOST_EVENT_PEER_REFUSED) return;
        auto* self = static_cast<RefusedServers*>(cookie);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->uids.push_back(event->uid);
        self->what = event->what;
    }
    std::mutex mutex;
    std::vector<uid_t> uids;
    std::string what;
};

// Another local user serves at the path a root client uses: by default the client refuses it,
// and so it does when it names a third uid; only naming the impostor's uid lets the client go
// on (to wait for a hello the impostor never sends). The impostor gets no byte in any case.
TEST(ServerIdentityTest, ImpostorOfAnotherUidIsRefusedBeforeAnythingIsSent) {
    std::string why;
    if (!canRunAsNobody(&why)) GTEST_SKIP() << why;
    ensureThreadPool();
    TempDir dir;
    const std::string folder = nobodysFolder(dir);
    ASSERT_FALSE(folder.empty()) << "cannot make nobody's folder: " << std::strerror(errno);
    const std::string path = folder + "/impostor.sock";
    struct Case {
        const char* name;
        uid_t expectedServerUid;
        binder_status_t status;
        bool refused;
    };
    const Case cases[] = {
        {"default: own uid or root", 0, STATUS_PERMISSION_DENIED, true},
        {"a third uid named", kNobody - 1, STATUS_PERMISSION_DENIED, true},
        {"the impostor's uid named", kNobody, STATUS_TIMED_OUT, false},
    };
    std::unique_ptr<ChildProcess> impostor =
        startPeerAsNobody({"listen", path, std::to_string(std::size(cases))}, dir);
    ASSERT_TRUE(impostor->started()) << impostor->startError();
    ASSERT_TRUE(waitUntil([&] { return isSocket(path) || !impostor->running(); }, kPeerBound));
    ASSERT_TRUE(isSocket(path)) << "the impostor did not listen: " << impostor->err();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RefusedServers refused;
        ABinderHost_setEventHook(&RefusedServers::hook, &refused);
        ABinderHost_ConnectOptions options{};
        options.size = sizeof(options);
        options.timeoutMs = 300;
        options.expectedServerUid = c.expectedServerUid;
        BinderRef root;
        EXPECT_EQ(ABinderHost_connectWithOptions(path.c_str(), &options, root.slot()), c.status);
        ABinderHost_setEventHook(nullptr, nullptr);
        EXPECT_FALSE(root);
        if (c.refused) {
            ASSERT_EQ(refused.uids.size(), 1u);
            EXPECT_EQ(refused.uids[0], kNobody);
            EXPECT_NE(refused.what.find("server uid 65534 at " + path), std::string::npos) << refused.what;
        } else {
            EXPECT_TRUE(refused.uids.empty());
        }
    }
    std::optional<int> exit = impostor->wait(kPeerBound);
    ASSERT_TRUE(exit) << "the impostor did not finish";
    EXPECT_EQ(*exit, 0) << describeExit(*exit) << impostor->err();
    EXPECT_EQ(impostor->out(), "received 0\nreceived 0\nreceived 0\n") << "the impostor was sent something";
}

// Everything this process writes to stderr while `body` runs, through a file.
template <typename Body>
std::string stderrOf(const std::string& file, Body body) {
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int capture = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved < 0 || capture < 0) return "cannot capture stderr";
    dup2(capture, STDERR_FILENO);
    close(capture);
    body();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A server without an event hook reports the peers it refuses on stderr, a few lines a second
// however many knock.
TEST(ServerIdentityTest, ServerReportsRefusedPeersOnStderrRateLimited) {
    std::string why;
    if (!canRunAsNobody(&why)) GTEST_SKIP() << why;
    ensureThreadPool();
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const std::string path = dir.file("served.sock");
    BinderRef service = makeProbe();
    ABinderHost_ServerOptions options{};
    options.socketMode = 0666;  // nobody may connect, and is refused by the allow-list
    ABinderHost_Server* server = nullptr;
    ASSERT_EQ(ABinderHost_serve(path.c_str(), service.get(), &options, &server), STATUS_OK);

    constexpr int kKnocks = 30;
    std::optional<int> exit;
    pid_t knocker = 0;
    const std::string text = stderrOf(dir.file("stderr"), [&] {
        std::unique_ptr<ChildProcess> peer = startPeerAsNobody({"knock", path, std::to_string(kKnocks)}, dir);
        knocker = peer->pid();
        exit = peer->wait(kPeerBound);
    });
    ABinderHost_Server_stop(server);
    ASSERT_TRUE(exit) << "the knocking peer did not finish";
    EXPECT_EQ(*exit, 0) << describeExit(*exit) << " (not every knock was refused)";

    const std::string line = "binder_host: refused uid 65534 pid " + std::to_string(knocker) + ": uid not allowed\n";
    int reported = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++reported;
    EXPECT_GE(reported, 1) << text;
    EXPECT_LT(reported, kKnocks) << "every refusal got a line of its own:\n" << text;
}

// ---- The socket mode where unshare is refused ----------------------------------------------

// With kNoUnshareVariable naming a folder, this binary refuses itself unshare (as a sandbox may),
// serves in that folder under a few umasks and modes, prints what came of each and exits,
// before any test runs; the test below runs it so. It exits 77 when it cannot refuse unshare.
constexpr char kNoUnshareVariable[] = "BINDER_HOST_TEST_NO_UNSHARE";

bool refuseUnshare() {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#else
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    return false;
#endif
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%03o", static_cast<unsigned>(mode));
    return text;
}

struct FallbackCase {
    mode_t umask;
    mode_t mode;  // 0: the default
    const char* outcome;
};
const FallbackCase kFallbackCases[] = {
    {022, 0, "STATUS_OK 600"},
    {022, 0640, "STATUS_OK 640"},
    {022, 0660, "STATUS_INVALID_OPERATION none"},  // the umask would take the group's write away
    {000, 0666, "STATUS_OK 666"},
    {077, 0600, "STATUS_OK 600"},
};

std::string fallbackLine(const FallbackCase& c, const std::string& outcome) {
    return "umask " + octal(c.umask) + " mode " + octal(c.mode) + ": " + outcome + "\n";
}

const bool gIsNoUnshareProcess = [] {
    const char* folder = std::getenv(kNoUnshareVariable);
    if (folder == nullptr) return false;
    if (!refuseUnshare()) _exit(77);
    int unshareError = 0;
    std::thread probe([&] { unshareError = unshare(CLONE_FS) == 0 ? 0 : errno; });
    probe.join();
    std::printf("unshare: %s\n", unshareError == EPERM ? "refused" : "allowed");
    BinderRef service = makeProbe();
    int serial = 0;
    for (const FallbackCase& c : kFallbackCases) {
        umask(c.umask);
        const std::string path = std::string(folder) + "/fallback-" + std::to_string(++serial) + ".sock";
        ABinderHost_ServerOptions options{};
        options.socketMode = c.mode;
        ABinderHost_Server* server = nullptr;
        const binder_status_t status = ABinderHost_serve(path.c_str(), service.get(), &options, &server);
        struct stat info {};
        const std::string mode = lstat(path.c_str(), &info) == 0 ? octal(info.st_mode & 07777) : "none";
        std::printf("%s", fallbackLine(c, statusName(status) + " " + mode).c_str());
        if (server != nullptr) ABinderHost_Server_stop(server);
    }
    std::fflush(stdout);
    _exit(0);
}();

TEST(ServerSocketModeTest, WithoutUnshareTheModeIsExactOrServingFails) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ChildProcess::Options options;
    options.env = {std::string(kNoUnshareVariable) + "=" + dir.path()};
    options.outputDir = dir.path();
    std::error_code failed;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", failed).string();
    ASSERT_FALSE(self.empty());
    ChildProcess child({self}, options);
    ASSERT_TRUE(child.started()) << child.startError();
    std::optional<int> exit = child.wait(kPeerBound);
    ASSERT_TRUE(exit) << "the process without unshare did not finish";
    if (*exit == 77) GTEST_SKIP() << "this system does not let a process filter its own system calls";
    ASSERT_EQ(*exit, 0) << describeExit(*exit) << "\n" << child.err();
    std::string expected = "unshare: refused\n";
    for (const FallbackCase& c : kFallbackCases) expected += fallbackLine(c, c.outcome);
    EXPECT_EQ(child.out(), expected);
}

}  // namespace
}  // namespace transport_test
