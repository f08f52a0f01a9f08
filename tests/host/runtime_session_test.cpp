// Sessions between two ends of a socket pair in one process and, where a real peer process
// matters (death, credentials), with a forked child: root exchange, calls and their statuses,
// binder identity, nested calls, oneway order, reference counts, death, access and dump.
#include <binder_host/binder_host.h>
#include <ndk/binder_platform.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

enum Code : transaction_code_t {
    kDouble = 1,          // int32 in, int32 * 2 out
    kUnknown = 2,         // answers STATUS_UNKNOWN_TRANSACTION
    kEchoBinder = 3,      // binder in, the same binder out
    kRecordOneway = 4,    // int32 in, appended to gOneways (oneway)
    kCallBack = 5,        // callback binder in: calls its kNested, returns what it got
    kNested = 6,          // (callback) calls the service's kDouble with 21
    kCaller = 7,          // out: calling uid, calling pid
    kBlock = 8,           // waits until gRelease is set
};

std::mutex gMutex;
std::condition_variable gChanged;
std::vector<int32_t> gOneways;
std::atomic<bool> gOnewayBusy{false};
std::atomic<int> gOnewayOverlaps{0};
std::atomic<bool> gRelease{false};
AIBinder* gServiceForCallback = nullptr;  // the service as the callback sees it
std::thread::id gNestedThread;            // where the callback ran

AIBinder_Class* serviceClass();
AIBinder_Class* otherClass();

// The creation argument, if any, is the std::atomic<int> that counts the binder's destruction.
void* onCreate(void* args) { return args; }
void onDestroy(void* userData) {
    if (userData != nullptr) static_cast<std::atomic<int>*>(userData)->fetch_add(1);
}

binder_status_t serviceTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    switch (code) {
        case kDouble: {
            int32_t value = 0;
            if (binder_status_t s = AParcel_readInt32(in, &value); s != STATUS_OK) return s;
            return AParcel_writeInt32(out, value * 2);
        }
        case kUnknown:
            return STATUS_UNKNOWN_TRANSACTION;
        case kEchoBinder: {
            AIBinder* binder = nullptr;
            if (binder_status_t s = AParcel_readStrongBinder(in, &binder); s != STATUS_OK) return s;
            binder_status_t s = AParcel_writeStrongBinder(out, binder);
            AIBinder_decStrong(binder);
            return s;
        }
        case kRecordOneway: {
            int32_t value = 0;
            AParcel_readInt32(in, &value);
            if (gOnewayBusy.exchange(true)) gOnewayOverlaps.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(value % 3 == 0 ? 200 : 0));
            gOnewayBusy.store(false);
            std::lock_guard<std::mutex> lock(gMutex);
            gOneways.push_back(value);
            gChanged.notify_all();
            return STATUS_OK;
        }
        case kCallBack: {
            AIBinder* callback = nullptr;
            if (binder_status_t s = AParcel_readStrongBinder(in, &callback); s != STATUS_OK) return s;
            if (!AIBinder_associateClass(callback, otherClass())) {
                AIBinder_decStrong(callback);
                return STATUS_BAD_TYPE;
            }
            AParcel* request = nullptr;
            AParcel* reply = nullptr;
            binder_status_t s = AIBinder_prepareTransaction(callback, &request);
            if (s == STATUS_OK) s = AIBinder_transact(callback, kNested, &request, &reply, 0);
            int32_t value = 0;
            if (s == STATUS_OK) s = AParcel_readInt32(reply, &value);
            if (s == STATUS_OK) s = AParcel_writeInt32(out, value);
            AParcel_delete(request);
            AParcel_delete(reply);
            AIBinder_decStrong(callback);
            return s;
        }
        case kNested: {
            gNestedThread = std::this_thread::get_id();
            AParcel* request = nullptr;
            AParcel* reply = nullptr;
            binder_status_t s = AIBinder_prepareTransaction(gServiceForCallback, &request);
            if (s == STATUS_OK) s = AParcel_writeInt32(request, 21);
            if (s == STATUS_OK) s = AIBinder_transact(gServiceForCallback, kDouble, &request, &reply, 0);
            int32_t value = 0;
            if (s == STATUS_OK) s = AParcel_readInt32(reply, &value);
            if (s == STATUS_OK) s = AParcel_writeInt32(out, value + 1);
            AParcel_delete(request);
            AParcel_delete(reply);
            return s;
        }
        case kCaller:
            AParcel_writeInt32(out, static_cast<int32_t>(ABinderHost_getCallingUid()));
            return AParcel_writeInt32(out, static_cast<int32_t>(ABinderHost_getCallingPid()));
        case kBlock: {
            std::unique_lock<std::mutex> lock(gMutex);
            gChanged.wait_for(lock, 10s, [] { return gRelease.load(); });
            return STATUS_OK;
        }
    }
    return STATUS_UNKNOWN_TRANSACTION;
}

