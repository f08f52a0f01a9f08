#include "client/operations.h"

#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradioResponse.h>

#include <cctype>
#include <limits>
#include <optional>

#include "common/response_info.h"
#include "common/text.h"

namespace zvsr::client {

namespace {

using aidl::vendor::zorva::hardware::zvsimradio::BnZvsimradio;
using aidl::vendor::zorva::hardware::zvsimradio::BnZvsimradioResponse;
using aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio;
using aidl::vendor::zorva::hardware::zvsimradio::IZvsimradioResponse;
using aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimlockInfo;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimPowerInfo;
using nlohmann::json;
using ndk::UniqueAStatus;

int32_t int32Of(const json& args, const char* name) { return args.at(name).get<int32_t>(); }

std::vector<uint8_t> bytesOf(const json& args, const char* name) {
    return fromHex(args.at(name).get<std::string>()).value_or(std::vector<uint8_t>{});
}

// A stub of each interface, asked for the version this library answers. Nothing calls their
// operations.
class RequestVersionProbe : public BnZvsimradio {
public:
    UniqueAStatus GetSimlockDetail(ZvSimlockInfo*) override { return refuse(); }
    UniqueAStatus SetSimPowerState(int32_t, ZvSimPowerInfo*) override { return refuse(); }
    UniqueAStatus setResponseFunctions(const std::shared_ptr<IZvsimradioResponse>&) override { return refuse(); }
    UniqueAStatus responseAcknowledgement() override { return refuse(); }
    UniqueAStatus requestSimAuthentication(int32_t, int32_t, const std::vector<uint8_t>&) override {
        return refuse();
    }
    UniqueAStatus getImsi(int32_t) override { return refuse(); }
    UniqueAStatus getDcxoInfo(int32_t) override { return refuse(); }
    UniqueAStatus getImei(int32_t) override { return refuse(); }

private:
    static UniqueAStatus refuse() { return UniqueAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION); }
};

class ResponseVersionProbe : public BnZvsimradioResponse {
public:
    UniqueAStatus requestSimAuthenticationResponse(const RadioResponseInfo&, const std::vector<uint8_t>&) override {
        return refuse();
    }
    UniqueAStatus getImsiResponse(const RadioResponseInfo&, const std::string&) override { return refuse(); }
    UniqueAStatus getDcxoInfoResponse(const RadioResponseInfo&, int32_t) override { return refuse(); }
    UniqueAStatus getImeiResponse(const RadioResponseInfo&, const std::string&) override { return refuse(); }

private:
    static UniqueAStatus refuse() { return UniqueAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION); }
};

template <class Probe>
int32_t libraryVersion() {
    int32_t version = 0;
    ndk::SharedRefBase::createShared<Probe>()->getInterfaceVersion(&version);
    return version;
}

const Parameter kSlot{"param", ValueType::kInt32, "slot"};
const Parameter kInfo{"info", ValueType::kResponseInfo, "serial, slot and error of the answer"};

