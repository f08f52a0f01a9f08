#include "session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "limits.h"
#include "parcel.h"
#include "thread_pool.h"

namespace binder_host {

namespace {

std::atomic<size_t> gMaxFrameBytes{kDefaultMaxFrameBytes};

// Object offsets of the frame being sent by this thread, kept to avoid an allocation per call.
thread_local std::vector<uint32_t> tOffsets __attribute__((tls_model("initial-exec")));

// How long start() waits for the peer's hello.
constexpr int kHelloTimeoutMs = 10000;
// The read buffer a session starts with; it grows up to the frame limit for larger frames.
constexpr size_t kReadBufferBytes = size_t{64} << 10;
// File descriptors received and not yet claimed by a dump or a connection offer; more is a
// protocol error.
constexpr size_t kMaxReceivedFds = 16;
// Connections a session opens for its own two-way calls; calls beyond share the primary.
constexpr uint32_t kMaxBorrowedConnections = 32;
// Connections a peer may open towards us.
constexpr uint32_t kMaxAcceptedConnections = 64;
// Oneway calls waiting behind a running one, in frames of the largest size, per session;
// beyond it the reader waits and the peer's sends block.
constexpr size_t kMaxQueuedOnewayFrames = 16;

uint64_t nowMicros() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void traceLine(const char* direction, uint64_t session, uint32_t handle, uint32_t code,
               uint32_t flags, size_t requestBytes, size_t replyBytes, binder_status_t status,
               uint64_t micros) {
    std::fprintf(stderr,
                 "binder_host: %s session=%llu handle=%u code=%u flags=0x%x request=%zu "
                 "reply=%zu status=%d time_us=%llu\n",
                 direction, static_cast<unsigned long long>(session), handle, code, flags,
                 requestBytes, replyBytes, status, static_cast<unsigned long long>(micros));
}

// Reads exactly `count` bytes before `deadline` (steady clock, ms), for the handshake.
binder_status_t readExactly(int fd, uint8_t* bytes, size_t count, uint64_t deadlineMs) {
    size_t done = 0;
    while (done < count) {
        uint64_t now = nowMicros() / 1000;
        if (now >= deadlineMs) return STATUS_TIMED_OUT;
        pollfd pfd{fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(deadlineMs - now));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return STATUS_DEAD_OBJECT;
        if (ready == 0) return STATUS_TIMED_OUT;
        ssize_t got = recv(fd, bytes + done, count - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return STATUS_DEAD_OBJECT;
        done += static_cast<size_t>(got);
    }
    return STATUS_OK;
}

}  // namespace

bool traceEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("BINDER_HOST_TRACE");
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return enabled;
}

size_t maxFrameBytes() { return gMaxFrameBytes.load(std::memory_order_relaxed); }

void setMaxFrameBytes(size_t bytes) {
    gMaxFrameBytes.store(std::clamp(bytes, kMinMaxFrameBytes, kMaxMaxFrameBytes),
                         std::memory_order_relaxed);
}

// ---- Work -------------------------------------------------------------------------------------

Work& Work::operator=(Work&& other) noexcept {
    if (this != &other) {
        this->~Work();
        type = other.type;
        transactionId = other.transactionId;
        code = other.code;
        flags = other.flags;
        handle = other.handle;
        target = other.target;
        request = other.request;
        fd = other.fd;
        connection = other.connection;
        refusal = other.refusal;
        other.target = nullptr;
        other.request = nullptr;
        other.fd = -1;
    }
    return *this;
}

Work::~Work() {
    if (request != nullptr) deleteParcel(request);
    if (fd >= 0) ::close(fd);
    if (target != nullptr) AIBinder_decStrong(target);
    request = nullptr;
    fd = -1;
    target = nullptr;
}

// ---- DeathLink --------------------------------------------------------------------------------

void DeathLink::fire() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::kArmed) return;
        state_ = State::kFiring;
        firingThread_ = std::this_thread::get_id();
    }
    onDied_(cookie_);
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::kDone;
    cv_.notify_all();
}

void DeathLink::cancel() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A callback that withdraws its own link must not wait for itself.
    cv_.wait(lock, [this] {
        return state_ != State::kFiring || firingThread_ == std::this_thread::get_id();
    });
    if (state_ == State::kArmed) state_ = State::kCancelled;
}

// ---- Session ----------------------------------------------------------------------------------

struct Connection::Pending {
    uint32_t transactionId = 0;
    uint64_t sequence = 0;  // order of registration in the session
    std::condition_variable cv;
    bool done = false;
    bool waiting = false;  // blocked on cv, and so free to take over reading
    binder_status_t status = STATUS_OK;
    AParcel* reply = nullptr;
    std::vector<Work> nested;  // requests of the peer nested in this call, for this thread
};

std::atomic<uint64_t> Session::nextId_{1};

Connection::~Connection() {
    for (int fd : receivedFds_) ::close(fd);
    if (!closed_) ::close(fd_);
}

namespace {

std::unique_ptr<Connection> makeConnection(std::atomic<uint64_t>& ids, int fd, bool borrowed) {
    return std::make_unique<Connection>(ids.fetch_add(1), fd, borrowed);
}

}  // namespace

Session::Session(int fd, Peer peer) : id_(nextId_.fetch_add(1)), peer_(peer) {
    // Allocations first: once the connection exists it owns `fd`, and nothing throws after.
    connections_.reserve(4);
    std::unique_ptr<Connection> primary = makeConnection(nextId_, fd, false);
    primary_ = primary.get();
    connections_.push_back(std::move(primary));
}

Session::~Session() {
    for (auto& entry : exports_) AIBinder_decStrong(entry.second.binder);
}

