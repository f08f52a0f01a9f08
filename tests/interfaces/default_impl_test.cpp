// The default-implementation registries replaced while proxies fall back on them. Runs under
// ThreadSanitizer as well, where an unguarded read of the registry shows as a race, and under
// AddressSanitizer, where an implementation freed during its call shows as a use after free.
#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "test_peers.h"

namespace {

using namespace aidl::vendor::zorva::hardware::zvsimradio;
using zvsr_test::ScriptedPeer;
using zvsr_test::Transport;

constexpr uint32_t kAlive = 0x600DF00D;
constexpr uint32_t kDead = 0xDEADDEAD;
constexpr binder_status_t kFoundItselfDestroyed = -1;

// Answers OK while it is alive, and kFoundItselfDestroyed if it is destroyed during its call.
template <class Default>
class Liveness : public Default {
public:
    ~Liveness() override { state_.store(kDead); }

protected:
    ndk::UniqueAStatus answer() {
        if (state_.load() != kAlive) return ndk::UniqueAStatus::fromStatus(kFoundItselfDestroyed);
        // Long enough for the other thread to replace the registry meanwhile.
        for (int i = 0; i < 20; ++i) std::this_thread::yield();
        if (state_.load() != kAlive) return ndk::UniqueAStatus::fromStatus(kFoundItselfDestroyed);
        return ndk::UniqueAStatus::ok();
    }

private:
    std::atomic<uint32_t> state_{kAlive};
};

class RequestDefault : public Liveness<IZvsimradioDefault> {
public:
    ndk::UniqueAStatus GetSimlockDetail(ZvSimlockInfo*) override { return answer(); }
};

class CallbackDefault : public Liveness<IZvsimradioResponseDefault> {
public:
    ndk::UniqueAStatus getDcxoInfoResponse(const RadioResponseInfo&, int32_t) override {
        return answer();
    }
};

struct RequestSubject {
    using I = IZvsimradio;
    using Proxy = BpZvsimradio;
    using Default = RequestDefault;
    static ndk::UniqueAStatus call(Proxy& proxy) {
        ZvSimlockInfo info;
        return proxy.GetSimlockDetail(&info);
    }
};

struct CallbackSubject {
    using I = IZvsimradioResponse;
    using Proxy = BpZvsimradioResponse;
    using Default = CallbackDefault;
    static ndk::UniqueAStatus call(Proxy& proxy) {
        return proxy.getDcxoInfoResponse(RadioResponseInfo{1, 2, 3}, 7);
    }
};

template <class S>
class DefaultImplSwap : public testing::Test {
protected:
    void SetUp() override { zvsr_test::clearDefaultImpls(); }
    void TearDown() override { zvsr_test::clearDefaultImpls(); }
};

using Subjects = testing::Types<RequestSubject, CallbackSubject>;
TYPED_TEST_SUITE(DefaultImplSwap, Subjects);

// Callers fall back on the registry of a far side that knows no code, while another thread
// keeps replacing the registered implementation with a fresh one, so that the one replaced is
// freed at once unless a call still holds it. Every call must be answered by a live
// implementation.
TYPED_TEST(DefaultImplSwap, CallsHoldTheImplementationTheyRead) {
    using S = TypeParam;
    using I = typename S::I;
    using Proxy = typename S::Proxy;
    constexpr int kCallers = 3;
    constexpr int kCallsPerCaller = 400;
    constexpr int kMaxSwaps = 200000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);

    for (Transport transport : {Transport::kLocal, Transport::kSocketpair}) {
        SCOPED_TRACE(zvsr_test::transportName(transport));
        ScriptedPeer peer(I::descriptor);
        peer.replyWith({STATUS_UNKNOWN_TRANSACTION, std::nullopt, {}});
        std::shared_ptr<Proxy> proxy = zvsr_test::proxyOver<I, Proxy>(transport, peer.binder());
        ASSERT_NE(proxy, nullptr);
        ASSERT_TRUE(I::setDefaultImpl(ndk::SharedRefBase::createShared<typename S::Default>()));

        std::atomic<int> callersLeft{kCallers};
        std::atomic<int> wrong{0};
        std::atomic<binder_status_t> lastWrong{STATUS_OK};
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c) {
            callers.emplace_back([&] {
                for (int i = 0; i < kCallsPerCaller &&
                                std::chrono::steady_clock::now() < deadline;
                     ++i) {
                    ndk::UniqueAStatus status = S::call(*proxy);
                    if (!status.isOk()) {
                        ++wrong;
                        lastWrong = status.getStatus();
                    }
                }
                --callersLeft;
            });
        }
        int swaps = 0;
        std::thread swapper([&] {
            while (callersLeft.load() > 0 && swaps < kMaxSwaps) {
                EXPECT_TRUE(I::setDefaultImpl(
                        ndk::SharedRefBase::createShared<typename S::Default>()));
                ++swaps;
            }
        });
        for (std::thread& caller : callers) caller.join();
        swapper.join();

        EXPECT_EQ(wrong.load(), 0) << "last wrong status " << lastWrong.load();
        EXPECT_GT(swaps, 0);
        EXPECT_EQ(peer.count(), static_cast<size_t>(kCallers * kCallsPerCaller));
        zvsr_test::clearDefaultImpls();
    }
}

}  // namespace
