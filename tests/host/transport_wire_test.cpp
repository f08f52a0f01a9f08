// Frames sent by hand to a live session: the interface token check, and a table of malformed
// and hostile frames. For each, the runtime closes that session or fails that transaction with
// an error (some frames it may also drop), its process keeps running and another session to
// the same service keeps working.
#include "transport_wire.h"

#include "transport_harness.h"
#include "transport_probe.h"

#include <dirent.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace transport_test {
namespace {

using binder_host::MessageType;

constexpr Millis kAnswerBound{3000};
constexpr uint32_t kBadId = 7;
constexpr uint32_t kFollowUpId = 8;

// What became of the frame under test.
enum Outcome : unsigned {
    kRan = 1,       // its transaction was answered with success
    kRefused = 2,   // its transaction was answered with an error
    kClosed = 4,    // the runtime closed the session
    kDropped = 8,   // no answer, but the session went on serving
    kNoAnswer = 16, // neither: the session hangs
};

std::string outcomeName(unsigned outcome) {
    switch (outcome) {
        case kRan: return "ran";
        case kRefused: return "refused with an error";
        case kClosed: return "session closed";
        case kDropped: return "dropped, session goes on";
        default: return "no answer and no close";
    }
}

struct Observation {
    unsigned outcome = kNoAnswer;
    int32_t status = 0;  // of the refusal
};

// After the frame under test, sends a well-formed echo (unless the write side is closed) and
// watches what comes back. It waits for the echo's answer too, so that nothing of this case is
// still running when the next one counts the handler's calls.
Observation observe(RawSession* raw, uint32_t root, bool followUp) {
    if (followUp) raw->send(echoRequest(kFollowUpId, root, {1, 2, 3}));
    Observation seen;
    bool badAnswered = false, followUpAnswered = false, followUpOk = false, closed = false;
    auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
    while (!(badAnswered && (followUpAnswered || !followUp))) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        WireFrame reply;
        RawSession::Event event = left.count() > 0 ? raw->next(left, &reply)
                                                   : RawSession::Event::kTimeout;
        if (event == RawSession::Event::kClosed) {
            closed = true;
            break;
        }
        if (event != RawSession::Event::kFrame) break;
        if (reply.header.type != static_cast<uint32_t>(MessageType::kReply)) continue;
        if (reply.header.transactionId == kBadId) {
            badAnswered = true;
            seen.status = static_cast<int32_t>(reply.header.code);
        }
        if (reply.header.transactionId == kFollowUpId) {
            followUpAnswered = true;
            followUpOk = reply.header.code == STATUS_OK;
            // An answer to the frame under test may still be on its way from another thread.
            if (!badAnswered) {
                deadline = std::min(deadline, std::chrono::steady_clock::now() + Millis(500));
            }
        }
    }
    if (badAnswered) {
        seen.outcome = seen.status == STATUS_OK ? kRan : kRefused;
    } else if (closed) {
        seen.outcome = kClosed;
    } else {
        seen.outcome = followUpOk ? kDropped : kNoAnswer;
    }
    return seen;
}

class WireTest : public TransportTest {
protected:
    // After a hostile session has done its worst: the serving process is alive, holds no more
    // descriptors than `descriptorsBefore` once it has cleaned up, and still answers a call on
    // the harness's own session.
    void expectServingUnharmed(int descriptorsBefore);
};

struct TokenCase {
    const char* name;
    std::function<ParcelBytes()> body;
    bool accepted;
};

