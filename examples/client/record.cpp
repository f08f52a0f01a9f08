#include "client/record.h"

#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradioResponse.h>
#include <ndk/binder_auto_utils.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "client/report.h"
#include "client/wire_fields.h"
#include "common/status_names.h"
#include "common/text.h"

namespace zvsr::client {

namespace {

using aidl::vendor::zorva::hardware::zvsimradio::BpZvsimradio;
using aidl::vendor::zorva::hardware::zvsimradio::BpZvsimradioResponse;
using aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio;
using aidl::vendor::zorva::hardware::zvsimradio::IZvsimradioResponse;
using nlohmann::json;

constexpr const char* kFormat = "zvsimradio-client record";
constexpr int kFormatVersion = 1;
// A record file larger than this is refused rather than read into memory.
constexpr off_t kMaxRecordFileBytes = off_t{256} << 20;

struct ParcelDeleter {
    void operator()(AParcel* parcel) const { AParcel_delete(parcel); }
};
using OwnedParcel = std::unique_ptr<AParcel, ParcelDeleter>;

const Operation* operationByCode(InterfaceId interface, transaction_code_t code) {
    for (const Operation& op : operations()) {
        if (op.interface == interface && op.code == code) return &op;
    }
    return nullptr;
}

const Operation* operationByName(InterfaceId interface, const std::string& name) {
    for (const Operation& op : operations()) {
        if (op.interface == interface && name == op.name) return &op;
    }
    return nullptr;
}

// ---- the relays ----

// What a relay binder carries its transactions to. Owned by the binder (its user data).
struct Relay {
    ndk::SpAIBinder target;
    std::shared_ptr<TransactionLog> log;
};

void* relayCreate(void* args) { return args; }
void relayDestroy(void* userData) { delete static_cast<Relay*>(userData); }

// Appends `from`'s bytes [begin, end) to `to`; binder objects are carried as binders.
binder_status_t copyRange(const AParcel* from, size_t begin, size_t end, const std::vector<WireValue>& values,
                          AParcel* to) {
    size_t at = begin;
    auto copyRaw = [&](size_t until) -> binder_status_t {
        if (until <= at) return STATUS_OK;
        std::vector<uint8_t> bytes(until - at);
        binder_status_t status = AParcel_marshal(from, bytes.data(), at, bytes.size());
        if (status == STATUS_OK) status = AParcel_unmarshal(to, bytes.data(), bytes.size());
        AParcel_setDataPosition(to, AParcel_getDataSize(to));
        at = until;
        return status;
    };
    for (const WireValue& v : values) {
        if (v.parameter->type != ValueType::kCallback) continue;
        if (binder_status_t status = copyRaw(v.begin); status != STATUS_OK) return status;
        AParcel_setDataPosition(from, static_cast<int32_t>(v.begin));
        ndk::SpAIBinder binder;
        binder_status_t status = AParcel_readStrongBinder(from, binder.getR());
        if (status == STATUS_OK) status = AParcel_writeStrongBinder(to, binder.get());
        if (status != STATUS_OK) return status;
        at = v.end;
    }
    return copyRaw(end);
}

// A request of IZvsimradio from the library's proxy: kept, then sent on to the service.
binder_status_t relayRequest(AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
    Relay* relay = static_cast<Relay*>(AIBinder_getUserData(binder));
    const Operation* op = operationByCode(InterfaceId::kRequest, code);
    if (relay == nullptr || op == nullptr) return STATUS_UNKNOWN_TRANSACTION;
    const size_t start = static_cast<size_t>(AParcel_getDataPosition(in));
    const WireContents args = readValues(op->in, in);
    if (!args.error.empty()) return STATUS_BAD_VALUE;
    std::vector<uint8_t> bytes = parcelBytes(in, start);

    AParcel* request = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(relay->target.get(), &request);
    OwnedParcel owned(request);
    if (status != STATUS_OK) return status;
    status = copyRange(in, start, static_cast<size_t>(AParcel_getDataSize(in)), args.values, request);
    if (status != STATUS_OK) return status;

    const binder_flags_t flags = transactionFlags(*op);
    const bool oneway = op->kind == CallKind::kOneway;
    // Logged before it leaves: its callback may come back before the send returns.
    const size_t index = relay->log->begin(*op, flags, std::move(bytes));
    AParcel* reply = nullptr;
    request = owned.release();
    status = AIBinder_transact(relay->target.get(), code, &request, oneway ? nullptr : &reply, flags);
    OwnedParcel ownedReply(reply);
    std::optional<std::vector<uint8_t>> replyBytes;
    if (reply != nullptr) {
        replyBytes = parcelBytes(reply, 0);
        if (!replyBytes->empty()) {
            const binder_status_t copied = AParcel_unmarshal(out, replyBytes->data(), replyBytes->size());
            if (status == STATUS_OK) status = copied;
        }
    }
    relay->log->end(index, status, std::move(replyBytes));
    return status;
}

// A callback of IZvsimradioResponse from the service: kept, then passed to the callback object.
binder_status_t relayCallback(AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
    Relay* relay = static_cast<Relay*>(AIBinder_getUserData(binder));
    if (relay == nullptr) return STATUS_UNKNOWN_TRANSACTION;
    const Operation* op = operationByCode(InterfaceId::kResponse, code);
    std::vector<uint8_t> bytes = parcelBytes(in, static_cast<size_t>(AParcel_getDataPosition(in)));
    // The service asking the callback object's version or hash is no answer to a request.
    if (op != nullptr && !op->meta) relay->log->callback(*op, bytes);

    AParcel* request = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(relay->target.get(), &request);
    OwnedParcel owned(request);
    if (status != STATUS_OK) return status;
    if (!bytes.empty()) {
        status = AParcel_unmarshal(request, bytes.data(), bytes.size());
        if (status != STATUS_OK) return status;
    }
    AParcel* reply = nullptr;
    request = owned.release();
    status = AIBinder_transact(relay->target.get(), code, &request, &reply, FLAG_PRIVATE_VENDOR);
    OwnedParcel ownedReply(reply);
    if (reply != nullptr) {
        const std::vector<uint8_t> replyBytes = parcelBytes(reply, 0);
        if (!replyBytes.empty()) {
            const binder_status_t copied = AParcel_unmarshal(out, replyBytes.data(), replyBytes.size());
            if (status == STATUS_OK) status = copied;
        }
    }
    return status;
}

binder_status_t relayDump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
    Relay* relay = static_cast<Relay*>(AIBinder_getUserData(binder));
    if (relay == nullptr) return STATUS_DEAD_OBJECT;
    return AIBinder_dump(relay->target.get(), fd, args, numArgs);
}

// The relay classes carry the descriptors of the interfaces they stand for, so that the
// library's proxy and the service's descriptor check take them as such. Defined once, never
// released, as every binder class.
const AIBinder_Class* requestRelayClass() {
    static const AIBinder_Class* clazz = [] {
        AIBinder_Class* c = AIBinder_Class_define(IZvsimradio::descriptor, relayCreate, relayDestroy, relayRequest);
        if (c != nullptr) AIBinder_Class_setOnDump(c, relayDump);
        return c;
    }();
    return clazz;
}

const AIBinder_Class* callbackRelayClass() {
    static const AIBinder_Class* clazz =
            AIBinder_Class_define(IZvsimradioResponse::descriptor, relayCreate, relayDestroy, relayCallback);
    return clazz;
}

ndk::SpAIBinder newRelay(const AIBinder_Class* clazz, ndk::SpAIBinder target, std::shared_ptr<TransactionLog> log) {
    if (clazz == nullptr || target.get() == nullptr) return ndk::SpAIBinder();
    auto* relay = new Relay{std::move(target), std::move(log)};
    AIBinder* binder = AIBinder_new(clazz, relay);
    if (binder == nullptr) delete relay;
    return ndk::SpAIBinder(binder);
}

// ---- the file ----

// Hex of `bytes`, with every byte of the byte[] values among `values` as "xx".
std::string redactedHex(const std::vector<uint8_t>& bytes, const WireContents& contents, bool showSecrets,
                        json* redacted) {
    std::string hex = toHex(bytes);
    if (showSecrets) return hex;
    for (const WireValue& v : contents.values) {
        if (v.parameter->type != ValueType::kBytes) continue;
        for (size_t i = v.begin; i < v.end && i < bytes.size(); ++i) hex.replace(2 * i, 2, "xx");
        redacted->push_back({{"field", v.parameter->name}, {"bytes", v.value.get<std::string>().size() / 2}});
    }
    return hex;
}

std::string notARegularFile(mode_t mode) {
    if (S_ISLNK(mode)) return "it is a symbolic link, which is not followed";
    const char* kind = S_ISDIR(mode) ? "a directory" : S_ISFIFO(mode) ? "a FIFO" : S_ISSOCK(mode) ? "a socket"
                                                                                                  : "a device";
    return std::string("it is ") + kind + ", not a regular file";
}

std::string readWhole(int fd, std::string* error) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::strerror(errno);
            return "";
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > static_cast<size_t>(kMaxRecordFileBytes)) {
            *error = "larger than " + std::to_string(kMaxRecordFileBytes >> 20) + " MiB";
            return "";
        }
    }
}

