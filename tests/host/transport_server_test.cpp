// Serving on a socket path inside this process: the socket file, the allow-list, who serves
// as a client sees it, and what stopping a server ends.
#include "transport_harness.h"
#include "transport_probe.h"

#include <binder_host/binder_host.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace transport_test {
namespace {

constexpr Millis kDeathBound{2000};

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureThreadPool();
        ASSERT_FALSE(dir_.path().empty());
    }

    TempDir dir_;
    BinderRef service_ = makeProbe();
};

struct ModeCase {
    const char* name;
    mode_t requested;
    mode_t expected;
};

TEST_F(ServerTest, SocketFileModeIsExactWhateverTheUmask) {
    const ModeCase cases[] = {
        {"default", 0, 0600},
        {"group", 0660, 0660},
        {"everyone", 0666, 0666},
        {"group may only read", 0640, 0640},
    };
    // The mode must not depend on the umask of whoever starts the server, and serving must
    // leave that umask as it was.
    const mode_t savedUmask = umask(022);
    int serial = 0;
    for (mode_t processUmask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        for (const ModeCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", umask 0" + std::to_string(processUmask / 64) +
                         std::to_string(processUmask / 8 % 8) + std::to_string(processUmask % 8));
            umask(processUmask);
            std::string path = dir_.file("mode-" + std::to_string(++serial) + ".sock");
            ABinderHost_ServerOptions options{};
            options.socketMode = c.requested;
            ABinderHost_Server* server = nullptr;
            ASSERT_EQ(ABinderHost_serve(path.c_str(), service_.get(), &options, &server), STATUS_OK);
            EXPECT_EQ(umask(processUmask), processUmask) << "serving changed the process's umask";
            struct stat info {};
            ASSERT_EQ(lstat(path.c_str(), &info), 0);
            EXPECT_TRUE(S_ISSOCK(info.st_mode));
            EXPECT_EQ(info.st_mode & 07777, c.expected) << std::oct << (info.st_mode & 07777);
            ABinderHost_Server_stop(server);
        }
    }
    umask(savedUmask);
}

// Watches `path` on a thread of its own while `body` runs: the union of the permission bits
// of every socket seen there.
template <typename Body>
mode_t socketModesSeenDuring(const std::string& path, Body body) {
    std::atomic<bool> done{false};
    std::atomic<mode_t> seen{0};
    std::thread watcher([&] {
        while (!done.load()) {
            struct stat info {};
            if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
                seen.fetch_or(info.st_mode & 07777);
            }
        }
    });
    body();
    done.store(true);
    watcher.join();
    return seen.load();
}

// A socket file more open than asked, even for a moment, lets a peer of another uid connect
// (or at least try) before the mode is right.
TEST_F(ServerTest, SocketFileIsNeverMoreOpenThanAsked) {
    const std::string path = dir_.file("window.sock");
    const mode_t savedUmask = umask(0);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int rounds = 0;
    const mode_t seen = socketModesSeenDuring(path, [&] {
        for (; rounds < 200 && std::chrono::steady_clock::now() < bound; ++rounds) {
            ABinderHost_Server* server = nullptr;
            ASSERT_EQ(ABinderHost_serve(path.c_str(), service_.get(), nullptr, &server), STATUS_OK);
            ABinderHost_Server_stop(server);
        }
    });
    umask(savedUmask);
    EXPECT_EQ(seen & ~mode_t{0600}, 0u) << "seen with mode 0" << std::oct << seen << " in "
                                          << std::dec << rounds << " rounds";
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A symlink in a folder others can write may point anywhere: serving must neither replace it
// nor change what it points to.
TEST_F(ServerTest, SymlinkAtThePathIsNotFollowed) {
    const std::string target = dir_.write("target", "not a socket");
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    struct Case {
        const char* name;
        std::string pointsTo;
    };
    const Case cases[] = {
        {"to a file", target},
        {"dangling", dir_.file("nothing-here")},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string link = dir_.file("link-" + std::to_string(++serial) + ".sock");
        ASSERT_EQ(symlink(c.pointsTo.c_str(), link.c_str()), 0);
        ABinderHost_ServerOptions options{};
        options.socketMode = 0666;
        ABinderHost_Server* server = nullptr;
        EXPECT_EQ(ABinderHost_serve(link.c_str(), service_.get(), &options, &server), STATUS_ALREADY_EXISTS);
        struct stat info {};
        ASSERT_EQ(lstat(link.c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
        EXPECT_NE(lstat(dir_.file("nothing-here").c_str(), &info), 0) << "something was made where it points";
        if (server != nullptr) ABinderHost_Server_stop(server);
    }
    EXPECT_EQ(modeOf(target), 0644u) << std::oct << modeOf(target);
}

// Another user who can write the folder swaps the fresh socket for a symlink to a file of the
// server's user: the file's mode must stay as it is.
TEST_F(ServerTest, SymlinkSwappedInAfterBindIsNotFollowed) {
    const std::string path = dir_.file("swapped.sock");
    const std::string planted = dir_.file("planted");
    const std::string target = dir_.write("secret", "the server user's file");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!done.load()) {
            struct stat info {};
            if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
            unlink(planted.c_str());
            if (symlink(target.c_str(), planted.c_str()) == 0 && rename(planted.c_str(), path.c_str()) == 0) {
                swaps.fetch_add(1);
            }
        }
    });
    // The window is a few microseconds: enough rounds for the swap to land in it now and then.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int round = 0; round < 5000 && std::chrono::steady_clock::now() < bound; ++round) {
        ABinderHost_Server* server = nullptr;
        if (ABinderHost_serve(path.c_str(), service_.get(), nullptr, &server) == STATUS_OK) {
            ABinderHost_Server_stop(server);
        }
        unlink(path.c_str());
        if (modeOf(target) != 0640) break;
    }
    done.store(true);
    swapper.join();
    EXPECT_GT(swaps.load(), 0) << "the socket was never swapped: the test proves nothing";
    EXPECT_EQ(modeOf(target), 0640u) << "the server changed the mode of what the link points to: 0"
                                     << std::oct << modeOf(target);
}

