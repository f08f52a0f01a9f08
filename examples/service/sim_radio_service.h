// The SIM-radio service: answers the two-way requests from its settings and each oneway
// request by calling the requesting client's callback object.
//
// Clients are told apart by the calling uid and pid that the runtime reports for each
// transaction. A client's callback object is the one it last passed to setResponseFunctions;
// an empty one forgets the client. Answers to one client go out one at a time, in the order its
// requests arrived, numbered by serial (see common/response_info.h), on the binder thread that
// finds the client idle. At most all binder threads but one deliver answers at once (a client
// waits its turn beyond that, served by a thread that finishes), so clients that do not take
// their callbacks can never hold every thread: two-way requests are always answered. A request that cannot be answered (no callback, a failing callback, a dead client)
// is counted, never dropped silently, and the dump shows the counts. Each remote callback gets
// the settings' callback timeout as its deadline when the client passes it; an answer whose
// callback timed out is counted apart, as its outcome is unknown, and not sent again. The log
// tells of clients setting and clearing their callbacks, dying, and answers that could not be
// delivered.
//
// Threads: every operation may run on any binder thread, concurrently. A death notice may
// arrive on a runtime thread at any time; it only moves the dead client's state aside, and the
// owned handles are released later on an ordinary thread, so that no death link is withdrawn
// from inside its own notice.
#pragma once

#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>
#include <binder_host/binder_host.h>
#include <binder_host/death_link.h>

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/logger.h"
#include "service/settings.h"

namespace zvsr::service {

// The most answers that wait for one client; a client that sends faster than it takes its
// callbacks loses the excess (counted as queueFull) rather than the service its memory.
inline constexpr size_t kMaxPendingAnswers = 65536;
// How many dead clients are remembered to account for their late requests.
inline constexpr size_t kRecentlyDeadClients = 64;

// Where every request ended up, summed over all clients.
struct ServiceCounters {
    uint64_t simlockRequests = 0;
    uint64_t powerRequests = 0;
    uint64_t callbacksSet = 0;
    uint64_t callbacksCleared = 0;
    uint64_t acknowledgements = 0;
    // Oneway requests that want a callback.
    uint64_t answerRequests = 0;
    uint64_t delivered = 0;
    // The callback returned an error other than a dead peer or a timeout.
    uint64_t callbackFailed = 0;
    binder_status_t lastCallbackError = STATUS_OK;
    // The callback did not return within its deadline: whether the client got the answer is
    // unknown, and it is not sent again.
    uint64_t callbackTimedOut = 0;
    // No callback was set for the client when its request arrived, or it was cleared before
    // the answer went out.
    uint64_t noCallback = 0;
    // The client died before its answer was delivered, or before its request was handled.
    uint64_t clientDied = 0;
    // The client already had kMaxPendingAnswers answers waiting.
    uint64_t queueFull = 0;
    uint64_t clientsDied = 0;
};

class SimRadioService : public aidl::vendor::zorva::hardware::zvsimradio::BnZvsimradio {
public:
    using IZvsimradioResponse = aidl::vendor::zorva::hardware::zvsimradio::IZvsimradioResponse;
    using ZvSimlockInfo = aidl::vendor::zorva::hardware::zvsimradio::ZvSimlockInfo;
    using ZvSimPowerInfo = aidl::vendor::zorva::hardware::zvsimradio::ZvSimPowerInfo;

    // `log` (none: nothing is logged) must outlive the service.
    explicit SimRadioService(ServiceSettings settings, Logger* log = nullptr);
    ~SimRadioService() override;

    // The settings that requests are answered from. Replacing them affects the requests that
    // arrive afterwards; a request in progress finishes under the settings it began with. The
    // socket and the thread count are the caller's to apply.
    std::shared_ptr<const ServiceSettings> settings() const;
    void setSettings(ServiceSettings settings);

    // Forgets every client and withdraws every death link. Call once the server has stopped
    // and before the last owner lets go; requests that arrive later count as noCallback.
    void shutdown();

    ServiceCounters counters() const;
    size_t clientCount() const;
    // The dump's text, one readable line each.
    std::vector<std::string> dumpLines() const;

    // ---- IZvsimradio ----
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

