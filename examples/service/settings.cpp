#include "service/settings.h"

#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>
#include <toml.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <sstream>
#include <utility>

#include "common/text.h"

namespace zvsr::service {

namespace {

constexpr size_t kImeiDigits = 15;
constexpr size_t kImsiMinDigits = 5;
constexpr size_t kImsiMaxDigits = 15;

// What travels in a frame beside a text or a byte array, for the bounds of the values.
constexpr size_t kFrameHeaderBytes = 40;
constexpr size_t kInt32Bytes = 4;
// A string or byte array: its int32 count, then the bytes padded to a multiple of 4.
constexpr size_t kCountBytes = kInt32Bytes;
constexpr size_t kMostPadding = 3;
// A record as a result or an argument: the non-null marker, then its size prefix.
constexpr size_t kRecordFramingBytes = 2 * kInt32Bytes;
// Kept free for fields that a later version of a record may add.
constexpr size_t kFrameMargin = 1024;

// The bytes left for one string or byte array in a frame whose other data is `otherBytes`.
constexpr size_t roomInFrame(size_t otherBytes) {
    return kServiceFrameLimit - kFrameHeaderBytes - otherBytes - kCountBytes - kMostPadding - kFrameMargin;
}

struct Problem {
    uint32_t line;
    std::string text;
};

std::string joinProblems(std::vector<Problem> problems) {
    std::stable_sort(problems.begin(), problems.end(),
                     [](const Problem& a, const Problem& b) { return a.line < b.line; });
    std::string out;
    for (const Problem& p : problems) {
        if (!out.empty()) out += '\n';
        out += p.text;
    }
    return out;
}

// The parser recurses once per nesting level and per dotted part of a key, and spends time
// proportional to the items on a line times the line's length: the text is refused before it
// is parsed when any of these is beyond its bound. Strings and comments are skipped the way
// the parser reads them, so brackets or commas inside them count for nothing.
class ShapeScan {
public:
    ShapeScan(std::string_view text, const std::string& name) : text_(text), name_(name) {}

    // Empty when the text is within every bound, else "<name>:<line>: <what>".
    std::string problem() {
        size_t depth = 0;
        size_t commas = 0;
        size_t dots = 0;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            switch (c) {
                case '\n':
                    ++line_;
                    commas = 0;
                    dots = 0;
                    break;
                case '#':
                    while (at_ + 1 < text_.size() && text_[at_ + 1] != '\n') ++at_;
                    break;
                case '"':
                case '\'':
                    skipString(c);
                    continue;
                case '[':
                case '{':
                    if (++depth > kMaxSettingsNesting) {
                        return where() + "nested deeper than " + std::to_string(kMaxSettingsNesting) +
                               " levels of [ ] and { }";
                    }
                    dots = 0;
                    break;
                case ']':
                case '}':
                    if (depth > 0) --depth;
                    dots = 0;
                    break;
                case ',':
                    if (++commas >= kMaxItemsPerLine) {
                        return where() + "more than " + std::to_string(kMaxItemsPerLine) +
                               " items on one line; put a long list on several lines";
                    }
                    dots = 0;
                    break;
                case '=':
                    dots = 0;
                    break;
                case '.':
                    if (++dots >= kMaxKeyParts) {
                        return where() + "a key of more than " + std::to_string(kMaxKeyParts) + " dotted parts";
                    }
                    break;
                default: break;
            }
            ++at_;
        }
        return "";
    }

private:
    std::string where() const { return name_ + ":" + std::to_string(line_) + ": "; }

