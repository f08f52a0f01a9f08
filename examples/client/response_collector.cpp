#include "client/response_collector.h"

#include <thread>
#include <utility>

namespace zvsr::client {

const char* callbackCommand(CallbackKind kind) {
    switch (kind) {
        case CallbackKind::kAuthentication: return "auth";
        case CallbackKind::kImsi: return "imsi";
        case CallbackKind::kDcxo: return "dcxo";
        case CallbackKind::kImei: return "imei";
    }
    return "?";
}

ResponseCollector::ResponseCollector(std::chrono::milliseconds delay) : delay_(delay) {}

bool ResponseCollector::waitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

size_t ResponseCollector::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
}

ReceivedCallback ResponseCollector::at(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.at(index);
}

std::vector<ReceivedCallback> ResponseCollector::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ReceivedCallback> out;
    out.swap(received_);
    return out;
}

bool ResponseCollector::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

ndk::UniqueAStatus ResponseCollector::keep(ReceivedCallback callback) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++running_;
    }
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(std::move(callback));
        --running_;
    }
    arrived_.notify_all();
    return ndk::UniqueAStatus::ok();
}

ndk::UniqueAStatus ResponseCollector::requestSimAuthenticationResponse(
        const RadioResponseInfo& info, const std::vector<uint8_t>& result) {
    return keep({CallbackKind::kAuthentication, info, result, {}, 0});
}

ndk::UniqueAStatus ResponseCollector::getImsiResponse(const RadioResponseInfo& info,
                                                      const std::string& result) {
    return keep({CallbackKind::kImsi, info, {}, result, 0});
}

ndk::UniqueAStatus ResponseCollector::getDcxoInfoResponse(const RadioResponseInfo& info,
                                                          int32_t result) {
    return keep({CallbackKind::kDcxo, info, {}, {}, result});
}

ndk::UniqueAStatus ResponseCollector::getImeiResponse(const RadioResponseInfo& info,
                                                      const std::string& result) {
    return keep({CallbackKind::kImei, info, {}, result, 0});
}

}  // namespace zvsr::client
