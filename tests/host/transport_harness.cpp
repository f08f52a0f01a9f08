/*
 * Gives the transport tests one probe service reached in two ways: inside this process over
 * socketpairs, or in a child process that serves on a Unix socket. The factory picks the
 * implementation from the transport kind, and the tests then use only the common interface. For a
 * child process, startup polls until a first control session connects, and that session is kept to
 * ask the child to exit at the end. The fixture runs these steps for each test: thread pool,
 * temporary folder, endpoint, session, then teardown in reverse.
 */
#include "transport_harness.h"

#include <binder_host/binder_host.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>

namespace transport_test {
namespace {

// Sanitizer builds start slowly; these bounds only decide when a broken setup gives up.
constexpr Millis kPeerStartBound{15000};
constexpr Millis kPeerExitBound{10000};

// Guards gPeerProgram, which setPeerProgram() writes and peerProgramPath() reads, possibly from
// different threads.
std::mutex gPeerProgramMutex;
std::string gPeerProgram;  // empty: next to this binary

class SocketpairEndpoint : public ProbeEndpoint {
  public:
    SocketpairEndpoint() : probe_(makeProbe()) {}

    binder_status_t connect(BinderRef* root) override {
        binder_status_t status = ABinderHost_socketpair(probe_.get(), root->slot());
        if (status == STATUS_OK && !AIBinder_associateClass(root->get(), probeClass())) {
            return STATUS_BAD_TYPE;
        }
        return status;
    }

    int openRawSession() override {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
        // fds[0] goes to the runtime as the serving end, while fds[1] is the raw end that the
        // caller receives and must close.
        if (ABinderHost_adoptSocket(fds[0], probe_.get(), nullptr) != STATUS_OK) {
            close(fds[1]);
            return -1;
        }
        return fds[1];
    }

    pid_t servicePid() const override { return getpid(); }

    ::testing::AssertionResult finish() override { return ::testing::AssertionSuccess(); }

  private:
    // The one probe behind each session of this endpoint: connect() and openRawSession() both
    // serve it, so sessions share its state.
    BinderRef probe_;
};

class PeerEndpoint : public ProbeEndpoint {
  public:
    static std::unique_ptr<ProbeEndpoint> start(const TempDir& dir, uint32_t threads,
                                                size_t frameLimit, std::string* error) {
        // A killed peer leaves its socket file behind: every peer gets a path of its own.
        static std::atomic<int> serial{0};
        std::unique_ptr<PeerEndpoint> endpoint(
            new PeerEndpoint(dir.file("probe-" + std::to_string(++serial) + ".sock")));
        std::vector<std::string> args{"serve", endpoint->path_, std::to_string(threads)};
        // A limit of 0 leaves the argument out altogether: the peer then gets "serve", the path
        // and the thread count, and nothing after them.
        if (frameLimit != 0) args.push_back(std::to_string(frameLimit));
        endpoint->peer_ = startPeer(args, error);
        if (!endpoint->peer_) return nullptr;
        binder_status_t last = STATUS_OK;
        // The condition also counts as met when the peer has exited, so a crash at startup ends
        // the wait at once instead of using up all 15 seconds. That is why the check below looks
        // at control_ as well: met with no control session means that the peer is gone.
        bool up = waitUntil(
            [&] {
                if (!endpoint->peer_->running()) return true;
                last = endpoint->connect(&endpoint->control_);
                return last == STATUS_OK;
            },
            kPeerStartBound);
        if (!up || !endpoint->control_) {
            *error = "the peer did not start serving (" +
                     (endpoint->peer_->running() ? "last connect: " + statusName(last)
                                                 : std::string("it exited")) +
                     ")";
            return nullptr;
        }
        return endpoint;
    }

    binder_status_t connect(BinderRef* root) override {
        binder_status_t status = ABinderHost_connect(path_.c_str(), root->slot());
        if (status == STATUS_OK && !AIBinder_associateClass(root->get(), probeClass())) {
            return STATUS_BAD_TYPE;
        }
        return status;
    }

