// A small IZvsimradio service that is not ours, with one fault of choice, for the tests of
// `zvsimradio-client conform`: a service that answers a request by another request's callback,
// one that never calls back, one whose hand-written dispatcher answers unknown codes with OK,
// one that crashes on an empty byte array, one that hangs in a two-way call, one that answers
// getDcxoInfo with a record whose size prefix is wrong. Without a fault it meets the wire
// contract (and none of our own service's conventions beyond it).
//
//   conform_peer --socket PATH --fault none|wrong-callback|no-callback|unknown-ok|
//                                      crash-empty-bytes|hang|bad-record
//
// It prints "serving" once it listens and stops on SIGTERM or SIGINT.
#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>
#include <binder_host/binder_host.h>
#include <ndk/binder_parcel_utils.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace aidl::vendor::zorva::hardware::zvsimradio;
using ndk::UniqueAStatus;

enum class Fault { kNone, kWrongCallback, kNoCallback, kUnknownOk, kCrashEmptyBytes, kHang, kBadRecord };

class Peer : public BnZvsimradio {
public:
    explicit Peer(Fault fault) : fault_(fault) {}

    UniqueAStatus GetSimlockDetail(ZvSimlockInfo* info) override {
        // Longer than any test waits; the test ends the process.
        if (fault_ == Fault::kHang) std::this_thread::sleep_for(std::chrono::seconds(60));
        info->value = 7;
        info->text = "peer";
        return UniqueAStatus::ok();
    }
    UniqueAStatus SetSimPowerState(int32_t state, ZvSimPowerInfo* info) override {
        info->value = state;
        return UniqueAStatus::ok();
    }
    UniqueAStatus setResponseFunctions(const std::shared_ptr<IZvsimradioResponse>& response) override {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = response;
        return UniqueAStatus::ok();
    }
    UniqueAStatus responseAcknowledgement() override { return UniqueAStatus::ok(); }
    UniqueAStatus requestSimAuthentication(int32_t, int32_t, const std::vector<uint8_t>& data) override {
        if (fault_ == Fault::kCrashEmptyBytes && data.empty()) std::abort();
        if (auto c = callback()) c->requestSimAuthenticationResponse(info(), data);
        return UniqueAStatus::ok();
    }
    UniqueAStatus getImsi(int32_t) override {
        if (auto c = callback()) {
            if (fault_ == Fault::kWrongCallback) {
                c->getImeiResponse(info(), "imei instead");
            } else {
                c->getImsiResponse(info(), "001019999999999");
            }
        }
        return UniqueAStatus::ok();
    }
    UniqueAStatus getDcxoInfo(int32_t) override {
        auto c = callback();
        if (c && fault_ == Fault::kBadRecord) {
            // By hand: a RadioResponseInfo whose size prefix says 12 though it holds 16 bytes.
            AIBinder* binder = c->asBinder().get();
            AParcel* in = nullptr;
            AParcel* out = nullptr;
            if (AIBinder_prepareTransaction(binder, &in) == STATUS_OK) {
                for (int32_t word : {1, 12, 0, 0, 0, 19200000}) AParcel_writeInt32(in, word);
                AIBinder_transact(binder, 3, &in, &out, FLAG_PRIVATE_VENDOR);
            }
            AParcel_delete(in);
            AParcel_delete(out);
        } else if (c) {
            c->getDcxoInfoResponse(info(), 19200000);
        }
        return UniqueAStatus::ok();
    }
    UniqueAStatus getImei(int32_t) override {
        if (auto c = callback()) c->getImeiResponse(info(), "353535353535353");
        return UniqueAStatus::ok();
    }

private:
    // Not our service's conventions: no serial, no slot.
    static RadioResponseInfo info() { return RadioResponseInfo{}; }
    std::shared_ptr<IZvsimradioResponse> callback() {
        if (fault_ == Fault::kNoCallback) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        return callback_;
    }

    const Fault fault_;
    std::mutex mutex_;
    std::shared_ptr<IZvsimradioResponse> callback_;
};

// ---- a dispatcher written by hand, as a service without the library's stub has one ----

binder_status_t replyWith(AParcel* out, const UniqueAStatus& status) {
    return AParcel_writeStatusHeader(out, status.get());
}

template <class Record>
binder_status_t replyWithRecord(AParcel* out, const UniqueAStatus& status, const Record& record) {
    if (binder_status_t s = replyWith(out, status); s != STATUS_OK || !status.isOk()) return s;
    if (binder_status_t s = AParcel_writeInt32(out, 1); s != STATUS_OK) return s;
    return record.writeToParcel(out);
}