std::vector<Operation> buildOperations() {
    const InterfaceId req = InterfaceId::kRequest;
    const InterfaceId rsp = InterfaceId::kResponse;
    const CallKind twoWay = CallKind::kTwoWay;
    const CallKind oneway = CallKind::kOneway;
    return {
            {req, "GetSimlockDetail", 1, twoWay, false, {},
             {{"info", ValueType::kSimlockInfo, "the SIM lock state"}}, "simlock", nullptr, {},
             [](IZvsimradio& s, const CallContext&, const json&, json* r) {
                 ZvSimlockInfo info;
                 UniqueAStatus status = s.GetSimlockDetail(&info);
                 (*r)["info"] = {{"value", info.value}, {"text", info.text}};
                 return status;
             },
             "the SIM lock state"},
            {req, "SetSimPowerState", 2, twoWay, false, {{"state", ValueType::kInt32, "power state to ask for"}},
             {{"info", ValueType::kSimPowerInfo, "the power state now"}}, "power", nullptr, {"1"},
             [](IZvsimradio& s, const CallContext&, const json& a, json* r) {
                 ZvSimPowerInfo info;
                 UniqueAStatus status = s.SetSimPowerState(int32Of(a, "state"), &info);
                 (*r)["info"] = {{"value", info.value}};
                 return status;
             },
             "asks for a SIM power state"},
            {req, "setResponseFunctions", 3, twoWay, false,
             {{"response", ValueType::kCallback, "\"self\" for this client's callback object, or null"}}, {},
             nullptr, nullptr, {"self"},
             [](IZvsimradio& s, const CallContext& c, const json& a, json*) {
                 return s.setResponseFunctions(a.at("response").is_null() ? nullptr : c.self);
             },
             "sets or clears the callback object the service answers through"},
            {req, "responseAcknowledgement", 4, oneway, false, {}, {}, "ack", nullptr, {},
             [](IZvsimradio& s, const CallContext&, const json&, json*) { return s.responseAcknowledgement(); },
             "acknowledges an answer"},
            {req, "requestSimAuthentication", 5, oneway, false,
             {{"param1", ValueType::kInt32, "slot"},
              {"param2", ValueType::kInt32, "second parameter"},
              {"data", ValueType::kBytes, "challenge"}},
             {}, "auth", "requestSimAuthenticationResponse", {"0", "0", "a1b2c3d4"},
             [](IZvsimradio& s, const CallContext&, const json& a, json*) {
                 return s.requestSimAuthentication(int32Of(a, "param1"), int32Of(a, "param2"), bytesOf(a, "data"));
             },
             "asks for a SIM authentication"},
            {req, "getImsi", 6, oneway, false, {kSlot}, {}, "imsi", "getImsiResponse", {"0"},
             [](IZvsimradio& s, const CallContext&, const json& a, json*) { return s.getImsi(int32Of(a, "param")); },
             "asks for a slot's IMSI"},
            {req, "getDcxoInfo", 7, oneway, false, {kSlot}, {}, "dcxo", "getDcxoInfoResponse", {"0"},
             [](IZvsimradio& s, const CallContext&, const json& a, json*) {
                 return s.getDcxoInfo(int32Of(a, "param"));
             },
             "asks for the DCXO value"},
            {req, "getImei", 8, oneway, false, {kSlot}, {}, "imei", "getImeiResponse", {"0"},
             [](IZvsimradio& s, const CallContext&, const json& a, json*) { return s.getImei(int32Of(a, "param")); },
             "asks for a slot's IMEI"},
            {req, "getInterfaceVersion", 0xFFFFFF, twoWay, true, {},
             {{"version", ValueType::kInt32, "interface version"}}, "version", nullptr, {},
             [](IZvsimradio& s, const CallContext&, const json&, json* r) {
                 int32_t version = 0;
                 UniqueAStatus status = s.getInterfaceVersion(&version);
                 (*r)["version"] = version;
                 return status;
             },
             "the service's interface version"},
            {req, "getInterfaceHash", 0xFFFFFE, twoWay, true, {},
             {{"hash", ValueType::kString, "interface hash"}}, "hash", nullptr, {},
             [](IZvsimradio& s, const CallContext&, const json&, json* r) {
                 std::string hash;
                 UniqueAStatus status = s.getInterfaceHash(&hash);
                 (*r)["hash"] = hash;
                 return status;
             },
             "the service's interface hash"},

            {rsp, "requestSimAuthenticationResponse", 1, twoWay, false,
             {kInfo, {"result", ValueType::kBytes, "authentication answer"}}, {}, nullptr, nullptr, {}, nullptr,
             "answers requestSimAuthentication"},
            {rsp, "getImsiResponse", 2, twoWay, false, {kInfo, {"result", ValueType::kString, "IMSI"}}, {},
             nullptr, nullptr, {}, nullptr, "answers getImsi"},
            {rsp, "getDcxoInfoResponse", 3, twoWay, false, {kInfo, {"result", ValueType::kInt32, "DCXO value"}},
             {}, nullptr, nullptr, {}, nullptr, "answers getDcxoInfo"},
            {rsp, "getImeiResponse", 4, twoWay, false, {kInfo, {"result", ValueType::kString, "IMEI"}}, {},
             nullptr, nullptr, {}, nullptr, "answers getImei"},
            {rsp, "getInterfaceVersion", 0xFFFFFF, twoWay, true, {},
             {{"version", ValueType::kInt32, "interface version"}}, nullptr, nullptr, {}, nullptr,
             "the callback object's interface version"},
            {rsp, "getInterfaceHash", 0xFFFFFE, twoWay, true, {}, {{"hash", ValueType::kString, "interface hash"}},
             nullptr, nullptr, {}, nullptr, "the callback object's interface hash"},
    };
}