TEST_P(WireTest, InterfaceTokenIsCheckedBeforeTheHandler) {
    const TokenCase cases[] = {
        {"the probe's token", [] { return ParcelBytes().token(kProbeDescriptor).bytes({5, 6}); },
         true},
        {"another interface's token",
         [] { return ParcelBytes().token(kOtherDescriptor).bytes({5, 6}); }, false},
        {"a prefix of the token",
         [] { return ParcelBytes().token("transport.test.IProb").bytes({5, 6}); }, false},
        {"the token with a suffix",
         [] { return ParcelBytes().token("transport.test.IProbeX").bytes({5, 6}); }, false},
        {"an empty token", [] { return ParcelBytes().token("").bytes({5, 6}); }, false},
        {"no data at all", [] { return ParcelBytes(); }, false},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawSession raw(endpoint_->openRawSession());
        ASSERT_TRUE(raw.valid());
        ASSERT_TRUE(raw.handshake());
        int64_t before = 0;
        ASSERT_EQ(counters(root_.get(), &before), STATUS_OK);
        ASSERT_TRUE(raw.send(transaction(kBadId, raw.rootHandle(), kEcho, c.body())));
        Observation seen = observe(&raw, raw.rootHandle(), true);
        int64_t after = 0;
        ASSERT_EQ(counters(root_.get(), &after), STATUS_OK);
        if (c.accepted) {
            EXPECT_EQ(seen.outcome, kRan) << outcomeName(seen.outcome);
        } else {
            EXPECT_EQ(seen.outcome, kRefused) << outcomeName(seen.outcome);
            EXPECT_LE(after - before, 1) << "the handler ran for a wrong token";
        }
    }
}

enum class Attach { kNothing, kPipe, kDevNull };

// Opens what a case attaches to its bytes; -1 for nothing.
int openAttachment(Attach attach) {
    switch (attach) {
        case Attach::kNothing:
            return -1;
        case Attach::kPipe: {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) return -1;
            close(fds[1]);
            return fds[0];
        }
        case Attach::kDevNull:
            return open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    return -1;
}

// Open descriptors of a process, or -1 when they cannot be listed.
int openDescriptors(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return pid == getpid() ? count - 1 : count;  // not the listing's own descriptor
}

void WireTest::expectServingUnharmed(int descriptorsBefore) {
    if (ChildProcess* peer = endpoint_->peer()) {
        ASSERT_TRUE(peer->running()) << "the serving process died";
    }
    int descriptorsAfter = -1;
    EXPECT_TRUE(waitUntil(
        [&] {
            descriptorsAfter = openDescriptors(endpoint_->servicePid());
            return descriptorsAfter <= descriptorsBefore;
        },
        Millis(3000)))
        << "descriptors of the serving process: " << descriptorsBefore << " before, "
        << descriptorsAfter << " after";
    std::vector<uint8_t> out;
    EXPECT_EQ(echo(root_.get(), {1, 2}, &out), STATUS_OK) << "another session broke";
}

struct MalformedCase {
    const char* name;
    // The bytes sent after the handshake, given the runtime's root handle.
    std::function<Bytes(uint32_t root)> bytes;
    unsigned allowed;      // Outcome bits that are acceptable
    bool closeWrite;       // end the stream right after the bytes (no follow-up)
    bool handlerMayRun;    // the probe's handler may run (and fail on what it reads)
    Attach attach = Attach::kNothing;  // a descriptor sent along with the bytes
};

const Bytes kEchoPayload = {1, 2, 3, 4};
ParcelBytes echoBody() { return ParcelBytes().token(kProbeDescriptor).bytes(kEchoPayload); }
// A well-formed echo under test: every malformed case below starts from it or is built alike.
FrameBytes validEcho(uint32_t root) { return echoRequest(kBadId, root, kEchoPayload); }
uint32_t echoDataBytes() { return static_cast<uint32_t>(echoBody().data().size()); }

// An echo of a binder under test, the transaction's fields as the runtime sends them.
FrameBytes binderTransaction(uint32_t root) {
    return FrameBytes(wire::kTransaction)
        .transactionId(kBadId)
        .handle(root)
        .code(kEchoBinder)
        .flags(kTwoWay);
}

Bytes truncated(Bytes bytes, size_t keep) {
    bytes.resize(keep);
    return bytes;
}

Bytes followedBy(Bytes bytes, size_t zeros) {
    bytes.resize(bytes.size() + zeros, 0);
    return bytes;
}