binder_status_t Session::start(int fd, AIBinder* root, AIBinder** remoteRoot,
                               std::shared_ptr<Session>* out, bool readPeerHelloFirst) {
    int type = 0;
    socklen_t typeLength = sizeof(type);
    ucred credentials{};
    socklen_t credentialsLength = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM ||
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsLength) != 0) {
        ::close(fd);
        return STATUS_BAD_VALUE;
    }
    std::shared_ptr<Session> session;
    try {
        session.reset(new Session(fd, Peer{credentials.uid, credentials.pid}));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return STATUS_NO_MEMORY;
    }

    AIBinder* peerRoot = nullptr;
    auto sendHello = [&]() -> binder_status_t {
        // Our hello: protocol version, our frame limit, our root.
        FrameHeader hello{};
        hello.type = static_cast<uint32_t>(MessageType::kHello);
        hello.code = kProtocolVersion;
        hello.flags = static_cast<uint32_t>(maxFrameBytes());
        FlatBinder flat{kBinderNull, 0};
        std::vector<uint32_t> offsets;
        if (root != nullptr) {
            if (root->isRemote()) return STATUS_INVALID_OPERATION;
            std::lock_guard<std::mutex> lock(session->mutex_);
            flat = FlatBinder{kBinderSenderObject, session->exportBinder(root)};
            offsets.push_back(0);
        }
        if (session->sendFrame(*session->primary_, hello, reinterpret_cast<const uint8_t*>(&flat),
                               sizeof(flat), &offsets, -1) != STATUS_OK) {
            return STATUS_DEAD_OBJECT;
        }
        return STATUS_OK;
    };
    auto readHello = [&]() -> binder_status_t {
        if (remoteRoot != nullptr) {
            // The peer's hello is read here, before any other thread can read the socket.
            uint64_t deadline = nowMicros() / 1000 + kHelloTimeoutMs;
            std::vector<uint8_t> bytes(kFrameHeaderBytes);
            binder_status_t status = readExactly(fd, bytes.data(), bytes.size(), deadline);
            if (status != STATUS_OK) return status;
            FrameHeader header{};
            if (decodeFrameHeader(bytes.data(), bytes.size(), maxFrameBytes(), &header) != FrameError::kOk) {
                return STATUS_BAD_VALUE;
            }
            if (header.type == static_cast<uint32_t>(MessageType::kRefused)) return STATUS_PERMISSION_DENIED;
            if (header.type != static_cast<uint32_t>(MessageType::kHello)) return STATUS_BAD_VALUE;
            bytes.resize(header.frameBytes);
            status = readExactly(fd, bytes.data() + kFrameHeaderBytes, bytes.size() - kFrameHeaderBytes,
                                 deadline);
            if (status != STATUS_OK) return status;
            DecodedFrame frame{};
            if (decodeFrame(bytes.data(), bytes.size(), maxFrameBytes(), &frame) != FrameError::kOk) {
                return STATUS_BAD_VALUE;
            }
            std::lock_guard<std::mutex> lock(session->mutex_);
            const char* why = session->processHello(frame);
            if (why != nullptr) return STATUS_BAD_VALUE;
            peerRoot = session->peerRoot_;
            session->peerRoot_ = nullptr;
        }
        return STATUS_OK;
    };
    // A connecting client reads first: a refused client has then sent nothing, and the refusal
    // frame is not lost to a reset. Both ends of an adopted socket send first, which cannot
    // deadlock.
    binder_status_t status = STATUS_OK;
    if (readPeerHelloFirst) {
        status = readHello();
        if (status == STATUS_OK) status = sendHello();
    } else {
        status = sendHello();
        if (status == STATUS_OK) status = readHello();
    }
    if (status != STATUS_OK) {
        AIBinder_decStrong(peerRoot);
        return status;
    }
    if (remoteRoot != nullptr) *remoteRoot = peerRoot;

    {
        std::lock_guard<std::mutex> lock(session->mutex_);
        session->primary_->armed_ = true;
        ThreadPool::instance().addConnection(session, session->primary_);
    }
    if (out != nullptr) *out = session;
    return STATUS_OK;
}

const char* Session::processHello(const DecodedFrame& frame) {
    if (frame.header.code != kProtocolVersion) return "unsupported protocol version";
    if (frame.header.flags < kFrameHeaderBytes) return "peer frame limit below a header";
    peerMaxFrame_.store(frame.header.flags, std::memory_order_relaxed);
    helloSeen_ = true;
    if (frame.header.objectCount == 1) {
        FlatBinder flat = frame.object(0);
        if (flat.kind != kBinderSenderObject) return "hello root is not the peer's own";
        auto* root = new (std::nothrow) RemoteBinder(shared_from_this(), flat.handle);
        if (root == nullptr) return "out of memory";
        root->received_ = 1;
        imports_[flat.handle] = root;
        peerRoot_ = root;
    }
    return nullptr;
}

size_t Session::sendLimit() const {
    size_t own = maxFrameBytes();
    size_t peer = peerMaxFrame_.load(std::memory_order_relaxed);
    return peer == 0 ? own : std::min(own, peer);
}

uint32_t Session::nextTransactionId() {
    uint32_t id;
    do {
        id = transactionIds_.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (id == 0);
    return id;
}

binder_status_t Session::sendFrame(Connection& connection, FrameHeader header, const uint8_t* data,
                                   size_t dataBytes, const std::vector<uint32_t>* offsets, int fd) {
    size_t objectCount = offsets != nullptr ? offsets->size() : 0;
    header.dataBytes = static_cast<uint32_t>(dataBytes);
    header.objectCount = static_cast<uint32_t>(objectCount);
    header.frameBytes = static_cast<uint32_t>(kFrameHeaderBytes + dataBytes + 4 * objectCount);
    header.reserved = 0;

    iovec iov[3];
    int count = 0;
    iov[count++] = {&header, kFrameHeaderBytes};
    if (dataBytes > 0) iov[count++] = {const_cast<uint8_t*>(data), dataBytes};
    if (objectCount > 0) {
        iov[count++] = {const_cast<uint32_t*>(offsets->data()), 4 * objectCount};
    }
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<size_t>(count);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        std::memset(control, 0, sizeof(control));
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    }

    std::lock_guard<std::mutex> lock(connection.sendMutex_);
    size_t remaining = header.frameBytes;
    iovec* next = iov;
    while (remaining > 0) {
        ssize_t sent = sendmsg(connection.fd_, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return STATUS_DEAD_OBJECT;
        }
        remaining -= static_cast<size_t>(sent);
        // A partial send (a large frame, a signal): go on after what went out.
        size_t skip = static_cast<size_t>(sent);
        while (remaining > 0 && skip >= next->iov_len) {
            skip -= next->iov_len;
            ++next;
            --message.msg_iovlen;
        }
        if (remaining > 0) {
            next->iov_base = static_cast<uint8_t*>(next->iov_base) + skip;
            next->iov_len -= skip;
            message.msg_iov = next;
        }
        message.msg_control = nullptr;
        message.msg_controllen = 0;
    }
    return STATUS_OK;
}

