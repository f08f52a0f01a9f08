#include "client/replay.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "client/response_collector.h"
#include "client/wire_fields.h"
#include "common/response_info.h"
#include "common/status_names.h"
#include "common/text.h"

namespace zvsr::client {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// What a parcel holds, as the table reads it and as it is printed.
struct Decoded {
    std::string error;
    std::optional<int32_t> statusHeader;
    std::vector<Field> fields;
    // Each value's name and the bytes it takes: a record may grow by fields that its reader
    // skips, which only shows here.
    std::vector<std::pair<std::string, size_t>> sizes;
    size_t trailing = 0;
};

// Maps a side's serial to the number it compares as.
using SerialMap = std::function<int64_t(int32_t)>;

Decoded decode(const Operation& op, const std::vector<uint8_t>& bytes, bool reply, const SerialMap& serial) {
    const WireContents contents = readWire(op, bytes, reply);
    Decoded d;
    d.error = contents.error;
    d.statusHeader = contents.statusHeader;
    d.trailing = contents.trailing;
    for (const WireValue& v : contents.values) {
        d.sizes.emplace_back(v.parameter->name, v.end - v.begin);
        if (v.value.is_null()) {
            d.fields.push_back({v.parameter->name, nullptr, "null", "null", true});
            continue;
        }
        const size_t first = d.fields.size();
        flatten(*v.parameter, v.value, &d.fields);
        if (v.parameter->type != ValueType::kResponseInfo || !serial) continue;
        for (size_t i = first; i < d.fields.size(); ++i) {
            Field& f = d.fields[i];
            if (f.name != "serial") continue;
            const int32_t raw = f.value.get<int32_t>();
            f.value = serial(raw);
            f.text = "answer " + std::to_string(serial(raw)) + " (serial " + std::to_string(raw) + ")";
        }
    }
    return d;
}

class Comparison {
public:
    Comparison(size_t index, const Operation& op, std::vector<Difference>* out) : index_(index), op_(op), out_(out) {}

    void add(const std::string& part, const std::string& field, json recorded, json now, std::string recordedText,
             std::string nowText) {
        out_->push_back({index_, op_.name, part, field, std::move(recorded), std::move(now), std::move(recordedText),
                         std::move(nowText)});
    }

    // Field by field; true when something differed.
    bool decoded(const std::string& part, const Decoded& r, const Decoded& n) {
        const size_t before = out_->size();
        if (!r.error.empty() || !n.error.empty()) {
            if (r.error != n.error) {
                add(part, "decoding", r.error, n.error, r.error.empty() ? "read" : "failed at " + r.error,
                    n.error.empty() ? "read" : "failed at " + n.error);
            }
        }
        if (r.statusHeader != n.statusHeader && r.statusHeader && n.statusHeader) {
            add(part, "status header", *r.statusHeader, *n.statusHeader, describeStatus(*r.statusHeader),
                describeStatus(*n.statusHeader));
        }
        const size_t count = std::max(r.fields.size(), n.fields.size());
        for (size_t i = 0; i < count; ++i) {
            const Field* a = i < r.fields.size() ? &r.fields[i] : nullptr;
            const Field* b = i < n.fields.size() ? &n.fields[i] : nullptr;
            if ((a != nullptr && !a->inText) || (b != nullptr && !b->inText)) continue;
            if (a != nullptr && b != nullptr && a->name == b->name && a->value == b->value) continue;
            const std::string name = a != nullptr ? a->name : b->name;
            add(part, name, a != nullptr ? a->value : json(), b != nullptr ? b->value : json(),
                a != nullptr ? a->text : "(absent)", b != nullptr ? b->text : "(absent)");
        }
        // The sizes only where no field explains them (a longer text makes a longer record).
        const bool fieldsDiffer = out_->size() != before;
        for (size_t i = 0; i < std::min(r.sizes.size(), n.sizes.size()); ++i) {
            if (fieldsDiffer || r.sizes[i] == n.sizes[i]) continue;
            add(part, r.sizes[i].first + " bytes", r.sizes[i].second, n.sizes[i].second,
                std::to_string(r.sizes[i].second) + " bytes", std::to_string(n.sizes[i].second) + " bytes");
        }
        if (r.trailing != n.trailing) {
            add(part, "trailing bytes", r.trailing, n.trailing, std::to_string(r.trailing),
                std::to_string(n.trailing));
        }
        return out_->size() != before;
    }

private:
    size_t index_;
    const Operation& op_;
    std::vector<Difference>* out_;
};

// The serials of a transaction's callbacks, where they can be read.
std::vector<int32_t> serialsOf(const RecordedTransaction& t) {
    std::vector<int32_t> serials;
    for (const RecordedCallback& c : t.callbacks) {
        const WireContents contents = readWire(*c.op, c.parcel, false);
        for (const WireValue& v : contents.values) {
            if (v.parameter->type == ValueType::kResponseInfo && v.value.is_object()) {
                serials.push_back(v.value.at("value1").get<int32_t>());
            }
        }
    }
    return serials;
}

// Serials as the n-th answer of the client: counted from the side's lowest serial, and on the
// recorded side without the answers to what was not sent again.
SerialMap serialMap(const std::vector<RecordedTransaction>& side, const std::vector<RecordedTransaction>* skipFrom) {
    std::optional<int32_t> lowest;
    std::multiset<int32_t> skipped;
    for (size_t i = 0; i < side.size(); ++i) {
        for (int32_t s : serialsOf(side[i])) {
            lowest = lowest ? std::min(*lowest, s) : s;
            if (skipFrom != nullptr && (*skipFrom)[i].op == nullptr) skipped.insert(s);
        }
    }
    return [lowest, skipped](int32_t serial) {
        const int64_t base = lowest.value_or(serial);
        const auto before = static_cast<int64_t>(std::distance(skipped.begin(), skipped.lower_bound(serial)));
        return int64_t{serial} - base + 1 - before;
    };
}

std::string bytesText(const std::vector<uint8_t>& bytes) {
    return bytes.empty() ? "(none)" : toHex(bytes);
}

std::string differenceText(const Difference& d) {
    return "#" + std::to_string(d.index) + " " + d.operation + ": " + d.part + ": " + d.field + ": recorded " +
           d.recordedText + ", now " + d.nowText;
}

}  // namespace

