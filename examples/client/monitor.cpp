#include "client/monitor.h"

#include <ndk/binder_auto_utils.h>
#include <ndk/binder_parcel_utils.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <aidl/vendor/zorva/hardware/zvsimradio/NonNullMarker.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/RadioResponseInfo.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/ZvSimPowerInfo.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/ZvSimlockInfo.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <vector>

#include "common/status_names.h"
#include "common/text.h"

namespace zvsr::client {

namespace {

using aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo;
using aidl::vendor::zorva::hardware::zvsimradio::readNonNullRecord;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimlockInfo;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimPowerInfo;
using nlohmann::json;

constexpr size_t kMaxRecordBytes = 64 * 1024;

// Captured bytes as a parcel to read with the platform's operations.
class CapturedParcel {
public:
    CapturedParcel(const uint8_t* bytes, size_t size) : parcel_(AParcel_create()) {
        good_ = parcel_ != nullptr && (size == 0 || AParcel_unmarshal(parcel_, bytes, size) == STATUS_OK);
    }
    ~CapturedParcel() { AParcel_delete(parcel_); }
    CapturedParcel(const CapturedParcel&) = delete;
    CapturedParcel& operator=(const CapturedParcel&) = delete;
    const AParcel* get() const { return good_ ? parcel_ : nullptr; }

private:
    AParcel* parcel_;
    bool good_ = false;
};

// Whether a value of this parameter is authentication material.
bool isSecret(const Parameter& parameter) { return parameter.type == ValueType::kBytes; }

std::string redacted(size_t bytes) { return "<" + std::to_string(bytes) + " bytes redacted>"; }

// One value in the form the operations table uses; false when the bytes do not hold it.
bool readValue(const AParcel* parcel, const Parameter& parameter, bool showSecrets, json* value) {
    switch (parameter.type) {
        case ValueType::kInt32: {
            int32_t v = 0;
            if (AParcel_readInt32(parcel, &v) != STATUS_OK) return false;
            *value = v;
            return true;
        }
        case ValueType::kBytes: {
            std::vector<uint8_t> bytes;
            if (AParcel_readByteArray(parcel, &bytes, ndk::AParcel_stdVectorAllocator<uint8_t>) != STATUS_OK) {
                return false;
            }
            *value = showSecrets || !isSecret(parameter) ? toHex(bytes) : redacted(bytes.size());
            return true;
        }
        case ValueType::kString: {
            std::string text;
            if (AParcel_readString(parcel, &text, ndk::AParcel_stdStringAllocator) != STATUS_OK) return false;
            *value = text;
            return true;
        }
        case ValueType::kCallback: {
            // A binder as it travels: its kind (0 for none) and a handle.
            int32_t kind = 0;
            int32_t handle = 0;
            if (AParcel_readInt32(parcel, &kind) != STATUS_OK || AParcel_readInt32(parcel, &handle) != STATUS_OK) {
                return false;
            }
            *value = kind == 0 ? json(nullptr) : json("binder");
            return true;
        }
        case ValueType::kSimlockInfo: {
            ZvSimlockInfo info;
            if (readNonNullRecord(parcel, &info) != STATUS_OK) return false;
            *value = {{"value", info.value}, {"text", info.text}};
            return true;
        }
        case ValueType::kSimPowerInfo: {
            ZvSimPowerInfo info;
            if (readNonNullRecord(parcel, &info) != STATUS_OK) return false;
            *value = {{"value", info.value}};
            return true;
        }
        case ValueType::kResponseInfo: {
            RadioResponseInfo info;
            if (readNonNullRecord(parcel, &info) != STATUS_OK) return false;
            *value = {{"value1", info.value1}, {"value2", info.value2}, {"value3", info.value3}};
            return true;
        }
    }
    return false;
}

// Reads `parameters` into *values; false (with what was read kept) when the bytes end early
// or do not hold them.
bool readValues(const AParcel* parcel, const std::vector<Parameter>& parameters, bool showSecrets, json* values) {
    *values = json::object();
    if (parcel == nullptr) return false;
    for (const Parameter& p : parameters) {
        json value;
        if (!readValue(parcel, p, showSecrets, &value)) return false;
        (*values)[p.name] = std::move(value);
    }
    return true;
}

const Operation* findOperation(InterfaceId interface, uint32_t code) {
    for (const Operation& op : operations()) {
        if (op.interface == interface && op.code == code) return &op;
    }
    return nullptr;
}

std::string isoTime(uint64_t wallMicros) {
    const time_t seconds = static_cast<time_t>(wallMicros / 1000000);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<unsigned>(wallMicros % 1000000));
    return text;
}

// "name=text" for each field of the values, in the table's order.
std::string fieldsText(const std::vector<Parameter>& parameters, const json& values) {
    std::string text;
    for (const Parameter& p : parameters) {
        auto it = values.find(p.name);
        if (it == values.end()) break;
        std::vector<Field> fields;
        flatten(p, *it, &fields);
        for (const Field& f : fields) {
            if (f.inText) text += " " + f.name + "=" + f.text;
        }
    }
    return text;
}

json describeTransaction(const ABinderHost_TraceRecord& h, const uint8_t* request, const uint8_t* reply,
                         bool showSecrets) {
    const bool oneway = (h.flags & FLAG_ONEWAY) != 0;
    json o = {{"event", "transaction"},
              {"time", isoTime(h.wallMicros)},
              {"direction", h.direction == ABINDER_HOST_TRACE_OUT ? "out" : "in"},
              {"session", h.session},
              {"peer_uid", h.peerUid},
              {"peer_pid", h.peerPid},
              {"code", h.code},
              {"oneway", oneway},
              {"request_bytes", h.requestBytes},
              {"reply_bytes", h.replyBytes},
              {"status", h.status},
              {"status_name", statusName(h.status)},
              {"time_us", h.durationMicros}};
    if (h.call != ABINDER_HOST_TRACE_CALL_TRANSACTION) {
        // The runtime's own requests: no method of an interface.
        o["method"] = h.call == ABINDER_HOST_TRACE_CALL_DESCRIPTOR ? "(descriptor query)" : "(dump)";
        return o;
    }
    CapturedParcel in(request, h.requestCaptured);
    std::string token;
    const InterfaceInfo* interface = nullptr;
    if (in.get() != nullptr && AParcel_readString(in.get(), &token, ndk::AParcel_stdStringAllocator) == STATUS_OK) {
        o["descriptor"] = printable(token);
        for (const InterfaceInfo& info : interfaces()) {
            if (token == info.descriptor) interface = &info;
        }
    }
    const Operation* op = interface != nullptr ? findOperation(interface->id, h.code) : nullptr;
    if (op == nullptr) return o;
    o["interface"] = interface->name;
    o["method"] = op->name;
    json args;
    const bool whole = readValues(in.get(), op->in, showSecrets, &args);
    o["args"] = args;
    // Bytes left out by the capture cap, or bytes that are not what the table says.
    if (!whole) o["args_incomplete"] = h.requestCaptured < h.requestBytes ? "truncated" : "undecodable";
    if (oneway || h.replyCaptured < 4 || h.status != STATUS_OK) return o;
    CapturedParcel out(reply, h.replyCaptured);
    int32_t returned = 0;
    if (out.get() == nullptr || AParcel_readInt32(out.get(), &returned) != STATUS_OK) return o;
    o["returned"] = returned;
    o["returned_name"] = statusName(returned);
    if (returned != STATUS_OK || op->out.empty()) return o;
    json results;
    const bool complete = readValues(out.get(), op->out, showSecrets, &results);
    o["results"] = results;
    if (!complete) o["results_incomplete"] = h.replyCaptured < h.replyBytes ? "truncated" : "undecodable";
    return o;
}

const Operation* operationOf(const json& record) {
    if (!record.contains("interface")) return nullptr;
    const InterfaceId id = record.at("interface") == interfaceInfo(InterfaceId::kRequest).name ? InterfaceId::kRequest
                                                                                               : InterfaceId::kResponse;
    return findOperation(id, record.at("code").get<uint32_t>());
}

// The tap's socket: connected, or -1 with *why.
int connectTap(const std::string& path, std::string* why) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        *why = "the path is empty or too long for a socket";
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        *why = error == ENOENT       ? "no trace tap there (the process opens one with BINDER_HOST_TRACE_TAP or, "
                                       "for zvsimradio-service, trace_tap = true)"
               : error == ECONNREFUSED ? "nothing listens there (the process has ended?)"
                                       : std::string(std::strerror(error));
        return -1;
    }
    return fd;
}

}  // namespace

