// The other process of the end-to-end test.
//
//   interfaces_e2e_peer service <socket> [<frame limit>]
//                                          serves an IZvsimradio on <socket>, with sessions
//                                          limited to frames of that many bytes if given
//   interfaces_e2e_peer client <socket>    connects, sets a callback object that blocks in
//                                          getImeiResponse, and asks for an IMEI
//
// Each prints "ready" on stdout once set up; the client prints "in-callback" from inside the
// blocked callback. Both run until killed, at most kLifetime.
#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <binder_host/binder_host.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/noop_interfaces.h"

namespace {

using namespace aidl::vendor::zorva::hardware::zvsimradio;

constexpr auto kLifetime = std::chrono::seconds(60);

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Answers each oneway request with its callback, right away on the dispatching thread.
// GetSimlockDetail reports what the service has seen: `value` is the status of the last
// callback, `text` the version and hash that the callback object gave at the last
// responseAcknowledgement. SetSimPowerState answers state + 100, or fails with `state` itself
// when it is negative.
class Service : public BnZvsimradio {
public:
    ndk::UniqueAStatus GetSimlockDetail(ZvSimlockInfo* info) override {
        std::lock_guard<std::mutex> lock(mutex_);
        info->value = lastCallbackStatus_;
        info->text = callbackIdentity_;
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus SetSimPowerState(int32_t state, ZvSimPowerInfo* info) override {
        if (state < 0) {
            return ndk::UniqueAStatus::fromStatus(state);
        }
        info->value = state + 100;
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus setResponseFunctions(
            const std::shared_ptr<IZvsimradioResponse>& response) override {
        std::lock_guard<std::mutex> lock(mutex_);
        response_ = response;
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus responseAcknowledgement() override {
        std::shared_ptr<IZvsimradioResponse> response = current();
        if (response == nullptr) {
            return ndk::UniqueAStatus::ok();
        }
        int32_t version = 0;
        std::string hash;
        ndk::UniqueAStatus versionStatus = response->getInterfaceVersion(&version);
        ndk::UniqueAStatus hashStatus = response->getInterfaceHash(&hash);
        std::lock_guard<std::mutex> lock(mutex_);
        callbackIdentity_ = "v=" + std::to_string(versionStatus.isOk() ? version : -1) +
                            ";h=" + (hashStatus.isOk() ? hash : "?");
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus requestSimAuthentication(int32_t param1, int32_t param2,
                                                const std::vector<uint8_t>& data) override {
        std::vector<uint8_t> reversed(data.rbegin(), data.rend());
        return deliver([&](IZvsimradioResponse& r) {
            return r.requestSimAuthenticationResponse({param1, param2, 5}, reversed);
        });
    }
    ndk::UniqueAStatus getImsi(int32_t param) override {
        return deliver([&](IZvsimradioResponse& r) {
            return r.getImsiResponse({param, 0, 6}, "imsi-" + std::to_string(param));
        });
    }
    ndk::UniqueAStatus getDcxoInfo(int32_t param) override {
        return deliver([&](IZvsimradioResponse& r) {
            return r.getDcxoInfoResponse({param, 0, 7}, param * 2);
        });
    }
    ndk::UniqueAStatus getImei(int32_t param) override {
        return deliver([&](IZvsimradioResponse& r) {
            return r.getImeiResponse({param, 0, 8}, "imei-" + std::to_string(param));
        });
    }

private:
    std::shared_ptr<IZvsimradioResponse> current() {
        std::lock_guard<std::mutex> lock(mutex_);
        return response_;
    }
    template <class Call>
    ndk::UniqueAStatus deliver(Call&& call) {
        std::shared_ptr<IZvsimradioResponse> response = current();
        if (response == nullptr) {
            return ndk::UniqueAStatus::ok();
        }
        ndk::UniqueAStatus status = call(*response);
        std::lock_guard<std::mutex> lock(mutex_);
        lastCallbackStatus_ = status.getStatus();
        return ndk::UniqueAStatus::ok();
    }

    std::mutex mutex_;
    std::shared_ptr<IZvsimradioResponse> response_;
    int32_t lastCallbackStatus_ = 0;
    std::string callbackIdentity_;
};

// A callback object that never finishes getImeiResponse.
class StuckCallback : public zvsr_support::NoopCallback {
public:
    ndk::UniqueAStatus getImeiResponse(const RadioResponseInfo&, const std::string&) override {
        say("in-callback");
        std::this_thread::sleep_for(kLifetime);
        return ndk::UniqueAStatus::ok();
    }
};

int runService(const char* socketPath, size_t frameLimit) {
    if (frameLimit != 0) {
        ABinderHost_setMaxFrameSize(frameLimit);
    }
    auto service = ndk::SharedRefBase::createShared<Service>();
    ABinderHost_setThreadPoolMaxThreadCount(4);
    ABinderHost_startThreadPool();
    ABinderHost_Server* server = nullptr;
    if (ABinderHost_serve(socketPath, service->asBinder().get(), nullptr, &server) != STATUS_OK) {
        std::fprintf(stderr, "e2e peer: cannot serve on %s\n", socketPath);
        return 1;
    }
    say("ready");
    std::this_thread::sleep_for(kLifetime);
    ABinderHost_Server_stop(server);
    return 0;
}

int runClient(const char* socketPath) {
    ABinderHost_setThreadPoolMaxThreadCount(2);
    ABinderHost_startThreadPool();
    ndk::SpAIBinder root;
    if (ABinderHost_connect(socketPath, root.getR()) != STATUS_OK) {
        std::fprintf(stderr, "e2e peer: cannot connect to %s\n", socketPath);
        return 1;
    }
    std::shared_ptr<IZvsimradio> service = IZvsimradio::fromBinder(root);
    auto callback = ndk::SharedRefBase::createShared<StuckCallback>();
    if (service == nullptr || !service->setResponseFunctions(callback).isOk()) {
        std::fprintf(stderr, "e2e peer: no service\n");
        return 1;
    }
    say("ready");
    service->getImei(99);
    std::this_thread::sleep_for(kLifetime);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "service") == 0) {
        return runService(argv[2], argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 0);
    }
    if (argc == 3 && std::strcmp(argv[1], "client") == 0) {
        return runClient(argv[2]);
    }
    std::fprintf(stderr, "usage: %s service <socket> [<frame limit>] | client <socket>\n", argv[0]);
    return 2;
}