// Reads hex that may hold "xx" for redacted bytes; false for anything else.
bool recordedBytes(const json& line, const char* key, bool replayable, std::vector<uint8_t>* bytes,
                   std::string* error) {
    auto it = line.find(key);
    if (it == line.end() || !it->is_string()) {
        *error = std::string("\"") + key + "\" must be a hex string";
        return false;
    }
    std::string hex = it->get<std::string>();
    if (!replayable) {
        // Redacted bytes read as zeros: what is around them (a callback's serial) still counts.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            if (hex.compare(i, 2, "xx") == 0) hex.replace(i, 2, "00");
        }
    }
    std::optional<std::vector<uint8_t>> parsed = fromHex(hex);
    if (!parsed || hex.rfind("0x", 0) == 0) {
        *error = std::string("\"") + key + "\" is not hex" +
                 (hex.find('x') != std::string::npos ? " (redacted bytes in a line marked replayable)" : "");
        return false;
    }
    *bytes = std::move(*parsed);
    return true;
}

bool readInt32Member(const json& line, const char* key, int64_t min, int64_t max, int64_t* value, std::string* error) {
    auto it = line.find(key);
    if (it == line.end() || !it->is_number_integer() || it->get<int64_t>() < min || it->get<int64_t>() > max ||
        (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(max))) {
        *error = std::string("\"") + key + "\" must be an integer from " + std::to_string(min) + " to " +
                 std::to_string(max);
        return false;
    }
    *value = it->get<int64_t>();
    return true;
}

