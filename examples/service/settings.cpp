#include "service/settings.h"

#include <toml.hpp>

#include <algorithm>
#include <fstream>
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

// Checks the values of one TOML document and collects every problem with its line.
class FileReader {
public:
    explicit FileReader(std::string name) : name_(std::move(name)) {}

    void problem(const toml::value& at, const std::string& key, const std::string& what) {
        const toml::source_location where = at.location();
        std::string text = name_ + ":" + std::to_string(where.line()) + ": " + key + ": " + what;
        if (!where.line_str().empty()) text += "\n    | " + where.line_str();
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

void readService(FileReader& r, const toml::value& table, ServiceSettings* s) {
    r.onlyKeys(table, "service", {"socket", "threads"});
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
}

void readSimlock(FileReader& r, const toml::value& table, ServiceSettings* s) {
    r.onlyKeys(table, "simlock", {"value", "text"});
    if (table.contains("value")) {
        if (auto v = r.int32(table.at("value"), "simlock.value")) s->simlockValue = *v;
    }
    if (table.contains("text")) {
        if (auto v = r.string(table.at("text"), "simlock.text")) s->simlockText = *v;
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
            if (auto bytes = fromHex(*hex)) {
                s->authAnswer = std::move(*bytes);
            } else {
                r.problem(v, "auth.answer", "must be hex digits, two per byte");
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

bool parseSettings(std::string_view text, const std::string& name, ServiceSettings* settings,
                   std::string* error) {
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
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot read the settings file";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        *error = path + ": cannot read the settings file";
        return false;
    }
    return parseSettings(text.str(), path, settings, error);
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
    if (o.simlockValue) s.simlockValue = *o.simlockValue;
    if (o.simlockText) s.simlockText = *o.simlockText;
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
        if (auto bytes = fromHex(*o.authAnswer)) {
            s.authAnswer = std::move(*bytes);
        } else {
            bad("--auth-answer", "must be hex digits, two per byte");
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
    if (loaded.socketPath != running.socketPath) {
        reload.afterRestart.push_back("socket: " + loaded.socketPath + " (serving on " +
                                      running.socketPath + " until a restart)");
        reload.next.socketPath = running.socketPath;
    }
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
    for (const auto& [name, line] : after) {
        auto old = before.find(name);
        if (old == before.end() || old->second != line) reload.applied.push_back(line);
    }
    for (const auto& [name, line] : before) {
        if (after.count(name) == 0) reload.applied.push_back(name + ": removed");
    }
    return reload;
}

}  // namespace zvsr::service
