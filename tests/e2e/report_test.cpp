// What the client prints: the text lines, and JSON that stays valid whatever bytes the service
// sends.
#include "client/report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>

#include "common/response_info.h"

namespace zvsr::client {
namespace {

using aidl::vendor::zorva::hardware::zvsimradio::ZvSimlockInfo;

struct Printed {
    std::ostringstream out;
    std::ostringstream err;
};

TEST(Report, AnswersInTextAndJson) {
    const ReceivedCallback imsi{CallbackKind::kImsi, makeResponseInfo(3, 1, kErrorNone), {}, "001010000000002", 0};
    const ReceivedCallback auth{CallbackKind::kAuthentication, makeResponseInfo(4, 0, kErrorNone), {0xfb, 0xe8}, {}, 0};
    const ReceivedCallback dcxo{CallbackKind::kDcxo, makeResponseInfo(5, 9, kErrorNone), {}, {}, -7};
    const ReceivedCallback missing{CallbackKind::kImei, makeResponseInfo(6, 7, kErrorNoSuchSlot), {}, {}, 0};

    Printed text;
    Report r(false, text.out, text.err);
    for (const auto* c : {&imsi, &auth, &dcxo, &missing}) r.answer(*c);
    EXPECT_EQ(text.out.str(),
              "imsi: serial=3 slot=1 error=none result=\"001010000000002\"\n"
              "auth: serial=4 slot=0 error=none result=fbe8\n"
              "dcxo: serial=5 slot=9 error=none result=-7\n"
              "imei: serial=6 slot=7 error=no-such-slot result=\"\"\n");

    Printed json;
    Report j(true, json.out, json.err);
    for (const auto* c : {&imsi, &auth, &dcxo}) j.answer(*c);
    std::istringstream lines(json.out.str());
    std::string line;
    std::vector<nlohmann::json> objects;
    while (std::getline(lines, line)) objects.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[0], nlohmann::json::parse(R"({"command":"imsi","ok":true,"serial":3,"slot":1,
              "error":0,"error_name":"none","result":"001010000000002"})"));
    EXPECT_EQ(objects[1]["result"], "fbe8");
    EXPECT_EQ(objects[2]["result"], -7);
}

// Text from the service that is not UTF-8 must not throw out of the JSON encoder, and control
// bytes must not reach a terminal in text mode.
TEST(Report, HostileTextFromTheServiceIsContained) {
    ZvSimlockInfo info;
    info.value = 1;
    info.text = std::string("\xff\xfe locked\x1b[31m", 14);

    Printed json;
    Report j(true, json.out, json.err);
    ASSERT_NO_THROW(j.simlock(info));
    const nlohmann::json parsed = nlohmann::json::parse(json.out.str());
    EXPECT_EQ(parsed["value"], 1);
    EXPECT_EQ(parsed["text"], "\xef\xbf\xbd\xef\xbf\xbd locked\x1b[31m");

    Printed text;
    Report t(false, text.out, text.err);
    t.simlock(info);
    t.dump({"line\x1b]0;title\x07"});
    EXPECT_EQ(text.out.str(),
              "simlock: value=1 text=\"\\xff\\xfe locked\\x1b[31m\"\n"
              "dump:\n  line\\x1b]0;title\\x07\n");
}

TEST(Report, FailuresGoToStderrAndAsJsonToStdout) {
    Printed text;
    Report t(false, text.out, text.err);
    t.callFailed("imsi", -32);
    t.timedOut("imei", 250, 1, 3);
    t.cannotConnect("/x/y.sock", "No such file or directory");
    EXPECT_EQ(text.out.str(), "");
    EXPECT_EQ(text.err.str(),
              "zvsimradio-client: imsi failed: status -32 (STATUS_DEAD_OBJECT)\n"
              "zvsimradio-client: imei: no answer within 250 ms (1 of 3 answers)\n"
              "zvsimradio-client: cannot connect to /x/y.sock: No such file or directory\n");

    Printed json;
    Report j(true, json.out, json.err);
    j.callFailed("imsi", -32);
    j.timedOut("imei", 250, 1, 3);
    std::istringstream lines(json.out.str());
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(nlohmann::json::parse(line),
              nlohmann::json::parse(R"({"command":"imsi","ok":false,"status":-32,"status_name":"STATUS_DEAD_OBJECT"})"));
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(nlohmann::json::parse(line)["timeout_ms"], 250);
    EXPECT_FALSE(json.err.str().empty());
}

}  // namespace
}  // namespace zvsr::client