uint32_t Session::exportBinder(AIBinder* binder) {
    auto found = exportHandles_.find(binder);
    if (found != exportHandles_.end()) {
        ++exports_[found->second].sent;
        return found->second;
    }
    uint32_t handle = nextHandle_++;
    while (handle == 0 || exports_.count(handle) != 0) handle = nextHandle_++;
    binder->incStrong();
    exports_[handle] = Export{binder, 1, 0};
    exportHandles_[binder] = handle;
    return handle;
}

binder_status_t Session::flattenObjects(AParcel* parcel, std::vector<uint32_t>* offsets) {
    offsets->clear();
    const std::vector<ParcelObject>& objects = parcel->objects();
    if (objects.empty()) return STATUS_OK;
    for (const ParcelObject& object : objects) {
        // A remote binder travels only on its own session.
        if (object.binder->isRemote() &&
            static_cast<RemoteBinder*>(object.binder)->sessionPtr() != this) {
            return STATUS_INVALID_OPERATION;
        }
    }
    try {
        offsets->reserve(objects.size());
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead()) return STATUS_DEAD_OBJECT;
    for (const ParcelObject& object : objects) {
        FlatBinder flat;
        if (object.binder->isRemote()) {
            flat = FlatBinder{kBinderReceiverObject, static_cast<RemoteBinder*>(object.binder)->handle()};
        } else {
            flat = FlatBinder{kBinderSenderObject, exportBinder(object.binder)};
        }
        std::memcpy(parcel->mutableData() + object.offset, &flat, sizeof(flat));
        offsets->push_back(object.offset);
    }
    return STATUS_OK;
}

binder_status_t Session::unflatten(const DecodedFrame& frame, AParcel* parcel) {
    if (parcel->assign(frame.data, frame.header.dataBytes) != STATUS_OK) return STATUS_NO_MEMORY;
    for (size_t i = 0; i < frame.header.objectCount; ++i) {
        uint32_t offset = frame.objectOffset(i);
        FlatBinder flat = frame.object(i);
        AIBinder* binder = nullptr;
        if (flat.kind == kBinderSenderObject) {
            auto found = imports_.find(flat.handle);
            RemoteBinder* remote = nullptr;
            if (found != imports_.end() && found->second->tryIncStrong()) {
                remote = found->second;
            } else {
                // None yet, or the one there is going away (it still reports its own count).
                remote = new (std::nothrow) RemoteBinder(shared_from_this(), flat.handle);
                if (remote == nullptr) return STATUS_NO_MEMORY;
                imports_[flat.handle] = remote;
            }
            ++remote->received_;
            binder = remote;
        } else {
            auto found = exports_.find(flat.handle);
            // A handle of ours that the peer was never given.
            if (found == exports_.end()) return STATUS_BAD_VALUE;
            binder = found->second.binder;
            binder->incStrong();
        }
        FlatBinder local{kBinderInProcess, 0};
        std::memcpy(parcel->mutableData() + offset, &local, sizeof(local));
        parcel->adoptObject(offset, binder);
    }
    return STATUS_OK;
}

Connection* Session::connectionForCall(bool* borrowed) {
    *borrowed = false;
    // Made while running a request of this peer: back on the connection it came on, where the
    // peer's thread that waits for that request reads.
    if (const CallScope* scope = CallScope::currentFor(this)) {
        if (scope->connection() != nullptr) return scope->connection();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idleBorrowed_.empty()) {
            Connection* connection = idleBorrowed_.back();
            idleBorrowed_.pop_back();
            *borrowed = true;
            return connection;
        }
        if (borrowedCount_ >= kMaxBorrowedConnections) return primary_;
        ++borrowedCount_;
    }
    Connection* opened = nullptr;
    if (openConnection(&opened) != STATUS_OK) {
        std::lock_guard<std::mutex> lock(mutex_);
        --borrowedCount_;
        return primary_;
    }
    *borrowed = true;
    return opened;
}

void Session::giveBack(Connection* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection->retired_) {
        --borrowedCount_;  // room for a new one
        return;
    }
    idleBorrowed_.push_back(connection);
}

void Session::retire(Connection& connection) {
    std::vector<Work> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connection.retired_) return;
        connection.retired_ = true;
        ::shutdown(connection.fd_, SHUT_RDWR);
        for (Pending* pending : connection.pendings_) {
            pending->done = true;
            pending->status = STATUS_DEAD_OBJECT;
            for (Work& work : pending->nested) dropped.push_back(std::move(work));
            pending->nested.clear();
            pending->cv.notify_all();
        }
        connection.pendings_.clear();
    }
    if (!connection.borrowed_) ThreadPool::instance().removeConnection(connection);
}

binder_status_t Session::openConnection(Connection** opened) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return STATUS_NO_MEMORY;
    std::unique_ptr<Connection> connection;
    try {
        connection = makeConnection(nextId_, fds[0], true);
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.reserve(connections_.size() + 1);
    } catch (const std::bad_alloc&) {
        if (connection == nullptr) ::close(fds[0]);
        ::close(fds[1]);
        return STATUS_NO_MEMORY;
    }
    FrameHeader offer{};
    offer.type = static_cast<uint32_t>(MessageType::kOpenConnection);
    binder_status_t status = sendFrame(*primary_, offer, nullptr, 0, nullptr, fds[1]);
    ::close(fds[1]);
    if (status != STATUS_OK) return status;
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead()) {
        // fail() has shut down the connections it knew; this one goes the same way.
        ::shutdown(connection->fd_, SHUT_RDWR);
    }
    *opened = connection.get();
    connections_.push_back(std::move(connection));
    return STATUS_OK;
}

