#include "client/client_options.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <ostream>

#include "client/suggest.h"
#include "common/project_version.h"
#include "common/text.h"

namespace zvsr::client {

namespace {

constexpr const char* kProgram = "zvsimradio-client";

const char* const kFooter = R"(Every command that calls the service is one operation of the table that
`describe` prints; `call` takes any of them by name or code, the short commands
above call one each. A oneway request answered by a callback waits for that
callback.

Exit codes:
  0    success
  1    a call failed (its status code and name are printed), or an answer did
       not match its request
  2    bad arguments
  3    cannot connect to the service (the path and the reason are printed)
  4    a callback did not arrive within --timeout
  5    with --fail-on-error: an answer carried a service-level error
  6    replay: an answer differed from the recorded one
  141  the output was closed before everything was written (as by `| head`)

Environment:
  ZVSIMRADIO_SOCKET  the socket when --socket is not given
  XDG_RUNTIME_DIR    without ZVSIMRADIO_SOCKET: zvsimradio.sock in this folder,
                     if it is this user's and neither group nor others may write
                     it
  TMPDIR             else: zvsimradio.sock in the folder zvsimradio-<uid> in
                     here (/tmp if unset), which must be this user's with mode
                     0700

Who serves:
  The client talks only to a service run by its own uid, or by root, or by the
  uid --server-uid names; any other is refused before anything is sent to it,
  and the client says which uid it found.

Recording:
  record FILE COMMAND... runs COMMAND (call, a short command or all) and writes
  each transaction to FILE as a JSON line: the request's bytes in hex, the reply
  or the callbacks that answered it. FILE gets mode 0600; an existing file of
  this user is emptied and keeps at most mode 0600. The authentication bytes
  (every byte[] value) are written as "xx" unless --show-secrets is given, and
  such a line is not replayed. The dump is not recorded. replay FILE sends the
  requests again with a new callback object and prints every field that
  answers otherwise, serials compared as counted from the client's first
  answer. A FILE that cannot be written or read as a record is a bad argument.

Monitor:
  `monitor` attaches to the trace tap of a running process and prints each
  transaction it completes: direction, method and arguments by name, the
  results of a two-way reply, sizes, status and time. zvsimradio-service opens
  its tap at SOCKET.tap with trace_tap = true (or --trace-tap); any program of
  the runtime opens one where BINDER_HOST_TRACE_TAP names. Only the process's
  own uid (for the service: its allowed uids) may attach. A monitor that reads
  too slowly loses lines and is told how many. Authentication bytes show as
  their length unless --show-secrets is given.

Timeouts:
  The --timeout option bounds connecting to the service, each two-way call
  and the wait for each callback. A oneway request the service has no room
  for yet is sent again as it catches up, within the same bound.
)";

// A usage problem that is reported the same way wherever it is found.
struct UsageError {
    std::string message;
    // A known word near the mistyped one, empty if none.
    std::string suggestion;
    // The command the problem is in (null: the program itself).
    const CLI::App* command = nullptr;
    // A typo gets the suggestion and the hint to --help, not the usage.
    bool showUsage = true;
};

std::vector<std::string> optionNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* opt : app.get_options()) {
        for (const std::string& l : opt->get_lnames()) names.push_back("--" + l);
        for (const std::string& s : opt->get_snames()) names.push_back("-" + s);
    }
    return names;
}

std::vector<OptionShape> optionShapes(const CLI::App& app) {
    std::vector<OptionShape> shapes;
    for (const CLI::Option* opt : app.get_options()) {
        if (!opt->nonpositional()) continue;
        OptionShape shape;
        for (const std::string& l : opt->get_lnames()) shape.names.push_back("--" + l);
        for (const std::string& s : opt->get_snames()) shape.names.push_back("-" + s);
        shape.takesValue = opt->get_items_expected_max() > 0;
        shapes.push_back(std::move(shape));
    }
    return shapes;
}

// The subcommand's line of the help: its operation, arguments and what it waits for.
std::string commandHelp(const Operation& op) {
    std::string text = op.name;
    for (const Parameter& p : op.in) text += " " + placeholder(p);
    text += std::string(": ") + op.summary;
    if (op.answeredBy != nullptr) text += std::string(", waits for ") + op.answeredBy;
    return text;
}

