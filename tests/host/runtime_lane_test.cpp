// Shared-memory lanes, unit by unit: the sealed region and what a peer's memfd must be, the
// ring's frames (wraparound, a full ring, garbage from the peer), the wait's settings, cores,
// polling budget and tuning. Concurrency across threads and processes is lane_stress_test's.
#include "lane_region.h"
#include "lane_ring.h"
#include "lane_wait.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace binder_host {
namespace {

// Most tests use the smallest ring that can be created, so a few frames are enough to fill it or
// to carry the indices past its end.
constexpr size_t kRing = kLaneMinRingBytes;
constexpr uint64_t kSecond = 1000000;

// Ring deadlines are points on the monotonic clock and not durations, so in(kSecond) means one
// second after this call. Take a new one for each wait: a stored deadline keeps running out while
// other steps execute.
uint64_t in(uint64_t micros) { return monotonicMicros() + micros; }

// Byte i is (seed * 31 + i * 7) mod 256, so seed 1 gives 31, 38, 45 and so on. Neighbouring seeds
// differ by 31 at the same position, so bytes left from an earlier frame, or copied with a shift,
// fail the comparison.
std::vector<uint8_t> pattern(size_t bytes, uint64_t seed) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return v;
}

// Waits for a forked child within 10 s, killing it after; its exit code, or -1.
int reap(pid_t pid) {
    // 1000 tries with 10 ms between them make up the 10 s. WNOHANG returns 0 while the child still
    // runs, so a hung child cannot hang the test program.
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // A child killed by a signal has no exit code and counts as -1, so a crash cannot pass
            // for the 0 that callers expect.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be caught, so the blocking waitpid that follows ends soon and leaves no
    // zombie behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// ---- The region ----

TEST(LaneRegionTest, CreatedRegionIsSealedAndCannotBeResized) {
    std::unique_ptr<LaneRegion> region;
    ASSERT_EQ(LaneRegion::create(kRing, &region), LaneRegionError::kOk);
    const int seals = fcntl(region->fd(), F_GET_SEALS);
    // Only the three seals that matter are compared, so a further seal on the region would not
    // fail the test.
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    // What a peer holding the descriptor might try.
    EXPECT_NE(ftruncate(region->fd(), static_cast<off_t>(region->regionBytes() * 2)), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(ftruncate(region->fd(), 0), 0);
    EXPECT_EQ(errno, EPERM);
    // F_SEAL_SEAL closes the set of seals. Without it a peer could add a write seal later and take
    // away the ability to map the region for writing.
    EXPECT_NE(fcntl(region->fd(), F_ADD_SEALS, F_SEAL_WRITE), 0);

    // The peer's mapping stays whole after the attempts.
    std::unique_ptr<LaneRegion> peer;
    ASSERT_EQ(LaneRegion::mapPeer(region->fd(), &peer), LaneRegionError::kOk);
    EXPECT_EQ(peer->role(), LaneRole::kMapper);
    EXPECT_EQ(peer->ringBytes(), kRing);
    // The last byte is written through one mapping and read through the other. This shows both
    // that the two share memory and that the peer's mapping reaches the very end of the region.
    peer->base()[peer->regionBytes() - 1] = 0x5a;
    EXPECT_EQ(region->base()[region->regionBytes() - 1], 0x5a);
}

TEST(LaneRegionTest, RingSizesThatCannotBeCreated) {
    // Each size breaks a different rule: nothing at all, not a power of two, below the minimum,
    // and too large. In the last case two rings of half the maximum already fill the largest
    // region, which leaves no bytes for the header in front of them.
    for (size_t ring : {size_t{0}, size_t{1000}, kLaneMinRingBytes / 2, kLaneMaxRegionBytes / 2}) {
        std::unique_ptr<LaneRegion> region;
        EXPECT_EQ(LaneRegion::create(ring, &region), LaneRegionError::kBadRingSize) << ring;
        EXPECT_EQ(region, nullptr);
    }
}

// A descriptor built the way a hostile or careless peer would.
struct PeerFdCase {
    const char* name;
    size_t bytes;
    // ORed with MFD_CLOEXEC when the memfd is made. Without MFD_ALLOW_SEALING the kernel creates
    // the file already carrying F_SEAL_SEAL, so no other seal can be added.
    unsigned memfdFlags;
    // Zero skips the F_ADD_SEALS call altogether, which the case without MFD_ALLOW_SEALING needs
    // because there the call would fail.
    int seals;
    void (*patch)(uint8_t* header);  // applied to a valid header; null leaves it valid
    LaneRegionError expected;
};

// Builds a header that agrees with the file's size: what remains after kLaneDataOffset is split
// into two equal rings. A case with a bad size therefore still has a consistent header, and its
// refusal comes from the size. The patch works on raw bytes, so it can reach any field by its
// offset.
void writeHeader(int fd, size_t bytes, void (*patch)(uint8_t*)) {
    LaneRegionHeader header{};
    header.magic = kLaneRegionMagic;
    header.version = kLaneRegionVersion;
    header.regionBytes = static_cast<uint32_t>(bytes);
    header.ringBytes = static_cast<uint32_t>((bytes - kLaneDataOffset) / 2);
    uint8_t raw[sizeof(header)];
    std::memcpy(raw, &header, sizeof(header));
    if (patch != nullptr) patch(raw);
    ASSERT_EQ(pwrite(fd, raw, sizeof(raw), 0), static_cast<ssize_t>(sizeof(raw)));
}

TEST(LaneRegionTest, PeerRegionsThatAreRefused) {
    constexpr int kAll = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    const size_t good = laneRegionBytes(kRing);
    // Apart from the valid rows, each row departs from a good region in one respect, so the
    // expected error points at one check. When adding a row keep to that, or the result will
    // depend on the order in which mapPeer checks.
    const PeerFdCase cases[] = {
        {"valid", good, MFD_ALLOW_SEALING, kAll, nullptr, LaneRegionError::kOk},
        {"largest valid", laneRegionBytes(kLaneRingBytes), MFD_ALLOW_SEALING, kAll, nullptr,
         LaneRegionError::kOk},
        {"no seals", good, MFD_ALLOW_SEALING, 0, nullptr, LaneRegionError::kNotSealed},
        {"may still grow", good, MFD_ALLOW_SEALING, F_SEAL_SHRINK | F_SEAL_SEAL, nullptr,
         LaneRegionError::kNotSealed},
        {"may still shrink", good, MFD_ALLOW_SEALING, F_SEAL_GROW | F_SEAL_SEAL, nullptr,
         LaneRegionError::kNotSealed},
        {"may still add seals", good, MFD_ALLOW_SEALING, F_SEAL_SHRINK | F_SEAL_GROW, nullptr,
         LaneRegionError::kNotSealed},
        {"sealing not allowed", good, 0, 0, nullptr, LaneRegionError::kNotSealed},
        {"sealed against writes", good, MFD_ALLOW_SEALING, kAll | F_SEAL_WRITE, nullptr,
         LaneRegionError::kWriteSealed},
        {"above 256 KiB", kLaneMaxRegionBytes + 2 * 4096, MFD_ALLOW_SEALING,
         kAll, nullptr, LaneRegionError::kBadSize},
        {"ring not a power of two", laneRegionBytes(kRing + 8), MFD_ALLOW_SEALING, kAll, nullptr,
         LaneRegionError::kBadSize},
        {"ring too small", laneRegionBytes(kRing / 2), MFD_ALLOW_SEALING, kAll, nullptr,
         LaneRegionError::kBadSize},
        {"bad magic", good, MFD_ALLOW_SEALING, kAll, [](uint8_t* h) { h[0] ^= 1; },
         LaneRegionError::kBadHeader},
        {"other version", good, MFD_ALLOW_SEALING, kAll, [](uint8_t* h) { h[4] = 2; },
         LaneRegionError::kBadHeader},
        {"header ring size disagrees", good, MFD_ALLOW_SEALING, kAll,
         [](uint8_t* h) { h[13] ^= 0x20; }, LaneRegionError::kBadHeader},
        {"reserved not zero", good, MFD_ALLOW_SEALING, kAll, [](uint8_t* h) { h[63] = 1; },
         LaneRegionError::kBadHeader},
    };
    for (const PeerFdCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = memfd_create("peer", MFD_CLOEXEC | c.memfdFlags);
        ASSERT_GE(fd, 0);
        // The order is fixed by the seals: the size must be set before F_SEAL_GROW, and the header
        // written before F_SEAL_WRITE, since both calls fail with EPERM afterwards.
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.bytes)), 0);
        writeHeader(fd, c.bytes, c.patch);
        if (c.seals != 0) {
            ASSERT_EQ(fcntl(fd, F_ADD_SEALS, c.seals), 0);
        }
        std::unique_ptr<LaneRegion> region;
        const LaneRegionError error = LaneRegion::mapPeer(fd, &region);
        EXPECT_EQ(error, c.expected) << laneRegionErrorName(error);
        // A refusal must also leave the output pointer null, so that a caller cannot go on with a
        // half-made region.
        EXPECT_EQ(region != nullptr, c.expected == LaneRegionError::kOk);
        // The descriptor still belongs to the test after mapPeer, whether the region was accepted
        // or refused, so it is closed in both cases.
        close(fd);
    }
    // Not a memfd at all.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    std::unique_ptr<LaneRegion> region;
    // A pipe does not support seals, so asking for them fails. That failure has to be reported as
    // not sealed instead of being read as a set of seals.
    EXPECT_EQ(LaneRegion::mapPeer(pipeFds[0], &region), LaneRegionError::kNotSealed);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// Whether a child made by fork() loses a mapping marked MADV_DONTFORK here: an emulator may
