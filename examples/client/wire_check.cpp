#include "client/wire_check.h"

#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>
#include <ndk/binder_parcel_utils.h>

#include "common/status_names.h"
#include "common/text.h"

namespace zvsr::client {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string readFailed(const std::string& what, binder_status_t status) {
    return what + " cannot be read: " + describeStatus(status);
}

// A record's fields in wire order, with the names the table's JSON gives them.
struct RecordShape {
    const char* name;
    std::vector<std::pair<const char*, ValueType>> fields;
};

// Never destroyed: callbacks read them on the runtime's threads, which may still run while the
// process exits.
const RecordShape* shapeOf(ValueType type) {
    static const RecordShape* const simlock =
            new RecordShape{"ZvSimlockInfo", {{"value", ValueType::kInt32}, {"text", ValueType::kString}}};
    static const RecordShape* const power = new RecordShape{"ZvSimPowerInfo", {{"value", ValueType::kInt32}}};
    static const RecordShape* const info = new RecordShape{
            "RadioResponseInfo",
            {{"value1", ValueType::kInt32}, {"value2", ValueType::kInt32}, {"value3", ValueType::kInt32}}};
    switch (type) {
        case ValueType::kSimlockInfo: return simlock;
        case ValueType::kSimPowerInfo: return power;
        case ValueType::kResponseInfo: return info;
        default: return nullptr;
    }
}

std::string readScalar(const AParcel* parcel, const std::string& name, ValueType type, json* out) {
    binder_status_t status = STATUS_OK;
    switch (type) {
        case ValueType::kInt32: {
            int32_t value = 0;
            status = AParcel_readInt32(parcel, &value);
            if (status == STATUS_OK) *out = value;
            break;
        }
        case ValueType::kString: {
            std::string value;
            status = AParcel_readString(parcel, &value, ndk::AParcel_stdStringAllocator);
            if (status == STATUS_OK) *out = value;
            break;
        }
        case ValueType::kBytes: {
            std::vector<uint8_t> value;
            status = AParcel_readByteArray(parcel, &value, ndk::AParcel_stdVectorAllocator<uint8_t>);
            if (status == STATUS_OK) *out = toHex(value);
            break;
        }
        default: return name + " is not a value a request or reply carries here";
    }
    return status == STATUS_OK ? "" : readFailed(std::string(typeName(type)) + " " + name, status);
}

// Reads one value of the table's type; a record must come with the marker 1 and a size prefix
// that covers exactly its fields, as its writer makes it.
std::string readValue(const AParcel* parcel, const Parameter& p, json* out) {
    const RecordShape* shape = shapeOf(p.type);
    if (shape == nullptr) return readScalar(parcel, p.name, p.type, out);
    int32_t marker = 0;
    if (binder_status_t s = AParcel_readInt32(parcel, &marker); s != STATUS_OK) {
        return readFailed(std::string("the non-null marker of ") + p.name, s);
    }
    if (marker != 1) {
        return std::string(shape->name) + " " + p.name + " has the non-null marker " + std::to_string(marker) +
               (marker == 0 ? " (no record)" : "") + ", not 1";
    }
    const int32_t start = AParcel_getDataPosition(parcel);
    int32_t prefix = 0;
    if (binder_status_t s = AParcel_readInt32(parcel, &prefix); s != STATUS_OK) {
        return readFailed(std::string("the size prefix of ") + shape->name, s);
    }
    *out = json::object();
    for (const auto& [name, type] : shape->fields) {
        std::string problem = readScalar(parcel, std::string(shape->name) + "." + name, type, &(*out)[name]);
        if (!problem.empty()) return problem;
    }
    const int32_t taken = AParcel_getDataPosition(parcel) - start;
    if (prefix != taken) {
        return std::string(shape->name) + "'s size prefix is " + std::to_string(prefix) + ", but its fields take " +
               std::to_string(taken) + " bytes";
    }
    return "";
}

std::string trailing(const AParcel* parcel, const std::string& after) {
    const int32_t left = AParcel_getDataSize(parcel) - AParcel_getDataPosition(parcel);
    return left == 0 ? "" : std::to_string(left) + " bytes after " + after;
}

// ---- the recorder's class ----

void* recorderCreate(void* args) { return args; }
void recorderDestroy(void* userData) { delete static_cast<CallbackRecorder::State*>(userData); }

binder_status_t recorderTransact(AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
    auto* state = static_cast<CallbackRecorder::State*>(AIBinder_getUserData(binder));
    CallbackRecorder::Received r;
    r.code = code;
    const int32_t start = AParcel_getDataPosition(in);
    const int32_t size = AParcel_getDataSize(in);
    if (size > start) {
        r.data.resize(static_cast<size_t>(size - start));
        if (AParcel_marshal(in, r.data.data(), static_cast<size_t>(start), r.data.size()) != STATUS_OK) r.data.clear();
    }
    for (const Operation& op : operations()) {
        if (op.interface == InterfaceId::kResponse && op.code == code) r.op = &op;
    }
    binder_status_t result = STATUS_OK;
    if (r.op == nullptr) {
        r.problem = "code " + std::to_string(code) + " is no callback of IZvsimradioResponse";
        result = STATUS_UNKNOWN_TRANSACTION;
    } else if (r.op->meta) {
        // The library's own answers, as every callback object gives them.
        const InterfaceInfo& info = interfaceInfo(InterfaceId::kResponse);
        result = AParcel_writeStatusHeader(out, ndk::UniqueAStatus::ok().get());
        if (result == STATUS_OK) {
            const std::string& hash = info.hash;
            result = code == 0xFFFFFF ? AParcel_writeInt32(out, info.version)
                                      : AParcel_writeString(out, hash.data(), static_cast<int32_t>(hash.size()));
        }
    } else {
        json values = json::object();
        bool readAll = true;
        for (const Parameter& p : r.op->in) {
            r.problem = readValue(in, p, &values[p.name]);
            if (!r.problem.empty()) {
                readAll = false;
                break;
            }
        }
        if (readAll) {
            r.problem = trailing(in, std::string("the arguments of ") + r.op->name);
            const json& info = values["info"];
            r.info.value1 = info.at("value1").get<int32_t>();
            r.info.value2 = info.at("value2").get<int32_t>();
            r.info.value3 = info.at("value3").get<int32_t>();
            r.result = values["result"];
        }
        // A callback that cannot be read is refused with an error, as the library's stub
        // refuses it; one with bytes to spare is still answered.
        result = readAll ? AParcel_writeStatusHeader(out, ndk::UniqueAStatus::ok().get()) : STATUS_BAD_VALUE;
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->received.push_back(std::move(r));
    }
    state->arrived.notify_all();
    return result;
}

const AIBinder_Class* recorderClass() {
    static const AIBinder_Class* clazz =
            AIBinder_Class_define(aidl::vendor::zorva::hardware::zvsimradio::IZvsimradioResponse::descriptor,
                                  recorderCreate, recorderDestroy, recorderTransact);
    return clazz;
}

}  // namespace