// The parser with everything it fills; built the same way for parsing and for the model.
class CommandLine {
public:
    explicit CommandLine(ClientOptions* o) : app_("zvsimradio-client: calls a SIM-radio service and prints its answers.", kProgram) {
        app_.set_help_flag("-h,--help", "Print this help and exit");
        // Unknown words are collected rather than thrown, to name them in the message.
        app_.require_subcommand(0, 1);
        app_.allow_extras();
        app_.fallthrough();
        app_.add_flag("--version", version_, "Print the version and exit");
        app_.add_option("-s,--socket", o->socketPath, "Socket of the service (default: see Environment)");
        app_.add_flag("--json", o->json, "One JSON object a line, failures and usage errors included");
        app_.add_option("--server-uid", o->serverUid,
                        "The uid whose service to accept besides root (default: this user's)")
                ->check(CLI::Range(uint32_t{0}, uint32_t{4294967294u}));
        app_.add_option("--timeout", o->timeoutMs, "How long to wait for each callback, in ms")
                ->check(CLI::Range(1, 600000))
                ->capture_default_str();
        app_.add_option("--repeat", o->repeat, "Run the command this many times, then print a summary")
                ->check(CLI::Range(1, 1000000));
        app_.add_flag("--fail-on-error", o->failOnError,
                      "Exit 5 when an answer carries a service-level error (RadioResponseInfo value3)");
        app_.add_option("--callback-delay", o->callbackDelayMs, "Testing aid: each callback waits this long, in ms")
                ->check(CLI::Range(0, 600000));

        // The options below keep pointers into these vectors: no reallocation after this.
        shortWords_.reserve(operations().size());
        for (const Operation& op : operations()) {
            if (op.interface != InterfaceId::kRequest || op.command == nullptr) continue;
            CLI::App* sub = app_.add_subcommand(op.command, commandHelp(op));
            auto& words = shortWords_.emplace_back(op.in.size());
            for (size_t a = 0; a < op.in.size(); ++a) {
                sub->add_option(placeholder(op.in[a]), words[a],
                                std::string(op.in[a].help) + ", " + typeName(op.in[a].type))
                        ->required();
            }
            shortCommands_.push_back({sub, &op});
        }
        call_ = app_.add_subcommand("call", "Any operation by name or code: typed ARGS or -d JSON");
        addOperationArguments(call_);
        bench_ = app_.add_subcommand("bench", "Calls an operation from several threads; calls/s and latency");
        addOperationArguments(bench_);
        bench_->add_option("--threads", o->bench.threads, "Threads calling at once")
                ->check(CLI::Range(1, 64))
                ->capture_default_str();
        bench_->add_option("--duration", o->bench.durationS, "Seconds to run")
                ->check(CLI::Range(0.01, 3600.0))
                ->capture_default_str();
        bench_->add_option("--calls", o->bench.calls, "Stop after this many calls (0: none)")
                ->check(CLI::Range(uint64_t{0}, uint64_t{1000000000}));
        describe_ = app_.add_subcommand("describe", "Both interfaces: operations, codes, kinds, arguments, callbacks");
        dump_ = app_.add_subcommand("dump", "The service's dump");
        all_ = app_.add_subcommand("all", "Every short command above in turn, then the dump");
        record_ = app_.add_subcommand("record",
                                      "FILE COMMAND...: runs COMMAND and writes its transactions to FILE (see Recording)");
        record_->add_option("FILE", o->recordFile, "The record to write")->required();
        record_->add_flag("--show-secrets", o->showSecrets, "Write the authentication bytes as they are");
        // The words after FILE are the command to record, parsed as a command line of its own.
        record_->prefix_command();
        replay_ = app_.add_subcommand("replay",
                                      "FILE: sends a record's requests again, prints each answer that differs");
        replay_->add_option("FILE", o->replayFile, "A record made by `record`")->required();
        monitor_ = app_.add_subcommand("monitor",
                                       "Live transactions of a running service or client, one line each");
        monitor_->add_option("--tap", o->monitor.tapPath,
                             "The trace tap to attach to (default: the service's, SOCKET.tap)");
        monitor_->add_option("--count", o->monitor.count, "Stop after this many transactions (0: none)")
                ->check(CLI::Range(uint64_t{0}, uint64_t{1000000000}));
        monitor_->add_option("--duration", o->monitor.durationS, "Stop after this many seconds (0: none)")
                ->check(CLI::Range(0.0, 31536000.0));
        monitor_->add_flag("--show-secrets", o->monitor.showSecrets,
                           "Show authentication bytes instead of their length");
        completion_ = app_.add_subcommand("completion", "Prints the completion script for SHELL (bash)");
        completion_->add_option("SHELL", o->shell, "Only bash")->check(CLI::IsMember({"bash"}));
        conform_ = app_.add_subcommand("conform", "Checks the service against the wire contract; a pass/fail table");
        conform_->add_flag("--reference", o->reference,
                           "Also check our service's conventions: the slot in value2, serials, error codes");
        fuzz_ = app_.add_subcommand("fuzz", "Sends generated and malformed requests; reports crashes, hangs, bad answers");
        fuzz_->add_option("--seconds", o->fuzzSeconds, "How long to run")
                ->check(CLI::Range(0.1, 86400.0))
                ->capture_default_str();
        fuzz_->add_option("--seed", o->fuzzSeed, "Seed of the generator (default: a new one, printed)");
        fuzz_->add_flag("--yes", o->yes, "Fuzz even the default socket (it may change a real service's state)");
        // Set last: subcommands copy the footer of their parent when they are made.
        app_.footer(kFooter);
    }

