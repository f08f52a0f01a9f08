// The other process of the end-to-end tests: a program started with its arguments, whose
// stdout is read line by line, ended by its pid (SIGKILL) when the object goes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace zvsr_test {

class PeerProgram {
public:
    PeerProgram(const char* program, std::vector<std::string> args) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        std::vector<char*> argv{const_cast<char*>(program)};
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execv(program, argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~PeerProgram() {
        kill();
        if (out_ >= 0) {
            close(out_);
        }
    }
    PeerProgram(const PeerProgram&) = delete;
    PeerProgram& operator=(const PeerProgram&) = delete;

    pid_t pid() const { return pid_; }

    // Waits up to `bound` for the program to print `line`; lines before it are skipped.
    bool waitForLine(const std::string& line, std::chrono::milliseconds bound) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string got = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (got == line) {
                    return true;
                }
                continue;
            }
            pollfd fd{out_, POLLIN, 0};
            if (poll(&fd, 1, 100) > 0) {
                char chunk[256];
                ssize_t n = read(out_, chunk, sizeof(chunk));
                if (n <= 0) {
                    return false;
                }
                buffer_.append(chunk, static_cast<size_t>(n));
            }
        }
        return false;
    }

    // SIGKILL and reap; nothing once done.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

}  // namespace zvsr_test
