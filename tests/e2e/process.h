// Runs the built programs for the end-to-end tests, on tests/support's child processes and
// temporary folders: output captured in files under the test's folder, every wait bounded, and
// whatever is still running at the end killed by its pid.
#pragma once

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zvsr_e2e {

using std::chrono::milliseconds;
using zvsr_support::ChildProcess;
using zvsr_support::TempDir;

// Options for a program whose stdout and stderr go to files in `dir`.
ChildProcess::Options outputIn(const std::string& dir);

struct Exit {
    // The exit code, or -signal for a process ended by a signal.
    int code = 0;
    std::string out;
    std::string err;
    bool timedOut = false;
};

// Runs the program, one of this build, to its end; kills it when it takes longer than
// `timeout`.
Exit run(const std::vector<std::string>& argv, const std::string& dir,
         milliseconds timeout = milliseconds(30000));
// The same for a program of this machine (a shell), which never goes through the launcher.
Exit runSystemProgram(const std::vector<std::string>& argv, const std::string& dir,
                      milliseconds timeout = milliseconds(30000));

// Splits text into lines, without the newlines.
std::vector<std::string> lines(const std::string& text);

// Settings whose answers the end-to-end tests know: four threads, a simlock value and text, a
// dcxo value, the reversing authentication rule, and slots 0 and 2.
extern const char* const kKnownSettings;

// Polls `condition` every 20 ms until it holds or the timeout passes.
bool eventually(const std::function<bool()>& condition, milliseconds timeout);

}  // namespace zvsr_e2e
