// The client's operations table against the library it describes, across a socketpair
// session: a raw transaction with the table's code, kind and parameter types reaches the
// operation of the table's name with the arguments written, the table's invocation calls that
// same operation through the proxy, and each callback's code reaches the callback of its name.
// A wrong code, kind, parameter order or type in the table fails here.
#include "client/operations.h"

#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradio.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>
#include <ndk/binder_parcel_utils.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "client/response_collector.h"
#include "common/text.h"

namespace zvsr::client {
namespace {

using namespace aidl::vendor::zorva::hardware::zvsimradio;
using nlohmann::json;
using ndk::UniqueAStatus;

constexpr std::chrono::seconds kWait{5};

// Remembers the last operation called on it and its arguments, in the table's JSON form.
class RecordingService : public BnZvsimradio {
public:
    UniqueAStatus GetSimlockDetail(ZvSimlockInfo* info) override {
        info->value = 7;
        info->text = "seven";
        return record("GetSimlockDetail", json::object());
    }
    UniqueAStatus SetSimPowerState(int32_t state, ZvSimPowerInfo* info) override {
        info->value = state + 1;
        return record("SetSimPowerState", {{"state", state}});
    }
    UniqueAStatus setResponseFunctions(const std::shared_ptr<IZvsimradioResponse>& r) override {
        return record("setResponseFunctions", {{"response", r ? json("self") : json(nullptr)}});
    }
    UniqueAStatus responseAcknowledgement() override { return record("responseAcknowledgement", json::object()); }
    UniqueAStatus requestSimAuthentication(int32_t p1, int32_t p2, const std::vector<uint8_t>& data) override {
        return record("requestSimAuthentication", {{"param1", p1}, {"param2", p2}, {"data", toHex(data)}});
    }
    UniqueAStatus getImsi(int32_t p) override { return record("getImsi", {{"param", p}}); }
    UniqueAStatus getDcxoInfo(int32_t p) override { return record("getDcxoInfo", {{"param", p}}); }
    UniqueAStatus getImei(int32_t p) override { return record("getImei", {{"param", p}}); }

    // The next call's name and arguments, once it has come.
    bool next(std::string* name, json* args) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!called_.wait_for(lock, kWait, [&] { return !name_.empty(); })) return false;
        *name = name_;
        *args = args_;
        name_.clear();
        return true;
    }

private:
    UniqueAStatus record(const char* name, json args) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            name_ = name;
            args_ = std::move(args);
        }
        called_.notify_all();
        return UniqueAStatus::ok();
    }
    std::mutex mutex_;
    std::condition_variable called_;
    std::string name_;
    json args_;
};

// A value of each type the table uses, away from any default.
json sampleValue(const Parameter& p, int32_t n) {
    switch (p.type) {
        case ValueType::kInt32: return n;
        case ValueType::kBytes: return "00ff10";
        case ValueType::kString: return "text";
        case ValueType::kCallback: return "self";
        default: ADD_FAILURE() << p.name << ": no sample for " << typeName(p.type);
    }
    return nullptr;
}

json sampleArguments(const Operation& op) {
    json args = json::object();
    int32_t n = -1000;
    for (const Parameter& p : op.in) args[p.name] = sampleValue(p, n--);
    return args;
}

// Writes one argument as the table's type says it travels.
binder_status_t writeArgument(AParcel* parcel, const Parameter& p, const json& value, AIBinder* self) {
    switch (p.type) {
        case ValueType::kInt32: return AParcel_writeInt32(parcel, value.get<int32_t>());
        case ValueType::kBytes: {
            const std::vector<uint8_t> bytes = fromHex(value.get<std::string>()).value();
            return AParcel_writeByteArray(parcel, reinterpret_cast<const int8_t*>(bytes.data()),
                                          static_cast<int32_t>(bytes.size()));
        }
        case ValueType::kString: {
            const std::string text = value.get<std::string>();
            return AParcel_writeString(parcel, text.data(), static_cast<int32_t>(text.size()));
        }
        case ValueType::kCallback: return AParcel_writeStrongBinder(parcel, value.is_null() ? nullptr : self);
        case ValueType::kResponseInfo: {
            RadioResponseInfo info;
            info.value1 = value.at("value1").get<int32_t>();
            info.value2 = value.at("value2").get<int32_t>();
            info.value3 = value.at("value3").get<int32_t>();
            binder_status_t status = AParcel_writeInt32(parcel, 1);  // the non-null marker
            return status == STATUS_OK ? info.writeToParcel(parcel) : status;
        }
        default: return STATUS_BAD_VALUE;
    }
}