// A socket of this process that listens but never answers and reads whatever a client sends.
class SilentListener {
  public:
    explicit SilentListener(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        listening_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     listen(fd_, 4) == 0;
    }
    ~SilentListener() {
        if (fd_ >= 0) close(fd_);
    }
    bool listening() const { return listening_; }

    // Takes the next connection and reads it to its end: the bytes the client sent, or -1 when
    // none arrived or it did not end within `bound`.
    long bytesFromNextClient(Millis bound) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(bound.count())) != 1) return -1;
        int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return -1;
        long total = 0;
        for (;;) {
            pollfd in{client, POLLIN, 0};
            if (poll(&in, 1, static_cast<int>(bound.count())) != 1) {
                total = -1;
                break;
            }
            char buffer[256];
            ssize_t got = recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0) break;
            total += got;
        }
        close(client);
        return total;
    }

  private:
    int fd_ = -1;
    bool listening_ = false;
};

// What a client reported about the servers it refused.
struct RefusedServers {
    static void hook(const ABinderHost_Event* event, void* cookie) {
        auto* self = static_cast<RefusedServers*>(cookie);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (event->kind != ABINDER_HOST_EVENT_PEER_REFUSED) return;
        self->uids.push_back(event->uid);
        self->what = event->what;
    }
    std::mutex mutex;
    std::vector<uid_t> uids;
    std::string what;
};

// A client accepts a server of its own uid, of the uid it names, or root.
TEST_F(ServerTest, ClientAcceptsAServerOfItsOwnUidOrRoot) {
    const uid_t self = geteuid();
    std::string path = dir_.file("own.sock");
    ABinderHost_Server* server = nullptr;
    ASSERT_EQ(ABinderHost_serve(path.c_str(), service_.get(), nullptr, &server), STATUS_OK);
    // A server of this process's uid passes by default and when that uid is named; a root
    // server passes whatever uid is named.
    std::vector<uid_t> passing = {0, self};
    if (self == 0) passing.push_back(4242);
    for (uid_t expected : passing) {
        SCOPED_TRACE("expected server uid " + std::to_string(expected));
        ABinderHost_ConnectOptions options{};
        options.size = sizeof(options);
        options.expectedServerUid = expected;
        BinderRef root;
        ASSERT_EQ(ABinderHost_connectWithOptions(path.c_str(), &options, root.slot()), STATUS_OK);
        ASSERT_TRUE(AIBinder_associateClass(root.get(), probeClass()));
        std::vector<uint8_t> out;
        EXPECT_EQ(echo(root.get(), {7}, &out), STATUS_OK);
    }
    ABinderHost_Server_stop(server);
}

