// What the interface tests stand on: a scripted far side that records requests and answers with
// chosen bytes, recording implementations of both interfaces, and the two ways a binder reaches
// a proxy (directly in this process, or across a socketpair session of the host runtime).
// Expected bytes are built by hand with support/wire_bytes.h, independent of the runtime's own
// encodings.
#pragma once

#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradioResponse.h>
#include <ndk/binder_auto_utils.h>
#include <ndk/binder_platform.h>

#include <gtest/gtest.h>

#include "support/wire_bytes.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace zvsr_test {

using zvsr_support::Bytes;

// The bytes of `parcel` from `start` to its end; nullopt when the runtime refuses to copy
// them (a range with binder objects) or the parcel is null (empty bytes then).
std::optional<Bytes> marshalFrom(const AParcel* parcel, int32_t start);
Bytes dataOf(const AParcel* parcel);

// What the runtime's reads return on a parcel that ends too early.
binder_status_t shortReadStatus();

// How a test reaches a binder of this process.
enum class Transport {
    kLocal,       // the binder itself
    kSocketpair,  // the remote binder at the far end of an in-process socketpair session
};
const char* transportName(Transport transport);
// Parameters of a table run over both transports, and the name of each case,
// "<row name>_<transport>": INSTANTIATE_TEST_SUITE_P(Rows, Suite, overBothTransports(rows()),
// RowOnTransportName()).
template <class Rows>
auto overBothTransports(const Rows& rows) {
    return testing::Combine(testing::Values(Transport::kLocal, Transport::kSocketpair),
                            testing::ValuesIn(rows));
}
struct RowOnTransportName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return std::string(std::get<1>(info.param).name) + "_" +
               transportName(std::get<0>(info.param));
    }
};
// Every row of `rows` paired with each transport, for tables that loop instead of being
// parameterised.
template <class Row, size_t N>
std::vector<std::pair<Transport, Row>> everyTransportWith(const Row (&rows)[N]) {
    std::vector<std::pair<Transport, Row>> all;
    for (Transport transport : {Transport::kLocal, Transport::kSocketpair}) {
        for (const Row& row : rows) {
            all.emplace_back(transport, row);
        }
    }
    return all;
}

// The binder through which `local` is reached over `transport`; empty when the session fails.
// A remote binder is not yet associated with any class.
ndk::SpAIBinder reach(Transport transport, const ndk::SpAIBinder& local);

// A proxy of interface I around `local` as reached over `transport`: made directly for a local
// binder (fromBinder would give the local object), through fromBinder for a remote one.
template <class I, class Proxy>
std::shared_ptr<Proxy> proxyOver(Transport transport, const ndk::SpAIBinder& local) {
    if (transport == Transport::kLocal) {
        return ndk::SharedRefBase::createShared<Proxy>(local);
    }
    std::shared_ptr<I> remote = I::fromBinder(reach(transport, local));
    if (remote == nullptr || !remote->isRemote()) {
        return nullptr;
    }
    return std::static_pointer_cast<Proxy>(remote);
}

// Empties both default-implementation registries, atomically as the proxies read them.
void clearDefaultImpls();

// A far side of the tests' own class, defined with a given descriptor: records every incoming
// transaction and answers each with the reply set last. Never answers from the library.
class ScriptedPeer {
public:
    struct Reply {
        binder_status_t transactStatus = STATUS_OK;  // what onTransact returns
        std::optional<binder_status_t> header;       // a status header to write first
        Bytes raw;                                   // bytes to append after it
    };
    struct Transaction {
        transaction_code_t code = 0;
        // The request after the interface token; nullopt when it held a binder object.
        std::optional<Bytes> request;
        // For a request that could not be copied: whether the binder it starts with is null.
        std::optional<bool> firstBinderNull;
    };

    explicit ScriptedPeer(const char* descriptor);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    const ndk::SpAIBinder& binder() const { return binder_; }
    void replyWith(Reply reply);
    // Makes onTransact wait until open() (or two seconds) before recording and answering.
    void close();
    void open();

    size_t count() const;
    // Transactions that have reached onTransact, held ones included.
    size_t arrivals() const;
    bool waitForArrivals(size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    std::vector<Transaction> transactions() const;
    // Waits up to `timeout` for at least `n` transactions.
    bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    static binder_status_t onTransact(AIBinder* binder, transaction_code_t code,
                                      const AParcel* in, AParcel* out);
    binder_status_t handle(transaction_code_t code, const AParcel* in, AParcel* out);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Reply reply_;
    bool closed_ = false;
    size_t arrivals_ = 0;
    std::vector<Transaction> transactions_;
    ndk::SpAIBinder binder_;
};

// Call log shared by the recording implementations: one line per call, arguments included.
class CallLog {
public:
    void add(std::string line);
    std::vector<std::string> lines() const;
    bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// An IZvsimradio service that logs each call and answers with `status`; two-way operations
// fill their records with `simlock` and `power` first, whatever the status.
class RecordingService : public aidl::vendor::zorva::hardware::zvsimradio::BnZvsimradio {
public:
    using ZvSimlockInfo = aidl::vendor::zorva::hardware::zvsimradio::ZvSimlockInfo;
    using ZvSimPowerInfo = aidl::vendor::zorva::hardware::zvsimradio::ZvSimPowerInfo;
    using IZvsimradioResponse = aidl::vendor::zorva::hardware::zvsimradio::IZvsimradioResponse;

    binder_status_t status = STATUS_OK;
    ZvSimlockInfo simlock;
    ZvSimPowerInfo power;
    CallLog log;
    std::shared_ptr<IZvsimradioResponse> response;  // the last one set

    ndk::UniqueAStatus GetSimlockDetail(ZvSimlockInfo* info) override;
    ndk::UniqueAStatus SetSimPowerState(int32_t state, ZvSimPowerInfo* info) override;
    ndk::UniqueAStatus setResponseFunctions(
            const std::shared_ptr<IZvsimradioResponse>& response) override;
    ndk::UniqueAStatus responseAcknowledgement() override;
    ndk::UniqueAStatus requestSimAuthentication(int32_t param1, int32_t param2,
                                                const std::vector<uint8_t>& data) override;
    ndk::UniqueAStatus getImsi(int32_t param) override;
    ndk::UniqueAStatus getDcxoInfo(int32_t param) override;
    ndk::UniqueAStatus getImei(int32_t param) override;

private:
    ndk::UniqueAStatus answer() const;
    std::mutex responseMutex_;
};

// A callback object that logs each callback with its RadioResponseInfo and payload and
// answers with `status`.
class RecordingCallback : public aidl::vendor::zorva::hardware::zvsimradio::BnZvsimradioResponse {
public:
    using RadioResponseInfo = aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo;

    binder_status_t status = STATUS_OK;
    CallLog log;

    ndk::UniqueAStatus requestSimAuthenticationResponse(
            const RadioResponseInfo& info, const std::vector<uint8_t>& result) override;
    ndk::UniqueAStatus getImsiResponse(const RadioResponseInfo& info,
                                       const std::string& result) override;
    ndk::UniqueAStatus getDcxoInfoResponse(const RadioResponseInfo& info,
                                           int32_t result) override;
    ndk::UniqueAStatus getImeiResponse(const RadioResponseInfo& info,
                                       const std::string& result) override;
};

// "{1,2,3}" for a RadioResponseInfo, "[01 ff]" for bytes: the notation of the call logs.
std::string describe(const aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo& info);
std::string describe(const std::vector<uint8_t>& bytes);

}  // namespace zvsr_test