std::vector<Difference> compareTransactions(const std::vector<RecordedTransaction>& recorded,
                                            const std::vector<RecordedTransaction>& now) {
    std::vector<Difference> out;
    std::vector<RecordedTransaction> sent;
    for (const RecordedTransaction& n : now) {
        if (n.op != nullptr) sent.push_back(n);
    }
    const SerialMap recordedSerial = serialMap(recorded, &now);
    const SerialMap nowSerial = serialMap(sent, nullptr);

    for (size_t i = 0; i < recorded.size() && i < now.size(); ++i) {
        const RecordedTransaction& r = recorded[i];
        const RecordedTransaction& n = now[i];
        if (n.op == nullptr) continue;
        const Operation& op = *r.op;
        Comparison compare(i + 1, op, &out);

        // The request was made again from what the record holds: only its encoding can differ.
        if (!compare.decoded("request", decode(op, r.request, false, nullptr), decode(op, n.request, false, nullptr)) &&
            r.request != n.request) {
            compare.add("request", "bytes", toHex(r.request), toHex(n.request), bytesText(r.request),
                        bytesText(n.request));
        }
        if (r.status != n.status) {
            compare.add("transaction", "status", r.status, n.status, describeStatus(r.status),
                        describeStatus(n.status));
        }
        if (op.kind == CallKind::kTwoWay) {
            if (r.reply.has_value() != n.reply.has_value()) {
                compare.add("reply", "reply", r.reply.has_value(), n.reply.has_value(),
                            r.reply ? "a reply" : "no reply", n.reply ? "a reply" : "no reply");
            } else if (r.reply) {
                compare.decoded("reply", decode(op, *r.reply, true, nullptr), decode(op, *n.reply, true, nullptr));
            }
            continue;
        }
        if (r.callbacks.size() != n.callbacks.size()) {
            compare.add("callbacks", "count", r.callbacks.size(), n.callbacks.size(),
                        std::to_string(r.callbacks.size()), std::to_string(n.callbacks.size()));
        }
        for (size_t k = 0; k < std::min(r.callbacks.size(), n.callbacks.size()); ++k) {
            const RecordedCallback& rc = r.callbacks[k];
            const RecordedCallback& nc = n.callbacks[k];
            const std::string part = "callback " + std::to_string(k + 1);
            if (rc.op != nc.op) {
                compare.add(part, "callback", rc.op->name, nc.op->name, rc.op->name, nc.op->name);
                continue;
            }
            compare.decoded(std::string(rc.op->name) + (r.callbacks.size() > 1 ? " " + std::to_string(k + 1) : ""),
                            decode(*rc.op, rc.parcel, false, recordedSerial),
                            decode(*nc.op, nc.parcel, false, nowSerial));
        }
    }
    return out;
}

