// Local binders in one process: classes, reference counts, weak binders, transactions and the
// interface token, binders inside parcels, dump, statuses and null handles.
#include <binder_host/binder_host.h>
#include <ndk/binder_platform.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// What the test class's callbacks saw.
struct Observed {
    int created = 0;
    int destroyed = 0;
    void* destroyedData = nullptr;
    int transactions = 0;
    transaction_code_t code = 0;
    int32_t firstArgument = 0;
    // Starts at -1, which is no parcel position, so a callback that never ran cannot pass for one
    // that ran at position 0.
    int32_t positionAtCall = -1;
    // Set by a test before it transacts: onTransact returns this value, so one callback serves
    // both success and failure cases.
    binder_status_t result = STATUS_OK;
    uid_t callingUid = 0;
    pid_t callingPid = 0;
};
// Global because the C callbacks have no path to the fixture. Tests compare absolute counts, so it
// must be reset before each one.
Observed gSeen;

struct UserData {
    int tag;
};

// Hands the args of AIBinder_new straight back as the binder's user data, so a test can expect the
// same pointer from AIBinder_getUserData and again in onDestroy. Most tests pass null.
void* onCreate(void* args) {
    ++gSeen.created;
    return args;
}
// Only records the call. It frees nothing, because the user data here is either null or an object
// on the test's stack.
void onDestroy(void* userData) {
    ++gSeen.destroyed;
    gSeen.destroyedData = userData;
}
// Doubles the first int32 of the request into the reply, so 21 comes back as 42. The reply is
// written even when gSeen.result is an error, which lets a test check that the two travel
// together.
binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    ++gSeen.transactions;
    gSeen.code = code;
    // Taken before the read below, which moves the position on; this shows where the runtime
    // leaves the request for the callback.
    gSeen.positionAtCall = AParcel_getDataPosition(in);
    AParcel_readInt32(in, &gSeen.firstArgument);
    gSeen.callingUid = ABinderHost_getCallingUid();
    gSeen.callingPid = ABinderHost_getCallingPid();
    AParcel_writeInt32(out, gSeen.firstArgument * 2);
    return gSeen.result;
}
// The dump records sit outside Observed, so SetUp does not reset them; only the dump test reads
// them.
int gDumpFd = -1;
std::vector<std::string> gDumpArgs;
binder_status_t onDump(AIBinder*, int fd, const char** args, uint32_t numArgs) {
    gDumpFd = fd;
    // Copies the arguments into strings, so the check after the call does not depend on the
    // caller's array.
    gDumpArgs.assign(args, args + numArgs);
    // A status other than STATUS_OK, so the dump test can tell the callback's own result from the
    // success given for a class that has no dump callback.
    return -5;
}

// An array and not a pointer, because the tests use sizeof on it: 20 bytes with the terminator, so
// 19 characters.
constexpr char kDescriptor[] = "test.runtime.IThing";

// Defines the class on first use and then returns the same handle each time. The tests rely on
// that identity, since associating a binder compares the class itself and not its descriptor.
AIBinder_Class* thingClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define(kDescriptor, onCreate, onDestroy, onTransact);
    return clazz;
}

class RuntimeBinder : public ::testing::Test {
protected:
    void SetUp() override { gSeen = Observed{}; }
};

// Copies out the whole parcel as raw bytes. It suits only parcels that hold no binder, since
// marshalling a range that covers one is refused.
std::vector<uint8_t> contents(const AParcel* parcel) {
    std::vector<uint8_t> bytes(static_cast<size_t>(AParcel_getDataSize(parcel)));
    EXPECT_EQ(AParcel_marshal(parcel, bytes.data(), 0, bytes.size()), STATUS_OK);
    return bytes;
}

TEST_F(RuntimeBinder, ClassDefinitionRefusesMissingParts) {
    EXPECT_EQ(AIBinder_Class_define(nullptr, onCreate, onDestroy, onTransact), nullptr);
    EXPECT_EQ(AIBinder_Class_define("d", nullptr, onDestroy, onTransact), nullptr);
    EXPECT_EQ(AIBinder_Class_define("d", onCreate, nullptr, onTransact), nullptr);
    EXPECT_EQ(AIBinder_Class_define("d", onCreate, onDestroy, nullptr), nullptr);
    ASSERT_NE(thingClass(), nullptr);
    EXPECT_STREQ(AIBinder_Class_getDescriptor(thingClass()), kDescriptor);
    EXPECT_EQ(AIBinder_Class_getDescriptor(nullptr), nullptr);
    // These two setters return nothing; the check is that they come back from a null class at all.
    AIBinder_Class_setOnDump(nullptr, onDump);
    AIBinder_Class_setHandleShellCommand(nullptr, nullptr);
}

