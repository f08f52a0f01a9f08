// How the monitor reads a tap record: method and arguments by the operations table, secrets
// redacted unless asked for, a reply's results, and records it cannot fully read.
#include "client/monitor.h"

#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zvsr::client {
namespace {

using aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio;
using aidl::vendor::zorva::hardware::zvsimradio::IZvsimradioResponse;
using nlohmann::json;

// Parcel bytes written with the platform's operations.
class Bytes {
public:
    Bytes() : parcel_(AParcel_create()) {}
    ~Bytes() { AParcel_delete(parcel_); }
    Bytes& string(const std::string& text) {
        AParcel_writeString(parcel_, text.data(), static_cast<int32_t>(text.size()));
        return *this;
    }
    Bytes& int32(int32_t value) {
        AParcel_writeInt32(parcel_, value);
        return *this;
    }
    Bytes& bytes(const std::vector<uint8_t>& value) {
        AParcel_writeByteArray(parcel_, reinterpret_cast<const int8_t*>(value.data()),
                               static_cast<int32_t>(value.size()));
        return *this;
    }
    std::vector<uint8_t> take() const {
        std::vector<uint8_t> out(static_cast<size_t>(AParcel_getDataSize(parcel_)));
        AParcel_marshal(parcel_, out.data(), 0, out.size());
        return out;
    }

private:
    AParcel* parcel_;
};

json decode(uint32_t direction, uint32_t code, uint32_t flags, const std::vector<uint8_t>& request,
            const std::vector<uint8_t>& reply, bool showSecrets, size_t requestBytes = 0) {
    ABinderHost_TraceRecord h{};
    h.kind = ABINDER_HOST_TRACE_TRANSACTION;
    h.direction = direction;
    h.code = code;
    h.flags = flags;
    h.session = 3;
    h.requestBytes = static_cast<uint32_t>(requestBytes != 0 ? requestBytes : request.size());
    h.replyBytes = static_cast<uint32_t>(reply.size());
    h.requestCaptured = static_cast<uint32_t>(request.size());
    h.replyCaptured = static_cast<uint32_t>(reply.size());
    return describeTapRecord(h, request.data(), reply.data(), showSecrets);
}

constexpr uint32_t kOneway = 0x10000001;
constexpr uint32_t kTwoWay = 0x10000000;

TEST(MonitorDecode, AuthenticationBytesAreRedactedUnlessShown) {
    const std::vector<uint8_t> request =
            Bytes().string(IZvsimradio::descriptor).int32(1).int32(2).bytes({0xa1, 0xb2, 0xc3}).take();
    const std::vector<uint8_t> callback = Bytes()
                                                  .string(IZvsimradioResponse::descriptor)
                                                  .int32(1)  // the record's non-null marker
                                                  .int32(16)  // the record's size, then value1 to value3
                                                  .int32(7)
                                                  .int32(0)
                                                  .int32(0)
                                                  .bytes({0xc3, 0xb2})
                                                  .take();
    const std::vector<uint8_t> okReply = Bytes().int32(0).take();
    struct Case {
        const char* name;
        const std::vector<uint8_t>* request;
        uint32_t flags;
        bool show;
        const char* method;
        const char* key;
        json value;
        const char* text;
    };
    const Case cases[] = {
            {"challenge", &request, kOneway, false, "requestSimAuthentication", "data", "<3 bytes redacted>",
             "IZvsimradio.requestSimAuthentication param1=1 param2=2 data=<3 bytes redacted> oneway"},
            {"challenge shown", &request, kOneway, true, "requestSimAuthentication", "data", "a1b2c3",
             "data=a1b2c3 oneway"},
            {"answer", &callback, kTwoWay, false, "requestSimAuthenticationResponse", "result",
             "<2 bytes redacted>", "IZvsimradioResponse.requestSimAuthenticationResponse serial=7 slot=0 error=none "
                                   "result=<2 bytes redacted> request="},
            {"answer shown", &callback, kTwoWay, true, "requestSimAuthenticationResponse", "result", "c3b2",
             "result=c3b2 request="},
    };
    for (const Case& c : cases) {
        const uint32_t code = std::string(c.method) == "requestSimAuthentication" ? 5 : 1;
        const json o = decode(ABINDER_HOST_TRACE_OUT, code, c.flags, *c.request, okReply, c.show);
        EXPECT_EQ(o["method"], c.method) << c.name;
        EXPECT_EQ(o["args"][c.key], c.value) << c.name;
        const std::string text = tapRecordText(o);
        EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
        if (!c.show) {
            EXPECT_EQ(text.find("a1b2c3"), std::string::npos) << c.name;
            EXPECT_EQ(text.find("c3b2"), std::string::npos) << c.name;
        }
    }
}

TEST(MonitorDecode, RepliesTruncatedCapturesAndUnknownCalls) {
    // A two-way reply: its results after the status header, or the error it returned.
    const std::vector<uint8_t> simlock = Bytes().string(IZvsimradio::descriptor).take();
    const json ok = decode(ABINDER_HOST_TRACE_IN, 1, kTwoWay, simlock,
                           Bytes().int32(0).int32(1).int32(12).int32(3).string("net").take(), false);
    EXPECT_EQ(ok["method"], "GetSimlockDetail");
    EXPECT_EQ(ok["results"]["info"], (json{{"value", 3}, {"text", "net"}}));
    EXPECT_NE(tapRecordText(ok).find(" in session=3 IZvsimradio.GetSimlockDetail => value=3 text=\"net\""),
              std::string::npos)
            << tapRecordText(ok);
    const json failed = decode(ABINDER_HOST_TRACE_IN, 1, kTwoWay, simlock, Bytes().int32(-74).take(), false);
    EXPECT_FALSE(failed.contains("results"));
    EXPECT_NE(tapRecordText(failed).find("GetSimlockDetail => STATUS_UNKNOWN_TRANSACTION"), std::string::npos)
            << tapRecordText(failed);

    // A capture that ends inside the arguments: what was read, and that the rest is missing.
    std::vector<uint8_t> cut = Bytes().string(IZvsimradio::descriptor).int32(1).int32(2).bytes({1, 2, 3, 4}).take();
    const size_t whole = cut.size();
    cut.resize(whole - 6);
    const json truncated = decode(ABINDER_HOST_TRACE_OUT, 5, kOneway, cut, {}, true, whole);
    EXPECT_EQ(truncated["args"], (json{{"param1", 1}, {"param2", 2}}));
    EXPECT_EQ(truncated["args_incomplete"], "truncated");
    EXPECT_NE(tapRecordText(truncated).find("param2=2 (arguments truncated)"), std::string::npos)
            << tapRecordText(truncated);

    // Another interface, or a code the table does not have: the descriptor and the code.
    const json other = decode(ABINDER_HOST_TRACE_IN, 9, kTwoWay, Bytes().string("x.IOther").take(), {}, false);
    EXPECT_FALSE(other.contains("method"));
    EXPECT_NE(tapRecordText(other).find(" x.IOther code=9 "), std::string::npos) << tapRecordText(other);
    const json unknown = decode(ABINDER_HOST_TRACE_IN, 99, kTwoWay, simlock, {}, false);
    EXPECT_NE(tapRecordText(unknown).find("vendor.zorva.hardware.zvsimradio.IZvsimradio code=99"), std::string::npos)
            << tapRecordText(unknown);

    ABinderHost_TraceRecord lost{};
    lost.kind = ABINDER_HOST_TRACE_LOST;
    lost.count = 12;
    EXPECT_EQ(tapRecordText(describeTapRecord(lost, nullptr, nullptr, false)), "lost 12 records");
}

}  // namespace
}  // namespace zvsr::client
