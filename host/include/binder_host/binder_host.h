// The host binder runtime's own operations: sessions between processes over Unix domain
// sockets, the binder thread pool, the calling identity and death notices.
//
// These exist only on a Linux host. A device's platform runtime offers its own ways to
// publish and find services; the interface library never calls anything declared here.
#pragma once

#include <ndk/binder_platform.h>

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Serving ----------------------------------------------------------------------------------

typedef struct ABinderHost_Server ABinderHost_Server;

// Options structs start with their size, so that they can grow: a caller sets `size` to the
// sizeof() it was built with, and fields beyond it take their defaults. A size of 0 stands for
// the first version of the struct (a zero-initialized struct gets every default).
typedef struct ABinderHost_ServerOptions {
    size_t size;
    // Permission bits of the socket file; 0 means the default 0600.
    mode_t socketMode;
    // Peers whose uid is listed may connect; with a count of 0 only the server's own uid may.
    const uid_t* allowedUids;
    size_t allowedUidCount;
    // --- Fields below are past the first version: a size of 0 gives them their defaults.
    // Sessions one uid may hold with this server at once; 0 means the default (64). A peer
    // beyond it is refused (ABINDER_HOST_REFUSED_TOO_MANY_SESSIONS).
    uint32_t maxSessionsPerUid;
    // Whether ABinderHost_serve may replace a socket left at the path by a server that ended
    // without removing it. It does so only for a socket file (not a symbolic link) of this
    // process's effective uid, in a folder neither group nor others may write, that nobody
    // listens on (a connect is refused); anything else there is left alone and serving fails
    // with STATUS_ALREADY_EXISTS. Unused by ABinderHost_serveListening.
    bool replaceStaleSocket;
} ABinderHost_ServerOptions;

// Offers `root` on a Unix domain socket at `path` (which must not exist yet) and accepts
// sessions on the thread pool. `options` may be null for the defaults. The server holds a
// strong reference to `root` until it stops.
binder_status_t ABinderHost_serve(const char* path, AIBinder* root,
                                  const ABinderHost_ServerOptions* options,
                                  ABinderHost_Server** outServer);
// Offers `root` on a Unix stream socket that already listens (one a service manager passed to
// the process, say), with the same peer checks, per-uid cap and spare descriptor as
// ABinderHost_serve; `options->socketMode` and `replaceStaleSocket` have no use here. The
// runtime makes the descriptor non-blocking (it must wake to stop without shutting down a
// socket that others may share). On success the server owns `listenFd` and closes it when it
// stops. On failure the descriptor is left to the caller, open and unchanged:
// STATUS_BAD_VALUE when it is not a listening Unix stream socket.
binder_status_t ABinderHost_serveListening(int listenFd, AIBinder* root,
                                           const ABinderHost_ServerOptions* options,
                                           ABinderHost_Server** outServer);
// Stops accepting, removes the socket file (only one ABinderHost_serve made: a server of
// ABinderHost_serveListening leaves its socket's path as it is), ends every session of this
// server and releases the root. Null is ignored.
void ABinderHost_Server_stop(ABinderHost_Server* server);

// ---- Connecting -------------------------------------------------------------------------------

typedef struct ABinderHost_ConnectOptions {
    size_t size;
    // How long connecting and waiting for the server's hello may take together, in
    // milliseconds; 0 means the default of 10 s.
    uint32_t timeoutMs;
    // Who must serve: 0 means this process's own effective uid or root; another value means
    // that uid or root. A server of any other uid is refused before anything is sent to it
    // (STATUS_PERMISSION_DENIED), so a root client must name the uid of a user's service.
    uid_t expectedServerUid;
} ABinderHost_ConnectOptions;

// Connects to a server at `path`; on success *outRoot holds one strong reference to the
// server's root as a remote binder (null if it offers none). `options` may be null for the
// defaults. STATUS_NAME_NOT_FOUND without a socket there, STATUS_PERMISSION_DENIED when the
// server refused this peer, STATUS_TIMED_OUT when it did not answer within the timeout.
binder_status_t ABinderHost_connectWithOptions(const char* path,
                                               const ABinderHost_ConnectOptions* options,
                                               AIBinder** outRoot);
// ABinderHost_connectWithOptions with the defaults.
binder_status_t ABinderHost_connect(const char* path, AIBinder** outRoot);

// Runs a session over an already connected stream socket (one end of a socketpair, say),
// taking ownership of `fd`. `root` (may be null) is what this side offers; if `outRemoteRoot`
// is not null it receives the peer's root (null if the peer offers none), and the call waits
// at most 10 s for the peer's hello (STATUS_TIMED_OUT). With a null `outRemoteRoot` it does not
// wait, so one thread can adopt both ends of a pair if only the second asks for the root.
binder_status_t ABinderHost_adoptSocket(int fd, AIBinder* root, AIBinder** outRemoteRoot);