// Naming another uid refuses this process's own server before a byte is sent to it.
TEST_F(ServerTest, ClientNamingAnotherUidRefusesTheServerAndSendsNothing) {
    const uid_t self = geteuid();
    if (self == 0) {
        GTEST_SKIP() << "run as root, this process's servers are root's, which every client accepts; "
                        "transport_identity_test refuses an impostor of another uid instead";
    }
    SilentListener listener(dir_.file("silent.sock"));
    ASSERT_TRUE(listener.listening());
    RefusedServers refused;
    ABinderHost_setEventHook(&RefusedServers::hook, &refused);
    ABinderHost_ConnectOptions options{};
    options.size = sizeof(options);
    options.timeoutMs = 2000;  // a client that skipped the check would wait for a hello this long
    options.expectedServerUid = self + 1;
    BinderRef root;
    EXPECT_EQ(ABinderHost_connectWithOptions(dir_.file("silent.sock").c_str(), &options, root.slot()),
              STATUS_PERMISSION_DENIED);
    ABinderHost_setEventHook(nullptr, nullptr);
    EXPECT_FALSE(root);
    EXPECT_EQ(listener.bytesFromNextClient(Millis(5000)), 0) << "the refused server was sent something";
    ASSERT_EQ(refused.uids.size(), 1u);
    EXPECT_EQ(refused.uids[0], self);
    EXPECT_NE(refused.what.find("is not uid " + std::to_string(self + 1) + " or root"), std::string::npos)
        << refused.what;
}

TEST_F(ServerTest, NullOptionsServeWithTheDefaults) {
    std::string path = dir_.file("defaults.sock");
    ABinderHost_Server* server = nullptr;
    ASSERT_EQ(ABinderHost_serve(path.c_str(), service_.get(), nullptr, &server), STATUS_OK);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    BinderRef root;
    ASSERT_EQ(ABinderHost_connect(path.c_str(), root.slot()), STATUS_OK);
    ASSERT_TRUE(AIBinder_associateClass(root.get(), probeClass()));
    std::vector<uint8_t> out;
    EXPECT_EQ(echo(root.get(), {1, 2}, &out), STATUS_OK);
    ABinderHost_Server_stop(server);
}

struct AllowCase {
    const char* name;
    std::vector<uid_t> allowed;  // empty: the default list, this process's own uid
    bool admitted;
};

// A client whose uid the list leaves out is refused with STATUS_PERMISSION_DENIED and none of
// its transactions runs; a listed one is served.
TEST_F(ServerTest, AllowListAdmitsListedUidsAndRefusesOthers) {
    const AllowCase cases[] = {
        {"default list: own uid", {}, true},
        {"own uid listed with another", {getuid() + 1, geteuid()}, true},
        {"own uid not listed", {getuid() + 1}, false},
    };
    int serial = 0;
    for (const AllowCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_.file("allow-" + std::to_string(++serial) + ".sock");
        ABinderHost_ServerOptions options{};
        options.allowedUids = c.allowed.empty() ? nullptr : c.allowed.data();
        options.allowedUidCount = c.allowed.size();
        ABinderHost_Server* server = nullptr;
        ASSERT_EQ(ABinderHost_serve(path.c_str(), service_.get(), &options, &server), STATUS_OK);
        int64_t before = handledTransactions();

        BinderRef root;
        binder_status_t status = ABinderHost_connect(path.c_str(), root.slot());
        if (c.admitted) {
            ASSERT_EQ(status, STATUS_OK) << statusName(status);
            ASSERT_TRUE(AIBinder_associateClass(root.get(), probeClass()));
            std::vector<uint8_t> out;
            EXPECT_EQ(echo(root.get(), {1}, &out), STATUS_OK);
        } else {
            EXPECT_EQ(status, STATUS_PERMISSION_DENIED) << statusName(status);
            EXPECT_FALSE(root);
            std::this_thread::sleep_for(Millis(100));
            EXPECT_EQ(handledTransactions(), before) << "a refused peer's transaction ran";
        }
        root.reset();
        ABinderHost_Server_stop(server);
    }
}

TEST_F(ServerTest, ServingOnAnExistingPathFailsAndLeavesItAlone) {
    std::string path = dir_.file("taken");
    {
        std::ofstream out(path);
        out << "someone else's";
    }
    ABinderHost_Server* server = nullptr;
    EXPECT_NE(ABinderHost_serve(path.c_str(), service_.get(), nullptr, &server), STATUS_OK);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "someone else's") << "the existing file was replaced";
    if (server != nullptr) ABinderHost_Server_stop(server);
}