// A transaction whose binder argument is placed by hand.
Bytes echoBinderWith(uint32_t root, uint32_t kind, uint32_t handle) {
    return transaction(kBadId, root, kEchoBinder,
                       ParcelBytes().token(kProbeDescriptor).binder(kind, handle))
        .bytes();
}

const MalformedCase kMalformed[] = {
    {"header cut short, then end of stream",
     [](uint32_t root) { return truncated(validEcho(root).bytes(), 20); }, kClosed, true, false},
    {"data cut short, then end of stream",
     [](uint32_t root) {
         Bytes bytes = validEcho(root).bytes();
         return truncated(bytes, bytes.size() - 3);
     },
     kClosed, true, false},
    {"frame above the 1 MiB limit",
     [](uint32_t root) {
         return followedBy(validEcho(root)
                               .dataBytes(2 << 20)
                               .frameBytes(wire::kHeaderBytes + (2 << 20))
                               .bytes(),
                           4096);
     },
     kClosed, false, false},
    {"frame size smaller than the header",
     [](uint32_t root) { return validEcho(root).frameBytes(16).bytes(); }, kClosed, false, false},
    {"all-zero header", [](uint32_t) { return Bytes(wire::kHeaderBytes, 0); }, kClosed, false,
     false},
    {"frame size larger than its parts",
     [](uint32_t root) {
         auto size = static_cast<uint32_t>(validEcho(root).bytes().size());
         return followedBy(validEcho(root).frameBytes(size + 8).bytes(), 8);
     },
     kClosed, false, false},
    {"data length past the frame",
     [](uint32_t root) { return validEcho(root).dataBytes(echoDataBytes() + 64).bytes(); },
     kClosed, false, false},
    {"object count past the frame",
     [](uint32_t root) { return validEcho(root).objectCount(1000).bytes(); }, kClosed, false,
     false},
    {"object offset outside the data",
     [](uint32_t root) {
         ParcelBytes body = ParcelBytes().token(kProbeDescriptor).i32(0).i32(0);
         return binderTransaction(root).data(body.data()).offsets({4096}).bytes();
     },
     kClosed | kRefused, false, false},
    {"object straddling the end of the data",
     [](uint32_t root) {
         ParcelBytes body = ParcelBytes().token(kProbeDescriptor).i32(0);
         auto last = static_cast<uint32_t>(body.data().size()) - 4;
         return binderTransaction(root).data(body.data()).offsets({last}).bytes();
     },
     kClosed | kRefused, false, false},
    {"overlapping objects",
     [](uint32_t root) {
         ParcelBytes body =
             ParcelBytes().token(kProbeDescriptor).binder(wire::kBinderSenderObject, 5).i32(0);
         // A second offset 4 bytes into the first binder.
         uint32_t first = body.offsets()[0];
         return binderTransaction(root).data(body.data()).offsets({first, first + 4}).bytes();
     },
     kClosed | kRefused, false, false},
    {"binder of an in-process kind",
     [](uint32_t root) { return echoBinderWith(root, wire::kBinderInProcess, 5); },
     kClosed | kRefused, false, false},
    {"binder with handle 0",
     [](uint32_t root) { return echoBinderWith(root, wire::kBinderSenderObject, 0); },
     kClosed | kRefused, false, false},
    {"binder of the runtime's that it never gave",
     [](uint32_t root) { return echoBinderWith(root, wire::kBinderReceiverObject, 7777); },
     kClosed | kRefused, false, true},
    {"transaction on a handle never given",
     [](uint32_t) { return echoRequest(kBadId, 9999, {1}).bytes(); }, kClosed | kRefused, false,
     false},
    {"unknown message type", [](uint32_t root) { return validEcho(root).type(99).bytes(); },
     kClosed, false, false},
    {"message type 0", [](uint32_t root) { return validEcho(root).type(0).bytes(); }, kClosed,
     false, false},
    {"reserved field set", [](uint32_t root) { return validEcho(root).reserved(1).bytes(); },
     kClosed | kRefused, false, false},
    {"token length past the data",
     [](uint32_t root) {
         return transaction(kBadId, root, kEcho, ParcelBytes().i32(0x7ffffff0).i32(0)).bytes();
     },
     kClosed | kRefused, false, false},
    {"argument length past the data",
     [](uint32_t root) {
         return transaction(kBadId, root, kEcho,
                            ParcelBytes().token(kProbeDescriptor).i32(1 << 20).i32(0))
             .bytes();
     },
     kClosed | kRefused, false, true},
    {"reply nobody asked for",
     [](uint32_t) {
         return FrameBytes(wire::kReply).transactionId(55).body(ParcelBytes().i32(0)).bytes();
     },
     kClosed | kDropped, false, false},
    {"release of a handle never given",
     [](uint32_t) { return FrameBytes(wire::kRelease).handle(4242).code(1).bytes(); },
     kClosed | kDropped, false, false},
    // The root was given once on this session: releasing it a thousand times must not take
    // the references other sessions hold.
    {"release of more references than were given",
     [](uint32_t root) { return FrameBytes(wire::kRelease).handle(root).code(1000).bytes(); },
     kClosed | kDropped, false, false},
    {"descriptor query for a handle never given",
     [](uint32_t) {
         return FrameBytes(wire::kGetDescriptor).transactionId(kBadId).handle(9999).bytes();
     },
     kClosed | kRefused, false, false},
    {"dump without a file descriptor",
     [](uint32_t root) {
         return FrameBytes(wire::kDump).transactionId(kBadId).handle(root).bytes();
     },
     kClosed | kRefused, false, false},
    {"a second hello", [](uint32_t) { return zvsr_support::helloFrame(0, 1 << 20, 1 << 16).bytes(); },
     kClosed | kDropped, false, false},
    {"nested under a call that does not exist",
     [](uint32_t root) { return validEcho(root).parentId(31337).bytes(); },
     kClosed | kRefused | kRan, false, true},
    {"connection offer without a descriptor",
     [](uint32_t) { return FrameBytes(wire::kOpenConnection).bytes(); }, kClosed | kDropped,
     false, false},
    {"connection offer with a pipe",
     [](uint32_t) { return FrameBytes(wire::kOpenConnection).bytes(); }, kClosed | kDropped,
     false, false, Attach::kPipe},
    // The runtime has sent no oneway call yet: its credit is whole, and any returned is more
    // than the peer ever granted.
    {"oneway credit returned that was never taken",
     [](uint32_t) { return FrameBytes(wire::kCredit).code(1).bytes(); }, kClosed, false, false},
    {"refusal in the middle of a session",
     [](uint32_t) { return FrameBytes(wire::kRefused).bytes(); }, kClosed | kDropped, false,
     false},
    {"dump of an unknown handle with a descriptor",
     [](uint32_t) {
         return FrameBytes(wire::kDump).transactionId(kBadId).handle(9999).bytes();
     },
     kClosed | kRefused, false, false, Attach::kDevNull},
    {"transaction with a descriptor attached",
     [](uint32_t root) { return validEcho(root).bytes(); }, kClosed | kRefused | kRan, false,
     true, Attach::kDevNull},
    {"bytes that are no frame", [](uint32_t) { return Bytes(64, 0xff); }, kClosed, false, false},
};