binder_status_t dumpService(AIBinder*, int fd, const char** args, uint32_t numArgs) {
    std::string text = "dumped";
    for (uint32_t i = 0; i < numArgs; ++i) text += std::string(" ") + args[i];
    ssize_t written = write(fd, text.data(), text.size());
    return written == static_cast<ssize_t>(text.size()) ? -7 : STATUS_UNKNOWN_ERROR;
}

AIBinder_Class* serviceClass() {
    static AIBinder_Class* clazz = [] {
        AIBinder_Class* c = AIBinder_Class_define("test.session.IService", onCreate, onDestroy, serviceTransact);
        AIBinder_Class_setOnDump(c, dumpService);
        return c;
    }();
    return clazz;
}

AIBinder_Class* otherClass() {
    static AIBinder_Class* clazz =
        AIBinder_Class_define("test.session.IOther", onCreate, onDestroy, serviceTransact);
    return clazz;
}

// A call with one optional int32 argument; the reply (if any) is handed to `read`.
binder_status_t call(AIBinder* binder, transaction_code_t code, const int32_t* argument,
                     AParcel** reply, binder_flags_t flags = FLAG_PRIVATE_VENDOR) {
    AParcel* request = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(binder, &request);
    if (status == STATUS_OK && argument != nullptr) status = AParcel_writeInt32(request, *argument);
    if (status == STATUS_OK) status = AIBinder_transact(binder, code, &request, reply, flags);
    AParcel_delete(request);
    return status;
}

int32_t readInt(AParcel* parcel) {
    int32_t value = -1;
    EXPECT_EQ(AParcel_readInt32(parcel, &value), STATUS_OK);
    return value;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A local service and the remote binder the other end of a socket pair gets for it.
class RuntimeSession : public ::testing::Test {
protected:
    void SetUp() override {
        local_ = AIBinder_new(serviceClass(), nullptr);
        ASSERT_EQ(ABinderHost_socketpair(local_, &remote_), STATUS_OK);
        ASSERT_NE(remote_, nullptr);
        ASSERT_TRUE(AIBinder_associateClass(remote_, serviceClass()));
    }
    void TearDown() override {
        AIBinder_decStrong(remote_);
        AIBinder_decStrong(local_);
    }
    AIBinder* local_ = nullptr;
    AIBinder* remote_ = nullptr;
};

TEST_F(RuntimeSession, RootArrivesAsARemoteBinderAndCallsRoundTrip) {
    EXPECT_TRUE(AIBinder_isRemote(remote_));
    EXPECT_EQ(AIBinder_getUserData(remote_), nullptr);
    int32_t value = 21;
    AParcel* reply = nullptr;
    ASSERT_EQ(call(remote_, kDouble, &value, &reply), STATUS_OK);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(readInt(reply), 42);
    AParcel_delete(reply);
}

TEST_F(RuntimeSession, CallbackStatusesReachTheCallerUnchanged) {
    AParcel* reply = nullptr;
    EXPECT_EQ(call(remote_, kUnknown, nullptr, &reply), STATUS_UNKNOWN_TRANSACTION);
    AParcel_delete(reply);
    reply = nullptr;
    // The interface token is checked where the object lives.
    EXPECT_FALSE(AIBinder_associateClass(remote_, otherClass()));
    AParcel* request = AParcel_create();
    AParcel_writeString(request, "test.session.IOther", 19);
    EXPECT_EQ(AIBinder_transact(remote_, kDouble, &request, &reply, 0), STATUS_BAD_TYPE);
    AParcel_delete(request);
    AParcel_delete(reply);
}

TEST_F(RuntimeSession, BinderIdentitySurvivesTheRoundTrip) {
    // Our own binder comes back as the very local binder.
    AIBinder* mine = AIBinder_new(otherClass(), nullptr);
    AParcel* request = nullptr;
    AParcel* reply = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(remote_, &request), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(request, mine), STATUS_OK);
    ASSERT_EQ(AIBinder_transact(remote_, kEchoBinder, &request, &reply, 0), STATUS_OK);
    AIBinder* back = nullptr;
    ASSERT_EQ(AParcel_readStrongBinder(reply, &back), STATUS_OK);
    EXPECT_EQ(back, mine);
    AIBinder_decStrong(back);
    AParcel_delete(request);
    AParcel_delete(reply);

    // The peer's binder read twice is one AIBinder.
    AIBinder* first = nullptr;
    AIBinder* second = nullptr;
    for (AIBinder** slot : {&first, &second}) {
        request = nullptr;
        reply = nullptr;
        ASSERT_EQ(AIBinder_prepareTransaction(remote_, &request), STATUS_OK);
        ASSERT_EQ(AParcel_writeStrongBinder(request, remote_), STATUS_OK);
        ASSERT_EQ(AIBinder_transact(remote_, kEchoBinder, &request, &reply, 0), STATUS_OK);
        ASSERT_EQ(AParcel_readStrongBinder(reply, slot), STATUS_OK);
        AParcel_delete(request);
        AParcel_delete(reply);
    }
    EXPECT_EQ(first, remote_);
    EXPECT_EQ(second, remote_);
    AIBinder_decStrong(first);
    AIBinder_decStrong(second);
    AIBinder_decStrong(mine);
}

