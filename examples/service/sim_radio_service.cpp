#include "service/sim_radio_service.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/response_info.h"
#include "common/status_names.h"
#include "common/text.h"

namespace zvsr::service {

using aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo;

namespace {

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

SimRadioService::SimRadioService(ServiceSettings settings, Logger* log)
    : log_(log != nullptr ? *log : Logger::discard()),
      settings_(std::make_shared<const ServiceSettings>(std::move(settings))) {}

SimRadioService::~SimRadioService() {
    // The death links' callables point at this object: withdraw them whatever the caller did.
    shutdown();
}

void SimRadioService::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shutDown_ = true;
        while (!clients_.empty()) forgetLocked(clients_.begin(), ForgetReason::kShutdown);
    }
    reap();
}

std::shared_ptr<const ServiceSettings> SimRadioService::settings() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return settings_;
}

void SimRadioService::setSettings(ServiceSettings settings) {
    auto next = std::make_shared<const ServiceSettings>(std::move(settings));
    std::lock_guard<std::mutex> lock(settingsMutex_);
    settings_ = std::move(next);
}

SimRadioService::ClientKey SimRadioService::callingClient() {
    return ClientKey{ABinderHost_getCallingUid(), ABinderHost_getCallingPid()};
}

std::string SimRadioService::clientName(const ClientKey& key) {
    return "client uid=" + std::to_string(key.uid) + " pid=" + std::to_string(key.pid);
}

const char* SimRadioService::answerName(Answer::Kind kind) {
    switch (kind) {
        case Answer::Kind::kAuthentication: return "requestSimAuthenticationResponse";
        case Answer::Kind::kImsi: return "getImsiResponse";
        case Answer::Kind::kDcxo: return "getDcxoInfoResponse";
        case Answer::Kind::kImei: return "getImeiResponse";
    }
    return "?";
}

// ---- two-way requests ----

ndk::UniqueAStatus SimRadioService::GetSimlockDetail(ZvSimlockInfo* info) {
    if (info == nullptr) return ndk::UniqueAStatus::fromStatus(STATUS_BAD_VALUE);
    traceRequest([] { return std::string("GetSimlockDetail"); });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.simlockRequests;
    }
    const std::shared_ptr<const ServiceSettings> s = settings();
    info->value = s->simlockValue;
    info->text = s->simlockText;
    return ndk::UniqueAStatus::ok();
}

ndk::UniqueAStatus SimRadioService::SetSimPowerState(int32_t state, ZvSimPowerInfo* info) {
    if (info == nullptr) return ndk::UniqueAStatus::fromStatus(STATUS_BAD_VALUE);
    traceRequest([state] { return "SetSimPowerState(" + std::to_string(state) + ")"; });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.powerRequests;
        lastRequestedPower_ = state;
    }
    info->value = settings()->powerReport.value_or(state);
    return ndk::UniqueAStatus::ok();
}