bool parseTransaction(const json& line, RecordedTransaction* t, std::string* error) {
    if (!line.is_object()) {
        *error = "not a JSON object";
        return false;
    }
    auto name = line.find("operation");
    if (name == line.end() || !name->is_string()) {
        *error = "\"operation\" must name an operation of IZvsimradio";
        return false;
    }
    t->op = operationByName(InterfaceId::kRequest, name->get<std::string>());
    if (t->op == nullptr) {
        *error = "no operation " + quotedText(name->get<std::string>()) + " in IZvsimradio";
        return false;
    }
    int64_t code = 0;
    int64_t flags = 0;
    int64_t status = 0;
    if (!readInt32Member(line, "code", 0, std::numeric_limits<uint32_t>::max(), &code, error) ||
        !readInt32Member(line, "flags", 0, std::numeric_limits<uint32_t>::max(), &flags, error) ||
        !readInt32Member(line, "status", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                         &status, error)) {
        return false;
    }
    if (static_cast<transaction_code_t>(code) != t->op->code) {
        *error = std::string(t->op->name) + " is code " + std::to_string(t->op->code) + ", not " + std::to_string(code);
        return false;
    }
    t->flags = static_cast<binder_flags_t>(flags);
    t->status = static_cast<binder_status_t>(status);
    if (auto r = line.find("replayable"); r != line.end()) {
        if (!r->is_boolean()) {
            *error = "\"replayable\" must be true or false";
            return false;
        }
        t->replayable = r->get<bool>();
    }
    if (!recordedBytes(line, "request_hex", t->replayable, &t->request, error)) return false;
    if (t->replayable) {
        if (const WireContents args = readWire(*t->op, t->request, false); !args.error.empty()) {
            *error = std::string("\"request_hex\" does not hold the arguments of ") + t->op->name + ": " + args.error;
            return false;
        }
    }
    if (line.contains("reply_hex")) {
        t->reply.emplace();
        if (!recordedBytes(line, "reply_hex", t->replayable, &*t->reply, error)) return false;
    }
    if (auto list = line.find("callbacks"); list != line.end()) {
        if (!list->is_array()) {
            *error = "\"callbacks\" must be an array";
            return false;
        }
        for (const json& c : *list) {
            RecordedCallback callback;
            auto cname = c.is_object() ? c.find("callback") : c.end();
            if (!c.is_object() || cname == c.end() || !cname->is_string() ||
                (callback.op = operationByName(InterfaceId::kResponse, cname->get<std::string>())) == nullptr) {
                *error = "each of \"callbacks\" must name a callback of IZvsimradioResponse";
                return false;
            }
            int64_t ccode = 0;
            if (!readInt32Member(c, "code", 0, std::numeric_limits<uint32_t>::max(), &ccode, error)) return false;
            if (static_cast<transaction_code_t>(ccode) != callback.op->code) {
                *error = std::string(callback.op->name) + " is code " + std::to_string(callback.op->code) + ", not " +
                         std::to_string(ccode);
                return false;
            }
            if (!recordedBytes(c, "parcel_hex", t->replayable, &callback.parcel, error)) return false;
            t->callbacks.push_back(std::move(callback));
        }
    }
    return true;
}

