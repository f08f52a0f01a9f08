// The handle table on its own: exports and their counts, the release that waits for earlier
// calls, the one same-session rule, handles resolved on arrival, and close.
#include "handle_table.h"

#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "remote_binder.h"
#include "session.h"

namespace {

using binder_host::DecodedFrame;
using binder_host::FlatBinder;
using binder_host::HandleTable;
using binder_host::kBinderInProcess;
using binder_host::kBinderReceiverObject;
using binder_host::kBinderSenderObject;
using binder_host::RemoteBinder;
using binder_host::Session;
using binder_host::StrongRef;
using binder_host::UniqueFd;

// A plain int is enough because one thread changes it; binders that other threads may drop use
// foreignClass(), which does not count.
int gDestroyed = 0;  // binders of testClass(), which only the test's own thread drops

AIBinder_Class* testClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define(
        "handle.table.Test", [](void* args) { return args; }, [](void*) { ++gDestroyed; },
        [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t { return STATUS_OK; });
    return clazz;
}

// For binders of other sessions, which their sessions' threads may drop at any time.
AIBinder_Class* foreignClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define(
        "handle.table.Foreign", [](void* args) { return args; }, [](void*) {},
        [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t { return STATUS_OK; });
    return clazz;
}

// Received data: flat binders at the given offsets of `bytes` zero bytes.
struct Received {
    std::vector<uint8_t> data;
    std::vector<uint32_t> offsets;

    // Each offset must leave room for a whole FlatBinder within `bytes`, since nothing here checks
    // it. The copy goes through memcpy, so an offset need not be aligned.
    Received(size_t bytes, std::vector<std::pair<uint32_t, FlatBinder>> objects) : data(bytes, 0) {
        for (const auto& [offset, flat] : objects) {
            std::memcpy(data.data() + offset, &flat, sizeof(flat));
            offsets.push_back(offset);
        }
    }
    // The frame only points into this object's vectors, so the Received must outlive it. Header
    // fields other than the two sizes stay zero.
    DecodedFrame frame() const {
        DecodedFrame frame{};
        frame.header.dataBytes = static_cast<uint32_t>(data.size());
        frame.header.objectCount = static_cast<uint32_t>(offsets.size());
        frame.data = data.data();
        frame.offsets = reinterpret_cast<const uint8_t*>(offsets.data());
        return frame;
    }
};

// Imports need a session to belong to: one over a socket pair whose other end the test holds
// and never reads (the session's hello and any release just wait there).
class HandleTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer_ = UniqueFd(fds[1]);
        ASSERT_EQ(Session::start(UniqueFd(fds[0]), nullptr, nullptr, &owner_), STATUS_OK);
        local_ = AIBinder_new(testClass(), nullptr);
        // Earlier tests in the same process also destroy binders of testClass(), some only in
        // their TearDown, so the count starts afresh for each test.
        gDestroyed = 0;
    }
    void TearDown() override {
        // A test that gives up its own reference early sets local_ to null, which keeps it from
        // being dropped a second time here.
        if (local_ != nullptr) AIBinder_decStrong(local_);
        owner_.reset();
        peer_.reset();
    }

    // The tests drive this table directly; owner_ is handed to it as the session its imports
    // belong to.
    HandleTable table_;
    std::shared_ptr<Session> owner_;
    UniqueFd peer_;
    AIBinder* local_ = nullptr;
};