ndk::UniqueAStatus SimRadioService::setResponseFunctions(
        const std::shared_ptr<IZvsimradioResponse>& response) {
    reap();
    const ClientKey key = callingClient();
    if (!response) {
        std::optional<size_t> waiting;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counters_.callbacksCleared;
            auto it = clients_.find(key);
            if (it != clients_.end()) {
                waiting = it->second->pending.size();
                forgetLocked(it, ForgetReason::kCleared);
            }
        }
        std::string cleared = clientName(key) + " cleared its callback";
        if (!waiting) {
            cleared += "; it had none";
        } else if (*waiting > 0) {
            cleared += "; " + std::to_string(*waiting) + " answers waiting for it are not delivered";
        }
        log_.info("callback-cleared", cleared);
        reap();
        return ndk::UniqueAStatus::ok();
    }

    std::shared_ptr<DeathWatch> watch;
    binder_host::ScopedDeathLink link;
    uint32_t timeoutMs = 0;
    if (response->isRemote()) {
        watch = std::make_shared<DeathWatch>(DeathWatch{key});
        ndk::SpAIBinder binder = response->asBinder();
        // A client whose callback never returns would hold a binder thread for ever.
        timeoutMs = settings()->callbackTimeoutMs;
        if (binder_status_t status = ABinderHost_setBinderCallTimeout(binder.get(), timeoutMs); status != STATUS_OK) {
            log_.warning("callback-refused", clientName(key) + ": its callback is refused, it cannot be given a "
                                                               "deadline: " + describeStatus(status));
            return ndk::UniqueAStatus::fromStatus(status);
        }
        const binder_status_t status = binder_host::ScopedDeathLink::link(
                binder.get(), [this, watch] { handleDeath(*watch); }, &link);
        if (status != STATUS_OK) {
            // Without a link a dead client's callback would linger: refuse it.
            log_.warning("callback-refused", clientName(key) + ": its callback is refused, it cannot be watched: " +
                                                     describeStatus(status));
            return ndk::UniqueAStatus::fromStatus(status);
        }
    }

    const char* outcome = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shutDown_) {
            retired_.push_back({response, std::move(link)});
        } else {
            ++counters_.callbacksSet;
            recentlyDead_.erase(std::remove_if(recentlyDead_.begin(), recentlyDead_.end(),
                                               [&key](const ClientKey& k) { return k == key; }),
                                recentlyDead_.end());
            std::shared_ptr<Client>& client = clients_[key];
            if (!client) {
                client = std::make_shared<Client>();
                client->key = key;
            }
            outcome = client->callback ? " replaced its callback" : " set its callback";
            if (client->callback) {
                retired_.push_back({std::move(client->callback), std::move(client->link)});
            }
            client->callback = response;
            client->callbackTimeoutMs = timeoutMs;
            client->watch = watch;
            client->link = std::move(link);
            // The client may have died between the link and now; its notice found nothing.
            if (watch != nullptr && watch->fired) {
                forgetLocked(clients_.find(key), ForgetReason::kDied);
                outcome = " set its callback and died";
            }
        }
    }
    if (outcome != nullptr) log_.info("callback-set", clientName(key) + outcome);
    reap();
    return ndk::UniqueAStatus::ok();
}

// ---- oneway requests ----

ndk::UniqueAStatus SimRadioService::responseAcknowledgement() {
    traceRequest([] { return std::string("responseAcknowledgement"); });
    const ClientKey key = callingClient();
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.acknowledgements;
    auto it = clients_.find(key);
    if (it != clients_.end()) ++it->second->acknowledgements;
    return ndk::UniqueAStatus::ok();
}

ndk::UniqueAStatus SimRadioService::requestSimAuthentication(int32_t param1, int32_t param2,
                                                             const std::vector<uint8_t>& data) {
    traceRequest([&] {
        return "requestSimAuthentication(" + std::to_string(param1) + ", " + std::to_string(param2) + ", " +
               std::to_string(data.size()) + " bytes)";
    });
    Answer a{Answer::Kind::kAuthentication, {}, {}, {}, 0};
    a.info = makeResponseInfo(0, param1, data.empty() ? kErrorInvalidArgument : kErrorNone);
    if (!data.empty()) a.bytes = authAnswer(*settings(), data);
    answer(std::move(a));
    return ndk::UniqueAStatus::ok();
}

ndk::UniqueAStatus SimRadioService::getImsi(int32_t param) {
    traceRequest([param] { return "getImsi(" + std::to_string(param) + ")"; });
    const std::shared_ptr<const ServiceSettings> s = settings();
    Answer a{Answer::Kind::kImsi, {}, {}, {}, 0};
    auto slot = s->slots.find(param);
    const bool known = slot != s->slots.end() && !slot->second.imsi.empty();
    a.info = makeResponseInfo(0, param, known ? kErrorNone : kErrorNoSuchSlot);
    if (known) a.text = slot->second.imsi;
    answer(std::move(a));
    return ndk::UniqueAStatus::ok();
}

