#include "client/client_options.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <ostream>

#include "common/socket_path.h"
#include "common/text.h"

namespace zvsr::client {

namespace {

// Reports a bad positional argument the way CLI11 reports its own errors.
class BadArgument : public CLI::ParseError {
public:
    explicit BadArgument(const std::string& what) : CLI::ParseError("BadArgument", what, kExitUsage) {}
};

int32_t toInt32(const std::string& text, const char* what) {
    std::optional<int32_t> value = parseInt32(text);
    if (!value) throw BadArgument(std::string(what) + " must be an int32, not \"" + text + "\"");
    return *value;
}

}  // namespace

const char* commandName(Command command) {
    switch (command) {
        case Command::kSimlock: return "simlock";
        case Command::kPower: return "power";
        case Command::kAuth: return "auth";
        case Command::kImsi: return "imsi";
        case Command::kDcxo: return "dcxo";
        case Command::kImei: return "imei";
        case Command::kAck: return "ack";
        case Command::kVersion: return "version";
        case Command::kHash: return "hash";
        case Command::kDump: return "dump";
        case Command::kAll: return "all";
    }
    return "?";
}

int parseClientOptions(int argc, const char* const* argv, ClientOptions* options, std::ostream& out,
                       std::ostream& err) {
    CLI::App app{"zvsimradio-client: calls a SIM-radio service and prints its answers."};
    app.set_help_flag("-h,--help", "Print this help and exit");
    // Unknown words are collected rather than thrown, to name them in the message.
    app.require_subcommand(0, 1);
    app.allow_extras();
    app.fallthrough();
    ClientOptions o;
    o.socketPath = defaultSocketPath();
    app.add_option("-s,--socket", o.socketPath, "Socket of the service")->capture_default_str();
    app.add_flag("--json", o.json, "One JSON object a line");
    app.add_option("--timeout", o.timeoutMs, "How long to wait for a callback, in ms")
            ->check(CLI::Range(1, 600000))
            ->capture_default_str();
    app.add_option("--repeat", o.repeat, "Run the command this many times")
            ->check(CLI::Range(1, 1000000));
    app.add_option("--callback-delay", o.callbackDelayMs,
                   "Testing aid: each callback waits this long, in ms")
            ->check(CLI::Range(0, 600000));

    struct Arg {
        const char* name;
        const char* help;
    };
    struct Syntax {
        Command command;
        const char* help;
        std::vector<Arg> args;
    };
    const Arg slot{"P", "Slot, int32"};
    const std::vector<Syntax> syntaxes = {
            {Command::kSimlock, "GetSimlockDetail", {}},
            {Command::kPower, "SetSimPowerState STATE", {{"STATE", "Power state to ask for, int32"}}},
            {Command::kAuth, "requestSimAuthentication P1 P2 HEX, waits for its answer",
             {{"P1", "Slot, int32"}, {"P2", "Second parameter, int32"}, {"HEX", "Challenge bytes in hex"}}},
            {Command::kImsi, "getImsi P, waits for its answer", {slot}},
            {Command::kDcxo, "getDcxoInfo P, waits for its answer", {slot}},
            {Command::kImei, "getImei P, waits for its answer", {slot}},
            {Command::kAck, "responseAcknowledgement", {}},
            {Command::kVersion, "the interface version", {}},
            {Command::kHash, "the interface hash", {}},
            {Command::kDump, "the service's dump", {}},
            {Command::kAll, "every command above in turn", {}},
    };
    // Positional values as typed; checked once the subcommand is known.
    std::vector<std::vector<std::string>> values(syntaxes.size());
    std::vector<CLI::App*> subcommands;
    for (size_t i = 0; i < syntaxes.size(); ++i) {
        CLI::App* sub = app.add_subcommand(commandName(syntaxes[i].command), syntaxes[i].help);
        values[i].resize(syntaxes[i].args.size());
        for (size_t a = 0; a < syntaxes[i].args.size(); ++a) {
            sub->add_option(syntaxes[i].args[a].name, values[i][a], syntaxes[i].args[a].help)->required();
        }
        subcommands.push_back(sub);
    }

    try {
        app.parse(argc, argv);
        const std::vector<std::string> extra = app.remaining();
        if (app.get_subcommands().empty()) {
            throw BadArgument(extra.empty() ? "a command is required"
                                            : "unknown command \"" + extra.front() + "\"");
        }
        if (!extra.empty()) throw BadArgument("unexpected argument \"" + extra.front() + "\"");
        for (size_t i = 0; i < syntaxes.size(); ++i) {
            if (!subcommands[i]->parsed()) continue;
            o.command = syntaxes[i].command;
            const std::vector<std::string>& v = values[i];
            switch (o.command) {
                case Command::kPower: o.state = toInt32(v[0], "STATE"); break;
                case Command::kAuth: {
                    o.param1 = toInt32(v[0], "P1");
                    o.param2 = toInt32(v[1], "P2");
                    std::optional<std::vector<uint8_t>> bytes = fromHex(v[2]);
                    if (!bytes) throw BadArgument("HEX must be hex digits, two per byte, not \"" + v[2] + "\"");
                    o.data = std::move(*bytes);
                    break;
                }
                case Command::kImsi:
                case Command::kDcxo:
                case Command::kImei: o.param = toInt32(v[0], "P"); break;
                default: break;
            }
        }
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        err << "zvsimradio-client: " << e.what() << "\n" << app.help();
        return kExitUsage;
    }
    if (o.socketPath.empty()) {
        err << "zvsimradio-client: --socket must not be empty\n" << app.help();
        return kExitUsage;
    }
    *options = std::move(o);
    return -1;
}

}  // namespace zvsr::client