// take the advice as a hint and ignore it.
bool forkHonoursDontFork() {
    const size_t bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* probe = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A kernel that rejects the advice outright gives the same answer as one that ignores it: the
    // fork test cannot be run here.
    if (probe == MAP_FAILED || madvise(probe, bytes, MADV_DONTFORK) != 0) return false;
    const pid_t pid = fork();
    // The child reports through its exit code, 0 when the page is gone. It uses _exit so that it
    // does not run the exit handlers or flush the output buffers copied from the test program.
    if (pid == 0) _exit(msync(probe, bytes, MS_ASYNC) != 0 && errno == ENOMEM ? 0 : 1);
    // A failed fork gives -1 and counts as not honoured, so the test that depends on this probe is
    // skipped and does not fail.
    const bool honoured = pid > 0 && reap(pid) == 0;
    munmap(probe, bytes);
    return honoured;
}

TEST(LaneRegionTest, ChildMadeByForkDoesNotHaveTheMapping) {
    if (!forkHonoursDontFork()) GTEST_SKIP() << "this platform ignores MADV_DONTFORK (an emulator?)";
    std::unique_ptr<LaneRegion> region;
    ASSERT_EQ(LaneRegion::create(kRing, &region), LaneRegionError::kOk);
    // A marker in the first data byte, read again at the end to show that the parent's memory came
    // through the fork unchanged.
    region->base()[kLaneDataOffset] = 7;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // msync of an address range that is not mapped fails with ENOMEM.
        const int mapped = msync(region->base(), region->regionBytes(), MS_ASYNC);
        _exit(mapped != 0 && errno == ENOMEM ? 0 : 1);
    }
    EXPECT_EQ(reap(pid), 0);
    // The advice must affect the child only: the parent's whole range is still mapped after the
    // fork.
    EXPECT_EQ(msync(region->base(), region->regionBytes(), MS_ASYNC), 0);
    EXPECT_EQ(region->base()[kLaneDataOffset], 7);
}