// Checks one JSON value against its type and stores it in the form the invocations read.
bool acceptJson(const Parameter& p, const json& value, json* args, std::string* error) {
    const std::string key = std::string("\"") + p.name + "\"";
    switch (p.type) {
        case ValueType::kInt32:
            if (!value.is_number_integer() || value.get<int64_t>() < std::numeric_limits<int32_t>::min() ||
                value.get<int64_t>() > std::numeric_limits<int32_t>::max() ||
                (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t{INT32_MAX})) {
                *error = key + " must be an int32, not " + value.dump();
                return false;
            }
            (*args)[p.name] = value.get<int32_t>();
            return true;
        case ValueType::kBytes: {
            if (value.is_string()) {
                std::optional<std::vector<uint8_t>> bytes = fromHex(value.get<std::string>());
                if (bytes) {
                    (*args)[p.name] = toHex(*bytes);
                    return true;
                }
            } else if (value.is_array()) {
                std::vector<uint8_t> bytes;
                bool good = true;
                for (const json& b : value) {
                    good = good && b.is_number_integer() && b.get<int64_t>() >= 0 && b.get<int64_t>() <= 255;
                    if (good) bytes.push_back(static_cast<uint8_t>(b.get<int64_t>()));
                }
                if (good) {
                    (*args)[p.name] = toHex(bytes);
                    return true;
                }
            }
            *error = key + " must be hex digits or an array of numbers 0 to 255, not " + value.dump();
            return false;
        }
        case ValueType::kString:
            if (!value.is_string()) {
                *error = key + " must be a string, not " + value.dump();
                return false;
            }
            (*args)[p.name] = value;
            return true;
        case ValueType::kCallback:
            if (!value.is_null() && value != "self") {
                *error = key + " must be \"self\" or null, not " + value.dump();
                return false;
            }
            (*args)[p.name] = value;
            return true;
        default: break;
    }
    *error = key + " cannot be given on the command line";
    return false;
}

bool acceptWord(const Parameter& p, const std::string& word, json* args, std::string* error) {
    const std::string name = placeholder(p);
    switch (p.type) {
        case ValueType::kInt32:
            if (std::optional<int32_t> n = parseInt32(word)) {
                (*args)[p.name] = *n;
                return true;
            }
            *error = name + " must be an int32, not " + quotedText(word);
            return false;
        case ValueType::kBytes:
            if (std::optional<std::vector<uint8_t>> bytes = fromHex(word)) {
                (*args)[p.name] = toHex(*bytes);
                return true;
            }
            *error = name + " must be hex digits, two per byte, not " + quotedText(word);
            return false;
        case ValueType::kString: (*args)[p.name] = word; return true;
        case ValueType::kCallback:
            if (word == "self" || word == "null") {
                (*args)[p.name] = word == "self" ? json("self") : json(nullptr);
                return true;
            }
            *error = name + " must be self or null, not " + quotedText(word);
            return false;
        default: break;
    }
    *error = name + " cannot be given on the command line";
    return false;
}

void addScalar(const std::string& name, ValueType type, const json& value, std::vector<Field>* fields) {
    Field f{name, value, "", "", true};
    switch (type) {
        case ValueType::kInt32: f.text = f.bare = std::to_string(value.get<int32_t>()); break;
        case ValueType::kBytes: f.text = f.bare = value.get<std::string>(); break;
        case ValueType::kString:
            f.text = quotedText(value.get<std::string>());
            f.bare = printable(value.get<std::string>());
            break;
        default: f.text = f.bare = value.is_null() ? "null" : printable(value.get<std::string>()); break;
    }
    fields->push_back(std::move(f));
}

}  // namespace

const char* typeName(ValueType type) {
    switch (type) {
        case ValueType::kInt32: return "int32";
        case ValueType::kBytes: return "byte[]";
        case ValueType::kString: return "String";
        case ValueType::kCallback: return "IZvsimradioResponse";
        case ValueType::kSimlockInfo: return "ZvSimlockInfo";
        case ValueType::kSimPowerInfo: return "ZvSimPowerInfo";
        case ValueType::kResponseInfo: return "RadioResponseInfo";
    }
    return "?";
}

// The tables are never destroyed: callbacks may still look them up on binder threads while
// the program exits.
const std::vector<InterfaceInfo>& interfaces() {
    static const auto* list = new std::vector<InterfaceInfo>{
            {InterfaceId::kRequest, "IZvsimradio", IZvsimradio::descriptor, IZvsimradio::hash,
             libraryVersion<RequestVersionProbe>()},
            {InterfaceId::kResponse, "IZvsimradioResponse", IZvsimradioResponse::descriptor,
             IZvsimradioResponse::hash, libraryVersion<ResponseVersionProbe>()},
    };
    return *list;
}

