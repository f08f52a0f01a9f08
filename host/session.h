// A session: the connection between this process and one peer process, and the calls in
// flight on it. The session keeps the handshake, the borrowing of connections for calls, the
// calls and their waiting, the read-and-dispatch loop, and failure and close; the pieces it
// builds on own their own state: Connection (socket I/O), HandleTable (the binders on the
// wire), OnewayQueues (oneway order), SendCredit and ReceiveCredit (oneway flow), DeathLinks
// (death notices).
//
// Connections: a session runs over one or more connected Unix domain stream sockets, each in
// a Channel. The first (primary) carries the hellos, oneway calls (so that they stay in
// order), releases and the offers of further connections. A thread making a two-way call
// borrows a channel of its own (opening one, up to a limit, by sending one end of a new socket
// pair over the primary, or waiting briefly for one on a lane when those are all busy); it
// writes its request, reads its reply itself and runs whatever the peer nests in the call,
// with no other thread involved. A request the peer nests in a call of
// ours travels on the channel of that call; a call made while running a peer's request goes
// back on the channel the request came on.
//
// Reading: at most one thread reads a channel at a time (its reader). A caller waiting for its
// reply reads when nobody else does, and hands frames meant for other threads over; a pool
// thread reads when the socket is armed in the pool's epoll set and nobody waits; a channel
// the peer opened is read by a thread of its own (up to a process-wide cap). No reader ever
// waits for queue space, and a pool thread never waits in a receive.
//
// Sending: whole frames, one sender at a time per connection; never while holding the
// session's mutex (a send blocks while the peer does not read).
//
// Peer death: end of stream, a socket error or a malformed frame on the primary (or a
// malformed frame on any channel) fails the session: waiting and later calls get
// STATUS_DEAD_OBJECT, the exports (the peer's references) are dropped, death links fire on a
// pool thread. Other sessions are unaffected.
//
// Ownership: the pool, every RemoteBinder and every thread working on the session hold a
// shared reference; the session owns its channels, which close with it. Lock order: the
// session's mutex, then a channel's call lock, then the handle table's or the pool's.
#pragma once

#include <ndk/binder_platform.h>

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brief_mutex.h"
#include "budget.h"
#include "connection.h"
#include "credit.h"
#include "death_link.h"
#include "frame_codec.h"
#include "handle_table.h"
#include "incoming.h"
#include "limits.h"
#include "owners.h"
#include "session_error.h"

namespace binder_host {

class RemoteBinder;

// A two-way call of this process waiting for its reply. Lives on the caller's stack. Other
// threads change it only with both the session's mutex and its channel's call lock held; its
// caller uses it with either (Channel).
struct Pending {
    uint32_t transactionId = 0;
    uint64_t sequence = 0;  // order of registration in the session
    uint64_t deadline = 0;  // steady microseconds; 0 for none
    std::condition_variable cv;
    bool done = false;
    bool waiting = false;  // blocked on cv, and so free to take over reading
    binder_status_t status = STATUS_OK;
    OwnedParcel reply;
    // A reply that could not be taken in: the caller drops it, outside the session's lock.
    OwnedParcel refusedReply;
    std::vector<Work> nested;  // requests of the peer nested in this call, for this thread
};

// One connection of a session as the session uses it: its socket, who reads it, and the calls
// that wait for replies on it. Everything but the connection is guarded by the session's mutex,
// and some of it by the channel's call lock too, so that a borrowed channel's borrower makes
// its calls without the session's mutex (calls of different threads on a session then share
// no lock): `pendings` is used only with the call lock held, and a borrowed channel's
// `reading`, `closable` and `retired` change only with it held. Its borrower may change them
// with the call lock alone; every other thread holds the session's mutex as well, and takes the
// call lock to look at them. Where both are taken, the session's is taken first.
class Channel {
public:
    enum class Kind {
        kPrimary,   // the session's first connection; in the pool's epoll set
        kBorrowed,  // opened by this side for its own two-way calls; read only by its borrower
        kAccepted,  // opened by the peer for its calls; read by a thread of its own or the pool
    };

    Channel(Kind kind, uint64_t id, UniqueFd fd) : kind_(kind), connection_(id, std::move(fd)) {}

