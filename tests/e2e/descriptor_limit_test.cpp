// A service whose descriptors run out still answers every peer that knocks: with a refusal that
// says why, at once, and it serves again once the peers holding descriptors leave.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "process.h"

namespace zvsr_e2e {
namespace {

const std::string kService = ZVSR_SERVICE_BIN;
const std::string kClient = ZVSR_CLIENT_BIN;
constexpr int kExitCannotConnect = 3;

int connectTo(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(DescriptorLimit, PeersBeyondTheDescriptorsAreRefusedWithTheReasonAndServedAgainLater) {
    TempDir dir;
    const std::string socket = dir.file("svc.sock");
    ChildProcess::Options limited = outputIn(dir.path());
    limited.wrapper = {"/usr/bin/prlimit", "--nofile=64:64", "--"};
    ChildProcess service({kService, "--socket", socket}, limited);
    ASSERT_TRUE(service.waitForError("serving on", milliseconds(10000))) << service.err();

    // Idle peers that never say hello take the service's descriptors.
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) {
        int fd = connectTo(socket);
        if (fd >= 0) idle.push_back(fd);
    }
    Exit refused = run({kClient, "--socket", socket, "--timeout", "5000", "simlock"}, dir.path(),
                       milliseconds(20000));
    EXPECT_EQ(refused.code, kExitCannotConnect) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("refused"), std::string::npos) << refused.err;
    EXPECT_TRUE(service.waitForError("out of descriptors", milliseconds(5000))) << service.err();

    for (int fd : idle) close(fd);
    // Served again within a few seconds of the attack's end.
    EXPECT_TRUE(eventually([&] {
        return run({kClient, "--socket", socket, "simlock"}, dir.path(), milliseconds(10000)).code == 0;
    }, milliseconds(5000)));
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(milliseconds(10000)), 0) << service.err();
}

}  // namespace
}  // namespace zvsr_e2e
