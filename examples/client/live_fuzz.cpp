#include "client/live_fuzz.h"

#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <binder_host/death_link.h>

#include <atomic>
#include <deque>
#include <limits>
#include <ostream>
#include <random>
#include <thread>

#include "client/wire_check.h"
#include "common/socket_path.h"
#include "common/status_names.h"
#include "common/text.h"

namespace zvsr::client {

namespace {

using aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Requests kept to show with a finding, the newest last. Oneway requests are not answered, and
// the service may run them after two-way requests sent later (those go on other connections),
// so the one that crashed a service can lie some way back.
constexpr size_t kRecent = 32;
// The most findings reported before the run stops.
constexpr int kMaxFindings = 10;
// Requests between two looks at the callbacks and at the service's version.
constexpr int kCheckEvery = 64;

class Fuzzer {
public:
    Fuzzer(const ClientOptions& options, AIBinder* root, std::ostream& out)
        : options_(options), out_(out), timeout_(options.timeoutMs) {
        seed_ = options.fuzzSeed != 0 ? options.fuzzSeed : std::random_device{}() | 1u;
        random_.seed(seed_);
        AIBinder_incStrong(root);
        service_ = IZvsimradio::fromBinder(ndk::SpAIBinder(root));
        for (const Operation& op : operations()) {
            if (op.interface != InterfaceId::kRequest) continue;
            requests_.push_back(&op);
            for (const Parameter& p : op.in) {
                if (p.type == ValueType::kCallback) setter_ = &op;
            }
        }
    }

    int run() {
        if (!service_) {
            finding("descriptor", std::string("the binder is not ") + IZvsimradio::descriptor, json());
            return summary(0.0);
        }
        binder_host::ScopedDeathLink::link(binder(), [this] { died_ = true; }, &link_);
        if (options_.json) {
            out_ << json{{"command", "fuzz"}, {"start", true}, {"seed", seed_}, {"seconds", options_.fuzzSeconds},
                         {"socket", options_.socketPath}}
                            .dump()
                 << std::endl;
        } else {
            out_ << "fuzz: seed " << seed_ << ", " << options_.fuzzSeconds << " s against " << options_.socketPath
                 << std::endl;
        }
        sendAndCheck(setCallback(true));
        const Clock::time_point start = Clock::now();
        const auto length = std::chrono::duration<double>(options_.fuzzSeconds);
        while (Clock::now() - start < length && !stopped()) {
            if (sent_ % 500 == 499) race();
            sendAndCheck(next());
            if (sent_ % kCheckEvery == 0) look();
        }
        if (!stopped()) look();
        if (!died_) transact(binder(), setCallback(false), recorder_.binder());
        link_.reset();
        return summary(std::chrono::duration<double>(Clock::now() - start).count());
    }

private:
    AIBinder* binder() const { return service_->asBinder().get(); }
    // After a crash nothing more is sent: the service is gone.
    bool stopped() const { return crashed_ || findings_ >= kMaxFindings; }

    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }

    int32_t anInt32() {
        static const int32_t pool[] = {0, 1, -1, 2, 7, 255, 65536, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min() + 1,
                                       std::numeric_limits<int32_t>::max() - 1};
        if (below(2) == 0) return pool[below(sizeof(pool) / sizeof(pool[0]))];
        return static_cast<int32_t>(random_());
    }

    Bytes someBytes(size_t most) {
        static const size_t lengths[] = {0, 1, 3, 4, 5, 16, 255, 4096, 65536};
        size_t n = below(3) == 0 ? lengths[below(sizeof(lengths) / sizeof(lengths[0]))] : below(64);
        n = std::min(n, most);
        Bytes bytes(n);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random_());
        return bytes;
    }

    RawRequest setCallback(bool self) const {
        RawRequest r = requestOf(*setter_, json{{setter_->in[0].name, nullptr}});
        r.binder = self ? RawRequest::Binder::kSelf : RawRequest::Binder::kNull;
        return r;
    }

    // A request of `op` with arguments of the right types and random values.
    RawRequest valid(const Operation& op) {
        if (&op == setter_) return setCallback(below(4) != 0);
        json args = json::object();
        for (const Parameter& p : op.in) {
            switch (p.type) {
                case ValueType::kInt32: args[p.name] = anInt32(); break;
                case ValueType::kBytes: args[p.name] = toHex(someBytes(65536)); break;
                case ValueType::kString: args[p.name] = "x"; break;
                default: break;
            }
        }
        return requestOf(op, args);
    }

