// The service object's log and its settings being replaced while it serves, in one process:
// the calls reach the service object directly, and its log goes into a string.
#include "service/sim_radio_service.h"

#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradioResponse.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvsr {
namespace {

using aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimlockInfo;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimPowerInfo;
using service::Logger;
using service::LogLevel;
using service::LogStyle;
using service::ServiceSettings;
using service::SimRadioService;

// Every callback answers with the status it is built with.
class FixedCallback : public aidl::vendor::zorva::hardware::zvsimradio::BnZvsimradioResponse {
public:
    explicit FixedCallback(binder_status_t status) : status_(status) {}
    ndk::UniqueAStatus requestSimAuthenticationResponse(const RadioResponseInfo&,
                                                        const std::vector<uint8_t>&) override {
        return answer();
    }
    ndk::UniqueAStatus getImsiResponse(const RadioResponseInfo&, const std::string&) override { return answer(); }
    ndk::UniqueAStatus getDcxoInfoResponse(const RadioResponseInfo&, int32_t) override { return answer(); }
    ndk::UniqueAStatus getImeiResponse(const RadioResponseInfo&, const std::string&) override { return answer(); }

private:
    ndk::UniqueAStatus answer() {
        return status_ == STATUS_OK ? ndk::UniqueAStatus::ok() : ndk::UniqueAStatus::fromStatus(status_);
    }
    binder_status_t status_;
};

struct LoggedService {
    std::mutex mutex;
    std::string text;
    Logger log{[this] {
        Logger::Options o;
        o.level = LogLevel::kDebug;
        o.style = LogStyle::kJournal;
        o.burst = 100;
        o.sink = [this](std::string_view lines) {
            std::lock_guard<std::mutex> lock(mutex);
            text.append(lines);
        };
        return o;
    }()};
    std::shared_ptr<SimRadioService> service =
            ndk::SharedRefBase::createShared<SimRadioService>(ServiceSettings{}, &log);

    ~LoggedService() { service->shutdown(); }
    std::string take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(text, std::string());
    }
};

TEST(ServiceLog, CallbacksComingAndGoingAndAnswersThatAreNotDelivered) {
    LoggedService s;
    // Outside a transaction the calling client is this process.
    const std::string me = "client uid=" + std::to_string(getuid()) + " pid=" + std::to_string(getpid());
    struct Step {
        const char* what;
        void (*act)(SimRadioService&);
        std::string logged;
    };
    const Step steps[] = {
            {"no callback", [](SimRadioService& r) { r.getImsi(0); },
             "<7>" + me + ": getImsi(0)\n<4>" + me + " set no callback; its getImsiResponse is not delivered\n"},
            {"failing callback", [](SimRadioService& r) {
                 r.setResponseFunctions(ndk::SharedRefBase::createShared<FixedCallback>(STATUS_BAD_VALUE));
                 r.getDcxoInfo(3);
             },
             "<6>" + me + " set its callback\n<7>" + me + ": getDcxoInfo(3)\n<4>" + me +
                     ": its getDcxoInfoResponse serial 1 failed: -22 (STATUS_BAD_VALUE)\n"},
            {"good callback", [](SimRadioService& r) {
                 r.setResponseFunctions(ndk::SharedRefBase::createShared<FixedCallback>(STATUS_OK));
                 r.getImei(0);
             },
             "<6>" + me + " replaced its callback\n<7>" + me + ": getImei(0)\n"},
            {"cleared", [](SimRadioService& r) { r.setResponseFunctions(nullptr); },
             "<6>" + me + " cleared its callback\n"},
            {"cleared again", [](SimRadioService& r) { r.setResponseFunctions(nullptr); },
             "<6>" + me + " cleared its callback; it had none\n"},
            {"dead callback", [](SimRadioService& r) {
                 r.setResponseFunctions(ndk::SharedRefBase::createShared<FixedCallback>(STATUS_DEAD_OBJECT));
                 r.requestSimAuthentication(1, 2, {9, 9});
             },
             "<6>" + me + " set its callback\n<7>" + me + ": requestSimAuthentication(1, 2, 2 bytes)\n<4>" + me +
                     " died while answered; its requestSimAuthenticationResponse serial 1 is not delivered\n"},
            {"after its death", [](SimRadioService& r) { r.getImsi(1); },
             "<7>" + me + ": getImsi(1)\n<6>" + me + " has died; its getImsiResponse is not delivered\n"},
            {"two-way requests", [](SimRadioService& r) {
                 ZvSimlockInfo lock;
                 ZvSimPowerInfo power;
                 r.GetSimlockDetail(&lock);
                 r.SetSimPowerState(-1, &power);
                 r.responseAcknowledgement();
             },
             "<7>" + me + ": GetSimlockDetail\n<7>" + me + ": SetSimPowerState(-1)\n<7>" + me +
                     ": responseAcknowledgement\n"},
    };
    for (const Step& step : steps) {
        step.act(*s.service);
        EXPECT_EQ(s.take(), step.logged) << step.what;
    }
}

// Replaced settings take effect for the next request, and a request never sees half of one
// and half of the other.
TEST(ServiceLog, SettingsReplacedWhileServingAreNeverMixed) {
    LoggedService s;
    ServiceSettings first;
    first.simlockValue = 1;
    first.simlockText = "one";
    first.powerReport = 1;
    ServiceSettings second = first;
    second.simlockValue = 2;
    second.simlockText = "two";
    second.powerReport = 2;
    s.service->setSettings(first);
    ZvSimlockInfo lock;
    ASSERT_TRUE(s.service->GetSimlockDetail(&lock).isOk());
    EXPECT_EQ(lock.text, "one");
    s.service->setSettings(second);
    ASSERT_TRUE(s.service->GetSimlockDetail(&lock).isOk());
    EXPECT_EQ(lock.text, "two");
    EXPECT_EQ(s.service->settings()->simlockText, "two");

    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ZvSimlockInfo info;
                s.service->GetSimlockDetail(&info);
                if ((info.value == 1) != (info.text == "one")) ++mixed;
                ZvSimPowerInfo power;
                s.service->SetSimPowerState(0, &power);
                if (power.value != 1 && power.value != 2) ++mixed;
            }
        });
    }
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) s.service->setSettings(i % 2 == 0 ? first : second);
    });
    for (std::thread& t : readers) t.join();
    stop = true;
    writer.join();
    EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace zvsr
