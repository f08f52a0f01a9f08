// Feeds a lane ring's reader what a hostile peer can make of shared memory. The input is a
// schedule: an honest writer's frames, reads, and scribbles over the control block and the
// data, which may be timed to land between two of the reader's loads (its access policy calls
// back before each one). Whatever happens, the reader reads nothing outside the ring (the ring
// is a heap block of exactly its size), returns frames no larger than the ring allows with
// increasing sequences, stays corrupt once it said so, and, while nobody scribbled, returns
// exactly what the writer wrote, in order.
#include "lane_ring.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

namespace {

using binder_host::BasicLaneRingReader;
using binder_host::LaneResult;
using binder_host::LaneRingControl;
using binder_host::LaneRingView;
using binder_host::LaneRingWriter;
using binder_host::PollBudget;

// Operations of one input, so that a long input cannot run for long.
constexpr int kMaxOps = 512;

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_lane_ring: %s\n", what);
        std::abort();
    }
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint64_t quad() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t{byte()} << (8 * i);
        return v;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The shared memory of one ring: its control block, then its data, in one heap block.
struct Ring {
    explicit Ring(size_t capacity)
        : bytes(sizeof(LaneRingControl) + capacity),
          block(static_cast<uint8_t*>(::operator new(bytes, std::align_val_t{64}))) {
        std::memset(block, 0, bytes);
        view.control = reinterpret_cast<LaneRingControl*>(block);
        view.data = block + sizeof(LaneRingControl);
        view.capacity = capacity;
    }
    ~Ring() { ::operator delete(block, std::align_val_t{64}); }

    const size_t bytes;
    uint8_t* const block;
    LaneRingView view;
};

// A scribble waiting for the reader's n-th next load.
struct Scribble {
    uint32_t loadsLeft;
    size_t offset;
    std::vector<uint8_t> bytes;
};

struct Schedule {
    Ring* ring;
    std::deque<Scribble> pending;
    bool scribbled = false;  // anything changed shared memory behind the writer's back

    void apply(const Scribble& s) {
        for (size_t k = 0; k < s.bytes.size(); ++k) {
            ring->block[(s.offset + k) % ring->bytes] = s.bytes[k];
        }
        scribbled = true;
    }
    // Called before every load of the reader.
    void beforeLoad() {
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->loadsLeft == 0) {
                apply(*it);
                it = pending.erase(it);
            } else {
                --it->loadsLeft;
                ++it;
            }
        }
    }
};

// The reader's loads, with the schedule's scribbles in between.
struct ScheduledAccess {
    Schedule* schedule;
    uint64_t loadHead(const LaneRingControl* control) {
        schedule->beforeLoad();
        return control->head.load(std::memory_order_acquire);
    }
    void copyOut(void* to, const uint8_t* from, size_t bytes) {
        schedule->beforeLoad();
        std::memcpy(to, from, bytes);
    }
};

struct Written {
    uint64_t sequence;
    std::vector<uint8_t> payload;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    Ring ring(size_t{64} << (input.byte() % 4));  // 64 to 512 bytes: frames wrap often
    Schedule schedule{&ring, {}, false};
    static PollBudget noPolling(0);
    std::atomic<bool> dead{false};
    LaneRingWriter writer(ring.view, &dead, &noPolling);
    BasicLaneRingReader<ScheduledAccess> reader(ring.view, &dead, ScheduledAccess{&schedule},
                                                &noPolling);

    std::deque<Written> expected;
    uint64_t nextSequence = 1;
    bool corrupt = false;
    std::vector<uint8_t> out;
    for (int op = 0; op < kMaxOps && !input.empty(); ++op) {
        const uint8_t code = input.byte();
        switch (code % 4) {
            case 0: {  // the honest writer: a frame of the next byte's length
                const size_t bytes = input.byte();
                std::vector<uint8_t> payload(bytes);
                for (size_t k = 0; k < bytes; ++k) payload[k] = static_cast<uint8_t>(nextSequence + k);
                nextSequence += 1 + code / 4 % 3;  // sequences with gaps, as with the socket
                const LaneResult r = writer.tryWrite(payload.data(), payload.size(), nextSequence);
                if (r == LaneResult::kOk) expected.push_back({nextSequence, std::move(payload)});
                if (!schedule.scribbled) {
                    require(r != LaneResult::kCorrupt, "an honest ring looks corrupt to the writer");
                    require(r != LaneResult::kTooLarge || bytes > ring.view.maxPayload(),
                            "a frame that fits is too large");
                }
                break;
            }
            case 1: {  // the reader
                const uint64_t last = reader.lastSequence();
                uint64_t sequence = 0;
                const LaneResult r = reader.tryRead(&out, &sequence);
                require(r == LaneResult::kOk || r == LaneResult::kEmpty || r == LaneResult::kCorrupt,
                        "tryRead gave what it never gives");
                if (corrupt) require(r == LaneResult::kCorrupt, "corruption did not stick");
                if (r == LaneResult::kCorrupt) corrupt = true;
                if (r == LaneResult::kOk) {
                    require(out.size() <= ring.view.maxPayload(), "a frame larger than the ring");
                    require(sequence > last && sequence == reader.lastSequence(),
                            "sequences did not increase");
                }
                if (!schedule.scribbled) {
                    require(r != LaneResult::kCorrupt, "an honest ring looks corrupt");
                    require((r == LaneResult::kEmpty) == expected.empty(),
                            "an honest ring lost or made up a frame");
                }
                if (r == LaneResult::kOk && !expected.empty()) {
                    if (!schedule.scribbled) {
                        require(sequence == expected.front().sequence &&
                                    out == expected.front().payload,
                                "an honest frame came out changed");
                    }
                    expected.pop_front();
                }
                break;
            }
            case 2: {  // a scribble timed to land before one of the reader's next loads
                Scribble s{static_cast<uint32_t>(input.byte() % 8), input.word(), {}};
                s.bytes.resize(1 + input.byte() % 16);
                for (uint8_t& b : s.bytes) b = input.byte();
                schedule.pending.push_back(std::move(s));
                break;
            }
            case 3: {  // the peer sets an index or a header field to a value of its choice
                const uint64_t value = input.quad();
                switch (code / 4 % 4) {
                    case 0:
                        ring.view.control->head.store(value);
                        break;
                    case 1:
                        ring.view.control->tail.store(value);
                        break;
                    default: {
                        Scribble s{0, sizeof(LaneRingControl) + input.word() % ring.view.capacity,
                                   std::vector<uint8_t>(4)};
                        std::memcpy(s.bytes.data(), &value, 4);
                        schedule.apply(s);
                        break;
                    }
                }
                schedule.scribbled = true;
                break;
            }
        }
    }
    return 0;
}
