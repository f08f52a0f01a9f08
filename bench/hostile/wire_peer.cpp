#include "wire_peer.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "limits.h"
#include "support/fd_passing.h"

namespace hostile {

using binder_host::DecodedFrame;
using binder_host::FrameError;
using binder_host::FrameHeader;
using binder_host::HelloBody;
using binder_host::MessageType;

int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

namespace {

// Milliseconds left until `deadlineNs`, at least 0.
int msLeft(int64_t deadlineNs) {
    const int64_t left = (deadlineNs - monotonicNs()) / 1000000;
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
}

// Reads exactly `size` bytes by `deadlineNs`.
bool readExactly(int fd, uint8_t* bytes, size_t size, int64_t deadlineNs) {
    size_t got = 0;
    while (got < size) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, msLeft(deadlineNs));
        if (ready <= 0) return false;
        const ssize_t n = recv(fd, bytes + got, size - got, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) {
            if ((errno == EAGAIN || errno == EINTR) && monotonicNs() < deadlineNs) continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::vector<uint8_t> frameOf(MessageType type, uint32_t transactionId, uint32_t handle, uint32_t code,
                             uint32_t flags, const std::vector<uint8_t>& data) {
    FrameHeader header{};
    header.type = static_cast<uint32_t>(type);
    header.transactionId = transactionId;
    header.handle = handle;
    header.code = code;
    header.flags = flags;
    return binder_host::encodeFrame(header, data.data(), data.size(), nullptr, 0);
}

std::vector<uint8_t> parcelString(const std::string& text) {
    const uint32_t length = static_cast<uint32_t>(text.size());
    std::vector<uint8_t> out(4 + (text.size() + 3) / 4 * 4, 0);
    std::memcpy(out.data(), &length, 4);
    std::memcpy(out.data() + 4, text.data(), text.size());
    return out;
}

WirePeer::WirePeer(WirePeer&& other) noexcept { *this = std::move(other); }

WirePeer& WirePeer::operator=(WirePeer&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        refusal_ = other.refusal_;
        rootHandle_ = other.rootHandle_;
        peerLimit_ = other.peerLimit_;
        credit_ = other.credit_;
        in_ = std::move(other.in_);
    }
    return *this;
}

void WirePeer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
}

OpenOutcome WirePeer::open(const std::string& path, int timeoutMs, uint32_t grantBytes) {
    close();
    const int64_t deadline = monotonicNs() + int64_t{timeoutMs} * 1000000;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return OpenOutcome::kFailed;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return OpenOutcome::kFailed;
    // A full backlog refuses a non-blocking connect for now (EAGAIN): try again until the bound.
    while (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if ((errno != EAGAIN && errno != EINTR) || monotonicNs() >= deadline) {
            close();
            return OpenOutcome::kFailed;
        }
        usleep(5000);
    }
    // The service speaks first: its hello, or a refusal.
    uint8_t headerBytes[binder_host::kFrameHeaderBytes];
    FrameHeader header{};
    if (!readExactly(fd_, headerBytes, sizeof(headerBytes), deadline) ||
        binder_host::decodeFrameHeader(headerBytes, sizeof(headerBytes), binder_host::kDefaultMaxFrameBytes,
                                       &header) != FrameError::kOk) {
        close();
        return OpenOutcome::kFailed;
    }
    if (header.type == static_cast<uint32_t>(MessageType::kRefused)) {
        refusal_ = header.code;
        close();
        return OpenOutcome::kRefused;
    }
    std::vector<uint8_t> frame(headerBytes, headerBytes + sizeof(headerBytes));
    frame.resize(header.frameBytes);
    DecodedFrame decoded{};
    if (header.type != static_cast<uint32_t>(MessageType::kHello) ||
        !readExactly(fd_, frame.data() + sizeof(headerBytes), frame.size() - sizeof(headerBytes), deadline) ||
        binder_host::decodeFrame(frame.data(), frame.size(), binder_host::kDefaultMaxFrameBytes, &decoded) !=
                FrameError::kOk) {
        close();
        return OpenOutcome::kFailed;
    }
    HelloBody body{};
    std::memcpy(&body, decoded.data, sizeof(body));
    rootHandle_ = decoded.header.objectCount == 1 ? decoded.object(0).handle : 0;
    peerLimit_ = decoded.header.flags;
    credit_ = body.onewayCredit;

    HelloBody ours{binder_host::kBinderNull, 0, 0, grantBytes};  // no capabilities: sockets only
    FrameHeader hello{};
    hello.type = static_cast<uint32_t>(MessageType::kHello);
    hello.code = binder_host::kProtocolVersion;
    hello.flags = static_cast<uint32_t>(binder_host::kDefaultMaxFrameBytes);
    const std::vector<uint8_t> out =
            binder_host::encodeFrame(hello, reinterpret_cast<const uint8_t*>(&ours), sizeof(ours), nullptr, 0);
    if (!sendAll(out.data(), out.size(), deadline)) {
        close();
        return OpenOutcome::kFailed;
    }
    return OpenOutcome::kOk;
}

bool WirePeer::sendAll(const uint8_t* bytes, size_t size, int64_t deadlineNs) {
    size_t sent = 0;
    while (sent < size && fd_ >= 0) {
        const ssize_t n = send(fd_, bytes + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if ((n < 0 && errno != EAGAIN) || monotonicNs() >= deadlineNs) return false;
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, msLeft(deadlineNs)) <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) return false;
    }
    return sent == size;
}

bool WirePeer::sendWithFd(const std::vector<uint8_t>& frame, int passFd, int64_t deadlineNs) {
    for (;;) {
        const ssize_t n =
                zvsr_support::sendWithFd(fd_, frame.data(), frame.size(), passFd, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(frame.size())) return true;
        if (n > 0) return sendAll(frame.data() + n, frame.size() - static_cast<size_t>(n), deadlineNs);
        if (n < 0 && errno == EINTR) continue;
        if ((n < 0 && errno != EAGAIN) || monotonicNs() >= deadlineNs) return false;
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, msLeft(deadlineNs)) <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) return false;
    }
}

bool WirePeer::peerClosed() const {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool WirePeer::pump(int waitMs) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return true;
    uint8_t buffer[64 * 1024];
    // At most 1 MiB a pump, so a service that sends without pause cannot hold the attacker.
    for (int reads = 0; reads < 16; ++reads) {
        const ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        in_.insert(in_.end(), buffer, buffer + n);
        size_t used = 0;
        for (;;) {
            DecodedFrame frame{};
            const FrameError error = binder_host::decodeFrame(in_.data() + used, in_.size() - used,
                                                              binder_host::kDefaultMaxFrameBytes, &frame);
            if (error == FrameError::kNeedMore) break;
            if (error != FrameError::kOk) return false;
            if (frame.type() == MessageType::kCredit) credit_ += frame.header.code;
            used += frame.header.frameBytes;
        }
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used));
        if (static_cast<size_t>(n) < sizeof(buffer)) return true;
    }
    return true;
}

}  // namespace hostile
