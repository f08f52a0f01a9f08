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
#include "client/conform.h"
#include "client/live_fuzz.h"
#include "client/describe.h"
#include "client/record.h"
#include "client/replay.h"
#include "client/monitor.h"
#include "client/report.h"
#include "client/runner.h"
#include "common/socket_path.h"
#include "common/status_names.h"
#include "common/text.h"

using aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio;

namespace {

// The server the runtime refused while connecting, told by its event hook. The hook runs on
// the connecting thread, inside the connect call.
struct RefusedServer {
    static void hook(const ABinderHost_Event* event, void* cookie) {
        if (event->kind != ABINDER_HOST_EVENT_PEER_REFUSED) return;
        auto* self = static_cast<RefusedServer*>(cookie);
        self->seen = true;
        self->uid = event->uid;
        self->pid = event->pid;
    }
    bool seen = false;
    uid_t uid = 0;
    pid_t pid = 0;
};

}  // namespace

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

    if (options.command == zvsr::client::Command::kFuzz) {
        const int code = zvsr::client::fuzzPermitted(options, !options.socketPath.empty(), std::cout, std::cerr);
        if (code >= 0) return code;
    }

    // record and replay: their file is opened before anything is sent.
    zvsr::client::RecordWriter recordWriter;
    zvsr::client::RecordFile replayFile;
    const std::string& file = !options.recordFile.empty() ? options.recordFile : options.replayFile;
    if (!file.empty()) {
        std::string error;
        if (!options.recordFile.empty()) {
            recordWriter.open(file, options.showSecrets, &error);
        } else {
            replayFile = zvsr::client::readRecordFile(file);
            error = replayFile.error;
        }
        if (!error.empty()) {
            report.problem((options.recordFile.empty() ? "cannot replay " : "cannot record to ") +
                                   zvsr::printable(file) + ": " + error,
                           {{"command", options.recordFile.empty() ? "replay" : "record"}, {"ok", false},
                            {"file", file}, {"error", error}, {"exit_code", zvsr::client::kExitUsage}});
            return zvsr::client::kExitUsage;
        }
    }

    std::string note;
    // (A monitor given its tap needs no socket.)
    const bool tapGiven = options.command == zvsr::client::Command::kMonitor && !options.monitor.tapPath.empty();
    if (options.socketPath.empty() && !tapGiven) {
        const zvsr::DefaultSocket socket = zvsr::defaultSocket(zvsr::FolderUse::kCheck);
        options.socketPath = socket.path;
        note = socket.note;
        if (!socket.error.empty()) {
            report.cannotConnect(options.socketPath, socket.error + (note.empty() ? "" : " (" + note + ")"));
            return zvsr::client::kExitCannotConnect;
        }
    }

    // The monitor talks to a trace tap, not to the service.
    if (options.command == zvsr::client::Command::kMonitor) {
        return zvsr::client::runMonitor(options, std::cout, std::cerr);
    }

    // Two-way calls, descriptor queries included, wait at most the timeout too.
    ABinderHost_setDefaultCallTimeout(options.timeoutMs);
    AIBinder* root = nullptr;
    ABinderHost_ConnectOptions connect{};
    connect.size = sizeof(connect);
    connect.timeoutMs = static_cast<uint32_t>(options.timeoutMs);
    connect.expectedServerUid = options.serverUid;
    // A server the runtime refuses is told to this hook (and so not printed by the runtime):
    // its uid goes into the message below.
    RefusedServer refused;
    ABinderHost_setEventHook(&RefusedServer::hook, &refused);
    const binder_status_t status = ABinderHost_connectWithOptions(options.socketPath.c_str(), &connect, &root);
    ABinderHost_setEventHook(nullptr, nullptr);
    if (status != STATUS_OK) {
        std::string why;
        if (refused.seen) {
            const uid_t expected = options.serverUid != 0 ? options.serverUid : geteuid();
            why = "the service there is run by uid " + std::to_string(refused.uid) + " (pid " +
                  std::to_string(refused.pid) + "), not by uid " + std::to_string(expected) +
                  " or root; refused before anything was sent to it (if that user's service is the one "
                  "meant, name its uid with --server-uid)";
        } else if (status == STATUS_TIMED_OUT) {
            why = "the service did not answer within " + std::to_string(options.timeoutMs) + " ms";
        } else if (const zvsr::SocketProbe probe = zvsr::probeSocket(options.socketPath);
                   probe.state != zvsr::SocketState::kListening) {
            why = probe.reason();
        } else if (status == STATUS_PERMISSION_DENIED) {
            why = "the service refused this client (uid " + std::to_string(geteuid()) +
                  "): it does not allow this uid, or this uid holds too many sessions with it";
        } else {
            why = "the session failed, status " + zvsr::describeStatus(status);
        }
        if (!note.empty()) why += " (" + note + ")";
        report.cannotConnect(options.socketPath, why);
        return zvsr::client::kExitCannotConnect;
    }
    // conform and fuzz judge the binder themselves, its descriptor included.
    if (options.command == zvsr::client::Command::kConform || options.command == zvsr::client::Command::kFuzz) {
        const ndk::SpAIBinder held(root);
        ABinderHost_startThreadPool();
        return options.command == zvsr::client::Command::kConform
                       ? zvsr::client::runConform(options, held.get(), std::cout)
                       : zvsr::client::runLiveFuzz(options, held.get(), std::cout);
    }
    std::shared_ptr<IZvsimradio> service = IZvsimradio::fromBinder(ndk::SpAIBinder(root));
    if (!service) {
        report.cannotConnect(options.socketPath, std::string("the service there is not ") + IZvsimradio::descriptor);
        return zvsr::client::kExitCannotConnect;
    }
    // Callbacks arrive on the pool's threads.
    ABinderHost_startThreadPool();

    int code = zvsr::client::kExitOk;
    if (options.command == zvsr::client::Command::kReplay) {
        code = zvsr::client::replayRecord(options, replayFile, service, report);
    } else {
        auto log = std::make_shared<zvsr::client::TransactionLog>();
        zvsr::client::RecordingTap tap(log);
        {
            zvsr::client::ClientRunner runner(options, service, report, options.recordFile.empty() ? nullptr : &tap);
            code = runner.run();
        }
        if (std::string error; !options.recordFile.empty() && !recordWriter.finish(*log, &error)) {
            report.problem("cannot write " + zvsr::printable(options.recordFile) + ": " + error,
                           {{"command", "record"}, {"ok", false}, {"file", options.recordFile}, {"error", error}});
            if (code == zvsr::client::kExitOk) code = zvsr::client::kExitCallFailed;
        }
    }
    service.reset();
    return code;
}
