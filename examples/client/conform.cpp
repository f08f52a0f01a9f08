#include "client/conform.h"

#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <binder_host/binder_host.h>
#include <binder_host/death_link.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <map>
#include <ostream>
#include <thread>

#include "client/wire_check.h"
#include "common/response_info.h"
#include "common/status_names.h"
#include "common/text.h"

namespace zvsr::client {

namespace {

using aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
// How long a request that nothing answers is watched for a callback all the same.
constexpr milliseconds kQuietWait{200};
constexpr int kSessions = 4;
constexpr int kCallsPerSession = 30;
constexpr int kSenders = 4;
constexpr int kRequestsPerSender = 25;

enum class Outcome { kPass, kFail, kSkip };

const char* outcomeText(Outcome o) {
    switch (o) {
        case Outcome::kPass: return "pass";
        case Outcome::kFail: return "FAIL";
        case Outcome::kSkip: return "skip";
    }
    return "?";
}

json exampleArgs(const Operation& op) {
    json args;
    std::string error;
    argumentsFromWords(op, std::vector<std::string>(op.example.begin(), op.example.end()), &args, &error);
    return args;
}

std::string argsText(const Operation& op, const json& args) {
    std::string text;
    for (const Parameter& p : op.in) {
        const json& v = args.at(p.name);
        std::string value = v.is_string() ? v.get<std::string>() : v.dump();
        if (p.type == ValueType::kBytes) {
            const size_t n = value.size() / 2;
            value = n == 0 ? "empty" : n > 8 ? std::to_string(n) + " bytes" : value;
        }
        text += (text.empty() ? "" : " ") + std::string(p.name) + "=" + value;
    }
    return text;
}

std::string callbackText(const CallbackRecorder::Received& r) {
    std::string result = r.result.is_string() ? quotedText(r.result.get<std::string>()) : r.result.dump();
    if (r.op != nullptr && r.op->in.size() > 1 && r.op->in[1].type == ValueType::kBytes) {
        result = r.result.is_string() ? r.result.get<std::string>() : result;
        if (result.empty()) result = "empty";
        if (result.size() > 32) result = result.substr(0, 16) + "... (" + std::to_string(result.size() / 2) + " bytes)";
    }
    return std::string(r.op != nullptr ? r.op->name : "?") + " value1=" + std::to_string(r.info.value1) +
           " value2=" + std::to_string(r.info.value2) + " value3=" + std::to_string(r.info.value3) +
           " result=" + result;
}

// The requests of the interface that a callback answers, in code order.
std::vector<const Operation*> answeredRequests() {
    std::vector<const Operation*> list;
    for (const Operation& op : operations()) {
        if (op.interface == InterfaceId::kRequest && op.answeredBy != nullptr) list.push_back(&op);
    }
    return list;
}

class Conformance {
public:
    Conformance(const ClientOptions& options, AIBinder* root, std::ostream& out)
        : options_(options), root_(root), out_(out), timeout_(options.timeoutMs) {}

    int run() {
        if (!options_.json) {
            std::snprintf(line_, sizeof(line_), "%-4s  %-58s  %s\n", "", "check", "detail");
            out_ << line_ << std::flush;
        }
        if (checkDescriptor()) {
            checkMeta();
            checkUnknownCodes();
            checkReplies();
            checkAnswers();
            if (options_.reference) checkReference();
            checkBoundaries();
            checkMalformed();
            checkConcurrency();
            checkRace();
            if (begin("alive at the end")) {
                const binder_status_t s = probe();
                row(s == STATUS_OK ? Outcome::kPass : Outcome::kFail,
                    s == STATUS_OK ? "answers its version" : "version: " + statusText(s, options_.timeoutMs));
            }
            // Polite, not needed: the service also forgets a client that leaves.
            if (!gone()) transact(service(), clearCallback(), recorder_.binder());
        }
        if (options_.json) {
            out_ << json{{"command", "conform"}, {"summary", true}, {"ok", failed_ == 0}, {"passed", passed_},
                         {"failed", failed_}, {"skipped", skipped_}}
                            .dump()
                 << std::endl;
        } else {
            out_ << "conform: " << (passed_ + failed_ + skipped_) << " checks, " << passed_ << " passed, " << failed_
                 << " failed, " << skipped_ << " skipped" << std::endl;
        }
        link_.reset();
        return failed_ == 0 ? kExitOk : kExitCallFailed;
    }

private:
    // ---- rows ----

    // Starts a check; false (and a skip row) once the service is gone.
    bool begin(const std::string& check) {
        check_ = check;
        request_ = json();
        if (!gone()) return true;
        row(Outcome::kSkip, "not run: the service is gone");
        return false;
    }

    void row(Outcome outcome, const std::string& detail) {
        (outcome == Outcome::kPass ? passed_ : outcome == Outcome::kFail ? failed_ : skipped_)++;
        if (options_.json) {
            json o = {{"command", "conform"}, {"check", check_}, {"ok", outcome != Outcome::kFail},
                      {"result", outcome == Outcome::kPass ? "pass" : outcome == Outcome::kFail ? "fail" : "skip"},
                      {"detail", detail}};
            if (outcome == Outcome::kFail && !request_.is_null()) o["request"] = request_;
            out_ << o.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
            return;
        }
        std::snprintf(line_, sizeof(line_), "%-4s  %-58s  ", outcomeText(outcome), check_.c_str());
        out_ << line_ << printable(detail) << "\n";
        if (outcome == Outcome::kFail && !request_.is_null()) {
            out_ << "      replay: " << request_.dump() << "\n";
        }
        out_ << std::flush;
    }

