// Where the example service listens and the example client connects: the rule of
// zvsimradio-service and zvsimradio-client, which the library does not export.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// $ZVSIMRADIO_SOCKET, else zvsimradio.sock in $XDG_RUNTIME_DIR if that is a folder of this
// user that no one else may write, else zvsimradio.sock in the folder zvsimradio-<uid> of
// $TMPDIR or /tmp (made if missing), which must be this user's with mode 0700: so no other
// user can put a socket where these programs look. Empty, with *error, when it is not so.
inline std::string socketPath(std::string* error) {
    auto env = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    // Whether `dir` is a folder (not a link) of this user with mode 0700, or with `exact`
    // false, a mode that lets neither group nor others write.
    auto ownFolder = [](const std::string& dir, bool exact) {
        struct stat info {};
        if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
            return false;
        }
        return exact ? (info.st_mode & 07777) == 0700 : (info.st_mode & 022) == 0;
    };
    if (std::string path = env("ZVSIMRADIO_SOCKET"); !path.empty()) return path;
    if (std::string dir = env("XDG_RUNTIME_DIR"); !dir.empty() && ownFolder(dir, false)) {
        return dir + "/zvsimradio.sock";
    }
    std::string dir = env("TMPDIR");
    dir = (dir.empty() ? "/tmp" : dir) + "/zvsimradio-" + std::to_string(geteuid());
    mkdir(dir.c_str(), 0700);  // fails if something is there already: judged below
    if (!ownFolder(dir, true)) {
        *error = dir + " must be a folder of uid " + std::to_string(geteuid()) + " with mode 0700";
        return "";
    }
    return dir + "/zvsimradio.sock";
}
