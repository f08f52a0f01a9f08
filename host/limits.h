// Limits on what the host runtime accepts, in one place with their defaults.
//
// Parcels are bounded by the int32 positions of the platform operations. Frames (the unit a
// session sends and receives) are bounded by a process-wide limit that a peer can never raise:
// nothing is allocated for a frame before its declared size has been checked against it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace binder_host {

// Bytes of parcel data, positions included: every position and size is an int32.
constexpr size_t kMaxParcelBytes = INT32_MAX;

// Bytes of one frame, header included, unless ABinderHost_setMaxFrameSize changes it.
constexpr size_t kDefaultMaxFrameBytes = size_t{1} << 20;
// ABinderHost_setMaxFrameSize clamps into this range: below the floor no useful transaction
// fits, above the ceiling one hostile frame would cost too much memory.
constexpr size_t kMinMaxFrameBytes = 4096;
constexpr size_t kMaxMaxFrameBytes = size_t{256} << 20;

// Arguments of a dump that may travel to another process.
constexpr uint32_t kMaxDumpArgs = 1024;

// Parcels that each thread keeps for reuse, and the largest buffer kept with one.
constexpr size_t kParcelCacheSize = 8;
constexpr size_t kParcelCacheMaxBytes = size_t{64} << 10;
// Parcels the threads of a process share beyond their own caches: a thread that frees more than
// it makes (one that runs the calls another reads) leaves them for one that makes more than it
// frees, buffers and all, instead of handing their memory to the allocator across threads.
// Only small ones, so that the pool holds at most kParcelPoolSize * kParcelPoolMaxBytes.
constexpr size_t kParcelPoolSize = 64;
constexpr size_t kParcelPoolMaxBytes = size_t{4} << 10;
// Parcels that move between a thread's cache and the pool at a time.
constexpr size_t kParcelPoolBatch = 4;
static_assert(kParcelPoolBatch <= kParcelCacheSize, "a batch from the pool fits in a thread's cache");

// ---- Sessions ----

// How long starting a session waits for the peer's hello.
constexpr int kHelloTimeoutMs = 10000;
// The read buffer a connection starts with; it grows up to the frame limit for larger frames,
// and a pool-read connection gives the larger buffer back once nothing is buffered, so that
// an idle session holds little.
constexpr size_t kReadBufferBytes = size_t{4} << 10;
// A frame that has started to arrive must be whole within this time, or its session closes.
constexpr uint32_t kFrameTimeoutMs = 10000;
// A peer that takes no byte of a pending send for this long has its session closed, unless
// ABinderHost_setSendStallTimeout says otherwise. It also cuts off a peer paused in a debugger.
constexpr uint32_t kDefaultSendStallMs = 10000;
// File descriptors received on a connection and not yet claimed by a dump or a connection
// offer; more is a protocol error.
constexpr size_t kMaxReceivedFds = 16;
// Connections a session opens for its own two-way calls; calls beyond share the primary.
constexpr uint32_t kMaxBorrowedConnections = 32;
// Connections a peer may open towards us.
constexpr uint32_t kMaxAcceptedConnections = 64;
// Memory one peer can make a session hold (budget.h): requests taken in and not done with,
// and replies its socket has not taken yet, each at its frame bytes plus the item overhead.
// The default budget is the frame limit plus kSessionBudgetExtraBytes, so that one frame of
// the largest size always fits, many small calls can wait at once, and a session never holds
// much more than two frames; it is settable (ABinderHost_setMemoryBudgets) but never below
// one largest frame.
constexpr uint64_t kBudgetItemOverheadBytes = 256;
constexpr uint64_t kSessionBudgetExtraBytes = uint64_t{128} << 10;
// The cap over all sessions of the process together; at it, every session holding anything
// stops reading requests until enough is done with.
constexpr uint64_t kDefaultProcessBudgetBytes = uint64_t{256} << 20;
// Oneway credit a session grants its peer: its whole budget, at most kMaxOnewayCreditBytes
// (credit travels in uint32 fields).
constexpr uint64_t kMaxOnewayCreditBytes = uint64_t{1} << 31;
// What a oneway frame costs against credit beyond its bytes: the receiver's bookkeeping for
// one queued call, so that frames without data count too.
constexpr uint64_t kOnewayItemOverheadBytes = kBudgetItemOverheadBytes;
// A reply the peer's socket does not take: how long its sender waits for the peer to take
// more before the rest is queued (counted in the budget) and sent from a timer, so that an
// executing thread never waits for a peer that does not read; and the timer's longest wait.
constexpr uint32_t kReplyStallGraceMs = 5;
constexpr uint32_t kOutboxRetryMaxMs = 50;
// Credit goes back to the sender once this fraction of the grant is done with (or nothing is
// outstanding any more).
constexpr uint64_t kCreditReturnFraction = 4;
// Replies to calls that timed out, remembered per connection so that their late replies are
// dropped; the oldest is forgotten beyond it.
constexpr size_t kMaxTimedOutCalls = 1024;

// Sessions one uid may hold with one server at once (ABinderHost_ServerOptions).
constexpr uint32_t kDefaultMaxSessionsPerUid = 64;

