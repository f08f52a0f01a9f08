// The process's binder thread pool: the threads that notice incoming frames and run incoming
// transactions.
//
// Every channel that the peer may send requests on sits in one epoll set, armed (one-shot)
// while nobody reads it. A pool thread woken for a socket becomes that connection's reader; when
// it reads a request it hands the reading on (re-arming the socket, or waking a caller that
// waits on the connection) and runs the request itself, so a request costs one thread wake-up
// on the receiving side.
// Incoming transactions run concurrently up to the pool's size (ABinderHost_setThreadPoolMax-
// ThreadCount); more wait in a backlog. Reading is never limited by that size, so replies and
// nested calls always get through. Workers start on demand and end after a while idle;
// threads that join the pool run queued work until ABinderHost_stopThreadPool. The pool is the
// one place where the runtime starts threads (startThread), the servers' accept threads and
// the threads of dedicated channels included.
//
// Ownership: the pool owns the epoll set and holds a reference to the session of every
// registered channel until the channel is removed.
// Threads: everything here is thread-safe; beginExecution() waits for a slot. Taking and giving
// back an execution slot is an atomic count, not the pool's mutex, unless requests or threads
// wait for one: every request of every session takes one. A connection's own thread keeps its
// slot between requests while nobody waits for one (keepExecution), so that requests on
// different connections do not write one count in turn.
// Peer death: a session removes its channels when it fails. After fork() the child gets a
// fresh, empty pool: the parent's sessions are closed in the child and fail there.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "owners.h"
#include "session.h"

namespace binder_host {

class ThreadPool {
public:
    static ThreadPool& instance();

    // Registers a channel of `session`; its socket is armed at once.
    void addConnection(const std::shared_ptr<Session>& session, Channel* channel);
    // Registers a channel on a shared-memory lane, which its reader reads without the pool:
    // its socket's hangup only is watched, and marks the lane dead.
    void watchHangup(const std::shared_ptr<Session>& session, Channel* channel);
    // Forgets a channel and takes its socket out of the epoll set.
    void removeConnection(const Channel& channel);
    // Asks for a pool thread when the channel's socket becomes readable.
    void arm(const Channel& channel);
    void disarm(const Channel& channel);

    // Starts a thread running `body`: the one place where the runtime starts threads. Not
    // joinable when the system refuses one. Takes no lock.
    static std::thread startThread(std::function<void()> body);

    // Runs an incoming request of `session` on a pool thread, counted against the pool size.
    void submit(std::shared_ptr<Session> session, Work work);
    // Runs a runtime task (death notices, continued reading) on a pool thread.
    void post(std::function<void()> task);
    // Runs a runtime task on a pool thread once the steady clock reaches `at` (microseconds).
    // Timers do not keep a session alive: a task holds what it needs, weakly. A timer no longer
    // needed is cancelled, so that what it holds goes at once.
    struct TimerId {
        uint64_t at = 0;
        uint64_t sequence = 0;  // 0: none
    };
    TimerId schedule(uint64_t at, std::function<void()> task);
    void cancel(TimerId timer);

    // Threads serving dedicated channels, process-wide: a caller that gets true may start one
    // and calls dedicatedEnded() when it ends; beyond the cap channels are read by the pool.
    bool tryBeginDedicated();
    void dedicatedEnded();

    // Memory freed after peers leave goes back to the system: a session that ends asks for a
    // trim, which runs on a pool thread at most once a second (setMemoryTrim(false): never).
    void requestTrim();
    void setMemoryTrim(bool enabled);

