// The exact bytes on the wire: what each proxy appends after the interface token, with which
// code and (where it can be seen) which kind of transaction, and what each dispatcher writes
// back. Every table runs over a local binder and across a socketpair session.
#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>
#include <ndk/binder_parcel_utils.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "test_peers.h"

namespace {

using namespace aidl::vendor::zorva::hardware::zvsimradio;
using zvsr_test::Bytes;
using zvsr_support::hex;
using zvsr_test::ScriptedPeer;
using zvsr_test::Transport;
using zvsr_support::ParcelBytes;

constexpr transaction_code_t kHashCode = 0xFFFFFE;
constexpr transaction_code_t kVersionCode = 0xFFFFFF;
const std::string kHash = "7662ca28265134f85083234568fae1dd11fbc36c";

// A ZvSimlockInfo as it travels: size prefix, value, text.
Bytes simlockRecord(int32_t value, const std::string& text) {
    Bytes encodedText = ParcelBytes().str(text);
    return ParcelBytes()
            .i32(static_cast<int32_t>(8 + encodedText.size()))
            .i32(value)
            .raw(encodedText);
}

// What a read of `bytes` with `read` returns: the expected code of a failed argument read.
binder_status_t statusOfRead(const Bytes& bytes,
                             const std::function<binder_status_t(const AParcel*)>& read) {
    ndk::UniqueAParcel parcel(AParcel_create());
    if (!bytes.empty()) {
        AParcel_unmarshal(parcel.get(), bytes.data(), bytes.size());
    }
    AParcel_setDataPosition(parcel.get(), 0);
    return read(parcel.get());
}

binder_status_t failedIntRead() {
    return statusOfRead({}, [](const AParcel* p) {
        int32_t value;
        return AParcel_readInt32(p, &value);
    });
}

binder_status_t failedStringRead(const Bytes& bytes) {
    return statusOfRead(bytes, [](const AParcel* p) {
        std::string text;
        return AParcel_readString(p, &text, ndk::AParcel_stdStringAllocator);
    });
}

binder_status_t failedBytesRead(const Bytes& bytes) {
    return statusOfRead(bytes, [](const AParcel* p) {
        std::vector<uint8_t> data;
        return AParcel_readByteArray(p, &data, ndk::AParcel_stdVectorAllocator<uint8_t>);
    });
}

binder_status_t failedBinderRead() {
    return statusOfRead({}, [](const AParcel* p) {
        ndk::SpAIBinder binder;
        return AParcel_readStrongBinder(p, binder.getR());
    });
}

// ---- What the proxies send --------------------------------------------------------------------

template <class I>
struct RequestRow {
    std::string name;
    std::function<ndk::UniqueAStatus(I&)> call;
    transaction_code_t code;
    bool oneway;
    Bytes request;  // after the interface token
    ScriptedPeer::Reply reply;
};

// Runs one row: the proxy calls a scripted far side, which records what arrives. A oneway
// call must come back while the far side is still held, which shows it did not wait.
template <class I, class Proxy>
void checkRequest(const RequestRow<I>& row, Transport transport) {
    ScriptedPeer peer(I::descriptor);
    peer.replyWith(row.reply);
    std::shared_ptr<Proxy> proxy = zvsr_test::proxyOver<I, Proxy>(transport, peer.binder());
    ASSERT_NE(proxy, nullptr);

    bool holdFarSide = row.oneway && transport == Transport::kSocketpair;
    if (holdFarSide) {
        peer.close();
    }
    ndk::UniqueAStatus status = row.call(*proxy);
    EXPECT_TRUE(status.isOk()) << status.getStatus();
    if (holdFarSide) {
        EXPECT_EQ(peer.count(), 0u) << "a oneway call waited for the far side";
        peer.open();
    }
    ASSERT_TRUE(peer.waitFor(1));
    std::vector<ScriptedPeer::Transaction> seen = peer.transactions();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, row.code);
    ASSERT_TRUE(seen[0].request.has_value());
    EXPECT_EQ(hex(*seen[0].request), hex(row.request));
}

const ScriptedPeer::Reply kOkHeader{STATUS_OK, STATUS_OK, {}};