TEST_F(RuntimeSession, AnotherSessionsBinderIsRefusedWhenSent) {
    AIBinder* otherLocal = AIBinder_new(serviceClass(), nullptr);
    AIBinder* otherRemote = nullptr;
    ASSERT_EQ(ABinderHost_socketpair(otherLocal, &otherRemote), STATUS_OK);
    // Whether or not the parcel came from this session, the rule is checked once, as the frame
    // is built: the write succeeds, the transaction does not.
    const char* token = AIBinder_Class_getDescriptor(serviceClass());
    for (bool prepared : {true, false}) {
        SCOPED_TRACE(prepared ? "prepared parcel" : "loose parcel");
        AParcel* request = nullptr;
        if (prepared) {
            ASSERT_EQ(AIBinder_prepareTransaction(remote_, &request), STATUS_OK);
        } else {
            request = AParcel_create();
            AParcel_writeString(request, token, static_cast<int32_t>(std::strlen(token)));
        }
        ASSERT_EQ(AParcel_writeStrongBinder(request, otherRemote), STATUS_OK);
        AParcel* reply = nullptr;
        EXPECT_EQ(AIBinder_transact(remote_, kEchoBinder, &request, &reply, 0), STATUS_INVALID_OPERATION);
        EXPECT_EQ(reply, nullptr);
        AParcel_delete(request);
    }
    AIBinder_decStrong(otherRemote);
    AIBinder_decStrong(otherLocal);
}

TEST_F(RuntimeSession, NestedCallsBackAndForthComplete) {
    // The service calls the callback during our call; the callback calls the service again.
    AIBinder* callbackLocal = AIBinder_new(otherClass(), nullptr);
    gServiceForCallback = remote_;
    AParcel* request = nullptr;
    AParcel* reply = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(remote_, &request), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(request, callbackLocal), STATUS_OK);
    ASSERT_EQ(AIBinder_transact(remote_, kCallBack, &request, &reply, 0), STATUS_OK);
    EXPECT_EQ(readInt(reply), 43);
    EXPECT_EQ(gNestedThread, std::this_thread::get_id()) << "the waiting caller runs the callback";
    AParcel_delete(request);
    AParcel_delete(reply);
    AIBinder_decStrong(callbackLocal);
}

