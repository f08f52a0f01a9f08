// Interface objects and binders: fromBinder for local, remote, foreign and null binders,
// interface pointers in parcels, the two default-implementation registries, the default
// implementations and the stub's own answers, a binder that carries no object, and the order
// in which the registries are released when the library unloads.
#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/noop_interfaces.h"
#include "test_peers.h"

namespace {

using namespace aidl::vendor::zorva::hardware::zvsimradio;
using zvsr_test::RecordingCallback;
using zvsr_test::RecordingService;
using zvsr_test::Transport;

const std::string kHash = "7662ca28265134f85083234568fae1dd11fbc36c";

class Registries : public testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() { zvsr_test::clearDefaultImpls(); }
};

// ---- fromBinder -------------------------------------------------------------------------------

TEST(FromBinder, LocalBinderGivesTheObjectItself) {
    auto service = ndk::SharedRefBase::createShared<zvsr_support::NoopService>();
    std::shared_ptr<IZvsimradio> found = IZvsimradio::fromBinder(service->asBinder());
    EXPECT_EQ(found.get(), service.get());
    EXPECT_FALSE(found->isRemote());

    auto callback = ndk::SharedRefBase::createShared<zvsr_support::NoopCallback>();
    EXPECT_EQ(IZvsimradioResponse::fromBinder(callback->asBinder()).get(), callback.get());
}

TEST(FromBinder, RemoteBinderGivesANewProxyEachTime) {
    auto service = ndk::SharedRefBase::createShared<RecordingService>();
    ndk::SpAIBinder remote = zvsr_test::reach(Transport::kSocketpair, service->asBinder());
    ASSERT_NE(remote.get(), nullptr);
    std::shared_ptr<IZvsimradio> first = IZvsimradio::fromBinder(remote);
    std::shared_ptr<IZvsimradio> second = IZvsimradio::fromBinder(remote);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
    EXPECT_TRUE(first->isRemote());
    EXPECT_EQ(first->asBinder(), remote);
    EXPECT_NE(std::dynamic_pointer_cast<BpZvsimradio>(first), nullptr);

    ZvSimPowerInfo power;
    service->power = {12};
    EXPECT_TRUE(second->SetSimPowerState(4, &power).isOk());
    EXPECT_EQ(power.value, 12);
}

TEST(FromBinder, BinderOfTheOtherInterfaceGivesNothing) {
    auto service = ndk::SharedRefBase::createShared<zvsr_support::NoopService>();
    auto callback = ndk::SharedRefBase::createShared<zvsr_support::NoopCallback>();
    for (Transport transport : {Transport::kLocal, Transport::kSocketpair}) {
        SCOPED_TRACE(zvsr_test::transportName(transport));
        EXPECT_EQ(IZvsimradio::fromBinder(zvsr_test::reach(transport, callback->asBinder())),
                  nullptr);
        EXPECT_EQ(IZvsimradioResponse::fromBinder(zvsr_test::reach(transport, service->asBinder())),
                  nullptr);
    }
}

TEST(FromBinder, NullBinderGivesNothing) {
    EXPECT_EQ(IZvsimradio::fromBinder(ndk::SpAIBinder()), nullptr);
    EXPECT_EQ(IZvsimradioResponse::fromBinder(ndk::SpAIBinder()), nullptr);
}

// A local binder of a class of the tests' own with the interface's descriptor is not the
// library's: its user data is no interface object.
TEST(FromBinder, ForeignLocalClassWithTheSameDescriptorGivesNothing) {
    zvsr_test::ScriptedPeer peer(IZvsimradio::descriptor);
    EXPECT_EQ(IZvsimradio::fromBinder(peer.binder()), nullptr);
}

// ---- Interface pointers in parcels ------------------------------------------------------------

TEST(InterfacePointer, LocalObjectWrittenAndReadBackIsTheSameObject) {
    auto callback = ndk::SharedRefBase::createShared<RecordingCallback>();
    ndk::UniqueAParcel parcel(AParcel_create());
    ASSERT_EQ(IZvsimradioResponse::writeToParcel(parcel.get(), callback), STATUS_OK);
    AParcel_setDataPosition(parcel.get(), 0);
    std::shared_ptr<IZvsimradioResponse> read;
    ASSERT_EQ(IZvsimradioResponse::readFromParcel(parcel.get(), &read), STATUS_OK);
    EXPECT_EQ(read.get(), callback.get());
}