std::vector<RequestRow<IZvsimradio>> requestRows() {
    static ZvSimlockInfo simlock;
    static ZvSimPowerInfo power;
    static int32_t version;
    static std::string hash;
    return {
            {"GetSimlockDetail", [](IZvsimradio& p) { return p.GetSimlockDetail(&simlock); }, 1,
             false, {}, {STATUS_OK, STATUS_OK, ParcelBytes().i32(1).raw(simlockRecord(4, "x"))}},
            {"SetSimPowerState",
             [](IZvsimradio& p) { return p.SetSimPowerState(-5, &power); }, 2, false,
             ParcelBytes().i32(-5), {STATUS_OK, STATUS_OK, ParcelBytes().i32s({1, 8, 0})}},
            {"setResponseFunctionsNull",
             [](IZvsimradio& p) { return p.setResponseFunctions(nullptr); }, 3, false,
             ParcelBytes().nullBinder(), kOkHeader},
            {"responseAcknowledgement",
             [](IZvsimradio& p) { return p.responseAcknowledgement(); }, 4, true, {}, {}},
            {"requestSimAuthentication",
             [](IZvsimradio& p) {
                 return p.requestSimAuthentication(7, -8, {0x01, 0x02, 0x03, 0xff, 0x80});
             },
             5, true, ParcelBytes().i32s({7, -8}).bytes({0x01, 0x02, 0x03, 0xff, 0x80}), {}},
            {"requestSimAuthenticationEmpty",
             [](IZvsimradio& p) { return p.requestSimAuthentication(0, 0, {}); }, 5, true,
             ParcelBytes().i32s({0, 0}).bytes({}), {}},
            {"getImsi", [](IZvsimradio& p) { return p.getImsi(11); }, 6, true,
             ParcelBytes().i32(11), {}},
            {"getDcxoInfo", [](IZvsimradio& p) { return p.getDcxoInfo(-12); }, 7, true,
             ParcelBytes().i32(-12), {}},
            {"getImei", [](IZvsimradio& p) { return p.getImei(13); }, 8, true,
             ParcelBytes().i32(13), {}},
            {"getInterfaceVersion", [](IZvsimradio& p) { return p.getInterfaceVersion(&version); },
             kVersionCode, false, {}, {STATUS_OK, STATUS_OK, ParcelBytes().i32(1)}},
            {"getInterfaceHash", [](IZvsimradio& p) { return p.getInterfaceHash(&hash); },
             kHashCode, false, {}, {STATUS_OK, STATUS_OK, ParcelBytes().str(kHash)}},
    };
}

std::vector<RequestRow<IZvsimradioResponse>> callbackRequestRows() {
    static int32_t version;
    static std::string hash;
    const RadioResponseInfo info{1, 2, 3};
    return {
            {"requestSimAuthenticationResponse",
             [info](IZvsimradioResponse& p) {
                 return p.requestSimAuthenticationResponse(info, {0x09, 0x08, 0x07});
             },
             1, false, ParcelBytes().i32s({1, 16, 1, 2, 3}).bytes({0x09, 0x08, 0x07}), kOkHeader},
            {"requestSimAuthenticationResponseEmpty",
             [](IZvsimradioResponse& p) {
                 return p.requestSimAuthenticationResponse({-1, 0, 1}, {});
             },
             1, false, ParcelBytes().i32s({1, 16, -1, 0, 1}).bytes({}), kOkHeader},
            {"getImsiResponse",
             [info](IZvsimradioResponse& p) { return p.getImsiResponse(info, "310260000000001"); },
             2, false, ParcelBytes().i32s({1, 16, 1, 2, 3}).str("310260000000001"), kOkHeader},
            {"getImsiResponseEmpty",
             [info](IZvsimradioResponse& p) { return p.getImsiResponse(info, ""); }, 2, false,
             ParcelBytes().i32s({1, 16, 1, 2, 3}).str(""), kOkHeader},
            {"getDcxoInfoResponse",
             [info](IZvsimradioResponse& p) { return p.getDcxoInfoResponse(info, 7); }, 3, false,
             ParcelBytes().i32s({1, 16, 1, 2, 3, 7}), kOkHeader},
            {"getImeiResponse",
             [](IZvsimradioResponse& p) {
                 return p.getImeiResponse({7, 8, 9}, "35-209900-176148-1");
             },
             4, false, ParcelBytes().i32s({1, 16, 7, 8, 9}).str("35-209900-176148-1"), kOkHeader},
            {"getInterfaceVersion",
             [](IZvsimradioResponse& p) { return p.getInterfaceVersion(&version); }, kVersionCode,
             false, {}, {STATUS_OK, STATUS_OK, ParcelBytes().i32(1)}},
            {"getInterfaceHash", [](IZvsimradioResponse& p) { return p.getInterfaceHash(&hash); },
             kHashCode, false, {}, {STATUS_OK, STATUS_OK, ParcelBytes().str(kHash)}},
    };
}