// ---- The ring ----

// A ring's writer and reader over one region, without polling.
struct RingFixture {
    // With no slots, no wait can get permission to poll, so ring tests do not depend on spin
    // timing. It is declared first so that it is built before the writer and reader that receive
    // its address, and destroyed after them.
    PollBudget noPolling{0};
    std::unique_ptr<LaneRegion> region;
    std::unique_ptr<LaneRingWriter> writer;
    std::unique_ptr<LaneRingReader> reader;

    explicit RingFixture(size_t ring = kRing) {
        // EXPECT and not ASSERT, because a fatal assertion returns from the function with a value,
        // which a constructor does not allow.
        EXPECT_EQ(LaneRegion::create(ring, &region), LaneRegionError::kOk);
        writer = std::make_unique<LaneRingWriter>(region->outgoing(), region->deadFlag(),
                                                  &noPolling);
        // The reader is given the outgoing ring, the same one the writer fills, so one process
        // sees its own frames come back. Between two real peers the reading end would take the
        // incoming ring.
        reader = std::make_unique<LaneRingReader>(region->outgoing(), region->deadFlag(),
                                                  SharedLaneAccess(), &noPolling);
    }
    // The control block and the data bytes are exposed so that a test can play the peer and change
    // the indices or frames behind the writer's and reader's backs.
    LaneRingControl* control() { return region->outgoing().control; }
    uint8_t* data() { return region->outgoing().data; }
};

