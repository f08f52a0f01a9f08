#include "client/report.h"

#include <poll.h>

#include <cctype>
#include <cstdio>
#include <ostream>

#include "common/response_info.h"
#include "common/status_names.h"
#include "common/text.h"

namespace zvsr::client {

namespace {

using nlohmann::json;

// Strings from the service need not be UTF-8: bad bytes become U+FFFD instead of an
// exception.
std::string encode(const json& object) { return object.dump(-1, ' ', false, json::error_handler_t::replace); }

std::vector<Field> argumentFields(const Operation& op, const json& args) {
    std::vector<Field> fields;
    for (const Parameter& p : op.in) flatten(p, args.at(p.name), &fields);
    return fields;
}

std::vector<Field> callbackFields(const ReceivedCallback& c) {
    std::vector<Field> fields;
    const json info = {{"value1", c.info.value1}, {"value2", c.info.value2}, {"value3", c.info.value3}};
    for (const Parameter& p : c.op->in) flatten(p, p.type == ValueType::kResponseInfo ? info : c.result, &fields);
    return fields;
}

std::string pairs(const std::vector<Field>& fields) {
    std::string text;
    for (const Field& f : fields) {
        if (!f.inText) continue;
        text += (text.empty() ? "" : " ") + f.name + "=" + f.text;
    }
    return text;
}

void addFields(json* object, const std::vector<Field>& fields) {
    for (const Field& f : fields) (*object)[f.name] = f.value;
}

json answerObject(const std::string& label, const Operation& request, const ReceivedCallback& c) {
    json o = {{"command", label}, {"operation", request.name}, {"callback", c.op->name},
              {"ok", errorOf(c.info) == kErrorNone}};
    addFields(&o, callbackFields(c));
    return o;
}

std::string answerText(const std::string& head, const ReceivedCallback& c) {
    return head + ": " + pairs(callbackFields(c));
}

std::string number(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.*f", decimals, value);
    return buffer;
}

// ---- dump tree ----

size_t indentOf(const std::string& line) {
    const size_t first = line.find_first_not_of(' ');
    return first == std::string::npos ? line.size() : first;
}

std::string keyOf(std::string text) {
    for (char& c : text) {
        c = c == ' ' || c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Undoes quotedText: the text between the quotes with \" \\ and \xNN resolved.
std::string unquoted(const std::string& text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return text;
    std::string out;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] == '\\' && i + 2 < text.size()) {
            if (text[i + 1] == 'x' && i + 4 < text.size()) {
                if (std::optional<std::vector<uint8_t>> b = fromHex(text.substr(i + 2, 2))) {
                    out.push_back(static_cast<char>((*b)[0]));
                    i += 3;
                    continue;
                }
            }
            out.push_back(text[++i]);
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// Words split at spaces outside double quotes.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' && !quoted) {
            if (!word.empty()) out.push_back(word);
            word.clear();
            continue;
        }
        if (c == '\\' && quoted && i + 1 < text.size()) {
            word.push_back(c);
            word.push_back(text[++i]);
            continue;
        }
        if (c == '"') quoted = !quoted;
        word.push_back(c);
    }
    if (!word.empty()) out.push_back(word);
    return out;
}

// A leaf value as the dump shows it, unquoted. Leaves stay text: whether "22201" is a count
// or an IMSI is the service's knowledge, not the client's.
json scalar(const std::string& text) { return json(unquoted(text)); }

// An object when every word is name=value, else nothing.
std::optional<json> assignments(const std::vector<std::string>& list) {
    if (list.empty()) return std::nullopt;
    json o = json::object();
    for (const std::string& w : list) {
        const size_t eq = w.find('=');
        if (eq == std::string::npos || eq == 0 || w[0] == '"') return std::nullopt;
        o[keyOf(w.substr(0, eq))] = scalar(w.substr(eq + 1));
    }
    return o;
}

void merge(json* into, const json& from) {
    for (auto it = from.begin(); it != from.end(); ++it) (*into)[it.key()] = it.value();
}

json block(const std::vector<std::string>& lines, size_t* i) {
    json object = json::object();
    const size_t indent = indentOf(lines[*i]);
    while (*i < lines.size()) {
        const std::string& raw = lines[*i];
        if (raw.find_first_not_of(' ') == std::string::npos) {
            ++*i;
            continue;
        }
        if (indentOf(raw) < indent) break;
        const std::string text = raw.substr(indentOf(raw));
        ++*i;
        json children = json::object();
        while (*i < lines.size() && lines[*i].find_first_not_of(' ') == std::string::npos) ++*i;
        if (*i < lines.size() && indentOf(lines[*i]) > indent) children = block(lines, i);

        const size_t colon = text.find(": ");
        if (text.back() == ':' && colon == std::string::npos) {
            object[keyOf(text.substr(0, text.size() - 1))] = children;
        } else if (colon != std::string::npos) {
            const std::string rest = text.substr(colon + 2);
            if (std::optional<json> a = assignments(words(rest))) {
                merge(&*a, children);
                object[keyOf(text.substr(0, colon))] = *a;
            } else {
                // A count with its items under it ("clients: 1"): the items sit beside it.
                object[keyOf(text.substr(0, colon))] = scalar(rest);
                merge(&object, children);
            }
        } else {
            std::vector<std::string> list = words(text);
            std::optional<json> item;
            if (list.size() > 1 && list[0].find('=') == std::string::npos) {
                item = assignments(std::vector<std::string>(list.begin() + 1, list.end()));
            }
            if (item) {
                merge(&*item, children);
                object[keyOf(list[0])].push_back(*item);
            } else {
                object["text"].push_back(text);
                merge(&object, children);
            }
        }
    }
    return object;
}

}  // namespace

