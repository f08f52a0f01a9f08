// Connecting to a benchmark's peer process, which may not listen yet: its socket file can
// exist a moment before it accepts, so a refused connect is tried again until the bound.
#pragma once

#include <binder_host/binder_host.h>

#include <chrono>
#include <string>
#include <thread>

namespace bench {

inline AIBinder* connectWithin(const std::string& path, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    do {
        AIBinder* root = nullptr;
        if (ABinderHost_connect(path.c_str(), &root) == STATUS_OK) return root;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return nullptr;
}

}  // namespace bench