const char* Session::acceptConnection(Connection& from) {
    if (&from != primary_) return "connection offered outside the primary";
    if (from.receivedFds_.empty()) return "connection offer without a socket";
    int fd = from.receivedFds_.front();
    from.receivedFds_.erase(from.receivedFds_.begin());
    if (dead()) {
        ::close(fd);
        return nullptr;
    }
    if (acceptedCount_ >= kMaxAcceptedConnections) {
        ::close(fd);
        return "too many connections";
    }
    int type = 0;
    socklen_t typeLength = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
        ::close(fd);
        return "connection offer is not a stream socket";
    }
    std::unique_ptr<Connection> connection;
    try {
        connection = makeConnection(nextId_, fd, false);
        connections_.reserve(connections_.size() + 1);
    } catch (const std::bad_alloc&) {
        if (connection == nullptr) ::close(fd);
        return "out of memory";
    }
    ++acceptedCount_;
    Connection* accepted = connection.get();
    connections_.push_back(std::move(connection));
    // The peer's calling thread owns the other end and sends one call at a time: a thread of
    // our own waits on this end in a plain receive, the cheapest wake-up there is.
    try {
        accepted->dedicated_ = true;
        std::thread([self = shared_from_this(), accepted] { self->serveDedicated(accepted); }).detach();
    } catch (const std::system_error&) {
        accepted->dedicated_ = false;
        accepted->armed_ = true;
        ThreadPool::instance().addConnection(shared_from_this(), accepted);
    }
    return nullptr;
}

void Session::serveDedicated(Connection* connection) {
    ThreadPool& pool = ThreadPool::instance();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!dead() && !connection->retired_ && !connection->reading_) {
        connection->reading_ = true;
        Work work;
        if (readFrames(*connection, lock, nullptr, &work) != Next::kRun) continue;
        lock.unlock();
        pool.beginExecution();
        execute(std::move(work));
        pool.releaseExecution();
        lock.lock();
    }
}

binder_status_t Session::call(FrameHeader header, AParcel* request, Pending& pending, int fd) {
    size_t dataBytes = request != nullptr ? request->size() : 0;
    size_t objectCount = request != nullptr ? request->objects().size() : 0;
    if (kFrameHeaderBytes + dataBytes + 4 * objectCount > sendLimit()) {
        deleteParcel(request);
        return STATUS_FAILED_TRANSACTION;
    }
    std::vector<uint32_t>& offsets = tOffsets;
    if (request != nullptr) {
        binder_status_t status = flattenObjects(request, &offsets);
        if (status != STATUS_OK) {
            deleteParcel(request);
            return status;
        }
    } else {
        offsets.clear();
    }
    bool wantsReply = header.transactionId != 0;
    bool borrowed = false;
    Connection* connection = primary_;
    if (wantsReply) {
        connection = connectionForCall(&borrowed);
        const CallScope* scope = CallScope::currentFor(this);
        header.parentId = scope != nullptr ? scope->transactionId() : 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (dead()) {
            if (borrowed) idleBorrowed_.push_back(connection);
            deleteParcel(request);
            return STATUS_DEAD_OBJECT;
        }
        if (connection->retired_) {
            if (borrowed) --borrowedCount_;
            deleteParcel(request);
            return STATUS_DEAD_OBJECT;
        }
        pending.transactionId = header.transactionId;
        pending.sequence = ++lastPendingSequence_;
        connection->pendings_.push_back(&pending);
    }
    binder_status_t status = sendFrame(*connection, header,
                                       request != nullptr ? request->data() : nullptr, dataBytes,
                                       &offsets, fd);
    if (status != STATUS_OK) {
        // Both complete and forget every pending call of the connection, this one included.
        if (connection == primary_) {
            fail(nullptr);
        } else {
            retire(*connection);
        }
        status = STATUS_DEAD_OBJECT;
    } else if (wantsReply) {
        // The request keeps the peer's binders in it referenced until the peer has answered:
        // their release cannot overtake the request on another connection.
        status = waitForReply(*connection, pending);
    }
    deleteParcel(request);
    if (borrowed) giveBack(connection);
    return status;
}

binder_status_t Session::waitForReply(Connection& connection, Pending& pending) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!pending.done) {
        if (!pending.nested.empty()) {
            Work work = std::move(pending.nested.front());
            pending.nested.erase(pending.nested.begin());
            lock.unlock();
            execute(std::move(work));
            lock.lock();
            continue;
        }
        if (!connection.reading_) {
            connection.reading_ = true;
            if (connection.armed_) {
                connection.armed_ = false;
                ThreadPool::instance().disarm(connection);
            }
            Work work;
            if (readFrames(connection, lock, &pending, &work) == Next::kRun) {
                lock.unlock();
                execute(std::move(work));
                lock.lock();
            }
            continue;
        }
        pending.waiting = true;
        pending.cv.wait(lock);
        pending.waiting = false;
    }
    if (!pending.nested.empty()) {
        // Only a misbehaving peer nests a request in a call it has already answered.
        for (Work& work : pending.nested) ThreadPool::instance().submit(shared_from_this(), std::move(work));
        pending.nested.clear();
    }
    return pending.status;
}

binder_status_t Session::transact(RemoteBinder* target, transaction_code_t code, AParcel* request,
                                  AParcel** reply, binder_flags_t flags) {
    if (dead()) {
        deleteParcel(request);
        return STATUS_DEAD_OBJECT;
    }
    bool oneway = (flags & FLAG_ONEWAY) != 0;
    bool trace = traceEnabled();
    uint64_t start = trace ? nowMicros() : 0;
    size_t requestBytes = request->size();

    FrameHeader header{};
    header.type = static_cast<uint32_t>(MessageType::kTransaction);
    header.handle = target->handle();
    header.code = code;
    header.flags = flags;
    if (!oneway) header.transactionId = nextTransactionId();
    Pending pending;
    binder_status_t status = call(header, request, pending, -1);
    size_t replyBytes = 0;
    if (pending.reply != nullptr) {
        replyBytes = pending.reply->size();
        *reply = pending.reply;
        pending.reply = nullptr;
    }
    if (trace) {
        traceLine("out", id_, header.handle, code, flags, requestBytes, replyBytes, status,
                  nowMicros() - start);
    }
    return status;
}