    RawRequest mutated(RawRequest r) {
        switch (below(5)) {
            case 0:  // cut short
                if (!r.data.empty()) r.data.resize(below(static_cast<uint32_t>(r.data.size())));
                break;
            case 1: {  // grown
                const Bytes more = someBytes(64);
                r.data.insert(r.data.end(), more.begin(), more.end());
                break;
            }
            case 2:  // bytes changed
                for (uint32_t k = 0, n = 1 + below(4); k < n && !r.data.empty(); ++k) {
                    r.data[below(static_cast<uint32_t>(r.data.size()))] = static_cast<uint8_t>(random_());
                }
                break;
            case 3: {  // a length word that lies, where a count may stand
                if (r.data.size() >= 4) {
                    const size_t at = 4 * below(static_cast<uint32_t>(r.data.size() / 4));
                    const int32_t lie = anInt32();
                    for (int b = 0; b < 4; ++b) r.data[at + static_cast<size_t>(b)] = static_cast<uint8_t>(lie >> (8 * b));
                }
                break;
            }
            default:  // nothing of the request left but its code
                r.data = someBytes(64);
                r.binder = RawRequest::Binder::kNone;
                break;
        }
        return r;
    }

    RawRequest next() {
        const Operation& op = *requests_[below(static_cast<uint32_t>(requests_.size()))];
        switch (below(8)) {
            case 0: {  // a code nobody knows
                RawRequest r;
                static const transaction_code_t edges[] = {0, 9, 10, 0xFFFFFD, 0xFFFFFC};
                r.code = below(2) == 0 ? edges[below(5)] : 9 + below(0xFFFFF0);
                r.flags = below(4) == 0 ? kOnewayFlags : kTwoWayFlags;
                r.data = someBytes(16);
                return r;
            }
            case 1: {  // the flags of the other kind
                RawRequest r = valid(op);
                r.flags = r.flags == kTwoWayFlags ? kOnewayFlags : kTwoWayFlags;
                return r;
            }
            case 2:
            case 3: return mutated(valid(op));
            default: return valid(op);
        }
    }

    // Sends `r` and judges what comes back.
    void sendAndCheck(const RawRequest& r) {
        if (stopped()) return;
        recent_.push_back(recordOf(r));
        if (recent_.size() > kRecent) recent_.pop_front();
        ++sent_;
        RawReply reply;
        const Clock::time_point deadline = Clock::now() + timeout_;
        do {
            reply = transact(binder(), r, recorder_.binder());
            if (reply.status == STATUS_WOULD_BLOCK) std::this_thread::sleep_for(milliseconds(1));
        } while (reply.status == STATUS_WOULD_BLOCK && Clock::now() < deadline);
        if (reply.status == STATUS_DEAD_OBJECT || died_) {
            died_ = true;
            crashed_ = true;
            finding("crash", "the service's session ended; seen at this request", recordOf(r));
            return;
        }
        if (reply.status == STATUS_TIMED_OUT) {
            finding("hang", statusText(reply.status, options_.timeoutMs), recordOf(r));
            return;
        }
        if ((r.flags & FLAG_ONEWAY) != 0) return;
        ++twoWay_;
        const Operation* op = nullptr;
        for (const Operation* o : requests_) {
            if (o->code == r.code) op = o;
        }
        if (op == nullptr) {
            if (reply.status != STATUS_UNKNOWN_TRANSACTION || !reply.bytes.empty()) {
                finding("malformed-answer",
                        "an unknown code answered " + describeStatus(reply.status) + " with reply " + toHex(reply.bytes) +
                                ", not " + describeStatus(STATUS_UNKNOWN_TRANSACTION) + " and none",
                        recordOf(r));
            }
            return;
        }
        if (op->kind == CallKind::kOneway) {
            // Sent two-way: the reply of a oneway code is empty, whatever its arguments.
            if (reply.status == STATUS_OK && !reply.bytes.empty()) {
                finding("malformed-answer", std::string(op->name) + " sent two-way answered " + toHex(reply.bytes) +
                                                    ", not an empty reply",
                        recordOf(r));
            }
            return;
        }
        // Whatever the request held, an OK status must come with well-formed results.
        binder_status_t status = STATUS_OK;
        json results;
        if (reply.status != STATUS_OK || refused(reply)) return;
        const std::string problem = replyProblem(*op, reply, &status, &results);
        if (!problem.empty()) finding("malformed-answer", std::string(op->name) + ": " + problem, recordOf(r));
    }