    // The request a failing row shows.
    void sent(const RawRequest& request) { request_ = recordOf(request); }

    // ---- the service ----

    bool gone() { return died_.load(); }
    AIBinder* service() const { return service_->asBinder().get(); }

    // A raw request; a dead peer marks the service gone.
    RawReply send(const RawRequest& request) {
        sent(request);
        RawReply reply = transact(service(), request, recorder_.binder());
        if (reply.status == STATUS_DEAD_OBJECT) died_ = true;
        return reply;
    }

    // A oneway request through the typed proxy, sent again while the runtime has no room yet.
    binder_status_t sendTyped(const Operation& op, const json& args) {
        sent(requestOf(op, args));
        const Clock::time_point deadline = Clock::now() + timeout_;
        for (;;) {
            json results;
            ndk::UniqueAStatus status = op.invoke(*service_, CallContext{}, args, &results);
            const binder_status_t s = status.getStatus();
            if (s == STATUS_DEAD_OBJECT) died_ = true;
            if (s != STATUS_WOULD_BLOCK || Clock::now() >= deadline) return s;
            std::this_thread::sleep_for(milliseconds(1));
        }
    }

    binder_status_t probe() {
        const Operation* version = nullptr;
        for (const Operation& op : operations()) {
            if (op.interface == InterfaceId::kRequest && op.meta && op.out[0].type == ValueType::kInt32) version = &op;
        }
        RawReply reply = transact(service(), requestOf(*version, json::object()), nullptr);
        if (reply.status == STATUS_DEAD_OBJECT) died_ = true;
        binder_status_t header = STATUS_OK;
        json results;
        if (replyProblem(*version, reply, &header, &results).empty()) return header;
        return reply.status != STATUS_OK ? reply.status : STATUS_BAD_VALUE;
    }

    RawRequest clearCallback() const {
        RawRequest r = requestOf(*callbackSetter_, json{{callbackSetter_->in[0].name, nullptr}});
        return r;
    }

    // Waits for the first callback from index `from` on; -1 at the timeout or the service's end.
    long nextCallback(size_t from, milliseconds timeout) {
        return recorder_.waitFor(from, [](const CallbackRecorder::Received&) { return true; }, timeout,
                                 [this] { return gone(); });
    }

    // Whether the service still runs after the oneway request just sent: a request answered by
    // a callback goes after it (oneway requests reach one object in order), and its answer
    // must come; without working callbacks, a short wait and a two-way call. Fills *why.
    bool settledAfterOneway(const Operation* sentAnswer, size_t from, std::string* why,
                            bool mustNotAnswer) {
        if (callbacksWork_) {
            const Operation* sync = nullptr;
            for (const Operation* op : working_) {
                if (answerOf(*op) != sentAnswer) {
                    sync = op;
                    break;
                }
            }
            if (sync == nullptr) return settledByWaiting(why);
            const json args = exampleArgs(*sync);
            const RawRequest record = requestOf(*sync, args);
            json keep = request_;
            const binder_status_t s = sendTyped(*sync, args);
            request_ = keep;
            if (s != STATUS_OK) {
                *why = "a request sent after it failed: " + statusText(s, options_.timeoutMs);
                return false;
            }
            const Operation* syncAnswer = answerOf(*sync);
            const long at = recorder_.waitFor(
                    from, [&](const CallbackRecorder::Received& r) { return r.op == syncAnswer; }, timeout_,
                    [this] { return gone(); });
            if (at < 0) {
                *why = gone() ? "the service died" : "no answer to a request sent after it within " +
                                                            std::to_string(options_.timeoutMs) + " ms: a hang";
                return false;
            }
            if (mustNotAnswer) {
                for (size_t i = from; i < static_cast<size_t>(at); ++i) {
                    const CallbackRecorder::Received r = recorder_.at(i);
                    if (r.op == sentAnswer) {
                        *why = "answered a request it could not read: " + callbackText(r);
                        return false;
                    }
                }
            }
        } else {
            return settledByWaiting(why);
        }
        const binder_status_t s = probe();
        if (s != STATUS_OK) {
            *why = gone() ? "the service died" : "its version is not answered: " + statusText(s, options_.timeoutMs);
            return false;
        }
        return true;
    }

    // Without a callback to wait for: a short wait, then a two-way call.
    bool settledByWaiting(std::string* why) {
        std::this_thread::sleep_for(kQuietWait);
        const binder_status_t s = probe();
        if (s != STATUS_OK) {
            *why = gone() ? "the service died" : "its version is not answered: " + statusText(s, options_.timeoutMs);
            return false;
        }
        return true;
    }

    // ---- checks ----