binder_status_t Session::queryDescriptor(uint32_t handle, std::string* descriptor) {
    if (dead()) return STATUS_DEAD_OBJECT;
    FrameHeader header{};
    header.type = static_cast<uint32_t>(MessageType::kGetDescriptor);
    header.handle = handle;
    header.transactionId = nextTransactionId();
    Pending pending;
    binder_status_t status = call(header, nullptr, pending, -1);
    if (status == STATUS_OK) {
        const char* bytes = nullptr;
        int32_t length = 0;
        status = pending.reply == nullptr ? STATUS_BAD_VALUE
                                          : pending.reply->readStringView(&bytes, &length);
        if (status == STATUS_OK) descriptor->assign(bytes, static_cast<size_t>(length));
    }
    deleteParcel(pending.reply);
    return status;
}

binder_status_t Session::dump(uint32_t handle, int fd, const char** args, uint32_t numArgs) {
    if (dead()) return STATUS_DEAD_OBJECT;
    if (numArgs > kMaxDumpArgs) return STATUS_BAD_VALUE;
    AParcel* request = newParcel();
    if (request == nullptr) return STATUS_NO_MEMORY;
    for (uint32_t i = 0; i < numArgs; ++i) {
        size_t length = std::strlen(args[i]);
        binder_status_t status = length > INT32_MAX ? STATUS_BAD_VALUE
                                                    : request->writeString(args[i], static_cast<int32_t>(length));
        if (status != STATUS_OK) {
            deleteParcel(request);
            return status;
        }
    }
    FrameHeader header{};
    header.type = static_cast<uint32_t>(MessageType::kDump);
    header.handle = handle;
    header.code = numArgs;
    header.transactionId = nextTransactionId();
    Pending pending;
    binder_status_t status = call(header, request, pending, fd);
    deleteParcel(pending.reply);
    return status;
}

void Session::sendReply(Connection& connection, uint32_t transactionId, binder_status_t status,
                        AParcel* reply) {
    FrameHeader header{};
    header.type = static_cast<uint32_t>(MessageType::kReply);
    header.transactionId = transactionId;
    std::vector<uint32_t>& offsets = tOffsets;
    offsets.clear();
    if (reply != nullptr) {
        size_t bytes = kFrameHeaderBytes + reply->size() + 4 * reply->objects().size();
        binder_status_t flattened = bytes > sendLimit() ? STATUS_FAILED_TRANSACTION
                                                        : flattenObjects(reply, &offsets);
        if (flattened != STATUS_OK) {
            // The caller learns why its reply could not come; the reply itself is dropped.
            status = flattened;
            reply = nullptr;
            offsets.clear();
        }
    }
    header.code = static_cast<uint32_t>(status);
    if (sendFrame(connection, header, reply != nullptr ? reply->data() : nullptr,
                  reply != nullptr ? reply->size() : 0, &offsets, -1) != STATUS_OK) {
        if (&connection == primary_) {
            fail(nullptr);
        } else {
            retire(connection);
        }
    }
}

void Session::sendRelease(uint32_t handle, uint64_t count) {
    while (count > 0) {
        FrameHeader header{};
        header.type = static_cast<uint32_t>(MessageType::kRelease);
        header.handle = handle;
        header.code = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
        count -= header.code;
        if (sendFrame(*primary_, header, nullptr, 0, nullptr, -1) != STATUS_OK) return;
    }
}

void Session::dropImport(RemoteBinder* binder) {
    if (abandoned_.load()) return;
    uint64_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = imports_.find(binder->handle());
        if (found != imports_.end() && found->second == binder) imports_.erase(found);
        count = binder->received_;
        if (dead()) count = 0;
    }
    // The release goes out before the session may close for being idle.
    if (count > 0) sendRelease(binder->handle(), count);
    std::lock_guard<std::mutex> lock(mutex_);
    closeIfIdle();
}

void Session::closeIfIdle() {
    // With nothing exported and nothing imported no frame can address either side any more.
    bool calling = std::any_of(connections_.begin(), connections_.end(),
                               [](const std::unique_ptr<Connection>& c) { return !c->pendings_.empty(); });
    if (helloSeen_ && exports_.empty() && imports_.empty() && !calling && !dead() && !closingIdle_) {
        closingIdle_ = true;
        shutdownAll();
    }
}

void Session::shutdownAll() {
    for (const std::unique_ptr<Connection>& connection : connections_) {
        ::shutdown(connection->fd_, SHUT_RDWR);
    }
}

binder_status_t Session::addDeathLink(const std::shared_ptr<DeathLink>& link) {
    if (dead()) return STATUS_DEAD_OBJECT;
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead()) return STATUS_DEAD_OBJECT;
    try {
        links_.push_back(link);
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    return STATUS_OK;
}

void Session::removeDeathLink(const DeathLink* link) {
    if (abandoned_.load()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    links_.erase(std::remove_if(links_.begin(), links_.end(),
                                [link](const std::shared_ptr<DeathLink>& held) { return held.get() == link; }),
                 links_.end());
}

void Session::close() {
    if (abandoned_.load()) return;
    fail(nullptr);
}

void Session::abandonInChild() {
    abandoned_.store(true);
    dead_.store(true);
    // The vector is read without its lock: this runs alone in a freshly forked child.
    for (const std::unique_ptr<Connection>& connection : connections_) {
        if (!connection->closed_) ::close(connection->fd_);
        connection->closed_ = true;
    }
}

void Session::fail(const char* why) {
    if (abandoned_.load()) return;
    std::shared_ptr<Session> self = shared_from_this();
    std::vector<AIBinder*> released;
    std::vector<Work> dropped;
    std::vector<std::shared_ptr<DeathLink>> links;
    AIBinder* root = nullptr;
    std::vector<Connection*> watched;
    bool quiet;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (dead()) return;
        dead_.store(true, std::memory_order_release);
        quiet = closingIdle_;
        // Readers blocked in a receive wake up to an end of stream.
        shutdownAll();
        for (const std::unique_ptr<Connection>& connection : connections_) {
            for (Pending* pending : connection->pendings_) {
                pending->done = true;
                pending->status = STATUS_DEAD_OBJECT;
                for (Work& work : pending->nested) dropped.push_back(std::move(work));
                pending->nested.clear();
                pending->cv.notify_all();
            }
            connection->pendings_.clear();
            if (!connection->borrowed_) watched.push_back(connection.get());
        }
        onewaySpace_.notify_all();  // a reader held back by a full oneway queue
        // The peer's references go with it.
        for (auto& entry : exports_) released.push_back(entry.second.binder);
        exports_.clear();
        exportHandles_.clear();
        if (!quiet) links.swap(links_);
        links_.clear();
        root = peerRoot_;
        peerRoot_ = nullptr;
        // Queued oneway calls stay queued: the thread running their object goes on with them.
    }
    for (Connection* connection : watched) ThreadPool::instance().removeConnection(*connection);
    if (why != nullptr && !quiet) {
        std::fprintf(stderr, "binder_host: session %llu closed: %s\n",
                     static_cast<unsigned long long>(id_), why);
    } else if (traceEnabled()) {
        std::fprintf(stderr, "binder_host: session %llu ended\n", static_cast<unsigned long long>(id_));
    }
    dropped.clear();
    for (AIBinder* binder : released) AIBinder_decStrong(binder);
    AIBinder_decStrong(root);
    for (std::shared_ptr<DeathLink>& link : links) {
        ThreadPool::instance().post([link] { link->fire(); });
    }
}

