// A program run as a child process by a test, and bounded waits.
//
// A ChildProcess owns its child: whatever still runs when the object goes is killed (SIGKILL,
// by its pid) and reaped, so a failed test leaves nothing running. One thread at a time uses
// an object.
//
// Under a launcher (support/launcher.h) the child is started through it, unless it is a
// program of this machine; the launcher executes in place of the child, which keeps its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/launcher.h"

namespace zvsr_support {

using Millis = std::chrono::milliseconds;

// Polls `done` every `every` until it holds or `bound` has passed; whether it held.
bool waitUntil(const std::function<bool()>& done, Millis bound, Millis every = Millis(2));

class ChildProcess {
public:
    struct Options {
        // "NAME=value" entries added to (or replacing those of) this process's environment.
        std::vector<std::string> env;
        // When set, stdout and stderr go to files of their own in this folder (read back with
        // out() and err()); otherwise the child writes to this process's.
        std::string outputDir;
        // When set, stderr goes to this file instead (read back with err()). A file that exists
        // is emptied, not replaced, so it keeps its inode.
        std::string errPath;
        // A program of this machine (prlimit, setpriv...) and its arguments that runs argv in
        // its place: it goes first, before the launcher.
        std::vector<std::string> wrapper;
        // argv[0] is a program of this machine (a shell), not one of this build: no launcher.
        bool systemProgram = false;
        // When set, a descriptor of this process that the child gets as its descriptor 3 (where
        // a service manager passes a listening socket).
        int fd3 = -1;
    };

    // Starts argv[0], a path, with stdin from /dev/null, through the wrapper and the launcher.
    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Why it did not start.
    const std::string& startError() const { return startError_; }
    pid_t pid() const { return pid_; }

    bool running();
    // Waits up to `bound` for the child to end: its exit code, or -signal; nothing if it still
    // runs (or never started).
    std::optional<int> wait(Millis bound);
    // Sends `sig` while the child has not been reaped.
    void signal(int sig);
    // SIGKILL and reap; nothing once it has been reaped.
    void kill();
    // It was ended by kill(), not by itself.
    bool killed() const { return killed_; }

    std::string out() const;
    std::string err() const;
    // Waits until out() holds `needle`, the bound passes, or the child ends.
    bool waitForOutput(const std::string& needle, Millis bound);
    // The same for err().
    bool waitForError(const std::string& needle, Millis bound);

private:
    bool reap(bool block);

    pid_t pid_ = -1;
    std::optional<int> exit_;
    bool killed_ = false;
    std::string startError_;
    std::string outPath_;
    std::string errPath_;
};

// "exit 0", "signal 9": an outcome of ChildProcess::wait for failure messages.
std::string describeExit(int outcome);

}  // namespace zvsr_support