    bool checkDescriptor() {
        begin("descriptor");
        service_ = IZvsimradio::fromBinder(ndk::SpAIBinder([this] {
            AIBinder_incStrong(root_);
            return root_;
        }()));
        if (!service_) {
            row(Outcome::kFail, std::string("the binder is not ") + IZvsimradio::descriptor +
                                        " (or told no descriptor within " + std::to_string(options_.timeoutMs) +
                                        " ms)");
            return false;
        }
        row(Outcome::kPass, IZvsimradio::descriptor);
        binder_host::ScopedDeathLink::link(service(), [this] { died_ = true; }, &link_);
        for (const Operation& op : operations()) {
            if (op.interface != InterfaceId::kRequest) continue;
            for (const Parameter& p : op.in) {
                if (p.type == ValueType::kCallback) callbackSetter_ = &op;
            }
        }
        return true;
    }

    void checkMeta() {
        const InterfaceInfo& info = interfaceInfo(InterfaceId::kRequest);
        for (const Operation& op : operations()) {
            if (op.interface != InterfaceId::kRequest || !op.meta) continue;
            if (!begin(std::string("meta ") + op.name)) continue;
            RawReply reply = send(requestOf(op, json::object()));
            binder_status_t status = STATUS_OK;
            json results;
            std::string problem = replyProblem(op, reply, &status, &results);
            const json expected = op.out[0].type == ValueType::kInt32 ? json(info.version) : json(info.hash);
            if (problem.empty() && status != STATUS_OK) problem = "status " + describeStatus(status) + ", not OK";
            if (problem.empty() && results[op.out[0].name] != expected) {
                problem = "answered " + results[op.out[0].name].dump() + ", not " + expected.dump();
            }
            row(problem.empty() ? Outcome::kPass : Outcome::kFail,
                problem.empty() ? results[op.out[0].name].dump() : problem);
        }
    }

    void checkUnknownCodes() {
        transaction_code_t last = 0;
        transaction_code_t firstMeta = LAST_CALL_TRANSACTION;
        for (const Operation& op : operations()) {
            if (op.interface != InterfaceId::kRequest) continue;
            if (op.meta) {
                firstMeta = std::min(firstMeta, op.code);
            } else {
                last = std::max(last, op.code);
            }
        }
        for (const transaction_code_t code : {transaction_code_t{0}, last + 1, transaction_code_t{1000}, firstMeta - 1}) {
            if (!begin("unknown code " + std::to_string(code))) continue;
            RawRequest r;
            r.code = code;
            RawReply reply = send(r);
            const bool good = reply.status == STATUS_UNKNOWN_TRANSACTION && reply.bytes.empty();
            row(good ? Outcome::kPass : Outcome::kFail,
                good ? describeStatus(reply.status)
                     : "answered " + statusText(reply.status, options_.timeoutMs) + " with " +
                               std::to_string(reply.bytes.size()) + " reply bytes, not " +
                               describeStatus(STATUS_UNKNOWN_TRANSACTION) + " and none");
        }
    }

    // One two-way request whose reply must be well formed; `mustBeOk` for a call the later
    // checks rely on. Returns whether it was OK.
    bool checkReply(const Operation& op, const json& args, bool mustBeOk) {
        RawReply reply = send(requestOf(op, args));
        binder_status_t status = STATUS_OK;
        json results;
        std::string problem = replyProblem(op, reply, &status, &results);
        if (reply.status == STATUS_TIMED_OUT) problem = statusText(reply.status, options_.timeoutMs);
        if (gone()) problem = "the service died";
        if (problem.empty() && mustBeOk && status != STATUS_OK) problem = "status " + describeStatus(status) + ", not OK";
        std::string detail = problem;
        if (problem.empty()) {
            detail = status != STATUS_OK ? "status " + describeStatus(status) + ", the header alone"
                                         : "OK" + (results.empty() ? std::string() : " " + results.dump());
        }
        row(problem.empty() ? Outcome::kPass : Outcome::kFail, detail);
        return problem.empty() && status == STATUS_OK;
    }

    void checkReplies() {
        for (const Operation& op : operations()) {
            if (op.interface != InterfaceId::kRequest || op.meta || op.kind != CallKind::kTwoWay) continue;
            if (&op == callbackSetter_) {
                const std::string name = op.in[0].name;
                if (begin(std::string("reply ") + op.name + " " + name + "=null")) {
                    checkReply(op, json{{name, nullptr}}, false);
                }
                if (begin(std::string("reply ") + op.name + " " + name + "=self")) {
                    callbackSet_ = checkReply(op, json{{name, "self"}}, true);
                }
                continue;
            }
            const json args = exampleArgs(op);
            if (begin(std::string("reply ") + op.name + (op.in.empty() ? "" : " " + argsText(op, args)))) {
                checkReply(op, args, false);
            }
        }
    }

