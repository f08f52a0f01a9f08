// A session: one connected Unix domain stream socket to one peer process, the binders that
// travel over it, and the calls in flight.
//
// Handles: each side names the binders it offers (exports) by handles it chooses, never by
// pointers. An export counts how many times its handle was sent; the peer answers with
// kRelease(handle, received) when its last reference to its remote binder goes, and the export
// (with its strong reference to the local binder) is dropped when the counts meet. The peer's
// binders (imports) are RemoteBinder objects, one per handle while one lives.
//
// Reading: at most one thread reads the socket at a time (the reader). A caller waiting for its
// reply reads when nobody else does, and hands frames meant for other threads over; a pool
// thread reads when the socket is armed and nobody waits. A request nested in one of this
// process's calls (the peer calling back while handling it) goes to the thread that waits for
// that call, so call chains across processes never need a second thread.
//
// Sending: whole frames under the send mutex, one sendmsg each; never while holding the state
// mutex, never while being the reader.
//
// Peer death: end of stream, a socket error or a malformed frame fails the session: waiting and
// later calls get STATUS_DEAD_OBJECT, the exports (the peer's references) are dropped, death
// links fire on a pool thread. Other sessions are unaffected.
//
// Ownership: the pool, every RemoteBinder and every thread working on the session hold a
// shared reference; the socket closes with the last one.
#pragma once

#include <ndk/binder_platform.h>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "binder.h"
#include "frame_codec.h"

namespace binder_host {

class LocalBinder;
class RemoteBinder;
class Session;

// An incoming request taken off the wire: waiting to run, or running.
struct Work {
    MessageType type = MessageType::kTransaction;
    uint32_t transactionId = 0;  // the peer's id; 0 when no reply is wanted
    transaction_code_t code = 0;
    binder_flags_t flags = 0;
    uint32_t handle = 0;
    LocalBinder* target = nullptr;  // one strong reference; null when the handle is unknown
    AParcel* request = nullptr;     // owned
    int fd = -1;                    // owned (kDump)
    binder_status_t refusal = STATUS_OK;  // not OK: answer with it without running anything

    Work() = default;
    Work(Work&& other) noexcept { *this = std::move(other); }
    Work& operator=(Work&& other) noexcept;
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    ~Work();

    bool oneway() const { return type == MessageType::kTransaction && (flags & FLAG_ONEWAY) != 0; }
};

// Tells a callback once that a session has ended, unless withdrawn first.
class DeathLink {
public:
    DeathLink(void (*onDied)(void*), void* cookie) : onDied_(onDied), cookie_(cookie) {}
    void fire();
    // After it returns the callback is not running (unless on this very thread) and never will.
    void cancel();

private:
    enum class State { kArmed, kFiring, kDone, kCancelled };
    std::mutex mutex_;
    std::condition_variable cv_;
    State state_ = State::kArmed;
    std::thread::id firingThread_;
    void (*const onDied_)(void*);
    void* const cookie_;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    struct Peer {
        uid_t uid;
        pid_t pid;
    };

    // Sends this side's hello, offering `root` (may be null). With `remoteRoot`, also waits
    // (bounded) for the peer's hello, before or after sending ours, and stores its root there;
    // otherwise the peer's hello is read later like any frame. On success the session is
    // running on the pool. Takes `fd`.
    static binder_status_t start(int fd, AIBinder* root, AIBinder** remoteRoot,
                                 std::shared_ptr<Session>* out, bool readPeerHelloFirst = false);

    ~Session();

    uint64_t id() const { return id_; }
    int fd() const { return fd_; }
    const Peer& peer() const { return peer_; }
    bool dead() const { return dead_.load(std::memory_order_acquire); }

    binder_status_t transact(RemoteBinder* target, transaction_code_t code, AParcel* request,
                             AParcel** reply, binder_flags_t flags);
    binder_status_t queryDescriptor(uint32_t handle, std::string* descriptor);
    binder_status_t dump(uint32_t handle, int fd, const char** args, uint32_t numArgs);
    // The last strong reference to an import went.
    void dropImport(RemoteBinder* binder);

    binder_status_t addDeathLink(const std::shared_ptr<DeathLink>& link);
    void removeDeathLink(const DeathLink* link);

    // Ends the session from this side (server stop); like a dead peer to everyone waiting.
    void close();
    // After fork(), in the child: closes the socket without touching any lock.
    void abandonInChild();

    // ---- Called by the pool ----
    // The socket is readable (or bytes wait in the buffer): read as a pool thread if nobody
    // else does.
    void onReadable(bool fromEpoll);
    // Runs one request and, for oneway calls, the ones queued behind it for the same object.
    void execute(Work work);

private:
    struct Pending;
    enum class Next { kKeepReading, kStop, kRun };
    struct Export {
        AIBinder* binder;  // one strong reference
        uint64_t sent;     // times the handle was sent, minus what the peer released
    };
    struct OnewayQueue {
        bool busy = false;
        std::vector<Work> queued;
        size_t head = 0;
    };

    Session(int fd, Peer peer);

