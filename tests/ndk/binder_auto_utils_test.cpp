#include <ndk/binder_auto_utils.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "binder_probe.h"

namespace {

using zvsr_test::BinderProbe;
using zvsr_test::newProbeBinder;

// ---- SpAIBinder ----

// A probe binder dies exactly when its last strong reference goes, which shows how many
// references the handles took and released.
TEST(SpAIBinderTest, AdoptingTakesNoReferenceAndDestructionReleasesOne) {
    BinderProbe probe;
    {
        ndk::SpAIBinder handle(newProbeBinder(&probe));
        ASSERT_NE(handle.get(), nullptr);
        EXPECT_EQ(probe.destroyed, 0);
    }
    EXPECT_EQ(probe.destroyed, 1);
}

TEST(SpAIBinderTest, CopiesEachHoldTheirOwnReference) {
    BinderProbe probe;
    auto original = std::make_unique<ndk::SpAIBinder>(newProbeBinder(&probe));
    ndk::SpAIBinder constructed(*original);
    ndk::SpAIBinder assigned;
    assigned = *original;
    EXPECT_EQ(constructed.get(), original->get());
    EXPECT_EQ(assigned.get(), original->get());

    original.reset();
    EXPECT_EQ(probe.destroyed, 0);
    constructed.set(nullptr);
    EXPECT_EQ(probe.destroyed, 0);
    assigned.set(nullptr);
    EXPECT_EQ(probe.destroyed, 1);
}

TEST(SpAIBinderTest, SelfAssignmentChangesNothing) {
    BinderProbe probe;
    {
        ndk::SpAIBinder handle(newProbeBinder(&probe));
        AIBinder* held = handle.get();
        ndk::SpAIBinder& alias = handle;
        handle = alias;
        EXPECT_EQ(handle.get(), held);
        EXPECT_EQ(probe.destroyed, 0);
    }
    // One reference taken or dropped by the self-assignment would show here.
    EXPECT_EQ(probe.destroyed, 1);
}

TEST(SpAIBinderTest, CopyAssignmentReleasesTheBinderItReplaces) {
    BinderProbe oldProbe;
    BinderProbe newProbe;
    ndk::SpAIBinder target(newProbeBinder(&oldProbe));
    {
        ndk::SpAIBinder source(newProbeBinder(&newProbe));
        target = source;
        EXPECT_EQ(oldProbe.destroyed, 1);
    }
    EXPECT_EQ(newProbe.destroyed, 0);
    target.set(nullptr);
    EXPECT_EQ(newProbe.destroyed, 1);
}

TEST(SpAIBinderTest, EmptyHandlesCopyAsEmpty) {
    ndk::SpAIBinder empty;
    ndk::SpAIBinder copy(empty);
    ndk::SpAIBinder assigned;
    assigned = empty;
    EXPECT_EQ(copy.get(), nullptr);
    EXPECT_EQ(assigned.get(), nullptr);
    EXPECT_TRUE(copy == empty);
}

TEST(SpAIBinderTest, SetReleasesTheOldBinderAndAdoptsTheNewOne) {
    BinderProbe first;
    BinderProbe second;
    ndk::SpAIBinder handle(newProbeBinder(&first));
    AIBinder* replacement = newProbeBinder(&second);
    handle.set(replacement);
    EXPECT_EQ(first.destroyed, 1);
    EXPECT_EQ(handle.get(), replacement);
    EXPECT_EQ(second.destroyed, 0);
    handle.set(nullptr);
    EXPECT_EQ(second.destroyed, 1);
}

TEST(SpAIBinderTest, SlotTakesOwnershipOfTheBinderReadFromAParcel) {
    BinderProbe probe;
    ndk::UniqueAParcel parcel(AParcel_create());
    ndk::SpAIBinder read;
    {
        ndk::SpAIBinder written(newProbeBinder(&probe));
        ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), written.get()), STATUS_OK);
        AParcel_setDataPosition(parcel.get(), 0);
        ASSERT_EQ(AParcel_readStrongBinder(parcel.get(), read.getR()), STATUS_OK);
        EXPECT_EQ(read.get(), written.get());
    }
    // The parcel may keep a reference of its own while it lives.
    parcel.set(nullptr);
    EXPECT_EQ(probe.destroyed, 0);
    read.set(nullptr);
    EXPECT_EQ(probe.destroyed, 1);
}