// ---- Reading ----------------------------------------------------------------------------------

const char* Session::receiveFrame(Connection& connection, DecodedFrame* frame, bool* quiet) {
    std::vector<uint8_t>& buffer = connection.readBuffer_;
    size_t& start = connection.readStart_;
    size_t& end = connection.readEnd_;
    std::vector<int>& fds = connection.receivedFds_;
    *quiet = false;
    if (buffer.empty()) {
        try {
            buffer.resize(kReadBufferBytes);
        } catch (const std::bad_alloc&) {
            return "out of memory";
        }
    }
    while (true) {
        size_t available = end - start;
        FrameError error = decodeFrame(buffer.data() + start, available, maxFrameBytes(), frame);
        if (error == FrameError::kOk) return nullptr;
        if (error != FrameError::kNeedMore) return frameErrorName(error);
        size_t needed = kFrameHeaderBytes;
        FrameHeader header{};
        if (decodeFrameHeader(buffer.data() + start, available, maxFrameBytes(), &header) ==
            FrameError::kOk) {
            needed = header.frameBytes;
        }
        if (start == end) {
            start = end = 0;
        } else if (buffer.size() - start < needed) {
            std::memmove(buffer.data(), buffer.data() + start, available);
            start = 0;
            end = available;
        }
        if (buffer.size() < needed) {
            // needed is at most the frame limit: the header was checked against it.
            try {
                buffer.resize(needed);
            } catch (const std::bad_alloc&) {
                return "out of memory";
            }
        }
        iovec iov{buffer.data() + end, buffer.size() - end};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxReceivedFds)];
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        ssize_t got = recvmsg(connection.fd_, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *quiet = true;
            return got == 0 ? "end of stream" : "receive failed";
        }
        const char* fdError = nullptr;
        for (cmsghdr* cmsg = CMSG_FIRSTHDR(&message); cmsg != nullptr; cmsg = CMSG_NXTHDR(&message, cmsg)) {
            if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
            size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int received;
                std::memcpy(&received, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
                if (fds.size() >= kMaxReceivedFds) {
                    ::close(received);
                    fdError = "too many file descriptors";
                } else {
                    fds.push_back(received);
                }
            }
        }
        if ((message.msg_flags & MSG_CTRUNC) != 0) fdError = "file descriptors cut off";
        if (fdError != nullptr) return fdError;
        end += static_cast<size_t>(got);
    }
}

Session::Next Session::readFrames(Connection& connection, std::unique_lock<std::mutex>& lock,
                                  Pending* mine, Work* work) {
    Next next = Next::kStop;
    std::vector<AIBinder*> released;
    std::vector<AParcel*> dropped;
    while (true) {
        lock.unlock();
        DecodedFrame frame{};
        bool quiet = false;
        const char* why = receiveFrame(connection, &frame, &quiet);
        lock.lock();
        if (why == nullptr) {
            AParcel* droppedParcel = nullptr;
            next = dispatch(connection, lock, frame, mine, work, &released, &droppedParcel, &why);
            connection.readStart_ += frame.header.frameBytes;
            if (droppedParcel != nullptr) dropped.push_back(droppedParcel);
        }
        if (why != nullptr) {
            connection.reading_ = false;
            lock.unlock();
            // The primary ends last: what the peer sent on it before closing is all handled
            // first. Another connection ending only retires that connection.
            if (quiet && &connection != primary_) {
                retire(connection);
            } else {
                fail(quiet ? nullptr : why);
            }
            lock.lock();
            next = Next::kStop;
            break;
        }
        if (next != Next::kKeepReading || dead()) break;
        // A pool thread goes back to waiting once nothing is buffered; a caller reads on.
        if (mine == nullptr && connection.readStart_ == connection.readEnd_) {
            next = Next::kStop;
            break;
        }
    }
    if (connection.reading_) releaseReader(connection);
    if (!released.empty() || !dropped.empty()) {
        // Outside the lock and no longer the reader: these may run callbacks and send releases.
        lock.unlock();
        for (AParcel* parcel : dropped) deleteParcel(parcel);
        for (AIBinder* binder : released) AIBinder_decStrong(binder);
        lock.lock();
    }
    return next;
}

void Session::releaseReader(Connection& connection) {
    connection.reading_ = false;
    if (dead() || connection.retired_) return;
    // A caller that waits reads its own reply: no hand-off later.
    for (Pending* pending : connection.pendings_) {
        if (pending->waiting && !pending->done) {
            pending->cv.notify_one();
            return;
        }
    }
    // A borrowed connection is read only by its borrower, during its call; a dedicated one
    // only by its own thread.
    if (connection.borrowed_ || connection.dedicated_) return;
    if (connection.readStart_ != connection.readEnd_) {
        // Bytes already taken from the socket: epoll would not report them.
        std::shared_ptr<Session> self = shared_from_this();
        Connection* pointer = &connection;
        ThreadPool::instance().post([self, pointer] { self->onReadable(pointer, false); });
        return;
    }
    if (!connection.armed_) {
        connection.armed_ = true;
        ThreadPool::instance().arm(connection);
    }
}