    // Moves past the string that starts at at_ with `quote`: a basic string ("..., with
    // backslash escapes) or a literal one ('...), each on one line or, tripled, on several.
    // An unterminated one ends at the end of its line (or of the text); the parser reports it.
    void skipString(char quote) {
        const bool escapes = quote == '"';
        const bool multiline = text_.compare(at_, 3, std::string(3, quote)) == 0;
        at_ += multiline ? 3 : 1;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '\n') {
                if (!multiline) return;
                ++line_;
            } else if (escapes && c == '\\') {
                if (at_ + 1 < text_.size() && text_[at_ + 1] == '\n') {
                    if (!multiline) return;
                    ++line_;
                }
                at_ += 2;
                continue;
            } else if (c == quote) {
                if (!multiline) {
                    ++at_;
                    return;
                }
                if (text_.compare(at_, 3, std::string(3, quote)) == 0) {
                    at_ += 3;
                    // Up to two more quotes right before the end belong to the string.
                    for (int extra = 0; extra < 2 && at_ < text_.size() && text_[at_] == quote; ++extra) ++at_;
                    return;
                }
            }
            ++at_;
        }
    }

    std::string_view text_;
    const std::string& name_;
    size_t at_ = 0;
    size_t line_ = 1;
};

// Checks the values of one TOML document and collects every problem with its line.
class FileReader {
public:
    explicit FileReader(std::string name) : name_(std::move(name)) {}

    void problem(const toml::value& at, const std::string& key, const std::string& what) {
        const toml::source_location where = at.location();
        std::string text = name_ + ":" + std::to_string(where.line()) + ": " + key + ": " + what;
        std::string shown = where.line_str();
        if (shown.size() > kShownLineBytes) shown = shown.substr(0, kShownLineBytes) + "...";
        if (!shown.empty()) text += "\n    | " + shown;
        problems_.push_back({static_cast<uint32_t>(where.line()), std::move(text)});
    }

    bool table(const toml::value& value, const std::string& key) {
        if (value.is_table()) return true;
        problem(value, key, "must be a table (a [" + key + "] section)");
        return false;
    }

    // Reports keys of the table outside `known`.
    void onlyKeys(const toml::value& table, const std::string& section,
                  std::initializer_list<const char*> known) {
        for (const auto& [key, value] : table.as_table()) {
            const bool found = std::any_of(known.begin(), known.end(),
                                           [&key = key](const char* k) { return key == k; });
            if (!found) problem(value, section + "." + key, "unknown setting");
        }
    }

    std::optional<int64_t> integer(const toml::value& value, const std::string& key,
                                   int64_t min, int64_t max) {
        if (!value.is_integer()) {
            problem(value, key, "must be an integer");
            return std::nullopt;
        }
        const int64_t v = value.as_integer();
        if (v < min || v > max) {
            problem(value, key,
                    std::to_string(v) + " is outside " + std::to_string(min) + " to " +
                            std::to_string(max));
            return std::nullopt;
        }
        return v;
    }

    std::optional<int32_t> int32(const toml::value& value, const std::string& key) {
        auto v = integer(value, key, std::numeric_limits<int32_t>::min(),
                         std::numeric_limits<int32_t>::max());
        return v ? std::optional<int32_t>(static_cast<int32_t>(*v)) : std::nullopt;
    }

    std::optional<std::string> string(const toml::value& value, const std::string& key) {
        if (!value.is_string()) {
            problem(value, key, "must be a string");
            return std::nullopt;
        }
        return value.as_string().str;
    }

    std::vector<Problem> takeProblems() { return std::move(problems_); }
    bool ok() const { return problems_.empty(); }

private:
    // The source line shown under a problem is cut here: a value may fill a whole line.
    static constexpr size_t kShownLineBytes = 160;

    std::string name_;
    std::vector<Problem> problems_;
};

// The checks shared by the file and the flags. Each returns an empty string when the value is
// good, else what is wrong with it.
std::string checkImei(const std::string& imei) {
    return isDigits(imei, kImeiDigits, kImeiDigits) ? "" : "an IMEI is 15 decimal digits";
}
std::string checkImsi(const std::string& imsi) {
    return isDigits(imsi, kImsiMinDigits, kImsiMaxDigits) ? ""
                                                          : "an IMSI is 5 to 15 decimal digits";
}
std::optional<AuthRule> authRuleFromName(const std::string& name) {
    for (AuthRule rule : {AuthRule::kEcho, AuthRule::kXor, AuthRule::kReverse, AuthRule::kFixed}) {
        if (name == authRuleName(rule)) return rule;
    }
    return std::nullopt;
}
constexpr const char* kAuthRuleChoices = "must be one of echo, xor, reverse, fixed";
constexpr const char* kPowerReportChoices = "must be \"requested\" or an int32";

