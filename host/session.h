// A session: the connection between this process and one peer process, the binders that
// travel over it, and the calls in flight.
//
// Connections: a session runs over one or more connected Unix domain stream sockets. The first
// (primary) carries the hellos, oneway calls (so that they stay in order), releases and the
// offers of further connections. A thread making a two-way call borrows a connection of its
// own from the session (opening one, up to a limit, by sending one end of a new socket pair
// over the primary); it writes its request, reads its reply itself and runs whatever the peer
// nests in the call, with no other thread involved. A request the peer nests in a call of ours
// travels on the connection of that call; a call made while running a peer's request goes back
// on the connection the request came on.
//
// Handles: each side names the binders it offers (exports) by handles it chooses, never by
// pointers. An export counts how many times its handle was sent; the peer answers with
// kRelease(handle, received) when its last reference to its remote binder goes, and the export
// (with its strong reference to the local binder) is dropped when the counts meet. The peer's
// binders (imports) are RemoteBinder objects, one per handle while one lives.
//
// Reading: at most one thread reads a connection at a time (its reader). A caller waiting for
// its reply reads when nobody else does, and hands frames meant for other threads over; a pool
// thread reads when the socket is armed in the pool's epoll set and nobody waits.
//
// Sending: whole frames under the connection's send mutex, one sendmsg each; never while
// holding the session's mutex.
//
// Peer death: end of stream, a socket error or a malformed frame on any connection fails the
// session: waiting and later calls get STATUS_DEAD_OBJECT, the exports (the peer's references)
// are dropped, death links fire on a pool thread. Other sessions are unaffected.
//
// Ownership: the pool, every RemoteBinder and every thread working on the session hold a
// shared reference; the session owns its connections, which close with it.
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

class Connection;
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
    Connection* connection = nullptr;  // where it came from and where its reply goes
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

// One socket of a session, with its reader state. Guarded by the session's mutex unless noted.
class Connection {
public:
    Connection(uint64_t id, int fd, bool borrowed) : id_(id), fd_(fd), borrowed_(borrowed) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    uint64_t id() const { return id_; }
    int fd() const { return fd_; }
    // Opened by this side for its own two-way calls: only the borrowing caller reads it, and it
    // is not in the pool's epoll set.
    bool borrowed() const { return borrowed_; }

private:
    friend class Session;
    struct Pending;

    const uint64_t id_;
    const int fd_;
    const bool borrowed_;
    bool closed_ = false;       // closed already (after fork, in the child)
    bool retired_ = false;      // ended alone (its end of stream came before the primary's)
    bool dedicated_ = false;    // read by a thread of its own instead of the pool
    std::mutex sendMutex_;      // whole frames go out one at a time
    bool reading_ = false;      // the reader role is taken
    bool armed_ = false;        // in the epoll set and armed
    std::vector<Pending*> pendings_;
    // Reader-owned (touched only by the thread holding the reader role): the read buffer,
    // bytes [readStart_, readEnd_) received and not yet handled, and the descriptors that came
    // with them.
    std::vector<uint8_t> readBuffer_;
    size_t readStart_ = 0;
    size_t readEnd_ = 0;
    std::vector<int> receivedFds_;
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
    // After fork(), in the child: closes the sockets without touching any lock.
    void abandonInChild();

    // ---- Called by the pool ----
    // The connection is readable (or bytes wait in its buffer): read as a pool thread if nobody
    // else does.
    void onReadable(Connection* connection, bool fromEpoll);
    // Runs one request and, for oneway calls, the ones queued behind it for the same object.
    void execute(Work work);

private:
    using Pending = Connection::Pending;
    enum class Next { kKeepReading, kStop, kRun };
    struct Export {
        AIBinder* binder;  // one strong reference
        uint64_t sent;     // times the handle was sent, minus what the peer released
        // When `sent` last reached 0: the sequence of the last call registered then. Replies
        // to calls up to it may still name the export on other connections.
        uint64_t releasedAfter;
    };
    struct OnewayQueue {
        bool busy = false;
        std::vector<Work> queued;
        size_t head = 0;
    };

    Session(int fd, Peer peer);

