// Feeds arbitrary request bytes, after a correct interface token, to a local
// IZvsimradioResponse callback object. Input: one byte that picks the code, then the
// request's arguments.
//
// Checks beyond "no crash": a failed dispatch leaves the reply empty and calls nothing; a
// dispatched callback's reply is its status header alone; an unknown code gives
// STATUS_UNKNOWN_TRANSACTION; a dispatched callback is sent again through the proxy with the
// arguments it received, and must arrive the same.
#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace aidl::vendor::zorva::hardware::zvsimradio;

constexpr transaction_code_t kCodes[] = {0, 1, 2, 3, 4, 5, 0xFFFFFE, 0xFFFFFF};

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

struct Call {
    transaction_code_t code = 0;
    RadioResponseInfo info;
    int32_t number = 0;
    std::vector<uint8_t> bytes;
    std::string text;
    bool operator==(const Call& other) const {
        return code == other.code && info == other.info && number == other.number &&
               bytes == other.bytes && text == other.text;
    }
};

Call made(transaction_code_t code, const RadioResponseInfo& info) {
    Call call;
    call.code = code;
    call.info = info;
    return call;
}

class Callback : public BnZvsimradioResponse {
public:
    Call last;
    int calls = 0;

    ndk::UniqueAStatus requestSimAuthenticationResponse(
            const RadioResponseInfo& info, const std::vector<uint8_t>& result) override {
        Call call = made(1, info);
        call.bytes = result;
        return record(std::move(call));
    }
    ndk::UniqueAStatus getImsiResponse(const RadioResponseInfo& info,
                                       const std::string& result) override {
        Call call = made(2, info);
        call.text = result;
        return record(std::move(call));
    }
    ndk::UniqueAStatus getDcxoInfoResponse(const RadioResponseInfo& info,
                                           int32_t result) override {
        Call call = made(3, info);
        call.number = result;
        return record(std::move(call));
    }
    ndk::UniqueAStatus getImeiResponse(const RadioResponseInfo& info,
                                       const std::string& result) override {
        Call call = made(4, info);
        call.text = result;
        return record(std::move(call));
    }

private:
    // Odd value1 fails, so that error replies are covered too.
    ndk::UniqueAStatus record(Call call) {
        bool fail = (call.info.value1 & 1) != 0;
        last = std::move(call);
        ++calls;
        return fail ? ndk::UniqueAStatus::fromStatus(STATUS_INVALID_OPERATION)
                    : ndk::UniqueAStatus::ok();
    }
};

void replay(IZvsimradioResponse& proxy, const Call& call) {
    switch (call.code) {
        case 1: proxy.requestSimAuthenticationResponse(call.info, call.bytes); break;
        case 2: proxy.getImsiResponse(call.info, call.text); break;
        case 3: proxy.getDcxoInfoResponse(call.info, call.number); break;
        case 4: proxy.getImeiResponse(call.info, call.text); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<Callback> callback = ndk::SharedRefBase::createShared<Callback>();
    static ndk::SpAIBinder binder = callback->asBinder();
    static std::shared_ptr<BpZvsimradioResponse> proxy =
            ndk::SharedRefBase::createShared<BpZvsimradioResponse>(binder);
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
    int callsBefore = callback->calls;
    binder_status_t result =
            AIBinder_transact(binder.get(), code, in.getR(), out.getR(), FLAG_PRIVATE_VENDOR);
    bool called = callback->calls != callsBefore;
    int32_t replySize = out.get() != nullptr ? AParcel_getDataSize(out.get()) : 0;

    bool known = (code >= 1 && code <= 4) || code == 0xFFFFFE || code == 0xFFFFFF;
    if (!known) {
        check(result == STATUS_UNKNOWN_TRANSACTION);
    }
    if (result != STATUS_OK) {
        check(!called && replySize == 0);
    }
    if (called) {
        // The status header alone: one int32.
        check(result == STATUS_OK && replySize == 4);
        Call first = callback->last;
        replay(*proxy, first);
        check(callback->last == first);
    }
    return 0;
}
