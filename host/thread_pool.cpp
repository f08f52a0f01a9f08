/*
 * Runs the process's binder work on shared threads: workers wait in one epoll set for sockets, an
 * eventfd and the nearest timer, while joined threads wait on a condition variable. Requests from
 * submit() need an execution slot, counted in executing_ against maxExecuting_; tasks and timers
 * do not. A thread that finishes may keep its slot for its next request, and others can take it
 * over meanwhile. mutex_ guards the queues, timers, watched connections and thread counts, the
 * slot counters are atomics, and keepersMutex_ guards the list of keepers. Where both mutexes are
 * held, mutex_ is taken first.
 */
#include "thread_pool.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "brief_mutex.h"
#include "clock.h"
#include "limits.h"

namespace binder_host {

namespace {

constexpr uint64_t kWakeKey = 0;  // epoll key of the job eventfd; connection ids count from 1

ThreadPool* gPool = nullptr;
std::once_flag gPoolOnce;

// Gives the heap's free memory back to the system. A sanitizer's allocator is not glibc's: its
// trim would walk arenas the process does not allocate from (it crashed so under
// AddressSanitizer), so such builds leave it out.
void trimHeap() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    malloc_trim(0);
#endif
}

void beforeFork() { ThreadPool::instance().lockForFork(); }
void afterForkInParent() { ThreadPool::instance().unlockForFork(); }
void afterForkInChild() { ThreadPool::resetInChild(); }

}  // namespace

ThreadPool& ThreadPool::instance() {
    // The pool is never deleted, so detached workers can go on using it while the process exits.
    std::call_once(gPoolOnce, [] {
        gPool = new ThreadPool();
        pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    });
    return *gPool;
}

ThreadPool::ThreadPool()
    : epollFd_(epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      maxExecuting_(kDefaultMaxExecuting) {
    if (!epollFd_.valid() || !wakeFd_.valid()) {
        std::fprintf(stderr, "binder_host: cannot create the thread pool's epoll set\n");
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &event);
}

void ThreadPool::lockForFork() { mutex_.lock(); }
void ThreadPool::unlockForFork() { mutex_.unlock(); }

void ThreadPool::resetInChild() {
    // Only the forking thread exists here and it holds the old pool's mutex: the old pool and
    // its sessions are left as they are, their sockets closed, and a new pool takes over.
    ThreadPool* old = gPool;
    for (auto& entry : old->watched_) entry.second.session->abandonInChild();
    // Closes only the child's descriptors. The epoll set itself is shared with the parent after a
    // fork, so removing sockets with EPOLL_CTL_DEL here would also stop the parent from watching
    // them.
    old->epollFd_.reset();
    old->wakeFd_.reset();
    old->mutex_.unlock();
    gPool = new ThreadPool();
}

void ThreadPool::addConnection(const std::shared_ptr<Session>& session, Channel* channel) {
    const Connection& connection = channel->connection();
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    // The entry goes in before the socket is added, and both under the mutex, so a worker that
    // gets the event at once still finds its session. One-shot delivery then keeps the socket
    // quiet until arm(), so two workers are not woken for the same channel.
    watched_[connection.id()] = Watched{session, channel, false};
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = connection.id();
    epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, connection.fd(), &event);
    spawnIfNeeded();
}

void ThreadPool::watchHangup(const std::shared_ptr<Session>& session, Channel* channel) {
    const Connection& connection = channel->connection();
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    watched_[connection.id()] = Watched{session, channel, true};
    epoll_event event{};
    event.events = EPOLLRDHUP | EPOLLONESHOT;  // error and hangup come unasked
    event.data.u64 = connection.id();
    epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, connection.fd(), &event);
    spawnIfNeeded();
}

void ThreadPool::removeConnection(const Channel& channel) {
    const Connection& connection = channel.connection();
    std::shared_ptr<Session> last;  // released after the mutex
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    auto found = watched_.find(connection.id());
    if (found == watched_.end()) return;
    epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, connection.fd(), nullptr);
    last = std::move(found->second.session);
    watched_.erase(found);
}

void ThreadPool::arm(const Channel& channel) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = channel.connection().id();
    // Modifying the entry makes epoll check readiness again, so bytes that arrived while the
    // socket was disarmed are reported and not missed.
    epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, channel.connection().fd(), &event);
}

void ThreadPool::disarm(const Channel& channel) {
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.u64 = channel.connection().id();
    epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, channel.connection().fd(), &event);
}

std::thread ThreadPool::startThread(std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error&) {
        return std::thread();  // the threads there are go on; a later need tries again
    }
}