TEST_F(ServerTest, StopEndsSessionsRemovesTheFileAndRefusesNewOnes) {
    std::string path = dir_.file("stopping.sock");
    ABinderHost_Server* server = nullptr;
    ASSERT_EQ(ABinderHost_serve(path.c_str(), service_.get(), nullptr, &server), STATUS_OK);
    BinderRef root;
    ASSERT_EQ(ABinderHost_connect(path.c_str(), root.slot()), STATUS_OK);
    ASSERT_TRUE(AIBinder_associateClass(root.get(), probeClass()));
    std::vector<uint8_t> out;
    ASSERT_EQ(echo(root.get(), {1}, &out), STATUS_OK);

    ABinderHost_Server_stop(server);
    struct stat info {};
    EXPECT_NE(stat(path.c_str(), &info), 0) << "the socket file is still there";
    EXPECT_TRUE(waitUntil([&] { return echo(root.get(), {2}, &out) == STATUS_DEAD_OBJECT; },
                          kDeathBound))
        << "a session of the stopped server still works";
    BinderRef late;
    EXPECT_NE(ABinderHost_connect(path.c_str(), late.slot()), STATUS_OK);
    EXPECT_FALSE(late);
    ABinderHost_Server_stop(nullptr);
}

// A socket file that nobody listens on, as a server that crashed leaves it.
bool makeStaleSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return bound;
}

ino_t inodeOf(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

binder_status_t serveReplacing(const std::string& path, AIBinder* root, bool replace, ABinderHost_Server** out) {
    ABinderHost_ServerOptions options{};
    options.size = sizeof(options);
    options.replaceStaleSocket = replace;
    return ABinderHost_serve(path.c_str(), root, &options, out);
}

// Only a socket this uid left behind, that nobody listens on and nobody else could have put
// there, is replaced; whatever else stands at the path stays as it is.
TEST_F(ServerTest, ReplacingAStaleSocketTakesOnlyADeadSocketOfOurOwn) {
    struct Case {
        const char* name;
        // Puts something at `path` inside `dir`; false when it could not.
        std::function<bool(const std::string& dir, const std::string& path)> prepare;
        bool replace;
        binder_status_t expected;
    };
    ABinderHost_Server* live = nullptr;
    const std::string livePath = dir_.file("live.sock");
    ASSERT_EQ(ABinderHost_serve(livePath.c_str(), service_.get(), nullptr, &live), STATUS_OK);
    const Case cases[] = {
        {"stale socket", [](const std::string&, const std::string& p) { return makeStaleSocket(p); }, true,
         STATUS_OK},
        {"nothing there", [](const std::string&, const std::string&) { return true; }, true, STATUS_OK},
        {"stale socket, not asked to replace",
         [](const std::string&, const std::string& p) { return makeStaleSocket(p); }, false, STATUS_ALREADY_EXISTS},
        {"a server listens",
         [&](const std::string&, const std::string& p) { return link(livePath.c_str(), p.c_str()) == 0; }, true,
         STATUS_ALREADY_EXISTS},
        {"regular file", [](const std::string&, const std::string& p) { return !!(std::ofstream(p) << "data"); },
         true, STATUS_ALREADY_EXISTS},
        {"symlink to a stale socket",
         [](const std::string& d, const std::string& p) {
             return makeStaleSocket(d + "/target.sock") && symlink((d + "/target.sock").c_str(), p.c_str()) == 0;
         },
         true, STATUS_ALREADY_EXISTS},
        {"stale socket in a folder others may write",
         [](const std::string& d, const std::string& p) { return chmod(d.c_str(), 0777) == 0 && makeStaleSocket(p); },
         true, STATUS_ALREADY_EXISTS},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = dir_.file("case-" + std::to_string(++serial));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        const std::string path = dir + "/svc.sock";
        ASSERT_TRUE(c.prepare(dir, path));
        const ino_t before = inodeOf(path);
        ABinderHost_Server* server = nullptr;
        EXPECT_EQ(serveReplacing(path, service_.get(), c.replace, &server), c.expected);
        if (c.expected == STATUS_OK) {
            ASSERT_NE(server, nullptr);
            BinderRef root;
            ASSERT_EQ(ABinderHost_connect(path.c_str(), root.slot()), STATUS_OK);
            ASSERT_TRUE(AIBinder_associateClass(root.get(), probeClass()));
            std::vector<uint8_t> out;
            EXPECT_EQ(echo(root.get(), {3}, &out), STATUS_OK);
            ABinderHost_Server_stop(server);
        } else {
            EXPECT_EQ(server, nullptr);
            EXPECT_EQ(inodeOf(path), before) << "what stood at the path was replaced";
        }
        chmod(dir.c_str(), 0700);
    }
    // The live server still serves on its own path.
    BinderRef root;
    EXPECT_EQ(ABinderHost_connect(livePath.c_str(), root.slot()), STATUS_OK);
    ABinderHost_Server_stop(live);
}

TEST_F(ServerTest, ReplacingLeavesAStaleSocketOfAnotherUidAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a socket file to another uid";
    const std::string path = dir_.file("theirs.sock");
    ASSERT_TRUE(makeStaleSocket(path));
    ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0) << std::strerror(errno);
    const ino_t before = inodeOf(path);
    ABinderHost_Server* server = nullptr;
    EXPECT_EQ(serveReplacing(path, service_.get(), true, &server), STATUS_ALREADY_EXISTS);
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(inodeOf(path), before);
}

