// A getDcxoInfoResponse round trip through BpZvsimradioResponse to a BnZvsimradioResponse in
// another process, beside the runtime's raw two-way transaction of the same size: a class of
// this program's own whose descriptor has the same length, carrying the same six int32 and
// answering the same 4-byte status header. The difference is the library's own marshalling.
//
//   interfaces_callback_bench [--quick]
//
// The program is also its own peer (--serve <dir>), ended by its pid before the program exits.
// Rounds alternate the two cases so that drift of the machine hits both alike.
#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>
#include <binder_host/binder_host.h>

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace aidl::vendor::zorva::hardware::zvsimradio;
using Clock = std::chrono::steady_clock;

struct Counts {
    int warmup;
    int rounds;
    int callsPerRound;
};
constexpr Counts kFull{2000, 40, 1000};
constexpr Counts kQuick{200, 10, 200};
constexpr auto kPeerBound = std::chrono::minutes(10);

// A descriptor of exactly the length of the callback interface's, so that both requests
// carry interface tokens of one size.
std::string rawDescriptor() {
    std::string descriptor = "bench.interfaces.RawRoundTrip";
    descriptor.resize(std::strlen(IZvsimradioResponse::descriptor), 'x');
    return descriptor;
}

// Reads what a getDcxoInfoResponse request carries (marker, record of four int32, result)
// and answers an OK status header, with nothing but the runtime's parcel operations.
binder_status_t rawOnTransact(AIBinder*, transaction_code_t, const AParcel* in, AParcel* out) {
    int32_t value = 0;
    for (int i = 0; i < 6; ++i) {
        if (binder_status_t status = AParcel_readInt32(in, &value); status != STATUS_OK) {
            return status;
        }
    }
    return AParcel_writeInt32(out, STATUS_OK);
}

AIBinder_Class* rawClass() {
    static std::string descriptor = rawDescriptor();
    static AIBinder_Class* clazz = AIBinder_Class_define(
            descriptor.c_str(), [](void* args) { return args; }, [](void*) {}, rawOnTransact);
    return clazz;
}