    Kind kind() const { return kind_; }
    Connection& connection() { return connection_; }
    const Connection& connection() const { return connection_; }

    // The call lock; see the class comment.
    std::unique_lock<std::mutex> lockCalls() { return lockBriefly(callMutex_); }
    // A borrowed channel: taken by a thread for its call (Session::channelForCall).
    std::atomic<bool> inUse{false};
    size_t slot = 0;  // a borrowed channel's in Session::borrowedSlots_, set before it is published
    // A borrowed channel on a lane: when it was last given back (steady microseconds), for
    // threads deciding whether to wait for it (Session::waitForLane); and, used only by its
    // borrower (inUse or the hand-off orders the borrowers), the thread that took it last (a
    // token of that thread's) and since when that thread has it.
    std::atomic<uint64_t> freedAt{0};
    const void* lastBorrower = nullptr;
    uint64_t handedAt = 0;

    std::atomic<bool> retired{false};  // ended alone (its end of stream came before the primary's)
    bool dedicated = false;  // read by a thread of its own instead of the pool
    bool reading = false;    // the reader role is taken
    bool armed = false;      // in the epoll set and armed
    bool paused = false;     // not read for requests while the peer's budget is exhausted
    bool closable = false;   // ended, and the pool no longer watches it: its socket may close
    // A dedicated channel's own thread runs a plain request while it keeps the reader role,
    // so that it reads the next one without taking the session's lock (Session::readFrames).
    // A call on the channel that needs the role takes it back (an exchange, outside or under
    // the lock), and the thread then waits for the role like anyone else (ownerWaiting).
    std::atomic<bool> lent{false};
    bool ownerWaiting = false;
    // Its shared-memory lane: offered by this side (kAccepted) or taken from the peer (kBorrowed).
    enum class Lane { kNone, kOffered, kOn };
    Lane lane = Lane::kNone;
    uint64_t laneBytes = 0;  // its region's bytes, counted in the session's budget
    std::vector<Pending*> pendings;
    // The export the last request read on this channel was for, so that the next requests for
    // it take no lock another channel's take (Session::targetOf); used with the call lock held,
    // and let go of whenever exports are dropped (Session::forgetTargets).
    uint32_t targetHandle = 0;
    StrongRef target;
    // Calls on this channel that timed out, oldest first: their late replies are dropped.
    std::deque<uint32_t> timedOut;
    uint64_t partialTimer = 0;  // the partial-frame deadline a timer is set for

private:
    const Kind kind_;
    Connection connection_;
    std::mutex callMutex_;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    struct Peer {
        uid_t uid;
        pid_t pid;
    };

    // Sends this side's hello, offering `root` (may be null). With `remoteRoot`, also waits
    // for the peer's hello until `helloDeadline` (steady microseconds; 0 for the default wait),
    // before or after sending ours, and stores its root there; otherwise the peer's hello is
    // read later like any frame. On success the session is running on the pool. Takes `fd`.
    // `offersPrimaryLane`: this side (a server's accepted session, or the serving end of a
    // socket pair) moves the first connection onto a lane once both hellos offer it; the
    // other side never offers one, so two offers never cross.
    static binder_status_t start(UniqueFd fd, AIBinder* root, AIBinder** remoteRoot,
                                 std::shared_ptr<Session>* out, bool readPeerHelloFirst = false,
                                 uint64_t helloDeadline = 0, bool offersPrimaryLane = false);

    uint64_t id() const { return id_; }
    const Peer& peer() const { return peer_; }
    bool dead() const { return dead_.load(std::memory_order_acquire); }

    binder_status_t transact(RemoteBinder* target, transaction_code_t code, AParcel* request,
                             AParcel** reply, binder_flags_t flags);
    binder_status_t queryDescriptor(RemoteBinder* target, std::string* descriptor);
    binder_status_t dump(RemoteBinder* target, int fd, const char** args, uint32_t numArgs);
    // The last strong reference to an import went.
    void dropImport(RemoteBinder* binder);

    binder_status_t addDeathLink(std::shared_ptr<DeathLink> link);
    void removeDeathLink(const DeathLink* link);

