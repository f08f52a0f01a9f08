// The service object's log and its settings being replaced while it serves, in one process:
// the calls reach the service object directly, and its log goes into a string.
#include "service/sim_radio_service.h"

#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradioResponse.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/runtime_events.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace zvsr {
namespace {

using aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimlockInfo;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimPowerInfo;
using service::Logger;
using service::LogLevel;
using service::LogStyle;
using service::RuntimeEventLog;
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
            {"callback that timed out", [](SimRadioService& r) {
                 r.setResponseFunctions(ndk::SharedRefBase::createShared<FixedCallback>(STATUS_TIMED_OUT));
                 r.getImei(2);
             },
             "<6>" + me + " set its callback\n<7>" + me + ": getImei(2)\n<4>" + me +
                     ": its getImeiResponse serial 1 timed out; whether it arrived is unknown, it is not sent again\n"},
            {"failing callback", [](SimRadioService& r) {
                 r.setResponseFunctions(ndk::SharedRefBase::createShared<FixedCallback>(STATUS_BAD_VALUE));
                 r.getDcxoInfo(3);
             },
             "<6>" + me + " replaced its callback\n<7>" + me + ": getDcxoInfo(3)\n<4>" + me +
                     ": its getDcxoInfoResponse serial 2 failed: -22 (STATUS_BAD_VALUE)\n"},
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
    // A timeout is an unknown outcome, counted apart from the failures.
    const service::ServiceCounters c = s.service->counters();
    EXPECT_EQ(c.callbackTimedOut, 1u);
    EXPECT_EQ(c.callbackFailed, 1u);
    EXPECT_EQ(c.lastCallbackError, STATUS_BAD_VALUE);
}

TEST(RuntimeEvents, EachEventIsOneLineOfItsOwnKind) {
    struct Case {
        int32_t kind;
        int32_t code;
        size_t size;
        std::optional<std::string> line;  // "<level>kind: text"; none: nothing logged
    };
    const Case cases[] = {
            {ABINDER_HOST_EVENT_PEER_REFUSED, 1, sizeof(ABinderHost_Event),
             "<4>peer-refused: refused a peer uid=1000 pid=4711: the reason"},
            {ABINDER_HOST_EVENT_SESSION_ENDED, 3, sizeof(ABinderHost_Event),
             "<4>session-fault: session 9 of uid=1000 pid=4711 closed for the peer's fault: the reason"},
            {ABINDER_HOST_EVENT_SESSION_ENDED, 0, sizeof(ABinderHost_Event),
             "<7>session-ended: session 9 of uid=1000 pid=4711 ended: the reason"},
            {ABINDER_HOST_EVENT_BOUND_HIT, 0, sizeof(ABinderHost_Event),
             "<4>bound-hit: peer uid=1000 pid=4711 (session 9) hit a bound: the reason"},
            // A kind this build has no name for, from a later runtime.
            {77, 0, sizeof(ABinderHost_Event), "<6>runtime-event: runtime event 77 for uid=1000 pid=4711: the reason"},
            // From a runtime whose struct ends before `what`: not read past its end.
            {ABINDER_HOST_EVENT_PEER_REFUSED, 1, offsetof(ABinderHost_Event, what), std::nullopt},
    };
    for (const Case& c : cases) {
        ABinderHost_Event e{};
        e.size = c.size;
        std::memcpy(&e.kind, &c.kind, sizeof(e.kind));
        e.uid = 1000;
        e.pid = 4711;
        e.session = 9;
        e.code = c.code;
        e.what = "the reason";
        const std::optional<RuntimeEventLog::Line> line = RuntimeEventLog::describe(e);
        ASSERT_EQ(line.has_value(), c.line.has_value()) << c.kind;
        if (!line) continue;
        EXPECT_EQ("<" + std::to_string(static_cast<int>(line->level)) + ">" + line->kind + ": " + line->text, *c.line);
    }
}

// A server that refuses this process's own uid, while the service's event log is in place and
// after it is gone.
TEST(RuntimeEvents, ARefusedPeerIsLoggedWhileTheHookIsSet) {
    LoggedService s;
    zvsr_support::TempDir dir;
    const uid_t other = geteuid() + 1;
    ABinderHost_ServerOptions options{};
    options.size = sizeof(options);
    options.allowedUids = &other;
    options.allowedUidCount = 1;
    ABinderHost_Server* server = nullptr;
    ndk::SpAIBinder root = s.service->asBinder();
    ASSERT_EQ(ABinderHost_serve(dir.file("s.sock").c_str(), root.get(), &options, &server), STATUS_OK);
    const std::string refused = "<4>refused a peer uid=" + std::to_string(geteuid()) +
                                " pid=" + std::to_string(getpid()) + ": uid not allowed\n";
    auto connectOnce = [&] {
        AIBinder* remote = nullptr;
        EXPECT_EQ(ABinderHost_connect(dir.file("s.sock").c_str(), &remote), STATUS_PERMISSION_DENIED);
        EXPECT_EQ(remote, nullptr);
    };
    {
        RuntimeEventLog events(s.log);
        connectOnce();
        // The event is handed over before the refusal is sent; the bound is for a slow machine.
        std::string logged;
        EXPECT_TRUE(zvsr_support::waitUntil([&] { return (logged += s.take()) == refused; },
                                            std::chrono::milliseconds(5000)))
                << logged;
    }
    // Without the hook the runtime reports on its own, and nothing reaches the service's log.
    connectOnce();
    ABinderHost_Server_stop(server);
    EXPECT_EQ(s.take(), "");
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