TEST_F(RuntimeSession, NestedCallsNeedNoSparePoolThread) {
    // With one pool thread, a call chain that went through the pool would wait for itself.
    ASSERT_TRUE(ABinderHost_setThreadPoolMaxThreadCount(1));
    AIBinder* callbackLocal = AIBinder_new(otherClass(), nullptr);
    gServiceForCallback = remote_;
    AParcel* request = nullptr;
    AParcel* reply = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(remote_, &request), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(request, callbackLocal), STATUS_OK);
    EXPECT_EQ(AIBinder_transact(remote_, kCallBack, &request, &reply, 0), STATUS_OK);
    EXPECT_EQ(readInt(reply), 43);
    AParcel_delete(request);
    AParcel_delete(reply);
    AIBinder_decStrong(callbackLocal);
    EXPECT_FALSE(ABinderHost_setThreadPoolMaxThreadCount(0));
    ASSERT_TRUE(ABinderHost_setThreadPoolMaxThreadCount(16));
}

TEST_F(RuntimeSession, OnewayCallsArriveInOrderOneAtATime) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gOneways.clear();
    }
    gOnewayOverlaps.store(0);
    constexpr int kCalls = 300;
    for (int32_t i = 0; i < kCalls; ++i) {
        ASSERT_EQ(call(remote_, kRecordOneway, &i, nullptr, FLAG_ONEWAY | FLAG_PRIVATE_VENDOR), STATUS_OK);
    }
    std::unique_lock<std::mutex> lock(gMutex);
    ASSERT_TRUE(gChanged.wait_for(lock, 10s, [] { return gOneways.size() == kCalls; }));
    for (int32_t i = 0; i < kCalls; ++i) ASSERT_EQ(gOneways[static_cast<size_t>(i)], i);
    EXPECT_EQ(gOnewayOverlaps.load(), 0);
}

