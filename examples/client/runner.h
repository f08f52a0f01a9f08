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

// Stands between a runner and the service, as `record` does: it may hand back other objects
// that carry every call on and keep what passes. Asked once for each, on the runner's thread,
// before the first call; it outlives the runner.
class CallTap {
public:
    using IZvsimradio = aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio;
    using IZvsimradioResponse = aidl::vendor::zorva::hardware::zvsimradio::IZvsimradioResponse;

    virtual ~CallTap() = default;
    // What the runner calls in place of `service`.
    virtual std::shared_ptr<IZvsimradio> service(std::shared_ptr<IZvsimradio> service) = 0;
    // What the runner hands the service as its callback object in place of `own`.
    virtual std::shared_ptr<IZvsimradioResponse> callback(std::shared_ptr<IZvsimradioResponse> own) = 0;
};

// Sets its callback object on the service before the first request that is answered by a
// callback, and clears it again when destroyed. Not thread-safe; `bench` starts threads of
// its own and joins them before it returns.
class ClientRunner {
public:
    using IZvsimradio = aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio;

    // With a `tap`, every call and the callback object go through it.
    ClientRunner(const ClientOptions& options, std::shared_ptr<IZvsimradio> service, Report& report,
                 CallTap* tap = nullptr);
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
    CallTap* tap_;
    std::shared_ptr<ResponseCollector> collector_;
    // What the service is handed as the callback object: the collector, or the tap's stand-in.
    std::shared_ptr<aidl::vendor::zorva::hardware::zvsimradio::IZvsimradioResponse> self_;
    bool callbackSet_ = false;
    bool closed_ = false;
    // One latency per call, for the summary.
    std::vector<int64_t> samplesNs_;
};

}  // namespace zvsr::client