    CLI::App& app() { return app_; }
    bool version() const { return version_; }

    // The words after `record FILE`, when that was given.
    std::optional<std::vector<std::string>> recordedCommand() const {
        if (!record_->parsed()) return std::nullopt;
        // The parser leaves them to the program (the options it knows itself it has taken).
        return app_.remaining();
    }
    const CLI::App* record() const { return record_; }

    // What was parsed, into *o; throws UsageError.
    void finish(ClientOptions* o) {
        if (record_->parsed()) return;  // the command is parsed on its own: parseClientOptions
        if (replay_->parsed()) {
            if (!app_.remaining().empty()) {
                throw UsageError{"unexpected argument " + quotedText(app_.remaining().front()), "", replay_};
            }
            o->command = Command::kReplay;
            return;
        }
        const std::vector<std::string> extra = app_.remaining();
        const CLI::App* selected = app_.get_subcommands().empty() ? nullptr : app_.get_subcommands().front();
        for (const std::string& word : extra) {
            if (word.size() > 1 && word[0] == '-' && !parseInt32(word)) {
                std::vector<std::string> names = optionNames(app_);
                if (selected != nullptr) {
                    for (std::string& n : optionNames(*selected)) names.push_back(std::move(n));
                }
                throw UsageError{"unknown option " + quotedText(word), closest(word, names), selected, false};
            }
        }
        if (selected == nullptr) {
            if (extra.empty()) throw UsageError{"a command is required", "", &app_};
            const std::string& word = extra.front();
            if (const Operation* op = findRequest(word); op != nullptr && parseInt32(word) == std::nullopt) {
                throw UsageError{"unknown command " + quotedText(word), std::string("call ") + op->name, nullptr,
                                 false};
            }
            std::vector<std::string> names;
            for (const CLI::App* sub : app_.get_subcommands({})) names.push_back(sub->get_name());
            throw UsageError{"unknown command " + quotedText(word), closest(word, names), nullptr, false};
        }
        if (!extra.empty()) throw UsageError{"unexpected argument " + quotedText(extra.front()), "", selected};

        for (size_t i = 0; i < shortCommands_.size(); ++i) {
            const auto& [sub, op] = shortCommands_[i];
            if (!sub->parsed()) continue;
            o->command = Command::kCall;
            setOperation(o, *op, shortWords_[i], sub);
            o->label = op->command;
            return;
        }
        if (call_->parsed() || bench_->parsed()) {
            CLI::App* sub = call_->parsed() ? call_ : bench_;
            o->command = call_->parsed() ? Command::kCall : Command::kBench;
            const Operation* op = findRequest(operationWord_);
            if (op == nullptr) {
                if (const Operation* callback = findCallback(operationWord_)) {
                    throw UsageError{std::string(callback->name) +
                                             " is a callback of IZvsimradioResponse: the service calls it to answer " +
                                             requestOf(*callback)->name,
                                     "", sub};
                }
                std::vector<std::string> names;
                for (const Operation& candidate : operations()) {
                    if (candidate.interface == InterfaceId::kRequest) names.push_back(candidate.name);
                }
                throw UsageError{"unknown operation " + quotedText(operationWord_), closest(operationWord_, names),
                                 sub, false};
            }
            if (!data_.empty() && !operationArgs_.empty()) {
                throw UsageError{"give the arguments as words or with -d, not both", "", sub};
            }
            std::string error;
            if (!data_.empty() ? !argumentsFromJson(*op, data_, &o->args, &error)
                               : !argumentsFromWords(*op, operationArgs_, &o->args, &error)) {
                throw UsageError{error, "", sub};
            }
            o->operation = op;
            o->label = op->name;
            o->viaCall = true;
            return;
        }
        if (describe_->parsed()) o->command = Command::kDescribe;
        if (dump_->parsed()) o->command = Command::kDump;
        if (all_->parsed()) o->command = Command::kAll;
        if (completion_->parsed()) o->command = Command::kCompletion;
        if (conform_->parsed()) o->command = Command::kConform;
        if (fuzz_->parsed()) o->command = Command::kFuzz;
        if (monitor_->parsed()) o->command = Command::kMonitor;
    }