TEST_F(RuntimeSession, ConcurrentCallsOnOneBinderAllGetTheirOwnReply) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t, &wrong] {
            for (int32_t i = 0; i < 300; ++i) {
                int32_t value = t * 1000 + i;
                AParcel* reply = nullptr;
                if (call(remote_, kDouble, &value, &reply) != STATUS_OK || readInt(reply) != value * 2) {
                    wrong.fetch_add(1);
                }
                AParcel_delete(reply);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(RuntimeSession, CallingIdentityIsThePeers) {
    AParcel* reply = nullptr;
    ASSERT_EQ(call(remote_, kCaller, nullptr, &reply), STATUS_OK);
    EXPECT_EQ(static_cast<uid_t>(readInt(reply)), getuid());
    EXPECT_EQ(static_cast<pid_t>(readInt(reply)), getpid());
    AParcel_delete(reply);
    EXPECT_EQ(ABinderHost_getCallingPid(), getpid());
}

TEST_F(RuntimeSession, DumpPassesTheDescriptorToTheOwner) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const char* args[] = {"-v", "x"};
    EXPECT_EQ(AIBinder_dump(remote_, pipeFds[1], args, 2), -7);
    close(pipeFds[1]);
    char buffer[64] = {};
    ASSERT_GT(read(pipeFds[0], buffer, sizeof(buffer) - 1), 0);
    EXPECT_STREQ(buffer, "dumped -v x");
    close(pipeFds[0]);
}

TEST(RuntimeSessionLifetime, DroppingTheLastRemoteReferenceDestroysTheObject) {
    std::atomic<int> destroyed{0};
    AIBinder* local = AIBinder_new(serviceClass(), &destroyed);
    AIBinder* remote = nullptr;
    ASSERT_EQ(ABinderHost_socketpair(local, &remote), STATUS_OK);
    AIBinder_decStrong(local);
    EXPECT_EQ(destroyed.load(), 0) << "the remote reference keeps it";
    AIBinder_Weak* weak = AIBinder_Weak_new(remote);
    AIBinder_decStrong(remote);
    EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
    AIBinder_Weak_delete(weak);
    EXPECT_TRUE(waitUntil([&] { return destroyed.load() == 1; }));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(RuntimeSessionLifetime, OversizedTransactionFailsAndTheSessionGoesOn) {
    AIBinder* local = AIBinder_new(serviceClass(), nullptr);
    AIBinder* remote = nullptr;
    ASSERT_EQ(ABinderHost_socketpair(local, &remote), STATUS_OK);
    ASSERT_TRUE(AIBinder_associateClass(remote, serviceClass()));
    AParcel* request = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(remote, &request), STATUS_OK);
    std::vector<int8_t> big(2 << 20);
    ASSERT_EQ(AParcel_writeByteArray(request, big.data(), static_cast<int32_t>(big.size())), STATUS_OK);
    AParcel* reply = nullptr;
    EXPECT_EQ(AIBinder_transact(remote, kDouble, &request, &reply, 0), STATUS_FAILED_TRANSACTION);
    AParcel_delete(request);
    int32_t value = 2;
    ASSERT_EQ(call(remote, kDouble, &value, &reply), STATUS_OK);
    EXPECT_EQ(readInt(reply), 4);
    AParcel_delete(reply);
    AIBinder_decStrong(remote);
    AIBinder_decStrong(local);
}

// The peer process: this test binary started again with kServeFdVariable naming its end of a
// socket pair. It serves a fresh service there until it is killed (or 30 s pass), before any
// test runs. A fresh program rather than a bare fork, so that it starts threads of its own
// safely under every sanitizer.
constexpr char kServeFdVariable[] = "BINDER_HOST_TEST_SERVE_FD";
constexpr char kTraceCallVariable[] = "BINDER_HOST_TEST_TRACE_CALL";

// With kTraceCallVariable set (and the trace on), this binary makes one call over a socket pair
// and exits, before any test runs.
const bool gIsTraceProcess = [] {
    if (std::getenv(kTraceCallVariable) == nullptr) return false;
    AIBinder* local = AIBinder_new(serviceClass(), nullptr);
    AIBinder* remote = nullptr;
    if (ABinderHost_socketpair(local, &remote) != STATUS_OK) _exit(3);
    if (!AIBinder_associateClass(remote, serviceClass())) _exit(4);
    int32_t value = 4;
    AParcel* reply = nullptr;
    binder_status_t status = call(remote, kDouble, &value, &reply);
    AParcel_delete(reply);
    _exit(status == STATUS_OK ? 0 : 5);
}();

const bool gIsServiceProcess = [] {
    const char* fdText = std::getenv(kServeFdVariable);
    if (fdText == nullptr) return false;
    AIBinder* service = AIBinder_new(serviceClass(), nullptr);
    if (ABinderHost_adoptSocket(std::atoi(fdText), service, nullptr) != STATUS_OK) _exit(3);
    std::this_thread::sleep_for(30s);
    _exit(0);
}();

pid_t startServiceProcess(int* parentEnd) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    std::string fdText = std::to_string(fds[1]);
    pid_t child = fork();
    if (child == 0) {
        fcntl(fds[1], F_SETFD, 0);
        setenv(kServeFdVariable, fdText.c_str(), 1);
        execl("/proc/self/exe", "runtime_session_test", static_cast<char*>(nullptr));
        _exit(4);
    }
    close(fds[1]);
    *parentEnd = fds[0];
    return child;
}

struct DeathSeen {
    std::atomic<int> count{0};
    std::atomic<bool> onRuntimeThread{false};
    std::thread::id testThread;
};

void onDied(void* cookie) {
    auto* seen = static_cast<DeathSeen*>(cookie);
    seen->onRuntimeThread.store(std::this_thread::get_id() != seen->testThread);
    seen->count.fetch_add(1);
}

