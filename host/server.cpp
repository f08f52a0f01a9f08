// Serving a root binder on a socket path, connecting, adopting sockets, and the rest of the
// runtime's own operations.
//
// A server owns its listening socket and an accept thread. Each accepted peer's credentials
// are checked before anything else: a refused peer gets a kRefused frame and is disconnected
// without a single frame of it being read. Accepted sessions belong to the pool; the server
// keeps weak references to end them when it stops.
#include <binder_host/binder_host.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "binder.h"
#include "budget.h"
#include "call_scope.h"
#include "clock.h"
#include "deadline.h"
#include "events.h"
#include "limits.h"
#include "remote_binder.h"
#include "death_link.h"
#include "frame_codec.h"
#include "lane_wait.h"
#include "owners.h"
#include "session.h"
#include "thread_pool.h"

using binder_host::Session;
using binder_host::ThreadPool;
using binder_host::UniqueFd;

// The sessions a server accepted that are still running, by id. Each takes itself out when it
// ends, so nothing of an ended session stays; it holds the registry weakly, so it may end after
// its server is gone.
struct SessionRegistry {
    std::mutex mutex;
    std::unordered_map<uint64_t, std::weak_ptr<Session>> live;
};

struct ABinderHost_Server {
    UniqueFd listenFd;
    // Written to stop the accept thread: a socket taken over may be shared with whoever passed
    // it, so it is never shut down.
    UniqueFd wake;
    // Held back for the moment descriptors run out: closed to accept one more peer, which is
    // told why it is refused, and opened again.
    UniqueFd spare;
    std::string path;  // the socket file it made and removes; empty for a socket taken over
    binder_host::StrongRef root;
    std::vector<uid_t> allowedUids;
    uint32_t maxSessionsPerUid = binder_host::kDefaultMaxSessionsPerUid;
    pid_t owner = 0;  // the process that started it (a forked child must not join its thread)
    std::thread acceptThread;
    std::mutex mutex;
    std::shared_ptr<SessionRegistry> sessions = std::make_shared<SessionRegistry>();
    std::atomic<bool> stopping{false};
};

struct ABinderHost_DeathLink {
    std::shared_ptr<binder_host::DeathLink> link;
    std::weak_ptr<Session> session;
};

namespace {

binder_status_t statusFromErrno(int error) {
    switch (error) {
        case ENOENT: return STATUS_NAME_NOT_FOUND;
        case EACCES:
        case EPERM: return STATUS_PERMISSION_DENIED;
        case EADDRINUSE:
        case EEXIST: return STATUS_ALREADY_EXISTS;
        case ECONNREFUSED: return STATUS_DEAD_OBJECT;
        case ENOMEM:
        case ENOBUFS: return STATUS_NO_MEMORY;
        case ENAMETOOLONG: return STATUS_BAD_VALUE;
        default: return STATUS_UNKNOWN_ERROR;
    }
}

// Fills a Unix socket address; false when the path does not fit.
bool socketAddress(const char* path, sockaddr_un* address) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof(address->sun_path)) return false;
    std::memcpy(address->sun_path, path, length);
    return true;
}

// The process's umask, read without changing it (setting it to read it would give the other
// threads a wrong one meanwhile); false where the kernel does not show it.
bool readProcessUmask(mode_t* out) {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return false;
    char line[256];
    bool found = false;
    unsigned value = 0;
    while (!found && std::fgets(line, sizeof(line), status) != nullptr) {
        found = std::sscanf(line, "Umask: %o", &value) == 1;
    }
    std::fclose(status);
    *out = static_cast<mode_t>(value);
    return found;
}