    CommandLineModel model() {
        CommandLineModel m;
        m.global = optionShapes(app_);
        for (const CLI::App* sub : app_.get_subcommands({})) {
            CommandShape c;
            c.name = sub->get_name();
            c.options = optionShapes(*sub);
            c.takesOperation = sub == call_ || sub == bench_;
            if (sub == completion_) c.choices = {"bash"};
            c.takesFile = sub == record_ || sub == replay_;
            c.takesCommand = sub == record_;
            m.commands.push_back(std::move(c));
        }
        return m;
    }

private:
    void addOperationArguments(CLI::App* sub) {
        sub->add_option("OPERATION", operationWord_, "An operation of IZvsimradio, by name or code")->required();
        sub->add_option("ARGS", operationArgs_, "Its arguments, typed, in order");
        sub->add_option("-d,--data", data_, "Its arguments as a JSON object keyed by parameter name");
    }

    void setOperation(ClientOptions* o, const Operation& op, const std::vector<std::string>& words,
                      const CLI::App* sub) {
        std::string error;
        if (!argumentsFromWords(op, words, &o->args, &error)) throw UsageError{error, "", sub};
        o->operation = &op;
    }

    CLI::App app_;
    bool version_ = false;
    std::vector<std::pair<CLI::App*, const Operation*>> shortCommands_;
    std::vector<std::vector<std::string>> shortWords_;
    CLI::App* call_ = nullptr;
    CLI::App* bench_ = nullptr;
    CLI::App* describe_ = nullptr;
    CLI::App* dump_ = nullptr;
    CLI::App* all_ = nullptr;
    CLI::App* completion_ = nullptr;
    CLI::App* conform_ = nullptr;
    CLI::App* fuzz_ = nullptr;
    CLI::App* record_ = nullptr;
    CLI::App* replay_ = nullptr;
    CLI::App* monitor_ = nullptr;
    std::string operationWord_;
    std::vector<std::string> operationArgs_;
    std::string data_;
};

bool wantsJson(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") break;
        if (word == "--json") return true;
    }
    return false;
}

// The "Usage: ..." line of a command's help.
std::string usageLine(const CLI::App& app) {
    const std::string help = app.get_parent() != nullptr ? app.help(kProgram) : app.help();
    const size_t start = help.find("Usage: ");
    if (start == std::string::npos) return "";
    return help.substr(start, help.find('\n', start) - start);
}