    void checkAnswers() {
        const size_t start = recorder_.count();
        size_t requests = 0;
        for (const Operation* op : answeredRequests()) {
            const Operation* answer = answerOf(*op);
            if (!begin(std::string("answer ") + op->name + " -> " + answer->name)) continue;
            if (!callbackSet_) {
                row(Outcome::kFail, std::string("not run: ") + callbackSetter_->name + " was refused");
                continue;
            }
            const json args = exampleArgs(*op);
            const size_t from = recorder_.count();
            const binder_status_t s = sendTyped(*op, args);
            if (s != STATUS_OK) {
                row(Outcome::kFail, "the request failed: " + statusText(s, options_.timeoutMs));
                continue;
            }
            ++requests;
            const long at = nextCallback(from, timeout_);
            if (at < 0) {
                row(Outcome::kFail, gone() ? "the service died" : "no callback within " +
                                                                  std::to_string(options_.timeoutMs) + " ms: a hang");
                continue;
            }
            callbacksWork_ = true;
            const CallbackRecorder::Received r = recorder_.at(static_cast<size_t>(at));
            answers_.push_back({op, args, r});
            if (r.op != answer) {
                row(Outcome::kFail, std::string("answered by ") + (r.op != nullptr ? r.op->name : "an unknown code") +
                                            " (code " + std::to_string(r.code) + "), not " + answer->name);
            } else if (!r.problem.empty()) {
                row(Outcome::kFail, std::string(answer->name) + " is malformed: " + r.problem);
            } else {
                working_.push_back(op);
                row(Outcome::kPass, callbackText(r));
            }
        }
        for (const Operation& op : operations()) {
            if (op.interface != InterfaceId::kRequest || op.kind != CallKind::kOneway || op.answeredBy != nullptr) {
                continue;
            }
            if (!begin(std::string("no answer ") + op.name)) continue;
            const size_t from = recorder_.count();
            const binder_status_t s = sendTyped(op, exampleArgs(op));
            const long at = s == STATUS_OK ? nextCallback(from, kQuietWait) : -1;
            if (s != STATUS_OK) {
                row(Outcome::kFail, "the request failed: " + statusText(s, options_.timeoutMs));
            } else if (at >= 0) {
                row(Outcome::kFail, "answered by " + callbackText(recorder_.at(static_cast<size_t>(at))) +
                                            ", though no callback answers " + op.name);
            } else {
                row(Outcome::kPass, "no callback within " + std::to_string(kQuietWait.count()) + " ms");
            }
        }
        if (!begin("answers: one per request")) return;
        request_ = json();
        std::this_thread::sleep_for(kQuietWait);
        const size_t got = recorder_.count() - start;
        row(got == requests ? Outcome::kPass : Outcome::kFail,
            std::to_string(got) + " callbacks for " + std::to_string(requests) + " requests");
    }

    void checkReference() {
        if (begin("reference slot in value2")) {
            std::string problem;
            for (const Answer& a : answers_) {
                int32_t slot = 0;
                for (const Parameter& p : a.request->in) {
                    if (p.type == ValueType::kInt32) {
                        slot = a.args.at(p.name).get<int32_t>();
                        break;
                    }
                }
                if (slotOf(a.received.info) != slot) {
                    problem += std::string(problem.empty() ? "" : "; ") + a.request->name + " " +
                               argsText(*a.request, a.args) + " answered value2=" +
                               std::to_string(slotOf(a.received.info));
                }
            }
            // And a slot other than the examples' own.
            constexpr int32_t kSlot = 7;
            for (const Operation* op : answeredRequests()) {
                json args = exampleArgs(*op);
                args[op->in[0].name] = kSlot;
                const size_t from = recorder_.count();
                const binder_status_t s = sendTyped(*op, args);
                const long at = s == STATUS_OK ? nextCallback(from, timeout_) : -1;
                const int32_t got = at < 0 ? 0 : slotOf(recorder_.at(static_cast<size_t>(at)).info);
                if (at < 0 || got != kSlot) {
                    problem += std::string(problem.empty() ? "" : "; ") + op->name + " " + argsText(*op, args) +
                               (at < 0 ? ": no answer" : " answered value2=" + std::to_string(got));
                }
            }
            request_ = json();
            if (answers_.empty()) problem = "no answers to look at";
            row(problem.empty() ? Outcome::kPass : Outcome::kFail,
                problem.empty() ? std::to_string(answers_.size()) + " answers, and " +
                                          std::to_string(answeredRequests().size()) +
                                          " with slot 7, carry their request's slot"
                                : problem);
        }
        if (begin("reference serials count from 1")) {
            // A client that clears its callback is forgotten: its next answers count from 1.
            send(clearCallback());
            RawRequest set = clearCallback();
            set.binder = RawRequest::Binder::kSelf;
            send(set);
            const size_t from = recorder_.count();
            std::string problem;
            int sentCount = 0;
            for (int round = 0; round < 2 && problem.empty(); ++round) {
                for (const Operation* op : answeredRequests()) {
                    const binder_status_t s = sendTyped(*op, exampleArgs(*op));
                    if (s != STATUS_OK) problem = std::string(op->name) + " failed: " + statusText(s, options_.timeoutMs);
                    ++sentCount;
                }
            }
            // Every answer is waited for, also after a wrong one, so that none is left to be
            // taken for a later request's.
            for (int k = 0; k < sentCount; ++k) {
                const long at = nextCallback(from + static_cast<size_t>(k), timeout_);
                if (at < 0) {
                    if (problem.empty()) {
                        problem = "answer " + std::to_string(k + 1) + " did not come within " +
                                  std::to_string(options_.timeoutMs) + " ms";
                    }
                    break;
                }
                const CallbackRecorder::Received r = recorder_.at(static_cast<size_t>(at));
                if (serialOf(r.info) != k + 1 && problem.empty()) {
                    problem = "answer " + std::to_string(k + 1) + " has serial " + std::to_string(serialOf(r.info));
                }
            }
            row(problem.empty() ? Outcome::kPass : Outcome::kFail,
                problem.empty() ? "serials 1 to " + std::to_string(sentCount) + " in order" : problem);
        }
        if (begin("reference error codes")) {
            std::string problem;
            std::string seen;
            for (const Operation* op : answeredRequests()) {
                const Operation* answer = answerOf(*op);
                json args = exampleArgs(*op);
                int32_t expected = kErrorNone;
                bool hasBytes = false;
                for (const Parameter& p : op->in) hasBytes = hasBytes || p.type == ValueType::kBytes;
                if (hasBytes) {
                    for (const Parameter& p : op->in) {
                        if (p.type == ValueType::kBytes) args[p.name] = "";
                    }
                    expected = kErrorInvalidArgument;
                } else if (answer->in.back().type == ValueType::kString) {
                    args[op->in[0].name] = kMin;
                    expected = kErrorNoSuchSlot;
                } else {
                    continue;
                }
                const size_t from = recorder_.count();
                const binder_status_t s = sendTyped(*op, args);
                const long at = s == STATUS_OK ? nextCallback(from, timeout_) : -1;
                if (at < 0) {
                    problem += std::string(problem.empty() ? "" : "; ") + op->name + " " + argsText(*op, args) +
                               ": no answer";
                    continue;
                }
                const CallbackRecorder::Received r = recorder_.at(static_cast<size_t>(at));
                const bool emptyPayload = r.result == json("");
                if (errorOf(r.info) != expected || !emptyPayload) {
                    problem += std::string(problem.empty() ? "" : "; ") + op->name + " " + argsText(*op, args) +
                               ": value3=" + std::to_string(errorOf(r.info)) + " (" +
                               responseErrorName(errorOf(r.info)) + "), result " + r.result.dump() + "; wanted " +
                               responseErrorName(expected) + " and an empty result";
                } else {
                    seen += std::string(seen.empty() ? "" : ", ") + op->name + " " + responseErrorName(expected);
                }
            }
            for (const Answer& a : answers_) {
                if (errorOf(a.received.info) != kErrorNone) {
                    problem += std::string(problem.empty() ? "" : "; ") + a.request->name + " " +
                               argsText(*a.request, a.args) + ": value3=" + std::to_string(errorOf(a.received.info));
                }
            }
            request_ = json();
            row(problem.empty() ? Outcome::kPass : Outcome::kFail, problem.empty() ? seen : problem);
        }
    }

