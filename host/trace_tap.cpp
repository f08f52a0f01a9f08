#include "trace_tap.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "thread_pool.h"
#include "trace.h"

static_assert(sizeof(ABinderHost_TraceRecord) == 88, "the tap's record header is 88 bytes");

namespace binder_host {

namespace {

constexpr size_t kHeaderBytes = sizeof(ABinderHost_TraceRecord);

std::vector<uint8_t> recordBytes(const ABinderHost_TraceRecord& header) {
    std::vector<uint8_t> bytes(kHeaderBytes);
    ABinderHost_TraceRecord copy = header;
    copy.recordBytes = static_cast<uint32_t>(kHeaderBytes);
    std::memcpy(bytes.data(), &copy, kHeaderBytes);
    return bytes;
}

}  // namespace

// ---- TraceQueue ---------------------------------------------------------------------------------
//
// Each slot's sequence says whose turn it is: equal to the position a producer claims when it
// is free, one more once a record is published there, and the position plus the slot count
// once the consumer has read it.

TraceQueue::TraceQueue(size_t slots) : slots_(new Slot[slots]), mask_(slots - 1) {
    for (size_t i = 0; i < slots; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
}

bool TraceQueue::tryPush(const ABinderHost_TraceRecord& header, const uint8_t* request,
                         const uint8_t* reply) {
    uint64_t position = head_.load(std::memory_order_relaxed);
    Slot* slot = nullptr;
    while (true) {
        slot = &slots_[position & mask_];
        const uint64_t sequence = slot->sequence.load(std::memory_order_acquire);
        const int64_t turn = static_cast<int64_t>(sequence - position);
        if (turn == 0) {
            if (head_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
        } else if (turn < 0) {
            return false;  // the consumer has not read this slot's last record yet
        } else {
            position = head_.load(std::memory_order_relaxed);
        }
    }
    slot->header = header;
    const size_t requestCaptured = request == nullptr ? 0 : header.requestCaptured;
    const size_t replyCaptured = reply == nullptr ? 0 : header.replyCaptured;
    slot->header.requestCaptured = static_cast<uint32_t>(requestCaptured);
    slot->header.replyCaptured = static_cast<uint32_t>(replyCaptured);
    slot->header.recordBytes = static_cast<uint32_t>(kHeaderBytes + requestCaptured + replyCaptured);
    if (requestCaptured > 0) std::memcpy(slot->bytes, request, requestCaptured);
    if (replyCaptured > 0) std::memcpy(slot->bytes + requestCaptured, reply, replyCaptured);
    slot->sequence.store(position + 1, std::memory_order_seq_cst);
    return true;
}

bool TraceQueue::tryPop(std::vector<uint8_t>* record) {
    Slot& slot = slots_[tail_ & mask_];
    if (slot.sequence.load(std::memory_order_acquire) != tail_ + 1) return false;
    const size_t total = slot.header.recordBytes;
    record->resize(total);
    std::memcpy(record->data(), &slot.header, kHeaderBytes);
    std::memcpy(record->data() + kHeaderBytes, slot.bytes, total - kHeaderBytes);
    slot.sequence.store(tail_ + mask_ + 1, std::memory_order_release);
    ++tail_;
    return true;
}

bool TraceQueue::empty() const {
    return slots_[tail_ & mask_].sequence.load(std::memory_order_seq_cst) != tail_ + 1;
}

// ---- TraceTap -----------------------------------------------------------------------------------

struct TraceTap::Monitor {
    UniqueFd fd;
    // The rest of a record the socket took only part of; while it waits, later records are
    // lost for this monitor.
    std::vector<uint8_t> pending;
    uint64_t lost = 0;

    // Writes what waits; false when the monitor is gone.
    bool flush() {
        size_t sent = 0;
        while (sent < pending.size()) {
            ssize_t n = send(fd.get(), pending.data() + sent, pending.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return false;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(sent));
        return true;
    }

    // Queues the LOST record if records were left out and nothing else waits.
    bool tellLost() {
        if (lost == 0 || !pending.empty()) return true;
        ABinderHost_TraceRecord header{};
        header.kind = ABINDER_HOST_TRACE_LOST;
        header.count = lost;
        lost = 0;
        pending = recordBytes(header);
        return flush();
    }

    // One record: sent whole or partly, or lost when the socket is still busy with another.
    bool offer(const std::vector<uint8_t>& record) {
        if (!flush()) return false;
        if (!tellLost()) return false;
        if (!pending.empty()) {
            ++lost;
            return true;
        }
        pending = record;
        return flush();
    }
};

TraceTap& TraceTap::instance() {
    // Never destroyed: transactions of threads that outlive main may still push.
    static TraceTap* tap = new TraceTap();
    return *tap;
}

TraceTap::TraceTap() { pthread_atfork(nullptr, nullptr, &TraceTap::forgetInChild); }

void TraceTap::forgetInChild() {
    // The child has no tap thread: nothing is traced there, and the tap it copied is let go
    // without a join (close() leaves the parent's socket file alone).
    setTraceTapWanted(false);
}

binder_status_t TraceTap::open(const char* path, std::vector<uid_t> allowed) {
    if (path == nullptr) return STATUS_BAD_VALUE;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof(address.sun_path)) return STATUS_BAD_VALUE;
    std::memcpy(address.sun_path, path, length);

    std::lock_guard<std::mutex> lock(mutex_);
    if (listen_.valid()) return owner_ == getpid() ? STATUS_ALREADY_EXISTS : STATUS_INVALID_OPERATION;
    if (allowed.empty()) allowed.push_back(geteuid());
    Shared* shared = shared_.load(std::memory_order_acquire);
    if (shared == nullptr) {
        std::unique_ptr<Shared> made(new (std::nothrow) Shared());
        if (!made) return STATUS_NO_MEMORY;
        made->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!made->wake.valid()) return STATUS_NO_MEMORY;
        shared = made.release();
        shared_.store(shared, std::memory_order_release);
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return STATUS_NO_MEMORY;
    // The file takes the inode's mode less the umask: never more open than 0600, and the path
    // is never changed after bind (a chmod would follow a link put in its place).
    if (fchmod(fd.get(), 0600) != 0) return STATUS_UNKNOWN_ERROR;
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        switch (errno) {
            case EADDRINUSE: return STATUS_ALREADY_EXISTS;
            case ENOENT: return STATUS_NAME_NOT_FOUND;
            case EACCES:
            case EPERM: return STATUS_PERMISSION_DENIED;
            default: return STATUS_UNKNOWN_ERROR;
        }
    }
    struct stat file {};
    if (listen(fd.get(), static_cast<int>(kMaxTraceMonitors)) != 0 || lstat(path, &file) != 0) {
        unlink(path);
        return STATUS_UNKNOWN_ERROR;
    }
    device_ = file.st_dev;
    inode_ = file.st_ino;
    // Records left from a tap closed before belong to no one now.
    std::vector<uint8_t> stale;
    while (shared->queue.tryPop(&stale)) {
    }
    dropped_.store(0);
    stopping_.store(false);
    listen_ = std::move(fd);
    path_ = path;
    allowed_ = std::move(allowed);
    owner_ = getpid();
    std::thread thread = ThreadPool::startThread([this, shared] { run(*shared); });
    if (!thread.joinable()) {
        unlink(path_.c_str());
        listen_.reset();
        return STATUS_NO_MEMORY;
    }
    thread_.reset(new std::thread(std::move(thread)));
    return STATUS_OK;
}

void TraceTap::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!listen_.valid()) return;
    if (owner_ != getpid()) {
        // A forked child's copy: no thread to end, and the socket file is the parent's.
        listen_.reset();
        static_cast<void>(thread_.release());
        return;
    }
    stopping_.store(true);
    uint64_t one = 1;
    ssize_t ignored = write(shared_.load()->wake.get(), &one, sizeof(one));
    (void)ignored;
    thread_->join();
    thread_.reset();
    setTraceTapWanted(false);
    struct stat file {};
    if (lstat(path_.c_str(), &file) == 0 && file.st_dev == device_ && file.st_ino == inode_) {
        unlink(path_.c_str());
    }
    listen_.reset();
    path_.clear();
}