    // For a pool thread that read a request: whether it may run it now (an execution slot is
    // free; any thread, with or without mutex_). When it may not, the request goes to the
    // backlog with submit().
    bool tryBeginExecution();
    // Ends a counted execution, first running whatever waits in the backlog.
    void endExecution();
    // For a connection's own thread: waits for an execution slot, and gives it back without
    // taking on the backlog.
    void beginExecution();
    // Gives a slot back, then wakes what waits for one (takes mutex_ only when something does).
    void releaseExecution();
    // For a connection's own thread done with a request, which likely reads another soon:
    // keeps the slot for this thread's next beginExecution() while nobody waits for one, else
    // gives it back. A kept slot counts as executing until it is used again or taken over by a
    // thread that finds no other free (takeKept), so that requests run back to back on one
    // connection take and give back no count another connection's thread writes.
    void keepExecution();

    bool setMaxThreads(uint32_t count);
    void start();
    void join();
    void stopJoined();

    // Around fork(): the pool's state is copied consistent, and in the child a new, empty pool
    // replaces it.
    void lockForFork();
    void unlockForFork();
    static void resetInChild();

    // ---- For tests and fuzzers only (session_inline.cpp): the pool's counters now --------
    struct Counters {
        uint32_t threads, idle, executing, maxExecuting, dedicated;
        size_t backlog, tasks, watched, timers;
    };
    Counters counters();

private:
    struct Job {
        std::shared_ptr<Session> session;  // with `work`, a counted request
        Work work;
        std::function<void()> task;  // otherwise a runtime task
    };

    ThreadPool();
    void workerLoop();
    void joinedLoop();
    // Takes a job that this thread may run now, due timers first; the pool mutex is held.
    bool takeJob(Job* job, bool* counted);
    // How long an idle worker may wait before a timer falls due (ms); the pool mutex is held.
    int idleWaitMs() const;
    TimerId addTimer(uint64_t at, std::function<void()> task);  // under mutex_
    void runJob(Job& job, bool counted);
    void wakeOne();  // under mutex_
    // This thread's kept slot back, if it still has it.
    bool takeOwnKept();
    // A slot another thread keeps, taken over; false when none is kept.
    bool takeKept();
    uint32_t keptCount();
    void spawnIfNeeded();  // under mutex_

    UniqueFd epollFd_;
    UniqueFd wakeFd_;  // eventfd in the epoll set: jobs are queued
    std::mutex mutex_;
    std::condition_variable joinedCv_;
    std::condition_variable slotFreed_;
    struct Watched {
        std::shared_ptr<Session> session;
        Channel* channel;
        bool hangupOnly;
    };
    std::unordered_map<uint64_t, Watched> watched_;  // by connection id
    std::deque<Job> works_;  // counted requests waiting for a free execution
    std::deque<Job> tasks_;
    // By when they fall due, then in the order they were set.
    std::map<std::pair<uint64_t, uint64_t>, std::function<void()>> timers_;
    uint64_t timerSequence_ = 0;
    uint32_t dedicated_ = 0;
    bool trimEnabled_ = true;
    bool trimScheduled_ = false;
    uint64_t lastTrim_ = 0;
    // Slots: changed only through tryBeginExecution and releaseExecution (maxExecuting_ under
    // mutex_). Each side of a hand-off writes its own count before it reads the other's
    // (sequentially consistent), so a slot given back is either taken by the waiter's own look
    // or announced to it.
    // A kept slot (keepExecution) is announced the same way against the two waiting counts.
    std::atomic<uint32_t> maxExecuting_;
    std::atomic<uint32_t> slotWaiters_{0};  // threads in beginExecution waiting for a slot
    std::atomic<size_t> queuedWorks_{0};    // works_.size(), changed with mutex_ held
    // On a line of its own: the counts above are read with every request, and seldom written.
    alignas(64) std::atomic<uint32_t> executing_{0};
    // The threads that have kept a slot in this pool (one each at most); keepersMutex_ is
    // taken after mutex_ when both are held.
    struct KeptSlot;
    static thread_local KeptSlot tKept_;  // this thread's
    std::mutex keepersMutex_;
    std::vector<KeptSlot*> keepers_;
    uint32_t threads_ = 0;
    uint32_t idle_ = 0;
    uint32_t joined_ = 0;
    uint64_t stopGeneration_ = 0;
};

}  // namespace binder_host
