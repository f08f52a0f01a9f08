// The service object and the client's runner together in one process: the client reaches the
// service object directly and the service calls the client's callback object directly, so
// what is checked here is the service's own bookkeeping and the runner's output.
#include "service/sim_radio_service.h"

#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradioResponse.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client_options.h"
#include "client/report.h"
#include "client/response_collector.h"
#include "client/runner.h"
#include "common/response_info.h"
#include "support/child_process.h"
#include "support/noop_interfaces.h"

namespace zvsr {
namespace {

using aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio;
using aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo;
using client::ClientOptions;
using client::Command;
using client::ReceivedCallback;
using client::ResponseCollector;
using service::ServiceSettings;
using service::SimRadioService;

ServiceSettings knownSettings() {
    ServiceSettings s;
    s.socketPath = "test.sock";
    s.simlockValue = 2;
    s.simlockText = "network locked";
    s.dcxo = 4242;
    s.authRule = service::AuthRule::kXor;
    s.authKey = 0xff;
    s.slots = {{0, {"356938035643809", "310150123456789"}}};
    return s;
}

struct Fixture {
    std::shared_ptr<SimRadioService> service =
            ndk::SharedRefBase::createShared<SimRadioService>(knownSettings());
    std::shared_ptr<IZvsimradio> remote = IZvsimradio::fromBinder(service->asBinder());

    ~Fixture() { service->shutdown(); }

    // Runs one client command; returns its exit code, output in *out.
    int run(ClientOptions options, std::string* out, std::string* err = nullptr) {
        std::ostringstream o;
        std::ostringstream e;
        client::Report report(options.json, o, e);
        int code;
        {
            client::ClientRunner runner(options, remote, report);
            code = runner.run();
        }
        *out = o.str();
        if (err != nullptr) *err = e.str();
        return code;
    }

