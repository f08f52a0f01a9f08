// zvsimradio-service: serves IZvsimradio on a Unix socket until SIGINT or SIGTERM; SIGHUP
// reloads the settings file. Logs to stderr (see service/logger.h).
//
// Exit codes: 0 after a clean stop, 1 when it cannot serve, 2 for bad flags or settings.
#include <CLI/CLI.hpp>
#include <binder_host/binder_host.h>
#include <ndk/binder_auto_utils.h>

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "common/socket_path.h"
#include "common/status_names.h"
#include "service/logger.h"
#include "service/runtime_events.h"
#include "service/settings.h"
#include "service/sim_radio_service.h"

#ifndef ZVSR_SERVICE_VERSION
#error "the build defines ZVSR_SERVICE_VERSION, the project's version"
#endif

namespace {

constexpr int kExitCannotServe = 1;
constexpr int kExitUsage = 2;
// How often the main thread wakes without a signal, to report suppressed log lines.
constexpr int kTickMs = 1000;

using zvsr::service::Logger;
using zvsr::service::LogLevel;
using zvsr::service::RuntimeEventLog;
using zvsr::service::ServiceSettings;
using zvsr::service::SettingsOverrides;
using zvsr::service::SimRadioService;

struct CommandLine {
    std::string configPath;
    SettingsOverrides overrides;
    bool check = false;
    bool version = false;
    bool verbose = false;
    bool quiet = false;
};

// Parses the flags; returns -1 to go on, else the exit code.
int parseCommandLine(int argc, char** argv, CommandLine* line) {
    CLI::App app{"zvsimradio-service: the SIM-radio service. Answers come from a TOML "
                 "settings file (--config) and the flags below, which override it. SIGHUP "
                 "reads the file again; SIGINT and SIGTERM stop the service."};
    app.set_help_flag("-h,--help", "Print this help and exit");
    SettingsOverrides& o = line->overrides;
    auto optional = [&app](const char* name, auto& slot, const char* what) {
        using T = typename std::decay_t<decltype(slot)>::value_type;
        return app.add_option_function<T>(name, [&slot](const T& v) { slot = v; }, what);
    };
    app.add_option("-c,--config", line->configPath, "Settings file (TOML), read again on SIGHUP");
    optional("-s,--socket", o.socketPath, "Socket path to serve on");
    optional("-t,--threads", o.threads, "Binder threads, 1 to 64");
    optional("--socket-mode", o.socketMode, "Permission bits of the socket file, octal (default 0600)");
    optional("--allowed-uids", o.allowedUids,
             "Uids that may connect, separated by commas (default: the service's own)");
    optional("--sessions-per-uid", o.sessionsPerUid, "Sessions one uid may hold at once, 1 to 4096 (default 64)");
    optional("--callback-timeout-ms", o.callbackTimeoutMs,
             "Deadline of each call to a client's callback, 1 to 600000 ms (default 5000)");
    app.add_flag_function("--trace-tap", [&o](std::int64_t) { o.traceTap = true; },
                          "Open a trace tap at SOCKET.tap for zvsimradio-client monitor");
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
    CLI::Option* verbose =
            app.add_flag("-v,--verbose", line->verbose, "Log every request too (debug level)");
    app.add_flag("-q,--quiet", line->quiet, "Log only warnings and errors")->excludes(verbose);
    app.add_flag("--version", line->version, "Print the version and exit");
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

void printVersion() {
    using aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio;
    // The interface version is the stub's own answer, asked of a service object that never serves.
    auto probe = ndk::SharedRefBase::createShared<SimRadioService>(ServiceSettings{});
    int32_t interfaceVersion = 0;
    probe->getInterfaceVersion(&interfaceVersion);
    std::cout << "zvsimradio-service " << ZVSR_SERVICE_VERSION << "\n"
              << "interface " << IZvsimradio::descriptor << " version " << interfaceVersion
              << " hash " << IZvsimradio::hash << "\n";
}

// The settings file (if any) over the defaults, and the flags over that; at start and on
// every reload alike. The socket path stays empty when neither names one.
bool loadSettings(const CommandLine& line, ServiceSettings* out, std::string* error) {
    ServiceSettings settings;
    if (!line.configPath.empty() && !zvsr::service::loadSettingsFile(line.configPath, &settings, error)) {
        return false;
    }
    if (!zvsr::service::applyOverrides(line.overrides, &settings, error)) return false;
    *out = std::move(settings);
    return true;
}

// Gives settings that name no socket the default one; false with *error when its folder must
// not be used. A variable the rule passed over is logged as a warning.
bool resolveSocketPath(ServiceSettings* settings, zvsr::FolderUse use, Logger& log, std::string* error) {
    if (!settings->socketPath.empty()) return true;
    const zvsr::DefaultSocket socket = zvsr::defaultSocket(use);
    if (!socket.note.empty()) log.warning("socket", socket.note);
    if (!socket.error.empty()) {
        *error = "cannot serve on the default socket " + socket.path + ": " + socket.error;
        return false;
    }
    settings->socketPath = socket.path;
    return true;
}

std::string describedSettings(const ServiceSettings& settings) {
    std::string text = "settings in force:";
    for (const std::string& l : zvsr::service::describeSettings(settings)) text += "\n  " + l;
    return text;
}

// On SIGHUP: reads the file again and applies what can change while serving. A bad file
// changes nothing.
void reloadSettings(const CommandLine& line, ServiceSettings* running, SimRadioService& service,
                    Logger& log) {
    if (line.configPath.empty()) {
        log.warning("reload", "SIGHUP: there is no settings file to read again (started without "
                              "--config); the settings stay as they are");
        return;
    }
    ServiceSettings loaded;
    std::string error;
    if (!loadSettings(line, &loaded, &error)) {
        log.error("reload", "SIGHUP: " + line.configPath +
                                    " is not taken, the settings stay as they are:\n" + error);
        return;
    }
    // A default socket that would change is only reported (it takes a restart): its folder is
    // looked at, not made.
    if (!resolveSocketPath(&loaded, zvsr::FolderUse::kCheck, log, &error)) {
        log.error("reload", "SIGHUP: the settings stay as they are: " + error);
        return;
    }
    zvsr::service::SettingsReload reload = zvsr::service::planReload(*running, loaded);
    if (reload.next.threads != running->threads &&
        !ABinderHost_setThreadPoolMaxThreadCount(reload.next.threads)) {
        log.error("reload", "SIGHUP: the runtime refused " + std::to_string(reload.next.threads) +
                                    " threads; keeping " + std::to_string(running->threads));
        reload.next.threads = running->threads;
    }
    service.setSettings(reload.next);
    *running = reload.next;

    std::string text = "SIGHUP: settings read again from " + line.configPath;
    if (reload.applied.empty()) text += "; no change takes effect";
    for (const std::string& l : reload.applied) text += "\n  in force now: " + l;
    log.notice("reload", text);
    if (!reload.afterRestart.empty()) {
        std::string later = "SIGHUP: changed settings that take effect only after a restart:";
        for (const std::string& l : reload.afterRestart) later += "\n  " + l;
        log.warning("reload", later);
    }
    if (log.enabled(LogLevel::kDebug)) log.debug("settings", describedSettings(*running));
}

// Looks at the path before serving, to report plainly what is in the way. A socket left behind
// by a crashed service is for the runtime to replace (*stale tells that one is there), which it
// does only when that is safe; anything else stays and is reported. A symbolic link is never
// followed nor removed, whatever it leads to: serving refuses it (STATUS_ALREADY_EXISTS), and
// the message then says what is there.
bool prepareSocketPath(const std::string& path, Logger& log, bool* stale) {
    *stale = false;
    const zvsr::SocketProbe probe = zvsr::probeSocket(path);
    if (probe.isLink) return true;
    switch (probe.state) {
        case zvsr::SocketState::kMissing: return true;
        case zvsr::SocketState::kTooLong:
            log.error("socket", "cannot serve on " + path + ": " + probe.whatIsThere());
            return false;
        case zvsr::SocketState::kDanglingLink: return true;  // a link: see above
        case zvsr::SocketState::kRefused:
            *stale = true;
            return true;
        case zvsr::SocketState::kListening:
            log.error("socket", "another service already serves on " + path);
            return false;
        case zvsr::SocketState::kNotSocket:
            log.error("socket", path + " exists and is not a socket");
            return false;
        case zvsr::SocketState::kUnreachable: break;
    }
    log.error("socket", "cannot use " + path + ": " + probe.reason());
    return false;
}

// The LISTEN_FDS protocol of service managers: a listening socket passed as descriptor 3 to the
// process that LISTEN_PID names.
enum class Activation { kNone, kTaken, kBad };

// Takes the passed socket, if this process was given one: *fd is 3 then, close-on-exec, and
// *path the path it is bound to (empty if none). The variables are cleared once read, so that
// no program this one starts takes them for its own.
Activation takeActivationSocket(int* fd, std::string* path, std::string* error) {
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    if (pid == nullptr || count == nullptr) return Activation::kNone;
    char* end = nullptr;
    errno = 0;
    const long listenPid = std::strtol(pid, &end, 10);
    if (errno != 0 || end == pid || *end != '\0' || listenPid != static_cast<long>(getpid())) {
        return Activation::kNone;  // meant for another process
    }
    const std::string fds = count;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (fds != "1") {
        *error = "socket activation passed LISTEN_FDS=" + fds + "; the service takes exactly one socket";
        return Activation::kBad;
    }
    constexpr int kFirstPassedFd = 3;
    if (fcntl(kFirstPassedFd, F_SETFD, FD_CLOEXEC) != 0) {
        *error = std::string("socket activation: descriptor 3 cannot be used: ") + std::strerror(errno);
        return Activation::kBad;
    }
    sockaddr_un address{};
    socklen_t length = sizeof(address);
    path->clear();
    if (getsockname(kFirstPassedFd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sun_family == AF_UNIX && length > offsetof(sockaddr_un, sun_path) && address.sun_path[0] != '\0') {
        *path = std::string(address.sun_path, strnlen(address.sun_path, sizeof(address.sun_path)));
    }
    *fd = kFirstPassedFd;
    return Activation::kTaken;
}

// Waits for the next signal of `signals`, reporting suppressed log lines once a tick.
int waitForSignal(int signalFd, Logger& log) {
    for (;;) {
        pollfd p{signalFd, POLLIN, 0};
        const int ready = poll(&p, 1, kTickMs);
        if (ready < 0 && errno != EINTR) return -1;
        if (ready > 0) {
            signalfd_siginfo info{};
            const ssize_t n = read(signalFd, &info, sizeof(info));
            if (n == static_cast<ssize_t>(sizeof(info))) return static_cast<int>(info.ssi_signo);
            if (n < 0 && errno != EINTR && errno != EAGAIN) return -1;
        }
        log.flushSuppressed();
    }
}

std::string summary(const zvsr::service::ServiceCounters& c) {
    return "stopped after " + std::to_string(c.answerRequests) + " answer requests: " +
           std::to_string(c.delivered) + " delivered, " + std::to_string(c.callbackFailed) + " failed, " +
           std::to_string(c.callbackTimedOut) + " timed out, " +
           std::to_string(c.noCallback) + " without a callback, " + std::to_string(c.clientDied) +
           " to dead clients, " + std::to_string(c.queueFull) + " over the queue limit";
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    if (int code = parseCommandLine(argc, argv, &line); code >= 0) return code;
    if (line.version) {
        printVersion();
        return 0;
    }

    Logger::Options logOptions;
    logOptions.level = line.verbose ? LogLevel::kDebug : line.quiet ? LogLevel::kWarning : LogLevel::kInfo;
    logOptions.style = zvsr::service::styleForStderr();
    // Never destroyed: a binder thread still inside a client's callback when main returns
    // logs how that call ended, after the static destructors have run.
    static Logger& log = *new Logger(std::move(logOptions));

    ServiceSettings settings;
    std::string error;
    if (!loadSettings(line, &settings, &error)) {
        log.error("settings", "bad settings:\n" + error);
        return kExitUsage;
    }
    // Socket activation gives the socket, and no path is made or looked at.
    int activatedFd = -1;
    std::string activatedPath;
    const Activation activation =
            line.check ? Activation::kNone : takeActivationSocket(&activatedFd, &activatedPath, &error);
    if (activation == Activation::kBad) {
        log.error("socket", error);
        return kExitCannotServe;
    }
    const bool activated = activation == Activation::kTaken;
    if (activated) {
        settings.socketPath = activatedPath;
    } else if (!resolveSocketPath(&settings, line.check ? zvsr::FolderUse::kCheck : zvsr::FolderUse::kCreate,
                                  log, &error)) {
        // --check only shows where the default socket would be; serving makes its folder.
        log.error("socket", error);
        return kExitCannotServe;
    }
    if (line.check) {
        for (const std::string& l : zvsr::service::describeSettings(settings)) std::cout << l << "\n";
        return 0;
    }

    // The runtime's threads grow with the number of client sessions. With the allocator's
    // default of one arena per thread, memory freed after a burst of clients stays scattered
    // over many arenas; two arenas let the service shrink back once its clients leave (the
    // service trims them then). MALLOC_ARENA_MAX, when set, has the last word.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);

    // Every thread started from here on inherits this mask, so these signals reach only the
    // signalfd read on this thread and no handler runs anywhere. A client that goes away while
    // it is sent a dump must not kill the service either.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        log.error("lifecycle", std::string("cannot watch for signals: ") + std::strerror(errno));
        return kExitCannotServe;
    }

    // From here on the runtime's events go to this log; the hook is removed on every way out.
    RuntimeEventLog runtimeEvents(log);

    log.info("settings", line.configPath.empty() ? std::string("no settings file; built-in settings and flags")
                                                 : "settings loaded from " + line.configPath);
    if (log.enabled(LogLevel::kDebug)) log.debug("settings", describedSettings(settings));
    bool stale = false;
    if (!activated && !prepareSocketPath(settings.socketPath, log, &stale)) return kExitCannotServe;
    if (!ABinderHost_setThreadPoolMaxThreadCount(settings.threads)) {
        log.error("lifecycle", "the runtime refused " + std::to_string(settings.threads) + " threads");
        return kExitCannotServe;
    }

    // The bounds of the settings' texts are worked out for this limit.
    ABinderHost_setMaxFrameSize(zvsr::service::kServiceFrameLimit);

    auto service = ndk::SharedRefBase::createShared<SimRadioService>(settings, &log);
    ndk::SpAIBinder binder = service->asBinder();
    ABinderHost_ServerOptions options{};
    options.size = sizeof(options);
    options.socketMode = settings.socketMode;
    options.allowedUids = settings.allowedUids.empty() ? nullptr : settings.allowedUids.data();
    options.allowedUidCount = settings.allowedUids.size();
    options.maxSessionsPerUid = settings.sessionsPerUid;
    options.replaceStaleSocket = true;
    ABinderHost_Server* server = nullptr;
    const std::string where = activated ? "the socket passed as descriptor 3" +
                                                  (activatedPath.empty() ? std::string() : " (" + activatedPath + ")")
                                        : settings.socketPath;
    const binder_status_t status =
            activated ? ABinderHost_serveListening(activatedFd, binder.get(), &options, &server)
                      : ABinderHost_serve(settings.socketPath.c_str(), binder.get(), &options, &server);
    if (status != STATUS_OK) {
        std::string why = zvsr::describeStatus(status);
        if (activated && status == STATUS_BAD_VALUE) {
            why += ": it is not a listening Unix stream socket";
        } else if (!activated && status == STATUS_ALREADY_EXISTS) {
            // A link, a stale socket that was not safe to replace, or something that appeared
            // since the path was looked at: say what.
            why += ": there is " + zvsr::probeSocket(settings.socketPath).whatIsThere();
            if (stale) why += " (a stale socket is replaced only when it is this user's, in a folder only this user may write)";
        }
        log.error("lifecycle", "cannot serve on " + where + ": " + why);
        if (activated) close(activatedFd);
        service->shutdown();
        return kExitCannotServe;
    }
    if (stale) log.warning("socket", "removed the stale socket " + settings.socketPath);
    // The tap sits next to the socket, and the uids that may call may watch.
    const std::string tapPath = settings.socketPath.empty() ? activatedPath : settings.socketPath;
    if (settings.traceTap && !tapPath.empty()) {
        ABinderHost_TraceTapOptions tap{};
        tap.size = sizeof(tap);
        tap.allowedUids = options.allowedUids;
        tap.allowedUidCount = options.allowedUidCount;
        const binder_status_t tapStatus = ABinderHost_openTraceTap((tapPath + ".tap").c_str(), &tap);
        if (tapStatus == STATUS_OK) {
            log.notice("trace", "trace tap open at " + tapPath + ".tap");
        } else {
            log.warning("trace", "cannot open the trace tap at " + tapPath + ".tap: " + zvsr::describeStatus(tapStatus) +
                                         (tapStatus == STATUS_ALREADY_EXISTS
                                                  ? " (something is there: the tap of a service that did not stop? "
                                                    "remove it to have one)"
                                                  : ""));
        }
    } else if (settings.traceTap) {
        log.warning("trace", "no trace tap: the passed socket has no path to put it beside");
    }
    if (activated) log.notice("socket", "socket-activated: serving on " + where);
    ABinderHost_startThreadPool();
    log.notice("lifecycle", std::string("zvsimradio-service ") + ZVSR_SERVICE_VERSION + " serving on " + where +
                                    " with " + std::to_string(settings.threads) + " threads");

    int stopSignal = 0;
    while (stopSignal == 0) {
        const int sig = waitForSignal(signalFd, log);
        if (sig == SIGHUP) {
            reloadSettings(line, &settings, *service, log);
        } else if (sig == SIGINT || sig == SIGTERM) {
            stopSignal = sig;
        } else if (sig < 0) {
            log.error("lifecycle", std::string("cannot read signals: ") + std::strerror(errno) + "; stopping");
            stopSignal = -1;
        }
    }
    log.notice("lifecycle", std::string(stopSignal == SIGINT ? "SIGINT" : stopSignal == SIGTERM ? "SIGTERM" : "error") +
                                    ", stopping");

    // Stopping the server removes the socket file (one it made, not a socket passed to it) and
    // ends every session; the death notices
    // that follow find their clients still known. shutdown() then withdraws the links left.
    ABinderHost_closeTraceTap();
    ABinderHost_Server_stop(server);
    ABinderHost_stopThreadPool();
    service->shutdown();
    log.flushSuppressed(true);
    log.info("lifecycle", summary(service->counters()));
    binder = ndk::SpAIBinder();
    service.reset();
    close(signalFd);
    return stopSignal > 0 ? 0 : kExitCannotServe;
}
