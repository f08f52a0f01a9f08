// How the client shows what happened: one line per result in text, or one JSON object per
// line with --json. Results go to `out`; failures go to `err` as text, and with --json also
// to `out` as an object with "ok": false, so a script reading `out` sees every outcome.
#pragma once

#include <aidl/vendor/zorva/hardware/zvsimradio/ZvSimPowerInfo.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/ZvSimlockInfo.h>
#include <ndk/binder_platform.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "client/response_collector.h"

namespace zvsr::client {

class Report {
public:
    Report(bool json, std::ostream& out, std::ostream& err);

    void version(int32_t version);
    void hash(const std::string& hash);
    void simlock(const aidl::vendor::zorva::hardware::zvsimradio::ZvSimlockInfo& info);
    void power(int32_t requested, const aidl::vendor::zorva::hardware::zvsimradio::ZvSimPowerInfo& info);
    void acknowledged();
    void answer(const ReceivedCallback& callback);
    void dump(const std::vector<std::string>& lines);

    void callFailed(const std::string& command, binder_status_t status);
    void timedOut(const std::string& command, int timeoutMs, size_t received, size_t expected);
    // An answer that is not the one awaited: another kind, another slot or a serial out of
    // order. `why` says which.
    void unexpected(const ReceivedCallback& callback, const std::string& why);
    void cannotConnect(const std::string& path, const std::string& reason);

private:
    void line(const std::string& text);
    void failure(const std::string& text, const std::string& jsonLine);

    bool json_;
    std::ostream& out_;
    std::ostream& err_;
};

}  // namespace zvsr::client
