// Speaking the session wire format by hand, to send a live session what the runtime itself
// would never send. Frames are built byte by byte (support/wire_bytes.h), not by the runtime's
// encoder, so a frame is malformed only where a test means it to be and a fault of the
// encoder cannot hide in the tests' frames. Frames from the runtime are read with its decoder.
#pragma once

#include "frame_codec.h"
#include "transport_harness.h"

#include "support/wire_bytes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transport_test {

using zvsr_support::Bytes;
using zvsr_support::FrameBytes;
using zvsr_support::ParcelBytes;
namespace wire = zvsr_support::wire;

// A two-way (or, with transactionId 0, oneway) transaction on the peer's `handle`.
FrameBytes transaction(uint32_t transactionId, uint32_t handle, transaction_code_t code,
                       const ParcelBytes& body);

// One frame as read off the socket.
struct WireFrame {
    binder_host::FrameHeader header{};
    std::vector<uint8_t> data;
    std::vector<uint32_t> offsets;
    Bytes raw;  // the whole frame as it arrived
};

// A raw stream socket to a runtime session. Owns the descriptor.
class RawSession {
  public:
    explicit RawSession(int fd) : fd_(fd) {}
    ~RawSession();
    RawSession(const RawSession&) = delete;
    RawSession& operator=(const RawSession&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Reads the runtime's hello, checks it byte for byte against the wire format, and answers
    // with one offering no root. On success rootHandle() names the runtime's root.
    ::testing::AssertionResult handshake();
    uint32_t rootHandle() const { return rootHandle_; }
    // The oneway credit the runtime granted this side in its hello, in bytes.
    uint32_t grant() const { return grant_; }

    bool send(const Bytes& bytes);
    bool send(const FrameBytes& frame) { return send(frame.bytes()); }
    // Sends `bytes` with `fd` attached (SCM_RIGHTS) to their first byte.
    bool sendWithFd(const Bytes& bytes, int fd);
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
    uint32_t grant_ = 0;
    std::vector<uint8_t> buffer_;
};

// An echo request for the probe root, as the runtime would send it.
FrameBytes echoRequest(uint32_t transactionId, uint32_t handle, const Bytes& payload);

}  // namespace transport_test