void ThreadPool::submit(std::shared_ptr<Session> session, Work work) {
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    works_.push_back(Job{std::move(session), std::move(work), nullptr});
    queuedWorks_.fetch_add(1);
    // queuedWorks_ is raised before the kept slots are looked at, while keepExecution marks its
    // slot before it looks at queuedWorks_: at least one side sees the other. With the slots all
    // busy no wake is sent, as endExecution takes the request from the queue.
    if (executing_.load() < maxExecuting_.load() || keptCount() != 0) wakeOne();
}

void ThreadPool::post(std::function<void()> task) {
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    tasks_.push_back(Job{nullptr, Work(), std::move(task)});
    wakeOne();
}

// A thread's kept execution slot: the pool it is kept in, or null. On a line of its own: its
// thread writes it with every request, another thread only when it takes the slot over.
struct alignas(64) ThreadPool::KeptSlot {
    // Whoever exchanges this from the pool to null owns the slot and its count in executing_, so
    // the slot passes to one thread only.
    std::atomic<ThreadPool*> pool{nullptr};
    ThreadPool* registeredWith = nullptr;  // the pool whose keepers_ list it, used by its thread

    // A thread that ends gives its kept slot back.
    ~KeptSlot() {
        ThreadPool* owner = registeredWith;
        if (owner == nullptr) return;
        ThreadPool* expected = owner;
        if (pool.compare_exchange_strong(expected, nullptr)) owner->releaseExecution();
        // Taken only after releaseExecution has returned, because that locks mutex_, and submit()
        // holds mutex_ when it takes keepersMutex_; the other order could deadlock. The entry must
        // leave the list before this thread's storage goes, since takeKept follows the pointers.
        std::lock_guard<std::mutex> lock(owner->keepersMutex_);
        auto& keepers = owner->keepers_;
        keepers.erase(std::remove(keepers.begin(), keepers.end(), this), keepers.end());
    }
};

thread_local ThreadPool::KeptSlot ThreadPool::tKept_;

bool ThreadPool::tryBeginExecution() {
    uint32_t now = executing_.load();
    // A plain increment could overshoot the limit, so the count is exchanged only from a value
    // seen below it. With a limit of 4 and executing_ at 4, one of them kept, the loop is skipped
    // and takeKept hands over that slot while the count stays 4.
    while (now < maxExecuting_.load()) {
        if (executing_.compare_exchange_weak(now, now + 1)) return true;
    }
    return takeKept();
}

bool ThreadPool::takeOwnKept() {
    ThreadPool* expected = this;
    return tKept_.pool.load(std::memory_order_relaxed) == this &&
           tKept_.pool.compare_exchange_strong(expected, nullptr);
}

bool ThreadPool::takeKept() {
    std::lock_guard<std::mutex> lock(keepersMutex_);
    for (KeptSlot* kept : keepers_) {
        ThreadPool* expected = this;
        if (kept->pool.load() == this && kept->pool.compare_exchange_strong(expected, nullptr)) return true;
    }
    return false;
}

uint32_t ThreadPool::keptCount() {
    std::lock_guard<std::mutex> lock(keepersMutex_);
    uint32_t count = 0;
    for (KeptSlot* kept : keepers_) count += kept->pool.load() == this ? 1 : 0;
    return count;
}

void ThreadPool::keepExecution() {
    if (slotWaiters_.load() == 0 && queuedWorks_.load() == 0) {
        // A thread is listed with one pool for good. The thread that forked may still be listed
        // with the parent's pool, and then it gives its slot back each time instead of keeping it.
        bool listed = tKept_.registeredWith == this;
        if (!listed && tKept_.registeredWith == nullptr) {
            std::lock_guard<std::mutex> lock(keepersMutex_);
            try {
                keepers_.push_back(&tKept_);
                tKept_.registeredWith = this;
                listed = true;
            } catch (const std::bad_alloc&) {
            }
        }
        if (listed) {
            tKept_.pool.store(this);
            // A waiter that counted itself in meanwhile may have looked before this: the slot
            // goes back to it, unless it took it over already.
            if (slotWaiters_.load() == 0 && queuedWorks_.load() == 0) return;
            // Failure means another thread has the slot and its count already, so a release here
            // would subtract it twice.
            if (!takeOwnKept()) return;
        }
    }
    releaseExecution();
}

void ThreadPool::releaseExecution() {
    executing_.fetch_sub(1);
    if (slotWaiters_.load() == 0 && queuedWorks_.load() == 0) return;
    // A waiter tests for a slot with mutex_ held, so taking it here keeps the notification from
    // falling between that test and the wait. Callers must therefore not hold mutex_.
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    if (!works_.empty()) wakeOne();
    slotFreed_.notify_one();
}

