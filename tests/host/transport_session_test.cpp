// What one session carries: roots, binder identity, reference counts, statuses, classes,
// calling identity, dumps and size limits. Each test runs over a socketpair inside this process
// and again against a peer process: each test binary picks its transport (transportKinds()).
#include "transport_harness.h"
#include "transport_probe.h"

#include <binder_host/binder_host.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace transport_test {
namespace {

constexpr Millis kReleaseBound{5000};
// How long a reference must keep an object alive before the test believes it does.
constexpr Millis kSettle{200};

using SessionTest = TransportTest;

TEST_P(SessionTest, RootArrivesAsRemoteBinderAndEchoesPayloads) {
    EXPECT_TRUE(AIBinder_isRemote(root_.get()));
    EXPECT_EQ(AIBinder_getUserData(root_.get()), nullptr);

    for (size_t size : {size_t{0}, size_t{1}, size_t{32}, size_t{4096}, size_t{65536}}) {
        std::vector<uint8_t> in(size);
        for (size_t i = 0; i < size; ++i) in[i] = static_cast<uint8_t>(i * 7 + size);
        std::vector<uint8_t> out;
        ASSERT_EQ(echo(root_.get(), in, &out), STATUS_OK) << size << " bytes";
        EXPECT_EQ(out, in) << size << " bytes";
    }
}

TEST_P(SessionTest, SameRemoteObjectIsOneBinder) {
    BinderRef first, second;
    {
        ParcelRef reply;
        ASSERT_EQ(call(root_.get(), kGetSelf, nullptr, &reply), STATUS_OK);
        ASSERT_EQ(AParcel_readStrongBinder(reply.get(), first.slot()), STATUS_OK);
    }
    {
        ParcelRef reply;
        ASSERT_EQ(call(root_.get(), kGetSelf, nullptr, &reply), STATUS_OK);
        ASSERT_EQ(AParcel_readStrongBinder(reply.get(), second.slot()), STATUS_OK);
    }
    EXPECT_EQ(first.get(), root_.get());
    EXPECT_EQ(second.get(), root_.get());

    // A child seen through two different replies is one binder too.
    BinderRef child, echoed;
    int32_t id = 0;
    ASSERT_EQ(makeChild(root_.get(), &child, &id), STATUS_OK);
    ASSERT_TRUE(child);
    EXPECT_TRUE(AIBinder_isRemote(child.get()));
    ASSERT_EQ(echoBinder(root_.get(), child.get(), &echoed), STATUS_OK);
    EXPECT_EQ(echoed.get(), child.get());
}

TEST_P(SessionTest, OwnBinderComesBackAsTheLocalBinder) {
    BinderRef local = makeProbe();
    void* userData = AIBinder_getUserData(local.get());
    ASSERT_NE(userData, nullptr);

    for (int round = 0; round < 3; ++round) {
        BinderRef back;
        ASSERT_EQ(echoBinder(root_.get(), local.get(), &back), STATUS_OK);
        EXPECT_EQ(back.get(), local.get()) << "round " << round;
        EXPECT_FALSE(AIBinder_isRemote(back.get()));
        EXPECT_EQ(AIBinder_getUserData(back.get()), userData);
    }

    BinderRef none;
    ASSERT_EQ(echoBinder(root_.get(), nullptr, &none), STATUS_OK);
    EXPECT_FALSE(none);
}

enum class Carrier { kRequestOfTheSession, kLooseParcel };

struct ForeignBinderCase {
    const char* name;
    Carrier carrier;
};

// A remote binder travels only on its own session. The rule is checked once, as the frame is
// built: writing it succeeds whatever parcel it goes into, sending it on another session fails
// before anything is sent.
TEST_P(SessionTest, BinderFromAnotherSessionIsRefusedWhenSent) {
    // A second session to a second service: the first session's root may not travel on it.
    TempDir otherDir;
    std::string error;
    auto other = ProbeEndpoint::create(kind(), otherDir, 4, &error);
    ASSERT_TRUE(other) << error;
    BinderRef otherRoot;
    ASSERT_EQ(other->connect(&otherRoot), STATUS_OK);

    const ForeignBinderCase cases[] = {
        {"written into a request of the other session", Carrier::kRequestOfTheSession},
        {"written into a parcel of no session", Carrier::kLooseParcel},
    };
    for (const ForeignBinderCase& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t before = 0;
        ASSERT_EQ(counters(otherRoot.get(), &before), STATUS_OK);
        ParcelRef request;
        if (c.carrier == Carrier::kRequestOfTheSession) {
            ASSERT_EQ(AIBinder_prepareTransaction(otherRoot.get(), request.slot()), STATUS_OK);
        } else {
            *request.slot() = AParcel_create();
            ASSERT_EQ(AParcel_writeString(request.get(), kProbeDescriptor,
                                          static_cast<int32_t>(sizeof(kProbeDescriptor) - 1)),
                      STATUS_OK);
        }
        ASSERT_EQ(AParcel_writeStrongBinder(request.get(), root_.get()), STATUS_OK);
        ParcelRef reply;
        AParcel* in = request.release();
        EXPECT_EQ(AIBinder_transact(otherRoot.get(), kHold, &in, reply.slot(), kTwoWay),
                  STATUS_INVALID_OPERATION);
        AParcel_delete(in);
        EXPECT_EQ(reply.get(), nullptr) << "a reply for a request never sent";
        int64_t after = 0;
        ASSERT_EQ(counters(otherRoot.get(), &after), STATUS_OK);
        EXPECT_EQ(after, before) << "the refused transaction reached the handler";
    }
    std::vector<uint8_t> out;
    EXPECT_EQ(echo(root_.get(), {9}, &out), STATUS_OK);
    otherRoot.reset();
    EXPECT_TRUE(other->finish());
}

struct TokenCase {
    const char* name;
    const char* token;  // null: no token at all
};

// A request sent through the platform calls with another interface's token, or none, is refused
// where the object lives and its handler never runs.
TEST_P(SessionTest, WrongInterfaceTokenIsRefusedWhereTheObjectLives) {
    const TokenCase cases[] = {
        {"another interface's token", kOtherDescriptor},
        {"no token", nullptr},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t before = 0;
        ASSERT_EQ(counters(root_.get(), &before), STATUS_OK);
        ParcelRef request;
        *request.slot() = AParcel_create();
        if (c.token != nullptr) {
            ASSERT_EQ(AParcel_writeString(request.get(), c.token,
                                          static_cast<int32_t>(std::strlen(c.token))),
                      STATUS_OK);
        }
        ASSERT_EQ(writeBytes(request.get(), {1, 2}), STATUS_OK);
        ParcelRef reply;
        AParcel* in = request.release();
        EXPECT_EQ(AIBinder_transact(root_.get(), kEcho, &in, reply.slot(), kTwoWay),
                  STATUS_BAD_TYPE);
        AParcel_delete(in);
        int64_t after = 0;
        ASSERT_EQ(counters(root_.get(), &after), STATUS_OK);
        EXPECT_EQ(after, before) << "the handler ran for a wrong token";
    }
}

struct HoldCase {
    const char* name;
    int holds;   // times the peer is handed the binder and keeps it
    int echoes;  // times the binder makes a round trip the peer does not keep
};

// A local binder lives while the peer holds it and is destroyed, once, when the peer drops
// its last reference after ours is gone.
TEST_P(SessionTest, LocalBinderLivesWhileThePeerHoldsIt) {
    const HoldCase cases[] = {
        {"held once", 1, 0},
        {"held three times", 3, 0},
        {"echoed, not held", 0, 10},
        {"held and echoed", 2, 5},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto destroyed = std::make_shared<std::atomic<int>>(0);
        BinderRef local = makeProbe(destroyed);
        for (int i = 0; i < c.holds; ++i) {
            ASSERT_EQ(call(
                          root_.get(), kHold,
                          [&](AParcel* in) { return AParcel_writeStrongBinder(in, local.get()); },
                          nullptr),
                      STATUS_OK);
        }
        for (int i = 0; i < c.echoes; ++i) {
            BinderRef back;
            ASSERT_EQ(echoBinder(root_.get(), local.get(), &back), STATUS_OK);
        }
        local.reset();
        if (c.holds > 0) {
            std::this_thread::sleep_for(kSettle);
            EXPECT_EQ(destroyed->load(), 0) << "destroyed while the peer still holds it";
            ASSERT_EQ(callNoArgs(root_.get(), kDropHeld), STATUS_OK);
        }
        EXPECT_TRUE(waitUntil([&] { return destroyed->load() > 0; }, kReleaseBound))
            << "never destroyed after the last reference went";
        std::this_thread::sleep_for(Millis(50));
        EXPECT_EQ(destroyed->load(), 1);
    }
}

// A remote object lives while this process holds any reference to its binder, however many
// times it arrived, and is destroyed in its own process once the last one goes.
TEST_P(SessionTest, RemoteObjectLivesUntilTheLastReferenceGoes) {
    BinderRef child;
    int32_t id = 0;
    ASSERT_EQ(makeChild(root_.get(), &child, &id), STATUS_OK);
    ASSERT_TRUE(AIBinder_associateClass(child.get(), probeClass()));
    // Usable right away: the reference the reply carried kept it alive in transit.
    std::vector<uint8_t> out;
    ASSERT_EQ(echo(child.get(), {1, 2}, &out), STATUS_OK);

    BinderRef again;
    ASSERT_EQ(echoBinder(root_.get(), child.get(), &again), STATUS_OK);
    ASSERT_EQ(again.get(), child.get());
    child.reset();
    std::this_thread::sleep_for(kSettle);
    int32_t alive = 0;
    ASSERT_EQ(callInt(root_.get(), kIsAlive, id, &alive), STATUS_OK);
    EXPECT_EQ(alive, 1) << "destroyed while a reference remained";
    EXPECT_EQ(echo(again.get(), {3}, &out), STATUS_OK);

    again.reset();
    EXPECT_TRUE(waitUntil(
        [&] { return callInt(root_.get(), kIsAlive, id, &alive) == STATUS_OK && alive == 0; },
        kReleaseBound))
        << "still alive after the last remote reference went";
}

// The connection a request for an object came on keeps that object for the requests after
// it; the object must still go with the last remote reference, though no other request comes on
// that connection (oneway calls come on the session's first one, two-way calls never do).
TEST_P(SessionTest, AnObjectKeptForTheNextRequestsStillGoesWithItsLastReference) {
    BinderRef child;
    int32_t id = 0;
    ASSERT_EQ(makeChild(root_.get(), &child, &id), STATUS_OK);
    ASSERT_TRUE(AIBinder_associateClass(child.get(), probeClass()));
    ASSERT_EQ(call(child.get(), kOnewaySeq, [](AParcel* in) { return AParcel_writeInt32(in, 0); },
                   nullptr, kOneway),
              STATUS_OK);
    OnewayReport report;
    ASSERT_TRUE(waitUntil(
        [&] { return onewayReport(child.get(), &report) == STATUS_OK && report.received == 1; },
        kReleaseBound));
    child.reset();
    int32_t alive = 1;
    EXPECT_TRUE(waitUntil(
        [&] { return callInt(root_.get(), kIsAlive, id, &alive) == STATUS_OK && alive == 0; },
        kReleaseBound))
        << "still alive after the last remote reference went";
}

TEST_P(SessionTest, WeakReferenceToRemoteBinderPromotesWhileHeld) {
    BinderRef child;
    int32_t id = 0;
    ASSERT_EQ(makeChild(root_.get(), &child, &id), STATUS_OK);
    AIBinder_Weak* weak = AIBinder_Weak_new(child.get());
    ASSERT_NE(weak, nullptr);
    {
        BinderRef promoted(AIBinder_Weak_promote(weak));
        EXPECT_EQ(promoted.get(), child.get());
    }
    child.reset();
    BinderRef late(AIBinder_Weak_promote(weak));
    EXPECT_FALSE(late) << "a weak reference kept the remote binder";
    AIBinder_Weak_delete(weak);
    int32_t alive = 1;
    EXPECT_TRUE(waitUntil(
        [&] { return callInt(root_.get(), kIsAlive, id, &alive) == STATUS_OK && alive == 0; },
        kReleaseBound));
}

struct StatusCase {
    const char* name;
    transaction_code_t code;
    int32_t returned;  // what the handler returns (for kReturnStatus)
    binder_flags_t flags;
    binder_status_t expected;
};

TEST_P(SessionTest, HandlerResultIsTheCallersResult) {
    const StatusCase cases[] = {
        {"ok", kReturnStatus, STATUS_OK, kTwoWay, STATUS_OK},
        {"unknown transaction", kReturnStatus, STATUS_UNKNOWN_TRANSACTION, kTwoWay,
         STATUS_UNKNOWN_TRANSACTION},
        {"bad value", kReturnStatus, STATUS_BAD_VALUE, kTwoWay, STATUS_BAD_VALUE},
        {"permission denied", kReturnStatus, STATUS_PERMISSION_DENIED, kTwoWay,
         STATUS_PERMISSION_DENIED},
        {"unexpected null", kReturnStatus, STATUS_UNEXPECTED_NULL, kTwoWay,
         STATUS_UNEXPECTED_NULL},
        {"a code of the handler's own", kReturnStatus, -74, kTwoWay, -74},
        {"code the handler does not know", 0x4242, 0, kTwoWay, STATUS_UNKNOWN_TRANSACTION},
        {"last call code", LAST_CALL_TRANSACTION, 0, kTwoWay, STATUS_UNKNOWN_TRANSACTION},
        // A oneway call's result stays with the receiver.
        {"oneway failure", kReturnStatus, STATUS_BAD_VALUE, kOneway, STATUS_OK},
        {"oneway unknown code", 0x4242, 0, kOneway, STATUS_OK},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        ParcelRef reply;
        binder_status_t status = call(
            root_.get(), c.code, [&](AParcel* in) { return AParcel_writeInt32(in, c.returned); },
            &reply, c.flags);
        EXPECT_EQ(status, c.expected) << statusName(status);
        std::vector<uint8_t> out;
        EXPECT_EQ(echo(root_.get(), {4, 5}, &out), STATUS_OK) << "the session broke";
    }
}

TEST_P(SessionTest, AssociateClassOnRemoteBinderChecksTheInterface) {
    EXPECT_FALSE(AIBinder_associateClass(root_.get(), otherClass()));
    EXPECT_TRUE(AIBinder_associateClass(root_.get(), probeClass()));
    EXPECT_FALSE(AIBinder_associateClass(nullptr, probeClass()));

    // A fresh remote binder whose first association is refused still takes the right one.
    BinderRef child;
    int32_t id = 0;
    ASSERT_EQ(makeChild(root_.get(), &child, &id), STATUS_OK);
    EXPECT_FALSE(AIBinder_associateClass(child.get(), otherClass()));
    EXPECT_TRUE(AIBinder_associateClass(child.get(), probeClass()));
    EXPECT_FALSE(AIBinder_associateClass(child.get(), otherClass()));
    std::vector<uint8_t> out;
    EXPECT_EQ(echo(child.get(), {6}, &out), STATUS_OK);
}

TEST_P(SessionTest, CallingIdentityIsTheCallersInsideATransaction) {
    Identity seen;
    ASSERT_EQ(identity(root_.get(), &seen), STATUS_OK);
    EXPECT_EQ(seen.callingUid, getuid());
    EXPECT_EQ(seen.callingPid, getpid());
    EXPECT_EQ(seen.ownPid, endpoint_->servicePid());

    // Outside a transaction the identity is this process's own.
    EXPECT_EQ(ABinderHost_getCallingUid(), getuid());
    EXPECT_EQ(ABinderHost_getCallingPid(), getpid());
}

struct DumpCase {
    const char* name;
    std::vector<const char*> args;
    const char* text;
    binder_status_t expected;
};

TEST_P(SessionTest, DumpWritesThroughThePassedDescriptor) {
    const DumpCase cases[] = {
        {"no arguments", {}, "dump\n", STATUS_OK},
        {"two arguments", {"alpha", "b c"}, "dump alpha b c\n", STATUS_OK},
        {"callback fails", {"fail", "x"}, "dump fail x\n", STATUS_BAD_VALUE},
        {"a code of the callback's own", {"-7", "x"}, "dump -7 x\n", -7},
    };
    for (bool throughAPipe : {false, true}) {
        for (const DumpCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (throughAPipe ? ", through a pipe" : ", to a file"));
            int writeFd = -1;
            int readFd = -1;
            if (throughAPipe) {
                int fds[2];
                ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
                readFd = fds[0];
                writeFd = fds[1];
            } else {
                std::string path = dir_.file("dump.txt");
                writeFd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                readFd = writeFd;
            }
            ASSERT_GE(writeFd, 0);
            std::vector<const char*> args = c.args;
            binder_status_t status =
                AIBinder_dump(root_.get(), writeFd, args.empty() ? nullptr : args.data(),
                              static_cast<uint32_t>(args.size()));
            EXPECT_EQ(status, c.expected) << statusName(status);
            char buffer[256] = {};
            ssize_t n;
            if (throughAPipe) {
                close(writeFd);  // the owner's copy went with the dump
                n = read(readFd, buffer, sizeof(buffer) - 1);
            } else {
                n = pread(readFd, buffer, sizeof(buffer) - 1, 0);
            }
            close(readFd);
            EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), c.text);
        }
    }
}

