// Feeds arbitrary bytes to the session frame decoder as a stream of frames. Whatever decodes
// must lie inside the input, keep the decoder's promises about its objects, re-encode to the
// same bytes and decode again to the same frame; a cut-short frame must ask for more bytes, and
// a lower limit must refuse it as too large.
#include "frame_codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using binder_host::decodeFrame;
using binder_host::decodeFrameHeader;
using binder_host::DecodedFrame;
using binder_host::encodeFrame;
using binder_host::FrameError;
using binder_host::FrameHeader;
using binder_host::kBinderReceiverObject;
using binder_host::kBinderSenderObject;
using binder_host::kFlatBinderBytes;
using binder_host::kFrameHeaderBytes;

constexpr size_t kLimit = 1 << 20;
// Frames decoded from one input, so that a decoder that consumed nothing cannot loop forever.
constexpr int kMaxFramesPerInput = 256;

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_frame_decoder: %s\n", what);
        std::abort();
    }
}

bool sameHeader(const FrameHeader& a, const FrameHeader& b) {
    return std::memcmp(&a, &b, sizeof(FrameHeader)) == 0;
}

// Checks one frame that decoded at the start of `bytes`.
void checkDecoded(const uint8_t* bytes, size_t size, const DecodedFrame& frame) {
    const FrameHeader& h = frame.header;
    require(h.frameBytes >= kFrameHeaderBytes && h.frameBytes <= size, "frame outside the input");
    require(h.frameBytes <= kLimit, "frame above the limit");
    require(uint64_t{kFrameHeaderBytes} + h.dataBytes + uint64_t{4} * h.objectCount ==
                h.frameBytes,
            "sizes disagree");
    require(frame.data == bytes + kFrameHeaderBytes, "data not after the header");
    require(frame.offsets == frame.data + h.dataBytes, "offsets not after the data");

    std::vector<uint32_t> offsets(h.objectCount);
    uint64_t nextFree = 0;
    for (size_t i = 0; i < h.objectCount; ++i) {
        offsets[i] = frame.objectOffset(i);
        require(uint64_t{offsets[i]} + kFlatBinderBytes <= h.dataBytes, "object outside data");
        require(offsets[i] >= nextFree, "objects overlap");
        nextFree = uint64_t{offsets[i]} + kFlatBinderBytes;
        binder_host::FlatBinder object = frame.object(i);
        require(object.kind == kBinderSenderObject || object.kind == kBinderReceiverObject,
                "object of a kind that is not on the wire");
        require(object.handle != 0, "object with handle 0");
    }

    FrameHeader header;
    require(decodeFrameHeader(bytes, size, kLimit, &header) == FrameError::kOk,
            "the header alone does not decode");
    require(sameHeader(header, h), "the header alone decodes differently");

    // Encode, decode: the same bytes and the same frame.
    std::vector<uint8_t> again =
        encodeFrame(h, frame.data, h.dataBytes, offsets.data(), offsets.size());
    require(again.size() == h.frameBytes, "re-encoded size differs");
    require(std::memcmp(again.data(), bytes, h.frameBytes) == 0, "re-encoded bytes differ");
    DecodedFrame second;
    require(decodeFrame(again.data(), again.size(), kLimit, &second) == FrameError::kOk,
            "re-encoded frame does not decode");
    require(sameHeader(second.header, h), "re-decoded header differs");

    // Every cut-short prefix asks for more; a limit below the frame refuses it.
    DecodedFrame unused;
    size_t cuts[] = {0, kFrameHeaderBytes - 1, kFrameHeaderBytes, h.frameBytes - 1};
    for (size_t cut : cuts) {
        if (cut >= h.frameBytes) continue;
        require(decodeFrame(again.data(), cut, kLimit, &unused) == FrameError::kNeedMore,
                "a truncated frame did not ask for more");
    }
    require(decodeFrame(again.data(), again.size(), h.frameBytes - 1, &unused) ==
                FrameError::kTooLarge,
            "a frame above the limit was accepted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    for (int frames = 0; frames < kMaxFramesPerInput; ++frames) {
        const uint8_t* bytes = data + at;
        size_t left = size - at;
        DecodedFrame frame;
        FrameHeader header;
        FrameError error = decodeFrame(bytes, left, kLimit, &frame);
        FrameError headerError = decodeFrameHeader(bytes, left, kLimit, &header);
        // The header is checked first: its verdict stands unless the header is fine.
        if (headerError != FrameError::kOk) {
            require(error == headerError, "frame and header verdicts differ");
        }
        if (error == FrameError::kNeedMore) {
            require(left < kFrameHeaderBytes || (headerError == FrameError::kOk &&
                                                 left < header.frameBytes),
                    "asked for more with a whole frame present");
        }
        if (error != FrameError::kOk) break;
        checkDecoded(bytes, left, frame);
        at += frame.header.frameBytes;
    }
    return 0;
}
