// Writes the seeds of the live-session fuzzer: for each wire vector a script that sends the
// vector's bytes inside a session (after a hello, or as the hello when the vector is one), and
// a few scripts of the exchanges a session has (callbacks answered and nested, objects returned
// and released, offers, bursts of oneway calls, credit, cut-short frames).
//
//   live_session_seeds <vectors folder> <seed folder>
//
// The seed folder is the build's own: files in it that this run did not write are removed.
// A vector file that does not parse fails the run, and with it the build.
#include "live_session_input.h"
#include "seed_folder.h"

#include <cstdio>
#include <map>
#include <string>

namespace {

namespace li = live_input;
using li::Script;

constexpr uint8_t kHelloWithRoot = 1;
constexpr uint32_t kCredit = 1 << 16;
constexpr uint8_t kOneOfOurBinders = 1 << li::kShapeBindersShift;

Script& hello(Script& s, uint8_t variant = kHelloWithRoot, uint32_t credit = kCredit) {
    return s.step(li::kHello).byte(variant).u32(credit);
}

Script& transaction(Script& s, uint8_t target, uint8_t code, uint8_t flags = 0, uint8_t shape = 0,
                    uint8_t handles = 0, const std::vector<uint8_t>& payload = {}) {
    s.step(li::kTransaction).byte(target).byte(code).byte(flags).byte(shape).byte(handles);
    return s.byte(static_cast<uint8_t>(payload.size())).raw(payload);
}

Script& reply(Script& s, uint8_t id, uint8_t status = 0, uint8_t length = 0, uint8_t binder = 0) {
    return s.step(li::kReply).byte(id).byte(status).byte(length).byte(binder);
}

Script& read(Script& s) { return s.step(li::kRead); }

std::map<std::string, Script> scenarios() {
    std::map<std::string, Script> out;
    Script s;
    // A callback whose reply was sent before the runtime read the call.
    hello(s);
    transaction(s, li::kTargetRoot, li::kCodeCallTwoWay, 0, kOneOfOurBinders);
    reply(s, li::kReplyNextCall);
    out["callback_answered"] = read(s);

    // A request nested in the callback, then the callback's reply.
    s = Script();
    hello(s);
    transaction(s, li::kTargetRoot, li::kCodeCallTwoWay, 0, kOneOfOurBinders);
    transaction(s, li::kTargetRoot, li::kCodeEcho, li::kFlagNested, 0, 0, {1, 0, 0, 0});
    reply(s, li::kReplyNextCall);
    out["callback_with_nested_request"] = read(s);

    // A callback nobody answers: it times out, and its late reply comes after.
    s = Script();
    hello(s);
    transaction(s, li::kTargetRoot, li::kCodeCallTwoWay, 0, kOneOfOurBinders);
    read(s);
    reply(s, li::kReplyOldestCall);
    out["callback_late_reply"] = read(s);

    // A class check on our binder: the runtime asks for its descriptor.
    s = Script();
    hello(s);
    transaction(s, li::kTargetRoot, li::kCodeAssociate, 0, kOneOfOurBinders);
    reply(s, li::kReplyNextCall, 0, li::kReplyDescriptor);
    out["associate_answered"] = read(s);

    // A oneway callback, and a two-way one from inside a oneway call (a connection of its own).
    s = Script();
    hello(s);
    transaction(s, li::kTargetRoot, li::kCodeCallOneway, 0, kOneOfOurBinders);
    transaction(s, li::kTargetRoot, li::kCodeCallTwoWay, li::kFlagOneway, kOneOfOurBinders);
    out["callbacks_oneway"] = read(s);

    // An object returned, called, sent back, released.
    s = Script();
    hello(s);
    transaction(s, li::kTargetRoot, li::kCodeNewObject);
    read(s);
    transaction(s, li::kTargetNewest, li::kCodeEcho, 0, 0, 0, {9, 0, 0, 0});
    transaction(s, li::kTargetRoot, li::kCodeEchoBinder, 0, kOneOfOurBinders | li::kShapeRuntimeObject, 1 << 3);
    read(s);
    s.step(li::kRelease).byte(1 << 2);
    transaction(s, li::kTargetReleased, li::kCodeEcho);
    out["object_returned_and_released"] = read(s);

    // Releases of what was never given.
    s = Script();
    hello(s);
    s.step(li::kRelease).byte(2);
    out["release_beyond_given"] = read(s);

    // Requests for handles nobody exported, and without data.
    s = Script();
    hello(s);
    transaction(s, li::kTargetUnknown, li::kCodeEcho);
    transaction(s, li::kTargetRoot, li::kCodeEcho, 0, li::kTokenNoData);
    transaction(s, li::kTargetRoot, li::kCodeEcho, 0, li::kTokenOther);
    transaction(s, li::kTargetRoot, li::kCodeEcho, li::kFlagOneway, li::kTokenCutShort);
    transaction(s, li::kTargetRoot, li::kCodeEchoBinder, 0, kOneOfOurBinders | li::kShapeUnknownObject);
    s.step(li::kDescriptorQuery).byte(li::kTargetUnknown).byte(0);
    s.step(li::kDump).byte(li::kTargetRoot).byte(0);
    s.step(li::kDump).byte(li::kTargetRoot).byte(1);
    out["unknown_handles_and_empty_frames"] = read(s);

    // Offered connections: used, misused, too many.
    s = Script();
    hello(s);
    s.step(li::kOffer).byte(0);
    s.step(li::kOfferedCall).byte(0).byte(li::kCodeEcho << 3);
    s.step(li::kOfferedCall).byte(0).byte(1);
    s.step(li::kOfferedCall).byte(0).byte(2 | (li::kCodeEcho << 3));
    s.step(li::kCloseOffered).byte(0);
    s.step(li::kOffer).byte(2);
    out["offers"] = read(s);
    s = Script();
    hello(s);
    s.step(li::kRepeat).byte(63).step(li::kOffer).byte(0);
    s.step(li::kRepeat).byte(3).step(li::kOffer).byte(0);
    out["offers_beyond_the_limit"] = read(s);

    // A burst of oneway calls, credit returned beyond the grant.
    s = Script();
    hello(s, kHelloWithRoot, 0);
    s.step(li::kRepeat).byte(63);
    transaction(s, li::kTargetRoot, li::kCodeEcho, li::kFlagOneway, 0, 0, {1, 2, 3, 4});
    read(s);
    s.step(li::kCredit).u32(0xffffffffu);
    out["oneway_burst_and_credit"] = read(s);

    // Descriptors nobody claims.
    s = Script();
    hello(s);
    s.step(li::kDescriptors).byte(20);
    transaction(s, li::kTargetRoot, li::kCodeEcho);
    out["descriptors_unclaimed"] = read(s);

    // Cut-short frames: the stream ends inside one, or the rest comes too late.
    s = Script();
    hello(s);
    s.step(li::kTruncate).byte(20);
    transaction(s, li::kTargetRoot, li::kCodeEcho);
    out["stream_ends_in_a_frame"] = s;
    s = Script();
    hello(s);
    s.step(li::kStall).byte(50);
    transaction(s, li::kTargetRoot, li::kCodeEcho, 0, 0, 0, {1, 2, 3, 4});
    out["frame_stalls"] = s;

    // Hellos: none, two, of another version.
    s = Script();
    transaction(s, li::kTargetRoot, li::kCodeEcho);
    out["no_hello"] = read(s);
    s = Script();
    hello(s);
    hello(s, 0);
    out["second_hello"] = read(s);
    s = Script();
    hello(s, 2);
    out["hello_of_another_version"] = read(s);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: live_session_seeds <vectors folder> <seed folder>\n");
        return 64;
    }
    std::vector<zvsr_support::WireVector> vectors;
    if (!zvsr_fuzz::readWireVectors("live_session_seeds", argv[1], &vectors)) return 1;
    zvsr_fuzz::SeedFolder seeds("live_session_seeds", argv[2]);
    for (const zvsr_support::WireVector& vector : vectors) {
        const std::string name = "vector_" + vector.name;
        // A hello or a refusal stands where the peer's hello would; anything else follows one.
        uint32_t type = vector.bytes.size() >= 8 ? vector.bytes[4] : 0;
        Script s;
        if (type != 1 && type != 7) hello(s);
        s.step(li::kRaw).u16(static_cast<uint16_t>(vector.bytes.size())).raw(vector.bytes);
        read(s);
        transaction(s, li::kTargetRoot, li::kCodeEcho, 0, 0, 0, {7, 0, 0, 0});
        if (!seeds.write(name, read(s).bytes())) return 1;
    }
    for (const auto& [name, script] : scenarios()) {
        if (!seeds.write(name, script.bytes())) return 1;
    }
    seeds.removeOthers();
    return 0;
}
