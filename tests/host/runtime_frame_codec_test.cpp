// The frame decoder against the wire vectors: each file under wire_vectors/ is one case, the
// bytes given to the decoder and the outcome it must give. A valid frame must decode to the
// fields the file lists, ask for more bytes when cut short anywhere, and come out as the same
// bytes from the runtime's encoder and from the tests' own builder.
#include "frame_codec.h"

#include "support/wire_bytes.h"
#include "support/wire_vectors.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#ifndef ZVSR_WIRE_VECTORS_DIR
#error "ZVSR_WIRE_VECTORS_DIR names the folder of the wire vectors"
#endif

namespace {

using binder_host::decodeFrame;
using binder_host::decodeFrameHeader;
using binder_host::DecodedFrame;
using binder_host::FrameError;
using binder_host::FrameHeader;
using zvsr_support::Bytes;
using zvsr_support::FrameBytes;
using zvsr_support::WireVector;

struct NamedOutcome {
    const char* name;
    FrameError error;
    enum Where { kBody, kHeader, kEither } where;  // whether decodeFrameHeader alone names it
};

const NamedOutcome kOutcomes[] = {
    {"ok", FrameError::kOk, NamedOutcome::kBody},
    {"kNeedMore", FrameError::kNeedMore, NamedOutcome::kBody},
    {"kTooLarge", FrameError::kTooLarge, NamedOutcome::kHeader},
    {"kBadSize", FrameError::kBadSize, NamedOutcome::kHeader},
    {"kUnknownType", FrameError::kUnknownType, NamedOutcome::kHeader},
    {"kReservedNotZero", FrameError::kReservedNotZero, NamedOutcome::kHeader},
    // Most field rules are the header's; a hello's root (where it sits, or its words without an
    // object) is in its data.
    {"kBadFieldForType", FrameError::kBadFieldForType, NamedOutcome::kEither},
    {"kObjectOutOfRange", FrameError::kObjectOutOfRange, NamedOutcome::kBody},
    {"kObjectsOverlap", FrameError::kObjectsOverlap, NamedOutcome::kBody},
    {"kBadObject", FrameError::kBadObject, NamedOutcome::kBody},
};

const NamedOutcome* outcomeNamed(const std::string& name) {
    for (const NamedOutcome& outcome : kOutcomes) {
        if (name == outcome.name) return &outcome;
    }
    return nullptr;
}

// The vectors in force for the protocol version the decoder speaks: for each file name, the one
// of the newest version folder up to it. A later version adds files, and a file of the same name
// there takes the place of an earlier one (whose frame the wire no longer speaks that way).
std::vector<std::string> vectorFiles() {
    std::map<std::string, std::pair<uint32_t, std::string>> newest;
    for (const std::string& path : zvsr_support::findWireVectors(ZVSR_WIRE_VECTORS_DIR)) {
        size_t slash = path.rfind('/');
        size_t folder = path.rfind('/', slash - 1);
        uint32_t version = static_cast<uint32_t>(std::stoul(path.substr(folder + 2, slash - folder - 2)));
        if (version > binder_host::kProtocolVersion) continue;
        auto& entry = newest[path.substr(slash + 1)];
        if (entry.second.empty() || version > entry.first) entry = {version, path};
    }
    std::vector<std::string> files;
    for (const auto& [name, entry] : newest) files.push_back(entry.second);
    return files;
}

std::string caseName(const testing::TestParamInfo<std::string>& info) {
    std::string name = info.param.substr(std::string(ZVSR_WIRE_VECTORS_DIR).size() + 1);
    name = name.substr(0, name.rfind('.'));
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

// What a valid frame decoded to, by the names the vector files use.
std::map<std::string, uint32_t> decodedFields(const DecodedFrame& frame) {
    const FrameHeader& h = frame.header;
    std::map<std::string, uint32_t> fields = {
        {"frameBytes", h.frameBytes}, {"type", h.type},     {"transactionId", h.transactionId},
        {"parentId", h.parentId},     {"handle", h.handle}, {"code", h.code},
        {"flags", h.flags},           {"dataBytes", h.dataBytes},
        {"objectCount", h.objectCount},
    };
    for (size_t i = 0; i < h.objectCount; ++i) {
        const std::string object = "object[" + std::to_string(i) + "].";
        fields[object + "offset"] = frame.objectOffset(i);
        fields[object + "kind"] = frame.object(i).kind;
        fields[object + "handle"] = frame.object(i).handle;
    }
    return fields;
}

class WireVectorTest : public testing::TestWithParam<std::string> {};

TEST_P(WireVectorTest, DecodesAsTheFileSays) {
    WireVector vector;
    std::string error;
    ASSERT_TRUE(zvsr_support::readWireVector(GetParam(), &vector, &error)) << error;
    const NamedOutcome* expected = outcomeNamed(vector.expect);
    ASSERT_NE(expected, nullptr) << "unknown outcome '" << vector.expect << "'";
    const Bytes& bytes = vector.bytes;

    DecodedFrame frame{};
    FrameError got = decodeFrame(bytes.data(), bytes.size(), vector.limit, &frame);
    ASSERT_EQ(got, expected->error) << binder_host::frameErrorName(got) << ", expected "
                                    << vector.expect << ", for " << zvsr_support::hex(bytes);
    // A fault of the header alone is named by the header check; any other leaves it sound.
    FrameHeader header{};
    FrameError headerVerdict = decodeFrameHeader(bytes.data(), bytes.size(), vector.limit, &header);
    if (expected->where == NamedOutcome::kHeader) {
        EXPECT_EQ(headerVerdict, expected->error) << binder_host::frameErrorName(headerVerdict);
    } else if (expected->where == NamedOutcome::kEither) {
        EXPECT_TRUE(headerVerdict == expected->error || headerVerdict == FrameError::kOk)
            << binder_host::frameErrorName(headerVerdict);
    } else if (bytes.size() >= binder_host::kFrameHeaderBytes) {
        EXPECT_EQ(headerVerdict, FrameError::kOk) << binder_host::frameErrorName(headerVerdict);
    }
    if (got != FrameError::kOk) {
        EXPECT_TRUE(vector.decoded.empty()) << "decoded fields listed for a frame that fails";
        return;
    }

    // Every field is listed, once, with the value it decodes to.
    std::map<std::string, uint32_t> fields = decodedFields(frame);
    std::set<std::string> listed;
    for (const auto& [name, value] : vector.decoded) {
        EXPECT_TRUE(listed.insert(name).second) << name << " listed twice";
        auto it = fields.find(name);
        if (it == fields.end()) {
            ADD_FAILURE() << name << " is listed but the frame has no such field";
            continue;
        }
        EXPECT_EQ(it->second, value) << name;
    }
    for (const auto& [name, value] : fields) {
        EXPECT_EQ(listed.count(name), 1u) << name << " (" << value << ") is not listed";
    }

    const Bytes whole(bytes.begin(), bytes.begin() + frame.header.frameBytes);
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        DecodedFrame unused;
        ASSERT_EQ(decodeFrame(whole.data(), cut, vector.limit, &unused), FrameError::kNeedMore)
            << "cut after " << cut << " bytes";
    }

    std::vector<uint32_t> offsets;
    for (size_t i = 0; i < frame.header.objectCount; ++i) offsets.push_back(frame.objectOffset(i));
    const Bytes data(frame.data, frame.data + frame.header.dataBytes);
    EXPECT_EQ(zvsr_support::hex(binder_host::encodeFrame(frame.header, data.data(), data.size(),
                                                         offsets.data(), offsets.size())),
              zvsr_support::hex(whole))
        << "the runtime's encoder";
    const FrameHeader& h = frame.header;
    Bytes built = FrameBytes(h.type)
                      .transactionId(h.transactionId)
                      .parentId(h.parentId)
                      .handle(h.handle)
                      .code(h.code)
                      .flags(h.flags)
                      .data(data)
                      .offsets(offsets)
                      .bytes();
    EXPECT_EQ(zvsr_support::hex(built), zvsr_support::hex(whole)) << "the tests' builder";
}

INSTANTIATE_TEST_SUITE_P(, WireVectorTest, testing::ValuesIn(vectorFiles()), caseName);

// The set of vectors itself: every message type has a valid frame and every outcome a case.
TEST(WireVectors, EveryTypeAndEveryOutcomeHasACase) {
    std::set<std::string> outcomes;
    std::set<uint32_t> validTypes;
    for (const std::string& path : vectorFiles()) {
        WireVector vector;
        std::string error;
        if (!zvsr_support::readWireVector(path, &vector, &error)) continue;  // failed above
        outcomes.insert(vector.expect);
        if (vector.expect != "ok") continue;
        for (const auto& [name, value] : vector.decoded) {
            if (name == "type") validTypes.insert(value);
        }
    }
    for (const NamedOutcome& outcome : kOutcomes) {
        EXPECT_EQ(outcomes.count(outcome.name), 1u) << "no vector expects " << outcome.name;
    }
    for (uint32_t type = static_cast<uint32_t>(binder_host::MessageType::kHello);
         type <= static_cast<uint32_t>(binder_host::MessageType::kOpenLane); ++type) {
        EXPECT_EQ(validTypes.count(type), 1u) << "no valid frame of type " << type;
    }
}

}  // namespace
