#include "client/runner.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/response_info.h"

namespace zvsr::client {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kIdleWait{2000};
// How many requests go out between two looks at the output while a long run sends.
constexpr int kSendsBetweenChecks = 64;

int64_t nanosBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

double secondsSince(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// The request's slot as these programs' answers carry it: its first int32 argument.
int32_t slotArgument(const Operation& op, const json& args) {
    for (const Parameter& p : op.in) {
        if (p.type == ValueType::kInt32) return args.at(p.name).get<int32_t>();
    }
    return 0;
}

// Reads what the service wrote into the file.
std::vector<std::string> readLines(int fd) {
    std::vector<std::string> lines;
    if (lseek(fd, 0, SEEK_SET) != 0) return lines;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The first failure's code decides.
void keepFirst(int* result, int code) {
    if (*result == kExitOk) *result = code;
}

// The short commands in the order `all` runs them: the meta-transactions, the other two-way
// calls, the requests answered by callbacks, then the oneway requests without an answer (an
// acknowledgement follows the answers it acknowledges); each group in code order.
std::vector<const Operation*> allOrder() {
    auto rank = [](const Operation& op) {
        if (op.meta) return 0;
        if (op.kind == CallKind::kTwoWay) return 1;
        return op.answeredBy != nullptr ? 2 : 3;
    };
    std::vector<const Operation*> list;
    for (int r = 0; r <= 3; ++r) {
        for (const Operation& op : operations()) {
            if (op.interface == InterfaceId::kRequest && op.command != nullptr && rank(op) == r) list.push_back(&op);
        }
    }
    return list;
}

std::string argumentText(const Operation& op, const json& args) {
    std::string text = op.name;
    for (const Parameter& p : op.in) {
        const json& v = args.at(p.name);
        text += std::string(" ") + p.name + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
    }
    return text;
}

}  // namespace

ClientRunner::ClientRunner(const ClientOptions& options, std::shared_ptr<IZvsimradio> service, Report& report,
                           CallTap* tap)
    : options_(options),
      service_(tap != nullptr ? tap->service(std::move(service)) : std::move(service)),
      report_(report),
      tap_(tap) {}

ClientRunner::~ClientRunner() {
    if (!callbackSet_) return;
    // Let a callback that is still running return its status first, so the service counts
    // its answer as delivered; not when the output is gone and the client should just leave.
    // Clearing is polite, not needed: the service also forgets a client whose process ends.
    if (!closed_) collector_->waitIdle(kIdleWait);
    service_->setResponseFunctions(nullptr);
}

bool ClientRunner::outputClosed() {
    if (!closed_) closed_ = report_.closed();
    return closed_;
}

CallContext ClientRunner::context() {
    if (!collector_) {
        collector_ = ndk::SharedRefBase::createShared<ResponseCollector>(
                std::chrono::milliseconds(options_.callbackDelayMs), options_.command != Command::kBench);
        self_ = tap_ != nullptr ? tap_->callback(collector_) : collector_;
    }
    return CallContext{self_};
}

int ClientRunner::run() {
    const Clock::time_point start = Clock::now();
    int result = kExitOk;
    switch (options_.command) {
        case Command::kBench: return bench();
        case Command::kCall:
            result = call(*options_.operation, options_.args, options_.label, options_.repeat);
            break;
        case Command::kDump:
            for (int i = 0; i < options_.repeat && !outputClosed(); ++i) keepFirst(&result, dump());
            break;
        case Command::kAll:
            for (int round = 0; round < options_.repeat && !outputClosed(); ++round) {
                for (const Operation* each : allOrder()) {
                    const Operation& op = *each;
                    json args;
                    std::string error;
                    std::vector<std::string> example(op.example.begin(), op.example.end());
                    if (!argumentsFromWords(op, example, &args, &error)) continue;
                    keepFirst(&result, call(op, args, op.command, 1));
                    if (outputClosed()) break;
                }
                if (!outputClosed()) keepFirst(&result, dump());
            }
            break;
        default: return kExitUsage;
    }
    if (outputClosed()) return kExitOutputClosed;
    if (options_.repeat > 1) {
        report_.summary("", json::object(), summarize(std::move(samplesNs_), secondsSince(start)));
        if (outputClosed()) return kExitOutputClosed;
    }
    return result;
}

int ClientRunner::ensureCallback() {
    if (callbackSet_) return kExitOk;
    ndk::UniqueAStatus status = service_->setResponseFunctions(context().self);
    if (!status.isOk()) {
        report_.callFailed("setResponseFunctions", status.getStatus());
        return kExitCallFailed;
    }
    callbackSet_ = true;
    return kExitOk;
}

ndk::UniqueAStatus ClientRunner::invoke(const Operation& op, const CallContext& ctx, const json& args,
                                        json* results) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options_.timeoutMs);
    while (true) {
        ndk::UniqueAStatus status = op.invoke(*service_, ctx, args, results);
        if (status.getStatus() != STATUS_WOULD_BLOCK || Clock::now() >= deadline) return status;
        // The service gives the credit back as it finishes what it was sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int ClientRunner::call(const Operation& op, const json& args, const std::string& label, int repeat) {
    if (op.answeredBy != nullptr) return answered(op, args, label, repeat);
    const CallContext ctx = context();
    for (int i = 0; i < repeat; ++i) {
        json results = json::object();
        const Clock::time_point sent = Clock::now();
        ndk::UniqueAStatus status = invoke(op, ctx, args, &results);
        samplesNs_.push_back(nanosBetween(sent, Clock::now()));
        if (!status.isOk()) {
            report_.callFailed(label, status.getStatus());
            return kExitCallFailed;
        }
        // The service now holds what this call handed it, which is cleared at the end.
        for (const Parameter& p : op.in) {
            if (p.type == ValueType::kCallback) callbackSet_ = !args.at(p.name).is_null();
        }
        report_.result(label, op, args, results);
        if (outputClosed()) return kExitOutputClosed;
    }
    return kExitOk;
}

int ClientRunner::answered(const Operation& op, const json& args, const std::string& label, int repeat) {
    if (int code = ensureCallback(); code != kExitOk) return code;
    // A late answer to an earlier request that timed out is not this command's.
    collector_->take();
    const CallContext ctx = context();
    const Operation* callback = answerOf(op);
    // In text answers are headed by the short command, or under `call` by the callback's name.
    const std::string head = options_.viaCall ? std::string(callback->name) : label;

    std::vector<Clock::time_point> sent;
    sent.reserve(static_cast<size_t>(repeat));
    for (int i = 0; i < repeat; ++i) {
        if (i % kSendsBetweenChecks == kSendsBetweenChecks - 1 && outputClosed()) return kExitOutputClosed;
        json results;
        sent.push_back(Clock::now());
        ndk::UniqueAStatus status = invoke(op, ctx, args, &results);
        if (!status.isOk()) {
            report_.callFailed(label, status.getStatus());
            return kExitCallFailed;
        }
    }

    const int32_t slot = slotArgument(op, args);
    int result = kExitOk;
    int32_t previousSerial = 0;
    for (size_t k = 0; k < static_cast<size_t>(repeat); ++k) {
        if (!collector_->waitFor(k + 1, std::chrono::milliseconds(options_.timeoutMs))) {
            report_.timedOut(label, options_.timeoutMs, collector_->size(), static_cast<size_t>(repeat));
            return kExitTimeout;
        }
        const ReceivedCallback received = collector_->at(k);
        samplesNs_.push_back(nanosBetween(sent[k], received.arrived));
        std::string why;
        if (received.op != callback) {
            why = std::string("a ") + received.op->name + " answer";
        } else if (slotOf(received.info) != slot) {
            why = "slot " + std::to_string(slotOf(received.info)) + " instead of " + std::to_string(slot);
        } else if (k > 0 && int64_t{serialOf(received.info)} != int64_t{previousSerial} + 1) {
            why = "serial " + std::to_string(serialOf(received.info)) + " after " + std::to_string(previousSerial);
        }
        previousSerial = serialOf(received.info);
        if (!why.empty()) {
            report_.unexpected(label, head, op, received, why);
            keepFirst(&result, kExitCallFailed);
        } else {
            report_.answer(label, head, op, received);
            if (errorOf(received.info) != kErrorNone && options_.failOnError) {
                report_.serviceError(head, received);
                keepFirst(&result, kExitServiceError);
            }
        }
        if (outputClosed()) return kExitOutputClosed;
    }
    return result;
}

int ClientRunner::dump() {
    FILE* file = std::tmpfile();
    if (file == nullptr) {
        report_.callFailed("dump", STATUS_NO_MEMORY);
        return kExitCallFailed;
    }
    const Clock::time_point sent = Clock::now();
    const binder_status_t status = service_->dump(fileno(file), nullptr, 0);
    samplesNs_.push_back(nanosBetween(sent, Clock::now()));
    std::vector<std::string> lines = readLines(fileno(file));
    std::fclose(file);
    if (status != STATUS_OK) {
        report_.callFailed("dump", status);
        return kExitCallFailed;
    }
    report_.dump(lines);
    return kExitOk;
}

int ClientRunner::bench() {
    const Operation& op = *options_.operation;
    const json& args = options_.args;
    const bool waits = op.answeredBy != nullptr;
    if (waits) {
        if (int code = ensureCallback(); code != kExitOk) return code;
    }
    const CallContext ctx = context();
    const uint64_t limit = options_.bench.calls;
    const auto duration = std::chrono::duration<double>(options_.bench.durationS);
    const std::chrono::milliseconds timeout(options_.timeoutMs);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> claimed{0};
    std::mutex failureMutex;
    binder_status_t failedStatus = STATUS_OK;
    bool timedOut = false;
    // Requests answered by callbacks go out one at a time, so that the service receives them
    // in ticket order and the n-th answer is the n-th request's.
    std::mutex sendMutex;
    uint64_t tickets = 0;

    std::vector<std::vector<int64_t>> samples(static_cast<size_t>(options_.bench.threads));
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(duration);
    std::vector<std::thread> threads;
    for (int t = 0; t < options_.bench.threads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<int64_t>& mine = samples[static_cast<size_t>(t)];
            json results;
            while (!stop.load(std::memory_order_relaxed) && Clock::now() < deadline) {
                if (limit != 0 && claimed.fetch_add(1) >= limit) break;
                Clock::time_point sent;
                ndk::UniqueAStatus status;
                uint64_t ticket = 0;
                if (waits) {
                    std::lock_guard<std::mutex> lock(sendMutex);
                    ticket = ++tickets;
                    sent = Clock::now();
                    status = invoke(op, ctx, args, &results);
                } else {
                    sent = Clock::now();
                    status = invoke(op, ctx, args, &results);
                }
                bool answered = status.isOk();
                if (answered && waits) answered = collector_->waitForArrivals(ticket, timeout);
                if (!answered) {
                    std::lock_guard<std::mutex> lock(failureMutex);
                    if (failedStatus == STATUS_OK && !timedOut) {
                        if (status.isOk()) {
                            timedOut = true;
                        } else {
                            failedStatus = status.getStatus();
                        }
                    }
                    stop = true;
                    break;
                }
                mine.push_back(nanosBetween(sent, Clock::now()));
            }
        });
    }
    // A reader that leaves ends the run early.
    while (!stop.load() && Clock::now() < deadline) {
        if (outputClosed()) stop = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (limit != 0 && claimed.load() >= limit) break;
    }
    for (std::thread& t : threads) t.join();
    const double seconds = secondsSince(start);
    if (outputClosed()) return kExitOutputClosed;
    if (failedStatus != STATUS_OK) {
        report_.callFailed(options_.label, failedStatus);
        return kExitCallFailed;
    }
    if (timedOut) {
        report_.timedOut(options_.label, options_.timeoutMs, collector_->arrivals(), tickets);
        return kExitTimeout;
    }

    std::vector<int64_t> all;
    for (std::vector<int64_t>& s : samples) all.insert(all.end(), s.begin(), s.end());
    const std::string measured = waits ? std::string("from send to ") + op.answeredBy
                                       : op.kind == CallKind::kOneway ? "until the runtime accepted the request"
                                                                      : "of the whole call";
    const json setup = {{"operation", op.name},
                        {"args", args},
                        {"threads", options_.bench.threads},
                        {"duration_s", options_.bench.durationS},
                        {"latency", measured}};
    const std::string setupText = "bench: " + argumentText(op, args) + ", " + std::to_string(options_.bench.threads) +
                                  (options_.bench.threads == 1 ? " thread" : " threads") + ", latency " + measured;
    report_.summary(setupText, setup, summarize(std::move(all), seconds));
    return outputClosed() ? kExitOutputClosed : kExitOk;
}

}  // namespace zvsr::client