TEST_P(WireTest, MalformedFramesFailAloneAndHarmNoOtherSession) {
    for (const MalformedCase& c : kMalformed) {
        SCOPED_TRACE(c.name);
        int64_t before = 0;
        ASSERT_EQ(counters(root_.get(), &before), STATUS_OK);
        const int descriptorsBefore = openDescriptors(endpoint_->servicePid());
        {
            RawSession raw(endpoint_->openRawSession());
            ASSERT_TRUE(raw.valid());
            ASSERT_TRUE(raw.handshake());
            Bytes bytes = c.bytes(raw.rootHandle());
            int attachment = openAttachment(c.attach);
            if (attachment >= 0) {
                raw.sendWithFd(bytes, attachment);
                close(attachment);
            } else {
                raw.send(bytes);
            }
            if (c.closeWrite) raw.closeWrite();
            Observation seen = observe(&raw, raw.rootHandle(), !c.closeWrite);
            EXPECT_NE(seen.outcome & c.allowed, 0u)
                << "outcome: " << outcomeName(seen.outcome)
                << (seen.outcome == kRefused ? " (" + statusName(seen.status) + ")" : "");
        }
        if (ChildProcess* peer = endpoint_->peer()) {
            ASSERT_TRUE(peer->running()) << "the serving process died";
        }
        int64_t after = 0;
        ASSERT_EQ(counters(root_.get(), &after), STATUS_OK) << "another session broke";
        // The follow-up echo may have run; the frame under test may not have, unless allowed.
        EXPECT_LE(after - before, c.handlerMayRun ? 2 : 1)
            << "the malformed frame reached the handler";
        // Whatever the session opened or was sent is closed once it is over.
        ASSERT_NO_FATAL_FAILURE(expectServingUnharmed(descriptorsBefore));
    }
}

