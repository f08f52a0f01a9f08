// The connection on its own: whole frames over a socket pair, partial sends, descriptors, and
// each named outcome of a receive.
#include "connection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "limits.h"
#include "support/launcher.h"
#include "support/process_counts.h"

namespace {

using binder_host::Connection;
using binder_host::DecodedFrame;
using binder_host::FrameError;
using binder_host::FrameHeader;
using binder_host::kFrameHeaderBytes;
using binder_host::MessageType;
using binder_host::ReceiveOutcome;
using binder_host::UniqueFd;
using zvsr_support::openDescriptors;

// Sets only what a caller chooses; the sizes and the object count stay zero. `Connection::send`
// fills them in for its frames, and `headerBytes` sets `frameBytes` for the raw ones. The tests
// use `code` to tell frames apart.
FrameHeader transaction(uint32_t code) {
    FrameHeader header{};
    header.type = static_cast<uint32_t>(MessageType::kTransaction);
    header.handle = 1;
    header.code = code;
    return header;
}

// A connection under test on one end of a socket pair; the test speaks raw bytes on the other.
class ConnectionTest : public ::testing::Test {
protected:
    // Each end has one owner: the connection holds the first descriptor and `peer_` the second, so
    // a test can close either side alone. `NamesHowAReceiveEnds` calls this again for each case to
    // replace both.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        connection_ = std::make_unique<Connection>(7, UniqueFd(fds[0]));
        peer_ = UniqueFd(fds[1]);
    }

    // Sends raw bytes from the peer, with `fds` attached.
    void peerSend(const void* bytes, size_t count, const std::vector<int>& fds = {}) {
        iovec iov{const_cast<void*>(bytes), count};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        // The buffer is sized with CMSG_SPACE, which includes the padding, while `cmsg_len` takes
        // CMSG_LEN, which does not. With no descriptors the buffer is never attached and the
        // message carries plain bytes.
        std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
        if (!fds.empty()) {
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
        }
        // The kernel passes duplicates, so the caller still owns the descriptors in `fds` and has
        // to close them. MSG_NOSIGNAL turns a closed other end into a failed assertion instead of
        // a signal that ends the process.
        ASSERT_EQ(sendmsg(peer_.get(), &message, MSG_NOSIGNAL), static_cast<ssize_t>(count));
    }

    // Reads `total` bytes on the peer's end, `chunk` bytes at a time (fewer on a failure).
    std::vector<uint8_t> peerReceive(size_t total, size_t chunk) {
        std::vector<uint8_t> received;
        std::vector<uint8_t> buffer(chunk);
        while (received.size() < total) {
            // Asks for a full chunk even when fewer bytes are missing, so surplus bytes can end up
            // in the result. Callers compare the size with `total` before they parse, which
            // catches both a short stream and a surplus that was read.
            ssize_t got = recv(peer_.get(), buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                ADD_FAILURE() << "the peer's end failed after " << received.size() << " bytes";
                break;
            }
            received.insert(received.end(), buffer.begin(), buffer.begin() + got);
        }
        return received;
    }

    // Returns the header alone, even when `dataBytes` announces data: 16 data bytes give a
    // `frameBytes` of the header size plus 16, but no data follows. The cut-off cases below depend
    // on that.
    std::vector<uint8_t> headerBytes(FrameHeader header) {
        header.frameBytes = static_cast<uint32_t>(kFrameHeaderBytes + header.dataBytes);
        std::vector<uint8_t> bytes(kFrameHeaderBytes);
        std::memcpy(bytes.data(), &header, sizeof(header));
        return bytes;
    }

    std::unique_ptr<Connection> connection_;
    UniqueFd peer_;
};