    // Changes the callback from another thread while requests go out.
    void race() {
        std::atomic<bool> done{false};
        std::thread setter([&] {
            for (int k = 0; k < 20 && !died_.load(); ++k) transact(binder(), setCallback(k % 2 == 1), recorder_.binder());
            done = true;
        });
        for (int k = 0; k < 200 && !done.load() && !stopped(); ++k) {
            sendAndCheck(valid(*requests_[below(static_cast<uint32_t>(requests_.size()))]));
        }
        setter.join();
        recent_.push_back(json{{"race", "20 changes of the callback from another thread"}});
        sendAndCheck(setCallback(true));
    }

    // The callbacks that came since the last look, and whether the service still answers.
    void look() {
        for (; looked_ < recorder_.count() && !stopped(); ++looked_) {
            const CallbackRecorder::Received c = recorder_.at(looked_);
            if (c.problem.empty()) continue;
            json record = {{"callback", c.op != nullptr ? c.op->name : "?"}, {"code", c.code}, {"data", toHex(c.data)}};
            finding("malformed-answer", "a callback: " + c.problem, record);
        }
        callbacks_ = recorder_.count();
        RawRequest version;
        for (const Operation* op : requests_) {
            if (op->meta && op->out[0].type == ValueType::kInt32) version = requestOf(*op, json::object());
        }
        sendAndCheck(version);
    }

    void finding(const std::string& kind, const std::string& detail, const json& record) {
        ++findings_;
        json recent = json::array();
        for (const json& r : recent_) recent.push_back(r);
        if (options_.json) {
            json o = {{"command", "fuzz"}, {"ok", false}, {"finding", kind}, {"detail", detail}, {"request", record},
                      {"recent", recent}, {"seed", seed_}};
            out_ << o.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
            return;
        }
        out_ << kind << ": " << printable(detail) << "\n  request: " << record.dump() << "\n  sent before it, oldest first:\n";
        for (size_t i = 0; i + 1 < recent_.size(); ++i) out_ << "    " << recent_[i].dump() << "\n";
        out_ << std::flush;
    }

    int summary(double seconds) {
        char secondsText[32];
        std::snprintf(secondsText, sizeof(secondsText), "%.1f", seconds);
        if (options_.json) {
            out_ << json{{"command", "fuzz"}, {"summary", true}, {"ok", findings_ == 0}, {"requests", sent_},
                         {"two_way", twoWay_}, {"callbacks", callbacks_}, {"findings", findings_},
                         {"seconds", seconds}, {"seed", seed_}}
                            .dump()
                 << std::endl;
        } else {
            out_ << "fuzz: " << sent_ << " requests (" << twoWay_ << " two-way), " << callbacks_ << " callbacks, "
                 << findings_ << (findings_ == 1 ? " finding" : " findings") << " in " << secondsText << " s; seed "
                 << seed_ << std::endl;
        }
        return findings_ == 0 ? kExitOk : kExitCallFailed;
    }

    const ClientOptions& options_;
    std::ostream& out_;
    const milliseconds timeout_;
    uint64_t seed_ = 0;
    std::mt19937_64 random_;
    std::shared_ptr<IZvsimradio> service_;
    std::vector<const Operation*> requests_;
    const Operation* setter_ = nullptr;
    CallbackRecorder recorder_;
    binder_host::ScopedDeathLink link_;
    // Set by the death link; a crash is reported once, by the next request.
    std::atomic<bool> died_{false};
    bool crashed_ = false;
    std::deque<json> recent_;
    uint64_t sent_ = 0;
    uint64_t twoWay_ = 0;
    size_t looked_ = 0;
    size_t callbacks_ = 0;
    int findings_ = 0;
};

}  // namespace

int fuzzPermitted(const ClientOptions& options, bool socketGiven, std::ostream& out, std::ostream& err) {
    if (options.yes) return -1;
    std::string why;
    if (!socketGiven) {
        why = "fuzz needs --socket: it may change a real service's state (--yes to fuzz the default socket)";
    } else if (options.socketPath == defaultSocket(FolderUse::kCheck).path) {
        why = "fuzz refuses the default socket " + options.socketPath +
              " without --yes: it may change a real service's state";
    } else {
        return -1;
    }
    err << "zvsimradio-client: " << why << "\n";
    if (options.json) {
        out << json{{"command", "usage"}, {"ok", false}, {"error", why}, {"exit_code", kExitUsage}}.dump() << std::endl;
    }
    return kExitUsage;
}

int runLiveFuzz(const ClientOptions& options, AIBinder* root, std::ostream& out) {
    Fuzzer fuzzer(options, root, out);
    return fuzzer.run();
}

}  // namespace zvsr::client
