// The smallest complete service: IZvsimradio on a Unix socket until SIGINT or SIGTERM.
#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradio.h>
#include <binder_host/binder_host.h>
#include <signal.h>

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

class Service : public BnZvsimradio {
    std::mutex mutex_;  // requests arrive on several binder threads at once
    std::shared_ptr<IZvsimradioResponse> callback_;

    std::shared_ptr<IZvsimradioResponse> callback() {
        std::lock_guard<std::mutex> lock(mutex_);
        return callback_;
    }

public:
    UniqueAStatus GetSimlockDetail(ZvSimlockInfo* info) override {
        info->value = 1;
        info->text = "unlocked";
        return UniqueAStatus::ok();
    }
    UniqueAStatus SetSimPowerState(int32_t state, ZvSimPowerInfo* info) override {
        info->value = state;
        return UniqueAStatus::ok();
    }
    UniqueAStatus setResponseFunctions(const std::shared_ptr<IZvsimradioResponse>& r) override {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = r;
        return UniqueAStatus::ok();
    }
    UniqueAStatus getImei(int32_t slot) override {
        if (auto callback = this->callback()) {
            // value2 carries the slot asked for, so the client can match the answer.
            UniqueAStatus status =
                    callback->getImeiResponse(RadioResponseInfo{0, slot, 0}, "356938035643809");
            if (!status.isOk()) fail("getImeiResponse", status.getStatus());
        }
        return UniqueAStatus::ok();
    }
    UniqueAStatus responseAcknowledgement() override { return UniqueAStatus::ok(); }
    UniqueAStatus requestSimAuthentication(int32_t, int32_t, const std::vector<uint8_t>&) override {
        return UniqueAStatus::ok();
    }
    UniqueAStatus getImsi(int32_t) override { return UniqueAStatus::ok(); }
    UniqueAStatus getDcxoInfo(int32_t) override { return UniqueAStatus::ok(); }
};

int main() {
    // Blocked before the runtime starts any thread, so the stop signals reach only sigwait.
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
    auto service = ndk::SharedRefBase::createShared<Service>();
    ABinderHost_Server* server = nullptr;
    binder_status_t status =
            ABinderHost_serve(path.c_str(), service->asBinder().get(), nullptr, &server);
    if (status != STATUS_OK) return fail("cannot serve on " + path, status);
    std::cout << "serving on " << path << std::endl;

    int signal = 0;
    sigwait(&stop, &signal);
    ABinderHost_Server_stop(server);  // removes the socket and ends every session
    std::cout << "stopped by signal " << signal << std::endl;
    return 0;
}
