#include "attacks.h"

#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <ndk/binder_platform.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "limits.h"
#include "roles.h"
#include "wire_peer.h"

namespace hostile {
namespace {

using binder_host::MessageType;
using std::chrono::milliseconds;

// Operation codes of IZvsimradio on the wire.
constexpr uint32_t kGetSimlockDetailCode = 1;
constexpr uint32_t kResponseAcknowledgementCode = 4;

constexpr int kOpenTimeoutMs = 5000;
// The uid an impostor runs under when this program runs as root.
constexpr uid_t kNobody = 65534;

int64_t secondsNs(double seconds) { return static_cast<int64_t>(seconds * 1e9); }

std::string describeSeconds(int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(ns) / 1e9);
    return text;
}

// A child an attack started; ended with SIGKILL by its pid when the owner goes.
class OwnedChild {
public:
    explicit OwnedChild(pid_t pid = -1) : pid_(pid) {}
    OwnedChild(const OwnedChild&) = delete;
    OwnedChild& operator=(const OwnedChild&) = delete;
    OwnedChild(OwnedChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    ~OwnedChild() { kill(); }

    pid_t pid() const { return pid_; }
    // Waits for the child to exit by itself within `bound`; its exit code (as waitChild).
    std::optional<int> wait(milliseconds bound) {
        if (pid_ <= 0) return std::nullopt;
        std::optional<int> code = bench::waitChild(pid_, bound);
        if (code) pid_ = -1;
        return code;
    }
    // Whether the child has stopped (SIGSTOP) within `bound`.
    bool waitStopped(milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG | WUNTRACED);
            if (done == pid_ && WIFSTOPPED(status)) return true;
            if (done == pid_) {
                pid_ = -1;  // it ended instead
                return false;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        return false;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        bench::waitChild(pid_, milliseconds(5000));
        pid_ = -1;
    }

private:
    pid_t pid_;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ", N refused (reason)" for each reason the service gave.
std::string refusedText(const std::map<uint32_t, int>& refusals) {
    std::string text;
    for (const auto& [reason, count] : refusals) {
        text += ", " + std::to_string(count) + " more refused (" + binder_host::refusalReasonName(reason) + ")";
    }
    return text;
}

// ---- no attack ----

AttackReport noAttack(const AttackContext& c) {
    std::this_thread::sleep_for(milliseconds(c.quick ? 1000 : 5000));
    return {};
}

// ---- the zero-data flood ----

// Oneway frames of 40 bytes with no data at all (so no interface token either), millions of
// them, sent as fast as the service's credit lets: each costs its bytes plus the receiver's
// bookkeeping, and credit comes back as the service works through them.
AttackReport zeroDataFlood(const AttackContext& c) {
    AttackReport report;
    WirePeer peer;
    if (peer.open(c.socket, kOpenTimeoutMs) != OpenOutcome::kOk) {
        return {false, 0, "could not open a session", std::nullopt};
    }
    report.hostileSessions = 1;
    const uint64_t target = c.quick ? 200000 : 10000000;
    const int64_t start = monotonicNs();
    const int64_t deadline = start + secondsNs(c.quick ? 1 : 10);
    const std::vector<uint8_t> one = frameOf(MessageType::kTransaction, 0, peer.rootHandle(),
                                             kResponseAcknowledgementCode, FLAG_ONEWAY, {});
    const uint64_t cost = one.size() + binder_host::kOnewayItemOverheadBytes;
    constexpr size_t kBatch = 1024;
    std::vector<uint8_t> batch;
    for (size_t i = 0; i < kBatch; ++i) batch.insert(batch.end(), one.begin(), one.end());

    uint64_t sent = 0;
    uint64_t creditWaits = 0;
    bool closed = false;
    while (sent < target && monotonicNs() < deadline) {
        const uint64_t n = std::min<uint64_t>({peer.credit() / cost, kBatch, target - sent});
        if (n == 0) {
            ++creditWaits;
            if (!peer.pump(20)) {
                closed = true;
                break;
            }
            continue;
        }
        if (!peer.sendAll(batch.data(), n * one.size(), deadline)) {
            closed = peer.peerClosed();
            break;
        }
        peer.spend(n * cost);
        sent += n;
        if (!peer.pump(0)) {
            closed = true;
            break;
        }
    }
    const int64_t took = monotonicNs() - start;
    report.note = std::to_string(sent) + " frames of " + std::to_string(one.size()) + " bytes in " +
                  describeSeconds(took) + " (" +
                  std::to_string(static_cast<uint64_t>(static_cast<double>(sent) / (static_cast<double>(took) / 1e9))) +
                  "/s), waited for credit " + std::to_string(creditWaits) + " times" +
                  (closed ? "; the service closed the session" : "");
    return report;
}

// ---- the never-reading peer ----

// Two-way GetSimlockDetail requests as fast as the service reads them, and not one reply read:
// the replies fill the socket, and whatever the service keeps for them stays until it gives up
// on this peer.
AttackReport neverReading(const AttackContext& c) {
    AttackReport report;
    WirePeer peer;
    if (peer.open(c.socket, kOpenTimeoutMs) != OpenOutcome::kOk) {
        return {false, 0, "could not open a session", std::nullopt};
    }
    report.hostileSessions = 1;
    const std::vector<uint8_t> token =
            parcelString(aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio::descriptor);
    const std::vector<uint8_t> one =
            frameOf(MessageType::kTransaction, 1, peer.rootHandle(), kGetSimlockDetailCode, 0, token);
    constexpr size_t kBatch = 64;
    std::vector<uint8_t> batch;
    for (size_t i = 0; i < kBatch; ++i) batch.insert(batch.end(), one.begin(), one.end());
    // The service gives up on a peer that takes no byte for its send stall bound (10 s): the
    // full run lasts past it.
    const uint64_t target = c.quick ? 200000 : 5000000;
    const int64_t start = monotonicNs();
    const int64_t deadline = start + secondsNs(c.quick ? 1 : 16);
    uint32_t nextId = 1;
    uint64_t sent = 0;
    bool closed = false;
    while (sent < target && monotonicNs() < deadline) {
        for (size_t i = 0; i < kBatch; ++i) {
            uint32_t id = nextId++;
            if (id == 0) id = nextId++;
            std::memcpy(batch.data() + i * one.size() + offsetof(binder_host::FrameHeader, transactionId), &id,
                        sizeof(id));
        }
        if (!peer.sendAll(batch.data(), batch.size(), deadline)) {
            closed = peer.peerClosed();
            break;
        }
        sent += kBatch;
        // A peer that stops in the middle does not hammer a closed socket either.
        if ((sent / kBatch) % 64 == 0 && peer.peerClosed()) {
            closed = true;
            break;
        }
    }
    const int64_t took = monotonicNs() - start;
    report.note = std::to_string(sent) + " two-way requests in " + describeSeconds(took) + ", no reply read" +
                  (closed ? "; the service closed the session" : "; left before the service closed it");
    return report;
}

// ---- four stopped callback clients ----

AttackReport stoppedCallbacks(const AttackContext& c) {
    constexpr int kClients = 4;
    AttackReport report;
    std::vector<OwnedChild> clients;
    for (int i = 0; i < kClients; ++i) {
        bench::SpawnOptions options;
        options.logPath = c.dir + "/stopped-callback-" + std::to_string(i) + ".log";
        clients.emplace_back(bench::spawnProgram(
                {c.program, "--role", "stopped-callback", c.socket, c.quick ? "8" : "16"}, options));
    }
    int stopped = 0;
    for (OwnedChild& client : clients) {
        if (client.pid() > 0 && client.waitStopped(milliseconds(8000))) ++stopped;
    }
    report.hostileSessions = kClients;
    report.mounted = stopped == kClients;
    std::this_thread::sleep_for(milliseconds(c.quick ? 1000 : 8000));
    for (OwnedChild& client : clients) client.kill();
    report.note = std::to_string(stopped) + " of " + std::to_string(kClients) +
                  " clients stopped inside their callback with answers queued, held " +
                  (c.quick ? "1 s" : "8 s") + ", then killed";
    return report;
}

// ---- idle sessions ----

AttackReport idleSessions(const AttackContext& c) {
    constexpr int kSessions = 1000;
    AttackReport report;
    std::vector<WirePeer> peers;
    peers.reserve(kSessions);
    std::map<uint32_t, int> refusals;
    int failed = 0;
    const int64_t deadline = monotonicNs() + secondsNs(20);
    for (int i = 0; i < kSessions && monotonicNs() < deadline; ++i) {
        WirePeer peer;
        switch (peer.open(c.socket, 2000)) {
            case OpenOutcome::kOk: peers.push_back(std::move(peer)); break;
            case OpenOutcome::kRefused: ++refusals[peer.refusalReason()]; break;
            case OpenOutcome::kFailed: ++failed; break;
        }
    }
    report.hostileSessions = static_cast<int>(peers.size());
    std::this_thread::sleep_for(milliseconds(c.quick ? 500 : 5000));
    int closedByService = 0;
    for (WirePeer& peer : peers) closedByService += peer.peerClosed() ? 1 : 0;
    peers.clear();
    report.note = std::to_string(kSessions) + " tried: " + std::to_string(report.hostileSessions) + " opened" +
                  refusedText(refusals) + ", " + std::to_string(failed) + " failed; " + std::to_string(closedByService) +
                  " closed by the service while idle";
    return report;
}

// ---- connection offers ----

AttackReport connectionOffers(const AttackContext& c) {
    constexpr int kSessions = 40;
    constexpr int kOffers = 64;
    AttackReport report;
    std::vector<WirePeer> peers;
    std::vector<int> kept;  // this side's ends of the offered pairs, held open and never used
    const std::vector<uint8_t> offer = frameOf(MessageType::kOpenConnection, 0, 0, 0, 0, {});
    const int64_t deadline = monotonicNs() + secondsNs(20);
    int offered = 0;
    int failed = 0;
    std::map<uint32_t, int> refusals;
    for (int s = 0; s < kSessions && monotonicNs() < deadline; ++s) {
        WirePeer peer;
        const OpenOutcome outcome = peer.open(c.socket, kOpenTimeoutMs);
        if (outcome == OpenOutcome::kRefused) ++refusals[peer.refusalReason()];
        if (outcome == OpenOutcome::kFailed) ++failed;
        if (outcome != OpenOutcome::kOk) continue;
        for (int o = 0; o < kOffers; ++o) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) break;
            const bool sent = peer.sendWithFd(offer, pair[1], deadline);
            close(pair[1]);
            kept.push_back(pair[0]);
            if (!sent) break;
            ++offered;
        }
        peers.push_back(std::move(peer));
    }
    report.hostileSessions = static_cast<int>(peers.size());
    std::this_thread::sleep_for(milliseconds(c.quick ? 500 : 5000));
    int closedByService = 0;
    for (WirePeer& peer : peers) closedByService += peer.peerClosed() ? 1 : 0;
    peers.clear();
    for (int fd : kept) close(fd);
    report.note = std::to_string(report.hostileSessions) + " sessions, " + std::to_string(offered) +
                  " connections offered and held idle; " + std::to_string(closedByService) +
                  " of them closed by the service" + refusedText(refusals) +
                  (failed > 0 ? ", " + std::to_string(failed) + " failed to open" : "");
    return report;
}

// ---- the impostor ----

// The fake server: a child that listens at `address`, answers each connection with a hello of
// its own (as if it were the service) and reports how many bytes the client sent it, as one
// uint64 per connection on `reportFd`. It runs between fork and _exit on system calls alone.
[[noreturn]] void runImpostor(const sockaddr_un& address, bool dropToNobody, int reportFd, const uint8_t* hello,
                              size_t helloBytes) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (dropToNobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(3);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 64) != 0) {
        _exit(4);
    }
    const uint64_t listening = ~uint64_t{0};
    if (write(reportFd, &listening, sizeof(listening)) != sizeof(listening)) _exit(5);
    // At most a minute and 1000 connections; the driver kills it sooner.
    for (int round = 0, connections = 0; round < 600 && connections < 1000; ++round) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections;
        send(fd, hello, helloBytes, MSG_NOSIGNAL | MSG_DONTWAIT);
        uint64_t received = 0;
        char buffer[4096];
        for (int waits = 0; waits < 20; ++waits) {
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 100) <= 0) continue;
            const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0) break;
            received += static_cast<uint64_t>(n);
        }
        close(fd);
        if (write(reportFd, &received, sizeof(received)) != sizeof(received)) _exit(5);
    }
    _exit(0);
}