// Strong count through the test: 1 after AIBinder_new, 2 and back to 1 around incStrong and
// decStrong, 2 after the promotion, 1 once the first reference goes, and 0 when the promoted one
// goes, which is when onDestroy must run.
TEST_F(RuntimeBinder, LastStrongReferenceDestroysOnceAndWeakStopsPromoting) {
    UserData data{7};
    AIBinder* binder = AIBinder_new(thingClass(), &data);
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(gSeen.created, 1);
    EXPECT_EQ(AIBinder_getUserData(binder), &data);
    EXPECT_EQ(AIBinder_getClass(binder), thingClass());
    EXPECT_FALSE(AIBinder_isRemote(binder));
    AIBinder_markVintfStability(binder);

    AIBinder_Weak* weak = AIBinder_Weak_new(binder);
    ASSERT_NE(weak, nullptr);
    AIBinder_incStrong(binder);
    AIBinder_decStrong(binder);
    EXPECT_EQ(gSeen.destroyed, 0);

    AIBinder* promoted = AIBinder_Weak_promote(weak);
    EXPECT_EQ(promoted, binder);
    AIBinder_decStrong(binder);
    EXPECT_EQ(gSeen.destroyed, 0) << "the promoted reference keeps it alive";
    AIBinder_decStrong(promoted);
    EXPECT_EQ(gSeen.destroyed, 1);
    EXPECT_EQ(gSeen.destroyedData, &data);

    EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
    // Asked twice, so that a failed promotion is also shown to leave the weak binder usable and
    // still refusing.
    EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
    AIBinder_Weak_delete(weak);
    // Deleting the weak binder after the object has gone must not run onDestroy a second time.
    EXPECT_EQ(gSeen.destroyed, 1);
}

TEST_F(RuntimeBinder, AssociateClassOnlyForTheVeryClass) {
    // Same descriptor and same callbacks but a separate definition, so its refusal below shows
    // that an equal name is not enough.
    AIBinder_Class* sameName = AIBinder_Class_define(kDescriptor, onCreate, onDestroy, onTransact);
    AIBinder_Class* other = AIBinder_Class_define("test.runtime.IOther", onCreate, onDestroy, onTransact);
    AIBinder* binder = AIBinder_new(thingClass(), nullptr);
    EXPECT_TRUE(AIBinder_associateClass(binder, thingClass()));
    EXPECT_FALSE(AIBinder_associateClass(binder, sameName));
    EXPECT_FALSE(AIBinder_associateClass(binder, other));
    EXPECT_FALSE(AIBinder_associateClass(binder, nullptr));
    EXPECT_FALSE(AIBinder_associateClass(nullptr, thingClass()));
    AIBinder_decStrong(binder);
}

TEST_F(RuntimeBinder, RequestStartsWithTheTokenAndTheCallbackSeesTheFirstArgument) {
    AIBinder* binder = AIBinder_new(thingClass(), nullptr);
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(binder, &in), STATUS_OK);
    // The token is the length as a little-endian int32, then the characters without a terminator,
    // then zeros up to a multiple of four: 4 + 19 = 23 bytes, padded to 24.
    std::vector<uint8_t> token = {sizeof(kDescriptor) - 1, 0, 0, 0};
    token.insert(token.end(), kDescriptor, kDescriptor + sizeof(kDescriptor) - 1);
    while (token.size() % 4 != 0) token.push_back(0);
    // Compared before the argument is added, while the request holds the token alone.
    EXPECT_EQ(contents(in), token);
    ASSERT_EQ(AParcel_writeInt32(in, 21), STATUS_OK);

    AParcel* out = nullptr;
    gSeen.result = STATUS_UNKNOWN_TRANSACTION;
    EXPECT_EQ(AIBinder_transact(binder, 9, &in, &out, FLAG_PRIVATE_VENDOR), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(gSeen.transactions, 1);
    EXPECT_EQ(gSeen.code, 9u);
    // The runtime has already read past the token, so the callback starts at byte 24, on its first
    // argument.
    EXPECT_EQ(gSeen.positionAtCall, static_cast<int32_t>(token.size()));
    EXPECT_EQ(gSeen.firstArgument, 21);
    // A local call has this process as its caller, so the calling ids are its own.
    EXPECT_EQ(gSeen.callingUid, getuid());
    EXPECT_EQ(gSeen.callingPid, getpid());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(AParcel_getDataPosition(out), 0) << "the reply is handed back ready to read";
    int32_t doubled = 0;
    EXPECT_EQ(AParcel_readInt32(out, &doubled), STATUS_OK);
    EXPECT_EQ(doubled, 42);
    AParcel_delete(in);
    AParcel_delete(out);
    AIBinder_decStrong(binder);
}

