#include "client/report.h"

#include <nlohmann/json.hpp>

#include <ostream>

#include "common/response_info.h"
#include "common/status_names.h"
#include "common/text.h"

namespace zvsr::client {

namespace {

using nlohmann::json;

// Strings from the service need not be UTF-8: bad bytes become U+FFFD instead of an
// exception.
std::string encode(const json& object) {
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

json answerObject(const ReceivedCallback& c) {
    json o = {{"command", callbackCommand(c.kind)},
              {"ok", true},
              {"serial", serialOf(c.info)},
              {"slot", slotOf(c.info)},
              {"error", errorOf(c.info)},
              {"error_name", responseErrorName(errorOf(c.info))}};
    switch (c.kind) {
        case CallbackKind::kAuthentication: o["result"] = toHex(c.bytes); break;
        case CallbackKind::kDcxo: o["result"] = c.number; break;
        case CallbackKind::kImsi:
        case CallbackKind::kImei: o["result"] = c.text; break;
    }
    return o;
}

std::string answerText(const ReceivedCallback& c) {
    std::string text = std::string(callbackCommand(c.kind)) +
                       ": serial=" + std::to_string(serialOf(c.info)) +
                       " slot=" + std::to_string(slotOf(c.info)) +
                       " error=" + responseErrorName(errorOf(c.info)) + " result=";
    switch (c.kind) {
        case CallbackKind::kAuthentication: text += toHex(c.bytes); break;
        case CallbackKind::kDcxo: text += std::to_string(c.number); break;
        case CallbackKind::kImsi:
        case CallbackKind::kImei: text += quotedText(c.text); break;
    }
    return text;
}

}  // namespace

Report::Report(bool json, std::ostream& out, std::ostream& err) : json_(json), out_(out), err_(err) {}

void Report::line(const std::string& text) { out_ << text << std::endl; }

void Report::failure(const std::string& text, const std::string& jsonLine) {
    err_ << "zvsimradio-client: " << text << std::endl;
    if (json_) out_ << jsonLine << std::endl;
}

void Report::version(int32_t version) {
    line(json_ ? encode({{"command", "version"}, {"ok", true}, {"version", version}})
               : "version: " + std::to_string(version));
}

void Report::hash(const std::string& hash) {
    line(json_ ? encode({{"command", "hash"}, {"ok", true}, {"hash", hash}})
               : "hash: " + printable(hash));
}

void Report::simlock(const aidl::vendor::zorva::hardware::zvsimradio::ZvSimlockInfo& info) {
    line(json_ ? encode({{"command", "simlock"}, {"ok", true}, {"value", info.value}, {"text", info.text}})
               : "simlock: value=" + std::to_string(info.value) + " text=" + quotedText(info.text));
}

void Report::power(int32_t requested,
                   const aidl::vendor::zorva::hardware::zvsimradio::ZvSimPowerInfo& info) {
    line(json_ ? encode({{"command", "power"}, {"ok", true}, {"requested", requested}, {"value", info.value}})
               : "power: requested=" + std::to_string(requested) +
                         " value=" + std::to_string(info.value));
}

void Report::acknowledged() {
    line(json_ ? encode({{"command", "ack"}, {"ok", true}}) : "ack: sent");
}

void Report::answer(const ReceivedCallback& callback) {
    line(json_ ? encode(answerObject(callback)) : answerText(callback));
}

void Report::dump(const std::vector<std::string>& lines) {
    if (json_) {
        line(encode({{"command", "dump"}, {"ok", true}, {"lines", lines}}));
        return;
    }
    std::string text = "dump:";
    for (const std::string& l : lines) text += "\n  " + printable(l);
    line(text);
}

void Report::callFailed(const std::string& command, binder_status_t status) {
    failure(command + " failed: status " + describeStatus(status),
            encode({{"command", command}, {"ok", false}, {"status", status},
                    {"status_name", statusName(status)}}));
}

void Report::timedOut(const std::string& command, int timeoutMs, size_t received, size_t expected) {
    failure(command + ": no answer within " + std::to_string(timeoutMs) + " ms (" +
                    std::to_string(received) + " of " + std::to_string(expected) + " answers)",
            encode({{"command", command}, {"ok", false}, {"timeout_ms", timeoutMs},
                    {"answers", received}, {"expected", expected}}));
}

void Report::unexpected(const ReceivedCallback& callback, const std::string& why) {
    json o = answerObject(callback);
    o["ok"] = false;
    o["unexpected"] = why;
    failure("unexpected answer (" + why + "): " + answerText(callback), encode(o));
}

void Report::cannotConnect(const std::string& path, const std::string& reason) {
    failure("cannot connect to " + printable(path) + ": " + reason,
            encode({{"command", "connect"}, {"ok", false}, {"socket", path}, {"reason", reason}}));
}

}  // namespace zvsr::client
