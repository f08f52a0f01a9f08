// Runs the built programs as child processes for the end-to-end tests: output captured in
// files, every wait bounded, and whatever is still running at the end killed by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zvsr_e2e {

using std::chrono::milliseconds;

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `text` to the named file and returns its path.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

struct Exit {
    // The exit code, or -signal for a process ended by a signal.
    int code = 0;
    std::string out;
    std::string err;
    bool timedOut = false;
};

class Process {
public:
    // Starts argv[0] (a path) with stdout and stderr in files under `dir`; `env` entries
    // ("NAME=value") are added to this process's environment. A non-empty `errPath` names
    // the file for stderr instead; one that exists already is emptied, not replaced, so it
    // keeps its inode.
    Process(const std::vector<std::string>& argv, const std::string& dir,
            const std::vector<std::string>& env = {}, const std::string& errPath = "");
    // Kills the process if it still runs, and reaps it.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // Waits up to `timeout` for the process to end; the exit code or -signal, or nothing.
    std::optional<int> wait(milliseconds timeout);
    bool running();
    void signal(int sig);
    std::string out() const;
    std::string err() const;
    // Waits until stdout holds `needle`, or the timeout passes, or the process ends.
    bool waitForOutput(const std::string& needle, milliseconds timeout);
    // The same for stderr.
    bool waitForError(const std::string& needle, milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::optional<int> exit_;
    std::string outPath_;
    std::string errPath_;
};

// Runs the program to its end; kills it when it takes longer than `timeout`.
Exit run(const std::vector<std::string>& argv, const std::string& dir,
         milliseconds timeout = milliseconds(30000), const std::vector<std::string>& env = {});

// Splits text into lines, without the newlines.
std::vector<std::string> lines(const std::string& text);

void pollPause();

// Polls `condition` every 20 ms until it holds or the timeout passes.
template <class Condition>
bool eventually(Condition condition, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollPause();
    }
}

}  // namespace zvsr_e2e