// Binds `fd` so that the socket file has exactly `mode` from the moment it exists. Linux
// creates the file with the mode of the socket's own inode less the umask: fchmod gives the
// inode the mode, so the file is never more open than asked. The umask is the process's, shared
// by its threads, so the bind runs on a short thread that unshares its filesystem attributes
// and sets a umask of 0 for itself alone (the caller's thread keeps sharing them, cwd
// included). Where unsharing is refused (a sandbox may forbid unshare), the bind runs here
// under the process's umask if that clears no bit of `mode`; otherwise the file would be
// narrower than asked, and serving fails with STATUS_INVALID_OPERATION. The path is never
// changed after bind: a chmod would follow a symlink put in place of the socket.
binder_status_t bindWithMode(int fd, const sockaddr_un& address, mode_t mode) {
    if (fchmod(fd, mode) != 0) return statusFromErrno(errno);
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    int bindError = 0;
    bool unshared = false;
    std::thread binder = ThreadPool::startThread([&] {
        if (unshare(CLONE_FS) != 0) return;
        unshared = true;
        umask(0);
        bindError = bind(fd, raw, sizeof(address)) == 0 ? 0 : errno;
    });
    if (binder.joinable()) binder.join();
    if (!unshared) {
        mode_t processUmask = 0;
        if (!readProcessUmask(&processUmask) || (processUmask & mode & 0777) != 0) {
            return STATUS_INVALID_OPERATION;
        }
        bindError = bind(fd, raw, sizeof(address)) == 0 ? 0 : errno;
    }
    return bindError == 0 ? STATUS_OK : statusFromErrno(bindError);
}

// Options structs grow at their end: a size of 0 stands for the first version, and a size
// smaller than that is a caller's mistake.
constexpr size_t kServerOptionsFirstSize = offsetof(ABinderHost_ServerOptions, allowedUidCount) +
                                           sizeof(size_t);
constexpr size_t kConnectOptionsFirstSize = offsetof(ABinderHost_ConnectOptions, expectedServerUid) +
                                            sizeof(uid_t);

bool knownSize(size_t size, size_t firstSize) { return size == 0 || size >= firstSize; }

// Whether the caller's struct holds the field that ends at `fieldEnd`.
bool hasField(size_t size, size_t fieldEnd) { return size >= fieldEnd; }

static_assert(static_cast<int>(binder_host::RefusalReason::kUidNotAllowed) == ABINDER_HOST_REFUSED_UID_NOT_ALLOWED &&
                  static_cast<int>(binder_host::RefusalReason::kTooManySessions) == ABINDER_HOST_REFUSED_TOO_MANY_SESSIONS &&
                  static_cast<int>(binder_host::RefusalReason::kOutOfDescriptors) == ABINDER_HOST_REFUSED_OUT_OF_DESCRIPTORS,
              "refusal reasons are one list, on the wire and in the events");

