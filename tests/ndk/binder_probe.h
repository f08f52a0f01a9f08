// Test fixtures shared by the frame's tests: a binder class whose binders report their own
// destruction, and a regex that matches a text literally.
#pragma once

#include <ndk/binder_platform.h>

#include <string>

namespace zvsr_test {

// User data of a probe binder: counts how often the platform destroyed it.
struct BinderProbe {
    int destroyed = 0;
};

// A class whose onCreate takes a BinderProbe* as the user data and whose onDestroy counts.
inline const AIBinder_Class* probeClass() {
    static const AIBinder_Class* clazz = AIBinder_Class_define(
        "zvsimradio.test.Probe", [](void* args) { return args; },
        [](void* userData) { ++static_cast<BinderProbe*>(userData)->destroyed; },
        [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
            return STATUS_UNKNOWN_TRANSACTION;
        });
    return clazz;
}

// A new probe binder with one strong reference owned by the caller.
inline AIBinder* newProbeBinder(BinderProbe* probe) {
    return AIBinder_new(probeClass(), probe);
}

// `text` as a POSIX extended regex that matches exactly these characters.
inline std::string literally(const std::string& text) {
    std::string pattern;
    for (char c : text) {
        if (std::string(".[]{}()*+?^$|\\").find(c) != std::string::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

}  // namespace zvsr_test
