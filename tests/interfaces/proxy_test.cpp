// How the proxies turn each possible answer of the far side into a status and out values:
// results, markers, error headers, unreadable replies, transaction errors, the default
// implementation's fallback, and requests that fail before anything is sent.
#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradioResponse.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>
#include <ndk/binder_parcel_utils.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "test_peers.h"

namespace {

using namespace aidl::vendor::zorva::hardware::zvsimradio;
using zvsr_test::Bytes;
using zvsr_test::CallLog;
using zvsr_test::ScriptedPeer;
using zvsr_test::Transport;
using zvsr_support::ParcelBytes;

constexpr binder_status_t kError = STATUS_INVALID_OPERATION;
// What the logging default implementations answer, distinct from every other code here.
constexpr binder_status_t kDefaultAnswer = STATUS_TIMED_OUT;

Bytes simlockRecord(int32_t value, const std::string& text) {
    Bytes encodedText = ParcelBytes().str(text);
    return ParcelBytes()
            .i32(static_cast<int32_t>(8 + encodedText.size()))
            .i32(value)
            .raw(encodedText);
}

binder_status_t readStatusOf(const Bytes& bytes,
                             const std::function<binder_status_t(const AParcel*)>& read) {
    ndk::UniqueAParcel parcel(AParcel_create());
    if (!bytes.empty()) {
        AParcel_unmarshal(parcel.get(), bytes.data(), bytes.size());
    }
    AParcel_setDataPosition(parcel.get(), 0);
    return read(parcel.get());
}

binder_status_t failedHeaderRead() {
    return readStatusOf({}, [](const AParcel* p) {
        ndk::UniqueAStatus status;
        return AParcel_readStatusHeader(p, status.getR());
    });
}

binder_status_t failedIntRead() {
    return readStatusOf({}, [](const AParcel* p) {
        int32_t value;
        return AParcel_readInt32(p, &value);
    });
}

binder_status_t failedStringRead(const Bytes& bytes) {
    return readStatusOf(bytes, [](const AParcel* p) {
        std::string text;
        return AParcel_readString(p, &text, ndk::AParcel_stdStringAllocator);
    });
}

// Default implementations that log what reaches them and fill the out values.
class LoggingDefault : public IZvsimradioDefault {
public:
    CallLog log;
    ndk::UniqueAStatus GetSimlockDetail(ZvSimlockInfo* info) override {
        log.add("GetSimlockDetail");
        *info = {77, "default"};
        return ndk::UniqueAStatus::fromStatus(kDefaultAnswer);
    }
    ndk::UniqueAStatus SetSimPowerState(int32_t state, ZvSimPowerInfo* info) override {
        log.add("SetSimPowerState(" + std::to_string(state) + ")");
        info->value = 78;
        return ndk::UniqueAStatus::fromStatus(kDefaultAnswer);
    }
    ndk::UniqueAStatus getImei(int32_t param) override {
        log.add("getImei(" + std::to_string(param) + ")");
        return ndk::UniqueAStatus::fromStatus(kDefaultAnswer);
    }
    ndk::UniqueAStatus requestSimAuthentication(int32_t param1, int32_t param2,
                                                const std::vector<uint8_t>& data) override {
        log.add("requestSimAuthentication(" + std::to_string(param1) + "," +
                std::to_string(param2) + "," + zvsr_test::describe(data) + ")");
        return ndk::UniqueAStatus::fromStatus(kDefaultAnswer);
    }
};

class LoggingResponseDefault : public IZvsimradioResponseDefault {
public:
    CallLog log;
    ndk::UniqueAStatus getDcxoInfoResponse(const RadioResponseInfo& info,
                                           int32_t result) override {
        log.add("getDcxoInfoResponse(" + zvsr_test::describe(info) + "," +
                std::to_string(result) + ")");
        return ndk::UniqueAStatus::fromStatus(kDefaultAnswer);
    }
    ndk::UniqueAStatus getImsiResponse(const RadioResponseInfo& info,
                                       const std::string& result) override {
        log.add("getImsiResponse(" + zvsr_test::describe(info) + ",\"" + result + "\")");
        return ndk::UniqueAStatus::fromStatus(kDefaultAnswer);
    }
};

enum class Registered {
    kNothing,
    kStandardDefault,      // IZvsimradioDefault / IZvsimradioResponseDefault
    kLoggingDefault,       // the logging one of the proxy's own interface
    kOtherInterfaceOnly,   // a logging default of the other interface
};

// Both registries start and end each test empty.
class RegistryGuard {
public:
    RegistryGuard() { clear(); }
    ~RegistryGuard() { clear(); }

