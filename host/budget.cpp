#include "budget.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "connection.h"
#include "limits.h"

namespace binder_host {

namespace {

std::atomic<uint64_t> gSessionBytes{0};  // 0: the default, which follows the frame limit
std::atomic<uint64_t> gProcessBytes{kDefaultProcessBudgetBytes};
std::atomic<uint64_t> gProcessUsed{0};

}  // namespace

// Sessions paused while the process was at its cap: woken together once it is under.
class ProcessBudgetWaiters {
public:
    static void add(const std::shared_ptr<SessionBudget>& budget) {
        std::lock_guard<std::mutex> lock(mutex());
        list().push_back(budget);
    }
    static void wakeAll() {
        std::vector<std::weak_ptr<SessionBudget>> waiting;
        {
            std::lock_guard<std::mutex> lock(mutex());
            waiting.swap(list());
        }
        for (const std::weak_ptr<SessionBudget>& weak : waiting) {
            if (std::shared_ptr<SessionBudget> budget = weak.lock()) budget->resumeIfRoom();
        }
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::weak_ptr<SessionBudget>>& list() {
        static std::vector<std::weak_ptr<SessionBudget>> l;
        return l;
    }
};

void setMemoryBudgets(uint64_t sessionBytes, uint64_t processBytes) {
    gSessionBytes.store(sessionBytes);
    gProcessBytes.store(processBytes != 0 ? processBytes : kDefaultProcessBudgetBytes);
    ProcessBudgetWaiters::wakeAll();
}

uint64_t sessionBudgetBytes() {
    const uint64_t floor = maxFrameBytes() + kBudgetItemOverheadBytes;
    const uint64_t asked = gSessionBytes.load();
    return std::max(asked != 0 ? asked : maxFrameBytes() + kSessionBudgetExtraBytes, floor);
}

uint64_t processBudgetBytes() { return gProcessBytes.load(); }
uint64_t processBudgetUsed() { return gProcessUsed.load(); }

SessionBudget::~SessionBudget() {
    // Charges hold the budget alive, so nothing is left here; this only guards the total.
    if (uint64_t left = used_.load(); left != 0) gProcessUsed.fetch_sub(left);
}

void SessionBudget::charge(uint64_t bytes) {
    used_.fetch_add(bytes);
    gProcessUsed.fetch_add(bytes);
}

void SessionBudget::release(uint64_t bytes) {
    used_.fetch_sub(bytes);
    const uint64_t before = gProcessUsed.fetch_sub(bytes);
    const uint64_t cap = gProcessBytes.load();
    if (before >= cap && before - bytes < cap) ProcessBudgetWaiters::wakeAll();
    resumeIfRoom();
}

void SessionBudget::hold(uint64_t bytes) {
    // The limit first: what is held never exhausts the budget, not even for a moment.
    held_.fetch_add(bytes);
    charge(bytes);
}

void SessionBudget::unhold(uint64_t bytes) {
    used_.fetch_sub(bytes);
    held_.fetch_sub(bytes);
    // Only the process's total has room now.
    const uint64_t before = gProcessUsed.fetch_sub(bytes);
    const uint64_t cap = gProcessBytes.load();
    if (before >= cap && before - bytes < cap) ProcessBudgetWaiters::wakeAll();
}

bool SessionBudget::exhausted() const {
    const uint64_t used = used_.load();
    const uint64_t held = held_.load();
    // Holding alone is no reason to pause: only requests and replies are.
    return used >= limit_ + held || (used > held && gProcessUsed.load() >= gProcessBytes.load());
}

bool SessionBudget::pauseIfExhausted() {
    if (!exhausted()) return false;
    paused_.store(true);
    if (used_.load() < limit_ + held_.load()) ProcessBudgetWaiters::add(shared_from_this());
    // Room made between the check and the pause would have found nobody paused.
    if (!exhausted() && paused_.exchange(false)) return false;
    return true;
}

void SessionBudget::resumeIfRoom() {
    if (paused_.load() && !exhausted() && paused_.exchange(false) && resume_) resume_();
}

}  // namespace binder_host
