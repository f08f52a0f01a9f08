// Runs the client's commands against a service object, remote or in this process.
#pragma once

#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>

#include <memory>

#include "client/client_options.h"
#include "client/report.h"
#include "client/response_collector.h"

namespace zvsr::client {

// Sets its callback object on the service before the first request that is answered by a
// callback, and clears it again when destroyed.
class ClientRunner {
public:
    using IZvsimradio = aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio;

    ClientRunner(const ClientOptions& options, std::shared_ptr<IZvsimradio> service, Report& report);
    ~ClientRunner();
    ClientRunner(const ClientRunner&) = delete;
    ClientRunner& operator=(const ClientRunner&) = delete;

    // Runs the options' command `repeat` times; returns the exit code. `all` runs every
    // command once per round with fixed arguments and goes on after a failure; its code is
    // the first failure's.
    int run();

private:
    int runOne(const ClientOptions& command);
    int answered(const ClientOptions& command);
    int dump();
    int ensureCallback();

    const ClientOptions options_;
    std::shared_ptr<IZvsimradio> service_;
    Report& report_;
    std::shared_ptr<ResponseCollector> collector_;
    bool callbackSet_ = false;
};

}  // namespace zvsr::client
