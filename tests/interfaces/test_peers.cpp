#include "test_peers.h"

#include <binder_host/binder_host.h>

#include <cstdio>
#include <map>
#include <memory>
#include <utility>

namespace zvsr_test {

using aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo;

namespace {

AIBinder_Class* peerClass(const char* descriptor,
                          AIBinder_Class_onTransact onTransact) {
    static std::mutex mutex;
    static std::map<std::string, AIBinder_Class*> classes;
    std::lock_guard<std::mutex> lock(mutex);
    AIBinder_Class*& clazz = classes[descriptor];
    if (clazz == nullptr) {
        clazz = AIBinder_Class_define(
                descriptor, [](void* args) { return args; }, [](void*) {}, onTransact);
    }
    return clazz;
}

}  // namespace

// ---- Parcels ----------------------------------------------------------------------------------

std::optional<Bytes> marshalFrom(const AParcel* parcel, int32_t start) {
    if (parcel == nullptr) {
        return Bytes();
    }
    int32_t size = AParcel_getDataSize(parcel);
    if (start >= size) {
        return Bytes();
    }
    Bytes bytes(static_cast<size_t>(size - start));
    if (AParcel_marshal(parcel, bytes.data(), static_cast<size_t>(start), bytes.size()) !=
        STATUS_OK) {
        return std::nullopt;
    }
    return bytes;
}

Bytes dataOf(const AParcel* parcel) { return marshalFrom(parcel, 0).value_or(Bytes()); }

binder_status_t shortReadStatus() {
    ndk::UniqueAParcel empty(AParcel_create());
    int32_t value = 0;
    return AParcel_readInt32(empty.get(), &value);
}

// ---- Transports -------------------------------------------------------------------------------

const char* transportName(Transport transport) {
    return transport == Transport::kLocal ? "Local" : "Socketpair";
}

ndk::SpAIBinder reach(Transport transport, const ndk::SpAIBinder& local) {
    if (transport == Transport::kLocal) {
        return local;
    }
    ndk::SpAIBinder remote;
    if (ABinderHost_socketpair(local.get(), remote.getR()) != STATUS_OK) {
        return ndk::SpAIBinder();
    }
    return remote;
}

// ---- Registries -------------------------------------------------------------------------------

void clearDefaultImpls() {
    using aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio;
    using aidl::vendor::zorva::hardware::zvsimradio::IZvsimradioResponse;
    std::atomic_store(&IZvsimradio::default_impl, std::shared_ptr<IZvsimradio>());
    std::atomic_store(&IZvsimradioResponse::default_impl, std::shared_ptr<IZvsimradioResponse>());
}

// ---- ScriptedPeer -----------------------------------------------------------------------------

ScriptedPeer::ScriptedPeer(const char* descriptor)
    : binder_(AIBinder_new(peerClass(descriptor, &ScriptedPeer::onTransact), this)) {}

ScriptedPeer::~ScriptedPeer() { open(); }

void ScriptedPeer::replyWith(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
}

void ScriptedPeer::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

void ScriptedPeer::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    changed_.notify_all();
}

size_t ScriptedPeer::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transactions_.size();
}

size_t ScriptedPeer::arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
}

bool ScriptedPeer::waitForArrivals(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return arrivals_ >= n; });
}

std::vector<ScriptedPeer::Transaction> ScriptedPeer::transactions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transactions_;
}

bool ScriptedPeer::waitFor(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return transactions_.size() >= n; });
}

binder_status_t ScriptedPeer::onTransact(AIBinder* binder, transaction_code_t code,
                                         const AParcel* in, AParcel* out) {
    return static_cast<ScriptedPeer*>(AIBinder_getUserData(binder))->handle(code, in, out);
}

binder_status_t ScriptedPeer::handle(transaction_code_t code, const AParcel* in, AParcel* out) {
    Transaction transaction;
    transaction.code = code;
    int32_t start = AParcel_getDataPosition(in);
    transaction.request = marshalFrom(in, start);
    if (!transaction.request) {
        ndk::SpAIBinder first;
        if (AParcel_readStrongBinder(in, first.getR()) == STATUS_OK) {
            transaction.firstBinderNull = first.get() == nullptr;
        }
    }

    std::unique_lock<std::mutex> lock(mutex_);
    ++arrivals_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return !closed_; });
    Reply reply = reply_;
    transactions_.push_back(std::move(transaction));
    changed_.notify_all();
    lock.unlock();

    if (reply.header) {
        ndk::UniqueAStatus status(AStatus_fromStatus(*reply.header));
        AParcel_writeStatusHeader(out, status.get());
    }
    if (!reply.raw.empty()) {
        AParcel_unmarshal(out, reply.raw.data(), reply.raw.size());
    }
    return reply.transactStatus;
}

