// The proxies' version and hash caches, alone and under concurrent calls. Runs under
// ThreadSanitizer as well.
#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "test_peers.h"

namespace {

using namespace aidl::vendor::zorva::hardware::zvsimradio;
using zvsr_test::ScriptedPeer;
using zvsr_test::Transport;
using zvsr_support::ParcelBytes;

const std::string kHash = "7662ca28265134f85083234568fae1dd11fbc36c";

// The caches behave alike in both proxies; each test runs on both over both transports.
template <class I, class Proxy>
struct Subject {
    using Interface = I;
    using ProxyType = Proxy;
};
using RequestSubject = Subject<IZvsimradio, BpZvsimradio>;
using CallbackSubject = Subject<IZvsimradioResponse, BpZvsimradioResponse>;

template <class S>
class Caches : public testing::Test {
protected:
    using I = typename S::Interface;
    using Proxy = typename S::ProxyType;

    void SetUp() override { zvsr_test::clearDefaultImpls(); }
    void TearDown() override { zvsr_test::clearDefaultImpls(); }

    // A fresh far side and a proxy on it for each transport.
    template <class Body>
    void onEachTransport(Body&& body) {
        for (Transport transport : {Transport::kLocal, Transport::kSocketpair}) {
            SCOPED_TRACE(zvsr_test::transportName(transport));
            ScriptedPeer peer(I::descriptor);
            std::shared_ptr<Proxy> proxy = zvsr_test::proxyOver<I, Proxy>(transport, peer.binder());
            ASSERT_NE(proxy, nullptr);
            body(peer, *proxy);
        }
    }
};

using Subjects = testing::Types<RequestSubject, CallbackSubject>;
TYPED_TEST_SUITE(Caches, Subjects);

TYPED_TEST(Caches, VersionIsAskedOnce) {
    this->onEachTransport([](ScriptedPeer& peer, auto& proxy) {
        peer.replyWith({STATUS_OK, STATUS_OK, ParcelBytes().i32(1)});
        for (int call = 0; call < 2; ++call) {
            int32_t version = 0;
            EXPECT_TRUE(proxy.getInterfaceVersion(&version).isOk());
            EXPECT_EQ(version, 1);
        }
        EXPECT_EQ(peer.count(), 1u);
    });
}

TYPED_TEST(Caches, HashIsAskedOnceEvenWhenEmpty) {
    for (const std::string& answer : {kHash, std::string()}) {
        SCOPED_TRACE("answer \"" + answer + "\"");
        this->onEachTransport([&](ScriptedPeer& peer, auto& proxy) {
            peer.replyWith({STATUS_OK, STATUS_OK, ParcelBytes().str(answer)});
            for (int call = 0; call < 2; ++call) {
                std::string hash = "prior";
                EXPECT_TRUE(proxy.getInterfaceHash(&hash).isOk());
                EXPECT_EQ(hash, answer);
            }
            EXPECT_EQ(peer.count(), 1u);
        });
    }
}

// -1 and "-1" mean "not learned", so a far side that answers them is asked every time.
TYPED_TEST(Caches, MinusOneAnswersAreAskedAgain) {
    this->onEachTransport([](ScriptedPeer& peer, auto& proxy) {
        peer.replyWith({STATUS_OK, STATUS_OK, ParcelBytes().i32(-1)});
        int32_t version = 0;
        EXPECT_TRUE(proxy.getInterfaceVersion(&version).isOk());
        EXPECT_EQ(version, -1);
        EXPECT_TRUE(proxy.getInterfaceVersion(&version).isOk());
        EXPECT_EQ(peer.count(), 2u);

        peer.replyWith({STATUS_OK, STATUS_OK, ParcelBytes().str("-1")});
        std::string hash;
        EXPECT_TRUE(proxy.getInterfaceHash(&hash).isOk());
        EXPECT_EQ(hash, "-1");
        EXPECT_TRUE(proxy.getInterfaceHash(&hash).isOk());
        EXPECT_EQ(peer.count(), 4u);
    });
}

// A default implementation answers the caller only: the next call asks the far side again,
// and its answer is then cached.
TYPED_TEST(Caches, DefaultAnswersAreNotCached) {
    using I = typename TestFixture::I;
    this->onEachTransport([](ScriptedPeer& peer, auto& proxy) {
        using Default = std::conditional_t<std::is_same<I, IZvsimradio>::value, IZvsimradioDefault,
                                           IZvsimradioResponseDefault>;
        ASSERT_TRUE(I::setDefaultImpl(ndk::SharedRefBase::createShared<Default>()));
        peer.replyWith({STATUS_UNKNOWN_TRANSACTION, std::nullopt, {}});
        int32_t version = 9;
        std::string hash = "prior";
        EXPECT_TRUE(proxy.getInterfaceVersion(&version).isOk());
        EXPECT_EQ(version, 0);
        EXPECT_TRUE(proxy.getInterfaceHash(&hash).isOk());
        EXPECT_EQ(hash, "");

        peer.replyWith({STATUS_OK, STATUS_OK, ParcelBytes().i32(1)});
        EXPECT_TRUE(proxy.getInterfaceVersion(&version).isOk());
        EXPECT_EQ(version, 1);
        peer.replyWith({STATUS_OK, STATUS_OK, ParcelBytes().str(kHash)});
        EXPECT_TRUE(proxy.getInterfaceHash(&hash).isOk());
        EXPECT_EQ(hash, kHash);
        EXPECT_EQ(peer.count(), 4u);
        zvsr_test::clearDefaultImpls();
    });
}

// While one hash call waits for the far side, a second one waits for it and then answers
// from the cache: one transaction in all.
TYPED_TEST(Caches, ConcurrentHashCallsSendOneTransaction) {
    using I = typename TestFixture::I;
    using Proxy = typename TestFixture::Proxy;
    ScriptedPeer peer(I::descriptor);
    peer.replyWith({STATUS_OK, STATUS_OK, ParcelBytes().str(kHash)});
    std::shared_ptr<Proxy> proxy =
            zvsr_test::proxyOver<I, Proxy>(Transport::kSocketpair, peer.binder());
    ASSERT_NE(proxy, nullptr);

    peer.close();
    std::string first;
    std::string second;
    std::thread firstCaller([&] { EXPECT_TRUE(proxy->getInterfaceHash(&first).isOk()); });
    ASSERT_TRUE(peer.waitForArrivals(1));
    std::thread secondCaller([&] { EXPECT_TRUE(proxy->getInterfaceHash(&second).isOk()); });
    // Long enough for the second caller to reach the lock; a second transaction would arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peer.arrivals(), 1u);
    peer.open();
    firstCaller.join();
    secondCaller.join();
    EXPECT_EQ(first, kHash);
    EXPECT_EQ(second, kHash);
    EXPECT_EQ(peer.arrivals(), 1u);
}

// Many threads on one proxy: version calls race on the lock-free cache while ordinary calls
// run beside them.
TEST(ConcurrentCalls, OneProxyManyThreads) {
    auto service = ndk::SharedRefBase::createShared<zvsr_test::RecordingService>();
    service->power = {3};
    std::shared_ptr<IZvsimradio> proxy =
            IZvsimradio::fromBinder(zvsr_test::reach(Transport::kSocketpair, service->asBinder()));
    ASSERT_NE(proxy, nullptr);
    constexpr int kThreads = 4;
    constexpr int kCalls = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&proxy, t] {
            for (int call = 0; call < kCalls; ++call) {
                int32_t version = 0;
                EXPECT_TRUE(proxy->getInterfaceVersion(&version).isOk());
                EXPECT_EQ(version, 1);
                ZvSimPowerInfo power;
                EXPECT_TRUE(proxy->SetSimPowerState(t, &power).isOk());
                EXPECT_EQ(power.value, 3);
                std::string hash;
                EXPECT_TRUE(proxy->getInterfaceHash(&hash).isOk());
                EXPECT_EQ(hash, kHash);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(service->log.lines().size(), static_cast<size_t>(kThreads * kCalls));
}

}  // namespace