// Both ends of a session inside this process: `root` is served on one end and *outRemoteRoot
// is the remote binder that the other end gets for it.
binder_status_t ABinderHost_socketpair(AIBinder* root, AIBinder** outRemoteRoot);

// ---- Thread pool ------------------------------------------------------------------------------

// The most incoming transactions that run at once (default 16); false for 0. Takes effect at
// once. Reading is not limited by it, and calls nested in this process's own calls need none.
bool ABinderHost_setThreadPoolMaxThreadCount(uint32_t numThreads);
void ABinderHost_startThreadPool(void);
// The pool runs on threads of its own as soon as a session exists; startThreadPool is accepted
// for symmetry. joinThreadPool makes the calling thread run queued work until
// ABinderHost_stopThreadPool.
void ABinderHost_joinThreadPool(void);
// Makes every joined thread return; used at a clean exit.
void ABinderHost_stopThreadPool(void);

// ---- Call deadlines ---------------------------------------------------------------------------

// A two-way call to a remote binder waits for its reply at most a timeout, in milliseconds;
// then it returns STATUS_TIMED_OUT. Nothing is told to the peer, which may still run the call:
// its outcome is unknown. A late reply is dropped. A call that timed out on a connection of its
// own closes that connection (the peer sees it end, and whatever it nested in the call fails
// with STATUS_DEAD_OBJECT). The timeout bounds waiting only: a request the peer nested in the
// call and that already runs on the waiting thread finishes first, and a call made inside such
// nested work gets at most what is left of the enclosing call's time.
//
// The timeout of a call is the calling thread's, if set; else the binder's, if set; else the
// process's. There is none by default. Oneway calls never wait for a reply.
#define ABINDER_HOST_NO_TIMEOUT 0
// For a thread or a binder: no value of its own, the next one decides.
#define ABINDER_HOST_TIMEOUT_UNSET (-1)

// The process's timeout: ABINDER_HOST_NO_TIMEOUT or a positive number of milliseconds; false
// (and nothing changed) for a negative value.
bool ABinderHost_setDefaultCallTimeout(int64_t timeoutMs);
// The calling thread's timeout, or ABINDER_HOST_TIMEOUT_UNSET; returns the value it replaces,
// so that a caller can restore it. Values below ABINDER_HOST_TIMEOUT_UNSET count as unset.
// While the thread runs a request its peer nested in one of its calls, the thread's timeout is
// unset, and it is restored afterwards.
int64_t ABinderHost_setThreadCallTimeout(int64_t timeoutMs);
// The timeout of calls on one remote binder (a service sets it on its clients' callbacks), or
// ABINDER_HOST_TIMEOUT_UNSET. STATUS_INVALID_OPERATION for a local binder.
binder_status_t ABinderHost_setBinderCallTimeout(AIBinder* binder, int64_t timeoutMs);

// ---- Calling identity -------------------------------------------------------------------------

// Inside a transaction: the peer's uid and pid. Elsewhere: this process's own.
uid_t ABinderHost_getCallingUid(void);
pid_t ABinderHost_getCallingPid(void);

// ---- Status names -----------------------------------------------------------------------------

// The name of a status code, e.g. "STATUS_DEAD_OBJECT"; null for a code without one.
const char* ABinderHost_statusName(binder_status_t status);

// ---- Events ------------------------------------------------------------------------------------

// What the runtime tells a process about its peers, so that a service can log it.
typedef enum ABinderHost_EventKind {
    ABINDER_HOST_EVENT_PEER_REFUSED = 1,   // a peer was refused before its session started
    ABINDER_HOST_EVENT_SESSION_ENDED = 2,  // a session ended (for the peer's fault or not)
    ABINDER_HOST_EVENT_BOUND_HIT = 3,      // a peer hit one of the runtime's bounds
} ABinderHost_EventKind;

// Why a peer was refused (ABINDER_HOST_EVENT_PEER_REFUSED's `code`; also on the wire).
#define ABINDER_HOST_REFUSED_UID_NOT_ALLOWED 1
#define ABINDER_HOST_REFUSED_TOO_MANY_SESSIONS 2
#define ABINDER_HOST_REFUSED_OUT_OF_DESCRIPTORS 3

// Which bound a peer hit (ABINDER_HOST_EVENT_BOUND_HIT's `code`).
#define ABINDER_HOST_BOUND_SESSION_MEMORY 1    // its session's budget: its requests wait unread
#define ABINDER_HOST_BOUND_PROCESS_MEMORY 2    // the process's cap over all sessions
#define ABINDER_HOST_BOUND_DEDICATED_THREADS 3 // a connection it opened is read by the pool