ndk::UniqueAStatus SimRadioService::getDcxoInfo(int32_t param) {
    traceRequest([param] { return "getDcxoInfo(" + std::to_string(param) + ")"; });
    Answer a{Answer::Kind::kDcxo, {}, {}, {}, settings()->dcxo};
    a.info = makeResponseInfo(0, param, kErrorNone);
    answer(std::move(a));
    return ndk::UniqueAStatus::ok();
}

ndk::UniqueAStatus SimRadioService::getImei(int32_t param) {
    traceRequest([param] { return "getImei(" + std::to_string(param) + ")"; });
    const std::shared_ptr<const ServiceSettings> s = settings();
    Answer a{Answer::Kind::kImei, {}, {}, {}, 0};
    auto slot = s->slots.find(param);
    const bool known = slot != s->slots.end() && !slot->second.imei.empty();
    a.info = makeResponseInfo(0, param, known ? kErrorNone : kErrorNoSuchSlot);
    if (known) a.text = slot->second.imei;
    answer(std::move(a));
    return ndk::UniqueAStatus::ok();
}

// ---- delivery ----

void SimRadioService::answer(Answer prepared) {
    const ClientKey key = callingClient();
    std::unique_lock<std::mutex> lock(mutex_);
    ++counters_.answerRequests;
    auto it = clients_.find(key);
    if (it == clients_.end()) {
        const bool died = diedRecentlyLocked(key);
        ++(died ? counters_.clientDied : counters_.noCallback);
        lock.unlock();
        if (died) {
            log_.info("undelivered", clientName(key) + " has died; its " + answerName(prepared.kind) +
                                             " is not delivered");
        } else {
            log_.warning("undelivered", clientName(key) + " set no callback; its " + answerName(prepared.kind) +
                                                " is not delivered");
        }
        return;
    }
    std::shared_ptr<Client> client = it->second;
    ++client->answerRequests;
    // The serial is taken even for an answer that cannot be queued, so the client sees a gap.
    prepared.info.value1 = client->nextSerial;
    client->nextSerial = client->nextSerial == INT32_MAX ? 1 : client->nextSerial + 1;
    if (client->pending.size() >= kMaxPendingAnswers) {
        ++counters_.queueFull;
        ++client->failed;
        lock.unlock();
        log_.warning("undelivered", clientName(key) + " has " + std::to_string(kMaxPendingAnswers) +
                                            " answers waiting; its " + answerName(prepared.kind) + " serial " +
                                            std::to_string(prepared.info.value1) + " is dropped");
        return;
    }
    client->pending.push_back(std::move(prepared));
    if (client->delivering || client->waitingForSlot) return;
    if (deliveringThreads_ >= deliverySlots()) {
        client->waitingForSlot = true;
        waitingForSlot_.push_back(client);
        return;
    }
    ++deliveringThreads_;
    client->delivering = true;
    deliverQueued(client, lock);
    client->delivering = false;
    // Clients that waited for a delivering thread are served by this one.
    while (!waitingForSlot_.empty()) {
        std::shared_ptr<Client> next = std::move(waitingForSlot_.front());
        waitingForSlot_.pop_front();
        next->waitingForSlot = false;
        if (next->delivering) continue;
        next->delivering = true;
        deliverQueued(next, lock);
        next->delivering = false;
    }
    --deliveringThreads_;
    lock.unlock();
    reap();
}

uint32_t SimRadioService::deliverySlots() const {
    const uint32_t threads = settings()->threads;
    return threads > 1 ? threads - 1 : 1;
}