int replayRecord(const ClientOptions& options, const RecordFile& file,
                 std::shared_ptr<aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio> service, Report& report) {
    const std::chrono::milliseconds timeout(options.timeoutMs);
    auto log = std::make_shared<TransactionLog>();
    RecordingTap tap(log);
    const std::shared_ptr<aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio> relayed = tap.service(service);
    // The new callback object, which every recorded one stands for.
    auto collector = ndk::SharedRefBase::createShared<ResponseCollector>();
    const CallContext context{tap.callback(collector)};

    std::vector<RecordedTransaction> now(file.transactions.size());
    size_t skipped = 0;
    for (size_t i = 0; i < file.transactions.size(); ++i) {
        const RecordedTransaction& r = file.transactions[i];
        if (!r.replayable) {
            ++skipped;
            continue;
        }
        json args = json::object();
        for (const WireValue& v : readWire(*r.op, r.request, false).values) args[v.parameter->name] = v.value;
        const std::optional<size_t> before = log->last();
        const Clock::time_point deadline = Clock::now() + timeout;
        ndk::UniqueAStatus status;
        json results = json::object();
        // As the runner does: a oneway request the runtime has no room for yet is sent again.
        do {
            status = r.op->invoke(*relayed, context, args, &results);
            if (status.getStatus() != STATUS_WOULD_BLOCK) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (Clock::now() < deadline);
        const std::optional<size_t> sent = log->last();
        if (sent == before) {
            // The library refused it before anything was sent.
            now[i].op = r.op;
            now[i].status = status.getStatus();
            continue;
        }
        if (r.op->answeredBy != nullptr) log->waitForCallbacks(*sent, std::max<size_t>(1, r.callbacks.size()), timeout);
        now[i] = log->at(*sent);
        collector->take();
        if (report.closed()) return kExitOutputClosed;
    }
    // Not through the relay: clearing the callback is this replay's own business.
    collector->waitIdle(std::chrono::milliseconds(2000));
    service->setResponseFunctions(nullptr);

    const std::vector<Difference> differences = compareTransactions(file.transactions, now);
    std::set<size_t> differing;
    size_t next = 0;
    for (size_t i = 0; i < file.transactions.size(); ++i) {
        const RecordedTransaction& r = file.transactions[i];
        if (!r.replayable) {
            report.document("#" + std::to_string(i + 1) + " " + r.op->name +
                                    ": not replayed: recorded without --show-secrets, its authentication bytes are "
                                    "redacted\n",
                            {{"command", "replay"}, {"ok", true}, {"index", i + 1}, {"operation", r.op->name},
                             {"skipped", true}, {"reason", "redacted"}});
        }
        for (; next < differences.size() && differences[next].index == i + 1; ++next) {
            const Difference& d = differences[next];
            differing.insert(d.index);
            report.document(differenceText(d) + "\n", {{"command", "replay"},
                                                       {"ok", false},
                                                       {"index", d.index},
                                                       {"operation", d.operation},
                                                       {"part", d.part},
                                                       {"field", d.field},
                                                       {"recorded", d.recorded},
                                                       {"now", d.now}});
        }
        if (report.closed()) return kExitOutputClosed;
    }
    const size_t total = file.transactions.size();
    std::string summary = "replay: " + std::to_string(total) + (total == 1 ? " transaction, " : " transactions, ") +
                          std::to_string(total - skipped) + " replayed";
    if (skipped > 0) summary += ", " + std::to_string(skipped) + " not replayable";
    summary += differences.empty() ? "; no differences"
                                   : "; " + std::to_string(differences.size()) +
                                             (differences.size() == 1 ? " difference in " : " differences in ") +
                                             std::to_string(differing.size()) +
                                             (differing.size() == 1 ? " transaction" : " transactions");
    report.document(summary + "\n", {{"command", "replay-summary"},
                                     {"ok", differences.empty()},
                                     {"transactions", total},
                                     {"replayed", total - skipped},
                                     {"skipped", skipped},
                                     {"differences", differences.size()},
                                     {"transactions_differing", differing.size()}});
    if (report.closed()) return kExitOutputClosed;
    return differences.empty() ? kExitOk : kExitReplayDiffers;
}

}  // namespace zvsr::client