    // ---- ndk::ICInterface ----
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;

private:
    struct ClientKey {
        uid_t uid;
        pid_t pid;
        bool operator<(const ClientKey& other) const {
            return uid != other.uid ? uid < other.uid : pid < other.pid;
        }
        bool operator==(const ClientKey& other) const { return uid == other.uid && pid == other.pid; }
    };

    // What one death link's callable knows of its client; shared by the callable and the
    // client's entry, which tells its own link from an older one by it.
    struct DeathWatch {
        ClientKey key;
        bool fired = false;  // guarded by mutex_
    };

    // A callback object with its death link, on its way out. Released by reap().
    struct Retired {
        std::shared_ptr<IZvsimradioResponse> callback;
        binder_host::ScopedDeathLink link;
    };

    // One answer waiting to go out.
    struct Answer {
        enum class Kind { kAuthentication, kImsi, kDcxo, kImei } kind;
        aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo info;
        std::vector<uint8_t> bytes;
        std::string text;
        int32_t number = 0;
    };

    struct Client {
        ClientKey key;
        std::shared_ptr<IZvsimradioResponse> callback;
        // The deadline set on a remote `callback` when it was passed, in milliseconds.
        uint32_t callbackTimeoutMs = 0;
        // The death link of `callback`; none for a callback in this process.
        std::shared_ptr<DeathWatch> watch;
        binder_host::ScopedDeathLink link;
        // Counts 1 to INT32_MAX, then starts at 1 again.
        int32_t nextSerial = 1;
        std::deque<Answer> pending;
        // A thread is delivering this client's answers; others only queue.
        bool delivering = false;
        // Waits in waitingForSlot_ for a delivering thread.
        bool waitingForSlot = false;
        // Forgotten (died or cleared): whoever delivers stops.
        bool gone = false;
        uint64_t answerRequests = 0;
        uint64_t delivered = 0;
        uint64_t failed = 0;
        uint64_t timedOut = 0;
        uint64_t acknowledgements = 0;
    };

    enum class ForgetReason { kCleared, kDied, kShutdown };

    static ClientKey callingClient();
    // "client uid=U pid=P", as the log names a client.
    static std::string clientName(const ClientKey& key);
    static const char* answerName(Answer::Kind kind);
    // Logs the calling client's request at debug level; `request` is built only when that
    // level is enabled.
    template <class Describe>
    void traceRequest(Describe request) const {
        if (log_.enabled(LogLevel::kDebug)) log_.debug("request", clientName(callingClient()) + ": " + request());
    }
    void handleDeath(DeathWatch& watch);

    // Numbers the answer for the calling client, queues it and delivers the queue, unless
    // another thread is delivering for that client already.
    void answer(Answer prepared);
    // Binder threads that may deliver answers at once: all of them but one.
    uint32_t deliverySlots() const;
    // Delivers the client's queue until it is empty or the client is gone. Called with
    // `lock` held and delivering set; returns with it held.
    void deliverQueued(const std::shared_ptr<Client>& client, std::unique_lock<std::mutex>& lock);
    static binder_status_t call(IZvsimradioResponse& callback, const Answer& answer);

    // Takes the client out of clients_, retires its callback and accounts for its queue.
    void forgetLocked(std::map<ClientKey, std::shared_ptr<Client>>::iterator it,
                      ForgetReason reason);
    // Withdraws the death links of retired callbacks and releases them. Never called from a
    // death notice or with mutex_ held.
    void reap();
    bool diedRecentlyLocked(const ClientKey& key) const;
    // Once the last client is gone, hands the memory that the clients' traffic left free in
    // the allocator's per-thread arenas back to the system, so an idle service shrinks back.
    void trimIfIdle();

    Logger& log_;
    mutable std::mutex settingsMutex_;
    std::shared_ptr<const ServiceSettings> settings_;  // guarded by settingsMutex_

    mutable std::mutex mutex_;
    std::map<ClientKey, std::shared_ptr<Client>> clients_;
    std::vector<Retired> retired_;
    // The last clients that died, newest last: requests the runtime still hands over after a
    // client's death count as lost to the death, not as sent without a callback.
    std::deque<ClientKey> recentlyDead_;
    // Threads delivering answers now, and the clients with answers that wait for one.
    uint32_t deliveringThreads_ = 0;
    std::deque<std::shared_ptr<Client>> waitingForSlot_;
    ServiceCounters counters_;
    std::optional<int32_t> lastRequestedPower_;
    bool shutDown_ = false;
};

}  // namespace zvsr::service
