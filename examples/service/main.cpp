// zvsimradio-service: serves IZvsimradio on a Unix socket until SIGINT or SIGTERM.
//
// Exit codes: 0 after a clean stop, 1 when it cannot serve, 2 for bad flags or settings.
#include <CLI/CLI.hpp>
#include <binder_host/binder_host.h>
#include <ndk/binder_auto_utils.h>

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "common/socket_path.h"
#include "common/status_names.h"
#include "service/settings.h"
#include "service/sim_radio_service.h"

namespace {

constexpr int kExitCannotServe = 1;
constexpr int kExitUsage = 2;

using zvsr::service::ServiceSettings;
using zvsr::service::SettingsOverrides;

struct CommandLine {
    std::string configPath;
    SettingsOverrides overrides;
    bool check = false;
};

// Parses the flags; returns -1 to go on, else the exit code.
int parseCommandLine(int argc, char** argv, CommandLine* line) {
    CLI::App app{"zvsimradio-service: the SIM-radio service. Answers come from a TOML "
                 "settings file (--config) and the flags below, which override it."};
    app.set_help_flag("-h,--help", "Print this help and exit");
    SettingsOverrides& o = line->overrides;
    auto optional = [&app](const char* name, auto& slot, const char* what) {
        using T = typename std::decay_t<decltype(slot)>::value_type;
        return app.add_option_function<T>(name, [&slot](const T& v) { slot = v; }, what);
    };
    app.add_option("-c,--config", line->configPath, "Settings file (TOML)");
    optional("-s,--socket", o.socketPath, "Socket path to serve on");
    optional("-t,--threads", o.threads, "Binder threads, 1 to 64");
    optional("--simlock-value", o.simlockValue, "GetSimlockDetail value (int32)");
    optional("--simlock-text", o.simlockText, "GetSimlockDetail text");
    optional("--power-report", o.powerReport,
             "State SetSimPowerState reports: \"requested\" or an int32");
    optional("--dcxo", o.dcxo, "getDcxoInfo answer (int32)");
    optional("--auth-rule", o.authRule, "Authentication answer: echo, xor, reverse or fixed");
    optional("--auth-key", o.authKey, "Key of the xor rule, 0 to 255");
    optional("--auth-answer", o.authAnswer, "Answer of the fixed rule, hex");
    app.add_option("--imei", o.imei, "SLOT=DIGITS, repeatable")->take_all();
    app.add_option("--imsi", o.imsi, "SLOT=DIGITS, repeatable")->take_all();
    app.add_flag("--check", line->check, "Print the settings in force and exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << "zvsimradio-service: " << e.what() << "\n" << app.help();
        return kExitUsage;
    }
    return -1;
}

// Clears the way for ABinderHost_serve, which wants a path where nothing is: a socket left
// behind by a crashed service goes, anything else stays and is reported.
bool prepareSocketPath(const std::string& path) {
    const zvsr::SocketProbe probe = zvsr::probeSocket(path);
    switch (probe.state) {
        case zvsr::SocketState::kMissing: return true;
        case zvsr::SocketState::kRefused:
            if (unlink(path.c_str()) == 0) {
                std::cerr << "zvsimradio-service: removed the stale socket " << path << "\n";
                return true;
            }
            std::cerr << "zvsimradio-service: cannot remove the stale socket " << path << ": "
                      << std::strerror(errno) << "\n";
            return false;
        case zvsr::SocketState::kListening:
            std::cerr << "zvsimradio-service: another service already serves on " << path << "\n";
            return false;
        case zvsr::SocketState::kNotSocket:
            std::cerr << "zvsimradio-service: " << path << " exists and is not a socket\n";
            return false;
        case zvsr::SocketState::kUnreachable: break;
    }
    std::cerr << "zvsimradio-service: cannot use " << path << ": " << probe.reason() << "\n";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    if (int code = parseCommandLine(argc, argv, &line); code >= 0) return code;

    ServiceSettings settings;
    std::string error;
    if (!line.configPath.empty() && !zvsr::service::loadSettingsFile(line.configPath, &settings, &error)) {
        std::cerr << "zvsimradio-service: bad settings\n" << error << "\n";
        return kExitUsage;
    }
    if (!zvsr::service::applyOverrides(line.overrides, &settings, &error)) {
        std::cerr << "zvsimradio-service: bad settings\n" << error << "\n";
        return kExitUsage;
    }
    if (settings.socketPath.empty()) settings.socketPath = zvsr::defaultSocketPath();
    if (line.check) {
        for (const std::string& l : zvsr::service::describeSettings(settings)) std::cout << l << "\n";
        return 0;
    }

    // The runtime's threads grow with the number of client sessions. With the allocator's
    // default of one arena per thread, memory freed after a burst of clients stays scattered
    // over many arenas; two arenas let the service shrink back once its clients leave (the
    // service trims them then). MALLOC_ARENA_MAX, when set, has the last word.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);

    // Every thread started from here on inherits this mask, so the two stop signals reach
    // only the sigwait below and no handler runs inside the runtime. A client that goes away
    // while it is sent a dump must not kill the service either.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!prepareSocketPath(settings.socketPath)) return kExitCannotServe;
    if (!ABinderHost_setThreadPoolMaxThreadCount(settings.threads)) {
        std::cerr << "zvsimradio-service: the runtime refused " << settings.threads << " threads\n";
        return kExitCannotServe;
    }

    auto service = ndk::SharedRefBase::createShared<zvsr::service::SimRadioService>(settings);
    ndk::SpAIBinder binder = service->asBinder();
    ABinderHost_Server* server = nullptr;
    const binder_status_t status = ABinderHost_serve(settings.socketPath.c_str(), binder.get(), nullptr, &server);
    if (status != STATUS_OK) {
        std::cerr << "zvsimradio-service: cannot serve on " << settings.socketPath << ": "
                  << zvsr::describeStatus(status) << "\n";
        service->shutdown();
        return kExitCannotServe;
    }
    ABinderHost_startThreadPool();
    std::cout << "zvsimradio-service: serving on " << settings.socketPath << " with "
              << settings.threads << " threads" << std::endl;

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    std::cout << "zvsimradio-service: " << (signal == SIGINT ? "SIGINT" : "SIGTERM")
              << ", stopping" << std::endl;

    // Stopping the server removes the socket file and ends every session; the death notices
    // that follow find their clients still known. shutdown() then withdraws the links left.
    ABinderHost_Server_stop(server);
    ABinderHost_stopThreadPool();
    service->shutdown();
    binder = ndk::SpAIBinder();
    service.reset();
    return 0;
}