Session::Next Session::dispatch(Connection& connection, std::unique_lock<std::mutex>& lock,
                                const DecodedFrame& frame, Pending* mine,
                                Work* work, std::vector<AIBinder*>* released,
                                AParcel** dropped, const char** why) {
    std::vector<Pending*>& pendings = connection.pendings_;
    MessageType type = frame.type();
    if (!helloSeen_) {
        if (type != MessageType::kHello) {
            *why = type == MessageType::kRefused ? "refused by the peer" : "frame before hello";
            return Next::kStop;
        }
        *why = processHello(frame);
        // Nobody asked for the peer's root: let it go again (its release then checks idleness).
        if (peerRoot_ != nullptr) {
            released->push_back(peerRoot_);
            peerRoot_ = nullptr;
        } else if (*why == nullptr) {
            closeIfIdle();
        }
        return Next::kKeepReading;
    }
    switch (type) {
        case MessageType::kHello:
        case MessageType::kRefused:
            *why = "second hello";
            return Next::kStop;
        case MessageType::kOpenConnection:
            *why = acceptConnection(connection);
            return Next::kKeepReading;
        case MessageType::kReply: {
            auto found = std::find_if(pendings.begin(), pendings.end(), [&](const Pending* p) {
                return p->transactionId == frame.header.transactionId;
            });
            if (found == pendings.end()) {
                *why = "reply to no call";
                return Next::kStop;
            }
            Pending* pending = *found;
            pendings.erase(found);
            AParcel* reply = newParcel();
            binder_status_t status = reply == nullptr ? STATUS_NO_MEMORY : unflatten(frame, reply);
            if (status == STATUS_OK) {
                pending->reply = reply;
                pending->status = static_cast<binder_status_t>(frame.header.code);
            } else {
                *dropped = reply;
                pending->status = status;
            }
            pending->done = true;
            if (pending != mine) pending->cv.notify_one();
            if (!deferredDrops_.empty()) applyDeferredDrops(released);
            return pending == mine ? Next::kStop : Next::kKeepReading;
        }
        case MessageType::kRelease: {
            auto found = exports_.find(frame.header.handle);
            if (found == exports_.end() || found->second.sent < frame.header.code) {
                *why = "release of references never sent";
                return Next::kStop;
            }
            found->second.sent -= frame.header.code;
            if (found->second.sent == 0) {
                // A reply on another connection may still name this object: replies to calls
                // already made are awaited before the export goes.
                found->second.releasedAfter = lastPendingSequence_;
                deferredDrops_.push_back(frame.header.handle);
                applyDeferredDrops(released);
            }
            return Next::kKeepReading;
        }
        case MessageType::kTransaction:
        case MessageType::kGetDescriptor:
        case MessageType::kDump:
            return dispatchRequest(connection, lock, frame, mine, work);
    }
    *why = "unknown message type";
    return Next::kStop;
}

void Session::applyDeferredDrops(std::vector<AIBinder*>* released) {
    uint64_t oldestWaiting = UINT64_MAX;
    for (const std::unique_ptr<Connection>& connection : connections_) {
        for (const Pending* pending : connection->pendings_) {
            oldestWaiting = std::min(oldestWaiting, pending->sequence);
        }
    }
    auto kept = deferredDrops_.begin();
    for (uint32_t handle : deferredDrops_) {
        auto found = exports_.find(handle);
        // Gone already, or sent again meanwhile: the export lives on.
        if (found == exports_.end() || found->second.sent != 0) continue;
        if (found->second.releasedAfter >= oldestWaiting) {
            *kept++ = handle;  // a call made before the release still waits
            continue;
        }
        released->push_back(found->second.binder);
        exportHandles_.erase(found->second.binder);
        exports_.erase(found);
    }
    deferredDrops_.erase(kept, deferredDrops_.end());
    closeIfIdle();
}

Session::Next Session::dispatchRequest(Connection& connection, std::unique_lock<std::mutex>& lock,
                                       const DecodedFrame& frame, Pending* mine, Work* work) {
    const FrameHeader& header = frame.header;
    std::vector<Pending*>& pendings = connection.pendings_;
    std::vector<int>& fds = connection.receivedFds_;
    Work request;
    request.connection = &connection;
    request.type = frame.type();
    request.transactionId = header.transactionId;
    request.code = header.code;
    request.flags = header.flags;
    request.handle = header.handle;
    if (request.oneway()) request.transactionId = 0;  // a oneway call is never answered

    auto found = exports_.find(header.handle);
    if (found == exports_.end()) {
        request.refusal = STATUS_BAD_VALUE;
    } else {
        request.target = static_cast<LocalBinder*>(found->second.binder);
        request.target->incStrong();
    }
    if (request.refusal == STATUS_OK && request.type != MessageType::kGetDescriptor) {
        request.request = newParcel();
        if (request.request == nullptr) {
            request.refusal = STATUS_NO_MEMORY;
        } else if (request.type == MessageType::kTransaction) {
            request.refusal = unflatten(frame, request.request);
        } else if (request.request->assign(frame.data, header.dataBytes) != STATUS_OK) {
            request.refusal = STATUS_NO_MEMORY;
        }
    }
    if (request.type == MessageType::kDump) {
        if (fds.empty()) {
            if (request.refusal == STATUS_OK) request.refusal = STATUS_BAD_VALUE;
        } else {
            request.fd = fds.front();
            fds.erase(fds.begin());
        }
    }

    // A request nested in one of our calls goes to the thread waiting for that call.
    if (header.parentId != 0 && !request.oneway()) {
        auto parent = std::find_if(pendings.begin(), pendings.end(), [&](const Pending* p) {
            return p->transactionId == header.parentId;
        });
        if (parent != pendings.end() && !(*parent)->done) {
            if (*parent == mine) {
                *work = std::move(request);
                return Next::kRun;
            }
            (*parent)->nested.push_back(std::move(request));
            (*parent)->cv.notify_one();
            return Next::kKeepReading;
        }
    }
    // Oneway calls to one object run one at a time, in the order they came.
    if (request.oneway() && request.target != nullptr) {
        if (oneways_[request.target].busy) {
            // Backpressure: a peer that sends faster than its calls run waits in its sends
            // instead of growing our queues without bound.
            size_t bytes = request.request != nullptr ? request.request->size() : 0;
            onewaySpace_.wait(lock, [&] {
                return queuedOnewayBytes_ == 0 || queuedOnewayBytes_ + bytes <= kMaxQueuedOnewayFrames * maxFrameBytes() || dead();
            });
            if (dead()) return Next::kStop;
            // The map may have changed while waiting; the object's calls may all have run.
            OnewayQueue& queue = oneways_[request.target];
            if (queue.busy) {
                queuedOnewayBytes_ += bytes;
                queue.queued.push_back(std::move(request));
                return Next::kKeepReading;
            }
            queue.busy = true;
        } else {
            oneways_[request.target].busy = true;
        }
    }
    if (mine == nullptr) {
        *work = std::move(request);
        return Next::kRun;
    }
    // A caller runs only requests nested in its own call; anything else goes to the pool.
    ThreadPool::instance().submit(shared_from_this(), std::move(request));
    return Next::kKeepReading;
}