void SimRadioService::deliverQueued(const std::shared_ptr<Client>& client,
                                    std::unique_lock<std::mutex>& lock) {
    while (!client->gone && !client->pending.empty()) {
        Answer next = std::move(client->pending.front());
        client->pending.pop_front();
        std::shared_ptr<IZvsimradioResponse> callback = client->callback;
        lock.unlock();
        const binder_status_t status = call(*callback, next);
        callback.reset();
        lock.lock();
        if (status == STATUS_OK) {
            ++counters_.delivered;
            ++client->delivered;
        } else if (status == STATUS_DEAD_OBJECT) {
            ++counters_.clientDied;
            ++client->failed;
            auto it = clients_.find(client->key);
            // Either this call finds the death, or the death notice came first and told of it.
            const bool found = it != clients_.end() && it->second == client;
            const size_t waiting = found ? client->pending.size() : 0;
            if (found) forgetLocked(it, ForgetReason::kDied);
            lock.unlock();
            std::string lost = clientName(client->key) + (found ? " died while answered; its " : " has died; its ") +
                               answerName(next.kind) + " serial " + std::to_string(next.info.value1);
            lost += waiting == 0 ? " is not delivered"
                                 : " and the " + std::to_string(waiting) + " answers after it are not delivered";
            if (found) {
                log_.warning("client-died", lost);
            } else {
                log_.info("undelivered", lost);
            }
            lock.lock();
        } else if (status == STATUS_TIMED_OUT) {
            ++counters_.callbackTimedOut;
            ++client->timedOut;
            const uint32_t deadline = client->callbackTimeoutMs;
            lock.unlock();
            log_.warning("undelivered",
                         clientName(client->key) + ": its " + answerName(next.kind) + " serial " +
                                 std::to_string(next.info.value1) + " timed out" +
                                 (deadline > 0 ? " after " + std::to_string(deadline) + " ms" : std::string()) +
                                 "; whether it arrived is unknown, it is not sent again");
            lock.lock();
        } else {
            ++counters_.callbackFailed;
            counters_.lastCallbackError = status;
            ++client->failed;
            lock.unlock();
            log_.warning("undelivered", clientName(client->key) + ": its " + answerName(next.kind) + " serial " +
                                                std::to_string(next.info.value1) +
                                                " failed: " + describeStatus(status));
            lock.lock();
        }
    }
}

binder_status_t SimRadioService::call(IZvsimradioResponse& callback, const Answer& a) {
    ndk::UniqueAStatus status;
    switch (a.kind) {
        case Answer::Kind::kAuthentication:
            status = callback.requestSimAuthenticationResponse(a.info, a.bytes);
            break;
        case Answer::Kind::kImsi: status = callback.getImsiResponse(a.info, a.text); break;
        case Answer::Kind::kDcxo: status = callback.getDcxoInfoResponse(a.info, a.number); break;
        case Answer::Kind::kImei: status = callback.getImeiResponse(a.info, a.text); break;
    }
    return status.isOk() ? STATUS_OK : status.getStatus();
}

// ---- clients coming and going ----

void SimRadioService::handleDeath(DeathWatch& watch) {
    size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        watch.fired = true;
        auto it = clients_.find(watch.key);
        if (it == clients_.end() || it->second->watch.get() != &watch) return;
        waiting = it->second->pending.size();
        forgetLocked(it, ForgetReason::kDied);
    }
    if (waiting == 0) {
        log_.info("client-died", clientName(watch.key) + " died");
    } else {
        log_.warning("client-died", clientName(watch.key) + " died; " + std::to_string(waiting) +
                                            " answers waiting for it are not delivered");
    }
    trimIfIdle();
}

void SimRadioService::trimIfIdle() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!clients_.empty()) return;
    }
    // A sanitizer's allocator is not glibc's, whose trim would walk arenas the process does not
    // allocate from (it crashed so under AddressSanitizer).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    malloc_trim(0);
#endif
}