typedef struct ABinderHost_Event {
    size_t size;
    ABinderHost_EventKind kind;
    uid_t uid;         // the peer's, as SO_PEERCRED reported it
    pid_t pid;
    uint64_t session;  // the session's id, or 0 before one exists
    int32_t code;      // the refusal reason, the bound hit; for a session's end, 0 when it
                       // ended the ordinary way
    const char* what;  // in words: the reason, the bound; valid during the call only
} ABinderHost_Event;

typedef void (*ABinderHost_EventHook)(const ABinderHost_Event* event, void* cookie);

// Sets the process's event hook, or removes it (null). The hook runs on runtime threads, may
// run on several at once, and must not block; it must not call back into the runtime. While a
// hook is set the runtime leaves the reporting of these events to it; without one it reports
// the peers' faults on stderr, at most a few lines a second.
void ABinderHost_setEventHook(ABinderHost_EventHook hook, void* cookie);

// ---- Death notices ----------------------------------------------------------------------------

typedef struct ABinderHost_DeathLink ABinderHost_DeathLink;
typedef void (*ABinderHost_onBinderDied)(void* cookie);

// Asks to be told once, on a runtime thread, when the process behind the remote `binder` dies
// or its session breaks. STATUS_INVALID_OPERATION for a local binder.
binder_status_t ABinderHost_linkToDeath(AIBinder* binder, ABinderHost_onBinderDied onDied,
                                        void* cookie, ABinderHost_DeathLink** outLink);
// Withdraws the request (if it has not fired) and frees the link. After it returns the
// callback is not running and will not run. Null is ignored.
void ABinderHost_unlinkToDeath(ABinderHost_DeathLink* link);

// ---- Limits -----------------------------------------------------------------------------------

// The largest frame a session sends or accepts, in bytes (default 1 MiB, clamped to
// 4 KiB .. 256 MiB). Set it before sessions start: the peer learns it from the hello.
void ABinderHost_setMaxFrameSize(size_t bytes);

// A peer that takes no byte of a pending send for this long (ms) has its session closed, so
// that no thread waits on a stopped or hostile peer without bound; 0 means no bound. The
// default is 10 s. It also cuts off a peer paused in a debugger. For sessions started after.
void ABinderHost_setSendStallTimeout(uint32_t timeoutMs);

// Whether memory freed after sessions end is handed back to the system (malloc_trim, at most
// once a second, on a pool thread); on by default.
void ABinderHost_setMemoryTrim(bool enabled);

// How long a peer has for its hello after its session starts, and for the rest of a frame once
// its first byte has arrived, in ms (0 keeps the default of 10 s); a peer that takes longer has
// its session closed. For sessions and frames from now on.
void ABinderHost_setPeerTimeouts(uint32_t helloMs, uint32_t frameMs);

// What one peer can make this process hold (requests taken in and not done with, replies its
// socket has not taken yet), and the cap over all sessions together, in bytes; 0 keeps a
// default: the frame limit plus 128 KiB per session, 256 MiB for the process. A session at its
// budget, or holding anything while the process is at its cap, stops reading its peer's
// requests until enough is done with; a session budget below one largest frame is raised to
// it. A session's lanes (below) count on top of its budget. The session budget applies to
// sessions started after; the oneway credit a session grants its peer is its budget.
void ABinderHost_setMemoryBudgets(uint64_t sessionBytes, uint64_t processBytes);

// ---- Shared-memory lanes ----------------------------------------------------------------------

// Between two processes that both offer them, the connections a thread opens for its two-way
// calls move onto shared-memory lanes (the first 4 of a session in each direction): a sealed
// memfd of 64 KiB and a little more, counted on top of the session's budget, with a ring each
// way.
// A waiting thread polls the ring for a few tens of microseconds at most (fewer threads at once
// than the cores the process may use; none with one core; not at all once polling rarely pays)
// and then sleeps; the socket stays the connection's lifeline, so a peer's death still ends
// every wait at once. The process's first mode comes from BINDER_HOST_LANE ("on", the default;
// "nopoll": lanes without polling; "off": no lanes).
typedef enum ABinderHost_LaneMode {
    ABINDER_HOST_LANE_ON = 0,
    ABINDER_HOST_LANE_NO_POLL = 1,
    ABINDER_HOST_LANE_OFF = 2,
} ABinderHost_LaneMode;
// For sessions started after (lanes) and waits that begin after (polling). STATUS_BAD_VALUE
// for a mode not listed.
binder_status_t ABinderHost_setLaneMode(int32_t mode);

