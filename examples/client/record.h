// `record FILE COMMAND...`: the command runs as it would alone, through a tap that stands
// between the runner and the service and keeps every transaction as it passes: the request's
// bytes, the reply's, and for a oneway request the callbacks that answer it. At the end they
// go to FILE, one JSON line each (format below); `replay` (replay.h) sends them again.
//
// The tap is two relay binders of this process: one in front of the service, which the
// library's own proxy calls, and one in front of the callback object, which the service is
// handed instead of it. Each copies what passes and carries it on unchanged, so the bytes are
// those the library wrote and the service answered, and no call is made twice.
//
// The file: a first line naming the format and the interfaces, then one line per transaction:
//   {"index":1,"operation":"getImsi","code":6,"flags":268435457,"request_hex":"01000000",
//    "status":0,"status_name":"STATUS_OK",
//    "callbacks":[{"callback":"getImsiResponse","code":2,"parcel_hex":"..."}]}
// `request_hex` is the request after the interface token; a two-way transaction that got its
// reply has "reply_hex" (status header included) instead of "callbacks". Without
// --show-secrets every byte[] value (the authentication challenge and its answer) is redacted:
// its bytes are "xx" each, "redacted" names it with its length, and the line is
// "replayable": false.
#pragma once

#include <ndk/binder_platform.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/operations.h"
#include "client/runner.h"

namespace zvsr::client {

struct RecordedCallback {
    const Operation* op = nullptr;
    std::vector<uint8_t> parcel;  // after the interface token
};

struct RecordedTransaction {
    const Operation* op = nullptr;
    binder_flags_t flags = 0;
    std::vector<uint8_t> request;  // after the interface token
    binder_status_t status = STATUS_OK;  // what the transaction returned
    // A two-way call's reply, when one came.
    std::optional<std::vector<uint8_t>> reply;
    // For a oneway request: the callbacks that answered it, in arrival order.
    std::vector<RecordedCallback> callbacks;
    // False when the file held it redacted.
    bool replayable = true;
};

// The transactions of one run, in the order they were sent. Requests are logged on the
// caller's thread, callbacks on binder threads, several at once: every member takes the lock.
class TransactionLog {
public:
    // A request about to be sent; returns its index.
    size_t begin(const Operation& op, binder_flags_t flags, std::vector<uint8_t> request);
    // Its outcome. STATUS_WOULD_BLOCK (nothing was sent: the runtime had no room yet) drops it.
    void end(size_t index, binder_status_t status, std::optional<std::vector<uint8_t>> reply);
    // A callback: it answers the oldest request it answers that has no answer yet, or else
    // (a second answer) the newest such request; with none it is not kept.
    void callback(const Operation& callback, std::vector<uint8_t> parcel);

    // Waits until the transaction at `index` holds `count` callbacks or the timeout passes.
    bool waitForCallbacks(size_t index, size_t count, std::chrono::milliseconds timeout);
    // The index of the last request begun, if any, and a copy of a transaction by index.
    std::optional<size_t> last();
    RecordedTransaction at(size_t index);
    // The transactions kept, in order (dropped ones left out).
    std::vector<RecordedTransaction> transactions();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedTransaction> list_;
    std::vector<bool> dropped_;
};

// Relays the runner's calls and the service's callbacks through `log`.
class RecordingTap : public CallTap {
public:
    explicit RecordingTap(std::shared_ptr<TransactionLog> log) : log_(std::move(log)) {}

    // ---- CallTap ----
    std::shared_ptr<IZvsimradio> service(std::shared_ptr<IZvsimradio> service) override;
    std::shared_ptr<IZvsimradioResponse> callback(std::shared_ptr<IZvsimradioResponse> own) override;

private:
    std::shared_ptr<TransactionLog> log_;
};

// The flag word a transaction of `op` travels with.
binder_flags_t transactionFlags(const Operation& op);

// The file's first line, and one transaction's line (`index` counts from 1).
nlohmann::json recordHeader(bool secrets);
nlohmann::json recordLine(const RecordedTransaction& t, size_t index, bool showSecrets);

// A record file read back: every transaction, or the first problem as "line N: what".
struct RecordFile {
    std::vector<RecordedTransaction> transactions;
    std::string error;
};
RecordFile readRecordFile(const std::string& path);

// The file `record` writes. Opened before anything is sent, so that a path that cannot be
// written costs no call; not thread-safe.
class RecordWriter {
public:
    RecordWriter() = default;
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Creates `path` with mode 0600, or takes over an existing regular file of this user,
    // emptied and narrowed to at most 0600 (its mode is never widened); a link, another
    // user's file or anything but a regular file is refused. Writes the header line. False
    // with *error on failure.
    bool open(const std::string& path, bool showSecrets, std::string* error);
    // Writes every transaction of `log` and closes the file. False with *error on failure.
    bool finish(TransactionLog& log, std::string* error);

private:
    bool writeLine(const nlohmann::json& line, std::string* error);

    int fd_ = -1;
    std::string path_;
    bool showSecrets_ = false;
};

}  // namespace zvsr::client