TEST(InterfacePointer, EmptyAndDefaultInstancesTravelAsNullBinders) {
    std::vector<std::shared_ptr<IZvsimradio>> instances = {
            nullptr, ndk::SharedRefBase::createShared<IZvsimradioDefault>()};
    for (const std::shared_ptr<IZvsimradio>& instance : instances) {
        ndk::UniqueAParcel parcel(AParcel_create());
        ASSERT_EQ(IZvsimradio::writeToParcel(parcel.get(), instance), STATUS_OK);
        EXPECT_EQ(zvsr_support::hex(zvsr_test::dataOf(parcel.get())),
                  zvsr_support::hex(zvsr_support::ParcelBytes().nullBinder()));
        AParcel_setDataPosition(parcel.get(), 0);
        std::shared_ptr<IZvsimradio> read = ndk::SharedRefBase::createShared<IZvsimradioDefault>();
        ASSERT_EQ(IZvsimradio::readFromParcel(parcel.get(), &read), STATUS_OK);
        EXPECT_EQ(read, nullptr);
    }
}

TEST(InterfacePointer, FailedReadKeepsTheInstance) {
    auto kept = ndk::SharedRefBase::createShared<IZvsimradioResponseDefault>();
    std::shared_ptr<IZvsimradioResponse> instance = kept;
    ndk::UniqueAParcel empty(AParcel_create());
    EXPECT_NE(IZvsimradioResponse::readFromParcel(empty.get(), &instance), STATUS_OK);
    EXPECT_EQ(instance, kept);

    ndk::UniqueAParcel notABinder(AParcel_create());
    AParcel_writeInt32(notABinder.get(), 1);
    AParcel_writeInt32(notABinder.get(), 0);
    AParcel_setDataPosition(notABinder.get(), 0);
    EXPECT_NE(IZvsimradioResponse::readFromParcel(notABinder.get(), &instance), STATUS_OK);
    EXPECT_EQ(instance, kept);
}

// The callback object crosses the session to the service, which can call it back through the
// proxy it received.
TEST(InterfacePointer, CallbackSentToARemoteServiceCallsBack) {
    auto service = ndk::SharedRefBase::createShared<RecordingService>();
    auto callback = ndk::SharedRefBase::createShared<RecordingCallback>();
    std::shared_ptr<IZvsimradio> client =
            IZvsimradio::fromBinder(zvsr_test::reach(Transport::kSocketpair, service->asBinder()));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->setResponseFunctions(callback).isOk());
    ASSERT_NE(service->response, nullptr);
    EXPECT_TRUE(service->response->isRemote());
    EXPECT_TRUE(service->response->getDcxoInfoResponse({1, 2, 3}, 7).isOk());
    EXPECT_EQ(callback->log.lines(),
              (std::vector<std::string>{"getDcxoInfoResponse({1,2,3},7)"}));

    EXPECT_TRUE(client->setResponseFunctions(nullptr).isOk());
    EXPECT_EQ(service->response, nullptr);
}

// ---- Registries -------------------------------------------------------------------------------

TEST_F(Registries, EmptyImplementationIsRefusedAndKeepsTheStoredOne) {
    auto first = ndk::SharedRefBase::createShared<IZvsimradioDefault>();
    auto second = ndk::SharedRefBase::createShared<IZvsimradioDefault>();
    EXPECT_FALSE(IZvsimradio::setDefaultImpl(nullptr));
    EXPECT_EQ(IZvsimradio::getDefaultImpl(), nullptr);
    EXPECT_TRUE(IZvsimradio::setDefaultImpl(first));
    EXPECT_FALSE(IZvsimradio::setDefaultImpl(nullptr));
    EXPECT_EQ(IZvsimradio::getDefaultImpl(), first);
    EXPECT_TRUE(IZvsimradio::setDefaultImpl(second));
    EXPECT_EQ(IZvsimradio::getDefaultImpl(), second);
}

// getDefaultImpl gives an owner of its own, which keeps the implementation after it has been
// replaced in the registry.
TEST_F(Registries, GetDefaultImplGivesACopyThatOutlivesAReplacement) {
    std::weak_ptr<IZvsimradio> watch;
    {
        auto only = ndk::SharedRefBase::createShared<IZvsimradioDefault>();
        watch = only;
        ASSERT_TRUE(IZvsimradio::setDefaultImpl(only));
    }
    std::shared_ptr<IZvsimradio> taken = IZvsimradio::getDefaultImpl();
    ASSERT_TRUE(IZvsimradio::setDefaultImpl(ndk::SharedRefBase::createShared<IZvsimradioDefault>()));
    EXPECT_NE(IZvsimradio::getDefaultImpl(), taken);
    EXPECT_EQ(watch.lock(), taken);
    taken.reset();
    EXPECT_TRUE(watch.expired());
}