    // Reads frames until this thread's business with the socket is done; the reader role is
    // held at entry and handed on at exit, with the lock held both times. `mine` is the
    // calling thread's pending call, or null for a pool thread; *work receives a request for
    // this thread to run (kRun).
    Next readFrames(std::unique_lock<std::mutex>& lock, Pending* mine, Work* work);
    // Handles one frame (lock held). Releases nothing under the lock: what must be released is
    // left in *released and *dropped; a protocol error is named in *why.
    Next dispatch(const DecodedFrame& frame, Pending* mine, Work* work, AIBinder** released,
                  AParcel** dropped, const char** why);
    Next dispatchRequest(const DecodedFrame& frame, Pending* mine, Work* work);
    // Hands the reader role on: to a waiting caller, to a pool thread, or back to epoll.
    void releaseReader(std::unique_lock<std::mutex>& lock);
    // Receives the next whole frame into the read buffer (no lock, reader role held). Null on
    // success, else why the session must end (*quiet for an ordinary end of stream).
    const char* receiveFrame(DecodedFrame* frame, bool* quiet);
    // Our first message is the hello; the peer's is processed here (lock held). Null or why not.
    const char* processHello(const DecodedFrame& frame);

    binder_status_t waitForReply(Pending& pending);
    // Sends a request (taking `request`, which may be null) and, when it has a transaction id,
    // waits for the reply in `pending`.
    binder_status_t call(FrameHeader header, AParcel* request, Pending& pending, int fd);
    // The handle for a local binder, exporting it on first use; counts one more send (lock held).
    uint32_t exportBinder(AIBinder* binder);
    // Turns the parcel's binders into wire handles in place and lists their offsets.
    binder_status_t flattenObjects(AParcel* parcel, std::vector<uint32_t>* offsets);
    // Fills a parcel from received data, resolving handles (lock held).
    binder_status_t unflatten(const DecodedFrame& frame, AParcel* parcel);
    binder_status_t sendFrame(FrameHeader header, const uint8_t* data, size_t dataBytes,
                              const std::vector<uint32_t>* offsets, int fd);
    void sendReply(uint32_t transactionId, binder_status_t status, AParcel* reply);
    void sendRelease(uint32_t handle, uint64_t count);
    size_t sendLimit() const;
    uint32_t nextTransactionId();
    void runOne(Work& work);
    void closeIfIdle();  // lock held

    // Fails the session: see the header comment. `why` is reported on stderr unless null.
    void fail(const char* why);

    static std::atomic<uint64_t> nextId_;

    const uint64_t id_;
    const int fd_;
    const Peer peer_;
    std::atomic<bool> dead_{false};
    std::atomic<bool> abandoned_{false};
    std::atomic<uint32_t> transactionIds_{0};
    std::atomic<uint32_t> peerMaxFrame_{0};  // 0 until the peer's hello

    std::mutex sendMutex_;

    // State below is guarded by mutex_.
    std::mutex mutex_;
    bool helloSeen_ = false;
    AIBinder* peerRoot_ = nullptr;  // one strong reference, handed to the starter
    bool reading_ = false;          // the reader role is taken
    std::thread::id readerThread_;
    bool armed_ = false;
    std::vector<Pending*> pendings_;
    std::unordered_map<uint32_t, Export> exports_;
    std::unordered_map<const AIBinder*, uint32_t> exportHandles_;
    uint32_t nextHandle_ = 1;
    std::unordered_map<uint32_t, RemoteBinder*> imports_;
    std::unordered_map<const AIBinder*, OnewayQueue> oneways_;
    std::vector<std::shared_ptr<DeathLink>> links_;
    std::vector<int> receivedFds_;
    bool closingIdle_ = false;

    // The reader's buffer: bytes [readStart_, readEnd_) are received and not yet handled.
    std::vector<uint8_t> readBuffer_;
    size_t readStart_ = 0;
    size_t readEnd_ = 0;

    friend class RemoteBinder;
};

// A binder of the peer, named by the peer's handle. One per handle while it lives.
class RemoteBinder final : public AIBinder {
public:
    RemoteBinder(std::shared_ptr<Session> session, uint32_t handle)
        : AIBinder(nullptr, true), session_(std::move(session)), handle_(handle) {}

    uint32_t handle() const { return handle_; }
    Session* sessionPtr() const { return session_.get(); }

    // ---- AIBinder ----
    bool associateClass(const AIBinder_Class* clazz) override;
    binder_status_t transact(transaction_code_t code, AParcel* request, AParcel** reply,
                             binder_flags_t flags) override;
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;
    std::shared_ptr<Session> session() const override { return session_; }

protected:
    void onLastStrongReference() override { session_->dropImport(this); }

private:
    const std::shared_ptr<Session> session_;
    const uint32_t handle_;
    uint64_t received_ = 0;  // guarded by the session's mutex
    std::mutex descriptorMutex_;
    bool descriptorKnown_ = false;
    std::string descriptor_;

    friend class Session;
};

// Whether BINDER_HOST_TRACE asks for one stderr line per transaction (read once).
bool traceEnabled();

// The frame limit of this process (ABinderHost_setMaxFrameSize).
size_t maxFrameBytes();
void setMaxFrameBytes(size_t bytes);

}  // namespace binder_host
