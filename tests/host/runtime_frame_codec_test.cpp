// The frame decoder on golden frames: each row a frame and the outcome it must give.
#include "frame_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using binder_host::decodeFrame;
using binder_host::DecodedFrame;
using binder_host::encodeFrame;
using binder_host::FrameError;
using binder_host::FrameHeader;
using binder_host::MessageType;

constexpr size_t kLimit = 4096;

FrameHeader header(MessageType type, uint32_t transactionId, uint32_t handle, uint32_t code = 0) {
    FrameHeader h{};
    h.type = static_cast<uint32_t>(type);
    h.transactionId = transactionId;
    h.handle = handle;
    h.code = code;
    return h;
}

std::vector<uint8_t> binderData(uint32_t kind, uint32_t handle, size_t padBefore = 0) {
    std::vector<uint8_t> data(padBefore + 8, 0);
    std::memcpy(data.data() + padBefore, &kind, 4);
    std::memcpy(data.data() + padBefore + 4, &handle, 4);
    return data;
}

// A hello's data: the root's words, the capabilities and the oneway credit.
std::vector<uint8_t> helloData(uint32_t kind, uint32_t handle) {
    std::vector<uint8_t> data = binderData(kind, handle);
    data.resize(16, 0);
    data[12] = 0x10;  // 4 KiB of credit
    return data;
}

std::vector<uint8_t> frame(FrameHeader h, const std::vector<uint8_t>& data,
                           const std::vector<uint32_t>& offsets) {
    return encodeFrame(h, data.data(), data.size(), offsets.data(), offsets.size());
}

template <typename Edit>
std::vector<uint8_t> edited(std::vector<uint8_t> bytes, Edit edit) {
    FrameHeader h;
    if (bytes.size() < sizeof(h)) return bytes;
    std::memcpy(&h, bytes.data(), sizeof(h));
    edit(h);
    std::memcpy(bytes.data(), &h, sizeof(h));
    return bytes;
}