// One transaction with the table's code and kind; for a two-way call, the reply's status.
binder_status_t transact(AIBinder* binder, const Operation& op, const json& args, AIBinder* self,
                         ndk::UniqueAParcel* reply) {
    ndk::UniqueAParcel request;
    binder_status_t status = AIBinder_prepareTransaction(binder, request.getR());
    for (const Parameter& p : op.in) {
        if (status == STATUS_OK) status = writeArgument(request.get(), p, args.at(p.name), self);
    }
    if (status != STATUS_OK) return status;
    const binder_flags_t flags = FLAG_PRIVATE_VENDOR | (op.kind == CallKind::kOneway ? FLAG_ONEWAY : 0);
    status = AIBinder_transact(binder, op.code, request.getR(), reply->getR(), flags);
    if (status != STATUS_OK || op.kind == CallKind::kOneway) return status;
    ndk::UniqueAStatus header;
    status = AParcel_readStatusHeader(reply->get(), header.getR());
    return status == STATUS_OK ? AStatus_getStatus(header.get()) : status;
}

struct Session {
    std::shared_ptr<RecordingService> service = ndk::SharedRefBase::createShared<RecordingService>();
    std::shared_ptr<ResponseCollector> collector = ndk::SharedRefBase::createShared<ResponseCollector>();
    ndk::SpAIBinder remote;
    ndk::SpAIBinder remoteCallback;
    Session() {
        AIBinder* r = nullptr;
        EXPECT_EQ(ABinderHost_socketpair(service->asBinder().get(), &r), STATUS_OK);
        remote = ndk::SpAIBinder(r);
        AIBinder* c = nullptr;
        EXPECT_EQ(ABinderHost_socketpair(collector->asBinder().get(), &c), STATUS_OK);
        remoteCallback = ndk::SpAIBinder(c);
        // A transaction carries its interface's token, which the binder learns with its class.
        EXPECT_TRUE(IZvsimradio::fromBinder(remote));
        EXPECT_TRUE(IZvsimradioResponse::fromBinder(remoteCallback));
    }
};

TEST(Operations, EveryRequestReachesItsOperationByCodeAndByInvocation) {
    Session s;
    ASSERT_NE(s.remote.get(), nullptr);
    std::shared_ptr<IZvsimradio> proxy = IZvsimradio::fromBinder(s.remote);
    ASSERT_TRUE(proxy && proxy->isRemote());
    std::set<std::string> seen;
    for (const Operation& op : operations()) {
        if (op.interface != InterfaceId::kRequest || op.meta) continue;
        seen.insert(op.name);
        const json args = sampleArguments(op);

        ndk::UniqueAParcel reply;
        EXPECT_EQ(transact(s.remote.get(), op, args, s.collector->asBinder().get(), &reply), STATUS_OK) << op.name;
        std::string name;
        json received;
        ASSERT_TRUE(s.service->next(&name, &received)) << op.name << ": code " << op.code << " reached nothing";
        EXPECT_EQ(name, op.name) << "code " << op.code;
        EXPECT_EQ(received, args) << op.name;

        json results = json::object();
        EXPECT_TRUE(op.invoke(*proxy, CallContext{s.collector}, args, &results).isOk()) << op.name;
        ASSERT_TRUE(s.service->next(&name, &received)) << op.name;
        EXPECT_EQ(name, op.name);
        EXPECT_EQ(received, args) << op.name;
        for (const Parameter& p : op.out) EXPECT_TRUE(results.contains(p.name)) << op.name << " " << p.name;
    }
    EXPECT_EQ(seen.size(), 8u);
    json results;
    ASSERT_TRUE(findRequest("simlock")->invoke(*proxy, {}, json::object(), &results).isOk());
    EXPECT_EQ(results, json::parse(R"({"info":{"value":7,"text":"seven"}})"));
    ASSERT_TRUE(findRequest("power")->invoke(*proxy, {}, {{"state", 4}}, &results).isOk());
    EXPECT_EQ(results["info"]["value"], 5);
}