binder_status_t handTransact(AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
    auto* peer = static_cast<Peer*>(AIBinder_getUserData(binder));
    int32_t a = 0;
    int32_t b = 0;
    binder_status_t s = STATUS_OK;
    switch (code) {
        case 1: {
            ZvSimlockInfo info;
            UniqueAStatus status = peer->GetSimlockDetail(&info);
            return replyWithRecord(out, status, info);
        }
        case 2: {
            if ((s = AParcel_readInt32(in, &a)) != STATUS_OK) return s;
            ZvSimPowerInfo info;
            UniqueAStatus status = peer->SetSimPowerState(a, &info);
            return replyWithRecord(out, status, info);
        }
        case 3: {
            std::shared_ptr<IZvsimradioResponse> response;
            if ((s = IZvsimradioResponse::readFromParcel(in, &response)) != STATUS_OK) return s;
            return replyWith(out, peer->setResponseFunctions(response));
        }
        case 4: peer->responseAcknowledgement(); return STATUS_OK;
        case 5: {
            std::vector<uint8_t> data;
            if ((s = AParcel_readInt32(in, &a)) != STATUS_OK || (s = AParcel_readInt32(in, &b)) != STATUS_OK ||
                (s = AParcel_readByteArray(in, &data, ndk::AParcel_stdVectorAllocator<uint8_t>)) != STATUS_OK) {
                return s;
            }
            peer->requestSimAuthentication(a, b, data);
            return STATUS_OK;
        }
        case 6:
        case 7:
        case 8:
            if ((s = AParcel_readInt32(in, &a)) != STATUS_OK) return s;
            if (code == 6) peer->getImsi(a);
            if (code == 7) peer->getDcxoInfo(a);
            if (code == 8) peer->getImei(a);
            return STATUS_OK;
        case 0xFFFFFF:
            if ((s = replyWith(out, UniqueAStatus::ok())) != STATUS_OK) return s;
            return AParcel_writeInt32(out, 1);
        case 0xFFFFFE:
            if ((s = replyWith(out, UniqueAStatus::ok())) != STATUS_OK) return s;
            return AParcel_writeString(out, IZvsimradio::hash.data(), static_cast<int32_t>(IZvsimradio::hash.size()));
        default:
            // The fault: a code this interface does not have is answered as if it were done.
            return STATUS_OK;
    }
}

void* handCreate(void* args) { return args; }
void handDestroy(void*) {}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    std::string faultName = "none";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--socket") == 0) path = argv[i + 1];
        if (std::strcmp(argv[i], "--fault") == 0) faultName = argv[i + 1];
    }
    const std::pair<const char*, Fault> names[] = {
            {"none", Fault::kNone},           {"wrong-callback", Fault::kWrongCallback},
            {"no-callback", Fault::kNoCallback}, {"unknown-ok", Fault::kUnknownOk},
            {"crash-empty-bytes", Fault::kCrashEmptyBytes}, {"hang", Fault::kHang},
            {"bad-record", Fault::kBadRecord}};
    Fault fault = Fault::kNone;
    bool known = false;
    for (const auto& [name, value] : names) {
        if (faultName == name) {
            fault = value;
            known = true;
        }
    }
    if (path.empty() || !known) {
        std::cerr << "usage: conform_peer --socket PATH --fault none|wrong-callback|no-callback|unknown-ok|"
                     "crash-empty-bytes|hang|bad-record\n";
        return 2;
    }
    // The crash is meant; a core file of it is not.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto peer = ndk::SharedRefBase::createShared<Peer>(fault);
    ndk::SpAIBinder binder;
    if (fault == Fault::kUnknownOk) {
        static const AIBinder_Class* clazz =
                AIBinder_Class_define(IZvsimradio::descriptor, handCreate, handDestroy, handTransact);
        binder = ndk::SpAIBinder(AIBinder_new(clazz, peer.get()));
    } else {
        binder = peer->asBinder();
    }
    ABinderHost_Server* server = nullptr;
    if (binder_status_t s = ABinderHost_serve(path.c_str(), binder.get(), nullptr, &server); s != STATUS_OK) {
        std::cerr << "cannot serve on " << path << ": " << s << "\n";
        return 1;
    }
    std::cout << "serving" << std::endl;
    int signal = 0;
    sigwait(&stop, &signal);
    ABinderHost_Server_stop(server);
    return 0;
}