    int openRawSession() override {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and the copy stops one byte short of the array, so sun_path stays
        // null-terminated.
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        // The leading :: is needed because this class's own connect() hides the socket call.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    pid_t servicePid() const override { return peer_->pid(); }
    ChildProcess* peer() override { return peer_.get(); }

    ::testing::AssertionResult finish() override {
        // The order matters: a peer killed through its handle succeeds before finished_ is
        // touched, and otherwise the exchange lets just the first call go on. Later calls succeed
        // even if that first one reported a failure.
        if (peer_->killed() || std::exchange(finished_, true)) {
            return ::testing::AssertionSuccess();
        }
        // An early end is a failure even with exit status 0, since nobody had asked the peer to
        // stop.
        if (!peer_->running()) {
            return ::testing::AssertionFailure() << "the peer ended before it was asked to: "
                                                 << describeExit(peer_->wait(Millis(0)).value());
        }
        // Sent oneway, so no reply is awaited from a process that is about to exit. The send
        // status does not decide the result; it only helps to explain a peer that fails to exit in
        // time.
        binder_status_t sent = callNoArgs(control_.get(), kShutdown, kOneway);
        control_.reset();
        std::optional<int> exit = peer_->wait(kPeerExitBound);
        if (!exit) {
            peer_->kill();
            return ::testing::AssertionFailure()
                   << "the peer did not exit when asked (" << statusName(sent) << ")";
        }
        if (*exit != 0) {
            return ::testing::AssertionFailure()
                   << "the peer exited uncleanly: " << describeExit(*exit);
        }
        return ::testing::AssertionSuccess();
    }

  private:
    explicit PeerEndpoint(std::string path) : path_(std::move(path)) {}

    std::string path_;
    // Null only while start() is at work: it returns no endpoint without a started peer, so the
    // other methods use this unchecked.
    std::unique_ptr<ChildProcess> peer_;
    BinderRef control_;
    bool finished_ = false;
};

}  // namespace

void ensureThreadPool() {
    static std::once_flag once;
    // The thread limit is set before the pool starts, and call_once makes concurrent callers wait
    // until both steps are done.
    std::call_once(once, [] {
        ABinderHost_setThreadPoolMaxThreadCount(kTestPoolThreads);
        ABinderHost_startThreadPool();
    });
}

std::string peerProgramPath() {
    {
        // The copy to return is made under the lock, which is released before the file system is
        // read.
        std::lock_guard<std::mutex> lock(gPeerProgramMutex);
        if (!gPeerProgram.empty()) return gPeerProgram;
    }
    std::error_code failed;
    // With an error_code a failed read gives an empty path instead of throwing, and the result
    // falls back to "./transport_peer". A binary at /build/bin/tests gives
    // /build/bin/transport_peer.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
    return (self.has_parent_path() ? self.parent_path() : std::filesystem::path(".")) /
           "transport_peer";
}

std::unique_ptr<ChildProcess> startPeer(const std::vector<std::string>& args, std::string* error) {
    // The program path goes first, as argv[0], and the caller's arguments follow it.
    std::vector<std::string> argv{peerProgramPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto peer = std::make_unique<ChildProcess>(argv);
    if (!peer->started()) {
        *error = peer->startError();
        return nullptr;
    }
    return peer;
}

std::unique_ptr<ProbeEndpoint> ProbeEndpoint::create(TransportKind kind, const TempDir& dir,
                                                     uint32_t threads, std::string* error,
                                                     size_t frameLimit) {
    // A socketpair needs no folder, thread count or frame limit, so those arguments are ignored
    // here and *error is left alone.
    if (kind == TransportKind::kSocketpair) return std::make_unique<SocketpairEndpoint>();
    return PeerEndpoint::start(dir, threads, frameLimit, error);
}

void setPeerProgram(const std::string& path) {
    // Affects only peers started afterwards; an empty path brings back the default beside the test
    // binary.
    std::lock_guard<std::mutex> lock(gPeerProgramMutex);
    gPeerProgram = path;
}

void PrintTo(TransportKind kind, std::ostream* out) {
    *out << (kind == TransportKind::kSocketpair ? "Socketpair" : "PeerProcess");
}

// Becomes part of the test's name, where googletest accepts only letters, digits and underscores.
std::string transportName(const ::testing::TestParamInfo<TransportKind>& info) {
    return info.param == TransportKind::kSocketpair ? "Socketpair" : "PeerProcess";
}

void TransportTest::SetUp() {
    ensureThreadPool();
    ASSERT_FALSE(dir_.path().empty()) << "no temporary folder";
    std::string error;
    // A failed assertion here or below leaves SetUp() early, but googletest still calls
    // TearDown(), which must therefore cope with a null endpoint_.
    endpoint_ = ProbeEndpoint::create(kind(), dir_, kTestPoolThreads, &error);
    ASSERT_TRUE(endpoint_) << error;
    binder_status_t status = endpoint_->connect(&root_);
    ASSERT_EQ(status, STATUS_OK) << statusName(status);
    ASSERT_TRUE(root_);
}

void TransportTest::TearDown() {
    // The test's session is dropped first, so that this side no longer holds it when finish() asks
    // a peer to exit.
    root_.reset();
    if (endpoint_) {
        // An EXPECT rather than an ASSERT, so that the endpoint is released even after an unclean
        // end.
        EXPECT_TRUE(endpoint_->finish());
    }
    endpoint_.reset();
}

}  // namespace transport_test