    // A oneway request that must leave the service running, answered by its own callback
    // (unless callbacks do not work at all), or not answered (`mustNotAnswer`).
    void checkOneway(const Operation& op, const RawRequest& request, const json* args, bool mustNotAnswer) {
        const Operation* answer = answerOf(op);
        const size_t from = recorder_.count();
        binder_status_t s = STATUS_OK;
        if (args != nullptr) {
            s = sendTyped(op, *args);
        } else {
            s = send(request).status;
        }
        sent(request);
        if (s != STATUS_OK) {
            row(Outcome::kFail, "the request failed: " + statusText(s, options_.timeoutMs));
            return;
        }
        std::string why;
        if (!mustNotAnswer && answer != nullptr && callbacksWork_) {
            const long at = nextCallback(from, timeout_);
            if (at < 0) {
                row(Outcome::kFail, gone() ? "the service died"
                                           : "no callback within " + std::to_string(options_.timeoutMs) + " ms: a hang");
                return;
            }
            const CallbackRecorder::Received r = recorder_.at(static_cast<size_t>(at));
            if (r.op != answer || !r.problem.empty()) {
                row(Outcome::kFail, r.op != answer ? "answered by " + callbackText(r) + ", not " + answer->name
                                                   : std::string(answer->name) + " is malformed: " + r.problem);
                return;
            }
            if (!settledAfterOneway(answer, static_cast<size_t>(at) + 1, &why, false)) {
                row(Outcome::kFail, why);
                return;
            }
            row(Outcome::kPass, callbackText(r));
            return;
        }
        if (!settledAfterOneway(answer, from, &why, mustNotAnswer)) {
            row(Outcome::kFail, why);
            return;
        }
        row(Outcome::kPass, mustNotAnswer ? "not answered, still running" : "still running");
    }

    void checkBoundaries() {
        for (const Operation& op : operations()) {
            if (op.interface != InterfaceId::kRequest || op.meta || op.in.empty() || &op == callbackSetter_) continue;
            const json base = exampleArgs(op);
            std::vector<json> cases;
            for (const Parameter& p : op.in) {
                std::vector<json> values;
                if (p.type == ValueType::kInt32) {
                    values = {kMin, kMax};
                    if (op.kind == CallKind::kTwoWay) values = {kMin, -1, 0, kMax};
                } else if (p.type == ValueType::kBytes) {
                    values = {"", "00", toHex(Bytes(65536, 0xa5))};
                }
                for (const json& v : values) {
                    json args = base;
                    args[p.name] = v;
                    cases.push_back(args);
                }
            }
            for (const json& args : cases) {
                if (!begin(std::string("boundary ") + op.name + " " + argsText(op, args))) continue;
                if (op.kind == CallKind::kTwoWay) {
                    checkReply(op, args, false);
                } else {
                    checkOneway(op, requestOf(op, args), &args, false);
                }
            }
        }
    }

