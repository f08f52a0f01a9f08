// Processes a benchmark starts and watches: starting a program with its output in a log file
// (optionally under a descriptor limit or another uid), waiting for it within a bound, ending
// it by its pid, and reading what /proc says about it (resident memory, threads, descriptors).
//
// Start children from the thread that will outlive them (normally the main thread): each child
// asks to be killed when the thread that started it ends, so that nothing outlives a crashed
// benchmark. Between fork and exec the child makes only async-signal-safe calls.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// What /proc tells of a process; -1 for a figure that could not be read.
struct ProcStatus {
    int64_t rssKib = -1;
    int threads = -1;
    int fds = -1;  // only when asked for: counting them costs a directory read
};

inline ProcStatus readProcStatus(pid_t pid, bool countFds = false) {
    ProcStatus s;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream in(base + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s.rssKib = std::atoll(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
    }
    if (countFds) {
        if (DIR* dir = opendir((base + "/fd").c_str())) {
            int count = 0;
            while (dirent* entry = readdir(dir)) {
                if (entry->d_name[0] != '.') ++count;
            }
            closedir(dir);
            s.fds = count;
        }
    }
    return s;
}

// How a child is started. Paths and fds are taken as they are; -1 and empty leave the
// benchmark's own.
struct SpawnOptions {
    std::string logPath;     // stdout and stderr go here (created, truncated)
    int stdoutFd = -1;       // or stdout goes to this descriptor (stderr still to logPath)
    int stdinFd = -1;        // stdin comes from this descriptor
    rlim_t maxFiles = 0;     // RLIMIT_NOFILE, soft and hard, when not 0
    uid_t uid = static_cast<uid_t>(-1);  // run as this uid and gid (needs root), when set
    gid_t gid = static_cast<gid_t>(-1);
};

// Starts `argv` (argv[0] is the program's path). The pid, or -1 when it could not be started;
// a child that cannot set up what the options ask for exits 127 before running the program.
inline pid_t spawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: async-signal-safe calls only, then exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (options.stdinFd >= 0 && dup2(options.stdinFd, STDIN_FILENO) < 0) _exit(127);
    if (!options.logPath.empty()) {
        const int log = open(options.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log < 0 || dup2(log, STDERR_FILENO) < 0) _exit(127);
        if (options.stdoutFd < 0 && dup2(log, STDOUT_FILENO) < 0) _exit(127);
    }
    if (options.stdoutFd >= 0 && dup2(options.stdoutFd, STDOUT_FILENO) < 0) _exit(127);
    if (options.maxFiles != 0) {
        const rlimit limit{options.maxFiles, options.maxFiles};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    }
    if (options.gid != static_cast<gid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(options.gid) != 0)) {
        _exit(127);
    }
    if (options.uid != static_cast<uid_t>(-1) && setuid(options.uid) != 0) _exit(127);
    // The descriptors this benchmark holds (sockets of other cases, pipes) are not the child's.
    close_range(STDERR_FILENO + 1, ~0U, 0);
    execv(args[0], args.data());
    _exit(127);
}

// Waits for the child to end within the timeout; its exit code, -signal, or nothing.
inline std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Asks the child to stop (SIGTERM), waits `grace`, then kills it; how it ended (as waitChild).
inline std::optional<int> endChild(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return std::nullopt;
    kill(pid, SIGTERM);
    if (std::optional<int> code = waitChild(pid, grace)) return code;
    kill(pid, SIGKILL);
    return waitChild(pid, std::chrono::milliseconds(5000));
}

}  // namespace bench