void TraceTap::push(const ABinderHost_TraceRecord& header, const uint8_t* request, const uint8_t* reply) {
    Shared* shared = shared_.load(std::memory_order_acquire);
    if (shared == nullptr) return;  // no tap was ever opened
    if (!shared->queue.tryPush(header, request, reply)) dropped_.fetch_add(1, std::memory_order_seq_cst);
    wakeIfSleeping(*shared);
}

void TraceTap::wakeIfSleeping(Shared& shared) {
    // Paired with the tap's thread: it marks itself sleeping, then looks at the queue; this
    // side published, then looks at the mark. One of them sees the other.
    if (!sleeping_.load(std::memory_order_seq_cst) || !sleeping_.exchange(false)) return;
    uint64_t one = 1;
    ssize_t ignored = write(shared.wake.get(), &one, sizeof(one));
    (void)ignored;
}

void TraceTap::acceptMonitor() {
    UniqueFd fd(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) return;
    ucred peer{};
    socklen_t length = sizeof(peer);
    const bool allowed = getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                         std::find(allowed_.begin(), allowed_.end(), peer.uid) != allowed_.end();
    // A refused monitor is closed before it is sent anything: it reads an end of stream.
    if (!allowed || monitors_.size() >= kMaxTraceMonitors) return;
    ABinderHost_TraceRecord hello{};
    hello.kind = ABINDER_HOST_TRACE_HELLO;
    hello.code = ABINDER_HOST_TRACE_TAP_VERSION;
    hello.count = static_cast<uint64_t>(getpid());
    hello.requestBytes = ABINDER_HOST_TRACE_CAPTURE_BYTES;
    // Transactions are traced from before the hello goes out: a monitor that has read it
    // misses nothing that starts after.
    setTraceTapWanted(true);
    Monitor monitor{std::move(fd), recordBytes(hello), 0};
    if (monitor.flush()) monitors_.push_back(std::move(monitor));
    setTraceTapWanted(!monitors_.empty());
}