    // Ends the session from this side (server stop); like a dead peer to everyone waiting.
    void close();
    // Runs `ended` once, when the session fails (at once if it has already).
    void setOnEnd(std::function<void()> ended);
    // After fork(), in the child: closes the sockets without touching any lock.
    void abandonInChild();

    // ---- Called by the pool ----
    // The channel is readable (or bytes wait in its buffer): read as a pool thread if nobody
    // else does.
    void onReadable(Channel* channel, bool fromEpoll);
    // Runs one request and, for oneway calls, the ones queued behind it for the same object.
    void execute(Work work);
    // The loop of a channel's own thread: read a request, run it, answer, until it ends.
    void serveDedicated(Channel* channel);
    // The socket of a channel on a lane hung up: every wait on the lane ends.
    void onLaneHangup(Channel* channel);

    // ---- For tests and fuzzers only (session_inline.cpp) ---------------------------------
    // Reads the primary on the calling thread instead of the pool. The first call takes the
    // primary out of the pool for good: make it before the peer has sent anything. Each call
    // reads and dispatches what is buffered or readable on the primary and runs its requests
    // here, reading as a channel's own thread does (a frame that has started must complete
    // within the frame timeout), until nothing is left. False once the session has ended.
    bool serveInline();
    // What the session holds now, to be checked against the limits. The primary's buffer
    // figures belong to its reader: ask only from the thread that serves it inline.
    struct Holdings {
        uint64_t creditGranted, creditOutstanding;
        size_t onewaysQueued, exports, imports, channels, borrowed, accepted;
        size_t primaryReadBuffer, primaryBuffered, primaryDescriptors;
    };
    Holdings holdings();
    // ---- End of the part for tests and fuzzers ---------------------------------------------

private:
    // kRunLent: run *work with the reader role kept, the lock not held (readFrames with `lend`).
    enum class Next { kKeepReading, kStop, kRun, kRunLent };
    // What a reader lets go of once it has left the lock: dropping a reference or a parcel may
    // run a binder's onDestroy or send a release.
    struct Garbage {
        std::vector<StrongRef> refs;
        std::vector<OwnedParcel> parcels;
    };

    // What a reader makes of a frame before it takes the lock, so that every reader of the
    // session does not hold it while it allocates and copies: a request with everything but
    // where it goes (a fault in it noted), or the parcel of a reply without binders.
    struct Prepared {
        enum class Kind { kNone, kRequest, kReply };
        Kind kind = Kind::kNone;
        Work request;
        bool failed = false;
        SessionError error = SessionError::kMalformedFrame;
        OwnedParcel reply;
        binder_status_t replyStatus = STATUS_OK;  // of filling `reply` in (replyParcel)
    };

    Session(UniqueFd fd, Peer peer, bool offersPrimaryLane);

    // ---- Handshake ----
    binder_status_t sendHello(AIBinder* root);
    // Reads the peer's hello on the primary before anyone else reads it, within the hello
    // deadline. *root receives the peer's root (one reference) or null.
    binder_status_t readHello(AIBinder** root, uint64_t deadline);
    // The peer's hello (lock held); *root receives its root, if any. False with *error set
    // when the hello is refused.
    bool processHello(const DecodedFrame& frame, RemoteBinder** root, SessionError* error);