    struct Malformed {
        std::string name;
        RawRequest request;
    };

    // Requests that cannot be read, from the table: each operation with an argument left out,
    // cut short, or with a length that lies.
    std::vector<Malformed> malformedCases() {
        std::vector<Malformed> list;
        for (const Operation& op : operations()) {
            if (op.interface != InterfaceId::kRequest || op.meta || op.in.empty()) continue;
            const json args = exampleArgs(op);
            const Parameter& last = op.in.back();
            if (last.type == ValueType::kCallback) {
                RawRequest r = requestOf(op, json{{last.name, nullptr}});
                r.binder = RawRequest::Binder::kNone;
                list.push_back({std::string(op.name) + " without " + last.name, r});
                r.data = parcelBytes([](AParcel* p) {
                    AParcel_writeInt32(p, 2);
                    AParcel_writeInt32(p, 1);
                });
                list.push_back({std::string(op.name) + " with bytes in place of a binder", r});
                continue;
            }
            json head = args;
            head.erase(last.name);
            // The arguments before the last one, as bytes.
            Operation cut = op;
            cut.in.pop_back();
            RawRequest before = requestOf(cut, head);
            before.code = op.code;
            before.flags = flagsOf(op);
            list.push_back({std::string(op.name) + " without " + last.name, before});
            RawRequest r = before;
            if (last.type == ValueType::kInt32) {
                r.data.push_back(1);
                r.data.push_back(0);
                list.push_back({std::string(op.name) + " with " + last.name + " cut short", r});
                continue;
            }
            for (const auto& [count, what] : std::vector<std::pair<int32_t, std::string>>{
                         {kMax, "a count of 2147483647 and no bytes"},
                         {8, "a count of 8 and 4 bytes"},
                         {-1, "a null " + std::string(typeName(last.type))},
                         {-2, "a count of -2"}}) {
                r = before;
                const Bytes more = parcelBytes([&, count = count](AParcel* p) {
                    AParcel_writeInt32(p, count);
                    if (count == 8) AParcel_writeInt32(p, 0x01020304);
                });
                r.data.insert(r.data.end(), more.begin(), more.end());
                list.push_back({std::string(op.name) + " with " + last.name + " of " + what, r});
            }
        }
        return list;
    }

    void checkMalformed() {
        for (const Malformed& m : malformedCases()) {
            if (!begin("malformed " + m.name)) continue;
            const Operation* op = findRequest(std::to_string(m.request.code));
            if (op->kind == CallKind::kOneway) {
                checkOneway(*op, m.request, nullptr, true);
                continue;
            }
            RawReply reply = send(m.request);
            if (gone()) {
                row(Outcome::kFail, "the service died");
            } else if (reply.status == STATUS_TIMED_OUT) {
                row(Outcome::kFail, statusText(reply.status, options_.timeoutMs));
            } else if (!refused(reply)) {
                row(Outcome::kFail, "accepted: answered " + describeStatus(reply.status) + " with reply " +
                                            toHex(reply.bytes));
            } else {
                std::string why;
                const binder_status_t s = probe();
                if (s != STATUS_OK) {
                    row(Outcome::kFail, gone() ? "the service died" : "then its version fails: " +
                                                                          statusText(s, options_.timeoutMs));
                } else {
                    row(Outcome::kPass, "refused: " + describeStatus(reply.status));
                }
            }
        }
        // Requests the service reads as they stand, whatever else is wrong with them.
        const Operation* firstTwoWay = nullptr;
        for (const Operation& op : operations()) {
            if (op.interface == InterfaceId::kRequest && !op.meta && op.kind == CallKind::kTwoWay && op.in.empty()) {
                firstTwoWay = &op;
                break;
            }
        }
        if (firstTwoWay != nullptr) {
            for (const bool token : {false, true}) {
                const std::string name = std::string("malformed ") + firstTwoWay->name +
                                         (token ? " with an interface token of another interface"
                                                : " without an interface token");
                if (!begin(name)) continue;
                RawRequest r = requestOf(*firstTwoWay, json::object());
                r.token = false;
                if (token) {
                    const std::string other = interfaceInfo(InterfaceId::kResponse).descriptor;
                    r.data = parcelBytes(
                            [&](AParcel* p) { AParcel_writeString(p, other.data(), static_cast<int32_t>(other.size())); });
                }
                RawReply reply = send(r);
                const binder_status_t s = gone() ? STATUS_DEAD_OBJECT : probe();
                if (reply.status == STATUS_OK) {
                    row(Outcome::kFail, "accepted: answered with reply " + toHex(reply.bytes));
                } else if (s != STATUS_OK) {
                    row(Outcome::kFail, gone() ? "the service died" : "then its version fails: " + describeStatus(s));
                } else {
                    row(Outcome::kPass, "refused: " + describeStatus(reply.status));
                }
            }
            if (begin(std::string("malformed ") + firstTwoWay->name + " with bytes after its arguments")) {
                RawRequest r = requestOf(*firstTwoWay, json::object());
                r.data = {0xde, 0xad, 0xbe, 0xef};
                sent(r);
                RawReply reply = send(r);
                binder_status_t status = STATUS_OK;
                json results;
                const std::string problem = replyProblem(*firstTwoWay, reply, &status, &results);
                row(problem.empty() ? Outcome::kPass : Outcome::kFail,
                    problem.empty() ? "answered as without them" : problem);
            }
            if (begin(std::string("flags ") + firstTwoWay->name + " sent oneway")) {
                RawRequest r = requestOf(*firstTwoWay, json::object());
                r.flags = kOnewayFlags;
                RawReply reply = send(r);
                const binder_status_t s = gone() ? STATUS_DEAD_OBJECT : probe();
                row(reply.status == STATUS_OK && s == STATUS_OK ? Outcome::kPass : Outcome::kFail,
                    reply.status != STATUS_OK ? "the request failed: " + describeStatus(reply.status)
                    : s != STATUS_OK          ? "then its version fails: " + describeStatus(s)
                                              : "still running");
            }
        }
        for (const Operation* op : answeredRequests()) {
            if (!begin(std::string("flags ") + op->name + " sent two-way")) continue;
            RawRequest r = requestOf(*op, exampleArgs(*op));
            r.flags = kTwoWayFlags;
            const size_t from = recorder_.count();
            RawReply reply = send(r);
            const bool good = reply.status == STATUS_OK && reply.bytes.empty();
            // Its answer may come; it must not be taken for a later request's.
            if (callbacksWork_) nextCallback(from, timeout_);
            if (gone()) {
                row(Outcome::kFail, "the service died");
            } else {
                row(good ? Outcome::kPass : Outcome::kFail,
                    good ? "OK with an empty reply, as for any oneway code"
                         : "answered " + statusText(reply.status, options_.timeoutMs) + " with reply " +
                                   toHex(reply.bytes) + ", not OK and empty");
            }
            break;
        }
    }

