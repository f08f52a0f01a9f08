// The judge of conform and fuzz: which replies are well formed for an operation of the table,
// which count as a refusal, and the replayable record of a request.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "client/operations.h"
#include "client/wire_check.h"

namespace zvsr::client {
namespace {

using nlohmann::json;

RawReply replyOf(const std::function<void(AParcel*)>& write, binder_status_t status = STATUS_OK) {
    RawReply r;
    r.status = status;
    r.parcel = ndk::UniqueAParcel(AParcel_create());
    write(r.parcel.get());
    AParcel_setDataPosition(r.parcel.get(), 0);
    return r;
}

void header(AParcel* p, binder_status_t status) {
    ndk::UniqueAStatus s = ndk::UniqueAStatus::fromStatus(status);
    AParcel_writeStatusHeader(p, s.get());
}

void text(AParcel* p, const std::string& s) { AParcel_writeString(p, s.data(), static_cast<int32_t>(s.size())); }

struct ReplyCase {
    const char* name;
    const char* operation;
    std::function<void(AParcel*)> write;
    // Empty: well formed.
    std::string problem;
};

TEST(WireCheck, RepliesAreJudgedByTheLayoutOfTheirOperation) {
    // The simlock record with "ab": prefix, value, then the string's 8 bytes on this runtime.
    const int32_t simlockBytes = 8 + 8;
    const ReplyCase cases[] = {
            {"simlock", "GetSimlockDetail",
             [&](AParcel* p) {
                 header(p, STATUS_OK);
                 AParcel_writeInt32(p, 1);
                 AParcel_writeInt32(p, simlockBytes);
                 AParcel_writeInt32(p, 3);
                 text(p, "ab");
             },
             ""},
            {"error header alone", "GetSimlockDetail", [](AParcel* p) { header(p, STATUS_BAD_VALUE); }, ""},
            {"error header with more", "GetSimlockDetail",
             [](AParcel* p) {
                 header(p, STATUS_BAD_VALUE);
                 AParcel_writeInt32(p, 1);
             },
             "4 bytes after an error status header"},
            {"marker 0", "SetSimPowerState",
             [](AParcel* p) {
                 header(p, STATUS_OK);
                 AParcel_writeInt32(p, 0);
             },
             "ZvSimPowerInfo info has the non-null marker 0 (no record), not 1"},
            {"marker 2", "SetSimPowerState",
             [](AParcel* p) {
                 header(p, STATUS_OK);
                 AParcel_writeInt32(p, 2);
                 AParcel_writeInt32(p, 8);
                 AParcel_writeInt32(p, 5);
             },
             "ZvSimPowerInfo info has the non-null marker 2, not 1"},
            {"prefix past the fields", "SetSimPowerState",
             [](AParcel* p) {
                 header(p, STATUS_OK);
                 AParcel_writeInt32(p, 1);
                 AParcel_writeInt32(p, 12);
                 AParcel_writeInt32(p, 5);
                 AParcel_writeInt32(p, 0);
             },
             "ZvSimPowerInfo's size prefix is 12, but its fields take 8 bytes"},
            {"record cut short", "SetSimPowerState",
             [](AParcel* p) {
                 header(p, STATUS_OK);
                 AParcel_writeInt32(p, 1);
                 AParcel_writeInt32(p, 8);
             },
             "int32 ZvSimPowerInfo.value cannot be read: -61 (STATUS_NOT_ENOUGH_DATA)"},
            {"bytes after the results", "getInterfaceVersion",
             [](AParcel* p) {
                 header(p, STATUS_OK);
                 AParcel_writeInt32(p, 1);
                 AParcel_writeInt32(p, 0);
             },
             "4 bytes after the results"},
            {"hash", "getInterfaceHash",
             [](AParcel* p) {
                 header(p, STATUS_OK);
                 text(p, "7662ca28265134f85083234568fae1dd11fbc36c");
             },
             ""},
            {"no header", "setResponseFunctions", [](AParcel*) {},
             "the status header cannot be read: -61 (STATUS_NOT_ENOUGH_DATA)"},
            {"header and a word", "setResponseFunctions",
             [](AParcel* p) {
                 header(p, STATUS_OK);
                 AParcel_writeInt32(p, 9);
             },
             "4 bytes after the status header"},
    };
    for (const ReplyCase& c : cases) {
        const Operation* op = findRequest(c.operation);
        ASSERT_NE(op, nullptr) << c.operation;
        binder_status_t status = STATUS_OK;
        json results;
        EXPECT_EQ(replyProblem(*op, replyOf(c.write), &status, &results), c.problem) << c.name;
    }
    // A failed call is a problem whatever its reply holds.
    binder_status_t status = STATUS_OK;
    json results;
    EXPECT_EQ(replyProblem(*findRequest("GetSimlockDetail"), replyOf([](AParcel*) {}, STATUS_TIMED_OUT), &status,
                           &results),
              "the call failed: -110 (STATUS_TIMED_OUT)");
}

TEST(WireCheck, ARefusalIsAFailedCallOrAnErrorHeaderAlone) {
    EXPECT_TRUE(refused(replyOf([](AParcel*) {}, STATUS_NOT_ENOUGH_DATA)));
    EXPECT_TRUE(refused(replyOf([](AParcel* p) { header(p, STATUS_BAD_VALUE); })));
    EXPECT_FALSE(refused(replyOf([](AParcel* p) { header(p, STATUS_OK); })));
    EXPECT_FALSE(refused(replyOf([](AParcel* p) {
        header(p, STATUS_BAD_VALUE);
        AParcel_writeInt32(p, 1);
    })));
    EXPECT_FALSE(refused(replyOf([](AParcel*) {})));
}

TEST(WireCheck, ARequestOfTheTableAndItsRecordRoundTrip) {
    const Operation* auth = findRequest("requestSimAuthentication");
    ASSERT_NE(auth, nullptr);
    const RawRequest r = requestOf(*auth, json{{"param1", 1}, {"param2", -1}, {"data", "a1b2c3"}});
    const json record = recordOf(r);
    // param1, param2, the count 3 and the bytes padded to 4.
    EXPECT_EQ(record, json::parse(R"({"code":5,"flags":268435457,"data":"01000000ffffffff03000000a1b2c300"})"));
    RawRequest back;
    std::string error;
    ASSERT_TRUE(requestFromRecord(record, &back, &error)) << error;
    EXPECT_EQ(recordOf(back), record);

    const RawRequest set = requestOf(*findRequest("setResponseFunctions"), json{{"response", "self"}});
    EXPECT_EQ(recordOf(set), json::parse(R"({"code":3,"flags":268435456,"data":"","binder":"self"})"));
    RawRequest tokenless;
    ASSERT_TRUE(requestFromRecord(json::parse(R"({"code":1,"flags":268435456,"data":"","token":false})"), &tokenless,
                                  &error));
    EXPECT_FALSE(tokenless.token);

    for (const char* bad : {R"({"code":1,"flags":0})", R"({"code":-1,"flags":0,"data":""})",
                            R"({"code":1,"flags":0,"data":"abc"})", R"({"code":1,"flags":0,"data":"","binder":"x"})",
                            R"([1,2])"}) {
        EXPECT_FALSE(requestFromRecord(json::parse(bad), &back, &error)) << bad;
    }
}

}  // namespace
}  // namespace zvsr::client
