#include "client/response_collector.h"

#include <thread>
#include <utility>

#include "common/text.h"

namespace zvsr::client {

ResponseCollector::ResponseCollector(std::chrono::milliseconds delay, bool keep) : delay_(delay), keep_(keep) {}

bool ResponseCollector::waitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

bool ResponseCollector::waitForArrivals(uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return arrivals_ >= count; });
}

uint64_t ResponseCollector::arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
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

ndk::UniqueAStatus ResponseCollector::keep(const char* callback, const RadioResponseInfo& info,
                                           nlohmann::json result) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++running_;
    }
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (keep_) {
            received_.push_back({findCallback(callback), info, std::move(result), std::chrono::steady_clock::now()});
        }
        ++arrivals_;
        --running_;
    }
    arrived_.notify_all();
    return ndk::UniqueAStatus::ok();
}

ndk::UniqueAStatus ResponseCollector::requestSimAuthenticationResponse(const RadioResponseInfo& info,
                                                                       const std::vector<uint8_t>& result) {
    return keep("requestSimAuthenticationResponse", info, toHex(result));
}

ndk::UniqueAStatus ResponseCollector::getImsiResponse(const RadioResponseInfo& info, const std::string& result) {
    return keep("getImsiResponse", info, result);
}

ndk::UniqueAStatus ResponseCollector::getDcxoInfoResponse(const RadioResponseInfo& info, int32_t result) {
    return keep("getDcxoInfoResponse", info, result);
}

ndk::UniqueAStatus ResponseCollector::getImeiResponse(const RadioResponseInfo& info, const std::string& result) {
    return keep("getImeiResponse", info, result);
}

}  // namespace zvsr::client
