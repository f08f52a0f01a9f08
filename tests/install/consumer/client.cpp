// The smallest client: the simlock detail by a two-way call, then the IMEI of slot 0, whose
// answer comes back as a callback on a binder thread. SIGINT or SIGTERM ends the wait.
#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <binder_host/binder_host.h>
#include <signal.h>

#include <future>
#include <iostream>
#include <mutex>

#include "socket_path.h"

using namespace aidl::vendor::zorva::hardware::zvsimradio;
using ndk::UniqueAStatus;

// Prints "what: STATUS_NAME (code)" and gives the exit code for a failure.
int fail(const std::string& what, binder_status_t status) {
    const char* name = ABinderHost_statusName(status);
    std::cerr << what << ": " << (name != nullptr ? name : "unknown status") << " (" << status
              << ")\n";
    return 1;
}

class Callback : public BnZvsimradioResponse {
    std::once_flag answered_;  // a service that answers twice must not break the promise

public:
    std::promise<std::string> imei;
    UniqueAStatus getImeiResponse(const RadioResponseInfo&, const std::string& value) override {
        std::call_once(answered_, [&] { imei.set_value(value); });
        return UniqueAStatus::ok();
    }
    UniqueAStatus getImsiResponse(const RadioResponseInfo&, const std::string&) override {
        return UniqueAStatus::ok();
    }
    UniqueAStatus getDcxoInfoResponse(const RadioResponseInfo&, int32_t) override {
        return UniqueAStatus::ok();
    }
    UniqueAStatus requestSimAuthenticationResponse(const RadioResponseInfo&,
                                                   const std::vector<uint8_t>&) override {
        return UniqueAStatus::ok();
    }
};

int main() {
    // Blocked before the runtime starts any thread; the wait below takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::string error;
    const std::string path = socketPath(&error);
    if (path.empty()) {
        std::cerr << "no socket to use: " << error << "\n";
        return 1;
    }
    ndk::SpAIBinder binder;
    binder_status_t connected = ABinderHost_connect(path.c_str(), binder.getR());
    if (connected != STATUS_OK) return fail("cannot connect to " + path, connected);
    std::shared_ptr<IZvsimradio> radio = IZvsimradio::fromBinder(binder);
    if (!radio) {
        std::cerr << path << " does not serve " << IZvsimradio::descriptor << "\n";
        return 1;
    }
    ABinderHost_startThreadPool();  // callbacks arrive on binder threads

    ZvSimlockInfo lock;
    UniqueAStatus status = radio->GetSimlockDetail(&lock);
    if (!status.isOk()) return fail("GetSimlockDetail", status.getStatus());
    std::cout << "simlock " << lock.value << " " << lock.text << "\n";

    auto callback = ndk::SharedRefBase::createShared<Callback>();
    std::future<std::string> imei = callback->imei.get_future();
    status = radio->setResponseFunctions(callback);
    if (!status.isOk()) return fail("setResponseFunctions", status.getStatus());
    status = radio->getImei(0);
    if (!status.isOk()) return fail("getImei", status.getStatus());

    // At most 5 s for the answer, in steps of 0.1 s that also take a stop signal.
    const timespec step{0, 100 * 1000 * 1000};
    for (int i = 0; i < 50; ++i) {
        if (imei.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            std::cout << "imei " << imei.get() << "\n";
            return 0;
        }
        if (int signal = sigtimedwait(&stop, nullptr, &step); signal > 0) {
            std::cerr << "stopped by signal " << signal << " before the answer\n";
            return 128 + signal;
        }
    }
    std::cerr << "no answer to getImei within 5 s\n";
    return 1;
}
