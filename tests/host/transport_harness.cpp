#include "transport_harness.h"

#include <binder_host/binder_host.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <thread>

extern char** environ;

namespace transport_test {
namespace {

// Sanitizer builds start slowly; these bounds only decide when a broken setup gives up.
constexpr Millis kPeerStartBound{15000};
constexpr Millis kPeerExitBound{10000};

std::mutex gPeerProgramMutex;
std::string gPeerProgram;  // empty: next to this binary

std::string peerProgramPath() {
    {
        std::lock_guard<std::mutex> lock(gPeerProgramMutex);
        if (!gPeerProgram.empty()) return gPeerProgram;
    }
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return {};
    self[n] = '\0';
    std::string path(self);
    size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
           "/transport_peer";
}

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
        if (ABinderHost_adoptSocket(fds[0], probe_.get(), nullptr) != STATUS_OK) {
            close(fds[1]);
            return -1;
        }
        return fds[1];
    }

    pid_t servicePid() const override { return getpid(); }

    ::testing::AssertionResult finish() override { return ::testing::AssertionSuccess(); }

  private:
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
        if (frameLimit != 0) args.push_back(std::to_string(frameLimit));
        endpoint->peer_ = PeerProcess::start(args, error);
        if (!endpoint->peer_) return nullptr;
        binder_status_t last = STATUS_OK;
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
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    pid_t servicePid() const override { return peer_->pid(); }
    PeerProcess* peer() override { return peer_.get(); }

    ::testing::AssertionResult finish() override {
        if (peer_->killed() || std::exchange(finished_, true)) {
            return ::testing::AssertionSuccess();
        }
        int status = 0;
        if (!peer_->running()) {
            peer_->waitExit(Millis(0), &status);
            return ::testing::AssertionFailure()
                   << "the peer ended before it was asked to: " << describeWaitStatus(status);
        }
        binder_status_t sent = callNoArgs(control_.get(), kShutdown, kOneway);
        control_.reset();
        if (!peer_->waitExit(kPeerExitBound, &status)) {
            peer_->kill();
            return ::testing::AssertionFailure()
                   << "the peer did not exit when asked (" << statusName(sent) << ")";
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return ::testing::AssertionFailure()
                   << "the peer exited uncleanly: " << describeWaitStatus(status);
        }
        return ::testing::AssertionSuccess();
    }

  private:
    explicit PeerEndpoint(std::string path) : path_(std::move(path)) {}

    std::string path_;
    std::unique_ptr<PeerProcess> peer_;
    BinderRef control_;
    bool finished_ = false;
};

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/transport-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    if (DIR* dir = opendir(path_.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            unlink(file(entry->d_name).c_str());
        }
        closedir(dir);
    }
    rmdir(path_.c_str());
}

bool waitUntil(const std::function<bool()>& done, Millis bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Millis(2));
    }
}

void ensureThreadPool() {
    static std::once_flag once;
    std::call_once(once, [] {
        ABinderHost_setThreadPoolMaxThreadCount(kTestPoolThreads);
        ABinderHost_startThreadPool();
    });
}

std::unique_ptr<PeerProcess> PeerProcess::start(const std::vector<std::string>& args,
                                                std::string* error) {
    std::string program = peerProgramPath();
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        *error = "cannot start " + program + ": " + std::strerror(rc);
        return nullptr;
    }
    return std::unique_ptr<PeerProcess>(new PeerProcess(pid));
}

PeerProcess::~PeerProcess() { kill(); }

bool PeerProcess::running() {
    if (reaped_) return false;
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        reaped_ = true;
        status_ = status;
        return false;
    }
    return true;
}

void PeerProcess::kill() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    killed_ = true;
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) status_ = status;
    reaped_ = true;
}

bool PeerProcess::waitExit(Millis bound, int* status) {
    bool exited = waitUntil([&] { return !running(); }, bound);
    if (exited) *status = status_;
    return exited;
}

std::string describeWaitStatus(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

std::unique_ptr<ProbeEndpoint> ProbeEndpoint::create(TransportKind kind, const TempDir& dir,
                                                     uint32_t threads, std::string* error,
                                                     size_t frameLimit) {
    if (kind == TransportKind::kSocketpair) return std::make_unique<SocketpairEndpoint>();
    return PeerEndpoint::start(dir, threads, frameLimit, error);
}

void setPeerProgram(const std::string& path) {
    std::lock_guard<std::mutex> lock(gPeerProgramMutex);
    gPeerProgram = path;
}

void PrintTo(TransportKind kind, std::ostream* out) {
    *out << (kind == TransportKind::kSocketpair ? "Socketpair" : "PeerProcess");
}

std::string transportName(const ::testing::TestParamInfo<TransportKind>& info) {
    return info.param == TransportKind::kSocketpair ? "Socketpair" : "PeerProcess";
}

void TransportTest::SetUp() {
    ensureThreadPool();
    ASSERT_FALSE(dir_.path().empty()) << "mkdtemp failed";
    std::string error;
    endpoint_ = ProbeEndpoint::create(kind(), dir_, kTestPoolThreads, &error);
    ASSERT_TRUE(endpoint_) << error;
    binder_status_t status = endpoint_->connect(&root_);
    ASSERT_EQ(status, STATUS_OK) << statusName(status);
    ASSERT_TRUE(root_);
}

void TransportTest::TearDown() {
    root_.reset();
    if (endpoint_) {
        EXPECT_TRUE(endpoint_->finish());
    }
    endpoint_.reset();
}

}  // namespace transport_test