class RequestWire
    : public testing::TestWithParam<std::tuple<Transport, RequestRow<IZvsimradio>>> {};

TEST_P(RequestWire, ProxyAppendsExactlyTheArguments) {
    checkRequest<IZvsimradio, BpZvsimradio>(std::get<1>(GetParam()), std::get<0>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
        Rows, RequestWire,
        zvsr_test::overBothTransports(requestRows()), zvsr_test::RowOnTransportName());

class CallbackRequestWire
    : public testing::TestWithParam<std::tuple<Transport, RequestRow<IZvsimradioResponse>>> {};

TEST_P(CallbackRequestWire, ProxyAppendsMarkerRecordAndPayload) {
    checkRequest<IZvsimradioResponse, BpZvsimradioResponse>(std::get<1>(GetParam()),
                                                            std::get<0>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
        Rows, CallbackRequestWire,
        zvsr_test::overBothTransports(callbackRequestRows()), zvsr_test::RowOnTransportName());

// A non-null callback object travels as a binder that the far side can read back.
TEST(RequestWireBinder, SetResponseFunctionsCarriesTheCallbackBinder) {
    for (Transport transport : {Transport::kLocal, Transport::kSocketpair}) {
        SCOPED_TRACE(zvsr_test::transportName(transport));
        ScriptedPeer peer(IZvsimradio::descriptor);
        peer.replyWith(kOkHeader);
        auto proxy = zvsr_test::proxyOver<IZvsimradio, BpZvsimradio>(transport, peer.binder());
        ASSERT_NE(proxy, nullptr);
        auto callback = ndk::SharedRefBase::createShared<zvsr_test::RecordingCallback>();
        EXPECT_TRUE(proxy->setResponseFunctions(callback).isOk());
        ASSERT_TRUE(peer.waitFor(1));
        ScriptedPeer::Transaction seen = peer.transactions()[0];
        EXPECT_EQ(seen.code, 3u);
        EXPECT_EQ(seen.firstBinderNull, std::optional<bool>(false));
    }
}

// ---- What the dispatchers answer --------------------------------------------------------------

struct ReplyRow {
    std::string name;
    transaction_code_t code;
    Bytes request;                   // after the interface token
    binder_status_t serviceStatus;   // what the implementation returns
    binder_status_t result;          // what the transaction returns
    Bytes reply;
    std::vector<std::string> calls;  // what reached the implementation
};

// Sends `row` two-way, whatever the code's kind, and compares result, reply and calls.
template <class Service>
void checkReply(const ReplyRow& row, Transport transport, Service& service) {
    service.status = row.serviceStatus;
    ndk::SpAIBinder local = service.asBinder();
    ndk::SpAIBinder binder = zvsr_test::reach(transport, local);
    ASSERT_NE(binder.get(), nullptr);
    // A remote binder takes the interface's class before a request can be prepared on it.
    ASSERT_TRUE(AIBinder_associateClass(binder.get(), AIBinder_getClass(local.get())));
    ndk::UniqueAParcel in;
    ndk::UniqueAParcel out;
    ASSERT_EQ(AIBinder_prepareTransaction(binder.get(), in.getR()), STATUS_OK);
    if (!row.request.empty()) {
        ASSERT_EQ(AParcel_unmarshal(in.get(), row.request.data(), row.request.size()), STATUS_OK);
    }
    EXPECT_EQ(AIBinder_transact(binder.get(), row.code, in.getR(), out.getR(), FLAG_PRIVATE_VENDOR),
              row.result);
    EXPECT_EQ(hex(zvsr_test::dataOf(out.get())), hex(row.reply));
    EXPECT_EQ(service.log.lines(), row.calls);
}

constexpr binder_status_t kError = STATUS_INVALID_OPERATION;

std::vector<ReplyRow> replyRows() {
    const Bytes simlock = ParcelBytes().i32(1).raw(simlockRecord(42, "locked"));
    const Bytes power = ParcelBytes().i32s({1, 8, -7});
    const binder_status_t shortInt = failedIntRead();
    return {
            {"GetSimlockDetailOk", 1, {}, STATUS_OK, STATUS_OK,
             ParcelBytes().header(STATUS_OK).raw(simlock), {"GetSimlockDetail()"}},
            {"GetSimlockDetailError", 1, {}, kError, STATUS_OK, ParcelBytes().header(kError),
             {"GetSimlockDetail()"}},
            {"SetSimPowerStateOk", 2, ParcelBytes().i32(3), STATUS_OK, STATUS_OK,
             ParcelBytes().header(STATUS_OK).raw(power), {"SetSimPowerState(3)"}},
            {"SetSimPowerStateError", 2, ParcelBytes().i32(3), kError, STATUS_OK,
             ParcelBytes().header(kError), {"SetSimPowerState(3)"}},
            {"SetSimPowerStateNoArgument", 2, {}, STATUS_OK, shortInt, {}, {}},
            {"setResponseFunctionsNull", 3, ParcelBytes().nullBinder(), STATUS_OK, STATUS_OK,
             ParcelBytes().header(STATUS_OK), {"setResponseFunctions(null)"}},
            {"setResponseFunctionsError", 3, ParcelBytes().nullBinder(), kError, STATUS_OK,
             ParcelBytes().header(kError), {"setResponseFunctions(null)"}},
            {"setResponseFunctionsNoArgument", 3, {}, STATUS_OK, failedBinderRead(), {}, {}},
            {"responseAcknowledgement", 4, {}, STATUS_OK, STATUS_OK, {},
             {"responseAcknowledgement()"}},
            {"responseAcknowledgementError", 4, {}, kError, STATUS_OK, {},
             {"responseAcknowledgement()"}},
            {"requestSimAuthentication", 5, ParcelBytes().i32s({1, -2}).bytes({0xde, 0xad}),
             STATUS_OK, STATUS_OK, {}, {"requestSimAuthentication(1,-2,[de ad])"}},
            {"requestSimAuthenticationError", 5, ParcelBytes().i32s({1, 2}).bytes({}), kError,
             STATUS_OK, {}, {"requestSimAuthentication(1,2,[])"}},
            {"requestSimAuthenticationOneInt", 5, ParcelBytes().i32(1), STATUS_OK, shortInt, {},
             {}},
            {"requestSimAuthenticationNullData", 5, ParcelBytes().i32s({1, 2}).nullBytes(),
             STATUS_OK, failedBytesRead(ParcelBytes().nullBytes()), {}, {}},
            {"getImsi", 6, ParcelBytes().i32(5), STATUS_OK, STATUS_OK, {}, {"getImsi(5)"}},
            {"getImsiError", 6, ParcelBytes().i32(5), kError, STATUS_OK, {}, {"getImsi(5)"}},
            {"getImsiNoArgument", 6, {}, STATUS_OK, shortInt, {}, {}},
            {"getDcxoInfo", 7, ParcelBytes().i32(-6), STATUS_OK, STATUS_OK, {},
             {"getDcxoInfo(-6)"}},
            {"getDcxoInfoError", 7, ParcelBytes().i32(6), kError, STATUS_OK, {},
             {"getDcxoInfo(6)"}},
            {"getDcxoInfoNoArgument", 7, {}, STATUS_OK, shortInt, {}, {}},
            {"getImei", 8, ParcelBytes().i32(7), STATUS_OK, STATUS_OK, {}, {"getImei(7)"}},
            {"getImeiError", 8, ParcelBytes().i32(7), kError, STATUS_OK, {}, {"getImei(7)"}},
            {"getImeiNoArgument", 8, {}, STATUS_OK, shortInt, {}, {}},
            {"InterfaceHash", kHashCode, {}, kError, STATUS_OK,
             ParcelBytes().header(STATUS_OK).str(kHash), {}},
            {"InterfaceVersion", kVersionCode, {}, kError, STATUS_OK,
             ParcelBytes().header(STATUS_OK).i32(1), {}},
            {"Code0", 0, {}, STATUS_OK, STATUS_UNKNOWN_TRANSACTION, {}, {}},
            {"Code9", 9, ParcelBytes().i32(1), STATUS_OK, STATUS_UNKNOWN_TRANSACTION, {}, {}},
            {"CodeBelowHash", kHashCode - 1, {}, STATUS_OK, STATUS_UNKNOWN_TRANSACTION, {}, {}},
    };
}

std::vector<ReplyRow> callbackReplyRows() {
    const Bytes info = ParcelBytes().i32s({1, 16, 1, 2, 3});
    const Bytes noMarker = ParcelBytes().i32s({0, 16, 1, 2, 3});
    const binder_status_t shortInt = failedIntRead();
    return {
            {"requestSimAuthenticationResponse", 1, ParcelBytes().raw(info).bytes({0x01, 0xff}),
             STATUS_OK, STATUS_OK, ParcelBytes().header(STATUS_OK),
             {"requestSimAuthenticationResponse({1,2,3},[01 ff])"}},
            {"requestSimAuthenticationResponseEmpty", 1, ParcelBytes().raw(info).bytes({}),
             STATUS_OK, STATUS_OK, ParcelBytes().header(STATUS_OK),
             {"requestSimAuthenticationResponse({1,2,3},[])"}},
            {"requestSimAuthenticationResponseError", 1, ParcelBytes().raw(info).bytes({0x01}),
             kError, STATUS_OK, ParcelBytes().header(kError),
             {"requestSimAuthenticationResponse({1,2,3},[01])"}},
            {"requestSimAuthenticationResponseNullData", 1, ParcelBytes().raw(info).nullBytes(),
             STATUS_OK, failedBytesRead(ParcelBytes().nullBytes()), {}, {}},
            {"requestSimAuthenticationResponseNoMarker", 1, ParcelBytes().raw(noMarker).bytes({}),
             STATUS_OK, STATUS_UNEXPECTED_NULL, {}, {}},
            {"getImsiResponse", 2, ParcelBytes().raw(info).str("001010123456789"), STATUS_OK,
             STATUS_OK, ParcelBytes().header(STATUS_OK),
             {"getImsiResponse({1,2,3},\"001010123456789\")"}},
            {"getImsiResponseError", 2, ParcelBytes().raw(info).str("x"), kError, STATUS_OK,
             ParcelBytes().header(kError), {"getImsiResponse({1,2,3},\"x\")"}},
            {"getImsiResponseEndsBeforeString", 2, info, STATUS_OK, failedStringRead({}), {}, {}},
            {"getImsiResponseNullString", 2, ParcelBytes().raw(info).nullStr(), STATUS_OK,
             failedStringRead(ParcelBytes().nullStr()), {}, {}},
            {"getImsiResponseNoMarker", 2, ParcelBytes().raw(noMarker).str("x"), STATUS_OK,
             STATUS_UNEXPECTED_NULL, {}, {}},
            {"getDcxoInfoResponse", 3, ParcelBytes().raw(info).i32(7), STATUS_OK, STATUS_OK,
             ParcelBytes().header(STATUS_OK), {"getDcxoInfoResponse({1,2,3},7)"}},
            {"getDcxoInfoResponseError", 3, ParcelBytes().raw(info).i32(7), kError, STATUS_OK,
             ParcelBytes().header(kError), {"getDcxoInfoResponse({1,2,3},7)"}},
            {"getDcxoInfoResponseMarker2", 3, ParcelBytes().i32s({2, 16, 4, 5, 6, 7}), STATUS_OK,
             STATUS_OK, ParcelBytes().header(STATUS_OK), {"getDcxoInfoResponse({4,5,6},7)"}},
            {"getDcxoInfoResponseMarkerMinus1", 3, ParcelBytes().i32s({-1, 16, 4, 5, 6, 7}),
             STATUS_OK, STATUS_OK, ParcelBytes().header(STATUS_OK),
             {"getDcxoInfoResponse({4,5,6},7)"}},
            {"getDcxoInfoResponseShortRecord", 3, ParcelBytes().i32s({1, 8, 4, 7}), STATUS_OK,
             STATUS_OK, ParcelBytes().header(STATUS_OK), {"getDcxoInfoResponse({4,0,0},7)"}},
            {"getDcxoInfoResponseLongRecord", 3, ParcelBytes().i32s({1, 20, 4, 5, 6, 99, 7}),
             STATUS_OK, STATUS_OK, ParcelBytes().header(STATUS_OK),
             {"getDcxoInfoResponse({4,5,6},7)"}},
            {"getDcxoInfoResponseEndsAfterRecord", 3, info, STATUS_OK, shortInt, {}, {}},
            {"getDcxoInfoResponseRecordRefused", 3, ParcelBytes().i32s({1, 3, 4, 5, 6, 7}),
             STATUS_OK, STATUS_BAD_VALUE, {}, {}},
            {"getDcxoInfoResponseNoMarker", 3, ParcelBytes().raw(noMarker).i32(7), STATUS_OK,
             STATUS_UNEXPECTED_NULL, {}, {}},
            {"getDcxoInfoResponseEmpty", 3, {}, STATUS_OK, shortInt, {}, {}},
            {"getImeiResponse", 4, ParcelBytes().raw(info).str("490154203237518"), STATUS_OK,
             STATUS_OK, ParcelBytes().header(STATUS_OK),
             {"getImeiResponse({1,2,3},\"490154203237518\")"}},
            {"getImeiResponseError", 4, ParcelBytes().raw(info).str(""), kError, STATUS_OK,
             ParcelBytes().header(kError), {"getImeiResponse({1,2,3},\"\")"}},
            {"getImeiResponseNoMarker", 4, ParcelBytes().raw(noMarker).str("x"), STATUS_OK,
             STATUS_UNEXPECTED_NULL, {}, {}},
            {"InterfaceHash", kHashCode, {}, kError, STATUS_OK,
             ParcelBytes().header(STATUS_OK).str(kHash), {}},
            {"InterfaceVersion", kVersionCode, {}, kError, STATUS_OK,
             ParcelBytes().header(STATUS_OK).i32(1), {}},
            {"Code0", 0, {}, STATUS_OK, STATUS_UNKNOWN_TRANSACTION, {}, {}},
            {"Code5", 5, ParcelBytes().raw(info).i32(7), STATUS_OK, STATUS_UNKNOWN_TRANSACTION, {},
             {}},
            {"CodeBelowHash", kHashCode - 1, {}, STATUS_OK, STATUS_UNKNOWN_TRANSACTION, {}, {}},
    };
}

class ReplyWire : public testing::TestWithParam<std::tuple<Transport, ReplyRow>> {};

TEST_P(ReplyWire, DispatcherWritesExactlyTheReply) {
    auto service = ndk::SharedRefBase::createShared<zvsr_test::RecordingService>();
    service->simlock = {42, "locked"};
    service->power = {-7};
    checkReply(std::get<1>(GetParam()), std::get<0>(GetParam()), *service);
}

INSTANTIATE_TEST_SUITE_P(
        Rows, ReplyWire,
        zvsr_test::overBothTransports(replyRows()), zvsr_test::RowOnTransportName());

class CallbackReplyWire : public testing::TestWithParam<std::tuple<Transport, ReplyRow>> {};

TEST_P(CallbackReplyWire, DispatcherWritesExactlyTheReply) {
    auto callback = ndk::SharedRefBase::createShared<zvsr_test::RecordingCallback>();
    checkReply(std::get<1>(GetParam()), std::get<0>(GetParam()), *callback);
}

INSTANTIATE_TEST_SUITE_P(
        Rows, CallbackReplyWire,
        zvsr_test::overBothTransports(callbackReplyRows()), zvsr_test::RowOnTransportName());

}  // namespace