void SimRadioService::forgetLocked(std::map<ClientKey, std::shared_ptr<Client>>::iterator it,
                                   ForgetReason reason) {
    Client& client = *it->second;
    client.gone = true;
    const uint64_t waiting = client.pending.size();
    client.pending.clear();
    if (reason == ForgetReason::kDied) {
        counters_.clientDied += waiting;
        ++counters_.clientsDied;
        recentlyDead_.push_back(client.key);
        if (recentlyDead_.size() > kRecentlyDeadClients) recentlyDead_.pop_front();
    } else {
        counters_.noCallback += waiting;
    }
    retired_.push_back({std::move(client.callback), std::move(client.link)});
    client.watch.reset();
    clients_.erase(it);
}

void SimRadioService::reap() {
    std::vector<Retired> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(retired_);
    }
    if (batch.empty()) return;
    // Each link is withdrawn, waiting for a notice that is running, before its callable goes.
    batch.clear();
    trimIfIdle();
}

bool SimRadioService::diedRecentlyLocked(const ClientKey& key) const {
    return std::any_of(recentlyDead_.begin(), recentlyDead_.end(),
                       [&key](const ClientKey& k) { return k == key; });
}

// ---- reporting ----

ServiceCounters SimRadioService::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

size_t SimRadioService::clientCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.size();
}

std::vector<std::string> SimRadioService::dumpLines() const {
    std::vector<std::string> lines;
    lines.push_back("zvsimradio-service, interface version 1");
    lines.push_back("settings:");
    for (const std::string& line : describeSettings(*settings())) lines.push_back("  " + line);

    std::lock_guard<std::mutex> lock(mutex_);
    lines.push_back("state:");
    lines.push_back("  power last requested: " +
                    (lastRequestedPower_ ? std::to_string(*lastRequestedPower_) : std::string("none")));
    lines.push_back("clients: " + std::to_string(clients_.size()));
    for (const auto& [key, client] : clients_) {
        lines.push_back("  client uid=" + std::to_string(key.uid) + " pid=" + std::to_string(key.pid) +
                        " callback=" + (client->callback->isRemote() ? "remote" : "local") +
                        " next-serial=" + std::to_string(client->nextSerial) +
                        " requests=" + std::to_string(client->answerRequests) +
                        " delivered=" + std::to_string(client->delivered) +
                        " failed=" + std::to_string(client->failed) +
                        " timed-out=" + std::to_string(client->timedOut) +
                        " pending=" + std::to_string(client->pending.size()) +
                        " acks=" + std::to_string(client->acknowledgements));
    }
    const ServiceCounters& c = counters_;
    lines.push_back("counters:");
    lines.push_back("  simlock requests: " + std::to_string(c.simlockRequests));
    lines.push_back("  power requests: " + std::to_string(c.powerRequests));
    lines.push_back("  callbacks set: " + std::to_string(c.callbacksSet));
    lines.push_back("  callbacks cleared: " + std::to_string(c.callbacksCleared));
    lines.push_back("  acknowledgements: " + std::to_string(c.acknowledgements));
    lines.push_back("  answer requests: " + std::to_string(c.answerRequests));
    lines.push_back("  answers delivered: " + std::to_string(c.delivered));
    lines.push_back("  answers failed: " + std::to_string(c.callbackFailed) + " (last error: " +
                    (c.callbackFailed == 0 ? std::string("none") : describeStatus(c.lastCallbackError)) +
                    ")");
    lines.push_back("  answers timed out: " + std::to_string(c.callbackTimedOut) + " (outcome unknown, not sent again)");
    lines.push_back("  answers without a callback: " + std::to_string(c.noCallback));
    lines.push_back("  answers to a dead client: " + std::to_string(c.clientDied));
    lines.push_back("  answers over the queue limit: " + std::to_string(c.queueFull));
    lines.push_back("  clients died: " + std::to_string(c.clientsDied));
    return lines;
}

binder_status_t SimRadioService::dump(int fd, const char** /*args*/, uint32_t /*numArgs*/) {
    reap();
    std::string text;
    for (const std::string& line : dumpLines()) text += line + "\n";
    return writeAll(fd, text) ? STATUS_OK : STATUS_FAILED_TRANSACTION;
}

}  // namespace zvsr::service