void Session::onReadable(Connection* connection, bool fromEpoll) {
    std::shared_ptr<Session> self = shared_from_this();
    std::unique_lock<std::mutex> lock(mutex_);
    if (fromEpoll) connection->armed_ = false;
    if (connection->reading_ || connection->retired_ || dead()) return;
    connection->reading_ = true;
    Work work;
    if (readFrames(*connection, lock, nullptr, &work) != Next::kRun) return;
    lock.unlock();
    ThreadPool& pool = ThreadPool::instance();
    if (pool.tryBeginExecution()) {
        execute(std::move(work));
        pool.endExecution();
    } else {
        pool.submit(self, std::move(work));
    }
}

// ---- Running requests -------------------------------------------------------------------------

void Session::execute(Work work) {
    while (true) {
        bool oneway = work.oneway();
        LocalBinder* target = work.target;
        runOne(work);
        if (!oneway || target == nullptr) return;
        // The next oneway call for the same object, if one is queued behind this one.
        Work next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = oneways_.find(target);
            if (found != oneways_.end()) {
                OnewayQueue& queue = found->second;
                if (queue.head < queue.queued.size()) {
                    next = std::move(queue.queued[queue.head++]);
                    queuedOnewayBytes_ -= next.request != nullptr ? next.request->size() : 0;
                    onewaySpace_.notify_all();
                    if (queue.head == queue.queued.size()) {
                        queue.queued.clear();
                        queue.head = 0;
                    }
                } else {
                    oneways_.erase(found);
                }
            }
        }
        // `work` (still holding its target) is released only now, after the queue lookup.
        work = Work();
        if (next.target == nullptr) return;
        work = std::move(next);
    }
}

void Session::runOne(Work& work) {
    bool trace = traceEnabled();
    uint64_t start = trace ? nowMicros() : 0;
    size_t requestBytes = work.request != nullptr ? work.request->size() : 0;
    binder_status_t status = work.refusal;
    AParcel* reply = nullptr;
    if (status == STATUS_OK) {
        reply = newParcel();
        if (reply == nullptr) status = STATUS_NO_MEMORY;
    }
    if (status == STATUS_OK) {
        reply->setSession(this);
        // Calls made while running a oneway call borrow connections of their own: nobody waits
        // on the connection it came on.
        CallScope scope(this, work.transactionId != 0 ? work.connection : nullptr,
                        work.transactionId, peer_.uid, peer_.pid);
        switch (work.type) {
            case MessageType::kTransaction:
                status = work.target->tokenMatches(work.request)
                             ? work.target->call(work.code, work.request, reply)
                             : STATUS_BAD_TYPE;
                break;
            case MessageType::kGetDescriptor: {
                const std::string& descriptor = work.target->getClass()->descriptor();
                status = reply->writeString(descriptor.data(), static_cast<int32_t>(descriptor.size()));
                break;
            }
            case MessageType::kDump: {
                std::vector<std::string> args;
                for (uint32_t i = 0; i < work.code && status == STATUS_OK; ++i) {
                    const char* bytes = nullptr;
                    int32_t length = 0;
                    status = i >= kMaxDumpArgs ? STATUS_BAD_VALUE
                                               : work.request->readStringView(&bytes, &length);
                    if (status == STATUS_OK) args.emplace_back(bytes, static_cast<size_t>(length));
                }
                if (status == STATUS_OK) {
                    std::vector<const char*> pointers;
                    for (const std::string& arg : args) pointers.push_back(arg.c_str());
                    status = work.target->dump(work.fd, pointers.data(), static_cast<uint32_t>(pointers.size()));
                }
                reply->reset();
                break;
            }
            default:
                status = STATUS_BAD_VALUE;
                break;
        }
    }
    if (work.request != nullptr) {
        deleteParcel(work.request);
        work.request = nullptr;
    }
    if (work.fd >= 0) {
        ::close(work.fd);
        work.fd = -1;
    }
    // Traced before the answer goes out, so that a caller that exits at once leaves the line.
    if (trace) {
        traceLine("in", id_, work.handle, work.code, work.flags, requestBytes,
                  reply != nullptr ? reply->size() : 0, status, nowMicros() - start);
    }
    if (work.transactionId != 0) sendReply(*work.connection, work.transactionId, status, reply);
    deleteParcel(reply);
}

// ---- RemoteBinder -----------------------------------------------------------------------------

bool RemoteBinder::associateClass(const AIBinder_Class* clazz) {
    {
        std::lock_guard<std::mutex> lock(descriptorMutex_);
        if (!descriptorKnown_) {
            if (session_->queryDescriptor(handle_, &descriptor_) != STATUS_OK) return false;
            descriptorKnown_ = true;
        }
        if (descriptor_ != clazz->descriptor()) return false;
    }
    const AIBinder_Class* expected = nullptr;
    // The first class stays; another class of the same interface is accepted too.
    return class_.compare_exchange_strong(expected, clazz, std::memory_order_acq_rel) ||
           expected->descriptor() == clazz->descriptor();
}

binder_status_t RemoteBinder::transact(transaction_code_t code, AParcel* request, AParcel** reply,
                                       binder_flags_t flags) {
    return session_->transact(this, code, request, reply, flags);
}

binder_status_t RemoteBinder::dump(int fd, const char** args, uint32_t numArgs) {
    return session_->dump(handle_, fd, args, numArgs);
}

}  // namespace binder_host