// ---- Trace tap ----------------------------------------------------------------------------------

// A process may offer its live transactions to monitors: a Unix socket where each monitor
// that connects receives one record per completed transaction, on this process's calling side
// (out) and receiving side (in). Records are taken from the transaction path without waiting
// and without allocating, into a bounded queue that one runtime thread writes to the
// monitors; a transaction never waits for a monitor. Records a monitor has no room for are
// left out and counted, and it is told how many in a LOST record before the next one it gets.
// While no monitor is attached, a transaction pays one relaxed atomic load.
//
// BINDER_HOST_TRACE_TAP=<path> in the environment opens the tap at <path> (with the default
// options) when the process's first session starts; ABinderHost_openTraceTap opens it at any
// time. One tap per process.

typedef struct ABinderHost_TraceTapOptions {
    size_t size;
    // Monitors whose uid is listed may attach; with a count of 0 only this process's effective
    // uid may. Any other peer is disconnected before it is sent anything.
    const uid_t* allowedUids;
    size_t allowedUidCount;
} ABinderHost_TraceTapOptions;

// Listens for monitors on a Unix socket at `path`, which must not exist yet. The socket file
// is made with mode 0600 less the umask and never changed after. `options` may be null.
// STATUS_ALREADY_EXISTS when the process has a tap open already or something is at `path`.
binder_status_t ABinderHost_openTraceTap(const char* path, const ABinderHost_TraceTapOptions* options);
// Disconnects the monitors and removes the socket (if it is still the one the tap made). Does
// nothing when no tap is open.
void ABinderHost_closeTraceTap(void);

// What a monitor reads: records one after another, each an ABinderHost_TraceRecord followed by
// `requestCaptured` bytes of the request parcel and `replyCaptured` bytes of the reply parcel
// (the first bytes of each, at most ABINDER_HOST_TRACE_CAPTURE_BYTES). Every field is
// little-endian. A monitor first receives a HELLO record. Records of later versions may be
// longer than the header: `recordBytes` covers the whole record.
#define ABINDER_HOST_TRACE_TAP_VERSION 1
#define ABINDER_HOST_TRACE_CAPTURE_BYTES 512

typedef enum ABinderHost_TraceRecordKind {
    ABINDER_HOST_TRACE_HELLO = 1,          // `code` the version, `count` this process's pid
    ABINDER_HOST_TRACE_TRANSACTION = 2,    // one completed transaction
    ABINDER_HOST_TRACE_LOST = 3,           // `count` records left out just before this one
    ABINDER_HOST_TRACE_SESSION_ENDED = 4,  // `session` ended
} ABinderHost_TraceRecordKind;

typedef enum ABinderHost_TraceDirection {
    ABINDER_HOST_TRACE_OUT = 1,  // this process called its peer
    ABINDER_HOST_TRACE_IN = 2,   // its peer called this process
} ABinderHost_TraceDirection;

// What a traced call asked for: a transaction, or one of the runtime's own requests.
typedef enum ABinderHost_TraceCall {
    ABINDER_HOST_TRACE_CALL_TRANSACTION = 0,
    ABINDER_HOST_TRACE_CALL_DESCRIPTOR = 1,  // the peer asked for an object's descriptor
    ABINDER_HOST_TRACE_CALL_DUMP = 2,        // the peer asked for an object's dump
} ABinderHost_TraceCall;

typedef struct ABinderHost_TraceRecord {
    uint32_t recordBytes;      // the whole record: this header and the bytes after it
    uint32_t kind;             // ABinderHost_TraceRecordKind
    uint64_t session;          // the session's id; 0 when none
    uint64_t wallMicros;       // when it completed: microseconds since 1970 (CLOCK_REALTIME)
    uint64_t durationMicros;   // from sending to the reply; receiving: from taking to answering
    uint64_t count;            // LOST: records left out; HELLO: this process's pid
    uint32_t direction;        // ABinderHost_TraceDirection; 0 for other kinds
    uint32_t handle;           // the receiver's handle of the object called
    uint32_t code;             // the transaction code; HELLO: ABINDER_HOST_TRACE_TAP_VERSION
    uint32_t flags;            // the transaction flags
    int32_t status;            // the transaction's result
    uint32_t peerUid;          // the peer of the session
    int32_t peerPid;
    uint32_t requestBytes;     // parcel data bytes of the request; HELLO: the capture cap
    uint32_t replyBytes;       // parcel data bytes of the reply
    uint32_t requestCaptured;  // bytes of the request after this header
    uint32_t replyCaptured;    // bytes of the reply after those
    uint32_t call;             // ABinderHost_TraceCall
} ABinderHost_TraceRecord;

#ifdef __cplusplus
}  // extern "C"
#endif