bool checkHeader(const json& line, std::string* error) {
    auto text = [&](const char* key) {
        auto it = line.is_object() ? line.find(key) : line.end();
        return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (text("format") != kFormat || !line.contains("version") || line["version"] != kFormatVersion) {
        *error = std::string("not a record of zvsimradio-client (the first line names format \"") + kFormat +
                 "\", version " + std::to_string(kFormatVersion) + ")";
        return false;
    }
    const InterfaceInfo& request = interfaceInfo(InterfaceId::kRequest);
    if (text("interface") != request.descriptor || text("hash") != request.hash) {
        *error = "recorded with interface " + quotedText(text("interface")) + " hash " + quotedText(text("hash")) +
                 ", this client speaks " + request.descriptor + " hash " + request.hash;
        return false;
    }
    return true;
}

}  // namespace

binder_flags_t transactionFlags(const Operation& op) {
    return op.kind == CallKind::kOneway ? FLAG_ONEWAY | FLAG_PRIVATE_VENDOR : FLAG_PRIVATE_VENDOR;
}

// ---- TransactionLog ----

size_t TransactionLog::begin(const Operation& op, binder_flags_t flags, std::vector<uint8_t> request) {
    std::lock_guard<std::mutex> lock(mutex_);
    RecordedTransaction t;
    t.op = &op;
    t.flags = flags;
    t.request = std::move(request);
    list_.push_back(std::move(t));
    dropped_.push_back(false);
    return list_.size() - 1;
}

void TransactionLog::end(size_t index, binder_status_t status, std::optional<std::vector<uint8_t>> reply) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        RecordedTransaction& t = list_.at(index);
        t.status = status;
        t.reply = std::move(reply);
        dropped_.at(index) = status == STATUS_WOULD_BLOCK;
    }
    changed_.notify_all();
}

void TransactionLog::callback(const Operation& callback, std::vector<uint8_t> parcel) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Operation* request = requestOf(callback);
        RecordedTransaction* oldestWithout = nullptr;
        RecordedTransaction* newest = nullptr;
        for (size_t i = 0; i < list_.size(); ++i) {
            RecordedTransaction& t = list_[i];
            if (dropped_[i] || t.op != request) continue;
            if (oldestWithout == nullptr && t.callbacks.empty()) oldestWithout = &t;
            newest = &t;
        }
        RecordedTransaction* into = oldestWithout != nullptr ? oldestWithout : newest;
        if (into == nullptr) return;
        into->callbacks.push_back({&callback, std::move(parcel)});
    }
    changed_.notify_all();
}

bool TransactionLog::waitForCallbacks(size_t index, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return list_.at(index).callbacks.size() >= count; });
}

std::optional<size_t> TransactionLog::last() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (list_.empty()) return std::nullopt;
    return list_.size() - 1;
}

RecordedTransaction TransactionLog::at(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_.at(index);
}

std::vector<RecordedTransaction> TransactionLog::transactions() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordedTransaction> kept;
    for (size_t i = 0; i < list_.size(); ++i) {
        if (!dropped_[i]) kept.push_back(list_[i]);
    }
    return kept;
}

// ---- RecordingTap ----

std::shared_ptr<IZvsimradio> RecordingTap::service(std::shared_ptr<IZvsimradio> service) {
    ndk::SpAIBinder relay = newRelay(requestRelayClass(), service->asBinder(), log_);
    if (relay.get() == nullptr) return service;
    return ndk::SharedRefBase::createShared<BpZvsimradio>(relay);
}

std::shared_ptr<IZvsimradioResponse> RecordingTap::callback(std::shared_ptr<IZvsimradioResponse> own) {
    ndk::SpAIBinder relay = newRelay(callbackRelayClass(), own->asBinder(), log_);
    if (relay.get() == nullptr) return own;
    return ndk::SharedRefBase::createShared<BpZvsimradioResponse>(relay);
}

// ---- the file ----

json recordHeader(bool secrets) {
    const InterfaceInfo& request = interfaceInfo(InterfaceId::kRequest);
    return {{"format", kFormat},
            {"version", kFormatVersion},
            {"interface", request.descriptor},
            {"callback_interface", interfaceInfo(InterfaceId::kResponse).descriptor},
            {"hash", request.hash},
            {"secrets", secrets}};
}

