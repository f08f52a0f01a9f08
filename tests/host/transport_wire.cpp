#include "transport_wire.h"

#include <poll.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace transport_test {
namespace {

using binder_host::DecodedFrame;
using binder_host::FrameError;
using binder_host::FrameHeader;
using binder_host::MessageType;

// What this side accepts; larger frames from the runtime count as garbled.
constexpr size_t kRawFrameLimit = 4 << 20;

void pad4(std::vector<uint8_t>* data) {
    while (data->size() % 4 != 0) data->push_back(0);
}

}  // namespace

WireData& WireData::int32(int32_t value) {
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    data_.insert(data_.end(), bytes, bytes + 4);
    return *this;
}

WireData& WireData::string(const std::string& text) {
    int32(static_cast<int32_t>(text.size()));
    data_.insert(data_.end(), text.begin(), text.end());
    pad4(&data_);
    return *this;
}

WireData& WireData::bytes(const std::vector<uint8_t>& values) {
    int32(static_cast<int32_t>(values.size()));
    data_.insert(data_.end(), values.begin(), values.end());
    pad4(&data_);
    return *this;
}

WireData& WireData::binder(uint32_t kind, uint32_t handle) {
    offsets_.push_back(static_cast<uint32_t>(data_.size()));
    int32(static_cast<int32_t>(kind));
    return int32(static_cast<int32_t>(handle));
}

FrameHeader header(MessageType type) {
    FrameHeader h{};
    h.type = static_cast<uint32_t>(type);
    return h;
}

std::vector<uint8_t> frame(FrameHeader h, const WireData& body) {
    return binder_host::encodeFrame(h, body.data().data(), body.data().size(),
                                    body.offsets().data(), body.offsets().size());
}

std::vector<uint8_t> transaction(uint32_t transactionId, uint32_t handle, transaction_code_t code,
                                 const WireData& body) {
    FrameHeader h = header(MessageType::kTransaction);
    h.transactionId = transactionId;
    h.handle = handle;
    h.code = code;
    h.flags = transactionId == 0 ? kOneway : kTwoWay;
    return frame(h, body);
}

std::vector<uint8_t> echoRequest(uint32_t transactionId, uint32_t handle,
                                 const std::vector<uint8_t>& payload) {
    return transaction(transactionId, handle, kEcho,
                       WireData().token(kProbeDescriptor).bytes(payload));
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
    if (hello.data.size() >= sizeof(binder_host::HelloBody)) {
        std::memcpy(&onewayCredit_,
                    hello.data.data() + offsetof(binder_host::HelloBody, onewayCredit), 4);
    }
    FrameHeader h = header(MessageType::kHello);
    h.code = binder_host::kProtocolVersion;
    h.flags = static_cast<uint32_t>(kRawFrameLimit);
    // No root, no capabilities, and oneway credit for a few frames of the raw limit.
    if (!send(frame(h, WireData().int32(0).int32(0).int32(0).int32(static_cast<int32_t>(4 * kRawFrameLimit))))) {
        return ::testing::AssertionFailure() << "cannot send the hello";
    }
    return ::testing::AssertionSuccess();
}

bool RawSession::send(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool RawSession::sendWithFd(const std::vector<uint8_t>& bytes, int fd) {
    iovec io{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof(int));
    ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n <= 0) return false;
    return static_cast<size_t>(n) == bytes.size() ||
           send(std::vector<uint8_t>(bytes.begin() + n, bytes.end()));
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
