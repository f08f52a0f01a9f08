// Runs a piece of a test in a forked child whose end the parent waits for with a bound, so a
// case that deadlocks or aborts fails with a reason instead of hanging or ending the test.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zvsr_test {

struct ChildEnd {
    bool timedOut = false;  // killed by the parent at the bound
    int exitCode = -1;      // when it exited
    int signal = 0;         // when a signal ended it
    bool exitedWith(int code) const { return !timedOut && signal == 0 && exitCode == code; }
};

// Forks; the child runs `body` and exits with what it returns (it never returns to the
// caller). The parent polls for the child's end until `bound` passes, then kills it by its pid
// and reaps it. Only async-signal-safe work is sure to succeed in a child of a threaded
// process: keep `body` to what the case is about.
template <class Body>
ChildEnd runInChild(Body body, std::chrono::milliseconds bound) {
    ChildEnd end;
    const pid_t pid = fork();
    if (pid < 0) {
        end.exitCode = -2;
        return end;
    }
    if (pid == 0) {
        // Ends the child at once, without the sanitizers' exit-time reports on the parent's
        // threads, which the child never had.
        const int code = body();
        syscall(SYS_exit_group, code);
        _exit(code);
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            end.timedOut = true;
            return end;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    return end;
}

}  // namespace zvsr_test