std::string jsonLine(const json& object) { return encode(object); }

json dumpTree(const std::vector<std::string>& lines) {
    size_t i = 0;
    while (i < lines.size() && lines[i].find_first_not_of(' ') == std::string::npos) ++i;
    if (i == lines.size()) return json::object();
    json tree = json::object();
    while (i < lines.size()) merge(&tree, block(lines, &i));
    return tree;
}

Report::Report(bool json, std::ostream& out, std::ostream& err) : json_(json), out_(out), err_(err) {}

bool Report::closed() const {
    if (!out_.good()) return true;
    if (outFd_ < 0) return false;
    // A pipe whose reader has gone polls as an error; a file or a terminal never does.
    pollfd p{outFd_, 0, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

void Report::line(const std::string& text) { out_ << text << std::endl; }

void Report::failure(const std::string& text, const std::string& jsonLine) {
    err_ << "zvsimradio-client: " << text << std::endl;
    if (json_) out_ << jsonLine << std::endl;
}

void Report::result(const std::string& label, const Operation& op, const json& args, const json& results) {
    std::vector<Field> fields = argumentFields(op, args);
    for (const Parameter& p : op.out) flatten(p, results.at(p.name), &fields);
    if (json_) {
        json o = {{"command", label}, {"operation", op.name}, {"ok", true}};
        if (op.kind == CallKind::kOneway) o["sent"] = true;
        addFields(&o, fields);
        line(encode(o));
        return;
    }
    std::string text = label + ":";
    if (op.kind == CallKind::kOneway) {
        text += " sent";
        if (!fields.empty()) text += " " + pairs(fields);
    } else if (op.in.empty() && fields.size() == 1) {
        text += " " + fields[0].bare;
    } else {
        text += fields.empty() ? " done" : " " + pairs(fields);
    }
    line(text);
}

void Report::answer(const std::string& label, const std::string& head, const Operation& request,
                    const ReceivedCallback& callback) {
    line(json_ ? encode(answerObject(label, request, callback)) : answerText(head, callback));
}

void Report::serviceError(const std::string& label, const ReceivedCallback& callback) {
    err_ << "zvsimradio-client: " << label << ": the service answered error "
         << responseErrorName(errorOf(callback.info)) << std::endl;
}

void Report::dump(const std::vector<std::string>& lines) {
    if (json_) {
        line(encode({{"command", "dump"}, {"ok", true}, {"lines", lines}, {"dump", dumpTree(lines)}}));
        return;
    }
    std::string text = "dump:";
    for (const std::string& l : lines) text += "\n  " + printable(l);
    line(text);
}

void Report::summary(const std::string& setupText, const json& setup, const LatencySummary& s) {
    if (json_) {
        json o = {{"command", "summary"}, {"ok", true}};
        merge(&o, setup);
        merge(&o, json{{"calls", s.calls},
                       {"seconds", s.seconds},
                       {"calls_per_second", s.callsPerSecond},
                       {"p50_us", s.p50Us},
                       {"p99_us", s.p99Us},
                       {"p999_us", s.p999Us},
                       {"max_us", s.maxUs},
                       {"p999_sound", s.p999Sound},
                       {"samples_for_p999", kSamplesForP999}});
        line(encode(o));
        return;
    }
    std::string text;
    if (!setupText.empty()) text = setupText + "\n";
    text += "summary: " + std::to_string(s.calls) + " calls in " + number(s.seconds, 3) + " s, " +
            number(s.callsPerSecond, 0) + " calls/s; latency p50 " + number(s.p50Us, 1) + " us, p99 " +
            number(s.p99Us, 1) + " us, p999 " + number(s.p999Us, 1) + " us, max " + number(s.maxUs, 1) + " us";
    if (!s.p999Sound) {
        text += " (p999 from " + std::to_string(s.calls) + " samples: it needs " +
                std::to_string(kSamplesForP999) + " or more)";
    }
    line(text);
}

void Report::document(const std::string& text, const json& object) {
    if (json_) {
        line(encode(object));
    } else {
        out_ << text << std::flush;
    }
}

void Report::callFailed(const std::string& command, binder_status_t status) {
    failure(command + " failed: status " + describeStatus(status),
            encode({{"command", command}, {"ok", false}, {"status", status}, {"status_name", statusName(status)}}));
}

void Report::timedOut(const std::string& command, int timeoutMs, size_t received, size_t expected) {
    failure(command + ": no answer within " + std::to_string(timeoutMs) + " ms (" + std::to_string(received) +
                    " of " + std::to_string(expected) + " answers)",
            encode({{"command", command}, {"ok", false}, {"timeout_ms", timeoutMs}, {"answers", received},
                    {"expected", expected}}));
}

void Report::unexpected(const std::string& label, const std::string& head, const Operation& request,
                        const ReceivedCallback& callback, const std::string& why) {
    json o = answerObject(label, request, callback);
    o["ok"] = false;
    o["unexpected"] = why;
    failure("unexpected answer (" + why + "): " + answerText(head, callback), encode(o));
}

void Report::problem(const std::string& text, const json& object) { failure(text, encode(object)); }

void Report::cannotConnect(const std::string& path, const std::string& reason) {
    failure("cannot connect to " + printable(path) + ": " + reason,
            encode({{"command", "connect"}, {"ok", false}, {"socket", path}, {"reason", reason}}));
}

}  // namespace zvsr::client