std::string checkSimlockText(const std::string& text) {
    if (text.size() <= maxSimlockTextBytes()) return "";
    return std::to_string(text.size()) + " bytes; at most " + std::to_string(maxSimlockTextBytes()) +
           " fit in the reply (frames of at most " + std::to_string(kServiceFrameLimit) + " bytes)";
}
std::string checkAuthAnswer(const std::vector<uint8_t>& answer) {
    if (answer.size() <= maxAuthAnswerBytes()) return "";
    return std::to_string(answer.size()) + " bytes; at most " + std::to_string(maxAuthAnswerBytes()) +
           " fit in the callback (frames of at most " + std::to_string(kServiceFrameLimit) + " bytes)";
}

// Reads octal permission bits ("0660", "660") into *mode, or says what is wrong with them.
std::string parseSocketMode(const std::string& digits, mode_t* mode) {
    const bool octal = !digits.empty() && digits.size() <= 4 &&
                       std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; });
    if (!octal) return "must be octal digits, as in \"0660\"";
    const auto bits = static_cast<mode_t>(std::stoul(digits, nullptr, 8));
    if (bits > 0777) return digits + " has bits beyond 0777";
    if ((bits & 0600) != 0600) return digits + " must let the owner read and write (0600)";
    *mode = bits;
    return "";
}

// The largest uid: (uid_t)-1 stands for no uid in the system's calls.
constexpr int64_t kMaxUid = static_cast<int64_t>(std::numeric_limits<uid_t>::max()) - 1;
constexpr const char* kNoUids = "must list at least one uid; leave it out for the service's own uid only";

std::string uidProblem(int64_t uid) {
    if (uid >= 0 && uid <= kMaxUid) return "";
    return std::to_string(uid) + " is outside 0 to " + std::to_string(kMaxUid);
}

// Reads "1000,1001" into *uids, or says what is wrong with it.
std::string parseUidList(std::string_view text, std::vector<uid_t>* uids) {
    if (text.empty()) return kNoUids;
    for (;;) {
        const std::string_view item = text.substr(0, text.find(','));
        int64_t uid = -1;
        const char* end = item.data() + item.size();
        const auto [stop, fault] = std::from_chars(item.data(), end, uid);
        if (item.empty() || fault != std::errc() || stop != end) return "\"" + std::string(item) + "\" is not a uid";
        if (std::string why = uidProblem(uid); !why.empty()) return why;
        if (std::find(uids->begin(), uids->end(), static_cast<uid_t>(uid)) != uids->end()) {
            return "lists " + std::to_string(uid) + " twice";
        }
        uids->push_back(static_cast<uid_t>(uid));
        if (item.size() == text.size()) return "";
        text.remove_prefix(item.size() + 1);
    }
}

std::string octalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode));
    return text;
}

