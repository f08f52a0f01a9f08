// What this process holds now, for tests that check that something is given back.
#pragma once

#include <fcntl.h>

#include <fstream>
#include <string>

namespace zvsr_support {

// Threads of this process (from /proc/self/status), or -1.
inline int threadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// Open descriptors of this process among the first 4096.
inline int openDescriptors() {
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) ++count;
    }
    return count;
}

}  // namespace zvsr_support
