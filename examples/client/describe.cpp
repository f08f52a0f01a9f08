#include "client/describe.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

#include "client/client_options.h"
#include "client/operations.h"

namespace zvsr::client {

namespace {

using nlohmann::json;

std::string codeText(transaction_code_t code) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%x", code);
    return code > 0xFFFF ? std::to_string(code) + " (" + hex + ")" : std::to_string(code);
}

std::string parameterList(const std::vector<Parameter>& list) {
    std::string text;
    for (const Parameter& p : list) text += (text.empty() ? "" : ", ") + std::string(typeName(p.type)) + " " + p.name;
    return text;
}

std::string signature(const Operation& op) {
    std::string text = std::string(op.name) + "(" + parameterList(op.in) + ")";
    if (!op.out.empty()) text += " -> " + parameterList(op.out);
    return text;
}

const char* kindText(const Operation& op) {
    if (op.meta) return "two-way, meta";
    return op.kind == CallKind::kOneway ? "oneway" : "two-way";
}

json parameterJson(const std::vector<Parameter>& list) {
    json out = json::array();
    for (const Parameter& p : list) out.push_back({{"name", p.name}, {"type", typeName(p.type)}, {"help", p.help}});
    return out;
}

std::string padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

}  // namespace

std::string describeText() {
    std::ostringstream out;
    for (const InterfaceInfo& i : interfaces()) {
        out << i.name << "\n"
            << "  descriptor  " << i.descriptor << "\n"
            << "  version     " << i.version << "\n"
            << "  hash        " << i.hash << "\n";
        std::vector<std::vector<std::string>> rows = {{"code", "kind", "operation", "command"}};
        for (const Operation& op : operations()) {
            if (op.interface != i.id) continue;
            std::string command = op.command != nullptr ? op.command : "";
            rows.push_back({codeText(op.code), kindText(op), signature(op), command});
        }
        std::vector<size_t> widths(rows[0].size(), 0);
        for (const auto& row : rows) {
            for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
        }
        for (const auto& row : rows) {
            std::string line = " ";
            for (size_t c = 0; c < row.size(); ++c) {
                line += " " + (c + 1 == row.size() ? row[c] : padded(row[c], widths[c]));
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out << line << "\n";
        }
        out << "\n";
    }
    out << "Requests answered by a callback of " << interfaceInfo(InterfaceId::kResponse).name << ":\n";
    for (const Operation& op : operations()) {
        if (const Operation* callback = answerOf(op)) out << "  " << op.name << " -> " << callback->name << "\n";
    }
    out << "Every other request is answered by its reply (two-way) or not at all (oneway).\n";
    return out.str();
}

json describeJson() {
    json list = json::array();
    for (const InterfaceInfo& i : interfaces()) {
        json ops = json::array();
        for (const Operation& op : operations()) {
            if (op.interface != i.id) continue;
            json o = {{"code", op.code},
                      {"name", op.name},
                      {"kind", op.kind == CallKind::kOneway ? "oneway" : "two-way"},
                      {"meta", op.meta},
                      {"in", parameterJson(op.in)},
                      {"out", parameterJson(op.out)},
                      {"summary", op.summary}};
            if (op.command != nullptr) o["command"] = op.command;
            if (op.answeredBy != nullptr) o["answered_by"] = op.answeredBy;
            ops.push_back(std::move(o));
        }
        list.push_back({{"name", i.name},
                        {"descriptor", i.descriptor},
                        {"version", i.version},
                        {"hash", i.hash},
                        {"operations", std::move(ops)}});
    }
    json pairs = json::array();
    for (const Operation& op : operations()) {
        if (const Operation* callback = answerOf(op)) pairs.push_back({{"request", op.name}, {"callback", callback->name}});
    }
    return {{"command", "describe"}, {"ok", true}, {"interfaces", std::move(list)}, {"answers", std::move(pairs)}};
}

std::string bashCompletion() {
    const CommandLineModel model = commandLineModel();
    auto join = [](const std::vector<std::string>& words) {
        std::string text;
        for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
        return text;
    };
    std::vector<std::string> globalOptions;
    std::vector<std::string> valued;
    auto collect = [&](const std::vector<OptionShape>& shapes, std::vector<std::string>* names) {
        for (const OptionShape& o : shapes) {
            for (const std::string& n : o.names) {
                names->push_back(n);
                if (o.takesValue && std::find(valued.begin(), valued.end(), n) == valued.end()) valued.push_back(n);
            }
        }
    };
    collect(model.global, &globalOptions);
    std::vector<std::string> commands;
    // Commands whose FILE is followed by a command of their own (record FILE imsi 0).
    std::vector<std::string> wrappers;
    std::ostringstream perCommand;
    for (const CommandShape& c : model.commands) {
        commands.push_back(c.name);
        std::vector<std::string> options;
        collect(c.options, &options);
        perCommand << "        " << c.name << ") options=\"" << join(options) << "\"; takes_operation="
                   << (c.takesOperation ? 1 : 0) << "; choices=\"" << join(c.choices) << "\"; takes_file="
                   << (c.takesFile ? 1 : 0) << "; takes_command=" << (c.takesCommand ? 1 : 0) << " ;;\n";
        if (c.takesCommand) wrappers.push_back(c.name);
    }
    std::vector<std::string> names;
    for (const Operation& op : operations()) {
        if (op.interface == InterfaceId::kRequest) names.push_back(op.name);
    }

    std::ostringstream s;
    s << "# bash completion for zvsimradio-client, generated by `zvsimradio-client completion bash`\n"
         "# from the program's own command table.\n"
         "_zvsimradio_client() {\n"
         "    local cur=${COMP_WORDS[COMP_CWORD]}\n"
         "    local prev=\"\"\n"
         "    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "    local global_options=\"" << join(globalOptions) << "\"\n"
         "    local commands=\"" << join(commands) << "\"\n"
         "    local operations=\"" << join(names) << "\"\n"
         "    case \" " << join(valued) << " \" in\n"
         "        *\" $prev \"*)\n"
         "            if [[ $prev == --socket || $prev == -s ]]; then\n"
         "                COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "            else\n"
         "                COMPREPLY=()\n"
         "            fi\n"
         "            return 0 ;;\n"
         "    esac\n"
         "    # The command and the words after it, skipping options and their values.\n"
         "    local command=\"\" positionals=0 i word skip=0\n"
         "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "        word=${COMP_WORDS[i]}\n"
         "        if ((skip)); then skip=0; continue; fi\n"
         "        case \" " << join(valued) << " \" in *\" $word \"*) skip=1; continue ;; esac\n"
         "        [[ $word == -* ]] && continue\n"
         "        if [[ -z $command ]]; then command=$word\n"
         "        elif [[ \" " << join(wrappers) << " \" == *\" $command \"* && $positionals -eq 1 ]]; then\n"
         "            command=$word; positionals=0\n"
         "        else positionals=$((positionals + 1)); fi\n"
         "    done\n"
         "    local options=\"\" takes_operation=0 choices=\"\" takes_file=0 takes_command=0\n"
         "    case $command in\n"
      << perCommand.str()
      << "    esac\n"
         "    if [[ $cur == -* ]]; then\n"
         "        COMPREPLY=($(compgen -W \"$global_options $options\" -- \"$cur\"))\n"
         "    elif [[ -z $command ]]; then\n"
         "        COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
         "    elif ((takes_file && positionals == 0)); then\n"
         "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "    elif ((takes_command && positionals == 1)); then\n"
         "        COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
         "    elif ((takes_operation && positionals == 0)); then\n"
         "        COMPREPLY=($(compgen -W \"$operations\" -- \"$cur\"))\n"
         "    elif [[ -n $choices && positionals -eq 0 ]]; then\n"
         "        COMPREPLY=($(compgen -W \"$choices\" -- \"$cur\"))\n"
         "    else\n"
         "        COMPREPLY=()\n"
         "    fi\n"
         "    return 0\n"
         "}\n"
         "complete -F _zvsimradio_client zvsimradio-client\n";
    return s.str();
}

}  // namespace zvsr::client