const InterfaceInfo& interfaceInfo(InterfaceId id) { return interfaces()[id == InterfaceId::kRequest ? 0 : 1]; }

const std::vector<Operation>& operations() {
    static const auto* table = new std::vector<Operation>(buildOperations());
    return *table;
}

const Operation* findRequest(std::string_view nameOrCode) {
    const std::optional<int32_t> code = parseInt32(nameOrCode);
    for (const Operation& op : operations()) {
        if (op.interface != InterfaceId::kRequest) continue;
        if (nameOrCode == op.name || (op.command != nullptr && nameOrCode == op.command) ||
            (code && static_cast<transaction_code_t>(*code) == op.code)) {
            return &op;
        }
    }
    return nullptr;
}

const Operation* findCallback(std::string_view name) {
    for (const Operation& op : operations()) {
        if (op.interface == InterfaceId::kResponse && name == op.name) return &op;
    }
    return nullptr;
}

const Operation* answerOf(const Operation& request) {
    return request.answeredBy != nullptr ? findCallback(request.answeredBy) : nullptr;
}

const Operation* requestOf(const Operation& callback) {
    for (const Operation& op : operations()) {
        if (op.answeredBy != nullptr && callback.name == std::string_view(op.answeredBy)) return &op;
    }
    return nullptr;
}

std::string placeholder(const Parameter& parameter) {
    std::string name(parameter.name);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

bool argumentsFromWords(const Operation& op, const std::vector<std::string>& words, json* args,
                        std::string* error) {
    json out = json::object();
    if (words.size() > op.in.size()) {
        *error = "unexpected argument " + quotedText(words[op.in.size()]);
        return false;
    }
    for (size_t i = 0; i < op.in.size(); ++i) {
        if (i >= words.size()) {
            std::string missing;
            for (size_t k = i; k < op.in.size(); ++k) missing += (missing.empty() ? "" : " ") + placeholder(op.in[k]);
            *error = std::string(op.name) + " needs " + missing;
            return false;
        }
        if (!acceptWord(op.in[i], words[i], &out, error)) return false;
    }
    *args = std::move(out);
    return true;
}

bool argumentsFromJson(const Operation& op, const std::string& text, json* args, std::string* error) {
    const json input = json::parse(text, nullptr, false);
    if (input.is_discarded() || !input.is_object()) {
        *error = "-d must be a JSON object, not " + quotedText(text);
        return false;
    }
    json out = json::object();
    for (const Parameter& p : op.in) {
        auto it = input.find(p.name);
        if (it == input.end()) {
            *error = std::string(op.name) + " needs \"" + p.name + "\" (" + typeName(p.type) + ")";
            return false;
        }
        if (!acceptJson(p, *it, &out, error)) return false;
    }
    for (auto it = input.begin(); it != input.end(); ++it) {
        if (!out.contains(it.key())) {
            *error = std::string(op.name) + " has no parameter " + quotedText(it.key());
            return false;
        }
    }
    *args = std::move(out);
    return true;
}

void flatten(const Parameter& parameter, const json& value, std::vector<Field>* fields) {
    switch (parameter.type) {
        case ValueType::kSimlockInfo:
            addScalar("value", ValueType::kInt32, value.at("value"), fields);
            addScalar("text", ValueType::kString, value.at("text"), fields);
            return;
        case ValueType::kSimPowerInfo: addScalar("value", ValueType::kInt32, value.at("value"), fields); return;
        case ValueType::kResponseInfo: {
            RadioResponseInfo info;
            info.value1 = value.at("value1").get<int32_t>();
            info.value2 = value.at("value2").get<int32_t>();
            info.value3 = value.at("value3").get<int32_t>();
            addScalar("serial", ValueType::kInt32, serialOf(info), fields);
            addScalar("slot", ValueType::kInt32, slotOf(info), fields);
            const std::string errorName = responseErrorName(errorOf(info));
            fields->push_back({"error", errorOf(info), errorName, errorName, true});
            fields->push_back({"error_name", errorName, errorName, errorName, false});
            return;
        }
        default: addScalar(parameter.name, parameter.type, value, fields); return;
    }
}

}  // namespace zvsr::client
