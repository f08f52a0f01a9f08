// Where the service listens, and what stands at a socket path when a connection fails.
//
// The default socket lies in a folder that only its user can write, so that no other local
// user can put a socket of theirs, or a link, where this user's programs look.
#pragma once

#include <cstddef>
#include <string>

namespace zvsr {

// The longest path a Unix socket address holds, in bytes (its terminating zero excluded).
inline constexpr size_t kMaxSocketPathBytes = 107;

enum class FolderUse {
    kCheck,   // a missing private folder is left missing (nothing can listen in it yet)
    kCreate,  // a missing private folder is made, with mode 0700
};

struct DefaultSocket {
    // Where the socket is, or would be.
    std::string path;
    // Why its folder must not be used ("the socket folder /tmp/zvsimradio-1000 has mode
    // 0755; ..."); empty when it may.
    std::string error;
    // A variable that was passed over, and why; empty if none was.
    std::string note;
};

// $ZVSIMRADIO_SOCKET if set and not empty. Else zvsimradio.sock in $XDG_RUNTIME_DIR, if that
// is a folder (not a link) of this user that neither group nor others may write. Else
// zvsimradio.sock in the folder zvsimradio-<uid> of $TMPDIR (or /tmp), which must be a folder
// (not a link) of this user with mode 0700 exactly; anything else there is an error, never
// used or changed. <uid> and "this user" are the effective uid.
DefaultSocket defaultSocket(FolderUse use);

enum class SocketState {
    kMissing,       // nothing at the path
    kDanglingLink,  // a symbolic link to nothing
    kNotSocket,     // something that is not a socket
    kRefused,       // a socket file that nobody listens on (left behind by a crash)
    kListening,     // a socket somebody accepts connections on
    kTooLong,       // longer than kMaxSocketPathBytes
    kUnreachable,   // anything else (no permission, ...)
};

struct SocketProbe {
    SocketState state = SocketState::kUnreachable;
    // The errno behind the state; 0 for kListening, kNotSocket and kTooLong.
    int error = 0;
    // The path's length in bytes.
    size_t pathBytes = 0;
    // The path is a symbolic link (to linkTarget); the state is what the link leads to.
    bool isLink = false;
    std::string linkTarget;
    // Why a client could not connect, in words ("No such file or directory").
    std::string reason() const;
    // What stands at the path, in words ("a symbolic link to /x, which does not exist").
    std::string whatIsThere() const;
};

// Looks at the path with lstat, stat and a plain connect that is closed at once.
SocketProbe probeSocket(const std::string& path);

}  // namespace zvsr