    std::string dumpText() {
        std::string text;
        for (const std::string& line : service->dumpLines()) text += line + "\n";
        return text;
    }
};

ClientOptions command(Command c) {
    ClientOptions o;
    o.command = c;
    o.timeoutMs = 2000;
    return o;
}

// A short command with its typed arguments, as the command line gives it.
ClientOptions call(const char* name, const std::vector<std::string>& words) {
    ClientOptions o = command(Command::kCall);
    o.operation = client::findRequest(name);
    o.label = name;
    std::string error;
    EXPECT_TRUE(client::argumentsFromWords(*o.operation, words, &o.args, &error)) << error;
    return o;
}

TEST(ServiceInProcess, FromBinderGivesTheServiceObjectItself) {
    Fixture f;
    ASSERT_NE(f.remote, nullptr);
    EXPECT_EQ(f.remote.get(), static_cast<IZvsimradio*>(f.service.get()));
}

TEST(ServiceInProcess, AllCommandsAnswerFromTheSettings) {
    Fixture f;
    std::string out;
    std::string err;
    ClientOptions all = command(Command::kAll);
    ASSERT_EQ(f.run(all, &out, &err), client::kExitOk) << err;
    // The dump comes last and is checked on its own below.
    const std::string head = out.substr(0, out.find("dump:"));
    EXPECT_EQ(head,
              "version: 1\n"
              "hash: 7662ca28265134f85083234568fae1dd11fbc36c\n"
              "simlock: value=2 text=\"network locked\"\n"
              "power: state=1 value=1\n"
              "auth: serial=1 slot=0 error=none result=5e4d3c2b\n"
              "imsi: serial=2 slot=0 error=none result=\"310150123456789\"\n"
              "dcxo: serial=3 slot=0 error=none result=4242\n"
              "imei: serial=4 slot=0 error=none result=\"356938035643809\"\n"
              "ack: sent\n");
    const std::string dump = out.substr(head.size());
    for (const char* expected : {"  simlock: value=2 text=\"network locked\"", "  power last requested: 1",
                                 "clients: 1", "requests=4 delivered=4 failed=0 timed-out=0 pending=0 acks=1",
                                 "  answers delivered: 4", "  acknowledgements: 1"}) {
        EXPECT_NE(dump.find(expected), std::string::npos) << expected << "\n" << dump;
    }
    // The runner clears its callback when it is done.
    EXPECT_EQ(f.service->clientCount(), 0u);
}

TEST(ServiceInProcess, AnswerErrorsForUnknownSlotsAndEmptyChallenges) {
    Fixture f;
    std::string out;
    ClientOptions imei = call("imei", {"7"});
    EXPECT_EQ(f.run(imei, &out), client::kExitOk);
    EXPECT_EQ(out, "imei: serial=1 slot=7 error=no-such-slot result=\"\"\n");
    ClientOptions auth = call("auth", {"3", "0", ""});
    EXPECT_EQ(f.run(auth, &out), client::kExitOk);
    EXPECT_EQ(out, "auth: serial=1 slot=3 error=invalid-argument result=\n");
    ClientOptions dcxo = call("dcxo", {"-9"});
    dcxo.repeat = 3;
    EXPECT_EQ(f.run(dcxo, &out), client::kExitOk);
    // Three answers, then the summary of the three.
    EXPECT_EQ(out.substr(0, out.find("summary: 3 calls in ")),
              "dcxo: serial=1 slot=-9 error=none result=4242\n"
              "dcxo: serial=2 slot=-9 error=none result=4242\n"
              "dcxo: serial=3 slot=-9 error=none result=4242\n");
}

TEST(ServiceInProcess, PowerReportsTheRequestedStateOrTheSetting) {
    Fixture f;
    std::string out;
    ClientOptions power = call("power", {"-4"});
    EXPECT_EQ(f.run(power, &out), client::kExitOk);
    EXPECT_EQ(out, "power: state=-4 value=-4\n");

    ServiceSettings fixed = knownSettings();
    fixed.powerReport = 1;
    auto service = ndk::SharedRefBase::createShared<SimRadioService>(fixed);
    aidl::vendor::zorva::hardware::zvsimradio::ZvSimPowerInfo info;
    ASSERT_TRUE(service->SetSimPowerState(0, &info).isOk());
    EXPECT_EQ(info.value, 1);
    service->shutdown();
}

TEST(ServiceInProcess, RequestsWithoutACallbackAreCounted) {
    Fixture f;
    ASSERT_TRUE(f.remote->getImsi(0).isOk());
    ASSERT_TRUE(f.remote->requestSimAuthentication(0, 0, {1}).isOk());
    const service::ServiceCounters c = f.service->counters();
    EXPECT_EQ(c.answerRequests, 2u);
    EXPECT_EQ(c.noCallback, 2u);
    EXPECT_EQ(c.delivered, 0u);
    EXPECT_NE(f.dumpText().find("  answers without a callback: 2\n"), std::string::npos) << f.dumpText();
}

TEST(ServiceInProcess, ReplacingAndClearingTheCallback) {
    Fixture f;
    auto first = ndk::SharedRefBase::createShared<ResponseCollector>();
    auto second = ndk::SharedRefBase::createShared<ResponseCollector>();
    ASSERT_TRUE(f.remote->setResponseFunctions(first).isOk());
    ASSERT_TRUE(f.remote->getImei(0).isOk());
    ASSERT_TRUE(f.remote->setResponseFunctions(second).isOk());
    ASSERT_TRUE(f.remote->getImei(0).isOk());
    EXPECT_EQ(f.service->clientCount(), 1u);

    std::vector<ReceivedCallback> a = first->take();
    std::vector<ReceivedCallback> b = second->take();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // Serials belong to the client, not to its callback object.
    EXPECT_EQ(serialOf(a[0].info), 1);
    EXPECT_EQ(serialOf(b[0].info), 2);

    ASSERT_TRUE(f.remote->setResponseFunctions(nullptr).isOk());
    EXPECT_EQ(f.service->clientCount(), 0u);
    ASSERT_TRUE(f.remote->getImei(0).isOk());
    EXPECT_TRUE(second->take().empty());
    const service::ServiceCounters c = f.service->counters();
    EXPECT_EQ(c.callbacksSet, 2u);
    EXPECT_EQ(c.callbacksCleared, 1u);
    EXPECT_EQ(c.delivered, 2u);
    EXPECT_EQ(c.noCallback, 1u);
}

// Answers the DCXO callback with a chosen error; every other callback succeeds.
class RefusingCallback : public zvsr_support::NoopCallback {
public:
    explicit RefusingCallback(binder_status_t refusal) : refusal_(refusal) {}
    ndk::UniqueAStatus getImsiResponse(const RadioResponseInfo&, const std::string&) override {
        ++imsi;
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus getDcxoInfoResponse(const RadioResponseInfo&, int32_t) override {
        return ndk::UniqueAStatus::fromStatus(refusal_);
    }
    int imsi = 0;

private:
    binder_status_t refusal_;
};

TEST(ServiceInProcess, FailingCallbacksAreCountedAndTheServiceGoesOn) {
    Fixture f;
    auto callback = ndk::SharedRefBase::createShared<RefusingCallback>(STATUS_BAD_VALUE);
    ASSERT_TRUE(f.remote->setResponseFunctions(callback).isOk());
    ASSERT_TRUE(f.remote->getDcxoInfo(0).isOk());
    ASSERT_TRUE(f.remote->getDcxoInfo(0).isOk());
    ASSERT_TRUE(f.remote->getImsi(0).isOk());
    EXPECT_EQ(callback->imsi, 1);
    const service::ServiceCounters c = f.service->counters();
    EXPECT_EQ(c.callbackFailed, 2u);
    EXPECT_EQ(c.lastCallbackError, STATUS_BAD_VALUE);
    EXPECT_EQ(c.delivered, 1u);
    EXPECT_NE(f.dumpText().find("  answers failed: 2 (last error: -22 (STATUS_BAD_VALUE))"), std::string::npos)
            << f.dumpText();
    // A dead object as the answer forgets the client and counts the answer as lost to death.
    auto dead = ndk::SharedRefBase::createShared<RefusingCallback>(STATUS_DEAD_OBJECT);
    ASSERT_TRUE(f.remote->setResponseFunctions(dead).isOk());
    ASSERT_TRUE(f.remote->getDcxoInfo(0).isOk());
    EXPECT_EQ(f.service->clientCount(), 0u);
    EXPECT_EQ(f.service->counters().clientDied, 1u);
    EXPECT_EQ(f.service->counters().clientsDied, 1u);
}

// Keeps the size of the authentication answer it is given.
class AnswerSize : public zvsr_support::NoopCallback {
public:
    ndk::UniqueAStatus requestSimAuthenticationResponse(const RadioResponseInfo&,
                                                        const std::vector<uint8_t>& answer) override {
        size.set_value(answer.size());
        return ndk::UniqueAStatus::ok();
    }
    std::promise<size_t> size;
};

// The longest text and answer the settings allow travel in one frame each, over a session:
// the bounds are not too tight. A frame's worth of text is what fails without them.
TEST(ServiceInProcess, TextsAtTheirBoundTravelInOneFrame) {
    ABinderHost_setMaxFrameSize(service::kServiceFrameLimit);
    ServiceSettings settings = knownSettings();
    settings.simlockText = std::string(service::maxSimlockTextBytes(), 't');
    settings.authRule = service::AuthRule::kFixed;
    settings.authAnswer = std::vector<uint8_t>(service::maxAuthAnswerBytes(), 0xab);
    auto served = ndk::SharedRefBase::createShared<SimRadioService>(settings);
    AIBinder* root = nullptr;
    ASSERT_EQ(ABinderHost_socketpair(served->asBinder().get(), &root), STATUS_OK);
    std::shared_ptr<IZvsimradio> remote = IZvsimradio::fromBinder(ndk::SpAIBinder(root));
    ASSERT_NE(remote, nullptr);
    ASSERT_TRUE(remote->isRemote());

    aidl::vendor::zorva::hardware::zvsimradio::ZvSimlockInfo info;
    ASSERT_TRUE(remote->GetSimlockDetail(&info).isOk());
    EXPECT_EQ(info.text, settings.simlockText);

    auto callback = ndk::SharedRefBase::createShared<AnswerSize>();
    std::future<size_t> size = callback->size.get_future();
    ASSERT_TRUE(remote->setResponseFunctions(callback).isOk());
    ASSERT_TRUE(remote->requestSimAuthentication(0, 0, {1}).isOk());
    ASSERT_EQ(size.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(size.get(), service::maxAuthAnswerBytes());
    // The service counts it once the callback's status is back.
    EXPECT_TRUE(zvsr_support::waitUntil([&] { return served->counters().delivered == 1; }, std::chrono::seconds(10)));

    settings.simlockText = std::string(service::kServiceFrameLimit, 't');
    served->setSettings(settings);
    EXPECT_EQ(AStatus_getStatus(remote->GetSimlockDetail(&info).get()), STATUS_FAILED_TRANSACTION);
    ASSERT_TRUE(remote->setResponseFunctions(nullptr).isOk());
    served->shutdown();
}

// Records the serials it is given and how many of its calls overlap.
class SerialRecorder : public aidl::vendor::zorva::hardware::zvsimradio::BnZvsimradioResponse {
public:
    ndk::UniqueAStatus requestSimAuthenticationResponse(const RadioResponseInfo& info,
                                                        const std::vector<uint8_t>&) override {
        return record(info);
    }
    ndk::UniqueAStatus getImsiResponse(const RadioResponseInfo& info, const std::string&) override {
        return record(info);
    }
    ndk::UniqueAStatus getDcxoInfoResponse(const RadioResponseInfo& info, int32_t) override {
        return record(info);
    }
    ndk::UniqueAStatus getImeiResponse(const RadioResponseInfo& info, const std::string&) override {
        return record(info);
    }
    std::vector<int32_t> serials() {
        std::lock_guard<std::mutex> lock(mutex_);
        return serials_;
    }
    int maxInside() const { return maxInside_; }

private:
    ndk::UniqueAStatus record(const RadioResponseInfo& info) {
        const int inside = ++inside_;
        int seen = maxInside_.load();
        while (inside > seen && !maxInside_.compare_exchange_weak(seen, inside)) {
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            serials_.push_back(serialOf(info));
        }
        std::this_thread::yield();
        --inside_;
        return ndk::UniqueAStatus::ok();
    }

    std::atomic<int> inside_{0};
    std::atomic<int> maxInside_{0};
    std::mutex mutex_;
    std::vector<int32_t> serials_;
};

// Requests of one client from many threads at once: each answer goes out once, one at a time,
// in serial order.
TEST(ServiceInProcess, ConcurrentRequestsOfOneClientAreAnsweredInSerialOrder) {
    Fixture f;
    auto recorder = ndk::SharedRefBase::createShared<SerialRecorder>();
    ASSERT_TRUE(f.remote->setResponseFunctions(recorder).isOk());
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&f, t] {
            for (int i = 0; i < kEach; ++i) {
                if ((i + t) % 2 == 0) {
                    f.remote->getDcxoInfo(i);
                } else {
                    f.remote->getImsi(0);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::vector<int32_t> serials = recorder->serials();
    ASSERT_EQ(serials.size(), static_cast<size_t>(kThreads * kEach));
    for (size_t i = 0; i < serials.size(); ++i) {
        ASSERT_EQ(serials[i], static_cast<int32_t>(i + 1)) << "at " << i;
    }
    EXPECT_EQ(recorder->maxInside(), 1);
    EXPECT_EQ(f.service->counters().delivered, static_cast<uint64_t>(kThreads * kEach));
}

}  // namespace
}  // namespace zvsr