void readService(FileReader& r, const toml::value& table, ServiceSettings* s) {
    r.onlyKeys(table, "service",
               {"socket", "threads", "socket_mode", "allowed_uids", "sessions_per_uid", "callback_timeout_ms",
                "trace_tap"});
    if (table.contains("socket")) {
        const toml::value& v = table.at("socket");
        if (auto path = r.string(v, "service.socket")) {
            if (path->empty()) {
                r.problem(v, "service.socket", "must not be empty");
            } else {
                s->socketPath = *path;
            }
        }
    }
    if (table.contains("threads")) {
        if (auto n = r.integer(table.at("threads"), "service.threads", 1, kMaxThreads)) {
            s->threads = static_cast<uint32_t>(*n);
        }
    }
    if (table.contains("socket_mode")) {
        const toml::value& v = table.at("socket_mode");
        if (!v.is_string()) {
            // A bare 660 would be read as decimal: the mode is always written as a string.
            r.problem(v, "service.socket_mode", "must be a string of octal digits, as in \"0660\"");
        } else if (std::string bad = parseSocketMode(v.as_string().str, &s->socketMode); !bad.empty()) {
            r.problem(v, "service.socket_mode", bad);
        }
    }
    if (table.contains("allowed_uids")) {
        const toml::value& v = table.at("allowed_uids");
        if (!v.is_array()) {
            r.problem(v, "service.allowed_uids", "must be a list of uids, as in [1000, 1001]");
        } else if (v.as_array().empty()) {
            r.problem(v, "service.allowed_uids", kNoUids);
        } else {
            std::vector<uid_t> uids;
            bool good = true;
            for (const toml::value& item : v.as_array()) {
                auto uid = r.integer(item, "service.allowed_uids", 0, kMaxUid);
                if (!uid) {
                    good = false;
                } else if (std::find(uids.begin(), uids.end(), static_cast<uid_t>(*uid)) != uids.end()) {
                    r.problem(item, "service.allowed_uids", "lists " + std::to_string(*uid) + " twice");
                    good = false;
                } else {
                    uids.push_back(static_cast<uid_t>(*uid));
                }
            }
            if (good) s->allowedUids = std::move(uids);
        }
    }
    if (table.contains("sessions_per_uid")) {
        if (auto n = r.integer(table.at("sessions_per_uid"), "service.sessions_per_uid", 1, kMaxSessionsPerUid)) {
            s->sessionsPerUid = static_cast<uint32_t>(*n);
        }
    }
    if (table.contains("callback_timeout_ms")) {
        if (auto n = r.integer(table.at("callback_timeout_ms"), "service.callback_timeout_ms", 1,
                               kMaxCallbackTimeoutMs)) {
            s->callbackTimeoutMs = static_cast<uint32_t>(*n);
        }
    }
    if (table.contains("trace_tap")) {
        const toml::value& v = table.at("trace_tap");
        if (!v.is_boolean()) {
            r.problem(v, "service.trace_tap", "must be true or false");
        } else {
            s->traceTap = v.as_boolean();
        }
    }
}

void readSimlock(FileReader& r, const toml::value& table, ServiceSettings* s) {
    r.onlyKeys(table, "simlock", {"value", "text"});
    if (table.contains("value")) {
        if (auto v = r.int32(table.at("value"), "simlock.value")) s->simlockValue = *v;
    }
    if (table.contains("text")) {
        const toml::value& v = table.at("text");
        if (auto text = r.string(v, "simlock.text")) {
            if (std::string bad = checkSimlockText(*text); !bad.empty()) {
                r.problem(v, "simlock.text", bad);
            } else {
                s->simlockText = std::move(*text);
            }
        }
    }
}

void readPower(FileReader& r, const toml::value& table, ServiceSettings* s) {
    r.onlyKeys(table, "power", {"report"});
    if (!table.contains("report")) return;
    const toml::value& v = table.at("report");
    if (v.is_string()) {
        if (v.as_string().str == "requested") {
            s->powerReport.reset();
        } else {
            r.problem(v, "power.report", kPowerReportChoices);
        }
    } else if (v.is_integer()) {
        if (auto n = r.int32(v, "power.report")) s->powerReport = *n;
    } else {
        r.problem(v, "power.report", kPowerReportChoices);
    }
}

void readDcxo(FileReader& r, const toml::value& table, ServiceSettings* s) {
    r.onlyKeys(table, "dcxo", {"value"});
    if (table.contains("value")) {
        if (auto v = r.int32(table.at("value"), "dcxo.value")) s->dcxo = *v;
    }
}