TEST_F(ConnectionTest, SendsWholeFramesAndReceivesThemBack) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // A pair of its own, because here both ends are connections and the fixture's peer speaks only
    // raw bytes.
    Connection other(8, UniqueFd(fds[1]));
    Connection self(9, UniqueFd(fds[0]));
    std::vector<uint8_t> data(24, 0);
    uint32_t kind = 2, handle = 5;
    std::memcpy(data.data() + 8, &kind, 4);
    std::memcpy(data.data() + 12, &handle, 4);
    // The object starts at byte 8 of the data, with its kind there and its handle at byte 12,
    // which is where the 2 and the 5 were copied.
    uint32_t offset = 8;
    ASSERT_EQ(self.send(transaction(3), data.data(), data.size(), &offset, 1), STATUS_OK);
    // Sent before anything is received, so that both frames are waiting in the socket when `other`
    // first reads.
    ASSERT_EQ(self.send(transaction(4), nullptr, 0, nullptr, 0), STATUS_OK);

    DecodedFrame frame{};
    FrameError error = FrameError::kOk;
    ASSERT_EQ(other.receive(&frame, &error), ReceiveOutcome::kFrame);
    EXPECT_EQ(frame.header.code, 3u);
    // 24 bytes of data, then one 4-byte entry for the object's offset.
    EXPECT_EQ(frame.header.frameBytes, kFrameHeaderBytes + 24 + 4);
    ASSERT_EQ(frame.header.objectCount, 1u);
    EXPECT_EQ(frame.objectOffset(0), 8u);
    EXPECT_EQ(frame.object(0).handle, 5u);
    other.consume(frame);
    // Both frames came in one read: the second is already buffered.
    EXPECT_TRUE(other.buffered());
    ASSERT_EQ(other.receive(&frame, &error), ReceiveOutcome::kFrame);
    EXPECT_EQ(frame.header.code, 4u);
    other.consume(frame);
    EXPECT_FALSE(other.buffered());
}

TEST_F(ConnectionTest, PartialSendsGoOnWhereTheyStopped) {
    // A frame far larger than the socket buffer goes out in many pieces while the peer reads
    // a little at a time; every byte must arrive once, in order.
    int small = 4096;
    setsockopt(connection_->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    std::vector<uint8_t> data(512 * 1024);
    // `i * 7` alone repeats every 256 bytes, so a lost or doubled piece of that length could go
    // unnoticed. The second term shifts the pattern: byte 0 is 0, while byte 256 is 1792 + 1,
    // which is 1 modulo 256.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    binder_status_t sent = STATUS_UNKNOWN_ERROR;
    // The send needs its own thread: 512 KiB do not fit the shrunken buffer, so it blocks until
    // the loop below has read enough. `sent` is a plain variable and may be read only after the
    // join.
    std::thread sender([&] { sent = connection_->send(transaction(1), data.data(), data.size(), nullptr, 0); });
    const size_t total = kFrameHeaderBytes + data.size();
    std::vector<uint8_t> received = peerReceive(total, 1000);
    sender.join();
    EXPECT_EQ(sent, STATUS_OK);
    ASSERT_EQ(received.size(), total);
    FrameHeader header;
    std::memcpy(&header, received.data(), sizeof(header));
    EXPECT_EQ(header.frameBytes, total);
    EXPECT_EQ(header.dataBytes, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), received.begin() + kFrameHeaderBytes));
}

TEST_F(ConnectionTest, AReplyThePeerDoesNotTakeIsQueuedChargedAndSentInOrder) {
    // The peer reads nothing: a queued send returns within its grace, what is left is charged
    // to the budget, a later blocking send goes out behind it, and once the peer reads every
    // byte arrives once, in order, and the budget is back to nothing.
    int small = 4096;
    setsockopt(connection_->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    // 1 MiB is well above everything queued here, so the limit itself plays no part and only the
    // charges are observed.
    auto budget = std::make_shared<binder_host::SessionBudget>(1 << 20);
    connection_->setBudget(budget);
    std::vector<uint8_t> first(256 * 1024), second(1000);
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 13 + i / 509);
    for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 5);

    binder_host::SendFailure failure = binder_host::SendFailure::kNone;
    bool started = false;
    auto before = std::chrono::steady_clock::now();
    // STATUS_OK means that the frame was accepted, not that it was sent. `started` is true because
    // the outbox was empty and this frame's bytes could begin to go out.
    ASSERT_EQ(connection_->sendOrQueue(transaction(1), first.data(), first.size(), nullptr, 0, &failure, &started),
              STATUS_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2)) << "the sender waited for the peer";
    EXPECT_TRUE(started);
    // The exact charge depends on how much the socket took, so it is held between two bounds: more
    // than the fixed overhead of one item, and at most the whole frame plus that overhead.
    EXPECT_GT(budget->used(), binder_host::kBudgetItemOverheadBytes);
    EXPECT_LE(budget->used(), kFrameHeaderBytes + first.size() + binder_host::kBudgetItemOverheadBytes);
    EXPECT_EQ(connection_->flush(&failure), Connection::FlushOutcome::kPending);
    // A second queued frame only queues, behind the first.
    ASSERT_EQ(connection_->sendOrQueue(transaction(2), second.data(), 10, nullptr, 0, &failure, &started),
              STATUS_OK);
    EXPECT_FALSE(started) << "the outbox was not empty";

    binder_status_t sent = STATUS_UNKNOWN_ERROR;
    std::thread sender([&] { sent = connection_->send(transaction(3), second.data(), second.size(), nullptr, 0); });
    // The second frame carries only the first 10 bytes of `second` and the third all 1000, so the
    // total is three headers plus 262144 + 10 + 1000 bytes.
    const size_t total = 3 * kFrameHeaderBytes + first.size() + 10 + second.size();
    std::vector<uint8_t> received = peerReceive(total, 4096);
    sender.join();
    EXPECT_EQ(sent, STATUS_OK);
    ASSERT_EQ(received.size(), total);
    size_t at = 0;
    for (uint32_t code = 1; code <= 3; ++code) {
        FrameHeader header;
        std::memcpy(&header, received.data() + at, sizeof(header));
        EXPECT_EQ(header.code, code);
        const uint8_t* data = received.data() + at + kFrameHeaderBytes;
        // Frames 2 and 3 both start at the beginning of `second`, so comparing `header.dataBytes`
        // bytes fits either length.
        const std::vector<uint8_t>& expected = code == 1 ? first : second;
        EXPECT_TRUE(std::equal(data, data + header.dataBytes, expected.begin())) << "frame " << code;
        // Steps by the received frame size, so a wrong `frameBytes` would make the next header
        // read as garbage and fail its code check.
        at += header.frameBytes;
    }
    // Frame 3 went out behind the queued ones, so once its blocking send has returned nothing
    // older can be left in the outbox or charged.
    EXPECT_EQ(budget->used(), 0u) << "the sent outbox is still charged";
    EXPECT_EQ(connection_->flush(&failure), Connection::FlushOutcome::kEmpty);
}