// Offers the runtime a further connection on `primary`: this side's end of it, or -1.
int offerConnection(RawSession& primary) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    const bool offered = primary.sendWithFd(FrameBytes(wire::kOpenConnection).bytes(), fds[1]);
    close(fds[1]);
    if (!offered) {
        close(fds[0]);
        return -1;
    }
    return fds[0];
}

// A further connection that a peer offers is served like the first; garbage on it ends it (or
// the whole session) and nobody else notices.
TEST_P(WireTest, OfferedConnectionServesAndFailsAlone) {
    RawSession primary(endpoint_->openRawSession());
    ASSERT_TRUE(primary.valid());
    ASSERT_TRUE(primary.handshake());
    RawSession second(offerConnection(primary));
    ASSERT_TRUE(second.valid()) << "cannot offer a connection";

    ASSERT_TRUE(second.send(echoRequest(kFollowUpId, primary.rootHandle(), {4, 5, 6})));
    WireFrame reply;
    ASSERT_EQ(second.awaitReply(kFollowUpId, kAnswerBound, &reply), RawSession::Event::kFrame)
        << "a call on the offered connection was not answered there";
    EXPECT_EQ(static_cast<int32_t>(reply.header.code), STATUS_OK);
    EXPECT_EQ(reply.data, ParcelBytes().bytes({4, 5, 6}).data());
    // The whole reply as the wire format lays it out.
    EXPECT_EQ(zvsr_support::hex(reply.raw),
              zvsr_support::hex(FrameBytes(wire::kReply)
                                    .transactionId(kFollowUpId)
                                    .body(ParcelBytes().bytes({4, 5, 6}))
                                    .bytes()));

    second.send(Bytes(64, 0xff));
    EXPECT_EQ(second.next(kAnswerBound, &reply), RawSession::Event::kClosed)
        << "garbage on the offered connection was not refused";
    if (ChildProcess* peer = endpoint_->peer()) {
        ASSERT_TRUE(peer->running()) << "the serving process died";
    }
    std::vector<uint8_t> out;
    EXPECT_EQ(echo(root_.get(), {1, 2}, &out), STATUS_OK) << "another session broke";
}

