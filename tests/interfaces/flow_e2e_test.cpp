// Flood and acknowledge, between two processes through the library: the client floods the
// service with oneway getImei(0) from one thread, the service answers each with a oneway
// getImeiResponse, and the client's callback answers each of those with a oneway
// responseAcknowledgement (for which the service calls the callback object back, two-way).
// Oneway calls in both directions are bounded by the receivers' credit, so nobody waits on a
// queue that waits on them: the flood ends, each call accepted or refused at once with
// STATUS_WOULD_BLOCK; callbacks keep coming; two-way calls get through.
#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/noop_interfaces.h"
#include "support/temp_dir.h"

#ifndef ZVSR_E2E_PEER
#error "ZVSR_E2E_PEER names the peer program"
#endif

namespace {

using namespace aidl::vendor::zorva::hardware::zvsimradio;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Both processes use this frame limit: a receiver's credit is 16 frames of it, a couple of
// hundred of these calls, so the flood outruns it many times over.
constexpr size_t kFrameLimit = 4096;
constexpr int kFloodCalls = 20000;
// The flood runs at most this long; a refused call is followed by a short pause, so that the
// credit runs out and comes back many times over.
constexpr Millis kFloodTime{1500};
constexpr std::chrono::microseconds kPauseAfterRefusal{50};
// Bounds that decide only when a wedged runtime gives up.
constexpr Millis kStartBound{10000};
constexpr Millis kFloodBound{30000};
constexpr Millis kCallBound{10000};
constexpr Millis kQuiet{300};

// Outcomes of oneway calls: accepted, refused for want of credit, anything else.
struct Tally {
    std::atomic<int> ok{0};
    std::atomic<int> wouldBlock{0};
    std::atomic<int> other{0};
    std::atomic<binder_status_t> firstOther{STATUS_OK};

    void add(binder_status_t status) {
        if (status == STATUS_OK) {
            ++ok;
        } else if (status == STATUS_WOULD_BLOCK) {
            ++wouldBlock;
        } else if (other++ == 0) {
            firstOther.store(status);
        }
    }
};

// Counts getImeiResponse by its result and acknowledges each, oneway.
class AcknowledgingCallback : public zvsr_support::NoopCallback {
public:
    void setService(std::shared_ptr<IZvsimradio> service) {
        std::lock_guard<std::mutex> lock(mutex_);
        service_ = std::move(service);
    }
    int responses(const std::string& imei) {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_[imei];
    }
    int allResponses() const { return all_.load(); }
    Tally acks;

    ndk::UniqueAStatus getImeiResponse(const RadioResponseInfo&, const std::string& imei) override {
        std::shared_ptr<IZvsimradio> service;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++seen_[imei];
            service = service_;
        }
        ++all_;
        if (service != nullptr) {
            acks.add(service->responseAcknowledgement().getStatus());
        }
        return ndk::UniqueAStatus::ok();
    }
private:
    std::mutex mutex_;
    std::shared_ptr<IZvsimradio> service_;
    std::map<std::string, int> seen_;
    std::atomic<int> all_{0};
};

bool waitUntil(const std::function<bool()>& done, Millis bound) {
    Clock::time_point deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(Millis(2));
    }
    return true;
}