void TraceTap::deliver(const std::vector<uint8_t>& record) {
    for (Monitor& monitor : monitors_) {
        if (monitor.fd.valid() && !monitor.offer(record)) monitor.fd.reset();
    }
}

void TraceTap::run(Shared& shared) {
    std::vector<uint8_t> record;
    std::vector<pollfd> watched;
    char discard[256];
    while (!stopping_.load()) {
        // A queue's worth at a time, so that monitors come and go and close is heard even
        // while transactions keep it full.
        for (size_t n = 0; n < kTraceQueueSlots && shared.queue.tryPop(&record); ++n) deliver(record);
        if (uint64_t lost = dropped_.exchange(0); lost != 0) {
            for (Monitor& monitor : monitors_) monitor.lost += lost;
        }
        for (Monitor& monitor : monitors_) {
            if (monitor.fd.valid() && (!monitor.flush() || !monitor.tellLost())) monitor.fd.reset();
        }
        monitors_.erase(std::remove_if(monitors_.begin(), monitors_.end(),
                                       [](const Monitor& m) { return !m.fd.valid(); }),
                        monitors_.end());
        setTraceTapWanted(!monitors_.empty());

        // With records waiting the thread only looks at its sockets; otherwise it sleeps until
        // a transaction wakes it.
        sleeping_.store(true, std::memory_order_seq_cst);
        const bool busy = !shared.queue.empty() || dropped_.load(std::memory_order_seq_cst) != 0;
        if (busy) sleeping_.store(false);
        watched.clear();
        watched.push_back({shared.wake.get(), POLLIN, 0});
        watched.push_back({listen_.get(), POLLIN, 0});
        for (const Monitor& monitor : monitors_) {
            // A monitor sends nothing: what it does send is read and dropped, and its end or
            // its error ends it.
            const bool waiting = !monitor.pending.empty() || monitor.lost != 0;
            const short events = static_cast<short>(POLLIN | (waiting ? POLLOUT : 0));
            watched.push_back({monitor.fd.get(), events, 0});
        }
        int ready = poll(watched.data(), static_cast<nfds_t>(watched.size()), busy ? 0 : -1);
        sleeping_.store(false);
        if (ready < 0) continue;
        if ((watched[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            ssize_t ignored = read(shared.wake.get(), &count, sizeof(count));
            (void)ignored;
        }
        for (size_t i = 0; i < monitors_.size(); ++i) {
            const short events = watched[i + 2].revents;
            if ((events & POLLIN) != 0) {
                ssize_t n = recv(monitors_[i].fd.get(), discard, sizeof(discard), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    monitors_[i].fd.reset();
                }
            } else if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                monitors_[i].fd.reset();
            }
        }
        if ((watched[1].revents & POLLIN) != 0) acceptMonitor();
    }
    monitors_.clear();
}

void openTraceTapFromEnvironment() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* path = std::getenv("BINDER_HOST_TRACE_TAP");
        if (path == nullptr || *path == '\0') return;
        binder_status_t status = TraceTap::instance().open(path, {});
        if (status != STATUS_OK) {
            std::fprintf(stderr, "binder_host: cannot open the trace tap at %s: status %d\n", path, status);
        }
    });
}

}  // namespace binder_host

binder_status_t ABinderHost_openTraceTap(const char* path, const ABinderHost_TraceTapOptions* options) {
    std::vector<uid_t> allowed;
    if (options != nullptr) {
        if (options->size != 0 && options->size < sizeof(ABinderHost_TraceTapOptions)) return STATUS_BAD_VALUE;
        if (options->allowedUidCount > 0 && options->allowedUids == nullptr) return STATUS_BAD_VALUE;
        try {
            allowed.assign(options->allowedUids, options->allowedUids + options->allowedUidCount);
        } catch (const std::bad_alloc&) {
            return STATUS_NO_MEMORY;
        }
    }
    return binder_host::TraceTap::instance().open(path, std::move(allowed));
}

void ABinderHost_closeTraceTap(void) { binder_host::TraceTap::instance().close(); }
