// The client's callback object: keeps every callback the service makes, in arrival order,
// until the client takes them, or only counts them.
#pragma once

#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/RadioResponseInfo.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "client/operations.h"

namespace zvsr::client {

struct ReceivedCallback {
    // The callback's row in the operations table.
    const Operation* op = nullptr;
    aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo info;
    // The payload, in the table's JSON form (bytes as hex).
    nlohmann::json result;
    std::chrono::steady_clock::time_point arrived;
};

// Callbacks may arrive on several binder threads at once; each is stored under one lock.
class ResponseCollector : public aidl::vendor::zorva::hardware::zvsimradio::BnZvsimradioResponse {
public:
    using RadioResponseInfo = aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo;

    // Each callback sleeps `delay` before it stores what it got and returns (a testing aid;
    // zero normally). With `keep` false callbacks are only counted (for long benchmarks).
    explicit ResponseCollector(std::chrono::milliseconds delay = std::chrono::milliseconds(0), bool keep = true);

    // Waits until no callback is running or the timeout passes; true if none is. A client
    // that leaves while a callback still runs makes the service count that answer as lost.
    bool waitIdle(std::chrono::milliseconds timeout);

    // Waits until at least `count` callbacks are held or the timeout passes; true if they are.
    bool waitFor(size_t count, std::chrono::milliseconds timeout);
    // Waits until at least `count` callbacks have arrived since the object was made, held or
    // not; true if they have.
    bool waitForArrivals(uint64_t count, std::chrono::milliseconds timeout);
    uint64_t arrivals();
    size_t size();
    // A copy of the callback at `index` (oldest first); index < size().
    ReceivedCallback at(size_t index);
    // Hands over what is held, oldest first, and forgets it.
    std::vector<ReceivedCallback> take();

    // ---- IZvsimradioResponse ----
    ndk::UniqueAStatus requestSimAuthenticationResponse(const RadioResponseInfo& info,
                                                        const std::vector<uint8_t>& result) override;
    ndk::UniqueAStatus getImsiResponse(const RadioResponseInfo& info, const std::string& result) override;
    ndk::UniqueAStatus getDcxoInfoResponse(const RadioResponseInfo& info, int32_t result) override;
    ndk::UniqueAStatus getImeiResponse(const RadioResponseInfo& info, const std::string& result) override;

private:
    ndk::UniqueAStatus keep(const char* callback, const RadioResponseInfo& info, nlohmann::json result);

    const std::chrono::milliseconds delay_;
    const bool keep_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<ReceivedCallback> received_;
    uint64_t arrivals_ = 0;
    int running_ = 0;
};

}  // namespace zvsr::client
