#include "process.h"

#include <signal.h>

#include <optional>
#include <sstream>

namespace zvsr_e2e {

const char* const kKnownSettings = R"(
[service]
threads = 4
[simlock]
value = 3
text = "network locked"
[dcxo]
value = -12345
[auth]
rule = "reverse"
[slot.0]
imei = "356938035643809"
imsi = "310150123456789"
[slot.2]
imei = "490154203237518"
imsi = "22201"
)";

ChildProcess::Options outputIn(const std::string& dir) {
    ChildProcess::Options options;
    options.outputDir = dir;
    return options;
}

namespace {

Exit runWith(const std::vector<std::string>& argv, const ChildProcess::Options& options,
             milliseconds timeout) {
    ChildProcess p(argv, options);
    Exit result;
    std::optional<int> code = p.wait(timeout);
    if (!code) {
        result.timedOut = true;
        p.signal(SIGKILL);
        code = p.wait(milliseconds(5000));
    }
    result.code = code.value_or(-1000);
    result.out = p.out();
    result.err = p.err();
    return result;
}

}  // namespace

Exit run(const std::vector<std::string>& argv, const std::string& dir, milliseconds timeout) {
    return runWith(argv, outputIn(dir), timeout);
}

Exit runSystemProgram(const std::vector<std::string>& argv, const std::string& dir,
                      milliseconds timeout) {
    ChildProcess::Options options = outputIn(dir);
    options.systemProgram = true;
    return runWith(argv, options, timeout);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

bool eventually(const std::function<bool()>& condition, milliseconds timeout) {
    return zvsr_support::waitUntil(condition, timeout, milliseconds(20));
}

}  // namespace zvsr_e2e
