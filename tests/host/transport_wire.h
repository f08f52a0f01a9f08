// Speaking the session wire format by hand, to send a live session what the runtime itself
// would never send. Frames are built with the runtime's own frame header and encoder, so that
// a test's frame is malformed only where the test means it to be.
#pragma once

#include "frame_codec.h"
#include "transport_harness.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transport_test {

// Parcel data as the runtime lays it out, with the offsets of the binders written into it.
class WireData {
  public:
    WireData& int32(int32_t value);
    WireData& string(const std::string& text);
    WireData& bytes(const std::vector<uint8_t>& values);
    WireData& binder(uint32_t kind, uint32_t handle);
    // The interface token that heads every request.
    WireData& token(const char* descriptor) { return string(descriptor); }

    const std::vector<uint8_t>& data() const { return data_; }
    const std::vector<uint32_t>& offsets() const { return offsets_; }

  private:
    std::vector<uint8_t> data_;
    std::vector<uint32_t> offsets_;
};

binder_host::FrameHeader header(binder_host::MessageType type);
// A whole, well-formed frame of `h` with `body`.
std::vector<uint8_t> frame(binder_host::FrameHeader h, const WireData& body);
// A two-way (or, with transactionId 0, oneway) transaction on the peer's `handle`.
std::vector<uint8_t> transaction(uint32_t transactionId, uint32_t handle, transaction_code_t code,
                                 const WireData& body);

// One frame as read off the socket.
struct WireFrame {
    binder_host::FrameHeader header{};
    std::vector<uint8_t> data;
    std::vector<uint32_t> offsets;
};

// A raw stream socket to a runtime session. Owns the descriptor.
class RawSession {
  public:
    explicit RawSession(int fd) : fd_(fd) {}
    ~RawSession();
    RawSession(const RawSession&) = delete;
    RawSession& operator=(const RawSession&) = delete;

    bool valid() const { return fd_ >= 0; }
    // Reads the runtime's hello and answers with one offering no root. On success
    // rootHandle() names the runtime's root.
    ::testing::AssertionResult handshake();
    uint32_t rootHandle() const { return rootHandle_; }
    // The oneway credit (bytes) the runtime granted in its hello.
    uint32_t onewayCredit() const { return onewayCredit_; }

    bool send(const std::vector<uint8_t>& bytes);
    // Sends `bytes` with `fd` attached (SCM_RIGHTS) to their first byte.
    bool sendWithFd(const std::vector<uint8_t>& bytes, int fd);
    // No more bytes from this side (the runtime reads end of stream).
    void closeWrite();

    enum class Event { kFrame, kClosed, kTimeout, kGarbled };
    // Waits up to `bound` for one whole frame from the runtime.
    Event next(Millis bound, WireFrame* frame);
    // Reads frames until a reply for `transactionId` arrives (kFrame), the runtime closes the
    // session, or `bound` passes. Other frames are skipped.
    Event awaitReply(uint32_t transactionId, Millis bound, WireFrame* reply);

  private:
    int fd_;
    uint32_t rootHandle_ = 0;
    uint32_t onewayCredit_ = 0;
    std::vector<uint8_t> buffer_;
};

// An echo request for the probe root, as the runtime would send it.
std::vector<uint8_t> echoRequest(uint32_t transactionId, uint32_t handle,
                                 const std::vector<uint8_t>& payload);

}  // namespace transport_test
