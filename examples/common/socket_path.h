// Where the service listens, and what stands at a socket path when a connection fails.
#pragma once

#include <string>

namespace zvsr {

// $ZVSIMRADIO_SOCKET if set and not empty; else zvsimradio.sock in $XDG_RUNTIME_DIR; else
// zvsimradio-<uid>.sock in $TMPDIR (or /tmp).
std::string defaultSocketPath();

enum class SocketState {
    kMissing,      // nothing at the path
    kNotSocket,    // something that is not a socket
    kRefused,      // a socket file that nobody listens on (left behind by a crash)
    kListening,    // a socket somebody accepts connections on
    kUnreachable,  // anything else (no permission, path too long, ...)
};

struct SocketProbe {
    SocketState state = SocketState::kUnreachable;
    // The errno behind the state; 0 for kListening and kNotSocket.
    int error = 0;
    // Why a client could not connect, in words ("No such file or directory").
    std::string reason() const;
};

// Looks at the path with stat and a plain connect that is closed at once.
SocketProbe probeSocket(const std::string& path);

}  // namespace zvsr