    void checkConcurrency() {
        if (!begin("concurrent clients")) return;
        std::vector<std::shared_ptr<IZvsimradio>> sessions;
        for (int i = 0; i < kSessions; ++i) {
            AIBinder* root = nullptr;
            ABinderHost_ConnectOptions connect{};
            connect.size = sizeof(connect);
            connect.timeoutMs = static_cast<uint32_t>(options_.timeoutMs);
            connect.expectedServerUid = options_.serverUid;
            const binder_status_t s = ABinderHost_connectWithOptions(options_.socketPath.c_str(), &connect, &root);
            if (s != STATUS_OK) {
                row(Outcome::kFail, "session " + std::to_string(i + 2) + " cannot connect: " + describeStatus(s));
                return;
            }
            sessions.push_back(IZvsimradio::fromBinder(ndk::SpAIBinder(root)));
            if (!sessions.back()) {
                row(Outcome::kFail, "session " + std::to_string(i + 2) + " does not serve IZvsimradio");
                return;
            }
        }
        std::vector<const Operation*> twoWay;
        for (const Operation& op : operations()) {
            if (op.interface == InterfaceId::kRequest && op.kind == CallKind::kTwoWay && &op != callbackSetter_) {
                twoWay.push_back(&op);
            }
        }
        std::mutex mutex;
        std::string problem;
        json problemRequest;
        auto fail = [&](const std::string& what, const RawRequest& r) {
            std::lock_guard<std::mutex> lock(mutex);
            if (problem.empty()) {
                problem = what;
                problemRequest = recordOf(r);
            }
        };
        const size_t from = recorder_.count();
        std::atomic<int> onewaySent{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kSessions; ++i) {
            threads.emplace_back([&, i] {
                AIBinder* binder = sessions[static_cast<size_t>(i)]->asBinder().get();
                for (int k = 0; k < kCallsPerSession; ++k) {
                    const Operation& op = *twoWay[static_cast<size_t>(k) % twoWay.size()];
                    json args = exampleArgs(op);
                    for (const Parameter& p : op.in) args[p.name] = i * 1000 + k;
                    const RawRequest r = requestOf(op, args);
                    RawReply reply = transact(binder, r, nullptr);
                    binder_status_t status = STATUS_OK;
                    json results;
                    const std::string p = replyProblem(op, reply, &status, &results);
                    if (!p.empty()) {
                        fail("session " + std::to_string(i + 2) + ": " + op.name + ": " + p, r);
                        return;
                    }
                }
            });
        }
        const std::vector<const Operation*> answered = answeredRequests();
        std::map<const Operation*, int> expected;
        if (callbacksWork_) {
            for (int t = 0; t < kSenders; ++t) {
                const Operation& op = *answered[static_cast<size_t>(t) % answered.size()];
                expected[answerOf(op)] += kRequestsPerSender;
                threads.emplace_back([&, t, opp = &op] {
                    const json args = exampleArgs(*opp);
                    for (int k = 0; k < kRequestsPerSender; ++k) {
                        const Clock::time_point deadline = Clock::now() + timeout_;
                        binder_status_t s = STATUS_OK;
                        do {
                            json results;
                            s = opp->invoke(*service_, CallContext{}, args, &results).getStatus();
                            if (s == STATUS_WOULD_BLOCK) std::this_thread::sleep_for(milliseconds(1));
                        } while (s == STATUS_WOULD_BLOCK && Clock::now() < deadline);
                        if (s != STATUS_OK) {
                            fail("sender " + std::to_string(t + 1) + ": " + opp->name + ": " + describeStatus(s),
                                 requestOf(*opp, args));
                            return;
                        }
                        ++onewaySent;
                    }
                });
            }
        }
        for (std::thread& t : threads) t.join();
        sessions.clear();
        if (problem.empty() && callbacksWork_) {
            const size_t want = from + static_cast<size_t>(onewaySent.load());
            const Clock::time_point deadline = Clock::now() + timeout_;
            while (recorder_.count() < want && Clock::now() < deadline && !gone()) {
                std::this_thread::sleep_for(milliseconds(5));
            }
            std::map<const Operation*, int> got;
            for (size_t i = from; i < recorder_.count(); ++i) {
                const CallbackRecorder::Received r = recorder_.at(i);
                ++got[r.op];
                if (!r.problem.empty() && problem.empty()) problem = callbackText(r) + " is malformed: " + r.problem;
            }
            if (problem.empty() && got != expected) {
                problem = std::to_string(recorder_.count() - from) + " callbacks for " +
                          std::to_string(onewaySent.load()) + " requests within " + std::to_string(options_.timeoutMs) +
                          " ms:";
                std::map<const Operation*, int> all = expected;
                for (const auto& [op, n] : got) all[op];
                for (const auto& [op, n] : all) {
                    problem += std::string(" ") + (op != nullptr ? op->name : "unknown codes") + " " +
                               std::to_string(got[op]) + " of " + std::to_string(expected[op]) + ";";
                }
                problem.pop_back();
            }
        }
        if (gone()) problem = "the service died";
        request_ = problemRequest;
        row(problem.empty() ? Outcome::kPass : Outcome::kFail,
            problem.empty() ? std::to_string(kSessions) + " more sessions with " + std::to_string(kCallsPerSession) +
                                      " two-way calls each" +
                                      (callbacksWork_ ? ", " + std::to_string(onewaySent.load()) +
                                                                " requests from " + std::to_string(kSenders) +
                                                                " threads, each answered"
                                                      : std::string())
                            : problem);
    }