json recordLine(const RecordedTransaction& t, size_t index, bool showSecrets) {
    json redacted = json::array();
    json line = {{"index", index},
                 {"operation", t.op->name},
                 {"code", t.op->code},
                 {"flags", t.flags},
                 {"request_hex", redactedHex(t.request, readWire(*t.op, t.request, false), showSecrets, &redacted)},
                 {"status", t.status},
                 {"status_name", statusName(t.status)}};
    if (t.reply) line["reply_hex"] = redactedHex(*t.reply, readWire(*t.op, *t.reply, true), showSecrets, &redacted);
    if (t.op->kind == CallKind::kOneway) {
        json list = json::array();
        for (const RecordedCallback& c : t.callbacks) {
            list.push_back({{"callback", c.op->name},
                            {"code", c.op->code},
                            {"parcel_hex", redactedHex(c.parcel, readWire(*c.op, c.parcel, false), showSecrets,
                                                       &redacted)}});
        }
        line["callbacks"] = std::move(list);
    }
    if (!redacted.empty()) {
        line["redacted"] = std::move(redacted);
        line["replayable"] = false;
    }
    return line;
}

RecordFile readRecordFile(const std::string& path) {
    RecordFile file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        file.error = std::strerror(errno);
        return file;
    }
    struct stat info {};
    std::string text;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        file.error = "not a regular file";
    } else if (info.st_size > kMaxRecordFileBytes) {
        file.error = "larger than " + std::to_string(kMaxRecordFileBytes >> 20) + " MiB";
    } else {
        text = readWhole(fd, &file.error);
    }
    ::close(fd);
    if (!file.error.empty()) return file;

    size_t number = 0;
    bool header = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string content = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (content.find_first_not_of(" \t\r") == std::string::npos) continue;
        const json line = json::parse(content, nullptr, false);
        std::string error;
        if (line.is_discarded()) {
            error = "not JSON";
        } else if (!header) {
            header = checkHeader(line, &error);
        } else {
            RecordedTransaction t;
            if (parseTransaction(line, &t, &error)) file.transactions.push_back(std::move(t));
        }
        if (!error.empty()) {
            file.error = "line " + std::to_string(number) + ": " + error;
            return file;
        }
    }
    if (!header) file.error = "empty: not a record of zvsimradio-client";
    return file;
}

// ---- RecordWriter ----

RecordWriter::~RecordWriter() {
    if (fd_ >= 0) ::close(fd_);
}

bool RecordWriter::open(const std::string& path, bool showSecrets, std::string* error) {
    path_ = path;
    showSecrets_ = showSecrets;
    // Not O_TRUNC: a file that is refused below must be left as it was. O_NONBLOCK keeps a
    // FIFO from blocking the open; it is refused as not a regular file.
    const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    bool created = true;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) {
        const int why = errno;
        struct stat there {};
        *error = lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode) ? notARegularFile(there.st_mode)
                                                                             : std::strerror(why);
        return false;
    }
    struct stat info {};
    std::string problem;
    if (fstat(fd, &info) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem = notARegularFile(info.st_mode);
    } else if (info.st_uid != geteuid()) {
        problem = "it belongs to uid " + std::to_string(info.st_uid) + ", not to this user";
    } else if (fchmod(fd, created ? 0600 : (info.st_mode & 0600)) != 0 || ftruncate(fd, 0) != 0 ||
               fcntl(fd, F_SETFL, 0) != 0) {
        // The mode first: what was there is emptied only once no one else may read it.
        problem = std::strerror(errno);
    }
    if (!problem.empty()) {
        ::close(fd);
        *error = problem;
        return false;
    }
    fd_ = fd;
    return writeLine(recordHeader(showSecrets), error);
}

bool RecordWriter::writeLine(const json& line, std::string* error) {
    const std::string text = jsonLine(line) + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool RecordWriter::finish(TransactionLog& log, std::string* error) {
    if (fd_ < 0) return true;
    const std::vector<RecordedTransaction> list = log.transactions();
    bool ok = true;
    for (size_t i = 0; i < list.size() && ok; ++i) ok = writeLine(recordLine(list[i], i + 1, showSecrets_), error);
    if (::close(fd_) != 0 && ok) {
        *error = std::strerror(errno);
        ok = false;
    }
    fd_ = -1;
    return ok;
}

}  // namespace zvsr::client
