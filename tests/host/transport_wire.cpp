#include "transport_wire.h"

#include <poll.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "support/fd_passing.h"

namespace transport_test {
namespace {

using binder_host::DecodedFrame;
using binder_host::FrameError;
using binder_host::MessageType;

// What this side accepts; larger frames from the runtime count as garbled.
constexpr size_t kRawFrameLimit = 4 << 20;

}  // namespace

FrameBytes transaction(uint32_t transactionId, uint32_t handle, transaction_code_t code,
                       const ParcelBytes& body) {
    return FrameBytes(wire::kTransaction)
        .transactionId(transactionId)
        .handle(handle)
        .code(code)
        .flags(transactionId == 0 ? kOneway : kTwoWay)
        .body(body);
}

FrameBytes echoRequest(uint32_t transactionId, uint32_t handle, const Bytes& payload) {
    return transaction(transactionId, handle, kEcho,
                       ParcelBytes().token(kProbeDescriptor).bytes(payload));
}

RawSession::~RawSession() {
    if (fd_ >= 0) close(fd_);
}

::testing::AssertionResult RawSession::handshake() {
    WireFrame hello;
    Event event = next(Millis(10000), &hello);
    if (event != Event::kFrame) {
        return ::testing::AssertionFailure() << "no hello from the runtime (event "
                                             << static_cast<int>(event) << ")";
    }
    if (hello.header.type != static_cast<uint32_t>(MessageType::kHello)) {
        return ::testing::AssertionFailure()
               << "the runtime's first frame is of type " << hello.header.type;
    }
    if (hello.offsets.size() != 1 || hello.data.size() < 8) {
        return ::testing::AssertionFailure() << "the runtime's hello offers no root";
    }
    std::memcpy(&rootHandle_, hello.data.data() + hello.offsets[0] + 4, 4);
    // The runtime's own sender against the bytes built by hand: a hello with its frame limit, its
    // root as the sender's object, the lane capability unless lanes are off, and the oneway
    // credit it grants.
    Bytes expected = zvsr_support::helloFrame(rootHandle_, hello.header.flags,
                                              zvsr_support::wire::grantFor(hello.header.flags),
                                              zvsr_support::wire::capabilitiesOffered())
                         .bytes();
    if (hello.raw != expected) {
        return ::testing::AssertionFailure()
               << "the runtime's hello is " << zvsr_support::hex(hello.raw) << ", expected "
               << zvsr_support::hex(expected);
    }
    grant_ = zvsr_support::wire::grantFor(hello.header.flags);
    // This side grants credit for a few of its frames.
    if (!send(zvsr_support::helloFrame(0, static_cast<uint32_t>(kRawFrameLimit),
                                       static_cast<uint32_t>(4 * kRawFrameLimit)))) {
        return ::testing::AssertionFailure() << "cannot send the hello";
    }
    return ::testing::AssertionSuccess();
}

bool RawSession::send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool RawSession::sendWithFd(const Bytes& bytes, int fd) {
    ssize_t n = zvsr_support::sendWithFd(fd_, bytes.data(), bytes.size(), fd, MSG_NOSIGNAL);
    if (n <= 0) return false;
    return static_cast<size_t>(n) == bytes.size() ||
           send(Bytes(bytes.begin() + n, bytes.end()));
}

void RawSession::closeWrite() { shutdown(fd_, SHUT_WR); }

RawSession::Event RawSession::next(Millis bound, WireFrame* out) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        DecodedFrame decoded;
        FrameError error =
            binder_host::decodeFrame(buffer_.data(), buffer_.size(), kRawFrameLimit, &decoded);
        if (error == FrameError::kOk) {
            out->header = decoded.header;
            out->raw.assign(buffer_.begin(), buffer_.begin() + decoded.header.frameBytes);
            out->data.assign(decoded.data, decoded.data + decoded.header.dataBytes);
            out->offsets.clear();
            for (size_t i = 0; i < decoded.header.objectCount; ++i) {
                out->offsets.push_back(decoded.objectOffset(i));
            }
            buffer_.erase(buffer_.begin(), buffer_.begin() + decoded.header.frameBytes);
            return Event::kFrame;
        }
        if (error != FrameError::kNeedMore) return Event::kGarbled;
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Event::kTimeout;
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready == 0) return Event::kTimeout;
        if (ready < 0) continue;
        uint8_t chunk[65536];
        ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) return Event::kClosed;
        buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
}

RawSession::Event RawSession::awaitReply(uint32_t transactionId, Millis bound, WireFrame* reply) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Event::kTimeout;
        Event event = next(left, reply);
        if (event != Event::kFrame) return event;
        if (reply->header.type == static_cast<uint32_t>(MessageType::kReply) &&
            reply->header.transactionId == transactionId) {
            return Event::kFrame;
        }
    }
}

}  // namespace transport_test
