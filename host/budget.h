// What one peer can make this process hold, counted: its two-way requests taken in and not yet
// answered (queued or running) and the replies to it that its socket has not taken yet. Each
// item costs its frame bytes plus kBudgetItemOverheadBytes, so that frames without data count
// too. Oneway calls are bounded apart, by the credit granted to the peer (credit.h), which is
// the size of the budget: queued oneway calls never keep a two-way call unread.
//
// Memory a session holds for as long as it lasts, such as its shared-memory lanes, is held
// (hold): it counts in the session's use and in the process's total, and raises the session's
// limit by as much, so that it never takes room from requests.
//
// A session at its budget stops reading the connections its peer's requests come on (a caller
// still reads the replies it waits for); so does every session holding anything while the
// process is at its cap over all sessions. Reading resumes once enough is done with.
//
// Ownership: a session owns its budget (shared, so that what it counts may outlive it); a
// BudgetCharge gives its bytes back when it is destroyed.
// Threads: every method may be called from any thread. The resume callback runs on the thread
// that made room, and must only hand the resuming on (post it), never block.
// Peer death: whatever is still charged is given back as its items are destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace binder_host {

// The budget of each session made from now on, and the cap over all sessions of the process
// (bytes; 0 restores the default). The session budget never goes below what the largest
// frame costs, so that every frame can still be taken in.
void setMemoryBudgets(uint64_t sessionBytes, uint64_t processBytes);
uint64_t sessionBudgetBytes();
uint64_t processBudgetBytes();
// Bytes counted over every session of the process.
uint64_t processBudgetUsed();

class SessionBudget : public std::enable_shared_from_this<SessionBudget> {
public:
    explicit SessionBudget(uint64_t limit) : limit_(limit) {}
    ~SessionBudget();
    SessionBudget(const SessionBudget&) = delete;
    SessionBudget& operator=(const SessionBudget&) = delete;

    // Called once room is made after pauseIfExhausted() said to pause.
    void setResume(std::function<void()> resume) { resume_ = std::move(resume); }

    void charge(uint64_t bytes);
    void release(uint64_t bytes);
    // Counts `bytes` and raises the limit by as much; unhold takes both back.
    void hold(uint64_t bytes);
    void unhold(uint64_t bytes);
    uint64_t used() const { return used_.load(); }
    // The budget for requests and replies, and what is held on top of it.
    uint64_t limit() const { return limit_; }
    uint64_t held() const { return held_.load(); }

    // Whether reading more of this peer's requests must wait.
    bool exhausted() const;
    // For a reader about to read requests: true when it must stop, in which case the resume
    // callback runs once room is made; false when it may go on.
    bool pauseIfExhausted();

private:
    friend class ProcessBudgetWaiters;
    void resumeIfRoom();

    const uint64_t limit_;
    std::atomic<uint64_t> used_{0};
    std::atomic<uint64_t> held_{0};
    std::atomic<bool> paused_{false};
    std::function<void()> resume_;
};

// Bytes a budget counts for as long as this lives, taken with `Take` and given back with
// `Give`; move-only.
template <void (SessionBudget::*Take)(uint64_t), void (SessionBudget::*Give)(uint64_t)>
class BudgetShare {
public:
    BudgetShare() = default;
    BudgetShare(std::shared_ptr<SessionBudget> budget, uint64_t bytes)
        : budget_(std::move(budget)), bytes_(bytes) {
        if (budget_) ((*budget_).*Take)(bytes_);
    }
    BudgetShare(BudgetShare&& other) noexcept : budget_(std::move(other.budget_)), bytes_(other.bytes_) {
        other.bytes_ = 0;
    }
    BudgetShare& operator=(BudgetShare&& other) noexcept {
        if (this != &other) {
            reset();
            budget_ = std::move(other.budget_);
            bytes_ = other.bytes_;
            other.bytes_ = 0;
        }
        return *this;
    }
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;
    ~BudgetShare() { reset(); }
    void reset() {
        if (budget_) ((*budget_).*Give)(bytes_);
        budget_.reset();
        bytes_ = 0;
    }
    uint64_t bytes() const { return bytes_; }

private:
    std::shared_ptr<SessionBudget> budget_;
    uint64_t bytes_ = 0;
};

// Bytes charged to a budget (a request or reply taken in).
using BudgetCharge = BudgetShare<&SessionBudget::charge, &SessionBudget::release>;
// Bytes held by a budget on top of its limit (SessionBudget::hold: a lane's region).
using BudgetHold = BudgetShare<&SessionBudget::hold, &SessionBudget::unhold>;

}  // namespace binder_host