// ---- Thread pool ----

// Incoming transactions that run at once unless ABinderHost_setThreadPoolMaxThreadCount says.
constexpr uint32_t kDefaultMaxExecuting = 16;
// Pool threads beyond the executing ones, for reading (a pool reader never waits in a
// receive, so a few serve any number of sessions) and runtime tasks. However many sessions a
// process holds, its pool has at most this many more threads than transactions run at once.
constexpr uint32_t kSpareThreads = 2;
// Threads serving dedicated channels (one per connection a peer opened), for the whole process;
// beyond it the pool reads those channels. No peer can so add more than this many threads.
constexpr uint32_t kMaxDedicatedThreads = 64;
// After a session ends, freed memory is handed back to the system at most this often.
constexpr uint32_t kTrimIntervalMs = 1000;
// A call waiting for the reader role of a dedicated channel looks this often whether the
// channel's thread has lent the role to itself (it tells nobody when it does).
constexpr uint64_t kLentRoleLookMicros = 10000;
// A worker idle this long ends, as long as another idle one stays to watch the sockets, so the
// pool shrinks back once a burst of clients is gone.
constexpr int kIdleRetireMs = 2000;

}  // namespace binder_host

// ---- Shared-memory lanes (lane_region.h, lane_ring.h, lane_wait.h) ----

namespace binder_host {

// The largest region a peer's memfd may have; a larger one is refused before it is mapped.
constexpr size_t kLaneMaxRegionBytes = size_t{256} << 10;
// Data bytes of each ring of a region this process creates (a power of two), and the smallest
// ring a peer's region may have.
constexpr size_t kLaneRingBytes = size_t{32} << 10;
constexpr size_t kLaneMinRingBytes = size_t{4} << 10;
// A lane's reader gives room back every quarter of its ring, and every 1/kLaneWantedRoomStep
// while the writer waits for room: not with every frame, which would pull the index line to
// the writer polling it with each one.
constexpr uint64_t kLaneWantedRoomStep = 16;
// The longest a waiter polls before it sleeps on the futex, whatever the recent latency says.
constexpr uint32_t kLaneMaxSpinMicros = 50;
// The least it polls (within that cap): a sleep and its wake-up cost both sides about this much
// CPU, so a poll shorter than that saves nothing, and a stream of fast calls whose waits are a
// microsecond or two would sleep at every hiccup of one side.
constexpr uint32_t kLaneMinSpinMicros = 10;
// Threads of one process that poll at once, at most; fewer than its usable cores in any case.
constexpr uint32_t kLaneMaxPollers = 4;
// Polling stops paying when fewer than 1 in kLaneSpinMinHitRatio of the last
// kLaneSpinWindow polled waits ended while polling; it is then off for kLaneSpinBackoffWaits
// waits, after which one window measures again.
constexpr uint32_t kLaneSpinWindow = 32;
constexpr uint32_t kLaneSpinMinHitRatio = 4;
constexpr uint32_t kLaneSpinBackoffWaits = 256;
// A oneway runner on a lane that finds fewer than kLaneGatherCalls calls queued behind the ones
// it ran waits up to kLaneGatherMicros for that many before it takes them, looking every
// kLaneGatherLookMicros (a polling slot allowing): a stream then passes between its reader and
// its runner in batches instead of call by call, each handing the queue's memory from one
// core to the other.
constexpr size_t kLaneGatherCalls = 32;
constexpr uint64_t kLaneGatherMicros = 10;
constexpr uint64_t kLaneGatherLookMicros = 2;
// Lanes a session offers on the connections its peer opens, and takes on the ones it opens
// itself: the first few at a time; later connections stay on their sockets. The primary's
// lane comes on top.
constexpr uint32_t kMaxLanesPerSession = 4;
// A thread that finds every connection of its session on a lane busy, while calls pass through
// them, waits for one to be handed to it or to go idle instead of calling on a socket, which
// costs both processes about ten times the CPU: up to kLaneHandOffLookMicros, after which any
// idle connection will do, and up to kLaneHandOffWaitMicros while none is idle (looking every
// kLaneHandOffLookMicros). A connection's borrower keeps it for kLaneHoldMicros before it
// hands it to a waiting thread, so that hand-offs, each a wake-up that leaves the lane unused
// until the woken thread runs, are few; a connection counts as one calls pass through when it
// was given back within kLaneCyclingMicros, so that nobody waits for connections held by long
// calls.
constexpr uint64_t kLaneHandOffWaitMicros = 4000;
constexpr uint64_t kLaneHandOffLookMicros = 200;
constexpr uint64_t kLaneHoldMicros = 1000;
constexpr uint64_t kLaneCyclingMicros = 50;
// A lane's region of this process's making: 384 bytes and two rings. Each lane counts in its
// session's budget on top of what requests may use (SessionBudget::hold); the lanes of the
// peer's making a session takes hold at most as much as kMaxLanesPerSession + 1 of ours.
constexpr uint64_t kLaneRegionChargeBytes = 384 + 2 * kLaneRingBytes;

}  // namespace binder_host
