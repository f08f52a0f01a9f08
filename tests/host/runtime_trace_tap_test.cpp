// The trace tap through the runtime's public operations: what a monitor receives, what a slow
// monitor loses and is told, who may attach, and the socket's life.
#include <binder_host/binder_host.h>
#include <ndk/binder_platform.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDescriptor = "test.tap.IEcho";

void* onCreate(void* args) { return args; }
void onDestroy(void*) {}
// Answers with the request's int32 plus one.
binder_status_t onTransact(AIBinder*, transaction_code_t, const AParcel* in, AParcel* out) {
    int32_t value = 0;
    if (binder_status_t status = AParcel_readInt32(in, &value); status != STATUS_OK) return status;
    return AParcel_writeInt32(out, value + 1);
}

AIBinder_Class* echoClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define(kDescriptor, onCreate, onDestroy, onTransact);
    return clazz;
}

// One record as a monitor reads it.
struct Record {
    ABinderHost_TraceRecord header{};
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
};

// A monitor's end of the tap: connects, and reads whole records within a bound.
class TapReader {
public:
    explicit TapReader(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~TapReader() { ::close(fd_); }
    TapReader(const TapReader&) = delete;
    TapReader& operator=(const TapReader&) = delete;

    bool connected() const { return connected_; }
    // True at the tap's end of stream.
    bool ended() const { return ended_; }

    // The next record, waiting at most `timeoutMs`; false at the end of stream or the bound.
    bool next(Record* record, int timeoutMs = 5000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            if (buffer_.size() >= sizeof(ABinderHost_TraceRecord)) {
                std::memcpy(&record->header, buffer_.data(), sizeof(record->header));
                const size_t total = record->header.recordBytes;
                EXPECT_GE(total, sizeof(record->header));
                if (buffer_.size() >= total) {
                    const uint8_t* bytes = buffer_.data() + sizeof(record->header);
                    record->request.assign(bytes, bytes + record->header.requestCaptured);
                    bytes += record->header.requestCaptured;
                    record->reply.assign(bytes, bytes + record->header.replyCaptured);
                    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (ended_ || left.count() <= 0) return false;
            pollfd watched{fd_, POLLIN, 0};
            if (poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
            uint8_t chunk[65536];
            ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                ended_ = true;
                continue;
            }
            buffer_.insert(buffer_.end(), chunk, chunk + n);
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
    std::vector<uint8_t> buffer_;
};

// A binder of this process served over a socket pair, and the tap's path in a private folder.
class TraceTapTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        local_ = AIBinder_new(echoClass(), nullptr);
        ASSERT_EQ(ABinderHost_socketpair(local_, &remote_), STATUS_OK);
        ASSERT_TRUE(AIBinder_associateClass(remote_, echoClass()));
    }
    void TearDown() override {
        ABinderHost_closeTraceTap();
        if (remote_ != nullptr) AIBinder_decStrong(remote_);
        if (local_ != nullptr) AIBinder_decStrong(local_);
    }

    // A call to the remote binder with `value` and `padding` bytes after it; the answer.
    int32_t call(int32_t value, size_t padding = 0, binder_flags_t flags = 0) {
        AParcel* in = nullptr;
        EXPECT_EQ(AIBinder_prepareTransaction(remote_, &in), STATUS_OK);
        EXPECT_EQ(AParcel_writeInt32(in, value), STATUS_OK);
        if (padding > 0) {
            std::vector<uint8_t> bytes(padding, 0xab);
            EXPECT_EQ(AParcel_unmarshal(in, bytes.data(), bytes.size()), STATUS_OK);
        }
        AParcel* out = nullptr;
        EXPECT_EQ(AIBinder_transact(remote_, 7, &in, &out, flags), STATUS_OK);
        int32_t answer = 0;
        if (out != nullptr) {
            EXPECT_EQ(AParcel_readInt32(out, &answer), STATUS_OK);
            AParcel_delete(out);
        }
        return answer;
    }

    // Attaches a monitor and reads its hello, after which every transaction reaches it.
    void attach(TapReader& reader) {
        ASSERT_TRUE(reader.connected());
        Record hello;
        ASSERT_TRUE(reader.next(&hello));
        ASSERT_EQ(hello.header.kind, ABINDER_HOST_TRACE_HELLO);
        EXPECT_EQ(hello.header.code, static_cast<uint32_t>(ABINDER_HOST_TRACE_TAP_VERSION));
        EXPECT_EQ(hello.header.count, static_cast<uint64_t>(getpid()));
        EXPECT_EQ(hello.header.requestBytes, static_cast<uint32_t>(ABINDER_HOST_TRACE_CAPTURE_BYTES));
    }

    // Reads until transactions and lost records together account for `expected`; what it saw.
    struct Tally {
        uint64_t transactions = 0;
        uint64_t lost = 0;
        uint64_t lostRecords = 0;
    };
    static Tally tally(TapReader& reader, uint64_t expected) {
        Tally t;
        Record record;
        while (t.transactions + t.lost < expected && reader.next(&record, 10000)) {
            if (record.header.kind == ABINDER_HOST_TRACE_TRANSACTION) ++t.transactions;
            if (record.header.kind == ABINDER_HOST_TRACE_LOST) {
                ++t.lostRecords;
                t.lost += record.header.count;
            }
        }
        return t;
    }

    zvsr_support::TempDir dir_{"zvsr-tap"};
    AIBinder* local_ = nullptr;
    AIBinder* remote_ = nullptr;
};

TEST_F(TraceTapTest, AMonitorSeesEachTransactionOnBothSidesWithTheParcelsFirstBytes) {
    const std::string path = dir_.file("tap");
    ASSERT_EQ(ABinderHost_openTraceTap(path.c_str(), nullptr), STATUS_OK);
    struct stat file {};
    ASSERT_EQ(lstat(path.c_str(), &file), 0);
    EXPECT_TRUE(S_ISSOCK(file.st_mode));
    EXPECT_EQ(file.st_mode & 077, 0u) << "only the owner may open the tap's socket";

    TapReader reader(path);
    attach(reader);
    ASSERT_EQ(call(41), 42);
    // Both sides run in this process: the caller's record and the receiver's, in either order.
    Record seen[2];
    ASSERT_TRUE(reader.next(&seen[0]));
    ASSERT_TRUE(reader.next(&seen[1]));
    if (seen[0].header.direction != ABINDER_HOST_TRACE_OUT) std::swap(seen[0], seen[1]);
    const Record& out = seen[0];
    const Record& in = seen[1];
    EXPECT_EQ(out.header.direction, static_cast<uint32_t>(ABINDER_HOST_TRACE_OUT));
    EXPECT_EQ(in.header.direction, static_cast<uint32_t>(ABINDER_HOST_TRACE_IN));
    for (const Record* r : {&out, &in}) {
        EXPECT_EQ(r->header.kind, ABINDER_HOST_TRACE_TRANSACTION);
        EXPECT_EQ(r->header.code, 7u);
        EXPECT_EQ(r->header.call, static_cast<uint32_t>(ABINDER_HOST_TRACE_CALL_TRANSACTION));
        EXPECT_EQ(r->header.status, STATUS_OK);
        EXPECT_EQ(r->header.peerUid, static_cast<uint32_t>(geteuid()));
        EXPECT_EQ(r->header.peerPid, getpid());
        EXPECT_NE(r->header.session, 0u);
        EXPECT_GT(r->header.wallMicros, 0u);
        // The interface token first, then the argument; the reply is the answer.
        ASSERT_EQ(r->request.size(), r->header.requestBytes);
        ASSERT_GE(r->request.size(), 4u);
        int32_t argument = 0;
        std::memcpy(&argument, r->request.data() + r->request.size() - 4, 4);
        EXPECT_EQ(argument, 41);
        ASSERT_EQ(r->reply.size(), 4u);
        int32_t answer = 0;
        std::memcpy(&answer, r->reply.data(), 4);
        EXPECT_EQ(answer, 42);
        const std::string token(reinterpret_cast<const char*>(r->request.data()), r->request.size());
        EXPECT_NE(token.find(kDescriptor), std::string::npos);
    }
    EXPECT_NE(out.header.session, in.header.session) << "each end of the pair is a session";

    // A large request: all of its size, and only the first bytes of it.
    call(1, 4000);
    Record big;
    ASSERT_TRUE(reader.next(&big));
    EXPECT_GT(big.header.requestBytes, 4000u);
    EXPECT_EQ(big.header.requestCaptured, static_cast<uint32_t>(ABINDER_HOST_TRACE_CAPTURE_BYTES));
    EXPECT_EQ(big.request.size(), static_cast<size_t>(ABINDER_HOST_TRACE_CAPTURE_BYTES));
}

TEST_F(TraceTapTest, ASlowMonitorLosesRecordsAndIsToldHowManyWhileCallsGoOn) {
    const std::string path = dir_.file("tap");
    ASSERT_EQ(ABinderHost_openTraceTap(path.c_str(), nullptr), STATUS_OK);
    TapReader reader(path);
    attach(reader);
    // The monitor reads nothing meanwhile: far more than its socket holds.
    constexpr int kCalls = 3000;
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(call(i, 400), i + 1);
    const Tally t = tally(reader, 2 * kCalls);
    EXPECT_EQ(t.transactions + t.lost, 2u * kCalls) << "every record arrives or is counted";
    EXPECT_GT(t.lost, 0u);
    EXPECT_GT(t.transactions, 0u);
    EXPECT_GE(t.lostRecords, 1u);
}

TEST_F(TraceTapTest, MonitorsReadingWhileThreadsCallAccountForEveryRecord) {
    const std::string path = dir_.file("tap");
    ASSERT_EQ(ABinderHost_openTraceTap(path.c_str(), nullptr), STATUS_OK);
    TapReader first(path);
    TapReader second(path);
    attach(first);
    attach(second);
    constexpr int kThreads = 4;
    constexpr int kCallsEach = 500;
    Tally tallies[2];
    std::thread readers[2] = {
        std::thread([&] { tallies[0] = tally(first, 2 * kThreads * kCallsEach); }),
        std::thread([&] { tallies[1] = tally(second, 2 * kThreads * kCallsEach); }),
    };
    std::vector<std::thread> callers;
    for (int c = 0; c < kThreads; ++c) {
        callers.emplace_back([&, c] {
            for (int i = 0; i < kCallsEach; ++i) EXPECT_EQ(call(c * 100000 + i, 64), c * 100000 + i + 1);
        });
    }
    for (std::thread& t : callers) t.join();
    for (std::thread& t : readers) t.join();
    for (const Tally& t : tallies) {
        EXPECT_EQ(t.transactions + t.lost, 2u * kThreads * kCallsEach);
    }
}

TEST_F(TraceTapTest, OnlyTheAllowedUidsMayAttach) {
    const std::string path = dir_.file("tap");
    // A list without this process's uid: this process's own monitor is refused.
    const uid_t others[] = {geteuid() + 1};
    ABinderHost_TraceTapOptions options{};
    options.size = sizeof(options);
    options.allowedUids = others;
    options.allowedUidCount = 1;
    ASSERT_EQ(ABinderHost_openTraceTap(path.c_str(), &options), STATUS_OK);
    TapReader refused(path);
    ASSERT_TRUE(refused.connected());
    call(1);
    Record record;
    EXPECT_FALSE(refused.next(&record));
    EXPECT_TRUE(refused.ended()) << "a refused monitor reads an end of stream and nothing else";
    ABinderHost_closeTraceTap();

    // With the default, this uid may.
    ASSERT_EQ(ABinderHost_openTraceTap(path.c_str(), nullptr), STATUS_OK);
    TapReader allowed(path);
    attach(allowed);
}

TEST_F(TraceTapTest, OneTapAtATimeAndClosingRemovesItsSocket) {
    const std::string path = dir_.file("tap");
    const std::string taken = dir_.write("taken", "a file");
    const std::string second = dir_.file("second");
    EXPECT_EQ(ABinderHost_openTraceTap(taken.c_str(), nullptr), STATUS_ALREADY_EXISTS);
    EXPECT_EQ(ABinderHost_openTraceTap(nullptr, nullptr), STATUS_BAD_VALUE);
    EXPECT_EQ(ABinderHost_openTraceTap(std::string(200, 'x').c_str(), nullptr), STATUS_BAD_VALUE);
    ABinderHost_TraceTapOptions noList{};
    noList.size = sizeof(noList);
    noList.allowedUidCount = 1;
    EXPECT_EQ(ABinderHost_openTraceTap(path.c_str(), &noList), STATUS_BAD_VALUE);

    ASSERT_EQ(ABinderHost_openTraceTap(path.c_str(), nullptr), STATUS_OK);
    EXPECT_EQ(ABinderHost_openTraceTap(second.c_str(), nullptr), STATUS_ALREADY_EXISTS);
    TapReader reader(path);
    attach(reader);
    ABinderHost_closeTraceTap();
    Record record;
    EXPECT_FALSE(reader.next(&record));
    EXPECT_TRUE(reader.ended()) << "closing disconnects the monitors";
    struct stat file {};
    EXPECT_NE(lstat(path.c_str(), &file), 0) << "closing removes the socket";
    ABinderHost_closeTraceTap();  // nothing open: nothing happens

    // Opened again, records from before are not replayed.
    call(5);
    ASSERT_EQ(ABinderHost_openTraceTap(path.c_str(), nullptr), STATUS_OK);
    TapReader again(path);
    attach(again);
    call(6);
    ASSERT_TRUE(again.next(&record));
    EXPECT_EQ(record.header.kind, ABINDER_HOST_TRACE_TRANSACTION);
    ASSERT_GE(record.request.size(), 4u);
    int32_t argument = 0;
    std::memcpy(&argument, record.request.data() + record.request.size() - 4, 4);
    EXPECT_EQ(argument, 6);
}

}  // namespace