binder_flags_t flagsOf(const Operation& op) { return op.kind == CallKind::kOneway ? kOnewayFlags : kTwoWayFlags; }

json recordOf(const RawRequest& request) {
    json o = {{"code", request.code}, {"flags", request.flags}, {"data", toHex(request.data)}};
    if (request.binder != RawRequest::Binder::kNone) {
        o["binder"] = request.binder == RawRequest::Binder::kSelf ? json("self") : json(nullptr);
    }
    if (!request.token) o["token"] = false;
    return o;
}

bool requestFromRecord(const json& record, RawRequest* request, std::string* error) {
    RawRequest r;
    if (!record.is_object() || !record.contains("code") || !record["code"].is_number_unsigned() ||
        !record.contains("flags") || !record["flags"].is_number_unsigned() || !record.contains("data") ||
        !record["data"].is_string()) {
        *error = "a request record has \"code\" and \"flags\" (numbers) and \"data\" (hex)";
        return false;
    }
    r.code = record["code"].get<transaction_code_t>();
    r.flags = record["flags"].get<binder_flags_t>();
    std::optional<Bytes> data = fromHex(record["data"].get<std::string>());
    if (!data) {
        *error = "\"data\" must be hex digits, two per byte";
        return false;
    }
    r.data = std::move(*data);
    if (auto it = record.find("binder"); it != record.end()) {
        if (!it->is_null() && *it != "self") {
            *error = "\"binder\" must be \"self\" or null";
            return false;
        }
        r.binder = it->is_null() ? RawRequest::Binder::kNull : RawRequest::Binder::kSelf;
    }
    if (auto it = record.find("token"); it != record.end()) r.token = it->is_boolean() && it->get<bool>();
    *request = std::move(r);
    return true;
}

Bytes parcelBytes(const std::function<void(AParcel*)>& write) {
    ndk::UniqueAParcel parcel(AParcel_create());
    write(parcel.get());
    Bytes bytes(static_cast<size_t>(std::max(AParcel_getDataSize(parcel.get()), 0)));
    if (!bytes.empty() && AParcel_marshal(parcel.get(), bytes.data(), 0, bytes.size()) != STATUS_OK) bytes.clear();
    return bytes;
}

RawRequest requestOf(const Operation& op, const json& args) {
    RawRequest r;
    r.code = op.code;
    r.flags = flagsOf(op);
    for (const Parameter& p : op.in) {
        if (p.type == ValueType::kCallback) {
            r.binder = args.at(p.name).is_null() ? RawRequest::Binder::kNull : RawRequest::Binder::kSelf;
        }
    }
    r.data = parcelBytes([&](AParcel* parcel) {
        for (const Parameter& p : op.in) {
            const json& v = args.at(p.name);
            switch (p.type) {
                case ValueType::kInt32: AParcel_writeInt32(parcel, v.get<int32_t>()); break;
                case ValueType::kString: {
                    const std::string s = v.get<std::string>();
                    AParcel_writeString(parcel, s.data(), static_cast<int32_t>(s.size()));
                    break;
                }
                case ValueType::kBytes: {
                    const Bytes b = fromHex(v.get<std::string>()).value_or(Bytes{});
                    AParcel_writeByteArray(parcel, reinterpret_cast<const int8_t*>(b.data()),
                                           static_cast<int32_t>(b.size()));
                    break;
                }
                default: break;
            }
        }
    });
    return r;
}