// The service's thread for an offered connection calls back on it from a request, and while
// that call waits the peer sends a second request there that calls back too: the two calls share
// the connection's reading whichever is answered first, and the connection is served after.
TEST_P(WireTest, CallsBackFromTwoRequestsOnOneOfferedConnectionShareItsReading) {
    RawSession primary(endpoint_->openRawSession());
    ASSERT_TRUE(primary.valid());
    ASSERT_TRUE(primary.handshake());
    RawSession second(offerConnection(primary));
    ASSERT_TRUE(second.valid()) << "cannot offer a connection";

    // kNest with depth 1: the probe calls kNest back on the binder it is given, ours.
    constexpr uint32_t kPeerObject = 5;
    auto nest = [&](uint32_t id) {
        return transaction(id, primary.rootHandle(), kNest,
                           ParcelBytes().token(kProbeDescriptor).binder(wire::kBinderSenderObject, kPeerObject).i32(1));
    };
    // The next call back, answering the descriptor queries on the way.
    auto nextCall = [&](WireFrame* call) {
        for (int frames = 0; frames < 16; ++frames) {
            if (second.next(kAnswerBound, call) != RawSession::Event::kFrame) return false;
            if (call->header.type == wire::kGetDescriptor) {
                second.send(FrameBytes(wire::kReply)
                                .transactionId(call->header.transactionId)
                                .body(ParcelBytes().str(kProbeDescriptor)));
            } else if (call->header.type == wire::kTransaction) {
                return call->header.handle == kPeerObject && call->header.code == static_cast<uint32_t>(kNest);
            }
        }
        return false;
    };
    auto answer = [&](const WireFrame& call) {
        return second.send(FrameBytes(wire::kReply).transactionId(call.header.transactionId).body(ParcelBytes().i32(0)));
    };
    auto expectReached = [&](uint32_t id) {
        WireFrame reply;
        ASSERT_EQ(second.awaitReply(id, kAnswerBound, &reply), RawSession::Event::kFrame) << "no answer to " << id;
        EXPECT_EQ(static_cast<int32_t>(reply.header.code), STATUS_OK);
        EXPECT_EQ(reply.data, ParcelBytes().i32(1).data());
    };

    for (bool firstAnsweredFirst : {true, false}) {
        SCOPED_TRACE(firstAnsweredFirst ? "the first call back answered first" : "the second answered first");
        const uint32_t firstId = firstAnsweredFirst ? 101 : 201, secondId = firstId + 1;
        ASSERT_TRUE(second.send(nest(firstId)));
        WireFrame firstCall, secondCall;
        ASSERT_TRUE(nextCall(&firstCall)) << "the first request did not call back";
        EXPECT_EQ(firstCall.header.parentId, firstId);
        ASSERT_TRUE(second.send(nest(secondId)));
        ASSERT_TRUE(nextCall(&secondCall)) << "the second request did not call back while the first waits";
        EXPECT_EQ(secondCall.header.parentId, secondId);
        if (firstAnsweredFirst) {
            ASSERT_TRUE(answer(firstCall));
            expectReached(firstId);
            ASSERT_TRUE(answer(secondCall));
            expectReached(secondId);
        } else {
            ASSERT_TRUE(answer(secondCall));
            expectReached(secondId);
            ASSERT_TRUE(answer(firstCall));
            expectReached(firstId);
        }
        const uint32_t echoId = firstId + 2;
        ASSERT_TRUE(second.send(echoRequest(echoId, primary.rootHandle(), {7, 8})));
        WireFrame echoed;
        ASSERT_EQ(second.awaitReply(echoId, kAnswerBound, &echoed), RawSession::Event::kFrame)
            << "the offered connection is no longer served";
        EXPECT_EQ(echoed.data, ParcelBytes().bytes({7, 8}).data());
    }
}

