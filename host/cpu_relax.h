// A hint to the core that this thread is polling (for a peer, a flag or a lock).
#pragma once

#include <atomic>

namespace binder_host {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace binder_host
