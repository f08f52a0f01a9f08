#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zvsr_e2e {

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1000;
}

}  // namespace

void pollPause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/zvsr-e2e-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    const std::string path = file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

Process::Process(const std::vector<std::string>& argv, const std::string& dir,
                 const std::vector<std::string>& env, const std::string& errPath) {
    static int counter = 0;
    const std::string stem = dir + "/proc" + std::to_string(++counter);
    outPath_ = stem + ".out";
    errPath_ = errPath.empty() ? stem + ".err" : errPath;

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    for (const std::string& e : env) envStore.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
    if (pid_ > 0 && !exit_) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::optional<int> Process::wait(milliseconds timeout) {
    if (exit_ || pid_ <= 0) return exit_;
    eventually([this] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) exit_ = decode(status);
        return exit_.has_value();
    }, timeout);
    return exit_;
}

bool Process::running() { return pid_ > 0 && !wait(milliseconds(0)); }

void Process::signal(int sig) {
    if (pid_ > 0 && !exit_) kill(pid_, sig);
}

std::string Process::out() const { return readFile(outPath_); }
std::string Process::err() const { return readFile(errPath_); }

namespace {

template <class Read>
bool waitForText(Process& p, Read read, const std::string& needle, milliseconds timeout) {
    return eventually([&] { return read().find(needle) != std::string::npos || !p.running(); }, timeout) &&
           read().find(needle) != std::string::npos;
}

}  // namespace

bool Process::waitForOutput(const std::string& needle, milliseconds timeout) {
    return waitForText(*this, [this] { return out(); }, needle, timeout);
}

bool Process::waitForError(const std::string& needle, milliseconds timeout) {
    return waitForText(*this, [this] { return err(); }, needle, timeout);
}

Exit run(const std::vector<std::string>& argv, const std::string& dir, milliseconds timeout,
         const std::vector<std::string>& env) {
    Process p(argv, dir, env);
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

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

}  // namespace zvsr_e2e