json describeTapRecord(const ABinderHost_TraceRecord& h, const uint8_t* request, const uint8_t* reply,
                       bool showSecrets) {
    switch (h.kind) {
        case ABINDER_HOST_TRACE_TRANSACTION: return describeTransaction(h, request, reply, showSecrets);
        case ABINDER_HOST_TRACE_LOST: return {{"event", "lost"}, {"count", h.count}};
        case ABINDER_HOST_TRACE_SESSION_ENDED:
            return {{"event", "session_ended"}, {"time", isoTime(h.wallMicros)}, {"session", h.session},
                    {"peer_uid", h.peerUid}, {"peer_pid", h.peerPid}};
        case ABINDER_HOST_TRACE_HELLO:
            return {{"event", "attached"}, {"pid", h.count}, {"version", h.code}, {"capture_bytes", h.requestBytes}};
        default: return {{"event", "unknown"}, {"kind", h.kind}};
    }
}

std::string tapRecordText(const json& r) {
    const std::string event = r.at("event");
    if (event == "lost") return "lost " + std::to_string(r.at("count").get<uint64_t>()) + " records";
    if (event == "attached") {
        return "attached to pid " + std::to_string(r.at("pid").get<uint64_t>()) + " (tap version " +
               std::to_string(r.at("version").get<uint32_t>()) + ")";
    }
    if (event == "session_ended") {
        return r.at("time").get<std::string>() + " session=" + std::to_string(r.at("session").get<uint64_t>()) +
               " ended (peer uid " + std::to_string(r.at("peer_uid").get<uint32_t>()) + " pid " +
               std::to_string(r.at("peer_pid").get<int32_t>()) + ")";
    }
    if (event != "transaction") return "unknown record kind " + std::to_string(r.at("kind").get<uint32_t>());
    std::string text = r.at("time").get<std::string>() + " " + r.at("direction").get<std::string>() +
                       " session=" + std::to_string(r.at("session").get<uint64_t>()) + " ";
    const Operation* op = operationOf(r);
    if (op != nullptr) {
        text += r.at("interface").get<std::string>() + "." + op->name;
        text += fieldsText(op->in, r.at("args"));
        if (r.contains("args_incomplete")) text += " (arguments " + r.at("args_incomplete").get<std::string>() + ")";
    } else if (r.contains("method")) {
        text += r.at("method").get<std::string>();
    } else {
        text += (r.contains("descriptor") ? printable(r.at("descriptor").get<std::string>()) : std::string("?")) +
                " code=" + std::to_string(r.at("code").get<uint32_t>());
    }
    text += r.at("oneway").get<bool>() ? " oneway" : "";
    if (r.contains("returned") && r.at("returned").get<int32_t>() != STATUS_OK) {
        text += " => " + r.at("returned_name").get<std::string>();
    } else if (op != nullptr && r.contains("results")) {
        text += " =>" + fieldsText(op->out, r.at("results"));
        if (r.contains("results_incomplete")) text += " (" + r.at("results_incomplete").get<std::string>() + ")";
    }
    text += " request=" + std::to_string(r.at("request_bytes").get<uint32_t>()) +
            " reply=" + std::to_string(r.at("reply_bytes").get<uint32_t>()) +
            " status=" + r.at("status_name").get<std::string>() +
            " time_us=" + std::to_string(r.at("time_us").get<uint64_t>());
    return text;
}

