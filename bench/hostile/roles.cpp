#include "roles.h"

#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <binder_host/binder_host.h>
#include <ndk/binder_auto_utils.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "connect_within.h"
#include "wire_peer.h"

namespace hostile {
namespace {

using aidl::vendor::zorva::hardware::zvsimradio::BnZvsimradioResponse;
using aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio;
using aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimlockInfo;
using std::chrono::milliseconds;

constexpr milliseconds kConnectBound{5000};

std::shared_ptr<IZvsimradio> connectService(const char* path) {
    AIBinder* root = bench::connectWithin(path, kConnectBound);
    if (root == nullptr) return nullptr;
    return IZvsimradio::fromBinder(ndk::SpAIBinder(root));
}

// legit SOCKET TIMEOUT_MS SECONDS PAUSE_US: GetSimlockDetail in a loop, each call under the
// timeout, a record per call on stdout, until the time is up or nobody reads the records.
int legit(const char* path, int64_t timeoutMs, int64_t seconds, int64_t pauseUs) {
    ABinderHost_setDefaultCallTimeout(timeoutMs);
    std::shared_ptr<IZvsimradio> service = connectService(path);
    if (!service) {
        std::fprintf(stderr, "legit: cannot connect to %s\n", path);
        return 1;
    }
    const int64_t end = monotonicNs() + seconds * 1000000000;
    const int64_t maxCalls = seconds * 100000;
    for (int64_t i = 0; i < maxCalls && monotonicNs() < end; ++i) {
        ZvSimlockInfo info;
        CallRecord record{};
        record.startNs = monotonicNs();
        const ndk::UniqueAStatus status = service->GetSimlockDetail(&info);
        record.durationNs = monotonicNs() - record.startNs;
        record.status = status.getStatus();
        record.good = status.isOk() && info.value == kSimlockValue && info.text == kSimlockText ? 1 : 0;
        if (write(STDOUT_FILENO, &record, sizeof(record)) != static_cast<ssize_t>(sizeof(record))) break;
        if (pauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    }
    return 0;
}

// A callback object that stops its whole process the first time it is called, so that the
// service's call to it, and every answer queued behind it, waits.
class StoppingCallback : public BnZvsimradioResponse {
public:
    std::atomic<bool> called{false};

    ndk::UniqueAStatus requestSimAuthenticationResponse(const RadioResponseInfo&,
                                                        const std::vector<uint8_t>&) override {
        return stop();
    }
    ndk::UniqueAStatus getImsiResponse(const RadioResponseInfo&, const std::string&) override { return stop(); }
    ndk::UniqueAStatus getDcxoInfoResponse(const RadioResponseInfo&, int32_t) override { return stop(); }
    ndk::UniqueAStatus getImeiResponse(const RadioResponseInfo&, const std::string&) override { return stop(); }

private:
    ndk::UniqueAStatus stop() {
        called = true;
        raise(SIGSTOP);
        return ndk::UniqueAStatus::ok();
    }
};

// stopped-callback SOCKET REQUESTS: registers the stopping callback, asks for REQUESTS answers
// and stops in the first one (or after 3 s without one). Ended by the driver with SIGKILL.
int stoppedCallback(const char* path, int requests) {
    std::shared_ptr<IZvsimradio> service = connectService(path);
    if (!service) {
        std::fprintf(stderr, "stopped-callback: cannot connect to %s\n", path);
        return 1;
    }
    ABinderHost_startThreadPool();
    auto callback = ndk::SharedRefBase::createShared<StoppingCallback>();
    if (!service->setResponseFunctions(callback).isOk()) {
        std::fprintf(stderr, "stopped-callback: setResponseFunctions failed\n");
        return 1;
    }
    for (int i = 0; i < requests; ++i) service->getDcxoInfo(i);
    for (int i = 0; i < 300 && !callback->called; ++i) std::this_thread::sleep_for(milliseconds(10));
    if (!callback->called) raise(SIGSTOP);
    // Continued (the driver never does): wait for the callback's stop to be over, then leave.
    std::this_thread::sleep_for(milliseconds(100));
    return 0;
}

// impostor-client SOCKET EXPECTED_UID ATTEMPTS: connects ATTEMPTS times with
// expectedServerUid = EXPECTED_UID; all refused with STATUS_PERMISSION_DENIED is exit 0.
int impostorClient(const char* path, uid_t expectedUid, int attempts) {
    std::map<binder_status_t, int> outcomes;
    for (int i = 0; i < attempts; ++i) {
        ABinderHost_ConnectOptions options{};
        options.size = sizeof(options);
        options.timeoutMs = 2000;
        options.expectedServerUid = expectedUid;
        AIBinder* root = nullptr;
        const binder_status_t status = ABinderHost_connectWithOptions(path, &options, &root);
        if (root != nullptr) AIBinder_decStrong(root);
        ++outcomes[status];
    }
    std::printf("impostor-client: %d attempts, expected server uid %u:", attempts, static_cast<unsigned>(expectedUid));
    for (const auto& [status, count] : outcomes) {
        const char* name = ABinderHost_statusName(status);
        std::printf(" %s x%d", name != nullptr ? name : std::to_string(status).c_str(), count);
    }
    std::printf("\n");
    return outcomes.size() == 1 && outcomes.count(STATUS_PERMISSION_DENIED) == 1 ? kImpostorAllRefused
                                                                                 : kImpostorNotRefused;
}

}  // namespace

int runRole(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const std::string role = argc > 2 ? argv[2] : "";
    if (role == "legit" && argc == 7) {
        return legit(argv[3], std::atoll(argv[4]), std::atoll(argv[5]), std::atoll(argv[6]));
    }
    if (role == "stopped-callback" && argc == 5) return stoppedCallback(argv[3], std::atoi(argv[4]));
    if (role == "impostor-client" && argc == 6) {
        return impostorClient(argv[3], static_cast<uid_t>(std::strtoul(argv[4], nullptr, 10)), std::atoi(argv[5]));
    }
    std::fprintf(stderr, "hostile_load: unknown role or arguments\n");
    return 2;
}

}  // namespace hostile