void readAuth(FileReader& r, const toml::value& table, ServiceSettings* s) {
    r.onlyKeys(table, "auth", {"rule", "key", "answer"});
    if (table.contains("rule")) {
        const toml::value& v = table.at("rule");
        if (auto name = r.string(v, "auth.rule")) {
            if (auto rule = authRuleFromName(*name)) {
                s->authRule = *rule;
            } else {
                r.problem(v, "auth.rule", kAuthRuleChoices);
            }
        }
    }
    if (table.contains("key")) {
        if (auto k = r.integer(table.at("key"), "auth.key", 0, 255)) {
            s->authKey = static_cast<uint8_t>(*k);
        }
    }
    if (table.contains("answer")) {
        const toml::value& v = table.at("answer");
        if (auto hex = r.string(v, "auth.answer")) {
            if (auto bytes = fromHex(*hex); !bytes) {
                r.problem(v, "auth.answer", "must be hex digits, two per byte");
            } else if (std::string bad = checkAuthAnswer(*bytes); !bad.empty()) {
                r.problem(v, "auth.answer", bad);
            } else {
                s->authAnswer = std::move(*bytes);
            }
        }
    }
}

void readSlots(FileReader& r, const toml::value& table, ServiceSettings* s) {
    std::map<int32_t, SlotIdentity> slots;
    for (const auto& [key, value] : table.as_table()) {
        const std::string name = "slot." + key;
        const std::optional<int32_t> slot = parseInt32(key);
        if (!slot) {
            r.problem(value, name, "a slot is named by an int32, as in [slot.0]");
            continue;
        }
        if (!r.table(value, name)) continue;
        r.onlyKeys(value, name, {"imei", "imsi"});
        SlotIdentity identity;
        if (value.contains("imei")) {
            const toml::value& v = value.at("imei");
            if (auto imei = r.string(v, name + ".imei")) {
                if (std::string bad = checkImei(*imei); !bad.empty()) {
                    r.problem(v, name + ".imei", bad);
                } else {
                    identity.imei = *imei;
                }
            }
        }
        if (value.contains("imsi")) {
            const toml::value& v = value.at("imsi");
            if (auto imsi = r.string(v, name + ".imsi")) {
                if (std::string bad = checkImsi(*imsi); !bad.empty()) {
                    r.problem(v, name + ".imsi", bad);
                } else {
                    identity.imsi = *imsi;
                }
            }
        }
        slots[*slot] = std::move(identity);
    }
    s->slots = std::move(slots);
}

// "file:line: message" from toml11's own report, whose first line is "[error] message" and
// whose further lines show the place.
std::string syntaxError(const std::string& name, const toml::exception& e) {
    std::string what = e.what();
    constexpr std::string_view kTag = "[error] ";
    if (what.compare(0, kTag.size(), kTag) == 0) what.erase(0, kTag.size());
    return name + ":" + std::to_string(e.location().line()) + ": " + what;
}

const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "of another kind";
}

// Reads the whole settings file open at `fd` into *text; else says what is wrong.
std::string readSettingsText(int fd, std::string* text) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return std::string("cannot examine the settings file: ") + std::strerror(errno);
    if (!S_ISREG(info.st_mode)) return std::string("not a regular file (") + fileKind(info.st_mode) + ")";
    const std::string tooLarge = "a settings file is at most " + std::to_string(kMaxSettingsFileBytes) + " bytes";
    if (static_cast<uint64_t>(info.st_size) > kMaxSettingsFileBytes) {
        return std::to_string(info.st_size) + " bytes; " + tooLarge;
    }
    // One byte more than the bound tells a file that grew since fstat.
    text->resize(kMaxSettingsFileBytes + 1);
    size_t done = 0;
    while (done < text->size()) {
        const ssize_t n = read(fd, text->data() + done, text->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string("cannot read the settings file: ") + std::strerror(errno);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (done > kMaxSettingsFileBytes) return "grew while it was read; " + tooLarge;
    text->resize(done);
    return "";
}

bool splitSlotAssignment(const std::string& text, int32_t* slot, std::string* value) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    const std::optional<int32_t> parsed = parseInt32(std::string_view(text).substr(0, eq));
    if (!parsed) return false;
    *slot = *parsed;
    *value = text.substr(eq + 1);
    return true;
}

}  // namespace

const char* authRuleName(AuthRule rule) {
    switch (rule) {
        case AuthRule::kEcho: return "echo";
        case AuthRule::kXor: return "xor";
        case AuthRule::kReverse: return "reverse";
        case AuthRule::kFixed: return "fixed";
    }
    return "?";
}