int reportUsage(const UsageError& e, bool json, std::ostream& out, std::ostream& err) {
    err << kProgram << ": " << e.message;
    if (!e.suggestion.empty()) err << "; did you mean \"" << e.suggestion << "\"?";
    err << "\n";
    std::string tryHelp = kProgram;
    if (e.command != nullptr) {
        if (e.showUsage) {
            if (const std::string usage = usageLine(*e.command); !usage.empty()) err << usage << "\n";
        }
        if (e.command->get_parent() != nullptr) tryHelp += " " + e.command->get_name();
    }
    err << "Try '" << tryHelp << " --help' for more information.\n";
    if (json) {
        nlohmann::json o = {{"command", "usage"}, {"ok", false}, {"error", e.message}, {"exit_code", kExitUsage}};
        if (!e.suggestion.empty()) o["suggestion"] = e.suggestion;
        out << o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    }
    return kExitUsage;
}

// Runs `parse` on `line`, answering --help and reporting usage problems the one way: -1 to go
// on, else the exit code.
template <class Parse>
int parseGuarded(CommandLine& line, bool json, std::ostream& out, std::ostream& err, Parse parse) {
    try {
        return parse();
    } catch (const CLI::CallForHelp&) {
        out << line.app().help();
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        const CLI::App* sub = line.app().get_subcommands().empty() ? &line.app() : line.app().get_subcommands().front();
        return reportUsage(UsageError{e.what(), "", sub}, json, out, err);
    } catch (const UsageError& e) {
        return reportUsage(e, json, out, err);
    }
}

// The command after `record FILE`, into the same options (what was given before `record`
// stays unless given again). Returns -1 to go on, or the exit code after the help or a usage
// problem.
int parseRecordedCommand(const std::vector<std::string>& words, const CLI::App* record, ClientOptions* o, bool json,
                         std::ostream& out, std::ostream& err) {
    CommandLine line(o);
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    const int parsed = parseGuarded(line, json, out, err, [&] {
        line.app().parse(reversed);
        line.finish(o);
        return -1;
    });
    if (parsed >= 0) return parsed;
    const bool recordable = (o->command == Command::kCall || o->command == Command::kAll) &&
                            !line.recordedCommand() && o->replayFile.empty();
    if (!recordable) {
        return reportUsage(UsageError{"record takes call, a short command or all after FILE", "", record}, json, out,
                           err);
    }
    return -1;
}

}  // namespace

std::string versionText() {
    const InterfaceInfo& request = interfaceInfo(InterfaceId::kRequest);
    return std::string(kProgram) + " " + ZVSR_PROJECT_VERSION + "\ninterface version " +
           std::to_string(request.version) + ", hash " + request.hash + "\n";
}

int parseClientOptions(int argc, const char* const* argv, ClientOptions* options, std::ostream& out,
                       std::ostream& err) {
    ClientOptions o;
    const bool json = wantsJson(argc, argv);
    CommandLine line(&o);
    const int parsed = parseGuarded(line, json, out, err, [&]() -> int {
        line.app().parse(argc, argv);
        if (line.version()) {
            if (json) {
                const InterfaceInfo& request = interfaceInfo(InterfaceId::kRequest);
                out << nlohmann::json{{"command", "version-info"}, {"ok", true}, {"program", kProgram},
                                      {"version", ZVSR_PROJECT_VERSION}, {"interface_version", request.version},
                                      {"interface_hash", request.hash}}
                                .dump()
                    << std::endl;
            } else {
                out << versionText();
            }
            return kExitOk;
        }
        line.finish(&o);
        if (std::optional<std::vector<std::string>> words = line.recordedCommand()) {
            if (int code = parseRecordedCommand(*words, line.record(), &o, json, out, err); code >= 0) return code;
        }
        return -1;
    });
    if (parsed >= 0) return parsed;
    if (line.app().count("--socket") > 0 && o.socketPath.empty()) return reportUsage(UsageError{"--socket must not be empty", "", &line.app()}, json, out, err);
    *options = std::move(o);
    return -1;
}

CommandLineModel commandLineModel() {
    ClientOptions o;
    CommandLine line(&o);
    return line.model();
}

}  // namespace zvsr::client