// ---- CallLog ----------------------------------------------------------------------------------

void CallLog::add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
}

std::vector<std::string> CallLog::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool CallLog::waitFor(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
}

std::string describe(const RadioResponseInfo& info) {
    return "{" + std::to_string(info.value1) + "," + std::to_string(info.value2) + "," +
           std::to_string(info.value3) + "}";
}

std::string describe(const std::vector<uint8_t>& bytes) {
    std::string text = "[";
    char byte[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(byte, sizeof(byte), i == 0 ? "%02x" : " %02x", bytes[i]);
        text += byte;
    }
    return text + "]";
}

// ---- RecordingService -------------------------------------------------------------------------

ndk::UniqueAStatus RecordingService::answer() const { return ndk::UniqueAStatus::fromStatus(status); }

ndk::UniqueAStatus RecordingService::GetSimlockDetail(ZvSimlockInfo* info) {
    log.add("GetSimlockDetail()");
    *info = simlock;
    return answer();
}

ndk::UniqueAStatus RecordingService::SetSimPowerState(int32_t state, ZvSimPowerInfo* info) {
    log.add("SetSimPowerState(" + std::to_string(state) + ")");
    *info = power;
    return answer();
}

ndk::UniqueAStatus RecordingService::setResponseFunctions(
        const std::shared_ptr<IZvsimradioResponse>& callback) {
    log.add(std::string("setResponseFunctions(") + (callback ? "object" : "null") + ")");
    std::lock_guard<std::mutex> lock(responseMutex_);
    response = callback;
    return answer();
}

ndk::UniqueAStatus RecordingService::responseAcknowledgement() {
    log.add("responseAcknowledgement()");
    return answer();
}

ndk::UniqueAStatus RecordingService::requestSimAuthentication(int32_t param1, int32_t param2,
                                                              const std::vector<uint8_t>& data) {
    log.add("requestSimAuthentication(" + std::to_string(param1) + "," + std::to_string(param2) +
            "," + describe(data) + ")");
    return answer();
}

ndk::UniqueAStatus RecordingService::getImsi(int32_t param) {
    log.add("getImsi(" + std::to_string(param) + ")");
    return answer();
}

ndk::UniqueAStatus RecordingService::getDcxoInfo(int32_t param) {
    log.add("getDcxoInfo(" + std::to_string(param) + ")");
    return answer();
}

ndk::UniqueAStatus RecordingService::getImei(int32_t param) {
    log.add("getImei(" + std::to_string(param) + ")");
    return answer();
}

// ---- RecordingCallback ------------------------------------------------------------------------

ndk::UniqueAStatus RecordingCallback::requestSimAuthenticationResponse(
        const RadioResponseInfo& info, const std::vector<uint8_t>& result) {
    log.add("requestSimAuthenticationResponse(" + describe(info) + "," + describe(result) + ")");
    return ndk::UniqueAStatus::fromStatus(status);
}

ndk::UniqueAStatus RecordingCallback::getImsiResponse(const RadioResponseInfo& info,
                                                      const std::string& result) {
    log.add("getImsiResponse(" + describe(info) + ",\"" + result + "\")");
    return ndk::UniqueAStatus::fromStatus(status);
}

ndk::UniqueAStatus RecordingCallback::getDcxoInfoResponse(const RadioResponseInfo& info,
                                                          int32_t result) {
    log.add("getDcxoInfoResponse(" + describe(info) + "," + std::to_string(result) + ")");
    return ndk::UniqueAStatus::fromStatus(status);
}

ndk::UniqueAStatus RecordingCallback::getImeiResponse(const RadioResponseInfo& info,
                                                      const std::string& result) {
    log.add("getImeiResponse(" + describe(info) + ",\"" + result + "\")");
    return ndk::UniqueAStatus::fromStatus(status);
}

}  // namespace zvsr_test