size_t maxSimlockTextBytes() {
    // GetSimlockDetail's reply: the status header, then ZvSimlockInfo as a result (the value,
    // then the text).
    return roomInFrame(kInt32Bytes + kRecordFramingBytes + kInt32Bytes);
}

size_t maxAuthAnswerBytes() {
    // requestSimAuthenticationResponse's request: the interface token (a string), then
    // RadioResponseInfo as an argument (three int32), then the answer.
    using aidl::vendor::zorva::hardware::zvsimradio::IZvsimradioResponse;
    const size_t token = kCountBytes + std::strlen(IZvsimradioResponse::descriptor) + kMostPadding;
    return roomInFrame(token + kRecordFramingBytes + 3 * kInt32Bytes);
}

bool parseSettings(std::string_view text, const std::string& name, ServiceSettings* settings,
                   std::string* error) {
    if (text.size() > kMaxSettingsFileBytes) {
        *error = name + ": " + std::to_string(text.size()) + " bytes; a settings file is at most " +
                 std::to_string(kMaxSettingsFileBytes) + " bytes";
        return false;
    }
    if (std::string bad = ShapeScan(text, name).problem(); !bad.empty()) {
        *error = std::move(bad);
        return false;
    }
    toml::value root;
    try {
        std::istringstream in{std::string(text)};
        root = toml::parse(in, name);
    } catch (const toml::exception& e) {
        *error = syntaxError(name, e);
        return false;
    } catch (const std::exception& e) {
        *error = name + ": " + e.what();
        return false;
    }

    FileReader reader(name);
    ServiceSettings result = *settings;
    using Section = void (*)(FileReader&, const toml::value&, ServiceSettings*);
    static const std::pair<const char*, Section> kSections[] = {
            {"service", readService}, {"simlock", readSimlock}, {"power", readPower},
            {"dcxo", readDcxo},       {"auth", readAuth},       {"slot", readSlots},
    };
    for (const auto& [key, value] : root.as_table()) {
        const auto* section = std::find_if(std::begin(kSections), std::end(kSections),
                                           [&key = key](const auto& s) { return key == s.first; });
        if (section == std::end(kSections)) {
            reader.problem(value, key, "unknown setting");
        } else if (reader.table(value, key)) {
            section->second(reader, value, &result);
        }
    }
    if (!reader.ok()) {
        *error = joinProblems(reader.takeProblems());
        return false;
    }
    *settings = std::move(result);
    return true;
}

bool loadSettingsFile(const std::string& path, ServiceSettings* settings, std::string* error) {
    // Without blocking: opening a FIFO would otherwise wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = path + ": cannot open the settings file: " + std::strerror(errno);
        return false;
    }
    std::string text;
    const std::string bad = readSettingsText(fd, &text);
    close(fd);
    if (!bad.empty()) {
        *error = path + ": " + bad;
        return false;
    }
    return parseSettings(text, path, settings, error);
}

