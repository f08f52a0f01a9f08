// zvsimradio-client [OPTIONS] COMMAND: calls a SIM-radio service and prints what it answers.
// Exit codes are in client_options.h and in --help.
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <binder_host/binder_host.h>
#include <ndk/binder_auto_utils.h>

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <memory>

#include "client/client_options.h"
#include "client/describe.h"
#include "client/report.h"
#include "client/runner.h"
#include "common/socket_path.h"
#include "common/status_names.h"

using aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio;

int main(int argc, char** argv) {
    zvsr::client::ClientOptions options;
    if (int code = zvsr::client::parseClientOptions(argc, argv, &options, std::cout, std::cerr); code >= 0) {
        return code;
    }
    // A write to a closed pipe fails with EPIPE instead of killing the client, so that a
    // socket write of the runtime cannot kill it either; the report notices the failed write
    // (or the pipe's hangup) and the runner stops.
    signal(SIGPIPE, SIG_IGN);
    zvsr::client::Report report(options.json, std::cout, std::cerr);
    report.watchOutput(STDOUT_FILENO);

    switch (options.command) {
        case zvsr::client::Command::kDescribe:
            report.document(zvsr::client::describeText(), zvsr::client::describeJson());
            return report.closed() ? zvsr::client::kExitOutputClosed : zvsr::client::kExitOk;
        case zvsr::client::Command::kCompletion:
            std::cout << zvsr::client::bashCompletion() << std::flush;
            return report.closed() ? zvsr::client::kExitOutputClosed : zvsr::client::kExitOk;
        default: break;
    }

    // Two-way calls, descriptor queries included, wait at most the timeout too.
    ABinderHost_setDefaultCallTimeout(options.timeoutMs);
    AIBinder* root = nullptr;
    ABinderHost_ConnectOptions connect{};
    connect.size = sizeof(connect);
    connect.timeoutMs = static_cast<uint32_t>(options.timeoutMs);
    const binder_status_t status = ABinderHost_connectWithOptions(options.socketPath.c_str(), &connect, &root);
    if (status != STATUS_OK) {
        const zvsr::SocketProbe probe = zvsr::probeSocket(options.socketPath);
        std::string why = probe.reason();
        if (status == STATUS_TIMED_OUT) {
            why = "the service did not answer within " + std::to_string(options.timeoutMs) + " ms";
        } else if (probe.state == zvsr::SocketState::kListening) {
            why = status == STATUS_PERMISSION_DENIED
                          ? "the session was refused (the service does not allow this uid, or it is not run by the expected uid), status " +
                                    zvsr::describeStatus(status)
                          : "the session failed, status " + zvsr::describeStatus(status);
        }
        report.cannotConnect(options.socketPath, why);
        return zvsr::client::kExitCannotConnect;
    }
    std::shared_ptr<IZvsimradio> service = IZvsimradio::fromBinder(ndk::SpAIBinder(root));
    if (!service) {
        report.cannotConnect(options.socketPath, std::string("the service there is not ") + IZvsimradio::descriptor);
        return zvsr::client::kExitCannotConnect;
    }
    // Callbacks arrive on the pool's threads.
    ABinderHost_startThreadPool();

    int code = zvsr::client::kExitOk;
    {
        zvsr::client::ClientRunner runner(options, service, report);
        code = runner.run();
    }
    service.reset();
    return code;
}