    void checkRace() {
        if (!begin(std::string("race ") + callbackSetter_->name + " with requests")) return;
        const size_t from = recorder_.count();
        std::atomic<bool> stop{false};
        std::string problem;
        RawRequest set = clearCallback();
        std::thread setter([&] {
            for (int k = 0; k < 50 && !gone(); ++k) {
                RawRequest r = set;
                r.binder = k % 2 == 0 ? RawRequest::Binder::kNull : RawRequest::Binder::kSelf;
                transact(service(), r, recorder_.binder());
            }
            stop = true;
        });
        const std::vector<const Operation*> answered = answeredRequests();
        int k = 0;
        while (!stop.load() && !gone() && k < 1000) {
            const Operation& op = *answered[static_cast<size_t>(k++) % answered.size()];
            json results;
            op.invoke(*service_, CallContext{}, exampleArgs(op), &results);
        }
        setter.join();
        set.binder = RawRequest::Binder::kSelf;
        send(set);
        std::this_thread::sleep_for(kQuietWait);
        for (size_t i = from; i < recorder_.count() && problem.empty(); ++i) {
            const CallbackRecorder::Received r = recorder_.at(i);
            if (!r.problem.empty()) problem = callbackText(r) + " is malformed: " + r.problem;
        }
        std::string why;
        if (problem.empty() && !settledAfterOneway(nullptr, recorder_.count(), &why, false)) problem = why;
        request_ = json();
        row(problem.empty() ? Outcome::kPass : Outcome::kFail,
            problem.empty() ? "50 changes of the callback during " + std::to_string(k) + " requests; still answers"
                            : problem);
    }

    struct Answer {
        const Operation* request;
        json args;
        CallbackRecorder::Received received;
    };

    const ClientOptions& options_;
    AIBinder* root_;
    std::ostream& out_;
    const milliseconds timeout_;
    std::shared_ptr<IZvsimradio> service_;
    CallbackRecorder recorder_;
    binder_host::ScopedDeathLink link_;
    std::atomic<bool> died_{false};
    const Operation* callbackSetter_ = nullptr;
    bool callbackSet_ = false;
    // Some request was answered by a callback: later checks wait for answers.
    bool callbacksWork_ = false;
    // The requests seen answered by their own callbacks: what later checks wait on.
    std::vector<const Operation*> working_;
    std::vector<Answer> answers_;
    std::string check_;
    json request_;
    int passed_ = 0;
    int failed_ = 0;
    int skipped_ = 0;
    char line_[256];
};

}  // namespace

int runConform(const ClientOptions& options, AIBinder* root, std::ostream& out) {
    Conformance conformance(options, root, out);
    return conformance.run();
}

}  // namespace zvsr::client