    // ---- Reading and dispatch ----
    // Reads frames until this thread's business with the channel is done; the reader role is
    // held at entry and handed on at exit, with the lock held both times. `mine` is the
    // calling thread's pending call, or null for a pool thread; *work receives a request for
    // this thread to run (kRun).
    // `lend` (a dedicated channel's own thread only): a plain two-way request read while the
    // session goes on normally comes back as kRunLent, without the lock being taken again and
    // with the role kept (Channel::lent); readFrames may then be called again with the lock not
    // held, to read on. A caller on a borrowed channel whose reply completeOwnReply took in
    // gets kStop with the lock not held and the role handed back.
    Next readFrames(Channel& channel, std::unique_lock<std::mutex>& lock, Pending* mine, Work* work,
                    bool lend = false);
    // Whether a request read by a dedicated channel's own thread may run with the role lent:
    // a two-way transaction, not nested in a call of ours, built without a fault.
    static bool lendable(const DecodedFrame& frame, const Prepared& prepared);
    // One frame (lock held). What to let go of goes to *garbage, for the reader to release
    // outside the lock; a protocol fault sets *failed and *error.
    Next dispatch(Channel& channel, const DecodedFrame& frame, Pending* mine, Work* work,
                  Garbage* garbage, bool* failed, SessionError* error, Prepared& prepared);
    Next dispatchReply(Channel& channel, const DecodedFrame& frame, Pending* mine,
                       Garbage* garbage, bool* failed, SessionError* error, Prepared& prepared);
    // A request (lock held). Never waits: oneway calls are bounded by the credit granted.
    Next dispatchRequest(Channel& channel, const DecodedFrame& frame, Pending* mine, Work* work,
                         bool* failed, SessionError* error, Prepared& prepared);
    // The reader's part of a frame that needs no lock (the reader role held, the peer's hello
    // seen): see Prepared.
    void prepare(Channel& channel, const DecodedFrame& frame, Prepared* prepared);
    // A request's Work from its frame: its target, charge or credit and parcel (no lock
    // needed). False with *error set when the frame breaks the credit rule.
    bool buildRequest(Channel& channel, const DecodedFrame& frame, Work* request, SessionError* error);
    // A reply's parcel, filled in from the frame, and *status of doing so (null when there was
    // no memory for a parcel).
    OwnedParcel replyParcel(const DecodedFrame& frame, binder_status_t* status);
    // Drops the exports whose release no longer races a reply (lock held).
    void dropReleased(std::vector<StrongRef>* dropped);
    // Takes in a connection the peer offered on `from` (lock held).
    bool acceptConnection(Channel& from, SessionError* error);
    // ---- Lanes ----
    // Whether both hellos offered lanes (lock held).
    bool lanesAgreed() const { return (capabilitiesOffered_ & peerCapabilities_ & kCapabilityLane) != 0; }
    bool primaryLaneAgreed() const {
        constexpr uint32_t kBoth = kCapabilityLane | kCapabilityPrimaryLane;
        return (capabilitiesOffered_ & peerCapabilities_ & kBoth) == kBoth;
    }
    // From a channel's own thread before it reads (or a pool thread for the primary, once the
    // peer's hello is in): moves the channel onto a lane of its own, when lanes are agreed and
    // the session has room for one.
    void offerLane(Channel& channel);
    // A kOpenLane frame (lock held): the peer's offer on a channel this side opened, or its
    // answer to ours. False with *error set when the frame breaks the rules.
    bool takeLane(Channel& channel, const DecodedFrame& frame, SessionError* error);
    // Hands the reader role on: to a waiting caller, to a pool thread, or back to epoll.
    void releaseReader(Channel& channel);

