// What `conform` and `fuzz` share: requests built as bytes and sent as raw transactions, the
// checks of a reply's layout against the operations table, and a callback object that takes
// the service's callbacks as raw transactions and checks their layout too.
//
// A raw request is replayable: its JSON record ({"code":N,"flags":F,"data":"hex"}, with
// "binder":"self"|"null" when a binder goes before the data, and "token":false when the
// interface token is left out) says everything that went on the wire.
#pragma once

#include <aidl/vendor/zorva/hardware/zvsimradio/RadioResponseInfo.h>
#include <ndk/binder_auto_utils.h>
#include <ndk/binder_platform.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/operations.h"

namespace zvsr::client {

using Bytes = std::vector<uint8_t>;

inline constexpr binder_flags_t kTwoWayFlags = FLAG_PRIVATE_VENDOR;
inline constexpr binder_flags_t kOnewayFlags = FLAG_PRIVATE_VENDOR | FLAG_ONEWAY;

// The flag word of an operation's transaction.
binder_flags_t flagsOf(const Operation& op);

struct RawRequest {
    enum class Binder { kNone, kSelf, kNull };

    transaction_code_t code = 0;
    binder_flags_t flags = kTwoWayFlags;
    // Written before `data`: this client's callback object, or a null binder.
    Binder binder = Binder::kNone;
    // The arguments as bytes, after the interface token.
    Bytes data;
    // False: the request has no interface token at all.
    bool token = true;
};

nlohmann::json recordOf(const RawRequest& request);
// The request a record stands for; false with *error when it is not one.
bool requestFromRecord(const nlohmann::json& record, RawRequest* request, std::string* error);

// Bytes made by the platform's own writers: `write` fills a fresh parcel.
Bytes parcelBytes(const std::function<void(AParcel*)>& write);
// The request of `op` with `args` in the table's JSON form (see operations.h); a callback
// argument becomes the request's binder.
RawRequest requestOf(const Operation& op, const nlohmann::json& args);

struct RawReply {
    // What AIBinder_transact returned.
    binder_status_t status = STATUS_OK;
    // The reply of a two-way call, when there was one.
    ndk::UniqueAParcel parcel;
    Bytes bytes;
    std::chrono::microseconds elapsed{0};
};

// Sends `request` to `service`; `self` is the binder that Binder::kSelf stands for.
RawReply transact(AIBinder* service, const RawRequest& request, AIBinder* self);

// What is wrong with the reply to a well-formed two-way request of `op`, in words; empty when
// nothing is. Fills *status with the status header (when it could be read) and *results with
// the results in the table's JSON form. An error status with nothing after it is well formed.
std::string replyProblem(const Operation& op, const RawReply& reply, binder_status_t* status,
                         nlohmann::json* results);

// Whether a request that could not be read was refused: the transaction failed, or it
// answered an error status and nothing else.
bool refused(const RawReply& reply);

// "-74 (STATUS_UNKNOWN_TRANSACTION)", or for a timeout the words of a hang.
std::string statusText(binder_status_t status, int timeoutMs);

// A callback object of IZvsimradioResponse with a dispatcher of its own: every callback is
// kept with its bytes and checked against the operations table, then answered with an OK
// status header (or, when it cannot be read, with the failing read's code, as the library's
// stub would). Callbacks arrive on binder threads; everything here takes one lock.
class CallbackRecorder {
public:
    struct Received {
        transaction_code_t code = 0;
        // The table's callback for the code, or null for a code it does not know.
        const Operation* op = nullptr;
        Bytes data;
        // What is wrong with its layout; empty when nothing is.
        std::string problem;
        aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo info;
        nlohmann::json result;
    };

    CallbackRecorder();
    ~CallbackRecorder();
    CallbackRecorder(const CallbackRecorder&) = delete;
    CallbackRecorder& operator=(const CallbackRecorder&) = delete;

    // The local binder; the recorder holds one strong reference while it lives, and what it
    // records lives as long as the binder does.
    AIBinder* binder() const { return binder_; }

    size_t count();
    Received at(size_t index);
    // Waits until a callback with index >= `from` satisfies `match`, the timeout passes or
    // `stop` (checked every few ms) holds; its index, or -1.
    long waitFor(size_t from, const std::function<bool(const Received&)>& match,
                 std::chrono::milliseconds timeout, const std::function<bool()>& stop);

    struct State {
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<Received> received;
    };

private:
    AIBinder* binder_ = nullptr;
    State* state_ = nullptr;
};

}  // namespace zvsr::client