struct SizeCase {
    const char* name;
    size_t request;  // bytes echoed
    int32_t reply;   // bytes asked for with kReplySize, or -1
    bool fits;
};

// Runs each size on `root`: what fits must arrive whole; what does not fails that one call (a
// request too large to send with STATUS_FAILED_TRANSACTION, a reply too large with an error
// other than a dead session), and the session keeps working.
void checkSizes(AIBinder* root, const std::vector<SizeCase>& cases) {
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        binder_status_t status;
        std::vector<uint8_t> out;
        size_t expected = 0;
        if (c.reply < 0) {
            std::vector<uint8_t> in(c.request, 0xa5);
            status = echo(root, in, &out);
            expected = c.request;
        } else {
            ParcelRef reply;
            status = call(
                root, kReplySize, [&](AParcel* in) { return AParcel_writeInt32(in, c.reply); },
                &reply);
            if (status == STATUS_OK) status = readBytes(reply.get(), &out);
            expected = static_cast<size_t>(c.reply);
        }
        if (c.fits) {
            EXPECT_EQ(status, STATUS_OK) << statusName(status);
            EXPECT_EQ(out.size(), expected);
        } else if (c.reply < 0) {
            EXPECT_EQ(status, STATUS_FAILED_TRANSACTION) << statusName(status);
        } else {
            EXPECT_NE(status, STATUS_OK);
            EXPECT_NE(status, STATUS_DEAD_OBJECT) << "the session was given up";
        }
        std::vector<uint8_t> small;
        EXPECT_EQ(echo(root, {7, 8, 9}, &small), STATUS_OK) << "the session broke";
    }
}

