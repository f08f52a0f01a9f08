#include "common/socket_path.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zvsr {

namespace {

static_assert(kMaxSocketPathBytes + 1 == sizeof(sockaddr_un::sun_path), "a path and its zero fill sun_path");

constexpr const char* kSocketName = "zvsimradio.sock";

std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? std::string(value) : fallback;
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "0%03o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why `dir` is not a folder of `uid` that only it can write; empty if it is one. With
// `exactMode`, the folder's mode must be 0700 exactly; else only group and others must not
// write it.
std::string folderProblem(const std::string& dir, uid_t uid, bool exactMode) {
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0) return std::string("cannot be looked at: ") + std::strerror(errno);
    if (S_ISLNK(info.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(info.st_mode)) return "is not a folder";
    if (info.st_uid != uid) return "is owned by uid " + std::to_string(info.st_uid) + ", not " + std::to_string(uid);
    if (exactMode && (info.st_mode & 07777) != 0700) return "has mode " + octal(info.st_mode) + ", not 0700";
    if (!exactMode && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "has mode " + octal(info.st_mode) + ": the group or others may write it";
    }
    return "";
}

}  // namespace

DefaultSocket defaultSocket(FolderUse use) {
    DefaultSocket result;
    result.path = envOr("ZVSIMRADIO_SOCKET", "");
    if (!result.path.empty()) return result;
    const uid_t uid = geteuid();
    const std::string runtimeDir = envOr("XDG_RUNTIME_DIR", "");
    if (!runtimeDir.empty()) {
        const std::string problem = folderProblem(runtimeDir, uid, false);
        if (problem.empty()) {
            result.path = runtimeDir + "/" + kSocketName;
            return result;
        }
        result.note = "XDG_RUNTIME_DIR (" + runtimeDir + ") is not used: it " + problem;
    }
    const std::string folder = envOr("TMPDIR", "/tmp") + "/zvsimradio-" + std::to_string(uid);
    result.path = folder + "/" + kSocketName;
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0 && errno == ENOENT) {
        if (use == FolderUse::kCheck) return result;
        // Made by someone else in the meantime: the check below judges it.
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            result.error = "cannot make the socket folder " + folder + ": " + std::strerror(errno);
            return result;
        }
    }
    if (const std::string problem = folderProblem(folder, uid, true); !problem.empty()) {
        result.error = "the socket folder " + folder + " " + problem + "; it must be a folder of uid " +
                       std::to_string(uid) + " with mode 0700 (remove it, or name the socket with --socket or " +
                       "ZVSIMRADIO_SOCKET)";
    }
    return result;
}

std::string SocketProbe::reason() const {
    switch (state) {
        case SocketState::kListening: return "a service listens there";
        case SocketState::kNotSocket: return "not a socket";
        case SocketState::kRefused: return "no service listens there (" + std::string(std::strerror(error)) + ")";
        case SocketState::kDanglingLink:
        case SocketState::kTooLong: return whatIsThere();
        case SocketState::kMissing:
        case SocketState::kUnreachable: break;
    }
    return std::strerror(error != 0 ? error : EINVAL);
}

std::string SocketProbe::whatIsThere() const {
    std::string what;
    switch (state) {
        case SocketState::kMissing: return "nothing";
        case SocketState::kDanglingLink: return "a symbolic link to " + linkTarget + ", which does not exist";
        case SocketState::kTooLong:
            return "socket path too long (" + std::to_string(pathBytes) + " bytes, at most " +
                   std::to_string(kMaxSocketPathBytes) + ")";
        case SocketState::kNotSocket: what = "something that is not a socket"; break;
        case SocketState::kRefused: what = "a socket nobody listens on"; break;
        case SocketState::kListening: what = "a socket a service listens on"; break;
        case SocketState::kUnreachable: what = std::string("what cannot be reached: ") + std::strerror(error); break;
    }
    return isLink ? "a symbolic link to " + linkTarget + ", which leads to " + what : what;
}

SocketProbe probeSocket(const std::string& path) {
    SocketProbe probe;
    probe.pathBytes = path.size();
    // Too long for a socket address: neither program can use it, whatever is there.
    if (path.size() > kMaxSocketPathBytes) {
        probe.state = SocketState::kTooLong;
        return probe;
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        probe.error = errno;
        probe.state = probe.error == ENOENT ? SocketState::kMissing : SocketState::kUnreachable;
        return probe;
    }
    if (S_ISLNK(info.st_mode)) {
        probe.isLink = true;
        char target[4096];
        const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
        probe.linkTarget = length >= 0 ? std::string(target, static_cast<size_t>(length)) : "?";
        if (stat(path.c_str(), &info) != 0) {
            probe.error = errno;
            probe.state = probe.error == ENOENT ? SocketState::kDanglingLink : SocketState::kUnreachable;
            return probe;
        }
    }
    if (!S_ISSOCK(info.st_mode)) {
        probe.state = SocketState::kNotSocket;
        return probe;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        probe.error = errno;
        return probe;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        probe.state = SocketState::kListening;
    } else {
        probe.error = errno;
        probe.state = probe.error == ECONNREFUSED ? SocketState::kRefused : SocketState::kUnreachable;
    }
    close(fd);
    return probe;
}

}  // namespace zvsr