TEST(LaneRingTest, FramesThatWrapAroundTheRingsEnd) {
    const size_t cap = kRing;
    const size_t header = sizeof(LaneFrameHeader);
    // The first frame's span decides where the second one starts. For the split payload, the first
    // frame takes cap - 96 bytes; the second has its 16-byte header at cap - 96, then 80 payload
    // bytes up to the end and the other 120 from offset 0.
    struct Case {
        const char* name;
        size_t first;   // payload of the frame that moves the index on
        size_t second;  // payload of the frame that meets the end
    } cases[] = {
        {"header split across the end", cap - header - 8 - header, 100},
        {"payload split across the end", cap - 96 - header, 200},
        {"next frame starts exactly at 0", cap - header, 10},
        {"largest frame after an odd start", 40, cap - header},
        {"empty payloads", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RingFixture lane;
        std::vector<uint8_t> out;
        uint64_t sequence = 0;
        // The indices are not reset between rounds, so the later rounds start from other offsets
        // and run with indices already beyond the ring's size.
        for (int round = 0; round < 3; ++round) {
            // Sequences run 1, 6, 11, 16, 21, 26: they must rise from frame to frame, but gaps are
            // allowed.
            const uint64_t s = round * 10 + 1;
            const auto first = pattern(c.first, s), second = pattern(c.second, s + 1);
            ASSERT_EQ(lane.writer->write(first.data(), first.size(), s, in(kSecond)),
                      LaneResult::kOk);
            // Each frame is read before the next is written. Some frames here take the whole ring,
            // so the following write has room only once the reader has given everything back.
            ASSERT_EQ(lane.reader->read(&out, &sequence, in(kSecond)), LaneResult::kOk);
            EXPECT_EQ(out, first);
            EXPECT_EQ(sequence, s);
            ASSERT_EQ(lane.writer->write(second.data(), second.size(), s + 5, in(kSecond)),
                      LaneResult::kOk);
            ASSERT_EQ(lane.reader->read(&out, &sequence, in(kSecond)), LaneResult::kOk);
            EXPECT_EQ(out, second);
            EXPECT_EQ(sequence, s + 5);
        }
        EXPECT_EQ(lane.reader->tryRead(&out, &sequence), LaneResult::kEmpty);
    }
}

TEST(LaneRingTest, FullRingWaitsWithinItsDeadlineThenFails) {
    RingFixture lane;
    const auto frame = pattern(1000, 1);
    uint64_t sequence = 1;
    while (lane.writer->tryWrite(frame.data(), frame.size(), sequence) == LaneResult::kOk) {
        ++sequence;
    }
    // A 1000-byte payload spans 1016 bytes with its header. The count is rounded down: space left
    // over that is smaller than a whole frame stays unused, and no part of a frame is written.
    EXPECT_EQ(sequence - 1, kRing / laneFrameSpan(frame.size()));
    // For a writer kEmpty means no room at the moment. It can be tried again, and the same
    // sequence number is reused because the refused frame was not written.
    EXPECT_EQ(lane.writer->tryWrite(frame.data(), frame.size(), sequence), LaneResult::kEmpty);

    const uint64_t start = monotonicMicros();
    EXPECT_EQ(lane.writer->write(frame.data(), frame.size(), sequence, start + 50000),
              LaneResult::kTimedOut);
    const uint64_t waited = monotonicMicros() - start;
    EXPECT_GE(waited, 50000u);
    // The upper bound is loose on purpose: it catches a wait that ignores its deadline, without
    // failing on a heavily loaded machine.
    EXPECT_LT(waited, 5 * kSecond);

    // Room made while the writer sleeps wakes it.
    std::thread readOne([&] {
        // The delay gives the writer time to find the ring full and go to sleep, so that the read
        // has to wake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<uint8_t> out;
        uint64_t s = 0;
        // The one frame read has to be enough for the reader to give its room back while the
        // writer waits. If it were held for a larger batch, the write below would run into its
        // deadline.
        EXPECT_EQ(lane.reader->tryRead(&out, &s), LaneResult::kOk);
    });
    EXPECT_EQ(lane.writer->write(frame.data(), frame.size(), sequence, in(10 * kSecond)),
              LaneResult::kOk);
    readOne.join();
}

// A reader in a stream gives room back in batches: once it has read all it knew of, once a
// quarter of the ring has been read, once a sixteenth has while the writer waits for room,
// and when its user stops reading; the writer never sees more room than was read.
TEST(LaneRingTest, AReaderGivesRoomBackInBatchesAndWheneverItIsWanted) {
    RingFixture lane;
    const auto payload = pattern(24, 5);  // 40 ring bytes a frame
    const uint64_t span = laneFrameSpan(payload.size());
    // Rounded up to the first whole frame that reaches a quarter of the ring. In a ring of 4096
    // bytes, for example, the quarter is 1024 and (1024 + 39) / 40 gives 26 frames, or 1040 bytes.
    const uint64_t quarterFrames = (kRing / 4 + span - 1) / span;
    uint64_t written = 0;
    // Sequences start at 1 and rise by one, so written is both the number of frames so far and the
    // last sequence. The checks below turn it into a tail by multiplying by the span.
    auto write = [&](uint64_t frames) {
        for (uint64_t k = 0; k < frames; ++k) {
            ASSERT_EQ(lane.writer->tryWrite(payload.data(), payload.size(), ++written), LaneResult::kOk);
        }
    };
    std::vector<uint8_t> out;
    uint64_t sequence = 0;
    // The tail counts bytes given back since the start and is not reduced to an offset in the
    // ring, so it can be compared directly with frames times span.
    auto tail = [&] { return lane.control()->tail.load(); };

    // Two frames more than a quarter: one to be read and held back after the quarter is published,
    // and one so that the reader does not run out before publishRead is tried. Running out would
    // publish by itself and hide the rule under test.
    write(quarterFrames + 2);
    ASSERT_EQ(lane.reader->tryRead(&out, &sequence), LaneResult::kOk);
    EXPECT_EQ(tail(), 0u) << "one frame of a stream read";
    for (uint64_t k = 1; k < quarterFrames; ++k) ASSERT_EQ(lane.reader->tryRead(&out, &sequence), LaneResult::kOk);
    EXPECT_EQ(tail(), quarterFrames * span) << "a quarter of the ring read";
    ASSERT_EQ(lane.reader->tryRead(&out, &sequence), LaneResult::kOk);
    EXPECT_EQ(tail(), quarterFrames * span);
    lane.reader->publishRead();
    EXPECT_EQ(tail(), (quarterFrames + 1) * span) << "its user stopped reading";
    ASSERT_EQ(lane.reader->tryRead(&out, &sequence), LaneResult::kOk);
    EXPECT_EQ(tail(), written * span) << "everything it knew of read";

    // The smaller batch that applies while the writer waits, again rounded up to whole frames.
    const uint64_t stepFrames = (kRing / kLaneWantedRoomStep + span - 1) / span;
    const uint64_t before = written;
    // Two steps are read below and two frames stay unread, so the rule about having read
    // everything cannot move the tail in this part.
    write(2 * stepFrames + 2);
    // The writer here never blocks, so the test raises by hand the flag that a waiting writer
    // would set.
    lane.control()->writerWantsRoom.store(1);
    for (uint64_t k = 1; k < stepFrames; ++k) ASSERT_EQ(lane.reader->tryRead(&out, &sequence), LaneResult::kOk);
    EXPECT_EQ(tail(), before * span) << "less than a step read";
    ASSERT_EQ(lane.reader->tryRead(&out, &sequence), LaneResult::kOk);
    EXPECT_EQ(tail(), (before + stepFrames) * span) << "a step read while the writer waits for room";
    lane.control()->writerWantsRoom.store(0);
    // The same number of frames that moved the tail a moment ago must now leave it alone: with the
    // flag cleared, the next batch is a quarter of the ring again.
    for (uint64_t k = 0; k < stepFrames; ++k) ASSERT_EQ(lane.reader->tryRead(&out, &sequence), LaneResult::kOk);
    EXPECT_EQ(tail(), (before + stepFrames) * span) << "the writer no longer waits";
    EXPECT_EQ(sequence, before + 2 * stepFrames);
}

TEST(LaneRingTest, EmptyReadHonoursItsDeadline) {
    RingFixture lane;
    std::vector<uint8_t> out;
    uint64_t sequence = 0;
    const uint64_t start = monotonicMicros();
    EXPECT_EQ(lane.reader->read(&out, &sequence, start + 30000), LaneResult::kTimedOut);
    EXPECT_GE(monotonicMicros() - start, 30000u);
}

TEST(LaneRingTest, FrameLargerThanTheRingIsForTheSocket) {
    RingFixture lane;
    // The largest payload fills the ring together with its header, so it fits only when the ring
    // is completely empty.
    const uint64_t max = lane.writer->maxPayload();
    EXPECT_EQ(max, kRing - sizeof(LaneFrameHeader));
    std::vector<uint8_t> big(max + 1);
    EXPECT_EQ(lane.writer->write(big.data(), big.size(), 1, in(kSecond)), LaneResult::kTooLarge);
    // This also shows that the refused write left nothing behind: sequence 1 is still free, and
    // the frame needs every byte of the ring.
    EXPECT_EQ(lane.writer->write(big.data(), max, 1, in(kSecond)), LaneResult::kOk);
}

TEST(LaneRingTest, WritesFailOnceTheLaneIsDead) {
    RingFixture lane;
    // The ring is empty, so lack of room cannot be the reason for the refusal. The writer has to
    // look at the dead flag even when it does not need to wait.
    lane.region->markDead();
    const uint8_t byte = 1;
    EXPECT_EQ(lane.writer->write(&byte, 1, 1, in(kSecond)), LaneResult::kDead);
}

// Garbage the peer leaves in the ring the reader reads: each case writes two good frames
// (sequences 1 and 2), reads the first, then breaks something. The reader loads head only once
// it has read what it knew of: a bad head shows after the second frame, which was published
// (and checked) before it, comes out.
struct ReaderGarbage {
    const char* name;
    void (*scribble)(LaneRingControl* control, uint8_t* data);
    // True when the damage is to head. The second frame then still reads correctly, and the error
    // shows one read later.
    bool onHead = false;
};

// The second frame starts right after the first: a 24-byte payload spans 40 bytes.
constexpr size_t kSecondFrame = 40;
// The value of head after both writes, 80. The bad heads below are offsets from it, because by
// then the reader stands at 80 as well.
constexpr size_t kBothFrames = 2 * kSecondFrame;

// Works without any wrapping because the lane is new: the first frame starts at offset 0, so the
// second header lies in one piece at 40.
LaneFrameHeader* secondHeader(uint8_t* data) {
    return reinterpret_cast<LaneFrameHeader*>(data + kSecondFrame);
}

TEST(LaneRingTest, GarbageFromThePeerCorruptsTheRingForGood) {
    // Traced from 80: a head of 100 is not a multiple of 8, and a head of 88 announces 8 bytes
    // where a header needs 16. A second payload of 64 needs 80 bytes with its header, but only 40
    // were published.
    const ReaderGarbage cases[] = {
        {"head behind the tail", [](LaneRingControl* c, uint8_t*) { c->head.store(0); }, true},
        {"more than a ring's worth",
         [](LaneRingControl* c, uint8_t*) { c->head.store(kBothFrames + kRing + 8); }, true},
        {"head not aligned", [](LaneRingControl* c, uint8_t*) { c->head.store(kBothFrames + 20); }, true},
        {"less than a header", [](LaneRingControl* c, uint8_t*) { c->head.store(kBothFrames + 8); }, true},
        {"payload beyond what was published",
         [](LaneRingControl*, uint8_t* d) { secondHeader(d)->payloadBytes = 64; }},
        {"payload beyond any ring",
         [](LaneRingControl*, uint8_t* d) { secondHeader(d)->payloadBytes = 0xffffffff; }},
        {"reserved not zero", [](LaneRingControl*, uint8_t* d) { secondHeader(d)->reserved = 1; }},
        {"sequence repeated", [](LaneRingControl*, uint8_t* d) { secondHeader(d)->sequence = 1; }},
        {"sequence going back", [](LaneRingControl*, uint8_t* d) { secondHeader(d)->sequence = 0; }},
    };
    for (const ReaderGarbage& c : cases) {
        SCOPED_TRACE(c.name);
        RingFixture lane;
        const auto payload = pattern(24, 3);
        ASSERT_EQ(lane.writer->tryWrite(payload.data(), payload.size(), 1), LaneResult::kOk);
        ASSERT_EQ(lane.writer->tryWrite(payload.data(), payload.size(), 2), LaneResult::kOk);
        std::vector<uint8_t> out;
        uint64_t sequence = 0;
        // This read makes the reader load head and learn of both frames. The second header is not
        // yet accepted, so damage to it after this point must still be noticed.
        ASSERT_EQ(lane.reader->tryRead(&out, &sequence), LaneResult::kOk);
        const uint64_t head = lane.control()->head.load();
        LaneFrameHeader saved = *secondHeader(lane.data());
        c.scribble(lane.control(), lane.data());
        if (c.onHead) {
            ASSERT_EQ(lane.reader->tryRead(&out, &sequence), LaneResult::kOk);
            EXPECT_EQ(sequence, 2u);
        }
        EXPECT_EQ(lane.reader->tryRead(&out, &sequence), LaneResult::kCorrupt);
        // Putting the bytes back does not undo it.
        *secondHeader(lane.data()) = saved;
        lane.control()->head.store(head);
        EXPECT_EQ(lane.reader->tryRead(&out, &sequence), LaneResult::kCorrupt);
        // The blocking read must report the corruption too, and not treat the lane as empty and
        // wait for its deadline.
        EXPECT_EQ(lane.reader->read(&out, &sequence, in(kSecond)), LaneResult::kCorrupt);
        EXPECT_TRUE(lane.reader->corrupt());
    }
}

TEST(LaneRingTest, GarbageTailCorruptsTheWriter) {
    // Head is 80 here. A tail of 88 makes the difference wrap to a huge number. With UINT64_MAX -
    // 7 the difference wraps to 88, which looks like a normal amount of unread data, so a check of
    // that difference against the ring's size alone would let it through.
    const uint64_t tails[] = {
        2 * kSecondFrame + 8,  // ahead of everything written
        UINT64_MAX - 7,    // far ahead, wrapping the difference
        4,                 // not aligned
    };
    for (uint64_t tail : tails) {
        SCOPED_TRACE(tail);
        RingFixture lane;
        const auto payload = pattern(24, 3);
        ASSERT_EQ(lane.writer->tryWrite(payload.data(), payload.size(), 1), LaneResult::kOk);
        ASSERT_EQ(lane.writer->tryWrite(payload.data(), payload.size(), 2), LaneResult::kOk);
        lane.control()->tail.store(tail);
        EXPECT_EQ(lane.writer->write(payload.data(), payload.size(), 3, in(kSecond)),
                  LaneResult::kCorrupt);
        // Zero is the correct tail, as nothing has been read, yet the writer must stay corrupt:
        // after one impossible value it does not believe the peer again.
        lane.control()->tail.store(0);
        EXPECT_EQ(lane.writer->tryWrite(payload.data(), payload.size(), 3), LaneResult::kCorrupt);
    }
}

// ---- Settings, cores and the polling budget ----

TEST(LaneWaitTest, LaneModeValues) {
    // Names are matched exactly, so other letter case or a trailing space is refused, while a
    // missing or empty setting means on. The mode column has no meaning in rows that are not
    // valid.
    struct {
        const char* text;
        bool valid;
        LaneMode mode;
    } cases[] = {
        {nullptr, true, LaneMode::kOn}, {"", true, LaneMode::kOn},
        {"on", true, LaneMode::kOn},    {"nopoll", true, LaneMode::kNoPoll},
        {"off", true, LaneMode::kOff},  {"OFF", false, LaneMode::kOn},
        {"0", false, LaneMode::kOn},    {"off ", false, LaneMode::kOn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        LaneMode mode = LaneMode::kOn;
        EXPECT_EQ(parseLaneMode(c.text, &mode), c.valid);
        if (c.valid) {
            EXPECT_EQ(mode, c.mode);
        }
    }
}

TEST(LaneWaitTest, CoresFromCgroupQuotas) {
    // Each line is a quota and a period as in cgroup v2's cpu.max, and 0 stands for no usable
    // limit. The division rounds down but not below one core: 150000 / 100000 gives 1, and 50000 /
    // 100000 gives 1 and not 0, which would read as unlimited.
    struct {
        const char* line;
        uint32_t cores;
    } v2[] = {
        {"max 100000", 0},    {"200000 100000", 2}, {"150000 100000", 1}, {"50000 100000", 1},
        {"800000 100000", 8}, {"garbage", 0},       {"", 0},              {"100000", 0},
        {"12x 100000", 0},    {"100000 0", 0},
    };
    for (const auto& c : v2) EXPECT_EQ(coresOfCpuMax(c.line), c.cores) << c.line;
    // A negative quota is how cgroup v1 says there is no limit.
    EXPECT_EQ(coresOfQuota(-1, 100000), 0u);
    EXPECT_EQ(coresOfQuota(300000, 100000), 3u);
    EXPECT_EQ(coresOfQuota(10000, 100000), 1u);

    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    EXPECT_GE(usableCores(), 1u);
    // Only an upper bound, because a CPU quota on the machine may bring the number below what the
    // affinity mask allows.
    EXPECT_LE(usableCores(), static_cast<uint32_t>(CPU_COUNT(&set)));
}

TEST(LaneWaitTest, PollersAreFewerThanCores) {
    // One core is left for the thread that produces the data, so a single core gives no slots.
    // Large machines stop at kLaneMaxPollers.
    const uint32_t cores[][2] = {{1, 0}, {2, 1}, {3, 2}, {5, 4}, {64, kLaneMaxPollers}};
    for (const auto& c : cores) EXPECT_EQ(PollBudget::slotsForCores(c[0]), c[1]) << c[0];

    PollBudget budget(2);
    uint32_t first = 0, second = 0, third = 0;
    EXPECT_TRUE(budget.tryAcquire(&first));
    EXPECT_TRUE(budget.tryAcquire(&second));
    EXPECT_NE(first, second);
    EXPECT_FALSE(budget.tryAcquire(&third));
    budget.release(first);
    EXPECT_TRUE(budget.tryAcquire(&third));
    // With two slots and one still held, the slot just released is the only one free, so it has to
    // be handed out again.
    EXPECT_EQ(third, first);
    EXPECT_EQ(budget.polling(), 2u);
    // The constructor applies the same ceiling to an explicit count.
    EXPECT_EQ(PollBudget(kLaneMaxPollers + 3).slots(), kLaneMaxPollers);
}

TEST(LaneWaitTest, ThreadsPollingAtOnceNeverHoldMoreSlotsThanTheBudget) {
    PollBudget budget(3);
    std::atomic<uint32_t> holding{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                uint32_t slot = 0;
                if (!budget.tryAcquire(&slot)) continue;
                // The count goes up after a slot is acquired and down before it is released. It
                // can therefore lag behind the slots really held but not exceed them, and a value
                // above 3 would prove that the budget was overrun.
                const uint32_t now = holding.fetch_add(1) + 1;
                uint32_t seen = most.load();
                // Raises the maximum without a lock. A failed exchange reloads seen, so the loop
                // ends once this thread has stored its value or another has stored one at least as
                // large.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                holding.fetch_sub(1);
                budget.release(slot);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_LE(most.load(), 3u);
    EXPECT_GE(most.load(), 1u);
    EXPECT_EQ(budget.polling(), 0u);
}

TEST(LaneWaitTest, OneUsableCoreMeansNoPolling) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    // Takes a CPU from the current mask, since CPU 0 may not be one this process is allowed to
    // use.
    int cpu = 0;
    while (!CPU_ISSET(cpu, &set)) ++cpu;
    // The narrowed mask and the budget sized from it must not reach the other tests, so they live
    // in a child. The child copies the parent's memory, so this relies on the process budget not
    // having been used before the fork.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        // Every failing step has its own exit code, 2 to 6, so the value that reap returns tells
        // which one went wrong.
        if (sched_setaffinity(0, sizeof(one), &one) != 0) _exit(2);
        // The budget is sized on first use, here after the mask changed.
        if (usableCores() != 1 || processPollBudget().slots() != 0) _exit(3);
        std::unique_ptr<LaneRegion> region;
        if (LaneRegion::create(kRing, &region) != LaneRegionError::kOk) _exit(4);
        // Nothing writes to the incoming ring, so the read has to wait. No budget is passed,
        // unlike in the other tests.
        LaneRingReader reader(region->incoming(), region->deadFlag());
        std::vector<uint8_t> out;
        uint64_t sequence = 0;
        if (reader.read(&out, &sequence, monotonicMicros() + 2000) != LaneResult::kTimedOut) _exit(5);
        _exit(reader.waiter().lastWaitPolled() ? 6 : 0);
    }
    EXPECT_EQ(reap(pid), 0);
}

TEST(LaneWaitTest, TunerPollsAboutTheRecentLatencyAndStopsWhenItRarelyPays) {
    // Without any history the tuner starts at the longest poll and shortens it as latencies are
    // recorded.
    SpinTuner fresh(kLaneMaxSpinMicros);
    EXPECT_EQ(fresh.nextSpinMicros(), kLaneMaxSpinMicros);

    SpinTuner fast(kLaneMaxSpinMicros);
    // The arguments are the wait's length in microseconds, whether it polled and whether the poll
    // paid. With a steady 5 the next poll is twice that, 10.
    for (int i = 0; i < 100; ++i) fast.record(5, true, true);
    EXPECT_EQ(fast.nextSpinMicros(), 10u);
    // Waits of a microsecond still poll about what a sleep and its wake-up would cost.
    SpinTuner fastest(kLaneMaxSpinMicros);
    for (int i = 0; i < 100; ++i) fastest.record(1, true, true);
    EXPECT_EQ(fastest.nextSpinMicros(), kLaneMinSpinMicros);

    SpinTuner slow(kLaneMaxSpinMicros);
    // Twice 3000 is cut to the maximum. These waits did not poll, so a hundred of them without a
    // hit do not turn polling off.
    for (int i = 0; i < 100; ++i) slow.record(3000, false, false);
    EXPECT_EQ(slow.nextSpinMicros(), kLaneMaxSpinMicros);

    // A window with fewer than 1 in 4 polls that paid turns polling off, for a while.
    SpinTuner rarely(kLaneMaxSpinMicros);
    for (uint32_t i = 0; i < kLaneSpinWindow; ++i) {
        // One poll in every kLaneSpinMinHitRatio + 1 pays. With a ratio of 4 that is one in five,
        // 20 percent, just under the quarter that is needed.
        rarely.record(500, true, i % (kLaneSpinMinHitRatio + 1) == 0);
    }
    EXPECT_TRUE(rarely.backingOff());
    // The pause is counted in calls and not in time: each call that returns 0 uses up one of its
    // waits, so calling nextSpinMicros just to look would shorten it.
    for (uint32_t i = 0; i < kLaneSpinBackoffWaits; ++i) EXPECT_EQ(rarely.nextSpinMicros(), 0u);
    EXPECT_FALSE(rarely.backingOff());
    EXPECT_GT(rarely.nextSpinMicros(), 0u);

    SpinTuner often(kLaneMaxSpinMicros);
    for (uint32_t i = 0; i < kLaneSpinWindow; ++i) {
        // Exactly one poll in kLaneSpinMinHitRatio pays. This is the boundary, and it must still
        // count as often enough.
        often.record(20, true, i % kLaneSpinMinHitRatio == 0);
    }
    EXPECT_FALSE(often.backingOff());
}

TEST(LaneWaitTest, PollingThatNeverPaysTurnsItselfOff) {
    // Frames come every 2 ms, far beyond any poll: after a window of polled waits the reader
    // stops polling.
    PollBudget budget(2);
    std::unique_ptr<LaneRegion> region;
    ASSERT_EQ(LaneRegion::create(kRing, &region), LaneRegionError::kOk);
    LaneRingWriter writer(region->outgoing(), region->deadFlag(), &budget);
    LaneRingReader reader(region->outgoing(), region->deadFlag(), SharedLaneAccess(), &budget);
    // Room for a reader that falls behind now and then (its read then does not wait) and for
    // the odd frame that does arrive while it polls.
    constexpr uint64_t kFrames = 3 * kLaneSpinWindow;
    // The sender runs beside the reader, so each read normally begins on an empty ring and has to
    // wait. The frame number serves as both payload and sequence.
    std::thread sender([&] {
        for (uint64_t i = 1; i <= kFrames; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(writer.write(&i, sizeof(i), i, in(10 * kSecond)), LaneResult::kOk);
        }
    });
    std::vector<uint8_t> out;
    uint64_t sequence = 0;
    uint32_t polled = 0;
    for (uint64_t i = 1; i <= kFrames; ++i) {
        ASSERT_EQ(reader.read(&out, &sequence, in(10 * kSecond)), LaneResult::kOk);
        if (reader.waiter().lastWaitPolled()) ++polled;
    }
    sender.join();
    EXPECT_TRUE(reader.waiter().tuner().backingOff());
    // One full window of polls is needed before the tuner can decide. The second is allowance for
    // windows that a late thread or a lucky hit disturbed.
    EXPECT_LE(polled, 2 * kLaneSpinWindow);
}

// A poll pays only when the data comes within it: data found only after the polling thread
// was away from its core for longer than the poll (here its look sleeps) saved no sleep, and a
// window of such polls turns polling off as one of polls that found nothing does.
TEST(LaneWaitTest, DataFoundOnlyAfterBeingAwayDoesNotCountAsAPollThatPaid) {
    PollBudget budget(2);
    const std::atomic<bool> dead{false};
    struct Case {
        const char* name;
        bool away;
        bool backsOff;
    };
    const Case cases[] = {{"data within the poll", false, false}, {"data after being away", true, true}};
    for (const Case& c : cases) {
        // A new waiter for each case, because the tuner's history belongs to it and would carry
        // over into the next case.
        LaneWaiter waiter(&budget);
        for (uint32_t i = 0; i < kLaneSpinWindow; ++i) {
            int looks = 0;
            auto ready = [&] {
                // The first two looks find nothing, so the data is not there at the start and the
                // waiter really has to poll.
                if (++looks < 3) return false;
                // Twice the longest poll, so the sleep outlasts the polling time whatever length
                // the tuner has chosen.
                if (c.away) std::this_thread::sleep_for(std::chrono::microseconds(2 * kLaneMaxSpinMicros));
                return true;
            };
            // The outcome is kReady in both cases: data found late is still delivered, and only
            // the accounting of the poll differs.
            ASSERT_EQ(waiter.poll(ready, &dead, monotonicMicros() + 10 * kSecond), LaneWaitOutcome::kReady) << c.name;
            EXPECT_TRUE(waiter.lastWaitPolled()) << c.name;
            EXPECT_EQ(waiter.lastWaitPaid(), !c.away) << c.name;
        }
        EXPECT_EQ(waiter.tuner().backingOff(), c.backsOff) << c.name;
    }
}

// Counts only the time the calling thread spends on a core, so sleep and the work of other threads
// do not appear in it.
uint64_t threadCpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * kSecond + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

TEST(LaneWaitTest, IdleWaiterUsesNoCpuAfterThePollingWindow) {
    PollBudget budget(2);
    std::unique_ptr<LaneRegion> region;
    ASSERT_EQ(LaneRegion::create(kRing, &region), LaneRegionError::kOk);
    LaneRingReader reader(region->incoming(), region->deadFlag(), SharedLaneAccess(), &budget);
    std::vector<uint8_t> out;
    uint64_t sequence = 0;
    const uint64_t cpuStart = threadCpuMicros();
    EXPECT_EQ(reader.read(&out, &sequence, in(300000)), LaneResult::kTimedOut);
    const uint64_t cpu = threadCpuMicros() - cpuStart;
    // Without this the CPU bound could be met by a reader that slept from the start, and the
    // change from polling to sleeping would go untested.
    EXPECT_TRUE(reader.waiter().lastWaitPolled());
    // The poll lasts at most kLaneMaxSpinMicros; the rest of the 300 ms is asleep. The bound
    // leaves room for sanitizers and emulators.
    EXPECT_LT(cpu, 60000u);
}

TEST(LaneWaitTest, NoPollModeGoesStraightToSleep) {
    PollBudget budget(2);
    std::unique_ptr<LaneRegion> region;
    ASSERT_EQ(LaneRegion::create(kRing, &region), LaneRegionError::kOk);
    LaneRingReader reader(region->incoming(), region->deadFlag(), SharedLaneAccess(), &budget);
    std::vector<uint8_t> out;
    uint64_t sequence = 0;
    // The mode is shared by the whole process, so it is saved and put back at the end. The checks
    // in between are all EXPECT, which do not leave the test early and skip the restore.
    const LaneMode before = laneMode();
    setLaneMode(LaneMode::kNoPoll);
    EXPECT_FALSE(lanePollingOn());
    // Lanes are still offered in this mode: kNoPoll changes how a wait is done, and only kOff
    // below withdraws the lanes.
    EXPECT_TRUE(laneOffered());
    EXPECT_EQ(reader.read(&out, &sequence, in(2000)), LaneResult::kTimedOut);
    EXPECT_FALSE(reader.waiter().lastWaitPolled());
    setLaneMode(LaneMode::kOff);
    EXPECT_FALSE(laneOffered());
    setLaneMode(before);
}

}  // namespace
}  // namespace binder_host