bool applyOverrides(const SettingsOverrides& o, ServiceSettings* settings, std::string* error) {
    ServiceSettings s = *settings;
    std::vector<std::string> problems;
    auto bad = [&problems](const char* flag, const std::string& what) {
        problems.push_back(std::string(flag) + ": " + what);
    };

    if (o.socketPath) {
        if (o.socketPath->empty()) {
            bad("--socket", "must not be empty");
        } else {
            s.socketPath = *o.socketPath;
        }
    }
    if (o.threads) {
        if (*o.threads < 1 || *o.threads > kMaxThreads) {
            bad("--threads", std::to_string(*o.threads) + " is outside 1 to " +
                                     std::to_string(kMaxThreads));
        } else {
            s.threads = *o.threads;
        }
    }
    if (o.socketMode) {
        if (std::string why = parseSocketMode(*o.socketMode, &s.socketMode); !why.empty()) bad("--socket-mode", why);
    }
    if (o.allowedUids) {
        std::vector<uid_t> uids;
        std::string why = parseUidList(*o.allowedUids, &uids);
        if (!why.empty()) {
            bad("--allowed-uids", why);
        } else {
            s.allowedUids = std::move(uids);
        }
    }
    if (o.sessionsPerUid) {
        if (*o.sessionsPerUid < 1 || *o.sessionsPerUid > kMaxSessionsPerUid) {
            bad("--sessions-per-uid", std::to_string(*o.sessionsPerUid) + " is outside 1 to " +
                                              std::to_string(kMaxSessionsPerUid));
        } else {
            s.sessionsPerUid = static_cast<uint32_t>(*o.sessionsPerUid);
        }
    }
    if (o.callbackTimeoutMs) {
        if (*o.callbackTimeoutMs < 1 || *o.callbackTimeoutMs > kMaxCallbackTimeoutMs) {
            bad("--callback-timeout-ms", std::to_string(*o.callbackTimeoutMs) + " is outside 1 to " +
                                                 std::to_string(kMaxCallbackTimeoutMs));
        } else {
            s.callbackTimeoutMs = static_cast<uint32_t>(*o.callbackTimeoutMs);
        }
    }
    if (o.traceTap) s.traceTap = *o.traceTap;
    if (o.simlockValue) s.simlockValue = *o.simlockValue;
    if (o.simlockText) {
        if (std::string why = checkSimlockText(*o.simlockText); !why.empty()) {
            bad("--simlock-text", why);
        } else {
            s.simlockText = *o.simlockText;
        }
    }
    if (o.powerReport) {
        if (*o.powerReport == "requested") {
            s.powerReport.reset();
        } else if (auto n = parseInt32(*o.powerReport)) {
            s.powerReport = *n;
        } else {
            bad("--power-report", kPowerReportChoices);
        }
    }
    if (o.dcxo) s.dcxo = *o.dcxo;
    if (o.authRule) {
        if (auto rule = authRuleFromName(*o.authRule)) {
            s.authRule = *rule;
        } else {
            bad("--auth-rule", kAuthRuleChoices);
        }
    }
    if (o.authKey) {
        if (*o.authKey < 0 || *o.authKey > 255) {
            bad("--auth-key", std::to_string(*o.authKey) + " is outside 0 to 255");
        } else {
            s.authKey = static_cast<uint8_t>(*o.authKey);
        }
    }
    if (o.authAnswer) {
        if (auto bytes = fromHex(*o.authAnswer); !bytes) {
            bad("--auth-answer", "must be hex digits, two per byte");
        } else if (std::string why = checkAuthAnswer(*bytes); !why.empty()) {
            bad("--auth-answer", why);
        } else {
            s.authAnswer = std::move(*bytes);
        }
    }
    for (const std::string& item : o.imei) {
        int32_t slot = 0;
        std::string imei;
        if (!splitSlotAssignment(item, &slot, &imei)) {
            bad("--imei", "\"" + item + "\" is not SLOT=DIGITS");
        } else if (std::string why = checkImei(imei); !why.empty()) {
            bad("--imei", item + ": " + why);
        } else {
            s.slots[slot].imei = imei;
        }
    }
    for (const std::string& item : o.imsi) {
        int32_t slot = 0;
        std::string imsi;
        if (!splitSlotAssignment(item, &slot, &imsi)) {
            bad("--imsi", "\"" + item + "\" is not SLOT=DIGITS");
        } else if (std::string why = checkImsi(imsi); !why.empty()) {
            bad("--imsi", item + ": " + why);
        } else {
            s.slots[slot].imsi = imsi;
        }
    }

    if (!problems.empty()) {
        error->clear();
        for (const std::string& p : problems) {
            if (!error->empty()) *error += '\n';
            *error += p;
        }
        return false;
    }
    *settings = std::move(s);
    return true;
}

