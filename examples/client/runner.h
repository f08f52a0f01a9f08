// Runs the client's commands against a service object, remote or in this process.
#pragma once

#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/client_options.h"
#include "client/operations.h"
#include "client/report.h"
#include "client/response_collector.h"

namespace zvsr::client {

// Sets its callback object on the service before the first request that is answered by a
// callback, and clears it again when destroyed. Not thread-safe; `bench` starts threads of
// its own and joins them before it returns.
class ClientRunner {
public:
    using IZvsimradio = aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio;

    ClientRunner(const ClientOptions& options, std::shared_ptr<IZvsimradio> service, Report& report);
    ~ClientRunner();
    ClientRunner(const ClientRunner&) = delete;
    ClientRunner& operator=(const ClientRunner&) = delete;

    // Runs the options' command `repeat` times, then with a repeat above 1 prints the summary;
    // returns the exit code, that of the first failure. `all` runs every short command once
    // per round with the table's example arguments and goes on after a failure. Stops at
    // once, with kExitOutputClosed, when the output is closed.
    int run();

private:
    // One operation `repeat` times.
    int call(const Operation& op, const nlohmann::json& args, const std::string& label, int repeat);
    int answered(const Operation& op, const nlohmann::json& args, const std::string& label, int repeat);
    // Calls `op`; a oneway request that the service has no room for yet (STATUS_WOULD_BLOCK:
    // the runtime's oneway credit is used up) is sent again as the service catches up, within
    // the timeout.
    ndk::UniqueAStatus invoke(const Operation& op, const CallContext& ctx, const nlohmann::json& args,
                              nlohmann::json* results);
    int dump();
    int bench();
    // Sets the callback object on the service unless it is set already.
    int ensureCallback();
    CallContext context();
    bool outputClosed();

    const ClientOptions options_;
    std::shared_ptr<IZvsimradio> service_;
    Report& report_;
    std::shared_ptr<ResponseCollector> collector_;
    bool callbackSet_ = false;
    bool closed_ = false;
    // One latency per call, for the summary.
    std::vector<int64_t> samplesNs_;
};

}  // namespace zvsr::client
