#include "session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <new>

#include "brief_mutex.h"
#include "call_scope.h"
#include "clock.h"
#include "cpu_relax.h"
#include "deadline.h"
#include "events.h"
#include "limits.h"
#include "parcel.h"
#include "remote_binder.h"
#include "thread_pool.h"
#include "trace.h"
#include "trace_tap.h"

namespace binder_host {

namespace {

// Object offsets of the frame being sent by this thread, kept to avoid an allocation per call.
thread_local std::vector<uint32_t> tOffsets __attribute__((tls_model("initial-exec")));

// Reads exactly `count` bytes before `deadlineMs` (steady clock, ms), for the handshake.
binder_status_t readExactly(int fd, uint8_t* bytes, size_t count, uint64_t deadlineMs) {
    size_t done = 0;
    while (done < count) {
        uint64_t now = monotonicMicros() / 1000;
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

SessionError fromReceive(ReceiveOutcome outcome) {
    switch (outcome) {
        case ReceiveOutcome::kFrame:
        case ReceiveOutcome::kTimedOut:
        case ReceiveOutcome::kWouldBlock:
        case ReceiveOutcome::kFailed: return SessionError::kConnectionFailed;
        case ReceiveOutcome::kFrameTimedOut: return SessionError::kFrameTimedOut;
        // A frame cut short by the peer's exit is an ordinary end too.
        case ReceiveOutcome::kEndOfStream:
        case ReceiveOutcome::kEndOfStreamInFrame: return SessionError::kEndOfStream;
        case ReceiveOutcome::kMalformed: return SessionError::kMalformedFrame;
        case ReceiveOutcome::kTooManyDescriptors: return SessionError::kTooManyDescriptors;
        case ReceiveOutcome::kDescriptorsCutOff: return SessionError::kDescriptorsCutOff;
        case ReceiveOutcome::kOutOfMemory: return SessionError::kOutOfMemory;
        case ReceiveOutcome::kLaneCorrupt: return SessionError::kLaneCorrupt;
    }
    return SessionError::kConnectionFailed;
}

FrameHeader headerOf(MessageType type) {
    FrameHeader header{};
    header.type = static_cast<uint32_t>(type);
    return header;
}

}  // namespace

std::atomic<uint64_t> Session::nextId_{1};

// ---- Handshake --------------------------------------------------------------------------------

Session::Session(UniqueFd fd, Peer peer, bool offersPrimaryLane)
    : id_(nextId_.fetch_add(1)),
      peer_(peer),
      capabilitiesOffered_(laneOffered() ? kCapabilityLane | kCapabilityPrimaryLane : 0),
      offersPrimaryLane_(offersPrimaryLane),
      budget_(std::make_shared<SessionBudget>(sessionBudgetBytes())),
      // The peer may fill the whole budget with oneway calls, never more.
      receiveCredit_(std::min<uint64_t>(budget_->limit(), kMaxOnewayCreditBytes)) {
    for (std::atomic<Channel*>& slot : borrowedSlots_) slot.store(nullptr, std::memory_order_relaxed);
    channels_.reserve(4);
    std::unique_ptr<Channel> primary = newChannel(Channel::Kind::kPrimary, std::move(fd));
    primary_ = primary.get();
    channels_.push_back(std::move(primary));
}

std::unique_ptr<Channel> Session::newChannel(Channel::Kind kind, UniqueFd fd) {
    auto channel = std::make_unique<Channel>(kind, nextId_.fetch_add(1), std::move(fd));
    channel->connection().setSendTimeout(sendStallMs());
    channel->connection().setBudget(budget_);
    return channel;
}

binder_status_t Session::start(UniqueFd fd, AIBinder* root, AIBinder** remoteRoot,
                               std::shared_ptr<Session>* out, bool readPeerHelloFirst,
                               uint64_t helloDeadline, bool offersPrimaryLane) {
    if (helloDeadline == 0) helloDeadline = monotonicMicros() + uint64_t{helloTimeoutMs()} * 1000;
    openTraceTapFromEnvironment();
    int type = 0;
    socklen_t typeLength = sizeof(type);
    ucred credentials{};
    socklen_t credentialsLength = sizeof(credentials);
    if (getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM ||
        getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsLength) != 0) {
        return STATUS_BAD_VALUE;
    }
    std::shared_ptr<Session> session;
    try {
        session.reset(new Session(std::move(fd), Peer{credentials.uid, credentials.pid}, offersPrimaryLane));
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    std::weak_ptr<Session> weakSession = session;
    session->budget_->setResume([weakSession] {
        ThreadPool::instance().post([weakSession] {
            if (std::shared_ptr<Session> self = weakSession.lock()) self->resumeReading();
        });
    });

    // A connecting client reads first: a refused client has then sent nothing, and the refusal
    // frame is not lost to a reset. Both ends of an adopted socket send first, which cannot
    // deadlock.
    AIBinder* peerRoot = nullptr;
    binder_status_t status = STATUS_OK;
    if (readPeerHelloFirst && remoteRoot != nullptr) status = session->readHello(&peerRoot, helloDeadline);
    if (status == STATUS_OK) status = session->sendHello(root);
    if (status == STATUS_OK && !readPeerHelloFirst && remoteRoot != nullptr) {
        status = session->readHello(&peerRoot, helloDeadline);
    }
    StrongRef ownedRoot = StrongRef::adopt(peerRoot);
    if (status != STATUS_OK) return status;
    if (remoteRoot != nullptr) *remoteRoot = ownedRoot.release();

    {
        std::lock_guard<std::mutex> lock(session->mutex_);
        if (remoteRoot == nullptr) {
            // The peer's hello comes later, like any frame, but not later than this; the timer
            // goes once it is there.
            std::weak_ptr<Session> weak = session;
            const ThreadPool::TimerId timer = ThreadPool::instance().schedule(helloDeadline, [weak] {
                if (std::shared_ptr<Session> self = weak.lock()) self->checkHello();
            });
            session->helloTimerAt_ = timer.at;
            session->helloTimerSequence_ = timer.sequence;
        }
        session->primary_->armed = true;
        ThreadPool::instance().addConnection(session, session->primary_);
    }
    if (out != nullptr) *out = session;
    return STATUS_OK;
}

binder_status_t Session::sendHello(AIBinder* root) {
    // Our hello: protocol version, our frame limit, our root, what we offer and the oneway
    // credit the peer starts with.
    FrameHeader hello = headerOf(MessageType::kHello);
    hello.code = kProtocolVersion;
    hello.flags = static_cast<uint32_t>(maxFrameBytes());
    HelloBody body{kBinderNull, 0, capabilitiesOffered_, static_cast<uint32_t>(receiveCredit_.grant())};
    uint32_t offset = 0;
    size_t objectCount = 0;
    if (root != nullptr) {
        if (root->isRemote()) return STATUS_INVALID_OPERATION;
        uint32_t handle = handles_.exportBinder(root);
        if (handle == 0) return STATUS_NO_MEMORY;
        body.rootKind = kBinderSenderObject;
        body.rootHandle = handle;
        objectCount = 1;
    }
    if (primary_->connection().send(hello, reinterpret_cast<const uint8_t*>(&body), sizeof(body),
                                    &offset, objectCount) != STATUS_OK) {
        return STATUS_DEAD_OBJECT;
    }
    return STATUS_OK;
}

binder_status_t Session::readHello(AIBinder** root, uint64_t deadlineMicros) {
    int fd = primary_->connection().fd();
    uint64_t deadline = (deadlineMicros + 999) / 1000;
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
    status = readExactly(fd, bytes.data() + kFrameHeaderBytes, bytes.size() - kFrameHeaderBytes, deadline);
    if (status != STATUS_OK) return status;
    DecodedFrame frame{};
    if (decodeFrame(bytes.data(), bytes.size(), maxFrameBytes(), &frame) != FrameError::kOk) {
        return STATUS_BAD_VALUE;
    }
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    RemoteBinder* peerRoot = nullptr;
    SessionError error;
    if (!processHello(frame, &peerRoot, &error)) return STATUS_BAD_VALUE;
    *root = peerRoot;
    return STATUS_OK;
}

void Session::checkHello() {
    {
        std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
        if (helloSeen_ || dead()) return;
    }
    fail(SessionError::kHelloTimedOut);
}

bool Session::processHello(const DecodedFrame& frame, RemoteBinder** root, SessionError* error) {
    if (frame.header.code != kProtocolVersion) {
        *error = SessionError::kUnsupportedVersion;
        return false;
    }
    if (frame.header.flags < kFrameHeaderBytes) {
        *error = SessionError::kPeerFrameLimitTooSmall;
        return false;
    }
    HelloBody body;
    std::memcpy(&body, frame.data, sizeof(body));
    peerMaxFrame_.store(frame.header.flags, std::memory_order_relaxed);
    sendCredit_.setGrant(body.onewayCredit);
    peerCapabilities_ = body.capabilities;
    helloSeen_ = true;
    ThreadPool::instance().cancel(ThreadPool::TimerId{helloTimerAt_, helloTimerSequence_});
    if (frame.header.objectCount == 1) {
        FlatBinder flat = frame.object(0);
        if (flat.kind != kBinderSenderObject) {
            *error = SessionError::kHelloRootNotPeers;
            return false;
        }
        *root = handles_.importRoot(shared_from_this(), flat.handle);
        if (*root == nullptr) {
            *error = SessionError::kOutOfMemory;
            return false;
        }
    }
    return true;
}

size_t Session::sendLimit() const {
    size_t own = maxFrameBytes();
    size_t peer = peerMaxFrame_.load(std::memory_order_relaxed);
    return peer == 0 ? own : std::min(own, peer);
}

uint64_t Session::nextCallSequence() {
    uint64_t sequence;
    do {
        sequence = lastPendingSequence_.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (static_cast<uint32_t>(sequence) == 0);
    return sequence;
}

// ---- Channels ---------------------------------------------------------------------------------

namespace {

// The slot of the channel on a lane that this thread took last, and whose: tried first, so
// that a thread calling back to back keeps its channel (and its lines in the cache) until it
// hands it over.
struct LaneHint {
    const void* session = nullptr;
    size_t slot = 0;
};
thread_local LaneHint tLaneHint;

}  // namespace

Channel* Session::channelForCall(bool* borrowed, std::unique_lock<std::mutex>& lock,
                                 uint64_t deadline) {
    *borrowed = false;
    // Made while running a request of this peer: back on the channel it came on, where the
    // peer's thread that waits for that request reads.
    if (const CallScope* scope = CallScope::currentFor(this)) {
        if (scope->channel() != nullptr) {
            lock = lockBriefly(mutex_);
            return scope->channel();
        }
    }
    Channel* idle = takeIdleBorrowed(false);
    if ((idle == nullptr || !idle->connection().hasLane()) &&
        lanesTaken_.load(std::memory_order_relaxed) != 0 && lanesCycling()) {
        // Every channel on a lane was busy, and calls pass through them: one handed over soon
        // costs much less than a call on a socket.
        if (idle != nullptr) idle->inUse.store(false, std::memory_order_release);
        idle = waitForLane(deadline);
        if (idle == nullptr) idle = takeIdleBorrowed(false);
    }
    if (idle != nullptr) {
        *borrowed = true;
        if (idle->connection().hasLane()) keepLane(idle);
        return idle;
    }
    uint32_t open = borrowedCount_.load(std::memory_order_relaxed);
    do {
        if (open >= kMaxBorrowedConnections) {
            lock = lockBriefly(mutex_);
            return primary_;
        }
    } while (!borrowedCount_.compare_exchange_weak(open, open + 1, std::memory_order_acquire,
                                                   std::memory_order_relaxed));
    Channel* opened = nullptr;
    if (openChannel(&opened) != STATUS_OK) {
        borrowedCount_.fetch_sub(1, std::memory_order_relaxed);
        lock = lockBriefly(mutex_);
        return primary_;
    }
    *borrowed = true;
    return opened;
}

Channel* Session::takeIdleBorrowed(bool lanesOnly) {
    auto take = [](Channel* channel) {
        return !channel->inUse.load(std::memory_order_relaxed) &&
               !channel->inUse.exchange(true, std::memory_order_acquire);
    };
    if (tLaneHint.session == this) {
        Channel* channel = borrowedSlots_[tLaneHint.slot].load(std::memory_order_acquire);
        if (channel != nullptr && channel->connection().hasLane() && take(channel)) return channel;
    }
    // Else the first idle one: channels take the first free slot, and the first channels
    // opened have the lanes, so that calls go on lanes while one is idle.
    for (std::atomic<Channel*>& slot : borrowedSlots_) {
        Channel* channel = slot.load(std::memory_order_acquire);
        if (channel == nullptr || (lanesOnly && !channel->connection().hasLane())) continue;
        if (take(channel)) return channel;
    }
    return nullptr;
}

void Session::keepLane(Channel* channel) {
    tLaneHint = {this, channel->slot};
    if (channel->lastBorrower == &tLaneHint) return;
    // A new borrower: it holds the channel from now on before it hands it over.
    channel->lastBorrower = &tLaneHint;
    channel->handedAt = monotonicMicros();
}

bool Session::lanesCycling() const {
    const uint64_t now = monotonicMicros();
    for (const std::atomic<Channel*>& slot : borrowedSlots_) {
        const Channel* channel = slot.load(std::memory_order_acquire);
        if (channel != nullptr && channel->connection().hasLane() &&
            now - channel->freedAt.load(std::memory_order_relaxed) < kLaneCyclingMicros) {
            return true;
        }
    }
    return false;
}

Channel* Session::waitForLane(uint64_t deadline) {
    const uint64_t start = monotonicMicros();
    uint64_t until = start + kLaneHandOffWaitMicros;
    if (deadline != 0 && deadline < until) until = deadline;
    std::unique_lock<std::mutex> lock(laneWaitMutex_);
    laneWaiters_.store(++laneWaiterCount_, std::memory_order_relaxed);
    Channel* taken = nullptr;
    for (uint64_t now = start;;) {
        if (!handedLanes_.empty()) {
            taken = handedLanes_.back();
            handedLanes_.pop_back();
            break;
        }
        // Idle: given back meanwhile, without a hand-off (its borrower stopped calling, or
        // went on to another one); after the first look, one without a lane will do too.
        if ((taken = takeIdleBorrowed(now == start)) != nullptr) break;
        if (dead() || now >= until) break;
        using namespace std::chrono;
        const uint64_t look = std::min(until, now + kLaneHandOffLookMicros);
        laneHanded_.wait_until(lock, steady_clock::time_point(microseconds(look)));
        now = monotonicMicros();
    }
    laneWaiters_.store(--laneWaiterCount_, std::memory_order_relaxed);
    return taken;
}

bool Session::handOff(Channel* channel, uint64_t now) {
    if (now - channel->handedAt < kLaneHoldMicros) return false;
    std::lock_guard<std::mutex> lock(laneWaitMutex_);
    if (laneWaiterCount_ <= handedLanes_.size()) return false;
    try {
        handedLanes_.push_back(channel);
    } catch (const std::bad_alloc&) {
        return false;
    }
    laneHanded_.notify_one();
    return true;
}

void Session::giveBack(Channel* channel) {
    if (!channel->retired) {
        if (channel->connection().hasLane()) {
            const uint64_t now = monotonicMicros();
            channel->freedAt.store(now, std::memory_order_relaxed);
            if (laneWaiters_.load(std::memory_order_relaxed) != 0 && handOff(channel, now)) return;
        }
        channel->inUse.store(false, std::memory_order_release);
        return;
    }
    // Never taken again: its slot and then its count make room for a new one (an opener that
    // counts itself in after this sees the slot free).
    for (std::atomic<Channel*>& slot : borrowedSlots_) {
        Channel* expected = channel;
        if (slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) break;
    }
    borrowedCount_.fetch_sub(1, std::memory_order_release);
}

binder_status_t Session::openChannel(Channel** opened) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return STATUS_NO_MEMORY;
    UniqueFd ours(fds[0]);
    UniqueFd theirs(fds[1]);
    std::unique_ptr<Channel> channel;
    try {
        channel = newChannel(Channel::Kind::kBorrowed, std::move(ours));
        std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
        channels_.reserve(channels_.size() + 1);
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    SendFailure failure = SendFailure::kNone;
    binder_status_t status = primary_->connection().send(headerOf(MessageType::kOpenConnection),
                                                         nullptr, 0, nullptr, 0, theirs.get(), &failure);
    theirs.reset();
    if (status != STATUS_OK) {
        if (failure == SendFailure::kStalled) fail(SessionError::kSendStalled);
        return status;
    }
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    // fail() has shut down the connections it knew; this one goes the same way.
    if (dead()) channel->connection().shutdown();
    *opened = channel.get();
    channels_.push_back(std::move(channel));
    lock.unlock();
    // Taken for this call, then published: the count the caller took leaves a slot free.
    (*opened)->inUse.store(true, std::memory_order_relaxed);
    for (size_t i = 0; i < borrowedSlots_.size(); ++i) {
        Channel* expected = nullptr;
        (*opened)->slot = i;
        if (borrowedSlots_[i].compare_exchange_strong(expected, *opened, std::memory_order_acq_rel)) {
            return STATUS_OK;
        }
    }
    // Only a miscount leaves no slot: the connection is not used.
    retire(**opened);
    *opened = nullptr;
    return STATUS_NO_MEMORY;
}

bool Session::acceptConnection(Channel& from, SessionError* error) {
    if (&from != primary_) {
        *error = SessionError::kOfferOutsidePrimary;
        return false;
    }
    UniqueFd fd = from.connection().takeDescriptor();
    if (!fd.valid()) {
        *error = SessionError::kOfferWithoutSocket;
        return false;
    }
    if (dead()) return true;
    if (acceptedCount_ >= kMaxAcceptedConnections) {
        *error = SessionError::kTooManyConnections;
        return false;
    }
    int type = 0;
    socklen_t typeLength = sizeof(type);
    if (getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
        *error = SessionError::kOfferNotStream;
        return false;
    }
    std::unique_ptr<Channel> channel;
    try {
        channel = newChannel(Channel::Kind::kAccepted, std::move(fd));
        channels_.reserve(channels_.size() + 1);
    } catch (const std::bad_alloc&) {
        *error = SessionError::kOutOfMemory;
        return false;
    }
    ++acceptedCount_;
    Channel* accepted = channel.get();
    channels_.push_back(std::move(channel));
    // The peer's calling thread owns the other end and sends one call at a time: a thread of
    // our own waits on this end in a plain receive, the cheapest wake-up there is, as long as
    // the process's cap on such threads allows; beyond it the pool reads the channel.
    ThreadPool& pool = ThreadPool::instance();
    if (pool.tryBeginDedicated()) {
        accepted->dedicated = true;
        std::thread thread = ThreadPool::startThread([self = shared_from_this(), accepted] {
            self->serveDedicated(accepted);
            ThreadPool::instance().dedicatedEnded();
        });
        if (thread.joinable()) {
            thread.detach();
            return true;
        }
        accepted->dedicated = false;
        pool.dedicatedEnded();
    }
    if (!dedicatedCapReported_) {
        dedicatedCapReported_ = true;
        emit(PeerEvent{ABINDER_HOST_EVENT_BOUND_HIT, peer_.uid, peer_.pid, id_, ABINDER_HOST_BOUND_DEDICATED_THREADS,
                       "the process's threads for opened connections: the pool reads its connections beyond"});
    }
    accepted->armed = true;
    pool.addConnection(shared_from_this(), accepted);
    return true;
}

void Session::offerLane(Channel& channel) {
    if (!laneOffered()) return;
    const bool primary = &channel == primary_;
    {
        std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
        if (dead() || channel.retired || !lanesAgreed() || channel.lane != Channel::Lane::kNone) return;
        if (primary ? !primaryLaneAgreed() : lanesOffered_ >= kMaxLanesPerSession) return;
        // The region counts in the process's total too: none that would take it to its cap.
        if (processBudgetUsed() + kLaneRegionChargeBytes >= processBudgetBytes()) return;
        if (!primary) ++lanesOffered_;
        channel.lane = Channel::Lane::kOffered;
    }
    std::unique_ptr<LaneLink> lane;
    std::unique_ptr<LaneRegion> region;
    if (LaneRegion::create(kLaneRingBytes, &region) == LaneRegionError::kOk) {
        const uint64_t bytes = region->regionBytes();
        try {
            lane = std::make_unique<LaneLink>(std::move(region), BudgetHold(budget_, bytes), primary);
        } catch (const std::bad_alloc&) {
        }
    }
    if (!lane) {
        // No lane this time: the channel stays on its socket.
        std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
        if (!primary) --lanesOffered_;
        channel.lane = Channel::Lane::kNone;
        return;
    }
    SendFailure failure = SendFailure::kNone;
    // A pool thread (the primary's offer) never waits for a peer that does not read.
    const binder_status_t offered = channel.connection().offerLane(std::move(lane), &failure, !primary);
    if (offered == STATUS_WOULD_BLOCK) {
        std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
        channel.lane = Channel::Lane::kNone;  // the primary stays on its socket
        return;
    }
    if (offered != STATUS_OK) {
        sendFailed(channel, failure);
        return;
    }
    // The first connection's reader sees the socket's end itself, through the pool's epoll set.
    if (primary) return;
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    if (!channel.retired && !dead()) ThreadPool::instance().watchHangup(shared_from_this(), &channel);
}

bool Session::takeLane(Channel& channel, const DecodedFrame& frame, SessionError* error) {
    auto refuse = [&](SessionError why) {
        *error = why;
        return false;
    };
    const bool primary = &channel == primary_;
    // A doorbell on a connection whose frames it could wake: the socket's reader took it away.
    if (frame.header.code == kLaneDoorbell) return refuse(SessionError::kLaneUnexpected);
    if (frame.header.code == kLaneAccepted) {
        const bool offered = primary ? offersPrimaryLane_ : channel.kind() == Channel::Kind::kAccepted;
        if (!offered || channel.lane != Channel::Lane::kOffered) return refuse(SessionError::kLaneUnexpected);
        if (!channel.connection().readLane()) return refuse(SessionError::kLaneUnexpected);
        channel.lane = Channel::Lane::kOn;
        if ((traceWanted() & kTraceStderr) != 0) printLaneOn(id_, channel.connection().id());
        return true;
    }
    UniqueFd fd = channel.connection().takeDescriptor();
    const bool mayOffer = primary ? !offersPrimaryLane_ && primaryLaneAgreed()
                                  : channel.kind() == Channel::Kind::kBorrowed && lanesAgreed();
    if (!mayOffer || channel.lane != Channel::Lane::kNone) return refuse(SessionError::kLaneUnexpected);
    if (!fd.valid()) return refuse(SessionError::kLaneRefused);
    if (!primary && lanesTaken_ >= kMaxLanesPerSession) return refuse(SessionError::kTooManyLanes);
    std::unique_ptr<LaneRegion> region;
    const LaneRegionError mapped = LaneRegion::mapPeer(fd.get(), &region);
    if (mapped != LaneRegionError::kOk) {
        return refuse(mapped == LaneRegionError::kSystem ? SessionError::kOutOfMemory : SessionError::kLaneRefused);
    }
    // The peer's frames after its offer are on the lane already: it cannot be declined. The
    // peer's regions together may be as large as those of ours it could take (the first
    // connection's and kMaxLanesPerSession more).
    const uint64_t bytes = region->regionBytes();
    if (lanesTakenBytes_ + bytes > (kMaxLanesPerSession + 1) * kLaneRegionChargeBytes) {
        return refuse(SessionError::kTooManyLanes);
    }
    std::unique_ptr<LaneLink> lane;
    try {
        lane = std::make_unique<LaneLink>(std::move(region), BudgetHold(budget_, bytes), primary);
    } catch (const std::bad_alloc&) {
        return refuse(SessionError::kOutOfMemory);
    }
    if (!primary) ++lanesTaken_;
    lanesTakenBytes_ += bytes;
    channel.lane = Channel::Lane::kOn;
    channel.laneBytes = bytes;
    channel.connection().acceptLane(std::move(lane));
    if (!primary) ThreadPool::instance().watchHangup(shared_from_this(), &channel);
    if ((traceWanted() & kTraceStderr) != 0) printLaneOn(id_, channel.connection().id());
    return true;
}

void Session::onLaneHangup(Channel* channel) {
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    channel->connection().markLaneDead();
}

void Session::serveDedicated(Channel* channel) {
    offerLane(*channel);
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    while (!dead() && !channel->retired) {
        if (channel->reading) {
            // A call made on the channel took the role lent to this thread: it hands it back.
            channel->ownerWaiting = true;
            roomCv_.wait_for(lock, std::chrono::milliseconds(100));
            channel->ownerWaiting = false;
            continue;
        }
        if (channel->paused) {
            // Woken by resumeReading(); the periodic look covers room made by the process cap.
            roomCv_.wait_for(lock, std::chrono::milliseconds(100));
            if (channel->paused && !budget_->exhausted()) channel->paused = false;
            continue;
        }
        channel->reading = true;
        Work work;
        Next next = readFrames(*channel, lock, nullptr, &work, true);
        while (next == Next::kRunLent) {
            runCounted(std::move(work), false);
            // Taken back meanwhile: this thread no longer reads.
            if (!channel->lent.exchange(false)) break;
            next = readFrames(*channel, lock, nullptr, &work, true);
        }
        if (next == Next::kRun) {
            lock.unlock();
            runCounted(std::move(work), false);
        }
        if (!lock.owns_lock()) relockBriefly(lock);
    }
}

// ---- Calls ------------------------------------------------------------------------------------

binder_status_t Session::call(FrameHeader header, OwnedParcel request, Pending& pending, int fd,
                              uint64_t deadline) {
    size_t objectCount = request ? request->objects().size() : 0;
    size_t frameBytes = kFrameHeaderBytes + request.size() + 4 * objectCount;
    if (frameBytes > sendLimit()) return STATUS_FAILED_TRANSACTION;
    std::vector<uint32_t>& offsets = tOffsets;
    offsets.clear();
    if (request) {
        binder_status_t status = handles_.flatten(this, request.get(), &offsets);
        if (status != STATUS_OK) return status;
    }
    if ((header.flags & FLAG_ONEWAY) != 0) {
        // Oneway: on the primary, within the credit the peer granted; never waits for it.
        if (!sendCredit_.take(onewayCost(frameBytes))) return STATUS_WOULD_BLOCK;
        SendFailure failure = SendFailure::kNone;
        if (primary_->connection().send(header, request ? request->data() : nullptr, request.size(),
                                        offsets.data(), offsets.size(), fd, &failure) == STATUS_OK) {
            return STATUS_OK;
        }
        sendFailed(*primary_, failure);
        return STATUS_DEAD_OBJECT;
    }
    const CallScope* scope = CallScope::currentFor(this);
    header.parentId = scope != nullptr ? scope->transactionId() : 0;
    pending.deadline = deadline;
    // A borrowed connection the peer closed on its own is found out by the send; when not a
    // byte went out, the call is tried once more on a fresh one.
    binder_status_t status = STATUS_DEAD_OBJECT;
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool borrowed = false;
        std::unique_lock<std::mutex> lock;  // the session's; not taken for a borrowed channel
        Channel* channel = channelForCall(&borrowed, lock, deadline);
        // A borrowed channel is read by its borrower alone: it takes the reader role with the
        // call, so that it reads the reply without taking a lock again before it comes.
        bool reads = false;
        {
            std::unique_lock<std::mutex> calls = channel->lockCalls();
            if (dead() || channel->retired) {
                calls.unlock();
                if (borrowed) giveBack(channel);
                // A borrowed one that ended as it was taken: the call goes on another.
                if (borrowed && !dead() && attempt == 0) continue;
                return STATUS_DEAD_OBJECT;
            }
            pending.sequence = nextCallSequence();
            header.transactionId = static_cast<uint32_t>(pending.sequence);
            pending.transactionId = header.transactionId;
            channel->pendings.push_back(&pending);
            reads = borrowed && !channel->reading;
            if (reads) channel->reading = true;
        }
        if (lock.owns_lock()) lock.unlock();
        SendFailure failure = SendFailure::kNone;
        status = channel->connection().send(header, request ? request->data() : nullptr,
                                            request.size(), offsets.data(), offsets.size(), fd,
                                            &failure, deadline);
        if (status == STATUS_OK && failure != SendFailure::kTimedOut) {
            // The request keeps the peer's binders in it referenced until the peer has
            // answered: their release cannot overtake the request on another connection.
            status = waitForReply(*channel, pending, borrowed, reads);
            request.reset();
            return status;
        }
        const bool retry = borrowed && failure == SendFailure::kUnsent && attempt == 0;
        {
            std::unique_lock<std::mutex> calls = channel->lockCalls();
            if (reads) {
                channel->reading = false;
                if (channel->closable) channel->connection().close();  // ended meanwhile
            }
            if (failure == SendFailure::kTimedOut || retry) forget(*channel, pending);
        }
        if (failure == SendFailure::kTimedOut) {
            // A full lane until the call's deadline: nothing went out, and the channel goes on.
            if (borrowed) giveBack(channel);
            return STATUS_TIMED_OUT;
        }
        status = STATUS_DEAD_OBJECT;
        // Completes and forgets every pending call of the channel (this one too, unless it is
        // tried again).
        sendFailed(*channel, failure);
        if (borrowed) giveBack(channel);
        if (!retry) break;
    }
    return status;
}

namespace {

// Takes the reader role for a waiting caller when nobody holds it, or back from the channel's
// own thread it was lent to.
bool takeReading(Channel& channel) {
    std::unique_lock<std::mutex> calls = channel.lockCalls();
    if (channel.reading && !channel.lent.exchange(false)) return false;
    channel.reading = true;
    return true;
}

}  // namespace

binder_status_t Session::waitForReply(Channel& channel, Pending& pending, bool borrowed, bool reading) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (reading) {
        // The role came with the call: the lock is taken when the reply is in, and not at all
        // when the call could be completed under the channel's call lock.
        Work work;
        if (readFrames(channel, lock, &pending, &work) == Next::kRun) runNested(pending, std::move(work), lock);
        if (!lock.owns_lock()) {
            if (borrowed) giveBack(&channel);
            return pending.status;
        }
    } else {
        lock = lockBriefly(mutex_);
    }
    while (!pending.done) {
        if (!pending.nested.empty()) {
            // Nested work runs to its end, within what is left of this call's time.
            Work work = std::move(pending.nested.front());
            pending.nested.erase(pending.nested.begin());
            runNested(pending, std::move(work), lock);
            continue;
        }
        if (pending.deadline != 0 && monotonicMicros() >= pending.deadline) {
            timeOut(channel, pending, lock);
            if (borrowed) giveBack(&channel);
            return STATUS_TIMED_OUT;
        }
        // The role may be lent to the channel's own thread while it runs a request (the one
        // this call is made from, or another): taken back, it is this caller's.
        if (takeReading(channel)) {
            if (channel.armed) {
                channel.armed = false;
                ThreadPool::instance().disarm(channel);
            }
            Work work;
            if (readFrames(channel, lock, &pending, &work) == Next::kRun) runNested(pending, std::move(work), lock);
            if (!lock.owns_lock()) relockBriefly(lock);  // completed under the call lock
            continue;
        }
        pending.waiting = true;
        uint64_t until = pending.deadline;
        if (channel.dedicated) {
            // Its own thread may lend itself the role at any time without telling anyone.
            const uint64_t look = monotonicMicros() + kLentRoleLookMicros;
            if (until == 0 || look < until) until = look;
        }
        if (until != 0) {
            using namespace std::chrono;
            pending.cv.wait_until(lock, steady_clock::time_point(microseconds(until)));
        } else {
            pending.cv.wait(lock);
        }
        pending.waiting = false;
    }
    if (!pending.nested.empty()) {
        // Only a misbehaving peer nests a request in a call it has already answered.
        for (Work& work : pending.nested) ThreadPool::instance().submit(shared_from_this(), std::move(work));
        pending.nested.clear();
    }
    if (borrowed) giveBack(&channel);
    return pending.status;
}

void Session::runNested(Pending& pending, Work work, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    {
        NestedWorkScope nested(pending.deadline);
        execute(std::move(work));
    }
    relockBriefly(lock);
}

void Session::forget(Channel& channel, Pending& pending) {
    auto& pendings = channel.pendings;
    pendings.erase(std::remove(pendings.begin(), pendings.end(), &pending), pendings.end());
}

void Session::timeOut(Channel& channel, Pending& pending, std::unique_lock<std::mutex>& lock) {
    std::vector<Work> nested;
    bool borrowed;
    {
        std::unique_lock<std::mutex> calls = channel.lockCalls();
        forget(channel, pending);
        pending.done = true;
        pending.status = STATUS_TIMED_OUT;
        nested.swap(pending.nested);
        // A connection of this thread's own goes with the call, unless a call it was made
        // inside still waits on it (a call made by nested work goes back on the enclosing
        // call's channel).
        borrowed = channel.kind() == Channel::Kind::kBorrowed && channel.pendings.empty();
    }
    if (!borrowed) {
        // The peer may still answer: its reply is dropped when it comes.
        if (channel.timedOut.size() >= kMaxTimedOutCalls) channel.timedOut.pop_front();
        channel.timedOut.push_back(pending.transactionId);
    }
    lock.unlock();
    if (borrowed) {
        // Nobody else uses this connection: ending it tells the peer, whose work nested in
        // the call then fails, and no late reply can be mistaken for another call's.
        nested.clear();
        retire(channel);
        return;
    }
    // Requests the peer nested in the call still wait for their answers.
    for (Work& work : nested) ThreadPool::instance().submit(shared_from_this(), std::move(work));
}

binder_status_t Session::transact(RemoteBinder* target, transaction_code_t code, AParcel* request,
                                  AParcel** reply, binder_flags_t flags) {
    OwnedParcel owned(request);
    if (dead()) return STATUS_DEAD_OBJECT;
    bool oneway = (flags & FLAG_ONEWAY) != 0;
    const unsigned trace = traceWanted();
    uint64_t start = trace != 0 ? monotonicMicros() : 0;
    size_t requestBytes = owned.size();
    TraceCapture sent;  // the request's first bytes, for the tap; the parcel goes with the frame
    if ((trace & kTraceTap) != 0) sent.take(owned.get());

    FrameHeader header = headerOf(MessageType::kTransaction);
    header.handle = target->handle();
    header.code = code;
    header.flags = flags;
    Pending pending;
    binder_status_t status = call(header, std::move(owned), pending, -1,
                                  oneway ? 0 : callDeadline(target->timeoutMs()));
    size_t replyBytes = pending.reply.size();
    if (trace != 0) {
        const AParcel* answer = pending.reply.get();
        traceTransaction(trace, {ABINDER_HOST_TRACE_OUT, ABINDER_HOST_TRACE_CALL_TRANSACTION, id_, peer_.uid,
                                 peer_.pid, header.handle, code, flags, status, requestBytes, replyBytes,
                                 monotonicMicros() - start, sent.bytes, sent.size,
                                 answer != nullptr ? answer->data() : nullptr, replyBytes});
    }
    if (pending.reply) *reply = pending.reply.release();
    return status;
}

binder_status_t Session::queryDescriptor(RemoteBinder* target, std::string* descriptor) {
    if (dead()) return STATUS_DEAD_OBJECT;
    FrameHeader header = headerOf(MessageType::kGetDescriptor);
    header.handle = target->handle();
    Pending pending;
    binder_status_t status = call(header, OwnedParcel(), pending, -1, callDeadline(target->timeoutMs()));
    if (status == STATUS_OK) {
        const char* bytes = nullptr;
        int32_t length = 0;
        status = !pending.reply ? STATUS_BAD_VALUE : pending.reply->readStringView(&bytes, &length);
        if (status == STATUS_OK) descriptor->assign(bytes, static_cast<size_t>(length));
    }
    return status;
}

binder_status_t Session::dump(RemoteBinder* target, int fd, const char** args, uint32_t numArgs) {
    if (dead()) return STATUS_DEAD_OBJECT;
    if (numArgs > kMaxDumpArgs) return STATUS_BAD_VALUE;
    OwnedParcel request = OwnedParcel::make();
    if (!request) return STATUS_NO_MEMORY;
    for (uint32_t i = 0; i < numArgs; ++i) {
        size_t length = std::strlen(args[i]);
        binder_status_t status = length > INT32_MAX ? STATUS_BAD_VALUE
                                                    : request->writeString(args[i], static_cast<int32_t>(length));
        if (status != STATUS_OK) return status;
    }
    FrameHeader header = headerOf(MessageType::kDump);
    header.handle = target->handle();
    header.code = numArgs;
    Pending pending;
    return call(header, std::move(request), pending, fd, callDeadline(target->timeoutMs()));
}

void Session::sendReply(Channel& channel, uint32_t transactionId, binder_status_t status,
                        AParcel* reply) {
    FrameHeader header = headerOf(MessageType::kReply);
    header.transactionId = transactionId;
    std::vector<uint32_t>& offsets = tOffsets;
    offsets.clear();
    if (reply != nullptr) {
        size_t bytes = kFrameHeaderBytes + reply->size() + 4 * reply->objects().size();
        binder_status_t flattened = bytes > sendLimit() ? STATUS_FAILED_TRANSACTION
                                                        : handles_.flatten(this, reply, &offsets);
        if (flattened != STATUS_OK) {
            // The caller learns why its reply could not come; the reply itself is dropped.
            status = flattened;
            reply = nullptr;
            offsets.clear();
        }
    }
    header.code = static_cast<uint32_t>(status);
    sendWithoutWaiting(channel, header, reply != nullptr ? reply->data() : nullptr,
                       reply != nullptr ? reply->size() : 0, offsets.data(), offsets.size());
}

void Session::sendWithoutWaiting(Channel& channel, FrameHeader header, const uint8_t* data,
                                 size_t dataBytes, const uint32_t* offsets, size_t objectCount) {
    SendFailure failure = SendFailure::kNone;
    bool startedQueue = false;
    if (channel.connection().sendOrQueue(header, data, dataBytes, offsets, objectCount, &failure,
                                         &startedQueue) != STATUS_OK) {
        sendFailed(channel, failure);
    } else if (startedQueue) {
        flushOutbox(&channel, 1);
    }
}

void Session::sendRelease(uint32_t handle, uint64_t count) {
    while (count > 0) {
        FrameHeader header = headerOf(MessageType::kRelease);
        header.handle = handle;
        header.code = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
        count -= header.code;
        // Control: it never waits for a peer that does not read, and it stays in the primary's
        // order behind the frames that name the object.
        sendWithoutWaiting(*primary_, header, nullptr, 0, nullptr, 0);
        if (dead()) return;
    }
}

void Session::dropImport(RemoteBinder* binder) {
    if (abandoned_.load()) return;
    uint64_t count = handles_.dropImport(binder);
    // The release goes out before the session may close for being idle.
    if (count > 0 && !dead()) sendRelease(binder->handle(), count);
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    closeIfIdle();
}

binder_status_t Session::addDeathLink(std::shared_ptr<DeathLink> link) {
    if (dead()) return STATUS_DEAD_OBJECT;
    return links_.add(std::move(link));
}

void Session::removeDeathLink(const DeathLink* link) {
    if (abandoned_.load()) return;
    links_.remove(link);
}

// ---- Failure and close ------------------------------------------------------------------------

void Session::sendFailed(Channel& channel, SendFailure failure) {
    if (failure == SendFailure::kStalled) {
        fail(SessionError::kSendStalled);
    } else if (failure == SendFailure::kLaneCorrupt) {
        // Garbage in shared memory closes the peer, as garbage on a socket does.
        fail(SessionError::kLaneCorrupt);
    } else {
        lose(channel);
    }
}

void Session::lose(Channel& channel) {
    if (&channel == primary_) {
        fail(SessionError::kConnectionFailed);
    } else {
        retire(channel);
    }
}

void Session::retire(Channel& channel) {
    std::vector<Work> dropped;  // released after the lock
    {
        std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
        std::unique_lock<std::mutex> calls = channel.lockCalls();
        if (channel.retired) return;
        channel.retired = true;
        channel.connection().shutdown();
        if (channel.lane != Channel::Lane::kNone) {
            // Room for a lane on a later channel.
            if (channel.kind() == Channel::Kind::kAccepted) {
                --lanesOffered_;
            } else {
                --lanesTaken_;
                lanesTakenBytes_ -= channel.laneBytes;
            }
        }
        for (Pending* pending : channel.pendings) {
            pending->done = true;
            pending->status = STATUS_DEAD_OBJECT;
            for (Work& work : pending->nested) dropped.push_back(std::move(work));
            pending->nested.clear();
            pending->cv.notify_all();
        }
        channel.pendings.clear();
    }
    channel.connection().discardOutbox();
    // Read by the pool, or watched for its hangup (a channel on a lane).
    ThreadPool::instance().removeConnection(channel);
    // A connection that ended alone (a call on it timed out, say) holds no descriptor while
    // its session goes on.
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    closeEnded(channel);
}

void Session::closeEnded(Channel& channel) {
    std::unique_lock<std::mutex> calls = channel.lockCalls();
    channel.closable = true;
    if (!channel.reading) channel.connection().close();
}

// ---- Budget -----------------------------------------------------------------------------------

void Session::pause(Channel& channel) {
    if (channel.paused) return;
    channel.paused = true;
    if (pausedChannels_.empty()) {
        // Once a pause, not once a channel.
        const bool own = budget_->used() >= budget_->limit();
        emit(PeerEvent{ABINDER_HOST_EVENT_BOUND_HIT, peer_.uid, peer_.pid, id_,
                       own ? ABINDER_HOST_BOUND_SESSION_MEMORY : ABINDER_HOST_BOUND_PROCESS_MEMORY,
                       own ? "the session's memory budget: its requests wait unread"
                           : "the process's memory cap: its requests wait unread"});
    }
    pausedChannels_.push_back(&channel);
}

void Session::resumeReading() {
    std::shared_ptr<Session> self = shared_from_this();
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    if (dead()) return;
    // Room may be gone again by now: a reader that finds so pauses anew.
    for (Channel* channel : pausedChannels_) {
        channel->paused = false;
        if (channel->dedicated || channel->retired || channel->reading) continue;
        if (channel->connection().buffered()) {
            ThreadPool::instance().post([self, channel] { self->onReadable(channel, false); });
        } else if (!channel->armed) {
            channel->armed = true;
            ThreadPool::instance().arm(*channel);
        }
    }
    pausedChannels_.clear();
    roomCv_.notify_all();
}

void Session::flushOutbox(Channel* channel, uint32_t delayMs) {
    if (dead() || channel->retired) return;
    Connection& connection = channel->connection();
    SendFailure failure = SendFailure::kNone;
    switch (connection.flush(&failure)) {
        case Connection::FlushOutcome::kEmpty:
            return;
        case Connection::FlushOutcome::kFailed:
            sendFailed(*channel, failure);
            return;
        case Connection::FlushOutcome::kPending:
            break;
    }
    // Progress is read before the clock: another sender may record progress meanwhile, which
    // must never look like progress from the future (an unsigned difference wrapping round).
    const uint64_t progress = connection.outboxProgress();
    const uint64_t now = monotonicMicros();
    const uint64_t since = now > progress ? now - progress : 0;
    const uint32_t stall = sendStallMs();
    if (stall != 0 && since >= uint64_t{stall} * 1000) {
        fail(SessionError::kSendStalled);
        return;
    }
    // Progress since the last look: look again soon; none: back off.
    const bool progressed = since < uint64_t{delayMs} * 1000;
    const uint32_t next = progressed ? 1 : std::min(delayMs * 2, kOutboxRetryMaxMs);
    std::weak_ptr<Session> weak = shared_from_this();
    ThreadPool::instance().schedule(now + uint64_t{delayMs} * 1000, [weak, channel, next] {
        if (std::shared_ptr<Session> self = weak.lock()) self->flushOutbox(channel, next);
    });
}

void Session::closeIfIdle() {
    // With nothing exported and nothing imported no frame can address either side any more.
    bool calling = std::any_of(channels_.begin(), channels_.end(), [](const std::unique_ptr<Channel>& c) {
        std::unique_lock<std::mutex> calls = c->lockCalls();
        return !c->pendings.empty();
    });
    if (helloSeen_ && !calling && !dead() && !closingIdle_ && handles_.empty()) {
        closingIdle_ = true;
        shutdownAll();
    }
}

void Session::shutdownAll() {
    for (const std::unique_ptr<Channel>& channel : channels_) channel->connection().shutdown();
}

void Session::setOnEnd(std::function<void()> ended) {
    {
        std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
        if (!dead()) {
            onEnd_ = std::move(ended);
            return;
        }
    }
    if (ended) ended();
}

void Session::close() {
    if (abandoned_.load()) return;
    fail(SessionError::kClosedHere);
}

void Session::abandonInChild() {
    abandoned_.store(true);
    dead_.store(true);
    // The list is read without its lock: this runs alone in a freshly forked child.
    for (const std::unique_ptr<Channel>& channel : channels_) channel->connection().closeInChild();
}

void Session::fail(SessionError error, FrameError detail) {
    if (abandoned_.load()) return;
    std::shared_ptr<Session> self = shared_from_this();
    std::vector<Work> dropped;
    std::vector<Channel*> ended;
    std::function<void()> onEnd;
    bool idle;
    {
        std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
        if (dead()) return;
        dead_.store(true, std::memory_order_release);
        idle = closingIdle_;
        onEnd.swap(onEnd_);
        pausedChannels_.clear();
        roomCv_.notify_all();
        ThreadPool::instance().cancel(ThreadPool::TimerId{helloTimerAt_, helloTimerSequence_});
        // Readers blocked in a receive wake up to an end of stream.
        shutdownAll();
        for (const std::unique_ptr<Channel>& channel : channels_) {
            std::unique_lock<std::mutex> calls = channel->lockCalls();
            for (Pending* pending : channel->pendings) {
                pending->done = true;
                pending->status = STATUS_DEAD_OBJECT;
                for (Work& work : pending->nested) dropped.push_back(std::move(work));
                pending->nested.clear();
                pending->cv.notify_all();
            }
            channel->pendings.clear();
            ended.push_back(channel.get());
        }
    }
    // Queued oneway calls stay queued: the thread running their object goes on with them.
    // Read by the pool, or watched for a hangup (those on lanes).
    for (Channel* channel : ended) ThreadPool::instance().removeConnection(*channel);
    // Replies that can no longer go count no more, and the sockets close now, not when the
    // last reference to the session goes: those read at this moment close when their reader
    // lets go.
    for (Channel* channel : ended) channel->connection().discardOutbox();
    {
        std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
        for (Channel* channel : ended) closeEnded(*channel);
    }
    const bool fault = !idle && !isOrdinaryEnd(error);
    std::string why = sessionErrorName(error);
    if (error == SessionError::kMalformedFrame) why = why + ": " + frameErrorName(detail);
    emit(PeerEvent{ABINDER_HOST_EVENT_SESSION_ENDED, peer_.uid, peer_.pid, id_,
                   fault ? static_cast<int32_t>(error) + 1 : 0, why.c_str()});
    if (const unsigned trace = traceWanted(); trace != 0) {
        traceSessionEnded(trace, id_, peer_.uid, peer_.pid);
    }
    if (onEnd) onEnd();
    ThreadPool::instance().requestTrim();
    dropped.clear();
    // The peer's references go with it, the ones the channels kept first.
    handles_.close([this] {
        std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
        forgetTargets();
    });
    for (std::shared_ptr<DeathLink>& link : links_.end(!idle)) {
        ThreadPool::instance().post([link] { link->fire(); });
    }
}

// ---- Reading ----------------------------------------------------------------------------------

bool Session::lendable(const DecodedFrame& frame, const Prepared& prepared) {
    return prepared.kind == Prepared::Kind::kRequest && !prepared.failed &&
           frame.type() == MessageType::kTransaction && frame.header.transactionId != 0 &&
           frame.header.parentId == 0 && (frame.header.flags & FLAG_ONEWAY) == 0;
}

Session::Next Session::readFrames(Channel& channel, std::unique_lock<std::mutex>& lock,
                                  Pending* mine, Work* work, bool lend) {
    Next next = Next::kStop;
    Garbage garbage;
    Connection& connection = channel.connection();
    const uint64_t deadline = mine != nullptr ? mine->deadline : 0;
    // A pool thread never waits in a receive: a peer that sends half a frame must not hold one.
    const bool wait = mine != nullptr || channel.dedicated;
    while (true) {
        bool helloSeen = true;
        if (!lock.owns_lock()) {
            // Reading on after a lent run: the lock is taken only when something is not plain.
            if (dead()) {
                relockBriefly(lock);
                next = Next::kStop;
                break;
            }
            if (budget_->exhausted()) relockBriefly(lock);
        }
        if (lock.owns_lock()) {
            // A caller reads on for its reply; other readers take no more requests of a peer
            // that has used up its budget.
            if (mine == nullptr && budget_->pauseIfExhausted()) {
                pause(channel);
                next = Next::kStop;
                break;
            }
            helloSeen = helloSeen_;
            lock.unlock();
        }
        DecodedFrame frame{};
        FrameError frameError = FrameError::kOk;
        ReceiveOutcome outcome = connection.receive(&frame, &frameError, deadline, wait);
        Prepared prepared;
        if (outcome == ReceiveOutcome::kFrame && helloSeen && !dead()) prepare(channel, frame, &prepared);
        if (mine != nullptr && prepared.kind == Prepared::Kind::kReply &&
            frame.header.transactionId == mine->transactionId &&
            channel.kind() == Channel::Kind::kBorrowed && !dead() &&
            completeOwnReply(channel, frame, *mine, prepared)) {
            return Next::kStop;  // the lock not taken
        }
        if (lend && lendable(frame, prepared) && !dead()) {
            // Nothing the lock guards is needed to run it: the role stays with this thread.
            connection.consume(frame);
            connection.finishReading();
            channel.lent.store(true);
            *work = std::move(prepared.request);
            return Next::kRunLent;
        }
        relockBriefly(lock);
        bool failed = false;
        SessionError error = SessionError::kConnectionFailed;
        if (outcome == ReceiveOutcome::kTimedOut) {
            next = Next::kStop;  // the caller gives up; the next reader goes on from here
            break;
        } else if (outcome == ReceiveOutcome::kWouldBlock) {
            if (connection.buffered()) watchPartialFrame(channel);
            next = Next::kStop;  // epoll tells when more comes
            break;
        } else if (outcome != ReceiveOutcome::kFrame) {
            failed = true;
            error = fromReceive(outcome);
        } else if (dead()) {
            if (prepared.kind != Prepared::Kind::kNone) {
                // Its target may be the last reference left: let go of it outside the lock.
                lock.unlock();
                prepared = Prepared();
                relockBriefly(lock);
            }
            next = Next::kStop;
            break;
        } else {
            next = dispatch(channel, frame, mine, work, &garbage, &failed, &error, prepared);
            connection.consume(frame);
        }
        if (failed) {
            {
                std::unique_lock<std::mutex> calls = channel.lockCalls();
                channel.reading = false;
            }
            lock.unlock();
            // The primary ends last: what the peer sent on it before closing is all handled
            // first. Another connection ending only retires that connection.
            if (isOrdinaryEnd(error) && &channel != primary_) {
                retire(channel);
            } else {
                fail(error, frameError);
            }
            relockBriefly(lock);
            next = Next::kStop;
            break;
        }
        if (next != Next::kKeepReading || dead()) break;
        // A pool thread goes back to waiting once nothing is buffered (on a lane with doorbells,
        // once receive() says so); a caller reads on.
        if (mine == nullptr && !connection.buffered() && !connection.doorbellReads()) {
            next = Next::kStop;
            break;
        }
    }
    if (channel.reading) {
        connection.finishReading();
        releaseReader(channel);
    }
    if (channel.closable && !channel.reading) channel.connection().close();  // ended meanwhile
    if (!garbage.refs.empty() || !garbage.parcels.empty()) {
        // Outside the lock and no longer the reader: these may run callbacks and send releases.
        lock.unlock();
        garbage = Garbage();
        relockBriefly(lock);
    }
    return next;
}

bool Session::completeOwnReply(Channel& channel, const DecodedFrame& frame, Pending& mine,
                               Prepared& prepared) {
    // Releases that wait for replies are dropped under the session's lock.
    if (handles_.hasReleased()) return false;
    {
        std::unique_lock<std::mutex> calls = channel.lockCalls();
        // Only this thread's call waits (none it was made inside), and nothing nested in it.
        if (mine.done || channel.pendings.size() != 1 || channel.pendings.front() != &mine ||
            !mine.nested.empty()) {
            return false;
        }
        channel.pendings.clear();
        if (prepared.replyStatus == STATUS_OK) {
            mine.reply = std::move(prepared.reply);
            mine.status = static_cast<binder_status_t>(frame.header.code);
        } else {
            mine.refusedReply = std::move(prepared.reply);
            mine.status = prepared.replyStatus;
        }
        mine.done = true;
        Connection& connection = channel.connection();
        connection.consume(frame);
        connection.finishReading();
        channel.reading = false;
        if (channel.closable) connection.close();  // ended meanwhile
    }
    // A release that came meanwhile may have waited for this call: its export goes now.
    if (handles_.hasReleased()) {
        Garbage garbage;
        {
            std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
            dropReleased(&garbage.refs);
        }
    }
    return true;
}

void Session::releaseReader(Channel& channel) {
    {
        std::unique_lock<std::mutex> calls = channel.lockCalls();
        channel.reading = false;
        if (dead() || channel.retired) return;
        // A caller that waits reads its own reply: no hand-off later.
        for (Pending* pending : channel.pendings) {
            if (pending->waiting && !pending->done) {
                pending->cv.notify_one();
                return;
            }
        }
    }
    // A borrowed channel is read only by its borrower, during its call; a dedicated one only by
    // its own thread (which may wait for the role a call took); a paused one once the budget
    // has room again.
    if (channel.dedicated && channel.ownerWaiting) roomCv_.notify_all();
    if (channel.kind() == Channel::Kind::kBorrowed || channel.dedicated || channel.paused) return;
    if (channel.connection().readyOrAskForDoorbell()) {
        // A frame already taken from the socket, or in the ring: epoll would not report it.
        std::shared_ptr<Session> self = shared_from_this();
        Channel* pointer = &channel;
        ThreadPool::instance().post([self, pointer] { self->onReadable(pointer, false); });
        return;
    }
    channel.connection().shrinkIdle();
    if (!channel.armed) {
        channel.armed = true;
        ThreadPool::instance().arm(channel);
    }
}

void Session::watchPartialFrame(Channel& channel) {
    uint64_t due = channel.connection().partialDeadline();
    if (due == 0 || due == channel.partialTimer) return;
    channel.partialTimer = due;
    std::weak_ptr<Session> weak = shared_from_this();
    Channel* pointer = &channel;
    ThreadPool::instance().schedule(due, [weak, pointer] {
        if (std::shared_ptr<Session> self = weak.lock()) self->onReadable(pointer, false);
    });
}

void Session::prepare(Channel& channel, const DecodedFrame& frame, Prepared* prepared) {
    switch (frame.type()) {
        case MessageType::kTransaction:
        case MessageType::kGetDescriptor:
        case MessageType::kDump:
            prepared->kind = Prepared::Kind::kRequest;
            prepared->failed = !buildRequest(channel, frame, &prepared->request, &prepared->error);
            return;
        case MessageType::kReply:
            // One with binders is taken in under the lock, with the session's other bookkeeping.
            if (frame.header.objectCount != 0) return;
            prepared->kind = Prepared::Kind::kReply;
            prepared->reply = replyParcel(frame, &prepared->replyStatus);
            return;
        default:
            return;
    }
}

OwnedParcel Session::replyParcel(const DecodedFrame& frame, binder_status_t* status) {
    OwnedParcel reply = OwnedParcel::make();
    *status = !reply ? STATUS_NO_MEMORY : handles_.unflatten(ownerFor(frame), frame, reply.get());
    return reply;
}

Session::Next Session::dispatch(Channel& channel, const DecodedFrame& frame, Pending* mine,
                                Work* work, Garbage* garbage, bool* failed, SessionError* error,
                                Prepared& prepared) {
    auto fault = [&](SessionError why) {
        *failed = true;
        *error = why;
        return Next::kStop;
    };
    MessageType type = frame.type();
    if (!helloSeen_) {
        if (type != MessageType::kHello) {
            return fault(type == MessageType::kRefused ? SessionError::kRefusedByPeer
                                                       : SessionError::kFrameBeforeHello);
        }
        RemoteBinder* root = nullptr;
        if (!processHello(frame, &root, error)) return fault(*error);
        if (offersPrimaryLane_ && primaryLaneAgreed() && laneOffered()) {
            // Sent from a pool thread: a reader holds the session's lock, and sends never do.
            ThreadPool::instance().post([self = shared_from_this()] { self->offerLane(*self->primary_); });
        }
        // Nobody asked for the peer's root: let it go again (its release then checks idleness).
        if (root != nullptr) {
            garbage->refs.push_back(StrongRef::adopt(root));
        } else {
            closeIfIdle();
        }
        return Next::kKeepReading;
    }
    switch (type) {
        case MessageType::kHello:
        case MessageType::kRefused:
            return fault(SessionError::kSecondHello);
        case MessageType::kOpenConnection:
            if (!acceptConnection(channel, error)) return fault(*error);
            return Next::kKeepReading;
        case MessageType::kOpenLane:
            if (!takeLane(channel, frame, error)) return fault(*error);
            return Next::kKeepReading;
        case MessageType::kCredit:
            if (!sendCredit_.add(frame.header.code)) return fault(SessionError::kCreditBeyondGrant);
            return Next::kKeepReading;
        case MessageType::kReply:
            return dispatchReply(channel, frame, mine, garbage, failed, error, prepared);
        case MessageType::kRelease:
            if (!handles_.release(frame.header.handle, frame.header.code,
                                  lastPendingSequence_.load(std::memory_order_relaxed))) {
                return fault(SessionError::kReleaseNeverSent);
            }
            // A reply on another connection may still name the object: replies to calls
            // already made are awaited before the export goes.
            if (handles_.hasReleased()) dropReleased(&garbage->refs);
            return Next::kKeepReading;
        case MessageType::kTransaction:
        case MessageType::kGetDescriptor:
        case MessageType::kDump:
            return dispatchRequest(channel, frame, mine, work, failed, error, prepared);
    }
    return fault(SessionError::kMalformedFrame);
}

Session::Next Session::dispatchReply(Channel& channel, const DecodedFrame& frame, Pending* mine,
                                     Garbage* garbage, bool* failed, SessionError* error,
                                     Prepared& prepared) {
    // Made only once it has somewhere to go: a parcel with binders dropped under the lock
    // would release them here.
    auto takeReply = [&](binder_status_t* status) {
        if (prepared.kind != Prepared::Kind::kReply) return replyParcel(frame, status);
        *status = prepared.replyStatus;
        return std::move(prepared.reply);
    };
    std::unique_lock<std::mutex> calls = channel.lockCalls();
    std::vector<Pending*>& pendings = channel.pendings;
    const uint32_t id = frame.header.transactionId;
    auto found = std::find_if(pendings.begin(), pendings.end(),
                              [&](const Pending* p) { return p->transactionId == id; });
    if (found == pendings.end()) {
        auto late = std::find(channel.timedOut.begin(), channel.timedOut.end(), id);
        if (late == channel.timedOut.end()) {
            *failed = true;
            *error = SessionError::kReplyToNoCall;
            return Next::kStop;
        }
        // The reply of a call that timed out: taken in (so that the binders in it are counted
        // and released) and dropped.
        channel.timedOut.erase(late);
        binder_status_t ignored = STATUS_OK;
        if (OwnedParcel reply = takeReply(&ignored)) garbage->parcels.push_back(std::move(reply));
        return Next::kKeepReading;
    }
    Pending* pending = *found;
    pendings.erase(found);
    binder_status_t status = STATUS_OK;
    OwnedParcel reply = takeReply(&status);
    if (status == STATUS_OK) {
        pending->reply = std::move(reply);
        pending->status = static_cast<binder_status_t>(frame.header.code);
    } else {
        pending->refusedReply = std::move(reply);
        pending->status = status;
    }
    pending->done = true;
    if (pending != mine) pending->cv.notify_one();
    calls.unlock();
    if (handles_.hasReleased()) dropReleased(&garbage->refs);
    return pending == mine ? Next::kStop : Next::kKeepReading;
}

void Session::dropReleased(std::vector<StrongRef>* dropped) {
    uint64_t oldestWaiting = UINT64_MAX;
    for (const std::unique_ptr<Channel>& channel : channels_) {
        std::unique_lock<std::mutex> calls = channel->lockCalls();
        for (const Pending* pending : channel->pendings) {
            oldestWaiting = std::min(oldestWaiting, pending->sequence);
        }
    }
    const size_t before = dropped->size();
    handles_.dropReleased(oldestWaiting, dropped);
    if (dropped->size() != before) forgetTargets();
    closeIfIdle();
}

void Session::forgetTargets() {
    for (const std::unique_ptr<Channel>& channel : channels_) {
        std::unique_lock<std::mutex> calls = channel->lockCalls();
        channel->target.reset();
    }
}

StrongRef Session::targetOf(Channel& channel, uint32_t handle, bool take, uint64_t* takenAt) {
    {
        std::unique_lock<std::mutex> calls = channel.lockCalls();
        if (channel.target && channel.targetHandle == handle) {
            if (!take) return StrongRef::share(channel.target.get());
            *takenAt = handles_.drops();
            return std::move(channel.target);
        }
    }
    uint64_t drops = 0;
    StrongRef target = handles_.exported(handle, &drops);
    if (!target) return target;
    StrongRef replaced;  // let go of after the call lock
    std::unique_lock<std::mutex> calls = channel.lockCalls();
    // Kept only when no export was dropped since the lookup: a drop after this lets it go.
    if (handles_.drops() == drops) {
        replaced = std::move(channel.target);
        channel.target = StrongRef::share(target.get());
        channel.targetHandle = handle;
    }
    calls.unlock();
    return target;
}

void Session::giveTargetBack(Work& work) {
    if (work.targetDrops == Work::kNotKept || !work.target) return;
    Channel& channel = *work.channel;
    StrongRef surplus;  // let go of after the call lock
    std::unique_lock<std::mutex> calls = channel.lockCalls();
    if (!channel.target && channel.targetHandle == work.handle && handles_.drops() == work.targetDrops) {
        channel.target = std::move(work.target);
    } else {
        surplus = std::move(work.target);
    }
    work.targetDrops = Work::kNotKept;
    calls.unlock();
}

bool Session::buildRequest(Channel& channel, const DecodedFrame& frame, Work* built,
                           SessionError* error) {
    const FrameHeader& header = frame.header;
    Work& request = *built;
    request.channel = &channel;
    request.type = frame.type();
    request.transactionId = header.transactionId;
    request.code = header.code;
    request.flags = header.flags;
    request.handle = header.handle;
    if (request.oneway()) {
        request.transactionId = 0;  // a oneway call is never answered
        // Within the credit granted, or the peer broke the rule that bounds what we hold.
        request.credit = onewayCost(header.frameBytes);
        if (!receiveCredit_.charge(request.credit)) {
            request.credit = 0;
            *error = SessionError::kCreditExceeded;
            return false;
        }
    } else {
        // Two-way requests count in the budget until answered; oneway calls are bounded by
        // their credit apart, so that queued oneway calls never keep a two-way call unread.
        request.charge = BudgetCharge(budget_, uint64_t{header.frameBytes} + kBudgetItemOverheadBytes);
    }

    request.target = targetOf(channel, header.handle, !request.oneway(), &request.targetDrops);
    if (!request.target) request.refusal = STATUS_BAD_VALUE;
    if (request.refusal == STATUS_OK && request.type != MessageType::kGetDescriptor) {
        request.request = OwnedParcel::make();
        if (!request.request) {
            request.refusal = STATUS_NO_MEMORY;
        } else if (request.type == MessageType::kTransaction) {
            request.refusal = handles_.unflatten(ownerFor(frame), frame, request.request.get());
        } else if (request.request->assign(frame.data, header.dataBytes) != STATUS_OK) {
            request.refusal = STATUS_NO_MEMORY;
        }
    }
    if (request.type == MessageType::kDump) {
        request.fd = channel.connection().takeDescriptor();
        if (!request.fd.valid() && request.refusal == STATUS_OK) request.refusal = STATUS_BAD_VALUE;
    }
    return true;
}

Session::Next Session::dispatchRequest(Channel& channel, const DecodedFrame& frame,
                                       Pending* mine, Work* work, bool* failed,
                                       SessionError* error, Prepared& prepared) {
    const FrameHeader& header = frame.header;
    // Routed from where it was built: a prepared request is not moved once more.
    Work builtHere;
    const bool wasPrepared = prepared.kind == Prepared::Kind::kRequest;
    Work& request = wasPrepared ? prepared.request : builtHere;
    if (wasPrepared ? prepared.failed : !buildRequest(channel, frame, &builtHere, error)) {
        if (wasPrepared) *error = prepared.error;
        *failed = true;
        return Next::kStop;
    }

    // A request nested in one of our calls goes to the thread waiting for that call.
    if (header.parentId != 0 && !request.oneway()) {
        std::unique_lock<std::mutex> calls = channel.lockCalls();
        std::vector<Pending*>& pendings = channel.pendings;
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
    if (request.oneway() && request.target &&
        oneways_.admit(request) == OnewayQueues::Admission::kQueued) {
        return Next::kKeepReading;
    }
    if (mine == nullptr) {
        *work = std::move(request);
        return Next::kRun;
    }
    // A caller runs only requests nested in its own call; anything else goes to the pool, and
    // a descriptor query (control) to a pool thread without waiting for a slot.
    if (request.type == MessageType::kGetDescriptor) {
        auto control = std::make_shared<Work>(std::move(request));
        ThreadPool::instance().post([self = shared_from_this(), control] { self->execute(std::move(*control)); });
    } else {
        ThreadPool::instance().submit(shared_from_this(), std::move(request));
    }
    return Next::kKeepReading;
}

void Session::onReadable(Channel* channel, bool fromEpoll) {
    std::shared_ptr<Session> self = shared_from_this();
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    if (fromEpoll) channel->armed = false;
    if (channel->reading || channel->retired || dead()) return;
    channel->reading = true;
    Work work;
    if (readFrames(*channel, lock, nullptr, &work) != Next::kRun) return;
    lock.unlock();
    runCounted(std::move(work), true);
}

void Session::runCounted(Work work, bool mayQueue) {
    // A descriptor query is control: it is answered at once, whatever the pool is doing.
    if (work.type == MessageType::kGetDescriptor) {
        execute(std::move(work));
        return;
    }
    ThreadPool& pool = ThreadPool::instance();
    if (!mayQueue) {
        pool.beginExecution();
        execute(std::move(work));
        pool.keepExecution();
    } else if (pool.tryBeginExecution()) {
        execute(std::move(work));
        pool.endExecution();
    } else {
        pool.submit(shared_from_this(), std::move(work));
    }
}

void Session::sendCredit(uint64_t bytes) {
    FrameHeader header = headerOf(MessageType::kCredit);
    header.code = static_cast<uint32_t>(bytes);
    sendWithoutWaiting(*primary_, header, nullptr, 0, nullptr, 0);
}

// ---- Running requests -------------------------------------------------------------------------

void Session::execute(Work work) {
    // Oneway calls to the same object taken from its queue in one go, run in order. Each call
    // run is swapped into its slot of the batch, so that the batch's target references,
    // parcels and credit are let go of together, before the next batch is looked for, instead
    // of one call at a time against the reader that makes them.
    std::vector<Work> batch;
    size_t nextInBatch = 0;
    uint64_t credit = 0;  // of the oneway calls run and not yet released
    auto releaseCredit = [&] {
        // Done with: the credit goes back to the peer, in batches.
        if (uint64_t back = credit != 0 ? receiveCredit_.release(credit) : 0; back != 0 && !dead()) {
            sendCredit(back);
        }
        credit = 0;
    };
    while (true) {
        bool oneway = work.oneway();
        const AIBinder* target = work.target.get();
        runOne(work);
        if (oneway) credit += work.credit;
        if (!oneway || target == nullptr) {
            releaseCredit();
            giveTargetBack(work);
            return;
        }
        // The next oneway call for the same object, if one is queued behind this one. The
        // finished call (still holding its target) is released only after the lookup.
        if (nextInBatch == batch.size()) {
            releaseCredit();
            batch.clear();
            nextInBatch = 0;
            const Channel* channel = work.channel;
            const bool polls = lanePollingOn() && channel != nullptr && channel->connection().hasLane();
            if (polls) gatherQueued();
            oneways_.takeQueued(target, &batch);
            if (batch.empty() && polls) {
                // A stream on a lane brings the next call within microseconds: the object
                // stays busy while this thread polls briefly for it, so that the reader queues
                // it here instead of handing its reading on to run it.
                thread_local LaneWaiter waiter;
                waiter.poll([this] { return oneways_.queuedHint() != 0; }, &dead_,
                            monotonicMicros() + kLaneMaxSpinMicros);
                oneways_.takeQueued(target, &batch);
            }
        }
        if (nextInBatch < batch.size()) {
            std::swap(work, batch[nextInBatch++]);
            continue;
        }
        work = oneways_.next(target);  // the object goes idle when nothing came meanwhile
        if (!work.target) return;
    }
}

void Session::gatherQueued() {
    const size_t queued = oneways_.queuedHint();
    if (queued == 0 || queued >= kLaneGatherCalls) return;
    PollBudget& budget = processPollBudget();
    uint32_t slot = 0;
    if (!budget.tryAcquire(&slot)) return;
    // The queue is looked at only now and then: each look pulls the line that the reader
    // writes with every call it queues.
    const uint64_t start = monotonicMicros();
    for (uint64_t now = start; now - start < kLaneGatherMicros;) {
        const uint64_t look = now + kLaneGatherLookMicros;
        while ((now = monotonicMicros()) < look) cpuRelax();
        if (oneways_.queuedHint() >= kLaneGatherCalls || dead()) break;
    }
    budget.release(slot);
}

std::shared_ptr<Session> Session::ownerFor(const DecodedFrame& frame) {
    return frame.header.objectCount != 0 ? shared_from_this() : nullptr;
}

void Session::runOne(Work& work) {
    const unsigned trace = traceWanted();
    uint64_t start = trace != 0 ? monotonicMicros() : 0;
    size_t requestBytes = work.request.size();
    binder_status_t status = work.refusal;
    OwnedParcel reply;
    if (status == STATUS_OK) {
        reply = OwnedParcel::make();
        if (!reply) status = STATUS_NO_MEMORY;
    }
    if (status == STATUS_OK) {
        // Calls made while running a oneway call borrow connections of their own: nobody waits
        // on the channel it came on.
        CallScope scope(this, work.transactionId != 0 ? work.channel : nullptr, work.transactionId,
                        peer_.uid, peer_.pid);
        LocalBinder* target = work.local();
        switch (work.type) {
            case MessageType::kTransaction:
                status = target->tokenMatches(work.request.get())
                             ? target->call(work.code, work.request.get(), reply.get())
                             : STATUS_BAD_TYPE;
                break;
            case MessageType::kGetDescriptor: {
                const std::string& descriptor = target->getClass()->descriptor();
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
                    status = target->dump(work.fd.get(), pointers.data(), static_cast<uint32_t>(pointers.size()));
                }
                reply->reset();
                break;
            }
            default:
                status = STATUS_BAD_VALUE;
                break;
        }
    }
    // Traced before the answer goes out, so that a caller that exits at once leaves the line.
    if (trace != 0) {
        const AParcel* taken = work.request.get();
        const uint32_t call = work.type == MessageType::kGetDescriptor ? ABINDER_HOST_TRACE_CALL_DESCRIPTOR
                              : work.type == MessageType::kDump        ? ABINDER_HOST_TRACE_CALL_DUMP
                                                                       : ABINDER_HOST_TRACE_CALL_TRANSACTION;
        traceTransaction(trace, {ABINDER_HOST_TRACE_IN, call, id_, peer_.uid, peer_.pid, work.handle, work.code,
                                 work.flags, status, requestBytes, reply.size(), monotonicMicros() - start,
                                 taken != nullptr ? taken->data() : nullptr, requestBytes,
                                 reply ? reply->data() : nullptr, reply.size()});
    }
    work.request.reset();
    work.fd.reset();
    if (work.transactionId != 0) sendReply(*work.channel, work.transactionId, status, reply.get());
}

}  // namespace binder_host