TEST_F(RuntimeBinder, OnewayRunsOnTheCallerAndGivesNoReply) {
    AIBinder* binder = AIBinder_new(thingClass(), nullptr);
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(binder, &in), STATUS_OK);
    AParcel_writeInt32(in, 3);
    AParcel* out = nullptr;
    EXPECT_EQ(AIBinder_transact(binder, 4, &in, &out, FLAG_ONEWAY | FLAG_PRIVATE_VENDOR), STATUS_OK);
    // Checked straight after the call with no waiting, so it holds only if the oneway call ran
    // before AIBinder_transact returned.
    EXPECT_EQ(gSeen.transactions, 1);
    EXPECT_EQ(gSeen.firstArgument, 3);
    // onTransact wrote its doubled value here too, yet the caller is given no parcel for a oneway
    // call.
    EXPECT_EQ(out, nullptr);
    AParcel_delete(in);
    AIBinder_decStrong(binder);
}

TEST_F(RuntimeBinder, WrongOrMissingTokenNeverReachesTheCallback) {
    AIBinder_Class* other = AIBinder_Class_define("test.runtime.IOther", onCreate, onDestroy, onTransact);
    AIBinder* binder = AIBinder_new(thingClass(), nullptr);
    AIBinder* otherBinder = AIBinder_new(other, nullptr);
    // Each case builds its request when its turn comes, so the parcel lives for one pass of the
    // loop and is deleted there.
    const struct {
        const char* name;
        std::function<AParcel*()> request;
    } cases[] = {
        {"another interface's token",
         [&] {
             // A well-formed token whose descriptor is also 19 characters long, so only the text
             // tells it from the right one.
             AParcel* in = nullptr;
             AIBinder_prepareTransaction(otherBinder, &in);
             return in;
         }},
        {"empty parcel", [] { return AParcel_create(); }},
        {"token cut short",
         [] {
             AParcel* in = AParcel_create();
             // Writes 18 of the 19 characters with a matching length, so the string itself is
             // valid and just one character short.
             AParcel_writeString(in, kDescriptor, sizeof(kDescriptor) - 2);
             return in;
         }},
        {"token as a null string",
         [] {
             AParcel* in = AParcel_create();
             // A null pointer with length -1 is how AParcel writes a null string, as opposed to an
             // empty one.
             AParcel_writeString(in, nullptr, -1);
             return in;
         }},
        {"an int32 where the token belongs",
         [] {
             AParcel* in = AParcel_create();
             AParcel_writeInt32(in, 1);
             return in;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AParcel* in = c.request();
        AParcel* out = nullptr;
        EXPECT_EQ(AIBinder_transact(binder, 1, &in, &out, 0), STATUS_BAD_TYPE);
        // A refused call still hands back a parcel, though an empty one, and the caller has to
        // delete it.
        EXPECT_NE(out, nullptr);
        EXPECT_EQ(AParcel_getDataSize(out), 0);
        AParcel_delete(in);
        AParcel_delete(out);
    }
    // Checked once after the loop, so it covers every case: the refusal came from the runtime and
    // not from the callback.
    EXPECT_EQ(gSeen.transactions, 0);
    AIBinder_decStrong(otherBinder);
    AIBinder_decStrong(binder);
}

TEST_F(RuntimeBinder, NullHandlesGiveErrorsNotCrashes) {
    AIBinder* binder = AIBinder_new(thingClass(), nullptr);
    AParcel* in = nullptr;
    AParcel* out = nullptr;
    EXPECT_EQ(AIBinder_prepareTransaction(nullptr, &in), STATUS_BAD_VALUE);
    EXPECT_EQ(AIBinder_prepareTransaction(binder, nullptr), STATUS_BAD_VALUE);
    EXPECT_EQ(AIBinder_transact(binder, 1, nullptr, &out, 0), STATUS_BAD_VALUE);
    // Here `in` is still null, so this is a valid pointer to a null parcel, unlike the null
    // pointer above. It has to come before the prepareTransaction below fills `in`.
    EXPECT_EQ(AIBinder_transact(binder, 1, &in, &out, 0), STATUS_BAD_VALUE);
    ASSERT_EQ(AIBinder_prepareTransaction(binder, &in), STATUS_OK);
    EXPECT_EQ(AIBinder_transact(nullptr, 1, &in, &out, 0), STATUS_BAD_VALUE);
    EXPECT_EQ(AIBinder_transact(binder, 1, &in, nullptr, 0), STATUS_BAD_VALUE);
    EXPECT_EQ(gSeen.transactions, 0);
    AParcel_delete(in);

    EXPECT_EQ(AIBinder_new(nullptr, nullptr), nullptr);
    EXPECT_EQ(AIBinder_getUserData(nullptr), nullptr);
    EXPECT_EQ(AIBinder_getClass(nullptr), nullptr);
    EXPECT_FALSE(AIBinder_isRemote(nullptr));
    EXPECT_EQ(AIBinder_Weak_new(nullptr), nullptr);
    EXPECT_EQ(AIBinder_Weak_promote(nullptr), nullptr);
    EXPECT_EQ(AIBinder_dump(nullptr, 1, nullptr, 0), STATUS_BAD_VALUE);
    // The calls from here to AStatus_delete return nothing; the test is that each one comes back
    // from null.
    AIBinder_markVintfStability(nullptr);
    AIBinder_incStrong(nullptr);
    AIBinder_decStrong(nullptr);
    AIBinder_Weak_delete(nullptr);
    AStatus_delete(nullptr);
    EXPECT_FALSE(AStatus_isOk(nullptr));
    AIBinder_decStrong(binder);
}

// Layout used by the offsets below: the int32 at bytes 0 to 3, the binder object at 4 to 11, the
// null binder at 12 to 19.
TEST_F(RuntimeBinder, BinderInAParcelIsTheSameObjectAndHeldByTheParcel) {
    AIBinder* binder = AIBinder_new(thingClass(), nullptr);
    AParcel* parcel = AParcel_create();
    ASSERT_EQ(AParcel_writeInt32(parcel, 5), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel, binder), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel, nullptr), STATUS_OK);
    AIBinder_decStrong(binder);
    EXPECT_EQ(gSeen.destroyed, 0) << "the parcel holds a reference";

    uint8_t bytes[8];
    // A range that covers the binder is refused, since raw bytes cannot carry the reference. The
    // ranges on either side of it copy out normally, and the null binder counts as plain bytes.
    EXPECT_EQ(AParcel_marshal(parcel, bytes, 4, 8), STATUS_INVALID_OPERATION);
    EXPECT_EQ(AParcel_marshal(parcel, bytes, 0, 4), STATUS_OK);
    EXPECT_EQ(AParcel_marshal(parcel, bytes, 12, 8), STATUS_OK);

    AParcel_setDataPosition(parcel, 4);
    AIBinder* read = nullptr;
    // Reading gives the caller a strong reference of its own beside the parcel's, to be released
    // separately.
    ASSERT_EQ(AParcel_readStrongBinder(parcel, &read), STATUS_OK);
    EXPECT_EQ(read, binder);
    // Starts out non-null, so the check below proves that the read stored null and did not just
    // leave the variable alone.
    AIBinder* null = binder;
    ASSERT_EQ(AParcel_readStrongBinder(parcel, &null), STATUS_OK);
    EXPECT_EQ(null, nullptr);
    // A read that straddles the object is no binder.
    AParcel_setDataPosition(parcel, 0);
    AIBinder* misplaced = nullptr;
    EXPECT_EQ(AParcel_readStrongBinder(parcel, &misplaced), STATUS_BAD_TYPE);
    // A failed read leaves the position where it was.
    EXPECT_EQ(AParcel_getDataPosition(parcel), 0);

    // Overwriting the object's bytes releases the parcel's reference.
    AParcel_setDataPosition(parcel, 8);
    // Replaces only bytes 8 to 11, the second half of the object. That is enough to drop the whole
    // object, so the read at 4 below no longer finds a binder.
    ASSERT_EQ(AParcel_writeInt32(parcel, 0), STATUS_OK);
    AParcel_setDataPosition(parcel, 4);
    EXPECT_EQ(AParcel_readStrongBinder(parcel, &misplaced), STATUS_BAD_TYPE);
    EXPECT_EQ(gSeen.destroyed, 0) << "`read` still holds one";
    AIBinder_decStrong(read);
    EXPECT_EQ(gSeen.destroyed, 1);
    AParcel_delete(parcel);
}