TEST(SpAIBinderTest, ComparesByTheHeldBinder) {
    BinderProbe a;
    BinderProbe b;
    ndk::SpAIBinder first(newProbeBinder(&a));
    ndk::SpAIBinder second(newProbeBinder(&b));
    ndk::SpAIBinder firstAgain(first);
    const bool firstIsLower = first.get() < second.get();
    const ndk::SpAIBinder& low = firstIsLower ? first : second;
    const ndk::SpAIBinder& high = firstIsLower ? second : first;

    EXPECT_TRUE(first == firstAgain);
    EXPECT_FALSE(first != firstAgain);
    EXPECT_TRUE(first != second);
    EXPECT_TRUE(low < high);
    EXPECT_TRUE(low <= high);
    EXPECT_TRUE(first <= firstAgain);
    EXPECT_TRUE(high > low);
    EXPECT_TRUE(high >= low);
    EXPECT_FALSE(high < low);
}

// A binder whose destruction empties the handle that is releasing it: the handle then holds
// something other than what it released.
struct HandleHijack {
    ndk::SpAIBinder* target = nullptr;
};

const AIBinder_Class* hijackClass() {
    static const AIBinder_Class* clazz = AIBinder_Class_define(
        "zvsimradio.test.Hijack", [](void* args) { return args; },
        [](void* userData) { *static_cast<HandleHijack*>(userData)->target->getR() = nullptr; },
        [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
            return STATUS_UNKNOWN_TRANSACTION;
        });
    return clazz;
}

using SpAIBinderDeathTest = ::testing::Test;

TEST_F(SpAIBinderDeathTest, HandleChangedDuringReleaseStopsTheProcess) {
    const std::string message = zvsr_test::literally(
        "frameworks/native/libs/binder/ndk/include_cpp/android/binder_auto_utils:93: "
        "Race detected.");
    struct Path {
        const char* name;
        std::function<void(ndk::SpAIBinder&)> release;
    };
    const Path paths[] = {
        {"set", [](ndk::SpAIBinder& handle) { handle.set(nullptr); }},
        {"copy assignment", [](ndk::SpAIBinder& handle) { handle = ndk::SpAIBinder(); }},
        {"destruction", [](ndk::SpAIBinder& handle) { handle.~SpAIBinder(); }},
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        EXPECT_DEATH(
            {
                alignas(ndk::SpAIBinder) unsigned char storage[sizeof(ndk::SpAIBinder)];
                auto* handle = new (storage) ndk::SpAIBinder();
                HandleHijack hijack{handle};
                handle->set(AIBinder_new(hijackClass(), &hijack));
                path.release(*handle);
            },
            message);
    }
}

// ---- Handle owners ----

// A handle type whose delete function logs what it was given (0 for null).
struct Token {
    int id;
};

std::vector<int>& deleteLog() {
    static std::vector<int> log;
    return log;
}

void deleteToken(Token* token) {
    deleteLog().push_back(token != nullptr ? token->id : 0);
}

using TokenOwner = ndk::impl::UniqueHandle<Token, deleteToken>;