TEST(RuntimeFrameCodec, GoldenFramesDecodeOrNameTheirFault) {
    const auto transaction = header(MessageType::kTransaction, 7, 3, 1);
    const auto good = frame(transaction, binderData(2, 5, 4), {4});
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        FrameError expected;
    } cases[] = {
        {"transaction with one binder", good, FrameError::kOk},
        {"empty hello", frame(header(MessageType::kHello, 0, 0, 2), helloData(0, 0), {}),
         FrameError::kOk},
        {"hello with a root", frame(header(MessageType::kHello, 0, 0, 2), helloData(2, 1), {0}),
         FrameError::kOk},
        {"credit", frame(header(MessageType::kCredit, 0, 0, 512), {}, {}), FrameError::kOk},
        {"refusal with its reason", frame(header(MessageType::kRefused, 0, 0, 1), {}, {}), FrameError::kOk},
        {"reply", frame(header(MessageType::kReply, 7, 0), {0, 0, 0, 0}, {}), FrameError::kOk},
        {"release", frame(header(MessageType::kRelease, 0, 3, 2), {}, {}), FrameError::kOk},
        {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 39),
         FrameError::kNeedMore},
        {"body cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), FrameError::kNeedMore},
        {"larger than the limit", edited(good, [](FrameHeader& h) { h.frameBytes = kLimit + 1; }),
         FrameError::kTooLarge},
        {"4 GiB announced", edited(good, [](FrameHeader& h) { h.frameBytes = 0xffffffff; }),
         FrameError::kTooLarge},
        {"data past the frame", edited(good, [](FrameHeader& h) { h.dataBytes += 4; }),
         FrameError::kBadSize},
        {"object count past the frame", edited(good, [](FrameHeader& h) { h.objectCount = 0x40000000; }),
         FrameError::kBadSize},
        {"size below the header", edited(good, [](FrameHeader& h) { h.frameBytes = 8; }),
         FrameError::kBadSize},
        {"unknown type", edited(good, [](FrameHeader& h) { h.type = 99; }), FrameError::kUnknownType},
        {"type zero", edited(good, [](FrameHeader& h) { h.type = 0; }), FrameError::kUnknownType},
        {"reserved set", edited(good, [](FrameHeader& h) { h.reserved = 1; }),
         FrameError::kReservedNotZero},
        {"transaction to handle 0", edited(good, [](FrameHeader& h) { h.handle = 0; }),
         FrameError::kBadFieldForType},
        {"reply without id", frame(header(MessageType::kReply, 0, 0), {}, {}),
         FrameError::kBadFieldForType},
        {"release of nothing", frame(header(MessageType::kRelease, 0, 3, 0), {}, {}),
         FrameError::kBadFieldForType},
        {"hello of wrong shape", frame(header(MessageType::kHello, 0, 0, 2), {}, {}),
         FrameError::kBadFieldForType},
        {"hello with the first version's data", frame(header(MessageType::kHello, 0, 0, 1), binderData(0, 0), {}),
         FrameError::kBadFieldForType},
        {"hello root not at 0", [] {
             auto data = helloData(0, 0);
             auto root = binderData(2, 1);
             std::memcpy(data.data() + 8, root.data(), 8);  // a well-formed binder, but at 8
             return frame(header(MessageType::kHello, 0, 0, 2), data, {8});
         }(),
         FrameError::kBadFieldForType},
        {"hello root words without the object", frame(header(MessageType::kHello, 0, 0, 2), helloData(2, 1), {}),
         FrameError::kBadFieldForType},
        {"credit of nothing", frame(header(MessageType::kCredit, 0, 0, 0), {}, {}), FrameError::kBadFieldForType},
        {"credit naming a handle", frame(header(MessageType::kCredit, 0, 3, 8), {}, {}),
         FrameError::kBadFieldForType},
        {"refusal without a reason", frame(header(MessageType::kRefused, 0, 0), {}, {}),
         FrameError::kBadFieldForType},
        {"object past the data", frame(transaction, binderData(2, 5, 4), {8}),
         FrameError::kObjectOutOfRange},
        {"object offset huge", frame(transaction, binderData(2, 5, 4), {0xfffffffc}),
         FrameError::kObjectOutOfRange},
        {"objects overlapping", [&] {
             auto data = binderData(2, 5, 4);
             data.resize(16);
             return frame(transaction, data, {4, 8});
         }(),
         FrameError::kObjectsOverlap},
        {"objects out of order", [] {
             auto data = binderData(2, 5, 8);
             auto more = binderData(2, 6);
             std::memcpy(data.data(), more.data(), 8);
             return frame(header(MessageType::kTransaction, 7, 3, 1), data, {8, 0});
         }(),
         FrameError::kObjectsOverlap},
        {"object of in-process kind", frame(transaction, binderData(1, 5), {0}), FrameError::kBadObject},
        {"null object listed", frame(transaction, binderData(0, 0), {0}), FrameError::kBadObject},
        {"object with handle 0", frame(transaction, binderData(3, 0), {0}), FrameError::kBadObject},
        {"connection offer", frame(header(MessageType::kOpenConnection, 0, 0), {}, {}), FrameError::kOk},
        {"connection offer naming a handle", frame(header(MessageType::kOpenConnection, 0, 4), {}, {}),
         FrameError::kBadFieldForType},
        {"refusal with data", frame(header(MessageType::kRefused, 0, 0, 1), {0, 0, 0, 0}, {}),
         FrameError::kBadFieldForType},
        {"type past the last", edited(good, [](FrameHeader& h) { h.type = 10; }), FrameError::kUnknownType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedFrame decoded{};
        EXPECT_EQ(decodeFrame(c.bytes.data(), c.bytes.size(), kLimit, &decoded), c.expected)
            << binder_host::frameErrorName(decodeFrame(c.bytes.data(), c.bytes.size(), kLimit, &decoded));
    }
}

TEST(RuntimeFrameCodec, DecodedFrameReencodesToTheSameBytes) {
    auto data = binderData(3, 9, 4);
    auto bytes = frame(header(MessageType::kTransaction, 1, 2, 3), data, {4});
    bytes.insert(bytes.end(), {1, 2, 3});  // the start of the next frame stays unread
    DecodedFrame decoded{};
    ASSERT_EQ(decodeFrame(bytes.data(), bytes.size(), kLimit, &decoded), FrameError::kOk);
    EXPECT_EQ(decoded.type(), MessageType::kTransaction);
    EXPECT_EQ(decoded.header.frameBytes, bytes.size() - 3);
    ASSERT_EQ(decoded.header.objectCount, 1u);
    EXPECT_EQ(decoded.objectOffset(0), 4u);
    EXPECT_EQ(decoded.object(0).kind, 3u);
    EXPECT_EQ(decoded.object(0).handle, 9u);
    std::vector<uint32_t> offsets{decoded.objectOffset(0)};
    auto again = encodeFrame(decoded.header, decoded.data, decoded.header.dataBytes, offsets.data(), 1);
    EXPECT_EQ(again, std::vector<uint8_t>(bytes.begin(), bytes.end() - 3));
}

}  // namespace