TEST_F(HandleTableTest, AnExportLivesUntilReleasedAndNoEarlierCallWaits) {
    uint32_t handle = table_.exportBinder(local_);
    ASSERT_NE(handle, 0u);
    // The second export returns the same handle but counts as another send. Two are now out, which
    // is why releasing 3 is refused below and two releases of 1 are needed.
    EXPECT_EQ(table_.exportBinder(local_), handle) << "one handle per binder";
    EXPECT_FALSE(table_.release(handle, 3, 0)) << "more than was sent";
    EXPECT_FALSE(table_.release(handle + 1, 1, 0)) << "a handle never given";

    // The refused releases above must not have touched the count, or the two single releases from
    // here on would not both succeed.
    ASSERT_TRUE(table_.release(handle, 1, 10));
    EXPECT_FALSE(table_.hasReleased()) << "one send is still out";
    ASSERT_TRUE(table_.release(handle, 1, 10));
    EXPECT_TRUE(table_.hasReleased());

    std::vector<StrongRef> dropped;
    // The last release carried the mark 10. Dropping up to 5 leaves the export in place, while
    // dropping up to 11 passes the mark and removes it.
    table_.dropReleased(5, &dropped);  // a call registered before the release still waits
    EXPECT_TRUE(dropped.empty());
    EXPECT_TRUE(table_.exported(handle));
    table_.dropReleased(11, &dropped);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_FALSE(table_.exported(handle));
    EXPECT_FALSE(table_.hasReleased());

    // The table hands its reference over in `dropped` rather than letting it go itself. With the
    // test's own reference gone, that one is the last, so clearing the vector is what destroys the
    // binder.
    AIBinder_decStrong(local_);
    local_ = nullptr;
    EXPECT_EQ(gDestroyed, 0) << "the dropped reference still holds it";
    dropped.clear();
    EXPECT_EQ(gDestroyed, 1);
}

TEST_F(HandleTableTest, AnExportSentAgainBeforeItsDropLivesOn) {
    uint32_t handle = table_.exportBinder(local_);
    ASSERT_TRUE(table_.release(handle, 1, 0));
    EXPECT_EQ(table_.exportBinder(local_), handle);
    std::vector<StrongRef> dropped;
    // The highest possible mark rules out waiting for earlier calls as the reason the export
    // stays: only the new send keeps it.
    table_.dropReleased(UINT64_MAX, &dropped);
    EXPECT_TRUE(dropped.empty());
    EXPECT_TRUE(table_.exported(handle));
}

TEST_F(HandleTableTest, FlattenTurnsBindersIntoHandlesAndRefusesAnotherSessions) {
    AIBinder* foreignLocal = AIBinder_new(foreignClass(), nullptr);
    AIBinder* foreign = nullptr;
    // This gives a remote binder that belongs to a session other than owner_, which is the kind
    // flatten must refuse.
    ASSERT_EQ(ABinderHost_socketpair(foreignLocal, &foreign), STATUS_OK);

    AParcel* mixed = AParcel_create();
    // The acceptable binder goes first on purpose: a flatten that exported as it went along would
    // leave it in the table when it reached the foreign one.
    ASSERT_EQ(AParcel_writeStrongBinder(mixed, local_), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(mixed, foreign), STATUS_OK);
    std::vector<uint32_t> offsets;
    EXPECT_EQ(table_.flatten(owner_.get(), mixed, &offsets), STATUS_INVALID_OPERATION);
    EXPECT_TRUE(table_.empty()) << "the refused parcel exported nothing";

    RemoteBinder* own = table_.importRoot(owner_, 4);
    ASSERT_NE(own, nullptr);

    AParcel* parcel = AParcel_create();
    // The int takes the first 4 bytes and each flat binder 8, so the binders sit at 4 and 4 + 8 =
    // 12. Being adjacent, both can be read back with one copy.
    AParcel_writeInt32(parcel, 7);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel, local_), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel, own), STATUS_OK);
    ASSERT_EQ(table_.flatten(owner_.get(), parcel, &offsets), STATUS_OK);
    ASSERT_EQ(offsets, (std::vector<uint32_t>{4, 12}));
    FlatBinder flat[2];
    std::memcpy(flat, parcel->data() + 4, sizeof(flat));
    EXPECT_EQ(flat[0].kind, kBinderSenderObject);
    // The first handle this table gives out, so the refused parcel did not use up a number either.
    EXPECT_EQ(flat[0].handle, 1u);
    EXPECT_EQ(flat[1].kind, kBinderReceiverObject);
    // A binder imported from the peer goes back under the peer's own number, the 4 given to
    // importRoot, and is not exported anew.
    EXPECT_EQ(flat[1].handle, 4u);

    AParcel_delete(parcel);
    AParcel_delete(mixed);
    // The import is dropped while the test still holds its reference, so the pointer is valid for
    // the call.
    table_.dropImport(own);
    AIBinder_decStrong(own);
    AIBinder_decStrong(foreign);
    AIBinder_decStrong(foreignLocal);
}

