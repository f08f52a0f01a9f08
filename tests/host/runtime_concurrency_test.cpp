// Reference counts, weak promotion and class definition racing across threads.
#include <ndk/binder_platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// One object per binder: destroyed exactly once, never used after.
struct Target {
    std::atomic<int> destroyed{0};
    std::atomic<int> usedAfterDestroy{0};
};

// The args given to `AIBinder_new` become the user data, so a binder borrows the test's own
// `Target`. `onDestroy` only counts and frees nothing, and the `Target` has to outlive the last
// strong reference.
void* onCreate(void* args) { return args; }
void onDestroy(void* userData) { static_cast<Target*>(userData)->destroyed.fetch_add(1); }
binder_status_t onTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_OK;
}

AIBinder_Class* raceClass() {
    // A function-local static is initialised once even when threads race to it, so the tests that
    // call this share one class.
    static AIBinder_Class* clazz = AIBinder_Class_define("test.runtime.IRace", onCreate, onDestroy, onTransact);
    return clazz;
}

TEST(RuntimeConcurrency, PromotionRacingTheLastReleaseNeverResurrects) {
    constexpr int kRounds = 2000;
    constexpr int kPromoters = 3;
    for (int round = 0; round < kRounds; ++round) {
        Target target;
        AIBinder* binder = AIBinder_new(raceClass(), &target);
        AIBinder_Weak* weak = AIBinder_Weak_new(binder);
        std::atomic<bool> go{false};
        std::vector<std::thread> promoters;
        for (int i = 0; i < kPromoters; ++i) {
            promoters.emplace_back([&] {
                // The promoters spin until the flag is set, so that their first attempts fall
                // close to the release below instead of being spread out by thread start-up.
                while (!go.load()) {
                }
                for (int attempt = 0; attempt < 50; ++attempt) {
                    AIBinder* strong = AIBinder_Weak_promote(weak);
                    // Null is final: once the last strong reference is gone, no later attempt can
                    // succeed.
                    if (strong == nullptr) break;
                    // A successful promotion holds a strong reference, so the object must not have
                    // been destroyed yet. The `decStrong` after it may be the last one, in which
                    // case `onDestroy` runs on this promoter's thread.
                    if (target.destroyed.load() != 0) target.usedAfterDestroy.fetch_add(1);
                    AIBinder_decStrong(strong);
                }
            });
        }
        go.store(true);
        AIBinder_decStrong(binder);
        for (std::thread& t : promoters) t.join();
        // By now every strong reference is given back, while the weak one is still valid. It is
        // deleted only after this last attempt, as the promoters used it too.
        EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
        AIBinder_Weak_delete(weak);
        ASSERT_EQ(target.destroyed.load(), 1) << "round " << round;
        ASSERT_EQ(target.usedAfterDestroy.load(), 0) << "round " << round;
    }
}

TEST(RuntimeConcurrency, StrongAndWeakCountsFromManyThreadsBalance) {
    Target target;
    AIBinder* binder = AIBinder_new(raceClass(), &target);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([binder] {
            for (int n = 0; n < 10000; ++n) {
                AIBinder_incStrong(binder);
                AIBinder_Weak* weak = AIBinder_Weak_new(binder);
                // The promotion cannot fail here, since this thread and the test both hold strong
                // references. Each round takes two and drops two, so after 8 * 10000 rounds only
                // the reference from `AIBinder_new` is left.
                AIBinder* again = AIBinder_Weak_promote(weak);
                AIBinder_Weak_delete(weak);
                AIBinder_decStrong(again);
                AIBinder_decStrong(binder);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(target.destroyed.load(), 0);
    AIBinder_decStrong(binder);
    EXPECT_EQ(target.destroyed.load(), 1);
}

TEST(RuntimeConcurrency, ClassesDefinedAndUsedConcurrently) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&failures] {
            for (int n = 0; n < 200; ++n) {
                AIBinder_Class* clazz =
                    AIBinder_Class_define("test.runtime.IMany", onCreate, onDestroy, onTransact);
                Target target;
                AIBinder* binder = AIBinder_new(clazz, &target);
                AParcel* in = nullptr;
                AParcel* out = nullptr;
                // `AIBinder_transact` takes the `in` parcel over and clears the pointer, so the
                // delete below does not free it a second time. After an earlier failure the parcel
                // still belongs to this loop.
                if (clazz == nullptr || !AIBinder_associateClass(binder, clazz) ||
                    AIBinder_prepareTransaction(binder, &in) != STATUS_OK ||
                    AIBinder_transact(binder, 1, &in, &out, 0) != STATUS_OK) {
                    failures.fetch_add(1);
                }
                AParcel_delete(in);
                AParcel_delete(out);
                AIBinder_decStrong(binder);
                if (target.destroyed.load() != 1) failures.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