std::vector<uint8_t> authAnswer(const ServiceSettings& settings,
                                const std::vector<uint8_t>& challenge) {
    switch (settings.authRule) {
        case AuthRule::kEcho: return challenge;
        case AuthRule::kXor: {
            std::vector<uint8_t> out = challenge;
            for (uint8_t& b : out) b ^= settings.authKey;
            return out;
        }
        case AuthRule::kReverse: return std::vector<uint8_t>(challenge.rbegin(), challenge.rend());
        case AuthRule::kFixed: return settings.authAnswer;
    }
    return {};
}

std::vector<std::string> describeSettings(const ServiceSettings& s) {
    std::vector<std::string> lines;
    lines.push_back("socket: " + s.socketPath);
    lines.push_back("threads: " + std::to_string(s.threads));
    lines.push_back("socket mode: " + octalMode(s.socketMode));
    std::string uids = "allowed uids: ";
    if (s.allowedUids.empty()) uids += "the service's own";
    for (size_t i = 0; i < s.allowedUids.size(); ++i) uids += (i == 0 ? "" : ", ") + std::to_string(s.allowedUids[i]);
    lines.push_back(uids);
    lines.push_back("sessions per uid: " + std::to_string(s.sessionsPerUid));
    lines.push_back("callback timeout: " + std::to_string(s.callbackTimeoutMs) + " ms");
    lines.push_back(std::string("trace tap: ") + (s.traceTap ? "on (the socket's path + .tap)" : "off"));
    lines.push_back("simlock: value=" + std::to_string(s.simlockValue) +
                    " text=" + quotedText(s.simlockText));
    lines.push_back(std::string("power report: ") +
                    (s.powerReport ? std::to_string(*s.powerReport) : "requested"));
    lines.push_back("dcxo: " + std::to_string(s.dcxo));
    std::string auth = std::string("auth: rule=") + authRuleName(s.authRule);
    if (s.authRule == AuthRule::kXor) auth += " key=0x" + toHex({s.authKey});
    if (s.authRule == AuthRule::kFixed) auth += " answer=" + toHex(s.authAnswer);
    lines.push_back(auth);
    for (const auto& [slot, identity] : s.slots) {
        lines.push_back("slot " + std::to_string(slot) +
                        ": imei=" + (identity.imei.empty() ? "-" : identity.imei) +
                        " imsi=" + (identity.imsi.empty() ? "-" : identity.imsi));
    }
    return lines;
}

SettingsReload planReload(const ServiceSettings& running, const ServiceSettings& loaded) {
    SettingsReload reload;
    reload.next = loaded;
    // What the server was started with stays until a restart.
    reload.next.socketPath = running.socketPath;
    reload.next.socketMode = running.socketMode;
    reload.next.allowedUids = running.allowedUids;
    reload.next.sessionsPerUid = running.sessionsPerUid;
    reload.next.traceTap = running.traceTap;

    // describeSettings lines by their name ("simlock", "slot 3"), each unique.
    auto byName = [](const ServiceSettings& s) {
        std::map<std::string, std::string> lines;
        for (std::string& line : describeSettings(s)) {
            std::string name = line.substr(0, line.find(':'));
            lines.emplace(std::move(name), std::move(line));
        }
        return lines;
    };
    const std::map<std::string, std::string> before = byName(running);
    const std::map<std::string, std::string> after = byName(reload.next);
    // In the order of describeSettings, which lists the server's own settings first.
    for (const std::string& line : describeSettings(loaded)) {
        const std::string name = line.substr(0, line.find(':'));
        const std::string& kept = after.at(name);
        if (line == kept) continue;
        const std::string value = name == "socket" ? "serving on " + running.socketPath : kept.substr(name.size() + 2);
        reload.afterRestart.push_back(line + " (" + value + " until a restart)");
    }
    for (const auto& [name, line] : after) {
        auto old = before.find(name);
        if (old == before.end() || old->second != line) {
            reload.applied.push_back(name == "callback timeout" ? line + " (for callbacks set from now on)" : line);
        }
    }
    for (const auto& [name, line] : before) {
        if (after.count(name) == 0) reload.applied.push_back(name + ": removed");
    }
    return reload;
}

}  // namespace zvsr::service
