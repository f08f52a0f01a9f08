#include "common/socket_path.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zvsr {

namespace {

std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? std::string(value) : fallback;
}

}  // namespace

std::string defaultSocketPath() {
    const std::string fromEnv = envOr("ZVSIMRADIO_SOCKET", "");
    if (!fromEnv.empty()) return fromEnv;
    const std::string runtimeDir = envOr("XDG_RUNTIME_DIR", "");
    if (!runtimeDir.empty()) return runtimeDir + "/zvsimradio.sock";
    return envOr("TMPDIR", "/tmp") + "/zvsimradio-" + std::to_string(getuid()) + ".sock";
}

std::string SocketProbe::reason() const {
    switch (state) {
        case SocketState::kListening: return "a service listens there";
        case SocketState::kNotSocket: return "not a socket";
        case SocketState::kRefused: return "no service listens there (" + std::string(std::strerror(error)) + ")";
        case SocketState::kMissing:
        case SocketState::kUnreachable: break;
    }
    return std::strerror(error != 0 ? error : EINVAL);
}

SocketProbe probeSocket(const std::string& path) {
    SocketProbe probe;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        probe.error = errno;
        probe.state = probe.error == ENOENT ? SocketState::kMissing : SocketState::kUnreachable;
        return probe;
    }
    if (!S_ISSOCK(info.st_mode)) {
        probe.state = SocketState::kNotSocket;
        return probe;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        probe.error = ENAMETOOLONG;
        return probe;
    }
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