TEST_F(Registries, TheTwoRegistriesAreIndependent) {
    auto request = ndk::SharedRefBase::createShared<IZvsimradioDefault>();
    auto response = ndk::SharedRefBase::createShared<IZvsimradioResponseDefault>();
    EXPECT_TRUE(IZvsimradio::setDefaultImpl(request));
    EXPECT_EQ(IZvsimradioResponse::getDefaultImpl(), nullptr);
    EXPECT_TRUE(IZvsimradioResponse::setDefaultImpl(response));
    EXPECT_EQ(IZvsimradio::getDefaultImpl(), request);
    EXPECT_EQ(IZvsimradioResponse::getDefaultImpl(), response);
}

// ---- Default implementations and the stubs' own answers ---------------------------------------

TEST(DefaultImplementation, RequestInterfaceAnswers) {
    auto impl = ndk::SharedRefBase::createShared<IZvsimradioDefault>();
    ZvSimlockInfo simlock{5, "prior"};
    ZvSimPowerInfo power{6};
    EXPECT_EQ(impl->GetSimlockDetail(&simlock).getStatus(), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(simlock, (ZvSimlockInfo{5, "prior"}));
    EXPECT_EQ(impl->SetSimPowerState(1, &power).getStatus(), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(power.value, 6);
    EXPECT_EQ(impl->setResponseFunctions(nullptr).getStatus(), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(impl->responseAcknowledgement().getStatus(), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(impl->requestSimAuthentication(1, 2, {3}).getStatus(), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(impl->getImsi(1).getStatus(), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(impl->getDcxoInfo(1).getStatus(), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(impl->getImei(1).getStatus(), STATUS_UNKNOWN_TRANSACTION);
    int32_t version = 9;
    std::string hash = "prior";
    EXPECT_TRUE(impl->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 0);
    EXPECT_TRUE(impl->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(hash, "");
    EXPECT_EQ(impl->asBinder().get(), nullptr);
    EXPECT_FALSE(impl->isRemote());
}

TEST(DefaultImplementation, ResponseInterfaceAnswers) {
    auto impl = ndk::SharedRefBase::createShared<IZvsimradioResponseDefault>();
    EXPECT_EQ(impl->requestSimAuthenticationResponse({}, {}).getStatus(),
              STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(impl->getImsiResponse({}, "").getStatus(), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(impl->getDcxoInfoResponse({}, 0).getStatus(), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(impl->getImeiResponse({}, "").getStatus(), STATUS_UNKNOWN_TRANSACTION);
    int32_t version = 9;
    std::string hash = "prior";
    EXPECT_TRUE(impl->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 0);
    EXPECT_TRUE(impl->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(hash, "");
    EXPECT_EQ(impl->asBinder().get(), nullptr);
    EXPECT_FALSE(impl->isRemote());
}

TEST(Stub, AnswersVersionOneAndTheHash) {
    EXPECT_EQ(IZvsimradio::hash, kHash);
    EXPECT_EQ(IZvsimradioResponse::hash, kHash);
    EXPECT_NE(&IZvsimradio::hash, &IZvsimradioResponse::hash);
    EXPECT_STREQ(IZvsimradio::descriptor, "vendor.zorva.hardware.zvsimradio.IZvsimradio");
    EXPECT_STREQ(IZvsimradioResponse::descriptor,
                 "vendor.zorva.hardware.zvsimradio.IZvsimradioResponse");

    auto service = ndk::SharedRefBase::createShared<RecordingService>();
    auto callback = ndk::SharedRefBase::createShared<RecordingCallback>();
    int32_t version = 0;
    std::string hash;
    EXPECT_TRUE(service->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 1);
    EXPECT_TRUE(service->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(hash, kHash);
    version = 0;
    hash.clear();
    EXPECT_TRUE(callback->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 1);
    EXPECT_TRUE(callback->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(hash, kHash);
}

TEST(Stub, BinderIsOfTheInterfaceClassAndStaysWhileHeld) {
    auto service = ndk::SharedRefBase::createShared<RecordingService>();
    ndk::SpAIBinder first = service->asBinder();
    ASSERT_NE(first.get(), nullptr);
    EXPECT_EQ(service->asBinder(), first);
    EXPECT_STREQ(AIBinder_Class_getDescriptor(AIBinder_getClass(first.get())),
                 IZvsimradio::descriptor);
    auto callback = ndk::SharedRefBase::createShared<RecordingCallback>();
    EXPECT_STREQ(AIBinder_Class_getDescriptor(AIBinder_getClass(callback->asBinder().get())),
                 IZvsimradioResponse::descriptor);
}

// ---- A binder of the library's class without an object ----------------------------------------

// Every code the dispatcher knows is refused with STATUS_DEAD_OBJECT and nothing is written;
// codes it does not know stay STATUS_UNKNOWN_TRANSACTION.
TEST(NoObject, EveryKnownCodeIsRefusedWithoutACall) {
    struct Case {
        const char* name;
        ndk::SpAIBinder classSource;
        std::vector<transaction_code_t> known;
    };
    auto service = ndk::SharedRefBase::createShared<RecordingService>();
    auto callback = ndk::SharedRefBase::createShared<RecordingCallback>();
    const std::vector<Case> cases = {
            {"request", service->asBinder(), {1, 2, 3, 4, 5, 6, 7, 8, 0xFFFFFE, 0xFFFFFF}},
            {"response", callback->asBinder(), {1, 2, 3, 4, 0xFFFFFE, 0xFFFFFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::SpAIBinder empty(AIBinder_new(AIBinder_getClass(c.classSource.get()), nullptr));
        ASSERT_NE(empty.get(), nullptr);
        ASSERT_EQ(AIBinder_getUserData(empty.get()), nullptr);
        std::vector<transaction_code_t> codes = c.known;
        codes.push_back(0);
        codes.push_back(9);
        for (transaction_code_t code : codes) {
            SCOPED_TRACE(code);
            ndk::UniqueAParcel in;
            ndk::UniqueAParcel out;
            ASSERT_EQ(AIBinder_prepareTransaction(empty.get(), in.getR()), STATUS_OK);
            AParcel_writeInt32(in.get(), 1);
            bool known = code != 0 && code != 9;
            EXPECT_EQ(AIBinder_transact(empty.get(), code, in.getR(), out.getR(), FLAG_PRIVATE_VENDOR),
                      known ? STATUS_DEAD_OBJECT : STATUS_UNKNOWN_TRANSACTION);
            EXPECT_TRUE(zvsr_test::dataOf(out.get()).empty());
        }
        // A proxy around it reports the same through the ordinary call procedure.
        auto proxy = ndk::SharedRefBase::createShared<BpZvsimradio>(empty);
        ZvSimPowerInfo power{5};
        if (std::string(c.name) == "request") {
            EXPECT_EQ(proxy->SetSimPowerState(1, &power).getStatus(), STATUS_DEAD_OBJECT);
            EXPECT_EQ(power.value, 5);
        }
    }
    EXPECT_TRUE(service->log.lines().empty());
    EXPECT_TRUE(callback->log.lines().empty());
}

// ---- Unload -----------------------------------------------------------------------------------

// An implementation that reports its destruction on a pipe.
template <class Default>
class Announcing : public Default {
public:
    Announcing(int fd, char mark) : fd_(fd), mark_(mark) {}
    ~Announcing() override {
        ssize_t written = write(fd_, &mark_, 1);
        (void)written;
    }

private:
    int fd_;
    char mark_;
};

// At exit the registries are released in reverse order of their registration at load: the
// response interface's first, then the request interface's.
TEST(Unload, RegistriesAreReleasedResponseFirst) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(fds[0]);
        IZvsimradio::setDefaultImpl(
                ndk::SharedRefBase::createShared<Announcing<IZvsimradioDefault>>(fds[1], 'R'));
        IZvsimradioResponse::setDefaultImpl(
                ndk::SharedRefBase::createShared<Announcing<IZvsimradioResponseDefault>>(fds[1],
                                                                                         'C'));
        std::exit(0);
    }
    close(fds[1]);
    std::string order;
    char mark;
    while (read(fds[0], &mark, 1) == 1 && order.size() < 4) {
        order += mark;
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(order, "CR");
}

}  // namespace
