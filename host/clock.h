// The runtime's one clock: steady time for deadlines and trace figures.
#pragma once

#include <chrono>
#include <cstdint>

namespace binder_host {

inline uint64_t monotonicMicros() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace binder_host
