// The other process of the transport tests.
//
//   transport_peer serve <socket path> <threads> [<frame limit>]
//       Serves a probe root on the path until a kShutdown transaction arrives, then exits 0.
//       With a frame limit (bytes), sessions use it instead of the default.
//   transport_peer probe <socket path>
//       Connects, makes one echo call and exits: 0 when it succeeded, 10 when the connection
//       was refused, 11 when the call failed.
//   transport_peer knock <socket path> <count>
//       Connects <count> times: 0 when every connection was refused with
//       STATUS_PERMISSION_DENIED, 12 otherwise.
//   transport_peer listen <socket path> <count>
//       A server that never answers: takes <count> connections one after the other, reads each
//       to its end and prints "received N" with the bytes it got (or "no end" after 10 s).
//
// It dies with its parent, so a test that crashes leaves no peer behind.
#include "transport_probe.h"

#include <binder_host/binder_host.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

using namespace transport_test;

// An orphaned peer gives up after this long even if nobody ends it.
constexpr std::chrono::minutes kLifetimeBound{10};

std::mutex gMutex;
std::condition_variable gShutdown;
bool gShutdownRequested = false;

void requestShutdown() {
    std::lock_guard<std::mutex> lock(gMutex);
    gShutdownRequested = true;
    gShutdown.notify_all();
}

int serve(const char* path, uint32_t threads, size_t frameLimit) {
    if (frameLimit != 0) ABinderHost_setMaxFrameSize(frameLimit);
    ABinderHost_setThreadPoolMaxThreadCount(threads);
    ABinderHost_startThreadPool();
    setShutdownHandler(requestShutdown);
    ABinderHost_Server* server = nullptr;
    {
        BinderRef root = makeProbe();
        binder_status_t status = ABinderHost_serve(path, root.get(), nullptr, &server);
        if (status != STATUS_OK) {
            std::fprintf(stderr, "transport_peer: serve %s: %s\n", path,
                         statusName(status).c_str());
            return 2;
        }
    }
    {
        std::unique_lock<std::mutex> lock(gMutex);
        gShutdown.wait_for(lock, kLifetimeBound, [] { return gShutdownRequested; });
    }
    ABinderHost_Server_stop(server);
    ABinderHost_stopThreadPool();
    return 0;
}

int probe(const char* path) {
    ABinderHost_startThreadPool();
    BinderRef root;
    binder_status_t status = ABinderHost_connect(path, root.slot());
    if (status != STATUS_OK) {
        std::fprintf(stderr, "transport_peer: connect %s: %s\n", path, statusName(status).c_str());
        return 10;
    }
    if (!AIBinder_associateClass(root.get(), probeClass())) {
        std::fprintf(stderr, "transport_peer: the root is not a probe\n");
        return 11;
    }
    std::vector<uint8_t> out;
    status = echo(root.get(), {1, 2, 3}, &out);
    if (status != STATUS_OK) {
        std::fprintf(stderr, "transport_peer: echo: %s\n", statusName(status).c_str());
        return 11;
    }
    return 0;
}

int knock(const char* path, int count) {
    for (int i = 0; i < count; ++i) {
        BinderRef root;
        binder_status_t status = ABinderHost_connect(path, root.slot());
        if (status != STATUS_PERMISSION_DENIED) {
            std::fprintf(stderr, "transport_peer: knock %d on %s: %s\n", i, path, statusName(status).c_str());
            return 12;
        }
    }
    return 0;
}

int listenSilently(const char* path, int count) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
        std::fprintf(stderr, "transport_peer: listen %s: %s\n", path, std::strerror(errno));
        return 2;
    }
    constexpr int kEndBoundMs = 10000;
    for (int i = 0; i < count; ++i) {
        int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return 3;
        long total = 0;
        bool ended = false;
        for (;;) {
            pollfd in{client, POLLIN, 0};
            if (poll(&in, 1, kEndBoundMs) != 1) break;
            char buffer[256];
            ssize_t got = recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                ended = true;
                break;
            }
            total += got;
        }
        close(client);
        if (ended) {
            std::printf("received %ld\n", total);
        } else {
            std::printf("no end\n");
        }
        std::fflush(stdout);
    }
    close(fd);
    unlink(path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc == 4 && std::strcmp(argv[1], "knock") == 0) return knock(argv[2], std::atoi(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "listen") == 0) return listenSilently(argv[2], std::atoi(argv[3]));
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "serve") == 0) {
        return serve(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                     argc == 5 ? std::strtoul(argv[4], nullptr, 10) : 0);
    }
    if (argc == 3 && std::strcmp(argv[1], "probe") == 0) return probe(argv[2]);
    std::fprintf(stderr, "usage: transport_peer serve <path> <threads> [<frame limit>] | probe <path> | "
                         "knock <path> <count> | listen <path> <count>\n");
    return 64;
}