TEST(RuntimeSessionDeath, PeerDeathEndsBlockedAndLaterCallsAndFiresTheLinkOnce) {
    int fd = -1;
    pid_t child = startServiceProcess(&fd);
    ASSERT_GT(child, 0);
    AIBinder* remote = nullptr;
    ASSERT_EQ(ABinderHost_adoptSocket(fd, nullptr, &remote), STATUS_OK);
    ASSERT_TRUE(AIBinder_associateClass(remote, serviceClass()));
    DeathSeen seen;
    seen.testThread = std::this_thread::get_id();
    ABinderHost_DeathLink* link = nullptr;
    ASSERT_EQ(ABinderHost_linkToDeath(remote, onDied, &seen, &link), STATUS_OK);
    DeathSeen withdrawn;
    ABinderHost_DeathLink* withdrawnLink = nullptr;
    ASSERT_EQ(ABinderHost_linkToDeath(remote, onDied, &withdrawn, &withdrawnLink), STATUS_OK);
    ABinderHost_unlinkToDeath(withdrawnLink);

    binder_status_t blocked = STATUS_OK;
    std::chrono::steady_clock::time_point killedAt;
    std::thread caller([&] {
        AParcel* reply = nullptr;
        blocked = call(remote, kBlock, nullptr, &reply);
        AParcel_delete(reply);
    });
    std::this_thread::sleep_for(200ms);  // the call is in the child by now
    killedAt = std::chrono::steady_clock::now();
    kill(child, SIGKILL);
    caller.join();
    auto waited = std::chrono::steady_clock::now() - killedAt;
    waitpid(child, nullptr, 0);
    EXPECT_EQ(blocked, STATUS_DEAD_OBJECT);
    EXPECT_LT(waited, 100ms);
    AParcel* reply = nullptr;
    int32_t value = 1;
    EXPECT_EQ(call(remote, kDouble, &value, &reply), STATUS_DEAD_OBJECT);
    EXPECT_TRUE(waitUntil([&] { return seen.count.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(seen.count.load(), 1);
    EXPECT_TRUE(seen.onRuntimeThread.load());
    EXPECT_EQ(withdrawn.count.load(), 0);
    ABinderHost_unlinkToDeath(link);
    EXPECT_EQ(ABinderHost_linkToDeath(remote, onDied, &seen, &link), STATUS_DEAD_OBJECT);
    AIBinder_decStrong(remote);
}

TEST(RuntimeSessionTrace, OneLinePerTransactionOnEachSideWhenAskedFor) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], 2);
        setenv("BINDER_HOST_TRACE", "1", 1);
        setenv(kTraceCallVariable, "1", 1);
        execl("/proc/self/exe", "runtime_session_test", static_cast<char*>(nullptr));
        _exit(6);
    }
    close(pipeFds[1]);
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    // The call itself, on the caller's side and on the side that ran it.
    for (const char* direction : {"out", "in"}) {
        std::string expected = std::string("binder_host: ") + direction + " session=";
        size_t at = text.find(expected);
        bool found = false;
        for (; at != std::string::npos; at = text.find(expected, at + 1)) {
            std::string line = text.substr(at, text.find('\n', at) - at);
            if (line.find(" code=1 flags=0x10000000 ") != std::string::npos &&
                line.find(" status=0 time_us=") != std::string::npos) {
                found = true;
            }
        }
        EXPECT_TRUE(found) << direction << " line missing in:\n" << text;
    }
}

TEST(RuntimeSessionAccess, ServerRefusesUidsOffTheListAndServesItsOwn) {
    char directory[] = "/tmp/binder_host_test_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string path = std::string(directory) + "/service";
    AIBinder* local = AIBinder_new(serviceClass(), nullptr);
    const struct {
        const char* name;
        std::vector<uid_t> allowed;
        binder_status_t expected;
    } cases[] = {
        {"default: own uid only", {}, STATUS_OK},
        {"own uid listed", {getuid() + 1, geteuid()}, STATUS_OK},
        {"own uid not listed", {getuid() + 1}, STATUS_PERMISSION_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ABinderHost_ServerOptions options{};
        options.allowedUids = c.allowed.data();
        options.allowedUidCount = c.allowed.size();
        ABinderHost_Server* server = nullptr;
        ASSERT_EQ(ABinderHost_serve(path.c_str(), local, &options, &server), STATUS_OK);
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        AIBinder* remote = nullptr;
        EXPECT_EQ(ABinderHost_connect(path.c_str(), &remote), c.expected);
        if (remote != nullptr) {
            EXPECT_TRUE(AIBinder_associateClass(remote, serviceClass()));
            int32_t value = 5;
            AParcel* reply = nullptr;
            EXPECT_EQ(call(remote, kDouble, &value, &reply), STATUS_OK);
            AParcel_delete(reply);
            AIBinder_decStrong(remote);
        }
        ABinderHost_Server_stop(server);
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file is removed";
    }
    AIBinder_decStrong(local);
    rmdir(directory);
}

}  // namespace
