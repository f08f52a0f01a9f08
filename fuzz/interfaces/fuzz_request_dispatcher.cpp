// Feeds arbitrary request bytes, after a correct interface token, to a local IZvsimradio
// service. Input: one byte that picks the code, then the request's arguments.
//
// Checks beyond "no crash": a failed dispatch and every oneway code leave the reply empty;
// an unknown code gives STATUS_UNKNOWN_TRANSACTION; a call that was dispatched is sent again
// through the proxy with the arguments the service received, and must arrive the same.
#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace aidl::vendor::zorva::hardware::zvsimradio;

// The first input byte indexes this table modulo its 12 entries: bytes 2 and 14 both pick code 2,
// and byte 10 picks 0xFFFFFE. Adding or dropping an entry therefore changes which code an existing
// input reaches.
constexpr transaction_code_t kCodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFFFFFE, 0xFFFFFF};

// Aborts by itself instead of through assert, so the checks also hold in a build with NDEBUG and
// the fuzzer sees a broken rule as a crash.
void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// One call as the service received it. Fields a method does not use keep their defaults and so
// compare equal; an argument left out of operator== would go unchecked on replay.
struct Call {
    transaction_code_t code = 0;
    int32_t first = 0;
    int32_t second = 0;
    std::vector<uint8_t> data;
    bool responseSet = false;
    bool operator==(const Call& other) const {
        return code == other.code && first == other.first && second == other.second &&
               data == other.data && responseSet == other.responseSet;
    }
};

Call made(transaction_code_t code, int32_t first = 0, int32_t second = 0) {
    Call call;
    call.code = code;
    call.first = first;
    call.second = second;
    return call;
}

// Remembers the last call; two-way operations echo their argument into the record.
class Service : public BnZvsimradio {
public:
    Call last;
    // Grows with each recorded call, so that an identical repeat still shows as a call, which
    // comparing last could not tell.
    int calls = 0;

    ndk::UniqueAStatus GetSimlockDetail(ZvSimlockInfo* info) override {
        record(made(1));
        info->value = 11;
        info->text = "simlock";
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus SetSimPowerState(int32_t state, ZvSimPowerInfo* info) override {
        record(made(2, state));
        info->value = state;
        // Odd states fail, so that error replies are covered too.
        return (state & 1) != 0 ? ndk::UniqueAStatus::fromStatus(STATUS_INVALID_OPERATION)
                                : ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus setResponseFunctions(
            const std::shared_ptr<IZvsimradioResponse>& response) override {
        Call call = made(3);
        call.responseSet = response != nullptr;
        record(call);
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus responseAcknowledgement() override {
        record(made(4));
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus requestSimAuthentication(int32_t param1, int32_t param2,
                                                const std::vector<uint8_t>& data) override {
        Call call = made(5, param1, param2);
        call.data = data;
        record(std::move(call));
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus getImsi(int32_t param) override {
        record(made(6, param));
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus getDcxoInfo(int32_t param) override {
        record(made(7, param));
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus getImei(int32_t param) override {
        record(made(8, param));
        return ndk::UniqueAStatus::fromStatus(STATUS_NO_INIT);
    }

private:
    void record(Call call) {
        last = std::move(call);
        ++calls;
    }
};

// The same call made again through the proxy.
void replay(IZvsimradio& proxy, const Call& call) {
    // Only there to receive the outputs: they and the returned statuses are dropped, because the
    // comparison is made on what the service recorded.
    ZvSimlockInfo simlock;
    ZvSimPowerInfo power;
    switch (call.code) {
        case 1: proxy.GetSimlockDetail(&simlock); break;
        case 2: proxy.SetSimPowerState(call.first, &power); break;
        case 3: proxy.setResponseFunctions(nullptr); break;
        case 4: proxy.responseAcknowledgement(); break;
        case 5: proxy.requestSimAuthentication(call.first, call.second, call.data); break;
        case 6: proxy.getImsi(call.first); break;
        case 7: proxy.getDcxoInfo(call.first); break;
        case 8: proxy.getImei(call.first); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so one service, binder and proxy serve all inputs of the process. The service's last
    // and calls carry over between inputs, so only a change in the count has meaning.
    static std::shared_ptr<Service> service = ndk::SharedRefBase::createShared<Service>();
    static ndk::SpAIBinder binder = service->asBinder();
    // Built directly on the Bp class, because fromBinder would hand back the local service and
    // skip the parcel.
    static std::shared_ptr<BpZvsimradio> proxy =
            ndk::SharedRefBase::createShared<BpZvsimradio>(binder);
    if (size == 0) {
        return 0;
    }
    transaction_code_t code = kCodes[data[0] % (sizeof(kCodes) / sizeof(kCodes[0]))];

    ndk::UniqueAParcel in;
    ndk::UniqueAParcel out;
    check(AIBinder_prepareTransaction(binder.get(), in.getR()) == STATUS_OK);
    if (size > 1) {
        AParcel_unmarshal(in.get(), data + 1, size - 1);
    }
    int callsBefore = service->calls;
    // The binder is local, so the service method runs inside this call, even for the oneway codes,
    // and the count can be read right after. The transaction takes over the request parcel, so it
    // cannot be reused afterwards.
    binder_status_t result =
            AIBinder_transact(binder.get(), code, in.getR(), out.getR(), FLAG_PRIVATE_VENDOR);
    bool called = service->calls != callsBefore;
    int32_t replySize = out.get() != nullptr ? AParcel_getDataSize(out.get()) : 0;

    bool known = (code >= 1 && code <= 8) || code == 0xFFFFFE || code == 0xFFFFFF;
    if (!known) {
        check(result == STATUS_UNKNOWN_TRANSACTION && !called);
    }
    // Codes 4 to 8 are oneway: no reply bytes even when the dispatch succeeds.
    if (result != STATUS_OK || (code >= 4 && code <= 8)) {
        check(replySize == 0);
    }
    if (result != STATUS_OK) {
        check(!called);
    }
    // These two are answered without entering a Service method, whatever argument bytes follow,
    // and the reply holds more than one int32 status header.
    if (code == 0xFFFFFE || code == 0xFFFFFF) {
        check(result == STATUS_OK && !called && replySize > 4);
    }
    if (called) {
        // A copy, because the replay overwrites service->last. After SetSimPowerState(4) it holds
        // code 2 and first 4; the proxy sends 4 again, and the new record must equal it.
        Call first = service->last;
        replay(*proxy, first);
        check(service->last == first);
    }
    return 0;
}
