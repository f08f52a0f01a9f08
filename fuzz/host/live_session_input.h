// The input of the live-session fuzzer: a script of steps a peer takes on a session, each one
// byte naming the step (modulo kStepCount) and the bytes it reads after it. Missing bytes read
// as 0, so every input is a script. Shared by the fuzzer and the tool that writes its seeds.
//
// Pure data and a byte reader; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace live_input {

enum Step : uint8_t {
    kHello = 0,         // variant, u32 credit: the peer's hello (a second one, wrong ones)
    kTransaction,       // target, code, flags, shape, handles, length, payload
    kDescriptorQuery,   // target, flags
    kDump,              // target, variant
    kRelease,           // choice: a release of the runtime's objects, right or wrong
    kOffer,             // variant: a connection offered, with a stream socket or something else
    kOfferedCall,       // which, variant: a request on an offered connection, answered there
    kCloseOffered,      // which
    kCredit,            // u32 bytes returned
    kReply,             // id choice, status choice, length (top bit: a descriptor), payload,
                        // binder choice: a reply, to a callback or to nothing
    kRaw,               // u16 length, bytes: written as they are
    kTruncate,          // cut: the next frame goes out cut short, and the peer's stream ends
    kStall,             // cut: part of the next frame, the runtime reads, then the rest
    kRead,              // the runtime reads what was sent so far
    kRepeat,            // times: the next step, that many times (1..64)
    kDescriptors,       // count: descriptors that ride with the next frame
    kStepCount
};

// Target choices (the low 3 bits of a target byte).
enum Target : uint8_t {
    kTargetRoot = 0,      // the runtime's root, from its hello
    kTargetObject = 1,    // an object the runtime returned (target >> 3 picks which); else root
    kTargetNewest = 2,    // the object the runtime returned last; else root
    kTargetZero = 3,      // handle 0 (malformed for a request)
    kTargetUnknown = 4,   // a handle nobody exported: 1000 + (target >> 3)
    kTargetHuge = 5,      // 0xffffffff
    kTargetReleased = 6,  // the handle released last; else unknown
    kTargetRootToo = 7,
};

// Transaction codes the test object knows.
enum Code : uint8_t {
    kCodeEcho = 1,         // the int32s after the token, written back
    kCodeStatus = 2,       // returns the first int32 as its status
    kCodeCallOneway = 3,   // a oneway call on the binder after the token
    kCodeCallTwoWay = 4,   // a two-way call on the binder after the token; its status back
    kCodeAssociate = 5,    // associates the binder after the token with its own class
    kCodeNewObject = 6,    // returns a new object of its own
    kCodeEchoBinder = 7,   // returns the binder after the token
    kCodeKnown = 8,
};

// Transaction flag bits (the flags byte).
constexpr uint8_t kFlagOneway = 1 << 0;
constexpr uint8_t kFlagOtherBits = 1 << 1;     // more flag bits than the runtime knows
constexpr uint8_t kFlagReuseId = 1 << 2;       // the id of the previous request again
constexpr uint8_t kFlagNested = 1 << 3;        // parentId: a call of the runtime, see kReply
// Shape bits (the shape byte): token in the low 2 bits, binder count in the next 2.
enum Token : uint8_t { kTokenRight = 0, kTokenOther = 1, kTokenNoData = 2, kTokenCutShort = 3 };
constexpr uint8_t kShapeBindersShift = 2;
constexpr uint8_t kShapeRuntimeObject = 1 << 4;  // the first binder is the runtime's (kind 3)
constexpr uint8_t kShapePayloadFirst = 1 << 5;   // payload before the binders
constexpr uint8_t kShapeUnknownObject = 1 << 6;  // a runtime binder never given (kind 3)

// Reply id choices (the low 2 bits of the id byte).
enum ReplyId : uint8_t {
    kReplyOldestCall = 0,  // the runtime's oldest call seen and not answered; else the next
    kReplyNextCall = 1,    // the runtime's next call: last seen + 1 + (id >> 2) % 4
    kReplyZero = 2,        // transaction id 0
    kReplyRandom = 3,      // a u32 from the input
};
constexpr uint8_t kReplyDescriptor = 0x80;  // length byte: the payload is the test descriptor

// Reads a script; past the end every read gives 0.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    size_t at() const { return at_; }
    void seek(size_t at) { at_ = at; }
    uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() {
        uint16_t low = u8();
        return static_cast<uint16_t>(low | (u8() << 8));
    }
    uint32_t u32() {
        uint32_t low = u16();
        return low | (uint32_t{u16()} << 16);
    }
    // Up to `count` bytes, fewer at the end of the input.
    std::vector<uint8_t> bytes(size_t count) {
        size_t left = at_ < size_ ? size_ - at_ : 0;
        size_t take = count < left ? count : left;
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + take);
        at_ += take;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Builds a script, for seeds.
class Script {
public:
    Script& step(Step step) { return byte(step); }
    Script& byte(uint8_t value) {
        bytes_.push_back(value);
        return *this;
    }
    Script& u16(uint16_t value) { return byte(static_cast<uint8_t>(value)).byte(static_cast<uint8_t>(value >> 8)); }
    Script& u32(uint32_t value) {
        return u16(static_cast<uint16_t>(value)).u16(static_cast<uint16_t>(value >> 16));
    }
    Script& raw(const std::vector<uint8_t>& bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace live_input
