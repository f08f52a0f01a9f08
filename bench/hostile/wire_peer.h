// A client that speaks the session wire itself, frame by frame, so that an attack can do what
// the runtime's own sessions never do: flood, never read, offer connections and sit idle.
//
// One WirePeer is one primary connection. It is used by one thread at a time; nothing in it
// blocks without a bound. When the service closes the session, sends and pumps report it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame_codec.h"

namespace hostile {

enum class OpenOutcome {
    kOk,       // both hellos exchanged
    kRefused,  // the service sent a refusal instead of its hello
    kFailed,   // no socket, no answer within the bound, or a malformed answer
};

class WirePeer {
public:
    WirePeer() = default;
    WirePeer(const WirePeer&) = delete;
    WirePeer& operator=(const WirePeer&) = delete;
    WirePeer(WirePeer&& other) noexcept;
    WirePeer& operator=(WirePeer&& other) noexcept;
    ~WirePeer() { close(); }

    // Connects to `path`, reads the service's hello (or refusal) within `timeoutMs` and sends
    // this side's hello: no root, this side's frame limit, `grantBytes` of oneway credit.
    OpenOutcome open(const std::string& path, int timeoutMs, uint32_t grantBytes = 16u << 20);

    int fd() const { return fd_; }
    bool connected() const { return fd_ >= 0; }
    uint32_t refusalReason() const { return refusal_; }
    uint32_t rootHandle() const { return rootHandle_; }      // the service's handle of its root
    uint32_t peerFrameLimit() const { return peerLimit_; }  // from the service's hello, bytes
    uint64_t credit() const { return credit_; }              // oneway bytes this side may send
    void spend(uint64_t bytes) { credit_ -= bytes < credit_ ? bytes : credit_; }

    // Sends all of `bytes`, waiting for room until `deadlineNs` (monotonic). False once the
    // service is gone or the deadline passed; what went out of a frame cut short is then lost.
    bool sendAll(const uint8_t* bytes, size_t size, int64_t deadlineNs);
    // Sends one whole frame with `passFd` attached (SCM_RIGHTS); the caller keeps its copy.
    bool sendWithFd(const std::vector<uint8_t>& frame, int passFd, int64_t deadlineNs);
    // Takes in what has arrived, waiting at most `waitMs` for the first byte: returned credit
    // is counted, every other frame dropped. False once the service closed the session.
    bool pump(int waitMs);
    // Whether the service has closed its end (or the socket failed), without reading anything.
    bool peerClosed() const;

    void close();

private:
    int fd_ = -1;
    uint32_t refusal_ = 0;
    uint32_t rootHandle_ = 0;
    uint32_t peerLimit_ = 0;
    uint64_t credit_ = 0;
    std::vector<uint8_t> in_;  // bytes read and not yet a whole frame
};

// The monotonic clock in nanoseconds, comparable between processes.
int64_t monotonicNs();

// One frame: the header with its sizes filled in, then `data`.
std::vector<uint8_t> frameOf(binder_host::MessageType type, uint32_t transactionId, uint32_t handle,
                             uint32_t code, uint32_t flags, const std::vector<uint8_t>& data);
// `text` as a parcel string: its length, its bytes, zeros to a multiple of 4.
std::vector<uint8_t> parcelString(const std::string& text);

}  // namespace hostile
