// A fixed number of getDcxoInfoResponse calls in one process, through BpZvsimradioResponse on
// a local binder, for counting instructions per call under callgrind:
//
//   valgrind --tool=callgrind --toggle-collect='*runProxyCalls*' interfaces_local_calls 10000 proxy
//
// "raw" runs the runtime's own two-way transaction of the same bytes on a local binder of a
// class of this program's own instead (toggle '*runRawCalls*'). Instructions per call are the
// collected total divided by the count.
#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradioResponse.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace aidl::vendor::zorva::hardware::zvsimradio;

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

binder_status_t rawOnTransact(AIBinder*, transaction_code_t, const AParcel* in, AParcel* out) {
    int32_t value = 0;
    for (int i = 0; i < 6; ++i) {
        if (binder_status_t status = AParcel_readInt32(in, &value); status != STATUS_OK) {
            return status;
        }
    }
    return AParcel_writeInt32(out, STATUS_OK);
}

__attribute__((noinline)) int runProxyCalls(IZvsimradioResponse& proxy, int count) {
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        failures += proxy.getDcxoInfoResponse({1, 2, 3}, 7).isOk() ? 0 : 1;
    }
    return failures;
}

__attribute__((noinline)) int runRawCalls(AIBinder* binder, int count) {
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        ndk::UniqueAParcel in;
        ndk::UniqueAParcel out;
        int32_t header = -1;
        bool ok = AIBinder_prepareTransaction(binder, in.getR()) == STATUS_OK;
        for (int32_t value : {1, 16, 1, 2, 3, 7}) {
            ok = ok && AParcel_writeInt32(in.get(), value) == STATUS_OK;
        }
        ok = ok && AIBinder_transact(binder, 3, in.getR(), out.getR(), FLAG_PRIVATE_VENDOR) ==
                           STATUS_OK;
        ok = ok && AParcel_readInt32(out.get(), &header) == STATUS_OK && header == STATUS_OK;
        failures += ok ? 0 : 1;
    }
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[2], "proxy") != 0 && std::strcmp(argv[2], "raw") != 0)) {
        std::fprintf(stderr, "usage: %s <count> proxy|raw\n", argv[0]);
        return 2;
    }
    int count = std::atoi(argv[1]);
    int failures = 0;
    if (std::strcmp(argv[2], "proxy") == 0) {
        auto callback = ndk::SharedRefBase::createShared<Callback>();
        // fromBinder would give the local object itself; the proxy is made directly.
        auto proxy = ndk::SharedRefBase::createShared<BpZvsimradioResponse>(callback->asBinder());
        failures = runProxyCalls(*proxy, count);
    } else {
        std::string descriptor = IZvsimradioResponse::descriptor;
        descriptor[0] = 'V';  // same length, another class
        AIBinder_Class* clazz = AIBinder_Class_define(
                descriptor.c_str(), [](void* args) { return args; }, [](void*) {}, rawOnTransact);
        ndk::SpAIBinder binder(AIBinder_new(clazz, nullptr));
        failures = runRawCalls(binder.get(), count);
    }
    std::printf("%d %s calls, %d failed\n", count, argv[2], failures);
    return failures == 0 ? 0 : 1;
}
