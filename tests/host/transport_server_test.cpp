// Serving on a socket path inside this process: the socket file, the allow-list, and what
// stopping a server ends.
#include "transport_harness.h"
#include "transport_probe.h"

#include <binder_host/binder_host.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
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

TEST_F(ServerTest, SocketFileModeIsPrivateUnlessWidened) {
    const ModeCase cases[] = {
        {"default", 0, 0600},
        {"group", 0660, 0660},
        {"everyone", 0666, 0666},
    };
    // The mode must not depend on the umask of whoever starts the server.
    mode_t savedUmask = umask(022);
    int serial = 0;
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_.file("mode-" + std::to_string(++serial) + ".sock");
        ABinderHost_ServerOptions options{};
        options.socketMode = c.requested;
        ABinderHost_Server* server = nullptr;
        ASSERT_EQ(ABinderHost_serve(path.c_str(), service_.get(), &options, &server), STATUS_OK);
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, c.expected) << std::oct << (info.st_mode & 07777);
        ABinderHost_Server_stop(server);
    }
    umask(savedUmask);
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