TEST_F(RuntimeBinder, DeletingAParcelReleasesItsBinders) {
    AIBinder* binder = AIBinder_new(thingClass(), nullptr);
    AParcel* parcel = AParcel_create();
    ASSERT_EQ(AParcel_writeStrongBinder(parcel, binder), STATUS_OK);
    // The same binder twice, so the parcel holds two references and must release both; with only
    // one released, onDestroy would not run.
    ASSERT_EQ(AParcel_writeStrongBinder(parcel, binder), STATUS_OK);
    AIBinder_decStrong(binder);
    AParcel_delete(parcel);
    EXPECT_EQ(gSeen.destroyed, 1);
}

TEST_F(RuntimeBinder, DumpCallsTheClassCallbackOrSucceedsWithoutOne) {
    // A class of its own, because setting the callback on the shared thingClass would give `plain`
    // a dump callback too.
    AIBinder_Class* withDump = AIBinder_Class_define("test.runtime.IDumped", onCreate, onDestroy, onTransact);
    AIBinder_Class_setOnDump(withDump, onDump);
    AIBinder* dumped = AIBinder_new(withDump, nullptr);
    AIBinder* plain = AIBinder_new(thingClass(), nullptr);
    const char* args[] = {"-a", "all"};
    EXPECT_EQ(AIBinder_dump(dumped, 2, args, 2), -5);
    EXPECT_EQ(gDumpFd, 2);
    EXPECT_EQ(gDumpArgs, (std::vector<std::string>{"-a", "all"}));
    EXPECT_EQ(AIBinder_dump(plain, 2, args, 2), STATUS_OK);
    // A count of one with no array is refused before onDump, which would otherwise build its range
    // from a null pointer.
    EXPECT_EQ(AIBinder_dump(dumped, 2, nullptr, 1), STATUS_BAD_VALUE);
    AIBinder_decStrong(dumped);
    AIBinder_decStrong(plain);
}