void ThreadPool::endExecution() {
    if (queuedWorks_.load() != 0) {
        // The slot is kept while requests wait for one.
        std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
        // With a limit of 1 and three queued requests, this thread runs all three and executing_
        // stays 1 throughout.
        while (!works_.empty()) {
            Job job = std::move(works_.front());
            works_.pop_front();
            queuedWorks_.fetch_sub(1);
            lock.unlock();
            job.session->execute(std::move(job.work));
            job.session.reset();
            relockBriefly(lock);
        }
    }
    releaseExecution();
}

void ThreadPool::beginExecution() {
    if (takeOwnKept() || tryBeginExecution()) return;
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    slotWaiters_.fetch_add(1);
    // The predicate takes the slot itself, so returning from the wait means holding it.
    slotFreed_.wait(lock, [this] { return tryBeginExecution(); });
    slotWaiters_.fetch_sub(1);
}

bool ThreadPool::setMaxThreads(uint32_t count) {
    if (count == 0) return false;
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    maxExecuting_.store(count);
    if (!works_.empty()) wakeOne();
    // Raising the limit from 2 to 5 can let three waiters go on at once, so one notification would
    // not do.
    slotFreed_.notify_all();
    return true;
}

void ThreadPool::start() {
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    spawnIfNeeded();
}

void ThreadPool::join() { joinedLoop(); }

void ThreadPool::stopJoined() {
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    // A counter and not a flag: a join() that begins after this call reads the new value and stays
    // until the next stop.
    ++stopGeneration_;
    joinedCv_.notify_all();
}

void ThreadPool::wakeOne() {
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd_.get(), &one, sizeof(one));
    (void)ignored;
    joinedCv_.notify_one();
}

// Call with mutex_ held. Keeps one idle worker at the epoll set as long as the cap allows; the
// spare threads above the limit let sockets be read while the slots are all taken.
void ThreadPool::spawnIfNeeded() {
    uint32_t cap = maxExecuting_.load() + kSpareThreads;
    if (idle_ > 0 || threads_ >= cap) return;
    std::thread worker = startThread([this] { workerLoop(); });
    if (!worker.joinable()) return;
    worker.detach();
    ++threads_;
    ++idle_;  // counted as idle from the start, so that one spawn covers one need
}

ThreadPool::TimerId ThreadPool::schedule(uint64_t at, std::function<void()> task) {
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    return addTimer(at, std::move(task));
}

void ThreadPool::cancel(TimerId timer) {
    if (timer.sequence == 0) return;
    std::function<void()> task;  // released after the mutex
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    // A task that came due and was moved to tasks_ is no longer here and still runs, so cancel()
    // gives no promise that the task is over or will not start.
    auto found = timers_.find({timer.at, timer.sequence});
    if (found == timers_.end()) return;  // it ran already
    task = std::move(found->second);
    timers_.erase(found);
}

ThreadPool::TimerId ThreadPool::addTimer(uint64_t at, std::function<void()> task) {
    bool earliest = timers_.empty() || at < timers_.begin()->first.first;
    const TimerId id{at, ++timerSequence_};
    // The sequence keeps apart timers due at the same moment and queues them in the order they
    // were added.
    timers_.emplace(std::make_pair(at, id.sequence), std::move(task));
    spawnIfNeeded();
    // A worker waiting for a later moment must wait less now.
    if (earliest) wakeOne();
    return id;
}

bool ThreadPool::tryBeginDedicated() {
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    if (dedicated_ >= kMaxDedicatedThreads) return false;
    ++dedicated_;
    return true;
}

void ThreadPool::dedicatedEnded() {
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    --dedicated_;
}

void ThreadPool::requestTrim() {
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    if (!trimEnabled_ || trimScheduled_) return;
    trimScheduled_ = true;
    uint64_t at = std::max(monotonicMicros(), lastTrim_ + uint64_t{kTrimIntervalMs} * 1000);
    // Uses addTimer because schedule() would lock mutex_ a second time. The heap is trimmed
    // without the mutex, and requests that come before the flag is cleared add no second timer.
    addTimer(at, [this] {
        trimHeap();
        std::unique_lock<std::mutex> inner = lockBriefly(mutex_);
        lastTrim_ = monotonicMicros();
        trimScheduled_ = false;
    });
}

void ThreadPool::setMemoryTrim(bool enabled) {
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    trimEnabled_ = enabled;
}