TEST(UniqueHandleTest, EveryReleaseCallsTheDeleteFunctionAlsoWithNull) {
    struct Case {
        const char* name;
        std::function<void(Token*, Token*)> scenario;  // given tokens 1 and 2
        std::vector<int> deleted;
    };
    const Case cases[] = {
        {"empty owner destroyed", [](Token*, Token*) { TokenOwner owner; }, {0}},
        {"adopted handle destroyed", [](Token* a, Token*) { TokenOwner owner(a); }, {1}},
        {"set on an empty owner",
         [](Token* a, Token*) {
             TokenOwner owner;
             owner.set(a);
         },
         {0, 1}},
        {"set replaces",
         [](Token* a, Token* b) {
             TokenOwner owner(a);
             owner.set(b);
             deleteLog().push_back(-1);
         },
         {1, -1, 2}},
        {"set with no argument empties",
         [](Token* a, Token*) {
             TokenOwner owner(a);
             owner.set();
             EXPECT_EQ(owner.get(), nullptr);
         },
         {1, 0}},
        {"move construction leaves the source empty",
         [](Token* a, Token*) {
             TokenOwner source(a);
             TokenOwner target(std::move(source));
             EXPECT_EQ(source.get(), nullptr);  // NOLINT(bugprone-use-after-move)
             EXPECT_EQ(target.get(), a);
         },
         {1, 0}},
        {"move assignment deletes the target's own handle first",
         [](Token* a, Token* b) {
             TokenOwner source(a);
             TokenOwner target(b);
             target = std::move(source);
             deleteLog().push_back(-1);
             EXPECT_EQ(target.get(), a);
         },
         {2, -1, 1, 0}},
        {"move assignment onto itself keeps the handle",
         [](Token* a, Token*) {
             TokenOwner owner(a);
             TokenOwner& alias = owner;
             owner = std::move(alias);
             EXPECT_EQ(owner.get(), a);
             deleteLog().clear();
         },
         {1}},
        {"release gives up ownership",
         [](Token* a, Token*) {
             TokenOwner owner(a);
             EXPECT_EQ(owner.release(), a);
             EXPECT_EQ(owner.get(), nullptr);
         },
         {0}},
        {"slot contents belong to the owner",
         [](Token* a, Token*) {
             TokenOwner owner;
             *owner.getR() = a;
         },
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Token a{1};
        Token b{2};
        deleteLog().clear();
        c.scenario(&a, &b);
        EXPECT_EQ(deleteLog(), c.deleted);
    }
}

TEST(UniqueAStatusTest, ReportsTheHeldStatus) {
    struct Case {
        const char* name;
        std::function<ndk::UniqueAStatus()> make;
        bool ok;
        binder_status_t code;
    };
    const Case cases[] = {
        {"ok()", [] { return ndk::UniqueAStatus::ok(); }, true, STATUS_OK},
        {"fromStatus(OK)", [] { return ndk::UniqueAStatus::fromStatus(STATUS_OK); }, true,
         STATUS_OK},
        {"fromStatus(BAD_VALUE)", [] { return ndk::UniqueAStatus::fromStatus(STATUS_BAD_VALUE); },
         false, STATUS_BAD_VALUE},
        {"fromStatus(UNEXPECTED_NULL)",
         [] { return ndk::UniqueAStatus::fromStatus(STATUS_UNEXPECTED_NULL); }, false,
         STATUS_UNEXPECTED_NULL},
        {"adopted", [] { return ndk::UniqueAStatus(AStatus_fromStatus(STATUS_DEAD_OBJECT)); },
         false, STATUS_DEAD_OBJECT},
        {"empty owner", [] { return ndk::UniqueAStatus(); }, false, STATUS_UNKNOWN_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::UniqueAStatus status = c.make();
        EXPECT_EQ(status.isOk(), c.ok);
        EXPECT_EQ(status.getStatus(), c.code);
        // Moving keeps the status and empties the source.
        ndk::UniqueAStatus moved = std::move(status);
        EXPECT_EQ(moved.getStatus(), c.code);
        EXPECT_EQ(status.get(), nullptr);  // NOLINT(bugprone-use-after-move)
    }
}

TEST(UniqueAStatusTest, SlotReceivesAStatusReadFromAParcel) {
    ndk::UniqueAParcel parcel(AParcel_create());
    {
        ndk::UniqueAStatus written = ndk::UniqueAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
        ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), written.get()), STATUS_OK);
    }
    AParcel_setDataPosition(parcel.get(), 0);
    ndk::UniqueAStatus read;
    ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), read.getR()), STATUS_OK);
    EXPECT_FALSE(read.isOk());
    EXPECT_EQ(read.getStatus(), STATUS_UNKNOWN_TRANSACTION);
}

}  // namespace