TEST(FloodAndAcknowledge, TheFloodEndsCallbacksKeepComingAndTwoWayCallsGetThrough) {
    ABinderHost_setMaxFrameSize(kFrameLimit);
    ABinderHost_setThreadPoolMaxThreadCount(4);
    ABinderHost_startThreadPool();
    zvsr_support::TempDir dir("zvsr-flow");
    ASSERT_FALSE(dir.path().empty());
    const std::string socketPath = dir.file("service");
    zvsr_support::ChildProcess::Options options;
    options.outputDir = dir.path();
    auto service = std::make_unique<zvsr_support::ChildProcess>(
        std::vector<std::string>{ZVSR_E2E_PEER, "service", socketPath, std::to_string(kFrameLimit)},
        options);
    ASSERT_TRUE(service->waitForOutput("ready", kStartBound)) << service->err();

    ndk::SpAIBinder root;
    ASSERT_EQ(ABinderHost_connect(socketPath.c_str(), root.getR()), STATUS_OK);
    std::shared_ptr<IZvsimradio> client = IZvsimradio::fromBinder(root);
    ASSERT_NE(client, nullptr);
    auto callback = ndk::SharedRefBase::createShared<AcknowledgingCallback>();
    callback->setService(client);
    ASSERT_TRUE(client->setResponseFunctions(callback).isOk());

    // The flood, on a thread of its own. If the runtime wedges, the service is killed, which
    // ends every call waiting on it, before the thread is joined.
    auto flood = std::make_shared<Tally>();
    auto floodDone = std::make_shared<std::atomic<bool>>(false);
    auto longestMicros = std::make_shared<std::atomic<int64_t>>(0);
    std::thread flooder([client, flood, floodDone, longestMicros] {
        Clock::time_point end = Clock::now() + kFloodTime;
        for (int i = 0; i < kFloodCalls && Clock::now() < end; ++i) {
            Clock::time_point start = Clock::now();
            binder_status_t status = client->getImei(0).getStatus();
            int64_t took = std::chrono::duration_cast<std::chrono::microseconds>(
                                   Clock::now() - start)
                                   .count();
            flood->add(status);
            if (took > longestMicros->load()) {
                longestMicros->store(took);
            }
            if (status == STATUS_WOULD_BLOCK) {
                std::this_thread::sleep_for(kPauseAfterRefusal);
            }
        }
        floodDone->store(true);
    });
    bool ended = waitUntil([&] { return floodDone->load(); }, kFloodBound);
    const int duringFlood = callback->allResponses();
    if (!ended) {
        ADD_FAILURE() << "the flood did not end: " << flood->ok.load() << " accepted, "
                      << flood->wouldBlock.load() << " refused, " << callback->allResponses()
                      << " callbacks, " << callback->acks.ok.load() << " acknowledgements";
        service->kill();
    }
    flooder.join();
    if (!ended) {
        callback->setService(nullptr);
        return;
    }
    EXPECT_EQ(flood->other.load(), 0) << "a oneway call failed otherwise: "
                                      << ABinderHost_statusName(flood->firstOther.load());
    EXPECT_GT(flood->ok.load(), 0);
    EXPECT_LT(longestMicros->load(), 5'000'000) << "a oneway call waited instead of being refused";
    EXPECT_GT(duringFlood, 0) << "no callback arrived while the flood ran";

    // The storm dies down: callbacks stop once the service has worked through what it took.
    int last = -1;
    Clock::time_point stillSince = Clock::now();
    EXPECT_TRUE(waitUntil(
        [&] {
            int now = callback->allResponses();
            if (now != last) {
                last = now;
                stillSince = Clock::now();
            }
            return Clock::now() - stillSince >= kQuiet;
        },
        kFloodBound));
    EXPECT_LE(callback->allResponses(), flood->ok.load()) << "more callbacks than requests";
    EXPECT_EQ(callback->acks.other.load(), 0)
        << "an acknowledgement failed otherwise: "
        << ABinderHost_statusName(callback->acks.firstOther.load());
    EXPECT_GT(callback->acks.ok.load(), 0);

    // Afterwards each request is answered by its callback again.
    for (int param = 1; param <= 5; ++param) {
        SCOPED_TRACE("getImei(" + std::to_string(param) + ")");
        const std::string imei = "imei-" + std::to_string(param);
        ndk::UniqueAStatus sent = client->getImei(param);
        EXPECT_TRUE(sent.isOk()) << ABinderHost_statusName(sent.getStatus());
        EXPECT_TRUE(waitUntil([&] { return callback->responses(imei) == 1; }, kCallBound));
    }

    // Two-way calls get through: to the service, and from the service back to our callback
    // object (responseAcknowledgement asks it for its version and hash).
    auto finalCall = std::make_shared<std::atomic<int>>(-1);
    std::thread caller([client, finalCall] {
        ZvSimPowerInfo power;
        if (client->SetSimPowerState(1, &power).isOk()) {
            finalCall->store(power.value);
        } else {
            finalCall->store(0);
        }
    });
    bool answered = waitUntil([&] { return finalCall->load() != -1; }, kCallBound);
    if (!answered) {
        service->kill();
    }
    caller.join();
    EXPECT_TRUE(answered) << "the two-way call did not complete";
    EXPECT_EQ(finalCall->load(), 101);
    int32_t version = 0;
    std::string hash;
    ASSERT_TRUE(callback->getInterfaceVersion(&version).isOk());
    ASSERT_TRUE(callback->getInterfaceHash(&hash).isOk());
    ZvSimlockInfo report;
    EXPECT_TRUE(client->GetSimlockDetail(&report).isOk());
    EXPECT_EQ(report.text, "v=" + std::to_string(version) + ";h=" + hash);

    callback->setService(nullptr);
}

}  // namespace