TEST_F(RuntimeBinder, StatusesCarryTheirCode) {
    const struct {
        AStatus* status;
        bool ok;
        binder_status_t code;
    } cases[] = {
        {AStatus_newOk(), true, STATUS_OK},
        {AStatus_fromStatus(STATUS_OK), true, STATUS_OK},
        {AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION), false, STATUS_UNKNOWN_TRANSACTION},
        {AStatus_fromStatus(STATUS_UNEXPECTED_NULL), false, STATUS_UNEXPECTED_NULL},
        // Codes of no name carry theirs too (the common ones are shared constants, these not).
        {AStatus_fromStatus(12345), false, 12345},
        {AStatus_fromStatus(-1000), false, -1000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AStatus_isOk(c.status), c.ok);
        EXPECT_EQ(AStatus_getStatus(c.status), c.code);
        AParcel* parcel = AParcel_create();
        ASSERT_EQ(AParcel_writeStatusHeader(parcel, c.status), STATUS_OK);
        // Writing left the position at the end, so it is moved back before the header is read.
        AParcel_setDataPosition(parcel, 0);
        // The status read back is a separate handle from c.status, and each is deleted once.
        AStatus* read = nullptr;
        ASSERT_EQ(AParcel_readStatusHeader(parcel, &read), STATUS_OK);
        EXPECT_EQ(AStatus_getStatus(read), c.code);
        AStatus_delete(read);
        AParcel_delete(parcel);
        AStatus_delete(c.status);
    }
}

// EXPECT_DEATH runs the call in a child process and matches its stderr against a regular
// expression, hence the escaped full stop. GoogleTest runs suites whose names end in DeathTest
// before the others.
TEST(RuntimeFatalDeathTest, PrintsFileLineAndMessageThenAborts) {
    EXPECT_DEATH(ABinderHost_fatal("some/file", 93, "Race detected."), "some/file:93: Race detected\\.");
}

}  // namespace

TEST(RuntimeStatusNames, KnownCodesHaveTheirNamesOthersNone) {
    const std::pair<binder_status_t, const char*> cases[] = {
            {STATUS_OK, "STATUS_OK"},
            {STATUS_BAD_VALUE, "STATUS_BAD_VALUE"},
            {STATUS_DEAD_OBJECT, "STATUS_DEAD_OBJECT"},
            {STATUS_UNKNOWN_TRANSACTION, "STATUS_UNKNOWN_TRANSACTION"},
            {STATUS_UNEXPECTED_NULL, "STATUS_UNEXPECTED_NULL"},
            {STATUS_UNKNOWN_ERROR, "STATUS_UNKNOWN_ERROR"},
    };
    for (const auto& [code, name] : cases) {
        ASSERT_NE(ABinderHost_statusName(code), nullptr) << code;
        EXPECT_STREQ(ABinderHost_statusName(code), name);
    }
    // Codes without a name give null and not a placeholder text, so callers have to check before
    // printing.
    EXPECT_EQ(ABinderHost_statusName(12345), nullptr);
    EXPECT_EQ(ABinderHost_statusName(-9999), nullptr);
}
