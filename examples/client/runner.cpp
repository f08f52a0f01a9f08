#include "client/runner.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/response_info.h"

namespace zvsr::client {

using aidl::vendor::zorva::hardware::zvsimradio::ZvSimPowerInfo;
using aidl::vendor::zorva::hardware::zvsimradio::ZvSimlockInfo;

namespace {

constexpr std::chrono::milliseconds kIdleWait{2000};

// The commands of `all`, in order, with the arguments it gives them.
std::vector<ClientOptions> allCommands(const ClientOptions& base) {
    std::vector<ClientOptions> list;
    auto add = [&](Command c) -> ClientOptions& {
        ClientOptions o = base;
        o.command = c;
        o.repeat = 1;
        list.push_back(std::move(o));
        return list.back();
    };
    add(Command::kVersion);
    add(Command::kHash);
    add(Command::kSimlock);
    add(Command::kPower).state = 1;
    ClientOptions& auth = add(Command::kAuth);
    auth.param1 = 0;
    auth.param2 = 0;
    auth.data = {0xa1, 0xb2, 0xc3, 0xd4};
    add(Command::kImsi).param = 0;
    add(Command::kDcxo).param = 0;
    add(Command::kImei).param = 0;
    add(Command::kAck);
    add(Command::kDump);
    return list;
}

CallbackKind expectedKind(Command command) {
    switch (command) {
        case Command::kAuth: return CallbackKind::kAuthentication;
        case Command::kImsi: return CallbackKind::kImsi;
        case Command::kDcxo: return CallbackKind::kDcxo;
        default: return CallbackKind::kImei;
    }
}

int failed(Report& report, const char* command, const ndk::UniqueAStatus& status) {
    report.callFailed(command, status.getStatus());
    return kExitCallFailed;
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

}  // namespace

ClientRunner::ClientRunner(const ClientOptions& options, std::shared_ptr<IZvsimradio> service,
                           Report& report)
    : options_(options), service_(std::move(service)), report_(report) {}

ClientRunner::~ClientRunner() {
    if (!callbackSet_) return;
    // Let a callback that is still running return its status first, so the service counts
    // its answer as delivered. Clearing is polite, not needed: the service also forgets a
    // client whose process ends.
    collector_->waitIdle(kIdleWait);
    service_->setResponseFunctions(nullptr);
}

int ClientRunner::run() {
    if (options_.command != Command::kAll) return runOne(options_);
    int result = kExitOk;
    for (int round = 0; round < options_.repeat; ++round) {
        for (const ClientOptions& command : allCommands(options_)) {
            const int code = runOne(command);
            if (result == kExitOk) result = code;
        }
    }
    return result;
}

int ClientRunner::runOne(const ClientOptions& o) {
    switch (o.command) {
        case Command::kAuth:
        case Command::kImsi:
        case Command::kDcxo:
        case Command::kImei: return answered(o);
        case Command::kAll: return run();
        default: break;
    }
    for (int i = 0; i < o.repeat; ++i) {
        switch (o.command) {
            case Command::kVersion: {
                int32_t version = 0;
                auto status = service_->getInterfaceVersion(&version);
                if (!status.isOk()) return failed(report_, "version", status);
                report_.version(version);
                break;
            }
            case Command::kHash: {
                std::string hash;
                auto status = service_->getInterfaceHash(&hash);
                if (!status.isOk()) return failed(report_, "hash", status);
                report_.hash(hash);
                break;
            }
            case Command::kSimlock: {
                ZvSimlockInfo info;
                auto status = service_->GetSimlockDetail(&info);
                if (!status.isOk()) return failed(report_, "simlock", status);
                report_.simlock(info);
                break;
            }
            case Command::kPower: {
                ZvSimPowerInfo info;
                auto status = service_->SetSimPowerState(o.state, &info);
                if (!status.isOk()) return failed(report_, "power", status);
                report_.power(o.state, info);
                break;
            }
            case Command::kAck: {
                auto status = service_->responseAcknowledgement();
                if (!status.isOk()) return failed(report_, "ack", status);
                report_.acknowledged();
                break;
            }
            case Command::kDump:
                if (int code = dump(); code != kExitOk) return code;
                break;
            default: break;
        }
    }
    return kExitOk;
}

int ClientRunner::ensureCallback() {
    if (callbackSet_) return kExitOk;
    if (!collector_) {
        collector_ = ndk::SharedRefBase::createShared<ResponseCollector>(
                std::chrono::milliseconds(options_.callbackDelayMs));
    }
    auto status = service_->setResponseFunctions(collector_);
    if (!status.isOk()) return failed(report_, "setResponseFunctions", status);
    callbackSet_ = true;
    return kExitOk;
}

int ClientRunner::answered(const ClientOptions& o) {
    const char* name = commandName(o.command);
    if (int code = ensureCallback(); code != kExitOk) return code;
    // A late answer to an earlier request that timed out is not this command's.
    collector_->take();

    const int32_t slot = o.command == Command::kAuth ? o.param1 : o.param;
    for (int i = 0; i < o.repeat; ++i) {
        ndk::UniqueAStatus status;
        switch (o.command) {
            case Command::kAuth: status = service_->requestSimAuthentication(o.param1, o.param2, o.data); break;
            case Command::kImsi: status = service_->getImsi(o.param); break;
            case Command::kDcxo: status = service_->getDcxoInfo(o.param); break;
            default: status = service_->getImei(o.param); break;
        }
        if (!status.isOk()) return failed(report_, name, status);
    }

    const CallbackKind kind = expectedKind(o.command);
    int result = kExitOk;
    int32_t previousSerial = 0;
    for (size_t k = 0; k < static_cast<size_t>(o.repeat); ++k) {
        if (!collector_->waitFor(k + 1, std::chrono::milliseconds(o.timeoutMs))) {
            report_.timedOut(name, o.timeoutMs, collector_->size(), static_cast<size_t>(o.repeat));
            return kExitTimeout;
        }
        const ReceivedCallback callback = collector_->at(k);
        std::string why;
        if (callback.kind != kind) {
            why = std::string("a ") + callbackCommand(callback.kind) + " answer";
        } else if (slotOf(callback.info) != slot) {
            why = "slot " + std::to_string(slotOf(callback.info)) + " instead of " + std::to_string(slot);
        } else if (k > 0 && int64_t{serialOf(callback.info)} != int64_t{previousSerial} + 1) {
            why = "serial " + std::to_string(serialOf(callback.info)) + " after " +
                  std::to_string(previousSerial);
        }
        previousSerial = serialOf(callback.info);
        if (why.empty()) {
            report_.answer(callback);
        } else {
            report_.unexpected(callback, why);
            result = kExitCallFailed;
        }
    }
    return result;
}

int ClientRunner::dump() {
    FILE* file = std::tmpfile();
    if (file == nullptr) {
        report_.callFailed("dump", STATUS_NO_MEMORY);
        return kExitCallFailed;
    }
    const binder_status_t status = service_->dump(fileno(file), nullptr, 0);
    std::vector<std::string> lines = readLines(fileno(file));
    std::fclose(file);
    if (status != STATUS_OK) {
        report_.callFailed("dump", status);
        return kExitCallFailed;
    }
    report_.dump(lines);
    return kExitOk;
}

}  // namespace zvsr::client