// A listening socket bound in the test's folder, as a service manager would pass it.
int listeningSocket(const std::string& path, bool listening) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (listening && listen(fd, 16) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A socket taken over is served like one the runtime made, and stopping leaves its file (the
// runtime did not make it) but closes the descriptor, which became the server's.
TEST_F(ServerTest, ServingAListeningSocketLeavesItsFileWhenStopped) {
    const std::string path = dir_.file("passed.sock");
    const int fd = listeningSocket(path, true);
    ASSERT_GE(fd, 0);
    ABinderHost_Server* server = nullptr;
    ASSERT_EQ(ABinderHost_serveListening(fd, service_.get(), nullptr, &server), STATUS_OK);
    BinderRef root;
    ASSERT_EQ(ABinderHost_connect(path.c_str(), root.slot()), STATUS_OK);
    ASSERT_TRUE(AIBinder_associateClass(root.get(), probeClass()));
    std::vector<uint8_t> out;
    EXPECT_EQ(echo(root.get(), {9, 8}, &out), STATUS_OK);
    EXPECT_EQ(out, (std::vector<uint8_t>{9, 8}));

    ABinderHost_Server_stop(server);
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << "stopping removed a socket file it did not make";
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_FALSE(descriptorOpen(fd)) << "the server did not close the descriptor it owned";
    EXPECT_TRUE(waitUntil([&] { return echo(root.get(), {2}, &out) == STATUS_DEAD_OBJECT; }, kDeathBound))
        << "a session of the stopped server still works";
}

// What is not a listening Unix stream socket is refused, and the descriptor stays the
// caller's, open.
TEST_F(ServerTest, ServingWhatIsNotAListeningSocketIsRefused) {
    struct Case {
        const char* name;
        std::function<int()> make;
    };
    const std::string path = dir_.file("bound-only.sock");
    const Case cases[] = {
        {"bound, not listening", [&] { return listeningSocket(path, false); }},
        {"datagram socket", [] { return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }},
        {"a file", [] { return open("/dev/null", O_RDONLY | O_CLOEXEC); }},
        {"an inet listener",
         [] {
             const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_in any{};
             any.sin_family = AF_INET;
             any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 || listen(fd, 1) != 0)) {
                 close(fd);
                 return -1;
             }
             return fd;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = c.make();
        ASSERT_GE(fd, 0);
        ABinderHost_Server* server = nullptr;
        EXPECT_EQ(ABinderHost_serveListening(fd, service_.get(), nullptr, &server), STATUS_BAD_VALUE);
        EXPECT_EQ(server, nullptr);
        EXPECT_TRUE(descriptorOpen(fd)) << "a refused descriptor was closed";
        close(fd);
    }
    ABinderHost_Server* server = nullptr;
    EXPECT_EQ(ABinderHost_serveListening(-1, service_.get(), nullptr, &server), STATUS_BAD_VALUE);
}

TEST_F(ServerTest, ConnectingToNothingFails) {
    BinderRef root;
    EXPECT_NE(ABinderHost_connect(dir_.file("absent.sock").c_str(), root.slot()), STATUS_OK);
    EXPECT_FALSE(root);
    // A path that is a plain file, not a socket.
    std::string plain = dir_.file("plain");
    std::ofstream(plain) << "x";
    EXPECT_NE(ABinderHost_connect(plain.c_str(), root.slot()), STATUS_OK);
    EXPECT_FALSE(root);
}

}  // namespace
}  // namespace transport_test