class Callback : public BnZvsimradioResponse {
public:
    ndk::UniqueAStatus requestSimAuthenticationResponse(const RadioResponseInfo&,
                                                        const std::vector<uint8_t>&) override {
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus getImsiResponse(const RadioResponseInfo&, const std::string&) override {
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus getDcxoInfoResponse(const RadioResponseInfo&, int32_t) override {
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus getImeiResponse(const RadioResponseInfo&, const std::string&) override {
        return ndk::UniqueAStatus::ok();
    }
};

int serveMain(const std::string& dir) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ABinderHost_setThreadPoolMaxThreadCount(2);
    ABinderHost_startThreadPool();
    auto callback = ndk::SharedRefBase::createShared<Callback>();
    ndk::SpAIBinder raw(AIBinder_new(rawClass(), nullptr));
    ABinderHost_Server* callbackServer = nullptr;
    ABinderHost_Server* rawServer = nullptr;
    if (ABinderHost_serve((dir + "/raw").c_str(), raw.get(), nullptr, &rawServer) != STATUS_OK ||
        ABinderHost_serve((dir + "/callback").c_str(), callback->asBinder().get(), nullptr,
                          &callbackServer) != STATUS_OK) {
        std::fprintf(stderr, "bench peer: cannot serve in %s\n", dir.c_str());
        return 2;
    }
    std::this_thread::sleep_for(kPeerBound);
    ABinderHost_Server_stop(callbackServer);
    ABinderHost_Server_stop(rawServer);
    return 0;
}

// ---- The two cases ----------------------------------------------------------------------------

bool callbackRoundTrip(IZvsimradioResponse& proxy) {
    return proxy.getDcxoInfoResponse({1, 2, 3}, 7).isOk();
}

bool rawRoundTrip(AIBinder* binder) {
    ndk::UniqueAParcel in;
    ndk::UniqueAParcel out;
    if (AIBinder_prepareTransaction(binder, in.getR()) != STATUS_OK) {
        return false;
    }
    for (int32_t value : {1, 16, 1, 2, 3, 7}) {
        AParcel_writeInt32(in.get(), value);
    }
    if (AIBinder_transact(binder, 3, in.getR(), out.getR(), FLAG_PRIVATE_VENDOR) != STATUS_OK) {
        return false;
    }
    int32_t header = -1;
    return AParcel_readInt32(out.get(), &header) == STATUS_OK && header == STATUS_OK;
}

struct Summary {
    double median;
    double p99;
};

Summary summarise(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

template <class Call>
bool timeCalls(int count, std::vector<double>* samples, Call&& call) {
    for (int i = 0; i < count; ++i) {
        Clock::time_point start = Clock::now();
        if (!call()) {
            return false;
        }
        samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return true;
}

bool waitForFile(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        struct stat info;
        if (stat(path.c_str(), &info) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
        return serveMain(argv[2]);
    }
    const Counts counts = argc == 2 && std::strcmp(argv[1], "--quick") == 0 ? kQuick : kFull;

    std::string dir = (std::filesystem::temp_directory_path() / "zvsr-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        return 1;
    }
    self[length] = '\0';
    std::string serveFlag = "--serve";
    char* childArgv[] = {self, serveFlag.data(), dir.data(), nullptr};
    pid_t peer = -1;
    if (posix_spawn(&peer, self, nullptr, nullptr, childArgv, environ) != 0) {
        std::perror("posix_spawn");
        return 1;
    }

    int rc = 1;
    ndk::SpAIBinder callbackRoot;
    ndk::SpAIBinder rawRoot;
    if (waitForFile(dir + "/callback") &&
        ABinderHost_connect((dir + "/callback").c_str(), callbackRoot.getR()) == STATUS_OK &&
        ABinderHost_connect((dir + "/raw").c_str(), rawRoot.getR()) == STATUS_OK &&
        AIBinder_associateClass(rawRoot.get(), rawClass())) {
        std::shared_ptr<IZvsimradioResponse> proxy = IZvsimradioResponse::fromBinder(callbackRoot);
        std::vector<double> viaProxy;
        std::vector<double> raw;
        std::vector<double> scratch;
        bool ok = proxy != nullptr &&
                  timeCalls(counts.warmup, &scratch, [&] { return callbackRoundTrip(*proxy); }) &&
                  timeCalls(counts.warmup, &scratch, [&] { return rawRoundTrip(rawRoot.get()); });
        for (int round = 0; ok && round < counts.rounds; ++round) {
            ok = timeCalls(counts.callsPerRound, &viaProxy,
                           [&] { return callbackRoundTrip(*proxy); }) &&
                 timeCalls(counts.callsPerRound, &raw, [&] { return rawRoundTrip(rawRoot.get()); });
        }
        if (ok) {
            Summary p = summarise(viaProxy);
            Summary r = summarise(raw);
            std::printf("%-44s %10s %10s\n", "two-way round trip, other process", "median us",
                        "p99 us");
            std::printf("%-44s %10.2f %10.2f\n", "raw transaction (same bytes)", r.median, r.p99);
            std::printf("%-44s %10.2f %10.2f\n", "getDcxoInfoResponse through the proxy", p.median,
                        p.p99);
            std::printf("library marshalling adds %.1f%% to the median (target: at most 10%%), "
                        "%zu calls each\n",
                        100.0 * (p.median - r.median) / r.median, viaProxy.size());
            rc = 0;
        } else {
            std::fprintf(stderr, "a call failed\n");
        }
    } else {
        std::fprintf(stderr, "cannot reach the peer in %s\n", dir.c_str());
    }
    callbackRoot.set(nullptr);
    rawRoot.set(nullptr);
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
    std::filesystem::remove_all(dir);
    return rc;
}