std::string serviceTapPath(const std::string& socketPath) { return socketPath + ".tap"; }

int runMonitor(const ClientOptions& options, std::ostream& out, std::ostream& err) {
    const std::string path = options.monitor.tapPath.empty() ? serviceTapPath(options.socketPath)
                                                              : options.monitor.tapPath;
    auto fail = [&](const std::string& why, int code) {
        err << "zvsimradio-client: cannot monitor " << path << ": " << why << "\n";
        if (options.json) {
            const json failure = {{"command", "monitor"}, {"ok", false}, {"tap", path}, {"error", why},
                                  {"exit_code", code}};
            out << failure.dump() << std::endl;
        }
        return code;
    };
    std::string why;
    const int fd = connectTap(path, &why);
    if (fd < 0) return fail(why, kExitCannotConnect);

    using Clock = std::chrono::steady_clock;
    const bool bounded = options.monitor.durationS > 0;
    const Clock::time_point end =
            Clock::now() + std::chrono::microseconds(static_cast<int64_t>(options.monitor.durationS * 1e6));
    std::vector<uint8_t> buffer;
    uint64_t shown = 0;
    bool attached = false;
    int code = kExitOk;
    while (options.monitor.count == 0 || shown < options.monitor.count) {
        // Whole records first.
        if (buffer.size() >= sizeof(ABinderHost_TraceRecord)) {
            ABinderHost_TraceRecord header{};
            std::memcpy(&header, buffer.data(), sizeof(header));
            const size_t total = header.recordBytes;
            const size_t captured = size_t{header.requestCaptured} + header.replyCaptured;
            // Records of later versions may be longer, but never beyond what a tap captures.
            if (total < sizeof(header) + captured || total > kMaxRecordBytes) {
                code = fail("the tap sent a malformed record", kExitCallFailed);
                break;
            }
            if (buffer.size() >= total) {
                const uint8_t* request = buffer.data() + sizeof(header);
                const json record = describeTapRecord(header, request, request + header.requestCaptured,
                                                      options.monitor.showSecrets);
                attached = attached || header.kind == ABINDER_HOST_TRACE_HELLO;
                if (header.kind == ABINDER_HOST_TRACE_TRANSACTION) ++shown;
                if (options.json) {
                    out << record.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
                } else if (header.kind == ABINDER_HOST_TRACE_HELLO) {
                    err << "zvsimradio-client: " << tapRecordText(record) << " at " << path << "\n";
                } else {
                    out << tapRecordText(record) << "\n";
                }
                out.flush();
                if (!out) return kExitOutputClosed;
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(total));
                continue;
            }
        }
        int waitMs = -1;
        if (bounded) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) break;
            waitMs = static_cast<int>(left);
        }
        pollfd watched[2] = {{fd, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
        const int ready = poll(watched, 2, waitMs);
        if (ready < 0 && errno != EINTR) break;
        // A reader of our output that has gone ends the monitor, even while the tap is quiet.
        if ((watched[1].revents & (POLLERR | POLLHUP)) != 0) {
            code = kExitOutputClosed;
            break;
        }
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        uint8_t chunk[65536];
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!attached) {
                code = fail("the tap refused this uid (" + std::to_string(geteuid()) +
                                    "): only the process's own uid, or the uids it allows, may attach",
                            kExitCannotConnect);
            } else {
                err << "zvsimradio-client: the tap at " << path << " closed\n";
            }
            break;
        }
        buffer.insert(buffer.end(), chunk, chunk + n);
    }
    ::close(fd);
    return code;
}

}  // namespace zvsr::client