TEST(Operations, MetaTransactionsAnswerVersionAndHashOnBothInterfaces) {
    Session s;
    for (const Operation& op : operations()) {
        if (!op.meta) continue;
        AIBinder* binder = op.interface == InterfaceId::kRequest ? s.remote.get() : s.remoteCallback.get();
        ndk::UniqueAParcel reply;
        ASSERT_EQ(transact(binder, op, json::object(), nullptr, &reply), STATUS_OK) << op.name;
        ASSERT_EQ(op.out.size(), 1u);
        const InterfaceInfo& info = interfaceInfo(op.interface);
        if (op.out[0].type == ValueType::kInt32) {
            int32_t version = 0;
            ASSERT_EQ(AParcel_readInt32(reply.get(), &version), STATUS_OK);
            EXPECT_EQ(version, info.version) << info.name;
            EXPECT_EQ(version, 1);
        } else {
            std::string hash;
            ASSERT_EQ(AParcel_readString(reply.get(), &hash, ndk::AParcel_stdStringAllocator), STATUS_OK);
            EXPECT_EQ(hash, info.hash) << info.name;
        }
    }
}

TEST(Operations, EveryCallbackCodeReachesItsCallback) {
    Session s;
    for (const Operation& op : operations()) {
        if (op.interface != InterfaceId::kResponse || op.meta) continue;
        ASSERT_NE(requestOf(op), nullptr) << op.name << " answers nothing";
        EXPECT_EQ(answerOf(*requestOf(op)), &op);
        json args = {{"info", {{"value1", 3}, {"value2", -4}, {"value3", 2}}}};
        const Parameter& payload = op.in.at(1);
        args[payload.name] = sampleValue(payload, 77);
        s.collector->take();
        ndk::UniqueAParcel reply;
        ASSERT_EQ(transact(s.remoteCallback.get(), op, args, nullptr, &reply), STATUS_OK) << op.name;
        ASSERT_TRUE(s.collector->waitFor(1, kWait)) << op.name;
        const ReceivedCallback got = s.collector->at(0);
        EXPECT_EQ(got.op, &op) << "code " << op.code;
        EXPECT_EQ(got.info.value1, 3);
        EXPECT_EQ(got.info.value2, -4);
        EXPECT_EQ(got.info.value3, 2);
        EXPECT_EQ(got.result, args[payload.name]) << op.name;
    }
}

TEST(Operations, LookupsByNameCommandAndCode) {
    EXPECT_STREQ(findRequest("getImei")->name, "getImei");
    EXPECT_STREQ(findRequest("imei")->name, "getImei");
    EXPECT_STREQ(findRequest("8")->name, "getImei");
    EXPECT_STREQ(findRequest("0x8")->name, "getImei");
    EXPECT_STREQ(findRequest("16777215")->name, "getInterfaceVersion");
    EXPECT_EQ(findRequest("getImeiResponse"), nullptr);
    EXPECT_EQ(findRequest("9"), nullptr);
    EXPECT_EQ(findRequest("0"), nullptr);
    EXPECT_EQ(findCallback("getImei"), nullptr);
    EXPECT_EQ(findRequest("getImsi")->interface, InterfaceId::kRequest);
    EXPECT_EQ(findRequest("getInterfaceHash")->interface, InterfaceId::kRequest);
}

}  // namespace
}  // namespace zvsr::client