RawReply transact(AIBinder* service, const RawRequest& request, AIBinder* self) {
    RawReply reply;
    AParcel* in = nullptr;
    if (request.token) {
        reply.status = AIBinder_prepareTransaction(service, &in);
    } else {
        in = AParcel_create();
    }
    if (reply.status == STATUS_OK && request.binder != RawRequest::Binder::kNone) {
        reply.status = AParcel_writeStrongBinder(in, request.binder == RawRequest::Binder::kSelf ? self : nullptr);
    }
    if (reply.status == STATUS_OK && !request.data.empty()) {
        reply.status = AParcel_unmarshal(in, request.data.data(), request.data.size());
    }
    if (reply.status == STATUS_OK) {
        const Clock::time_point start = Clock::now();
        reply.status = AIBinder_transact(service, request.code, &in, reply.parcel.getR(), request.flags);
        reply.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    }
    if (in != nullptr) AParcel_delete(in);
    if (reply.parcel.get() != nullptr) {
        const int32_t size = AParcel_getDataSize(reply.parcel.get());
        if (size > 0) {
            reply.bytes.resize(static_cast<size_t>(size));
            if (AParcel_marshal(reply.parcel.get(), reply.bytes.data(), 0, reply.bytes.size()) != STATUS_OK) {
                reply.bytes.clear();
            }
        }
        AParcel_setDataPosition(reply.parcel.get(), 0);
    }
    return reply;
}

std::string replyProblem(const Operation& op, const RawReply& reply, binder_status_t* status, json* results) {
    *status = STATUS_OK;
    if (reply.status != STATUS_OK) return "the call failed: " + describeStatus(reply.status);
    const AParcel* parcel = reply.parcel.get();
    if (parcel == nullptr) return "the call gave no reply";
    AStatus* header = nullptr;
    if (binder_status_t s = AParcel_readStatusHeader(parcel, &header); s != STATUS_OK) {
        return readFailed("the status header", s);
    }
    *status = AStatus_getStatus(header);
    AStatus_delete(header);
    if (*status != STATUS_OK) return trailing(parcel, "an error status header");
    *results = json::object();
    for (const Parameter& p : op.out) {
        std::string problem = readValue(parcel, p, &(*results)[p.name]);
        if (!problem.empty()) return problem;
    }
    return trailing(parcel, op.out.empty() ? std::string("the status header") : std::string("the results"));
}

bool refused(const RawReply& reply) {
    if (reply.status != STATUS_OK) return true;
    const AParcel* parcel = reply.parcel.get();
    if (parcel == nullptr) return false;
    AStatus* header = nullptr;
    if (AParcel_readStatusHeader(parcel, &header) != STATUS_OK) return false;
    const bool error = !AStatus_isOk(header);
    AStatus_delete(header);
    const bool alone = AParcel_getDataPosition(parcel) == AParcel_getDataSize(parcel);
    AParcel_setDataPosition(parcel, 0);
    return error && alone;
}

std::string statusText(binder_status_t status, int timeoutMs) {
    if (status == STATUS_TIMED_OUT) return "no reply within " + std::to_string(timeoutMs) + " ms: a hang";
    return describeStatus(status);
}

// ---- CallbackRecorder ----

CallbackRecorder::CallbackRecorder() {
    state_ = new State;
    // The binder owns the state from here on: it goes with the binder's last reference, which
    // the service may hold after the recorder is gone.
    binder_ = AIBinder_new(recorderClass(), state_);
    if (binder_ == nullptr) {
        delete state_;
        state_ = new State;
    }
}

CallbackRecorder::~CallbackRecorder() {
    if (binder_ != nullptr) {
        AIBinder_decStrong(binder_);
    } else {
        delete state_;
    }
}

size_t CallbackRecorder::count() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->received.size();
}

CallbackRecorder::Received CallbackRecorder::at(size_t index) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->received.at(index);
}

long CallbackRecorder::waitFor(size_t from, const std::function<bool(const Received&)>& match,
                               std::chrono::milliseconds timeout, const std::function<bool()>& stop) {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(state_->mutex);
    size_t next = from;
    for (;;) {
        for (; next < state_->received.size(); ++next) {
            if (match(state_->received[next])) return static_cast<long>(next);
        }
        if (Clock::now() >= deadline || (stop && stop())) return -1;
        state_->arrived.wait_for(lock, std::chrono::milliseconds(10));
    }
}

}  // namespace zvsr::client