// A peer that releases an object while its request for that object runs: the object goes once
// the request is done, though the connection the request came on keeps the object it was for
// for the requests after it.
TEST_P(WireTest, AnObjectReleasedWhileItsRequestRunsGoesOnceTheRequestIsDone) {
    RawSession primary(endpoint_->openRawSession());
    ASSERT_TRUE(primary.valid());
    ASSERT_TRUE(primary.handshake());
    RawSession second(offerConnection(primary));
    ASSERT_TRUE(second.valid()) << "cannot offer a connection";
    ASSERT_TRUE(second.send(transaction(1, primary.rootHandle(), kMakeChild, ParcelBytes().token(kProbeDescriptor))));
    WireFrame made;
    ASSERT_EQ(second.awaitReply(1, kAnswerBound, &made), RawSession::Event::kFrame);
    ASSERT_EQ(made.offsets.size(), 1u);
    const size_t at = made.offsets[0];
    ASSERT_GE(made.data.size(), at + 12);
    uint32_t kind = 0, child = 0;
    int32_t id = 0;
    std::memcpy(&kind, &made.data[at], 4);
    std::memcpy(&child, &made.data[at + 4], 4);
    std::memcpy(&id, &made.data[at + 8], 4);
    ASSERT_EQ(kind, wire::kBinderSenderObject);

    // The first request for the child makes the connection keep it; the second runs with it.
    WireFrame reply;
    ASSERT_TRUE(second.send(echoRequest(2, child, {1})));
    ASSERT_EQ(second.awaitReply(2, kAnswerBound, &reply), RawSession::Event::kFrame);
    ASSERT_TRUE(second.send(transaction(3, child, kBlock, ParcelBytes().token(kProbeDescriptor).i32(300))));
    uint32_t asked = 10;
    const bool blocked = waitUntil(
        [&] {
            ++asked;
            return primary.send(transaction(asked, child, kBlockedCount, ParcelBytes().token(kProbeDescriptor))) &&
                   primary.awaitReply(asked, kAnswerBound, &reply) == RawSession::Event::kFrame &&
                   reply.data == ParcelBytes().i32(1).data();
        },
        kAnswerBound);
    ASSERT_TRUE(blocked) << "the request never ran";
    ASSERT_TRUE(primary.send(FrameBytes(wire::kRelease).handle(child).code(1)));
    ASSERT_EQ(second.awaitReply(3, kAnswerBound, &reply), RawSession::Event::kFrame);
    EXPECT_EQ(reply.data, ParcelBytes().i32(0).data());
    int32_t alive = 1;
    EXPECT_TRUE(waitUntil(
        [&] { return callInt(root_.get(), kIsAlive, id, &alive) == STATUS_OK && alive == 0; }, kAnswerBound))
        << "still alive after its release and the end of its request";
}

// Descriptors sent along with frames that never claim them: the runtime holds only a bounded
// number (then gives the session up), and every one is closed in the end.
TEST_P(WireTest, UnclaimedDescriptorsAreBoundedAndClosed) {
    constexpr int kSent = 40;
    const int descriptorsBefore = openDescriptors(endpoint_->servicePid());
    {
        RawSession raw(endpoint_->openRawSession());
        ASSERT_TRUE(raw.valid());
        ASSERT_TRUE(raw.handshake());
        for (int i = 0; i < kSent; ++i) {
            int fd = openAttachment(Attach::kDevNull);
            ASSERT_GE(fd, 0);
            bool sent = raw.sendWithFd(
                transaction(0, raw.rootHandle(), kOnewaySeq,
                            ParcelBytes().token(kProbeDescriptor).i32(i))
                    .bytes(),
                fd);
            close(fd);
            if (!sent) break;  // the runtime gave the session up
        }
        Observation seen = observe(&raw, raw.rootHandle(), true);
        EXPECT_NE(seen.outcome & (kClosed | kDropped), 0u) << outcomeName(seen.outcome);
    }
    ASSERT_NO_FATAL_FAILURE(expectServingUnharmed(descriptorsBefore));
}

// A session that never says hello gets nothing run.
TEST_P(WireTest, TransactionBeforeHelloRunsNothing) {
    int64_t before = 0;
    ASSERT_EQ(counters(root_.get(), &before), STATUS_OK);
    {
        RawSession raw(endpoint_->openRawSession());
        ASSERT_TRUE(raw.valid());
        WireFrame hello;
        ASSERT_EQ(raw.next(Millis(10000), &hello), RawSession::Event::kFrame);
        uint32_t root = 0;
        if (hello.offsets.size() == 1) std::memcpy(&root, hello.data.data() + 4, 4);
        raw.send(echoRequest(kBadId, root, {1}));
        Observation seen = observe(&raw, root, false);
        EXPECT_NE(seen.outcome & (kClosed | kRefused), 0u) << outcomeName(seen.outcome);
    }
    int64_t after = 0;
    ASSERT_EQ(counters(root_.get(), &after), STATUS_OK);
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(, WireTest, ::testing::ValuesIn(transportKinds()), transportName);

}  // namespace
}  // namespace transport_test
