// Connecting within a timeout: against a server that never answers, connectWithOptions gives
// up with STATUS_TIMED_OUT after about the time it was given (one budget for getting connected
// and for the server's hello), not after the default ten seconds.
#include "transport_harness.h"

#include <binder_host/binder_host.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace transport_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kTimeoutMs = 1000;
// A stalled connect or hello ends a little after its deadline, never a whole timeout later.
constexpr int64_t kLateMs = 400;

int unixSocket(int extraFlags) {
    return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extraFlags, 0);
}

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// What a case's server does with the connection it is offered.
enum class Server {
    kNeverAccepts,     // listens with room in its backlog and never accepts
    kBacklogFull,      // its backlog is full for good: connect() itself waits
    kBacklogFreesLate, // full until most of the time is gone, then nothing more
    kHalfAHello,       // accepts and sends the start of a hello, then nothing
};

struct Case {
    const char* name;
    Server server;
};

TEST(ConnectTimeoutTest, AServerThatDoesNotAnswerTimesOutInTheTimeGiven) {
    const Case cases[] = {
        {"a listener that never accepts", Server::kNeverAccepts},
        {"a listener whose backlog is full", Server::kBacklogFull},
        {"a backlog that frees late, and no hello", Server::kBacklogFreesLate},
        {"half a hello, and no more", Server::kHalfAHello},
    };
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("silent-" + std::to_string(++serial) + ".sock");
        const sockaddr_un address = addressOf(path);
        int listener = unixSocket(0);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        bool full = c.server == Server::kBacklogFull || c.server == Server::kBacklogFreesLate;
        ASSERT_EQ(listen(listener, full ? 0 : 16), 0);

        // Connections that take the backlog's room, until the kernel refuses one.
        std::vector<int> fillers;
        bool refused = false;
        while (full && !refused && fillers.size() < 64) {
            int filler = unixSocket(SOCK_NONBLOCK);
            ASSERT_GE(filler, 0);
            const sockaddr* to = reinterpret_cast<const sockaddr*>(&address);
            if (connect(filler, to, sizeof(address)) == 0) {
                fillers.push_back(filler);
                continue;
            }
            refused = errno == EAGAIN;
            close(filler);
        }
        ASSERT_EQ(refused, full) << "the backlog did not fill";

        std::vector<int> accepted;
        std::thread server([&] {
            if (c.server == Server::kBacklogFreesLate) {
                std::this_thread::sleep_for(Millis(kTimeoutMs * 7 / 10));
                accepted.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            } else if (c.server == Server::kHalfAHello) {
                int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                accepted.push_back(fd);
                std::vector<uint8_t> start(20, 0);
                start[0] = 64;  // a frame of 64 bytes, of which 20 ever come
                start[4] = 1;   // a hello
                if (fd >= 0) send(fd, start.data(), start.size(), MSG_NOSIGNAL);
            }
        });

        ABinderHost_ConnectOptions options{};
        options.size = sizeof(options);
        options.timeoutMs = static_cast<uint32_t>(kTimeoutMs);
        AIBinder* root = nullptr;
        Clock::time_point start = Clock::now();
        binder_status_t status = ABinderHost_connectWithOptions(path.c_str(), &options, &root);
        int64_t took = std::chrono::duration_cast<Millis>(Clock::now() - start).count();
        server.join();

        EXPECT_EQ(status, STATUS_TIMED_OUT) << statusName(status);
        EXPECT_EQ(root, nullptr);
        EXPECT_GE(took, kTimeoutMs - 5) << "gave up before its time";
        EXPECT_LT(took, kTimeoutMs + kLateMs) << "took " << took << " ms for a timeout of "
                                              << kTimeoutMs << " ms";
        if (root != nullptr) AIBinder_decStrong(root);
        for (int fd : fillers) close(fd);
        for (int fd : accepted) {
            if (fd >= 0) close(fd);
        }
        close(listener);
    }
}

}  // namespace
}  // namespace transport_test