    // ---- Calls ----
    // The channel for a two-way call from this thread: the one a request of the peer that
    // this thread runs came on, else one borrowed for the call (*borrowed), else the primary.
    // `lock` (the session's, unlocked on entry) is held on return but for a borrowed channel,
    // whose call takes the channel's call lock alone.
    // It may wait briefly for a busy channel on a lane, within `deadline` (waitForLane).
    Channel* channelForCall(bool* borrowed, std::unique_lock<std::mutex>& lock, uint64_t deadline);
    // An idle borrowed channel (one on a lane, with `lanesOnly`), taken (Channel::inUse), or null.
    Channel* takeIdleBorrowed(bool lanesOnly);
    // Whether calls pass through the borrowed channels on lanes: one was given back within
    // kLaneCyclingMicros.
    bool lanesCycling() const;
    // Waits up to kLaneHandOffWaitMicros (and the deadline) for a borrowed channel on a lane
    // to be handed over or to go idle, and returns it taken; null when none came.
    Channel* waitForLane(uint64_t deadline);
    // Gives a borrowed channel back (no lock needed); a retired one makes room for a new one.
    // One on a lane, held kLaneHoldMicros, goes to a thread waiting for one.
    void giveBack(Channel* channel);
    // giveBack's hand-off to a waiting thread; false when nobody takes it.
    bool handOff(Channel* channel, uint64_t now);
    // A channel on a lane this thread borrows: tried first by its next call (takeIdleBorrowed),
    // and held kLaneHoldMicros from when the thread first took it before it is handed over.
    void keepLane(Channel* channel);
    // Opens a borrowed channel, taken for the caller's call; the caller has counted it.
    binder_status_t openChannel(Channel** opened);
    // Sends a request (which may be empty) and, unless it is oneway (FLAG_ONEWAY), gives it a
    // transaction id and waits for the reply in `pending` until `deadline` (0: no deadline). A
    // oneway request takes its credit first, or fails with STATUS_WOULD_BLOCK.
    binder_status_t call(FrameHeader header, OwnedParcel request, Pending& pending, int fd,
                         uint64_t deadline);
    // Waits for the call's reply, then gives a `borrowed` channel back. `reading`: the caller
    // took the reader role when it made the call.
    binder_status_t waitForReply(Channel& channel, Pending& pending, bool borrowed, bool reading);
    // Runs a request the peer nested in the call, within what is left of the call's time (lock
    // held; released while it runs).
    void runNested(Pending& pending, Work work, std::unique_lock<std::mutex>& lock);
    // Takes a call off its channel's list of waiting calls (its call lock held).
    void forget(Channel& channel, Pending& pending);
    // A reader waiting on a borrowed channel for `mine` read its reply, which has no binders:
    // the call is completed under the channel's call lock alone, when nothing else waits on
    // the channel. False when the session's bookkeeping is needed (dispatch under its lock).
    bool completeOwnReply(Channel& channel, const DecodedFrame& frame, Pending& mine, Prepared& prepared);
    // The call waited past its deadline (lock held, released on return): it is forgotten, and
    // its channel retired (a borrowed one) or told to drop the late reply.
    void timeOut(Channel& channel, Pending& pending, std::unique_lock<std::mutex>& lock);
    // Runs a request on this thread, without a slot when it is a control request (a descriptor
    // query), else in one of the pool's.
    void runCounted(Work work, bool mayQueue);
    // Sends a frame from a thread that must not wait for a peer that does not read (an
    // executing one): what the peer does not take is queued, counted in the budget, and sent
    // from a timer (flushOutbox).
    void sendWithoutWaiting(Channel& channel, FrameHeader header, const uint8_t* data, size_t dataBytes,
                            const uint32_t* offsets, size_t objectCount);
    void sendCredit(uint64_t bytes);
    void sendReply(Channel& channel, uint32_t transactionId, binder_status_t status, AParcel* reply);
    void sendRelease(uint32_t handle, uint64_t count);
    size_t sendLimit() const;
    // A two-way call's place in the session's order (Pending::sequence), whose low 32 bits,
    // never 0, are its transaction id; taken with the call's channel's call lock held.
    uint64_t nextCallSequence();
    void runOne(Work& work);
    // For a oneway runner on a lane with a few calls queued: waits briefly for a batch.
    void gatherQueued();
    // A request's target: the local binder exported as `handle`, or none; kept on the
    // channel it came on for the requests after it. With `take` (a two-way request), the kept
    // reference itself is handed out, with *takenAt set for giveTargetBack, so that requests on
    // one channel for one object neither take nor drop a reference that other channels' do.
    StrongRef targetOf(Channel& channel, uint32_t handle, bool take, uint64_t* takenAt);
    // A request done with: a target taken from its channel goes back there, when no export
    // was dropped meanwhile and the channel has none; else it is let go of here.
    void giveTargetBack(Work& work);
    // Exports were dropped: every channel lets go of its kept target (the session's lock held;
    // the drop still holds their exports' references, so that none of these is the last).
    void forgetTargets();
    // What a received frame's binders belong to: this session, or null for a frame without
    // any (no reference taken for every frame).
    std::shared_ptr<Session> ownerFor(const DecodedFrame& frame);