    std::shared_ptr<LoggingDefault> request = ndk::SharedRefBase::createShared<LoggingDefault>();
    std::shared_ptr<LoggingResponseDefault> response =
            ndk::SharedRefBase::createShared<LoggingResponseDefault>();

    void registerFor(Registered what, bool forRequestInterface) {
        bool own = what != Registered::kOtherInterfaceOnly;
        bool requestRegistry = own == forRequestInterface;
        switch (what) {
            case Registered::kNothing:
                return;
            case Registered::kStandardDefault:
                if (requestRegistry) {
                    ASSERT_TRUE(IZvsimradio::setDefaultImpl(
                            ndk::SharedRefBase::createShared<IZvsimradioDefault>()));
                } else {
                    ASSERT_TRUE(IZvsimradioResponse::setDefaultImpl(
                            ndk::SharedRefBase::createShared<IZvsimradioResponseDefault>()));
                }
                return;
            case Registered::kLoggingDefault:
            case Registered::kOtherInterfaceOnly:
                if (requestRegistry) {
                    ASSERT_TRUE(IZvsimradio::setDefaultImpl(request));
                } else {
                    ASSERT_TRUE(IZvsimradioResponse::setDefaultImpl(response));
                }
                return;
        }
    }
    std::vector<std::string> defaultCalls() const {
        std::vector<std::string> lines = request->log.lines();
        for (const std::string& line : response->log.lines()) {
            lines.push_back(line);
        }
        return lines;
    }

private:
    static void clear() { zvsr_test::clearDefaultImpls(); }
};

// One far-side answer and what the caller must see. `call` makes the call on a proxy whose
// out values start as known "prior" values and describes the status code and out values.
template <class I>
struct ErrorRow {
    std::string name;
    ScriptedPeer::Reply reply;
    Registered registered;
    std::function<std::pair<binder_status_t, std::string>(I&)> call;
    binder_status_t status;
    std::string out;                         // "" when the call has no out value
    std::vector<std::string> defaultCalls;   // what reached a registered logging default
};

std::pair<binder_status_t, std::string> simlockCall(IZvsimradio& proxy) {
    ZvSimlockInfo info{5, "prior"};
    ndk::UniqueAStatus status = proxy.GetSimlockDetail(&info);
    return {status.getStatus(), std::to_string(info.value) + ":" + info.text};
}

std::pair<binder_status_t, std::string> simlockValueCall(IZvsimradio& proxy) {
    ZvSimlockInfo info{5, "prior"};
    ndk::UniqueAStatus status = proxy.GetSimlockDetail(&info);
    return {status.getStatus(), std::to_string(info.value)};
}

std::pair<binder_status_t, std::string> powerCall(IZvsimradio& proxy) {
    ZvSimPowerInfo info{5};
    ndk::UniqueAStatus status = proxy.SetSimPowerState(3, &info);
    return {status.getStatus(), std::to_string(info.value)};
}

std::pair<binder_status_t, std::string> responseFunctionsCall(IZvsimradio& proxy) {
    return {proxy.setResponseFunctions(nullptr).getStatus(), ""};
}

std::pair<binder_status_t, std::string> dcxoCallback(IZvsimradioResponse& proxy) {
    return {proxy.getDcxoInfoResponse({1, 2, 3}, 7).getStatus(), ""};
}

std::pair<binder_status_t, std::string> imsiCallback(IZvsimradioResponse& proxy) {
    return {proxy.getImsiResponse({4, 5, 6}, "imsi").getStatus(), ""};
}

std::vector<ErrorRow<IZvsimradio>> requestErrorRows() {
    const Bytes record = simlockRecord(9, "ab");
    const ScriptedPeer::Reply unknown{STATUS_UNKNOWN_TRANSACTION, std::nullopt, {}};
    const ScriptedPeer::Reply dead{STATUS_DEAD_OBJECT, std::nullopt, {}};
    // A record whose text announces 10 bytes of which only 4 arrive.
    const Bytes cutText = ParcelBytes().i32(10).raw({'a', 'b', 'c', 'd'});
    return {
            {"RecordArrives", {STATUS_OK, STATUS_OK, ParcelBytes().i32(1).raw(record)},
             Registered::kNothing, simlockCall, STATUS_OK, "9:ab", {}},
            {"MarkerZero", {STATUS_OK, STATUS_OK, ParcelBytes().i32(0).raw(record)},
             Registered::kNothing, simlockCall, STATUS_UNEXPECTED_NULL, "5:prior", {}},
            {"MarkerTwo", {STATUS_OK, STATUS_OK, ParcelBytes().i32(2).raw(record)},
             Registered::kNothing, simlockCall, STATUS_OK, "9:ab", {}},
            {"MarkerMinusOne", {STATUS_OK, STATUS_OK, ParcelBytes().i32(-1).raw(record)},
             Registered::kNothing, simlockCall, STATUS_OK, "9:ab", {}},
            {"ErrorHeaderWithRecordBehind", {STATUS_OK, kError, ParcelBytes().i32(1).raw(record)},
             Registered::kNothing, simlockCall, kError, "5:prior", {}},
            {"NoHeader", {STATUS_OK, std::nullopt, {}}, Registered::kNothing, simlockCall,
             failedHeaderRead(), "5:prior", {}},
            {"NoMarker", {STATUS_OK, STATUS_OK, {}}, Registered::kNothing, simlockCall,
             failedIntRead(), "5:prior", {}},
            {"RecordCutInText",
             {STATUS_OK, STATUS_OK, ParcelBytes().i32s({1, 8 + 4 + 10, 9}).raw(cutText)},
             Registered::kNothing, simlockValueCall, failedStringRead(cutText), "9", {}},
            {"RecordRefused", {STATUS_OK, STATUS_OK, ParcelBytes().i32s({1, 3, 9})},
             Registered::kNothing, simlockCall, STATUS_BAD_VALUE, "5:prior", {}},
            {"PowerArrives", {STATUS_OK, STATUS_OK, ParcelBytes().i32s({1, 8, -9})},
             Registered::kNothing, powerCall, STATUS_OK, "-9", {}},
            {"PowerMarkerZero", {STATUS_OK, STATUS_OK, ParcelBytes().i32s({0, 8, -9})},
             Registered::kNothing, powerCall, STATUS_UNEXPECTED_NULL, "5", {}},
            {"PowerErrorHeader", {STATUS_OK, kError, ParcelBytes().i32s({1, 8, -9})},
             Registered::kNothing, powerCall, kError, "5", {}},
            {"ResponseFunctionsErrorHeader", {STATUS_OK, kError, {}}, Registered::kNothing,
             responseFunctionsCall, kError, "", {}},
            {"UnknownCodeNoDefault", unknown, Registered::kNothing, simlockCall,
             STATUS_UNKNOWN_TRANSACTION, "5:prior", {}},
            {"UnknownCodeStandardDefault", unknown, Registered::kStandardDefault, simlockCall,
             STATUS_UNKNOWN_TRANSACTION, "5:prior", {}},
            {"UnknownCodeLoggingDefault", unknown, Registered::kLoggingDefault, simlockCall,
             kDefaultAnswer, "77:default", {"GetSimlockDetail"}},
            {"UnknownCodePowerLoggingDefault", unknown, Registered::kLoggingDefault, powerCall,
             kDefaultAnswer, "78", {"SetSimPowerState(3)"}},
            {"UnknownCodeOtherRegistryOnly", unknown, Registered::kOtherInterfaceOnly,
             simlockCall, STATUS_UNKNOWN_TRANSACTION, "5:prior", {}},
            {"DeadObjectIgnoresDefault", dead, Registered::kLoggingDefault, simlockCall,
             STATUS_DEAD_OBJECT, "5:prior", {}},
            {"OtherErrorIgnoresDefault", {kError, std::nullopt, {}}, Registered::kLoggingDefault,
             powerCall, kError, "5", {}},
    };
}

std::vector<ErrorRow<IZvsimradioResponse>> callbackErrorRows() {
    const ScriptedPeer::Reply unknown{STATUS_UNKNOWN_TRANSACTION, std::nullopt, {}};
    return {
            {"OkHeader", {STATUS_OK, STATUS_OK, {}}, Registered::kNothing, dcxoCallback,
             STATUS_OK, "", {}},
            // Nothing follows the header of a callback's reply; extra bytes are not read.
            {"OkHeaderWithBytesBehind", {STATUS_OK, STATUS_OK, ParcelBytes().i32s({1, 2})},
             Registered::kNothing, dcxoCallback, STATUS_OK, "", {}},
            {"ErrorHeader", {STATUS_OK, kError, {}}, Registered::kNothing, imsiCallback, kError,
             "", {}},
            {"NoHeader", {STATUS_OK, std::nullopt, {}}, Registered::kNothing, dcxoCallback,
             failedHeaderRead(), "", {}},
            {"UnknownCodeNoDefault", unknown, Registered::kNothing, dcxoCallback,
             STATUS_UNKNOWN_TRANSACTION, "", {}},
            {"UnknownCodeStandardDefault", unknown, Registered::kStandardDefault, dcxoCallback,
             STATUS_UNKNOWN_TRANSACTION, "", {}},
            {"UnknownCodeLoggingDefault", unknown, Registered::kLoggingDefault, dcxoCallback,
             kDefaultAnswer, "", {"getDcxoInfoResponse({1,2,3},7)"}},
            {"UnknownCodeImsiLoggingDefault", unknown, Registered::kLoggingDefault, imsiCallback,
             kDefaultAnswer, "", {"getImsiResponse({4,5,6},\"imsi\")"}},
            {"UnknownCodeOtherRegistryOnly", unknown, Registered::kOtherInterfaceOnly,
             dcxoCallback, STATUS_UNKNOWN_TRANSACTION, "", {}},
            {"DeadObjectIgnoresDefault", {STATUS_DEAD_OBJECT, std::nullopt, {}},
             Registered::kLoggingDefault, dcxoCallback, STATUS_DEAD_OBJECT, "", {}},
    };
}

template <class I, class Proxy>
void checkErrorRow(const ErrorRow<I>& row, Transport transport) {
    constexpr bool kRequestInterface = std::is_same<I, IZvsimradio>::value;
    RegistryGuard registries;
    registries.registerFor(row.registered, kRequestInterface);
    ScriptedPeer peer(I::descriptor);
    peer.replyWith(row.reply);
    std::shared_ptr<Proxy> proxy = zvsr_test::proxyOver<I, Proxy>(transport, peer.binder());
    ASSERT_NE(proxy, nullptr);

    std::pair<binder_status_t, std::string> seen = row.call(*proxy);
    EXPECT_EQ(seen.first, row.status);
    EXPECT_EQ(seen.second, row.out);
    EXPECT_EQ(registries.defaultCalls(), row.defaultCalls);
    EXPECT_EQ(peer.count(), 1u);
}

class RequestProxyErrors
    : public testing::TestWithParam<std::tuple<Transport, ErrorRow<IZvsimradio>>> {};

TEST_P(RequestProxyErrors, StatusAndOutValues) {
    checkErrorRow<IZvsimradio, BpZvsimradio>(std::get<1>(GetParam()), std::get<0>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
        Rows, RequestProxyErrors,
        zvsr_test::overBothTransports(requestErrorRows()), zvsr_test::RowOnTransportName());

class CallbackProxyErrors
    : public testing::TestWithParam<std::tuple<Transport, ErrorRow<IZvsimradioResponse>>> {};

TEST_P(CallbackProxyErrors, Status) {
    checkErrorRow<IZvsimradioResponse, BpZvsimradioResponse>(std::get<1>(GetParam()),
                                                             std::get<0>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
        Rows, CallbackProxyErrors,
        zvsr_test::overBothTransports(callbackErrorRows()), zvsr_test::RowOnTransportName());

// A oneway call is answered by the default implementation when the far side refuses the
// code; only a local binder reports the refusal, since across a session nothing comes back.
TEST(ProxyFallback, OnewayCallOnLocalBinderFallsBackWithItsArguments) {
    RegistryGuard registries;
    ASSERT_TRUE(IZvsimradio::setDefaultImpl(registries.request));
    ScriptedPeer peer(IZvsimradio::descriptor);
    peer.replyWith({STATUS_UNKNOWN_TRANSACTION, std::nullopt, {}});
    auto proxy = ndk::SharedRefBase::createShared<BpZvsimradio>(peer.binder());

    EXPECT_EQ(proxy->getImei(41).getStatus(), kDefaultAnswer);
    EXPECT_EQ(proxy->requestSimAuthentication(1, 2, {0xaa}).getStatus(), kDefaultAnswer);
    EXPECT_EQ(registries.defaultCalls(),
              (std::vector<std::string>{"getImei(41)", "requestSimAuthentication(1,2,[aa])"}));
}

// Across a session a oneway call is OK once sent, whatever the far side answers.
TEST(ProxyOneway, ResultIgnoresTheFarSideAnswer) {
    RegistryGuard registries;
    ASSERT_TRUE(IZvsimradio::setDefaultImpl(registries.request));
    ScriptedPeer peer(IZvsimradio::descriptor);
    peer.replyWith({STATUS_UNKNOWN_TRANSACTION, kError, {}});
    auto proxy = zvsr_test::proxyOver<IZvsimradio, BpZvsimradio>(Transport::kSocketpair,
                                                                 peer.binder());
    ASSERT_NE(proxy, nullptr);

    EXPECT_TRUE(proxy->getImei(1).isOk());
    ASSERT_TRUE(peer.waitFor(1));
    EXPECT_TRUE(registries.defaultCalls().empty());
}

// A proxy whose binder is gone cannot even prepare a request: every kind of operation
// reports the preparation's code and leaves its out values alone.
TEST(ProxyPrepare, FailureReachesEveryOperation) {
    ndk::UniqueAParcel unused;
    const binder_status_t prepareFailure = AIBinder_prepareTransaction(nullptr, unused.getR());
    ASSERT_NE(prepareFailure, STATUS_OK);

    auto proxy = ndk::SharedRefBase::createShared<BpZvsimradio>(ndk::SpAIBinder());
    ZvSimlockInfo simlock{5, "prior"};
    EXPECT_EQ(proxy->GetSimlockDetail(&simlock).getStatus(), prepareFailure);
    EXPECT_EQ(simlock, (ZvSimlockInfo{5, "prior"}));
    EXPECT_EQ(proxy->getImei(1).getStatus(), prepareFailure);
    int32_t version = 5;
    EXPECT_EQ(proxy->getInterfaceVersion(&version).getStatus(), prepareFailure);
    EXPECT_EQ(version, 5);
    std::string hash = "prior";
    EXPECT_EQ(proxy->getInterfaceHash(&hash).getStatus(), prepareFailure);
    EXPECT_EQ(hash, "prior");

    auto callbackProxy = ndk::SharedRefBase::createShared<BpZvsimradioResponse>(ndk::SpAIBinder());
    EXPECT_EQ(callbackProxy->getImeiResponse({}, "x").getStatus(), prepareFailure);
}

// Meta-transaction answers that cannot be read leave the caches unlearned: the next call asks
// again and learns the good answer.
TEST(ProxyMetaFailures, UnreadableAnswersAreNotCached) {
    struct Case {
        const char* name;
        ScriptedPeer::Reply bad;
    };
    const Case cases[] = {
            {"NoValue", {STATUS_OK, STATUS_OK, {}}},
            {"ErrorHeader", {STATUS_OK, kError, ParcelBytes().i32(1).str("h")}},
            {"NoHeader", {STATUS_OK, std::nullopt, {}}},
            {"NullString", {STATUS_OK, STATUS_OK, ParcelBytes().nullStr()}},
    };
    for (auto [transport, c] : zvsr_test::everyTransportWith(cases)) {
        SCOPED_TRACE(std::string(c.name) + " " + zvsr_test::transportName(transport));
        ScriptedPeer peer(IZvsimradio::descriptor);
        auto proxy = zvsr_test::proxyOver<IZvsimradio, BpZvsimradio>(transport, peer.binder());
        ASSERT_NE(proxy, nullptr);
        peer.replyWith(c.bad);
        int32_t version = 0;
        std::string hash;
        EXPECT_FALSE(proxy->getInterfaceHash(&hash).isOk());
        if (std::string(c.name) != "NullString") {
            EXPECT_FALSE(proxy->getInterfaceVersion(&version).isOk());
        }
        peer.replyWith({STATUS_OK, STATUS_OK, ParcelBytes().str("learned")});
        EXPECT_TRUE(proxy->getInterfaceHash(&hash).isOk());
        EXPECT_EQ(hash, "learned");
        peer.replyWith({STATUS_OK, STATUS_OK, ParcelBytes().i32(3)});
        EXPECT_TRUE(proxy->getInterfaceVersion(&version).isOk());
        EXPECT_EQ(version, 3);
    }
}

TEST(ProxyMetaFailures, FailedHashReadReportsTheReadCode) {
    ScriptedPeer peer(IZvsimradioResponse::descriptor);
    peer.replyWith({STATUS_OK, STATUS_OK, ParcelBytes().nullStr()});
    auto proxy = zvsr_test::proxyOver<IZvsimradioResponse, BpZvsimradioResponse>(
            Transport::kSocketpair, peer.binder());
    ASSERT_NE(proxy, nullptr);
    std::string hash;
    EXPECT_EQ(proxy->getInterfaceHash(&hash).getStatus(),
              failedStringRead(ParcelBytes().nullStr()));
}

}  // namespace