    // Reads frames until this thread's business with the connection is done; the reader role
    // is held at entry and handed on at exit, with the lock held both times. `mine` is the
    // calling thread's pending call, or null for a pool thread; *work receives a request for
    // this thread to run (kRun).
    Next readFrames(Connection& connection, std::unique_lock<std::mutex>& lock, Pending* mine,
                    Work* work);
    // Handles one frame (lock held). Releases nothing under the lock: what must be released is
    // left in *released and *dropped; a protocol error is named in *why.
    Next dispatch(Connection& connection, std::unique_lock<std::mutex>& lock,
                  const DecodedFrame& frame, Pending* mine, Work* work,
                  std::vector<AIBinder*>* released, AParcel** dropped, const char** why);
    // Drops the exports whose release no longer races a reply (lock held).
    void applyDeferredDrops(std::vector<AIBinder*>* released);
    Next dispatchRequest(Connection& connection, std::unique_lock<std::mutex>& lock,
                         const DecodedFrame& frame, Pending* mine, Work* work);
    // Takes in a connection the peer opened (lock held). Null or why not.
    const char* acceptConnection(Connection& from);
    // The loop of a connection's own thread: read a request, run it, answer, until it ends.
    void serveDedicated(Connection* connection);
    // Hands the reader role on: to a waiting caller, to a pool thread, or back to epoll.
    void releaseReader(Connection& connection);
    // Receives the next whole frame into the read buffer (no lock, reader role held). Null on
    // success, else why the session must end (*quiet for an ordinary end of stream).
    const char* receiveFrame(Connection& connection, DecodedFrame* frame, bool* quiet);
    // Our first message is the hello; the peer's is processed here (lock held). Null or why not.
    const char* processHello(const DecodedFrame& frame);

    // The connection for a two-way call from this thread: the one a request of the peer that
    // this thread runs came on, else one borrowed for the call (null: use the primary).
    Connection* connectionForCall(bool* borrowed);
    void giveBack(Connection* connection);
    // Ends one connection that is not the primary: its calls fail with STATUS_DEAD_OBJECT.
    void retire(Connection& connection);
    binder_status_t openConnection(Connection** opened);

    binder_status_t waitForReply(Connection& connection, Pending& pending);
    // Sends a request (taking `request`, which may be null) and, when it has a transaction id,
    // waits for the reply in `pending`.
    binder_status_t call(FrameHeader header, AParcel* request, Pending& pending, int fd);
    // The handle for a local binder, exporting it on first use; counts one more send (lock held).
    uint32_t exportBinder(AIBinder* binder);
    // Turns the parcel's binders into wire handles in place and lists their offsets.
    binder_status_t flattenObjects(AParcel* parcel, std::vector<uint32_t>* offsets);
    // Fills a parcel from received data, resolving handles (lock held).
    binder_status_t unflatten(const DecodedFrame& frame, AParcel* parcel);
    binder_status_t sendFrame(Connection& connection, FrameHeader header, const uint8_t* data,
                              size_t dataBytes, const std::vector<uint32_t>* offsets, int fd);
    void sendReply(Connection& connection, uint32_t transactionId, binder_status_t status,
                   AParcel* reply);
    void sendRelease(uint32_t handle, uint64_t count);
    size_t sendLimit() const;
    uint32_t nextTransactionId();
    void runOne(Work& work);
    void closeIfIdle();  // lock held
    void shutdownAll();  // lock held

    // Fails the session: see the header comment. `why` is reported on stderr unless null.
    void fail(const char* why);

    static std::atomic<uint64_t> nextId_;

    const uint64_t id_;
    const Peer peer_;
    Connection* primary_ = nullptr;  // set once, in the constructor
    std::atomic<bool> dead_{false};
    std::atomic<bool> abandoned_{false};
    std::atomic<uint32_t> transactionIds_{0};
    std::atomic<uint32_t> peerMaxFrame_{0};  // 0 until the peer's hello

    // State below is guarded by mutex_, and so is the connections' reader state.
    std::mutex mutex_;
    // Every connection, the primary first; the list only grows, so pointers stay valid.
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<Connection*> idleBorrowed_;
    uint32_t borrowedCount_ = 0;
    uint32_t acceptedCount_ = 0;
    bool helloSeen_ = false;
    AIBinder* peerRoot_ = nullptr;  // one strong reference, handed to the starter
    std::unordered_map<uint32_t, Export> exports_;
    std::unordered_map<const AIBinder*, uint32_t> exportHandles_;
    uint32_t nextHandle_ = 1;
    std::unordered_map<uint32_t, RemoteBinder*> imports_;
    std::vector<uint32_t> deferredDrops_;  // exports released, to drop once no reply can name them
    uint64_t lastPendingSequence_ = 0;
    std::unordered_map<const AIBinder*, OnewayQueue> oneways_;
    size_t queuedOnewayBytes_ = 0;
    std::condition_variable onewaySpace_;
    std::vector<std::shared_ptr<DeathLink>> links_;
    bool closingIdle_ = false;

    friend class RemoteBinder;
    friend class ThreadPool;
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
    Session* sessionPointer() const override { return session_.get(); }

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