TEST_P(SessionTest, TransactionAboveTheDefaultLimitFailsAlone) {
    checkSizes(root_.get(), {
                                {"half a MiB request", 512 * 1024, -1, true},
                                {"half a MiB reply", 0, 512 * 1024, true},
                                {"2 MiB request", 2 * 1024 * 1024, -1, false},
                                {"2 MiB reply", 0, 2 * 1024 * 1024, false},
                            });
}

// A lowered limit holds for the sessions made after it, for what this process sends and for
// what its peer may send back: the peer learns it when the session starts.
TEST_P(SessionTest, LoweredFrameLimitHoldsBothWays) {
    struct RestoreLimit {
        ~RestoreLimit() { ABinderHost_setMaxFrameSize(1 << 20); }
    } restore;
    ABinderHost_setMaxFrameSize(64 * 1024);
    BinderRef root;
    ASSERT_EQ(endpoint_->connect(&root), STATUS_OK);
    checkSizes(root.get(), {
                               {"32 KiB request", 32 * 1024, -1, true},
                               {"32 KiB reply", 0, 32 * 1024, true},
                               {"128 KiB request", 128 * 1024, -1, false},
                               {"128 KiB reply", 0, 128 * 1024, false},
                           });
}

INSTANTIATE_TEST_SUITE_P(, SessionTest, ::testing::ValuesIn(transportKinds()), transportName);

}  // namespace
}  // namespace transport_test