    // ---- Failure and close ----
    // A send or receive on `channel` broke: the primary fails the session, another channel
    // only retires itself.
    void lose(Channel& channel);
    // Ends one channel that is not the primary: its calls fail with STATUS_DEAD_OBJECT.
    void retire(Channel& channel);
    // An ended channel the pool no longer watches closes its socket now, or when its reader
    // lets go (lock held).
    void closeEnded(Channel& channel);
    // A send on `channel` failed: a stalled peer, or one that broke a lane, fails the session,
    // else lose(channel).
    void sendFailed(Channel& channel, SendFailure failure);
    // The peer's hello is due (a session that did not wait for it at its start).
    void checkHello();
    // For a channel read by the pool holding part of a frame: a timer reads it again when the
    // frame must be whole.
    void watchPartialFrame(Channel& channel);
    // ---- Budget ----
    // A channel's reader stops reading requests while the budget is exhausted (lock held).
    void pause(Channel& channel);
    // Room was made: paused channels are read again.
    void resumeReading();
    // Sends what a channel's outbox holds; while bytes are left it tries again after
    // `delayMs` (doubling up to kOutboxRetryMaxMs), and a peer that takes none of them for the
    // send stall timeout fails the session.
    void flushOutbox(Channel* channel, uint32_t delayMs);
    std::unique_ptr<Channel> newChannel(Channel::Kind kind, UniqueFd fd);

    void closeIfIdle();  // lock held
    void shutdownAll();  // lock held
    // Fails the session: see the header comment. Reported on stderr unless ordinary.
    void fail(SessionError error, FrameError detail = FrameError::kOk);

    static std::atomic<uint64_t> nextId_;

    const uint64_t id_;
    const Peer peer_;
    Channel* primary_ = nullptr;  // set once, in the constructor
    std::atomic<bool> dead_{false};
    std::atomic<bool> abandoned_{false};
    std::atomic<uint32_t> peerMaxFrame_{0};  // 0 until the peer's hello
    const uint32_t capabilitiesOffered_;     // in this side's hello
    const bool offersPrimaryLane_;           // see start()

    // What the peer makes us hold (budget.h); shared with the charges of its requests.
    const std::shared_ptr<SessionBudget> budget_;
    HandleTable handles_;
    OnewayQueues oneways_;
    DeathLinks links_;
    SendCredit sendCredit_;
    ReceiveCredit receiveCredit_;

    // State below is guarded by mutex_, and so is the channels' state.
    std::mutex mutex_;
    // Every channel, the primary first; the list only grows, so pointers stay valid.
    std::vector<std::unique_ptr<Channel>> channels_;
    // Borrowed channels open, by slot (null: a free one): a thread takes an idle one with its
    // inUse flag, without the lock; the count includes channels being opened.
    std::array<std::atomic<Channel*>, kMaxBorrowedConnections> borrowedSlots_;
    std::atomic<uint32_t> borrowedCount_{0};
    // Threads waiting for a channel on a lane (waitForLane), and the channels handed to them,
    // taken for them; guarded by laneWaitMutex_, the count also read without it as a hint.
    std::mutex laneWaitMutex_;
    std::condition_variable laneHanded_;
    std::vector<Channel*> handedLanes_;
    uint32_t laneWaiterCount_ = 0;
    std::atomic<uint32_t> laneWaiters_{0};
    uint32_t acceptedCount_ = 0;
    bool helloSeen_ = false;
    uint32_t peerCapabilities_ = 0;  // in the peer's hello
    uint32_t lanesOffered_ = 0;      // channels of the peer's on lanes of ours
    std::atomic<uint32_t> lanesTaken_{0};  // channels of ours on lanes of the peer's (read without the lock)
    uint64_t lanesTakenBytes_ = 0;   // their regions' bytes
    uint64_t helloTimerAt_ = 0;        // the timer that checks for the peer's hello, if any
    uint64_t helloTimerSequence_ = 0;
    // The last call's sequence (nextCallSequence); on a line of its own, since every call
    // writes it and other threads read the lines around it for every call.
    alignas(64) std::atomic<uint64_t> lastPendingSequence_{0};
    bool closingIdle_ = false;
    bool dedicatedCapReported_ = false;
    std::function<void()> onEnd_;
    std::vector<Channel*> pausedChannels_;
    std::condition_variable roomCv_;  // a paused dedicated channel's thread waits here

    friend class ThreadPool;
};

}  // namespace binder_host
