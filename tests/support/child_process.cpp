#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zvsr_support {

namespace {

std::string readFile(const std::string& path) {
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int outcomeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1000;
}

// This process's environment with `extra` added; an entry of `extra` replaces one of the same
// name.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string prefix = entry.substr(0, entry.find('=') + 1);  // "NAME="
        bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
            return x.compare(0, prefix.size(), prefix) == 0;
        });
        if (!replaced) entries.push_back(entry);
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

}  // namespace

bool waitUntil(const std::function<bool()>& done, Millis bound, Millis every) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) {
        startError_ = "no program";
        return;
    }
    std::vector<std::string> words = options.wrapper;
    const std::vector<std::string> program = options.systemProgram ? argv : launched(argv);
    words.insert(words.end(), program.begin(), program.end());
    std::vector<char*> args;
    for (std::string& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    std::vector<std::string> envEntries = environmentWith(options.env);
    std::vector<char*> envp;
    for (std::string& entry : envEntries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!options.outputDir.empty()) {
        static std::atomic<int> serial{0};
        const std::string stem = options.outputDir + "/child" + std::to_string(++serial) + "-" +
                                 std::to_string(getpid());
        outPath_ = stem + ".out";
        errPath_ = stem + ".err";
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (!options.errPath.empty()) errPath_ = options.errPath;
    if (!errPath_.empty()) {
        // O_TRUNC empties a file that exists in place: same inode.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // dup2 onto itself would keep close-on-exec: a descriptor that is 3 already goes through a
    // copy.
    int fd3Copy = -1;
    if (options.fd3 >= 0) {
        int source = options.fd3;
        if (source == 3) source = fd3Copy = fcntl(options.fd3, F_DUPFD_CLOEXEC, 4);
        posix_spawn_file_actions_adddup2(&actions, source, 3);
    }
    pid_t pid = -1;
    // A launcher may start with a bare name ("env"), found in PATH as a shell would.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (fd3Copy >= 0) close(fd3Copy);
    if (rc != 0) {
        startError_ = "cannot start " + words[0] + ": " + std::strerror(rc);
        return;
    }
    pid_ = pid;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options()) {}

ChildProcess::~ChildProcess() { kill(); }

bool ChildProcess::reap(bool block) {
    if (pid_ <= 0 || exit_) return true;
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == pid_) {
        exit_ = outcomeOf(status);
        return true;
    }
    // Not ours to wait for (any more): count it as gone rather than wait forever.
    if (done < 0) exit_ = -1000;
    return exit_.has_value();
}

bool ChildProcess::running() { return pid_ > 0 && !reap(false); }

std::optional<int> ChildProcess::wait(Millis bound) {
    if (pid_ <= 0) return std::nullopt;
    waitUntil([this] { return reap(false); }, bound);
    return exit_;
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

void ChildProcess::kill() {
    if (pid_ <= 0 || exit_) return;
    ::kill(pid_, SIGKILL);
    killed_ = true;
    reap(true);
}

std::string ChildProcess::out() const { return readFile(outPath_); }
std::string ChildProcess::err() const { return readFile(errPath_); }

namespace {

bool waitForText(ChildProcess& child, const std::function<std::string()>& read,
                 const std::string& needle, Millis bound) {
    auto found = [&] { return read().find(needle) != std::string::npos; };
    waitUntil([&] { return found() || !child.running(); }, bound, Millis(20));
    return found();
}

}  // namespace

bool ChildProcess::waitForOutput(const std::string& needle, Millis bound) {
    return waitForText(*this, [this] { return out(); }, needle, bound);
}

bool ChildProcess::waitForError(const std::string& needle, Millis bound) {
    return waitForText(*this, [this] { return err(); }, needle, bound);
}

std::string describeExit(int outcome) {
    if (outcome >= 0) return "exit " + std::to_string(outcome);
    if (outcome == -1000) return "no exit status";
    return "signal " + std::to_string(-outcome);
}

}  // namespace zvsr_support