void refuse(UniqueFd fd, binder_host::RefusalReason reason, const ucred& peer) {
    binder_host::emit(binder_host::PeerEvent{ABINDER_HOST_EVENT_PEER_REFUSED, peer.uid, peer.pid, 0,
                                             static_cast<int32_t>(reason),
                                             binder_host::refusalReasonName(static_cast<uint32_t>(reason))});
    binder_host::FrameHeader header{};
    header.type = static_cast<uint32_t>(binder_host::MessageType::kRefused);
    header.code = static_cast<uint32_t>(reason);
    header.frameBytes = static_cast<uint32_t>(binder_host::kFrameHeaderBytes);
    ssize_t ignored = send(fd.get(), &header, sizeof(header), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
}

// The running sessions `uid` holds with the server.
uint32_t sessionsOf(SessionRegistry& registry, uid_t uid) {
    std::lock_guard<std::mutex> lock(registry.mutex);
    uint32_t held = 0;
    for (const auto& entry : registry.live) {
        std::shared_ptr<Session> live = entry.second.lock();
        if (live != nullptr && !live->dead() && live->peer().uid == uid) ++held;
    }
    return held;
}

void acceptLoop(ABinderHost_Server* server) {
    while (!server->stopping.load()) {
        // The listening socket is non-blocking: the thread waits here, where stopping wakes it.
        pollfd watched[2] = {{server->listenFd.get(), POLLIN, 0}, {server->wake.get(), POLLIN, 0}};
        if (poll(watched, 2, -1) < 0 && errno != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (server->stopping.load()) return;
        UniqueFd fd(accept4(server->listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.valid()) {
            if (server->stopping.load()) return;
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if ((errno == EMFILE || errno == ENFILE) && server->spare.valid()) {
                // Out of descriptors: the waiting peer is taken with the spare one and refused
                // with the reason, instead of waiting in the backlog for nothing.
                server->spare.reset();
                UniqueFd refused(accept4(server->listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (refused.valid()) {
                    ucred peer{};
                    socklen_t size = sizeof(peer);
                    getsockopt(refused.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size);
                    refuse(std::move(refused), binder_host::RefusalReason::kOutOfDescriptors, peer);
                }
                server->spare.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
                continue;
            }
            // Out of memory, or no spare descriptor yet: wait a moment rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (!server->spare.valid()) server->spare.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ucred credentials{};
        socklen_t length = sizeof(credentials);
        bool allowed = getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
                       std::find(server->allowedUids.begin(), server->allowedUids.end(),
                                 credentials.uid) != server->allowedUids.end();
        if (!allowed) {
            refuse(std::move(fd), binder_host::RefusalReason::kUidNotAllowed, credentials);
            continue;
        }
        if (sessionsOf(*server->sessions, credentials.uid) >= server->maxSessionsPerUid) {
            refuse(std::move(fd), binder_host::RefusalReason::kTooManySessions, credentials);
            continue;
        }
        std::shared_ptr<Session> session;
        if (Session::start(std::move(fd), server->root.get(), nullptr, &session, false, 0,
                           /*offersPrimaryLane=*/true) != STATUS_OK) {
            continue;
        }
        std::lock_guard<std::mutex> lock(server->mutex);
        if (server->stopping.load()) {
            session->close();
            return;
        }
        {
            std::lock_guard<std::mutex> registered(server->sessions->mutex);
            server->sessions->live.emplace(session->id(), session);
        }
        std::weak_ptr<SessionRegistry> registry = server->sessions;
        session->setOnEnd([registry, id = session->id()] {
            if (std::shared_ptr<SessionRegistry> held = registry.lock()) {
                std::lock_guard<std::mutex> ended(held->mutex);
                held->live.erase(id);
            }
        });
    }
}

// A new server with the options' peer checks; the caller gives it its listening socket.
binder_status_t newServer(const ABinderHost_ServerOptions* options, std::unique_ptr<ABinderHost_Server>* out) {
    if (!knownSize(options->size, kServerOptionsFirstSize)) return STATUS_BAD_VALUE;
    if (options->allowedUidCount > 0 && options->allowedUids == nullptr) return STATUS_BAD_VALUE;
    std::unique_ptr<ABinderHost_Server> server(new (std::nothrow) ABinderHost_Server());
    if (server == nullptr) return STATUS_NO_MEMORY;
    server->owner = getpid();
    try {
        if (options->allowedUidCount > 0) {
            server->allowedUids.assign(options->allowedUids, options->allowedUids + options->allowedUidCount);
        } else {
            server->allowedUids.push_back(geteuid());
        }
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    if (hasField(options->size, offsetof(ABinderHost_ServerOptions, maxSessionsPerUid) + sizeof(uint32_t)) &&
        options->maxSessionsPerUid != 0) {
        server->maxSessionsPerUid = options->maxSessionsPerUid;
    }
    *out = std::move(server);
    return STATUS_OK;
}

// Starts accepting on the server's listening socket. On failure the socket is still the
// server's, not closed here.
binder_status_t startServer(ABinderHost_Server* server, AIBinder* root) {
    server->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!server->wake.valid()) return statusFromErrno(errno);
    server->spare.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    server->root = binder_host::StrongRef::share(root);
    server->acceptThread = ThreadPool::startThread([server] { acceptLoop(server); });
    if (!server->acceptThread.joinable()) {
        server->root = binder_host::StrongRef();
        return STATUS_NO_MEMORY;
    }
    ThreadPool::instance().start();
    return STATUS_OK;
}

bool isListeningUnixStream(int fd) {
    int type = 0;
    int accepting = 0;
    sockaddr_storage local{};
    socklen_t length = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
    length = sizeof(accepting);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || accepting == 0) return false;
    socklen_t addressLength = sizeof(local);
    return getsockname(fd, reinterpret_cast<sockaddr*>(&local), &addressLength) == 0 &&
           local.ss_family == AF_UNIX;
}

// Removes the socket at `path` when a server that ended without removing it left it there:
// a socket file (not a link) of this euid, in a folder that neither group nor others may
// write (so nobody else can swap it meanwhile), that refuses a connect. Nothing there is fine;
// anything else is STATUS_ALREADY_EXISTS and stays.
binder_status_t removeStaleSocket(const char* path) {
    struct stat before {};
    if (lstat(path, &before) != 0) return errno == ENOENT ? STATUS_OK : statusFromErrno(errno);
    if (!S_ISSOCK(before.st_mode) || before.st_uid != geteuid()) return STATUS_ALREADY_EXISTS;
    const char* slash = std::strrchr(path, '/');
    const std::string folder = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    struct stat folderInfo {};
    if (stat(folder.c_str(), &folderInfo) != 0 || (folderInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return STATUS_ALREADY_EXISTS;
    }
    sockaddr_un address;
    if (!socketAddress(path, &address)) return STATUS_BAD_VALUE;
    // Non-blocking, so that a live server with a full backlog answers EAGAIN at once.
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid()) return statusFromErrno(errno);
    int result;
    do {
        result = connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    if (result == 0 || errno != ECONNREFUSED) return STATUS_ALREADY_EXISTS;
    // Still the file that was looked at, not one put in its place since.
    struct stat after {};
    if (lstat(path, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
        return STATUS_ALREADY_EXISTS;
    }
    if (unlink(path) != 0 && errno != ENOENT) return statusFromErrno(errno);
    return STATUS_OK;
}

}  // namespace

extern "C" {

binder_status_t ABinderHost_serve(const char* path, AIBinder* root,
                                  const ABinderHost_ServerOptions* given,
                                  ABinderHost_Server** outServer) {
    if (path == nullptr || outServer == nullptr) return STATUS_BAD_VALUE;
    if (root != nullptr && root->isRemote()) return STATUS_INVALID_OPERATION;
    ABinderHost_ServerOptions defaults{};
    const ABinderHost_ServerOptions* options = given != nullptr ? given : &defaults;
    std::unique_ptr<ABinderHost_Server> server;
    if (binder_status_t made = newServer(options, &server); made != STATUS_OK) return made;
    sockaddr_un address;
    if (!socketAddress(path, &address)) return STATUS_BAD_VALUE;
    server->path = path;
    mode_t mode = options->socketMode != 0 ? options->socketMode : 0600;
    if (hasField(options->size, offsetof(ABinderHost_ServerOptions, replaceStaleSocket) + sizeof(bool)) &&
        options->replaceStaleSocket) {
        if (binder_status_t cleared = removeStaleSocket(path); cleared != STATUS_OK) return cleared;
    }

    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return statusFromErrno(errno);
    // bind() never follows a symlink at the path: anything there, a dangling link included,
    // is EADDRINUSE (STATUS_ALREADY_EXISTS).
    if (binder_status_t bound = bindWithMode(fd.get(), address, mode); bound != STATUS_OK) return bound;
    if (listen(fd.get(), SOMAXCONN) != 0) {
        binder_status_t status = statusFromErrno(errno);
        unlink(path);
        return status;
    }
    server->listenFd = std::move(fd);
    binder_status_t status = startServer(server.get(), root);
    if (status != STATUS_OK) {
        unlink(path);
        return status;
    }
    *outServer = server.release();
    return STATUS_OK;
}

binder_status_t ABinderHost_serveListening(int listenFd, AIBinder* root,
                                           const ABinderHost_ServerOptions* given,
                                           ABinderHost_Server** outServer) {
    if (listenFd < 0 || outServer == nullptr) return STATUS_BAD_VALUE;
    if (root != nullptr && root->isRemote()) return STATUS_INVALID_OPERATION;
    ABinderHost_ServerOptions defaults{};
    const ABinderHost_ServerOptions* options = given != nullptr ? given : &defaults;
    if (!isListeningUnixStream(listenFd)) return STATUS_BAD_VALUE;
    std::unique_ptr<ABinderHost_Server> server;
    if (binder_status_t made = newServer(options, &server); made != STATUS_OK) return made;
    const int flags = fcntl(listenFd, F_GETFL);
    if (flags < 0) return statusFromErrno(errno);
    if ((flags & O_NONBLOCK) == 0 && fcntl(listenFd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return statusFromErrno(errno);
    }
    server->listenFd.reset(listenFd);
    binder_status_t status = startServer(server.get(), root);
    if (status != STATUS_OK) {
        // Left to the caller as it was given.
        (void)server->listenFd.release();
        if ((flags & O_NONBLOCK) == 0) fcntl(listenFd, F_SETFL, flags);
        return status;
    }
    *outServer = server.release();
    return STATUS_OK;
}

void ABinderHost_Server_stop(ABinderHost_Server* server) {
    if (server == nullptr) return;
    server->stopping.store(true);
    bool ownProcess = server->owner == getpid();
    if (ownProcess) {
        const uint64_t one = 1;
        ssize_t ignored = write(server->wake.get(), &one, sizeof(one));  // wakes the accept thread
        (void)ignored;
        if (server->acceptThread.joinable()) server->acceptThread.join();
        if (!server->path.empty()) unlink(server->path.c_str());
    } else if (server->acceptThread.joinable()) {
        server->acceptThread.detach();  // it does not exist in a forked child
    }
    server->listenFd.reset();
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> lock(server->sessions->mutex);
        for (const auto& entry : server->sessions->live) {
            if (std::shared_ptr<Session> session = entry.second.lock()) sessions.push_back(std::move(session));
        }
    }
    for (const std::shared_ptr<Session>& session : sessions) session->close();
    delete server;
}

binder_status_t ABinderHost_connectWithOptions(const char* path,
                                               const ABinderHost_ConnectOptions* given,
                                               AIBinder** outRoot) {
    if (path == nullptr || outRoot == nullptr) return STATUS_BAD_VALUE;
    ABinderHost_ConnectOptions defaults{};
    const ABinderHost_ConnectOptions* options = given != nullptr ? given : &defaults;
    if (!knownSize(options->size, kConnectOptionsFirstSize)) return STATUS_BAD_VALUE;
    uint32_t timeoutMs = options->timeoutMs != 0 ? options->timeoutMs : binder_host::kHelloTimeoutMs;
    const uint64_t deadline = binder_host::monotonicMicros() + uint64_t{timeoutMs} * 1000;
    sockaddr_un address;
    if (!socketAddress(path, &address)) return STATUS_BAD_VALUE;
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return statusFromErrno(errno);
    // A server whose backlog is full makes connect() wait; the send timeout bounds that wait
    // and is lifted again once connected.
    timeval bound{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>(timeoutMs % 1000) * 1000};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    int result;
    do {
        result = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        return errno == EAGAIN || errno == EINPROGRESS || errno == ETIMEDOUT ? STATUS_TIMED_OUT
                                                                            : statusFromErrno(errno);
    }
    timeval none{0, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
    // Who serves is checked before anything is sent: an impostor gets not even a hello.
    ucred server{};
    socklen_t length = sizeof(server);
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &server, &length) != 0) return STATUS_DEAD_OBJECT;
    const uid_t expected = options->expectedServerUid != 0 ? options->expectedServerUid : geteuid();
    if (server.uid != expected && server.uid != 0) {
        std::string why = "server uid " + std::to_string(server.uid) + " at " + path + " is not uid " +
                          std::to_string(expected) + " or root";
        binder_host::emit(binder_host::PeerEvent{ABINDER_HOST_EVENT_PEER_REFUSED, server.uid, server.pid, 0,
                                                 ABINDER_HOST_REFUSED_UID_NOT_ALLOWED, why.c_str()});
        return STATUS_PERMISSION_DENIED;
    }
    AIBinder* root = nullptr;
    binder_status_t status = Session::start(std::move(fd), nullptr, &root, nullptr, true, deadline);
    if (status != STATUS_OK) return status;
    *outRoot = root;
    return STATUS_OK;
}

binder_status_t ABinderHost_connect(const char* path, AIBinder** outRoot) {
    return ABinderHost_connectWithOptions(path, nullptr, outRoot);
}

void ABinderHost_setEventHook(ABinderHost_EventHook hook, void* cookie) {
    binder_host::setEventHook(hook, cookie);
}

bool ABinderHost_setDefaultCallTimeout(int64_t timeoutMs) {
    if (timeoutMs < 0) return false;
    binder_host::setProcessCallTimeout(timeoutMs);
    return true;
}

int64_t ABinderHost_setThreadCallTimeout(int64_t timeoutMs) {
    return binder_host::setThreadCallTimeout(timeoutMs);
}

binder_status_t ABinderHost_setBinderCallTimeout(AIBinder* binder, int64_t timeoutMs) {
    if (binder == nullptr) return STATUS_BAD_VALUE;
    if (!binder->isRemote()) return STATUS_INVALID_OPERATION;
    static_cast<binder_host::RemoteBinder*>(binder)->setTimeoutMs(
        timeoutMs < binder_host::kTimeoutUnset ? binder_host::kTimeoutUnset : timeoutMs);
    return STATUS_OK;
}

binder_status_t ABinderHost_adoptSocket(int fd, AIBinder* root, AIBinder** outRemoteRoot) {
    if (fd < 0) return STATUS_BAD_VALUE;
    UniqueFd owned(fd);
    if (root != nullptr && root->isRemote()) return STATUS_INVALID_OPERATION;
    AIBinder* remote = nullptr;
    binder_status_t status =
        Session::start(std::move(owned), root, outRemoteRoot != nullptr ? &remote : nullptr, nullptr);
    if (status == STATUS_OK && outRemoteRoot != nullptr) *outRemoteRoot = remote;
    return status;
}

binder_status_t ABinderHost_socketpair(AIBinder* root, AIBinder** outRemoteRoot) {
    if (outRemoteRoot == nullptr) return STATUS_BAD_VALUE;
    if (root != nullptr && root->isRemote()) return STATUS_INVALID_OPERATION;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return statusFromErrno(errno);
    UniqueFd serving(fds[0]);
    UniqueFd calling(fds[1]);
    // The serving end sends its hello first, so the other end finds it waiting.
    binder_status_t status =
        Session::start(std::move(serving), root, nullptr, nullptr, false, 0, /*offersPrimaryLane=*/true);
    if (status != STATUS_OK) return status;
    AIBinder* remote = nullptr;
    status = Session::start(std::move(calling), nullptr, &remote, nullptr);
    if (status != STATUS_OK) return status;
    *outRemoteRoot = remote;
    return STATUS_OK;
}

bool ABinderHost_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    return ThreadPool::instance().setMaxThreads(numThreads);
}

void ABinderHost_startThreadPool(void) { ThreadPool::instance().start(); }

void ABinderHost_joinThreadPool(void) { ThreadPool::instance().join(); }

void ABinderHost_stopThreadPool(void) { ThreadPool::instance().stopJoined(); }

uid_t ABinderHost_getCallingUid(void) {
    const binder_host::CallScope* scope = binder_host::CallScope::current();
    return scope != nullptr ? scope->uid() : getuid();
}

pid_t ABinderHost_getCallingPid(void) {
    const binder_host::CallScope* scope = binder_host::CallScope::current();
    return scope != nullptr ? scope->pid() : getpid();
}

binder_status_t ABinderHost_linkToDeath(AIBinder* binder, ABinderHost_onBinderDied onDied,
                                        void* cookie, ABinderHost_DeathLink** outLink) {
    if (binder == nullptr || onDied == nullptr || outLink == nullptr) return STATUS_BAD_VALUE;
    if (!binder->isRemote()) return STATUS_INVALID_OPERATION;
    std::shared_ptr<Session> session = binder->session();
    auto* handle = new (std::nothrow) ABinderHost_DeathLink();
    if (handle == nullptr) return STATUS_NO_MEMORY;
    try {
        handle->link = std::make_shared<binder_host::DeathLink>(onDied, cookie);
    } catch (const std::bad_alloc&) {
        delete handle;
        return STATUS_NO_MEMORY;
    }
    handle->session = session;
    binder_status_t status = session->addDeathLink(handle->link);
    if (status != STATUS_OK) {
        delete handle;
        return status;
    }
    *outLink = handle;
    return STATUS_OK;
}

void ABinderHost_unlinkToDeath(ABinderHost_DeathLink* link) {
    if (link == nullptr) return;
    link->link->cancel();
    if (std::shared_ptr<Session> session = link->session.lock()) session->removeDeathLink(link->link.get());
    delete link;
}

void ABinderHost_setMaxFrameSize(size_t bytes) { binder_host::setMaxFrameBytes(bytes); }

void ABinderHost_setSendStallTimeout(uint32_t timeoutMs) { binder_host::setSendStallMs(timeoutMs); }

void ABinderHost_setMemoryTrim(bool enabled) { ThreadPool::instance().setMemoryTrim(enabled); }

binder_status_t ABinderHost_setLaneMode(int32_t mode) {
    if (mode < ABINDER_HOST_LANE_ON || mode > ABINDER_HOST_LANE_OFF) return STATUS_BAD_VALUE;
    binder_host::setLaneMode(static_cast<binder_host::LaneMode>(mode));
    return STATUS_OK;
}

void ABinderHost_setMemoryBudgets(uint64_t sessionBytes, uint64_t processBytes) {
    binder_host::setMemoryBudgets(sessionBytes, processBytes);
}

void ABinderHost_setPeerTimeouts(uint32_t helloMs, uint32_t frameMs) {
    binder_host::setPeerTimeouts(helloMs, frameMs);
}

}  // extern "C"