int ThreadPool::idleWaitMs() const {
    if (timers_.empty()) return kIdleRetireMs;
    uint64_t now = monotonicMicros();
    uint64_t due = timers_.begin()->first.first;
    if (due <= now) return 0;
    // Rounds up: 1500 us gives (1500 + 999) / 1000 = 2 ms. Rounding down would turn the last 400
    // us into 0 and make the worker spin. The minimum is taken in 64 bits, so a far-off timer
    // cannot overflow the int.
    return static_cast<int>(std::min<uint64_t>((due - now + 999) / 1000, kIdleRetireMs));
}

bool ThreadPool::takeJob(Job* job, bool* counted) {
    if (!timers_.empty() && timers_.begin()->first.first <= monotonicMicros()) {
        for (auto it = timers_.begin(); it != timers_.end() && it->first.first <= monotonicMicros();) {
            tasks_.push_back(Job{nullptr, Work(), std::move(it->second)});
            it = timers_.erase(it);
        }
    }
    if (!tasks_.empty()) {
        *job = std::move(tasks_.front());
        tasks_.pop_front();
        *counted = false;
    } else if (!works_.empty() && tryBeginExecution()) {
        *job = std::move(works_.front());
        works_.pop_front();
        queuedWorks_.fetch_sub(1);
        *counted = true;
    } else {
        return false;
    }
    // More jobs than this thread: wake another one for them.
    if (!tasks_.empty() ||
        (!works_.empty() && (executing_.load() < maxExecuting_.load() || keptCount() != 0))) {
        wakeOne();
    }
    return true;
}

void ThreadPool::runJob(Job& job, bool counted) {
    if (job.task) {
        job.task();
        job.task = nullptr;
        return;
    }
    job.session->execute(std::move(job.work));
    // Dropped before endExecution, which may go on to run many other requests and would hold this
    // session all that time.
    job.session.reset();
    if (counted) endExecution();
}

void ThreadPool::workerLoop() {
    bool idle = true;  // spawnIfNeeded counted this thread as idle already
    bool timedOut = false;
    while (true) {
        Job job;
        bool counted = false;
        bool have;
        {
            std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
            have = takeJob(&job, &counted);
            // With two idle workers timing out together, the first takes idle_ from 2 to 1 and the
            // second then stays, so somebody keeps watching the sockets.
            if (!have && idle && timedOut && idle_ > 1) {
                --idle_;
                --threads_;
                return;
            }
            timedOut = false;
            if (have && idle) {
                --idle_;
                idle = false;
                spawnIfNeeded();
            } else if (!have && !idle) {
                ++idle_;
                idle = true;
            }
        }
        if (have) {
            runJob(job, counted);
            continue;
        }
        int waitMs;
        {
            std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
            waitMs = idleWaitMs();
        }
        epoll_event event{};
        int ready = epoll_wait(epollFd_.get(), &event, 1, waitMs);
        if (ready <= 0) {
            timedOut = ready == 0 && waitMs == kIdleRetireMs;
            continue;
        }
        // epoll_event is packed on x86-64: its key is copied out, never bound to a reference.
        const uint64_t key = event.data.u64;
        if (key == kWakeKey) {
            uint64_t count;
            ssize_t ignored = read(wakeFd_.get(), &count, sizeof(count));
            (void)ignored;
            continue;
        }
        std::shared_ptr<Session> session;
        Channel* channel = nullptr;
        bool hangup = false;
        {
            std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
            // The connection may have been removed after the event was taken; then the lookup
            // finds nothing and the event is dropped. The copied shared_ptr keeps the session
            // alive once the mutex is released.
            auto found = watched_.find(key);
            if (found != watched_.end()) {
                session = found->second.session;
                channel = found->second.channel;
                hangup = found->second.hangupOnly;
            }
            // Reading, and maybe running what it reads: someone else must watch the sockets.
            --idle_;
            idle = false;
            spawnIfNeeded();
        }
        if (session != nullptr && hangup) {
            session->onLaneHangup(channel);
        } else if (session != nullptr) {
            session->onReadable(channel, true);
        }
    }
}

void ThreadPool::joinedLoop() {
    std::unique_lock<std::mutex> lock = lockBriefly(mutex_);
    uint64_t generation = stopGeneration_;
    ++joined_;
    while (stopGeneration_ == generation) {
        Job job;
        bool counted = false;
        if (takeJob(&job, &counted)) {
            lock.unlock();
            runJob(job, counted);
            relockBriefly(lock);
            continue;
        }
        // takeJob and this wait happen under one hold of mutex_, so a job queued in between cannot
        // be missed; a needless wakeup just goes round the loop.
        joinedCv_.wait(lock);
    }
    --joined_;
}

}  // namespace binder_host