TEST_F(HandleTableTest, UnflattenResolvesHandlesAndCountsWhatArrived) {
    uint32_t handle = table_.exportBinder(local_);
    // The peer's handle 9 arrives twice and must become one binder with two arrivals counted; the
    // third object names the binder exported above.
    Received received(24, {{0, FlatBinder{kBinderSenderObject, 9}},
                           {8, FlatBinder{kBinderSenderObject, 9}},
                           {16, FlatBinder{kBinderReceiverObject, handle}}});
    AParcel* parcel = AParcel_create();
    ASSERT_EQ(table_.unflatten(owner_, received.frame(), parcel), STATUS_OK);
    ASSERT_EQ(parcel->objects().size(), 3u);
    AIBinder* first = parcel->objects()[0].binder;
    EXPECT_TRUE(first->isRemote());
    EXPECT_EQ(parcel->objects()[1].binder, first) << "one binder per handle";
    EXPECT_EQ(parcel->objects()[2].binder, local_) << "our own binder comes back as itself";
    // In the parcel's data the wire form has been rewritten too: the first object no longer
    // carries the kind it arrived with.
    FlatBinder flat;
    std::memcpy(&flat, parcel->data(), sizeof(flat));
    EXPECT_EQ(flat.kind, kBinderInProcess);
    EXPECT_FALSE(table_.empty());
    EXPECT_EQ(table_.dropImport(static_cast<RemoteBinder*>(first)), 2u) << "both arrivals are released";

    // Only one handle has been exported, so this number names nothing in the table and the whole
    // parcel is refused.
    Received unknown(8, {{0, FlatBinder{kBinderReceiverObject, handle + 5}}});
    AParcel* refused = AParcel_create();
    EXPECT_EQ(table_.unflatten(owner_, unknown.frame(), refused), STATUS_BAD_VALUE);
    AParcel_delete(refused);
    // `first` was taken from this parcel without a reference of the test's own, so the parcel goes
    // last, after dropImport has used the pointer.
    AParcel_delete(parcel);
}

TEST_F(HandleTableTest, CloseDropsEveryExportAndRefusesNewOnes) {
    uint32_t handle = table_.exportBinder(local_);
    RemoteBinder* root = table_.importRoot(owner_, 3);
    // Leaves the table's reference as the only one, so the count of 1 after close() proves that
    // the export was dropped there and then.
    AIBinder_decStrong(local_);
    local_ = nullptr;
    table_.close();
    EXPECT_EQ(gDestroyed, 1);
    EXPECT_TRUE(table_.closed());
    EXPECT_FALSE(table_.exported(handle));
    AIBinder* another = AIBinder_new(testClass(), nullptr);
    // 0 stands for no handle. For the same closed table, flatten below reports STATUS_DEAD_OBJECT
    // instead.
    EXPECT_EQ(table_.exportBinder(another), 0u);
    AParcel* parcel = AParcel_create();
    AParcel_writeStrongBinder(parcel, another);
    std::vector<uint32_t> offsets;
    EXPECT_EQ(table_.flatten(owner_.get(), parcel, &offsets), STATUS_DEAD_OBJECT);
    // The root was imported once before the close, yet its count comes back as 0, unlike on an
    // open table, where arrivals are returned for release.
    EXPECT_EQ(table_.dropImport(root), 0u) << "nothing to release to a closed session";
    AParcel_delete(parcel);
    AIBinder_decStrong(another);
    AIBinder_decStrong(root);
}

}  // namespace