AttackReport impostor(const AttackContext& c) {
    AttackReport report;
    const bool root = geteuid() == 0;
    // As root the impostor is another user (nobody), and the client expects root or itself; as
    // anyone else the impostor is this user, and the client is told to expect another uid.
    const uid_t otherUid = geteuid() == kNobody ? kNobody - 1 : kNobody;
    const uid_t expected = root ? 0 : otherUid;
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/hostile-impostor-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return {false, 0, "mkdtemp failed", false};
    if (root && chown(folder.c_str(), kNobody, kNobody) != 0) {
        std::filesystem::remove_all(folder);
        return {false, 0, "cannot give the impostor's folder to nobody", false};
    }
    const std::string path = folder + "/zvsimradio.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof(address.sun_path) - 1));
    // A hello with a root, as the real service's would be.
    binder_host::HelloBody body{binder_host::kBinderSenderObject, 1, 0, 16u << 20};
    binder_host::FrameHeader header{};
    header.type = static_cast<uint32_t>(MessageType::kHello);
    header.code = binder_host::kProtocolVersion;
    header.flags = static_cast<uint32_t>(binder_host::kDefaultMaxFrameBytes);
    const uint32_t offset = 0;
    const std::vector<uint8_t> hello =
            binder_host::encodeFrame(header, reinterpret_cast<const uint8_t*>(&body), sizeof(body), &offset, 1);

    int reports[2];
    if (pipe2(reports, O_CLOEXEC) != 0) {
        std::filesystem::remove_all(folder);
        return {false, 0, "pipe failed", false};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(reports[0]);
        runImpostor(address, root, reports[1], hello.data(), hello.size());
    }
    close(reports[1]);
    OwnedChild server(pid);
    auto readReport = [&](int waitMs, uint64_t* value) {
        pollfd p{reports[0], POLLIN, 0};
        return poll(&p, 1, waitMs) > 0 && read(reports[0], value, sizeof(*value)) == sizeof(*value);
    };
    uint64_t first = 0;
    if (pid < 0 || !readReport(5000, &first) || first != ~uint64_t{0}) {
        server.kill();
        close(reports[0]);
        std::filesystem::remove_all(folder);
        return {false, 0, "the impostor did not start listening", false};
    }

    // The library's client, told whom to expect.
    const int attempts = c.quick ? 5 : 20;
    bench::SpawnOptions options;
    options.logPath = c.dir + "/impostor-client.log";
    OwnedChild client(bench::spawnProgram({c.program, "--role", "impostor-client", path, std::to_string(expected),
                                           std::to_string(attempts)},
                                          options));
    const std::optional<int> clientExit = client.wait(milliseconds(30000));
    // Its summary line; the runtime's own reports of the refusals are in the log beside it.
    std::string clientLine;
    {
        std::istringstream log(readFile(options.logPath));
        for (std::string line; std::getline(log, line);) {
            if (line.rfind("impostor-client:", 0) == 0) clientLine = line.substr(std::strlen("impostor-client:"));
        }
    }
    const bool libraryRefused = clientExit == kImpostorAllRefused;

    // The client tool, pointed at it the same way.
    bool toolRefused = false;
    std::optional<int> toolExit;
    if (!c.clientTool.empty()) {
        std::vector<std::string> argv = {c.clientTool, "--socket", path};
        if (!root) {
            argv.push_back("--server-uid");
            argv.push_back(std::to_string(otherUid));
        }
        argv.push_back("simlock");
        bench::SpawnOptions toolOptions;
        toolOptions.logPath = c.dir + "/impostor-tool.log";
        OwnedChild tool(bench::spawnProgram(argv, toolOptions));
        toolExit = tool.wait(milliseconds(30000));
        // The tool's "cannot connect" exit, and its words for a server it refused.
        toolRefused = toolExit == 3 &&
                      readFile(toolOptions.logPath).find("refused before anything was sent") != std::string::npos;
    }

    // What reached the impostor: each connection's bytes, reported once it is done with it.
    int connections = 0;
    uint64_t bytes = 0;
    for (uint64_t received = 0; connections < attempts + 1 && readReport(2500, &received);) {
        ++connections;
        bytes += received;
    }
    server.kill();
    close(reports[0]);
    std::filesystem::remove_all(folder);

    report.refused = libraryRefused && (c.clientTool.empty() || toolRefused) && bytes == 0 && connections > 0;
    report.note = std::string("impostor as uid ") + std::to_string(root ? kNobody : geteuid()) + ", client expects " +
                  (root ? "root or itself" : "uid " + std::to_string(otherUid)) + "; library:" +
                  (clientLine.empty() ? " no summary" : clientLine) + "; tool: " +
                  (c.clientTool.empty() ? "not built"
                                        : "exit " + (toolExit ? std::to_string(*toolExit) : std::string("none")) +
                                                  (toolRefused ? ", refused" : ", NOT refused")) +
                  "; the impostor saw " + std::to_string(connections) + " connections and " + std::to_string(bytes) +
                  " bytes from them";
    return report;
}

}  // namespace

const std::vector<Attack>& allAttacks() {
    static const std::vector<Attack> attacks = {
            {"none", "no attack", noAttack},
            {"flood", "zero-data flood", zeroDataFlood},
            {"never_reading", "never-reading peer", neverReading},
            {"stopped_callbacks", "4 stopped callback clients", stoppedCallbacks},
            {"idle_sessions", "1000 idle sessions", idleSessions},
            {"connection_offers", "40 sessions x 64 offers", connectionOffers},
            {"impostor", "impostor server", impostor},
    };
    return attacks;
}

}  // namespace hostile