TEST_F(ConnectionTest, AQueuedSendDoesNotWaitForASenderThatWaitsForThePeer) {
    // A blocking sender holds the connection while the peer reads nothing; a reply queued
    // meanwhile returns at once, charged, and goes out behind that sender's frame, whole and
    // in order, once the peer reads (the sender's or a flush's turn).
    int small = 4096;
    setsockopt(connection_->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    auto budget = std::make_shared<binder_host::SessionBudget>(1 << 20);
    connection_->setBudget(budget);
    std::vector<uint8_t> large(256 * 1024, 7), reply(100, 3);
    binder_status_t sent = STATUS_UNKNOWN_ERROR;
    std::atomic<bool> sending{false};
    std::thread sender([&] {
        // Set before the call, so it shows only that the thread is about to send. The sleep after
        // the wait gives it time to fill the socket and block.
        sending = true;
        sent = connection_->send(transaction(1), large.data(), large.size(), nullptr, 0);
    });
    while (!sending) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // it holds the connection, blocked

    binder_host::SendFailure failure = binder_host::SendFailure::kNone;
    // Both flags start as the opposite of what is expected, so a call that leaves its flag
    // untouched fails the test.
    bool firstStarted = false, secondStarted = true;
    binder_status_t queued[2] = {STATUS_UNKNOWN_ERROR, STATUS_UNKNOWN_ERROR};
    std::atomic<bool> returned{false};
    std::thread replier([&] {
        // A separate variable, because the test's thread passes `failure` to `flush` while this
        // thread may still be running.
        binder_host::SendFailure ignored = binder_host::SendFailure::kNone;
        queued[0] = connection_->sendOrQueue(transaction(2), reply.data(), reply.size(), nullptr, 0, &ignored,
                                             &firstStarted);
        queued[1] = connection_->sendOrQueue(transaction(3), reply.data(), 8, nullptr, 0, &ignored, &secondStarted);
        returned = true;
    });
    // Polls up to a deadline instead of joining, so queued sends that do wait for the blocked
    // sender give a failure and not a hang.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!returned && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(returned.load()) << "the queued sends waited for the blocked sender";
    // The plain flags may be read only once `returned` is seen as true. That atomic store comes
    // after the writes to them and makes them visible here; without it the reads would race with
    // the replier.
    if (returned) {
        EXPECT_TRUE(firstStarted);
        EXPECT_FALSE(secondStarted) << "the second found the first queued";
        EXPECT_GE(budget->used(), 2 * binder_host::kBudgetItemOverheadBytes);
        EXPECT_EQ(connection_->flush(&failure), Connection::FlushOutcome::kPending) << "the sender holds it";
    }

    // The peer reads now (which also ends a wait of the queued sends, had they waited).
    const size_t total = 3 * kFrameHeaderBytes + large.size() + reply.size() + 8;
    std::vector<uint8_t> received;
    // Reads on a thread of its own, because the joins and flushes below need the peer to keep
    // draining the socket while they run.
    std::thread reader([&] { received = peerReceive(total, 4096); });
    replier.join();
    EXPECT_EQ(queued[0], STATUS_OK);
    EXPECT_EQ(queued[1], STATUS_OK);
    sender.join();
    EXPECT_EQ(sent, STATUS_OK);
    // The sender may finish without having sent the queued replies, so the test flushes until the
    // outbox is empty, sleeping about two seconds at most. This has to come before
    // `reader.join()`, as the reader waits for those very bytes.
    for (int i = 0; i < 1000 && connection_->flush(&failure) != Connection::FlushOutcome::kEmpty; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reader.join();
    ASSERT_EQ(received.size(), total);
    size_t at = 0;
    for (uint32_t code = 1; code <= 3; ++code) {
        FrameHeader header;
        std::memcpy(&header, received.data() + at, sizeof(header));
        EXPECT_EQ(header.code, code) << "frame " << code << " out of order";
        at += header.frameBytes;
    }
    EXPECT_EQ(budget->used(), 0u) << "the sent frames are still charged";
}

TEST_F(ConnectionTest, AQueuedFrameIsGivenBackToTheBudgetWhenTheConnectionGoes) {
    int small = 4096;
    setsockopt(connection_->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    auto budget = std::make_shared<binder_host::SessionBudget>(1 << 20);
    connection_->setBudget(budget);
    // Far more than the small socket buffer takes, so part of the frame is still queued when the
    // connection is destroyed.
    std::vector<uint8_t> data(128 * 1024, 9);
    binder_host::SendFailure failure = binder_host::SendFailure::kNone;
    bool started = false;
    ASSERT_EQ(connection_->sendOrQueue(transaction(1), data.data(), data.size(), nullptr, 0, &failure, &started),
              STATUS_OK);
    EXPECT_GT(budget->used(), 0u);
    // The test keeps its own reference to the budget, so the charge can still be read after the
    // connection is gone.
    connection_.reset();
    EXPECT_EQ(budget->used(), 0u);
}

TEST_F(ConnectionTest, AttachedDescriptorIsClaimedOnceAndWorks) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    UniqueFd readEnd(pipeFds[0]);
    std::vector<uint8_t> bytes = headerBytes(transaction(1));
    // The message carries a duplicate of the write end. The test closes its own copy next, so the
    // byte written below can reach the pipe only through the descriptor the connection received.
    peerSend(bytes.data(), bytes.size(), {pipeFds[1]});
    ::close(pipeFds[1]);

    DecodedFrame frame{};
    FrameError error;
    ASSERT_EQ(connection_->receive(&frame, &error), ReceiveOutcome::kFrame);
    // The first call hands over ownership, so the second must find nothing. A second valid result
    // would mean two owners closing one descriptor.
    UniqueFd passed = connection_->takeDescriptor();
    ASSERT_TRUE(passed.valid());
    EXPECT_FALSE(connection_->takeDescriptor().valid());
    ASSERT_EQ(write(passed.get(), "x", 1), 1);
    char c = 0;
    ASSERT_EQ(read(readEnd.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
}

TEST_F(ConnectionTest, DescriptorsBeyondTheBoundAreRefusedAndClosed) {
    // Counted while the fixture's two ends are open and compared after both are closed. With 10
    // open now, `before` is 8, and any received descriptor left open would show as 9 or more.
    const int before = openDescriptors() - 2;  // the fixture's pair is closed at the end too
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    {
        // Unclaimed descriptors pile up frame by frame until the bound, then the receive fails.
        std::vector<uint8_t> bytes = headerBytes(transaction(1));
        // The `<=` sends one frame more than the bound, each with one descriptor. Nothing calls
        // `takeDescriptor`, so consuming a frame does not bring the number held down.
        for (size_t i = 0; i <= binder_host::kMaxReceivedFds; ++i) peerSend(bytes.data(), bytes.size(), {pipeFds[1]});
        ReceiveOutcome outcome = ReceiveOutcome::kFrame;
        for (size_t i = 0; i <= binder_host::kMaxReceivedFds && outcome == ReceiveOutcome::kFrame; ++i) {
            DecodedFrame frame{};
            FrameError error;
            outcome = connection_->receive(&frame, &error);
            if (outcome == ReceiveOutcome::kFrame) connection_->consume(frame);
        }
        EXPECT_EQ(outcome, ReceiveOutcome::kTooManyDescriptors);
    }
    // Both ends go before the count: the connection still holds descriptors it received, and
    // others may be waiting unread in the socket.
    connection_.reset();
    peer_.reset();
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_EQ(openDescriptors(), before) << "every received descriptor is closed with its connection";
}

TEST_F(ConnectionTest, DescriptorsBeyondTheReceivesRoomAreCutOffAndClosed) {
    if (zvsr_support::underLauncher()) {
        GTEST_SKIP() << "an emulator's receive takes every descriptor of the message into this "
                        "process, reports none cut off and leaves the extra ones open";
    }
    const int before = openDescriptors() - 2;  // the fixture's pair is closed at the end too
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    {
        // More in one message than the receive has room for: the kernel cuts them off.
        std::vector<int> many(binder_host::kMaxReceivedFds + 4, pipeFds[1]);
        std::vector<uint8_t> bytes = headerBytes(transaction(2));
        peerSend(bytes.data(), bytes.size(), many);
        DecodedFrame frame{};
        FrameError error;
        EXPECT_EQ(connection_->receive(&frame, &error), ReceiveOutcome::kDescriptorsCutOff);
    }
    connection_.reset();
    peer_.reset();
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_EQ(openDescriptors(), before) << "every received descriptor is closed with its connection";
}

TEST_F(ConnectionTest, NamesHowAReceiveEnds) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;  // sent by the peer before it closes
        bool close;
        ReceiveOutcome outcome;
        FrameError error;
    };
    FrameHeader tooLarge = transaction(1);
    // The data alone equals the largest frame, so with the header added the frame is over the
    // limit by exactly `kFrameHeaderBytes`.
    tooLarge.dataBytes = static_cast<uint32_t>(binder_host::maxFrameBytes());
    std::vector<uint8_t> half = headerBytes(transaction(1));
    half.resize(kFrameHeaderBytes / 2);
    FrameHeader withData = transaction(1);
    withData.dataBytes = 16;
    std::vector<uint8_t> bodyCut = headerBytes(withData);
    // Here the resize grows the vector: a whole header announcing 16 bytes of data, followed by
    // only 4.
    bodyCut.resize(kFrameHeaderBytes + 4);
    std::vector<uint8_t> unknown = headerBytes(transaction(1));
    unknown[4] = 99;
    const Case cases[] = {
        {"closed between frames", {}, true, ReceiveOutcome::kEndOfStream, FrameError::kNeedMore},
        {"closed inside a header", half, true, ReceiveOutcome::kEndOfStreamInFrame, FrameError::kNeedMore},
        {"closed inside the data", bodyCut, true, ReceiveOutcome::kEndOfStreamInFrame, FrameError::kNeedMore},
        {"above the frame limit", headerBytes(tooLarge), false, ReceiveOutcome::kMalformed, FrameError::kTooLarge},
        {"unknown type", unknown, false, ReceiveOutcome::kMalformed, FrameError::kUnknownType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh pair, since the one before has closed its peer or left unusable
        // bytes in the stream.
        SetUp();
        if (!c.bytes.empty()) peerSend(c.bytes.data(), c.bytes.size());
        // The malformed cases keep the peer open, so `receive` must refuse them from the header
        // alone. If it waited for more bytes, the test would hang here.
        if (c.close) peer_.reset();
        DecodedFrame frame{};
        FrameError error = FrameError::kOk;
        EXPECT_EQ(connection_->receive(&frame, &error), c.outcome);
        // Only malformed frames have their error compared, so the `kNeedMore` entries in the table
        // are not checked.
        if (c.outcome == ReceiveOutcome::kMalformed) {
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST_F(ConnectionTest, ShutdownWakesABlockedReceiveAndFailsSends) {
    ReceiveOutcome outcome = ReceiveOutcome::kFrame;
    std::thread reader([&] {
        DecodedFrame frame{};
        FrameError error;
        outcome = connection_->receive(&frame, &error);
    });
    // Gives the reader time to block inside `receive`, so that the shutdown has a waiting call to
    // wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    connection_->shutdown();
    reader.join();
    // No byte of a frame had arrived, so a shutdown from this side reads as an end between frames,
    // not inside one.
    EXPECT_EQ(outcome, ReceiveOutcome::kEndOfStream);
    EXPECT_EQ(connection_->send(transaction(1), nullptr, 0, nullptr, 0), STATUS_DEAD_OBJECT);
}

}  // namespace
