// Where the example service listens and the example client connects: the rule of
// zvsimradio-service and zvsimradio-client, which the library does not export.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

// $ZVSIMRADIO_SOCKET, else zvsimradio.sock in $XDG_RUNTIME_DIR, else zvsimradio-<uid>.sock
// in $TMPDIR or /tmp.
inline std::string socketPath() {
    auto env = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    if (std::string path = env("ZVSIMRADIO_SOCKET"); !path.empty()) return path;
    if (std::string dir = env("XDG_RUNTIME_DIR"); !dir.empty()) return dir + "/zvsimradio.sock";
    std::string dir = env("TMPDIR");
    return (dir.empty() ? "/tmp" : dir) + "/zvsimradio-" + std::to_string(getuid()) + ".sock";
}
