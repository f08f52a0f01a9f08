// What the client prints: the text lines and JSON objects made from the operations table, JSON
// that stays valid whatever bytes the service sends, the dump as a tree and the summary.
#include "client/report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>

#include "client/latency.h"
#include "common/response_info.h"

namespace zvsr::client {
namespace {

using nlohmann::json;

struct Printed {
    std::ostringstream out;
    std::ostringstream err;
};

std::vector<json> objects(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    std::vector<json> out;
    while (std::getline(lines, line)) out.push_back(json::parse(line));
    return out;
}

ReceivedCallback received(const char* callback, int32_t serial, int32_t slot, int32_t error, json result) {
    return {findCallback(callback), makeResponseInfo(serial, slot, error), std::move(result), {}};
}

const Operation& request(const char* name) { return *findRequest(name); }

TEST(Report, AnswersInTextAndJson) {
    const ReceivedCallback imsi = received("getImsiResponse", 3, 1, kErrorNone, "001010000000002");
    const ReceivedCallback auth = received("requestSimAuthenticationResponse", 4, 0, kErrorNone, "fbe8");
    const ReceivedCallback dcxo = received("getDcxoInfoResponse", 5, 9, kErrorNone, -7);
    const ReceivedCallback missing = received("getImeiResponse", 6, 7, kErrorNoSuchSlot, "");

    Printed text;
    Report r(false, text.out, text.err);
    r.answer("imsi", "imsi", request("getImsi"), imsi);
    r.answer("auth", "auth", request("auth"), auth);
    r.answer("dcxo", "dcxo", request("dcxo"), dcxo);
    r.answer("getImei", "getImeiResponse", request("getImei"), missing);
    EXPECT_EQ(text.out.str(),
              "imsi: serial=3 slot=1 error=none result=\"001010000000002\"\n"
              "auth: serial=4 slot=0 error=none result=fbe8\n"
              "dcxo: serial=5 slot=9 error=none result=-7\n"
              "getImeiResponse: serial=6 slot=7 error=no-such-slot result=\"\"\n");

    Printed js;
    Report j(true, js.out, js.err);
    j.answer("imsi", "imsi", request("getImsi"), imsi);
    j.answer("dcxo", "dcxo", request("dcxo"), dcxo);
    j.answer("getImei", "getImeiResponse", request("imei"), missing);
    const std::vector<json> o = objects(js.out.str());
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0], json::parse(R"({"command":"imsi","operation":"getImsi","callback":"getImsiResponse","ok":true,
              "serial":3,"slot":1,"error":0,"error_name":"none","result":"001010000000002"})"));
    EXPECT_EQ(o[1]["result"], -7);
    // A service-level error is a failure a script sees without reading "error".
    EXPECT_EQ(o[2]["ok"], false);
    EXPECT_EQ(o[2]["error_name"], "no-such-slot");
    EXPECT_EQ(o[2]["command"], "getImei");
    EXPECT_EQ(js.err.str(), "");
}

TEST(Report, CallResultsFollowTheTable) {
    struct Case {
        const char* label;
        const char* operation;
        json args;
        json results;
        const char* text;
        json object;
    };
    const Case cases[] = {
            {"simlock", "GetSimlockDetail", json::object(), {{"info", {{"value", 3}, {"text", "net \"locked\""}}}},
             "simlock: value=3 text=\"net \\\"locked\\\"\"",
             {{"value", 3}, {"text", "net \"locked\""}}},
            {"power", "SetSimPowerState", {{"state", -2}}, {{"info", {{"value", 1}}}}, "power: state=-2 value=1",
             {{"state", -2}, {"value", 1}}},
            {"version", "getInterfaceVersion", json::object(), {{"version", 1}}, "version: 1", {{"version", 1}}},
            {"getInterfaceHash", "getInterfaceHash", json::object(), {{"hash", "ab\x1b"}}, "getInterfaceHash: ab\\x1b",
             {{"hash", "ab\x1b"}}},
            {"ack", "responseAcknowledgement", json::object(), json::object(), "ack: sent", {{"sent", true}}},
            {"setResponseFunctions", "setResponseFunctions", {{"response", nullptr}}, json::object(),
             "setResponseFunctions: response=null", {{"response", nullptr}}},
    };
    for (const Case& c : cases) {
        Printed text;
        Report(false, text.out, text.err).result(c.label, request(c.operation), c.args, c.results);
        EXPECT_EQ(text.out.str(), std::string(c.text) + "\n");
        Printed js;
        Report(true, js.out, js.err).result(c.label, request(c.operation), c.args, c.results);
        json expected = {{"command", c.label}, {"operation", c.operation}, {"ok", true}};
        expected.update(c.object);
        EXPECT_EQ(json::parse(js.out.str()), expected) << c.operation;
    }
}

// Text from the service that is not UTF-8 must not throw out of the JSON encoder, and control
// bytes must not reach a terminal in text mode.
TEST(Report, HostileTextFromTheServiceIsContained) {
    const json results = {{"info", {{"value", 1}, {"text", std::string("\xff\xfe locked\x1b[31m", 14)}}}};
    Printed js;
    Report j(true, js.out, js.err);
    ASSERT_NO_THROW(j.result("simlock", request("simlock"), json::object(), results));
    ASSERT_NO_THROW(j.dump({"bad \xff"}));
    const std::vector<json> o = objects(js.out.str());
    EXPECT_EQ(o[0]["text"], "\xef\xbf\xbd\xef\xbf\xbd locked\x1b[31m");

    Printed text;
    Report t(false, text.out, text.err);
    t.result("simlock", request("simlock"), json::object(), results);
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

    Printed js;
    Report j(true, js.out, js.err);
    j.callFailed("imsi", -32);
    j.timedOut("imei", 250, 1, 3);
    j.unexpected("imsi", "imsi", request("imsi"), received("getImeiResponse", 1, 0, 0, "x"), "a getImeiResponse answer");
    const std::vector<json> o = objects(js.out.str());
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0], json::parse(R"({"command":"imsi","ok":false,"status":-32,"status_name":"STATUS_DEAD_OBJECT"})"));
    EXPECT_EQ(o[1]["timeout_ms"], 250);
    EXPECT_EQ(o[2]["ok"], false);
    EXPECT_EQ(o[2]["unexpected"], "a getImeiResponse answer");
    EXPECT_FALSE(js.err.str().empty());
}

TEST(Report, ClosedOutputIsNoticed) {
    Printed p;
    Report r(false, p.out, p.err);
    EXPECT_FALSE(r.closed());
    p.out.setstate(std::ios::badbit);
    EXPECT_TRUE(r.closed());
}

TEST(Report, DumpBecomesATree) {
    const std::vector<std::string> lines = {
            "zvsimradio-service, interface version 1",
            "settings:",
            "  simlock: value=3 text=\"network \\\"locked\\\"\"",
            "  power report: requested",
            "  dcxo: -12345",
            "  slot 2: imei=490154203237518 imsi=001010000000001",
            "clients: 2",
            "  client uid=0 pid=12 callback=remote",
            "  client uid=1000 pid=13 callback=local",
            "counters:",
            "  answers failed: 0 (last error: none)",
            "  answers delivered: 4",
    };
    const json tree = dumpTree(lines);
    EXPECT_EQ(tree, json::parse(R"js({
        "text": ["zvsimradio-service, interface version 1"],
        "settings": {
            "simlock": {"value": "3", "text": "network \"locked\""},
            "power_report": "requested",
            "dcxo": "-12345",
            "slot_2": {"imei": "490154203237518", "imsi": "001010000000001"}},
        "clients": "2",
        "client": [{"uid": "0", "pid": "12", "callback": "remote"}, {"uid": "1000", "pid": "13", "callback": "local"}],
        "counters": {"answers_failed": "0 (last error: none)", "answers_delivered": "4"}})js"))
            << tree.dump(2);
    EXPECT_EQ(dumpTree({}), json::object());
}

TEST(Report, SummarySaysWhenP999RestsOnTooFewSamples) {
    std::vector<int64_t> samples;
    for (int64_t i = 1; i <= 1000; ++i) samples.push_back(i * 1000);  // 1 .. 1000 us
    const LatencySummary few = summarize(samples, 0.5);
    EXPECT_EQ(few.calls, 1000u);
    EXPECT_DOUBLE_EQ(few.callsPerSecond, 2000);
    EXPECT_DOUBLE_EQ(few.p50Us, 500);
    EXPECT_DOUBLE_EQ(few.p99Us, 990);
    EXPECT_DOUBLE_EQ(few.p999Us, 999);
    EXPECT_DOUBLE_EQ(few.maxUs, 1000);
    EXPECT_FALSE(few.p999Sound);

    Printed text;
    Report(false, text.out, text.err).summary("", json::object(), few);
    EXPECT_EQ(text.out.str(),
              "summary: 1000 calls in 0.500 s, 2000 calls/s; latency p50 500.0 us, p99 990.0 us, p999 999.0 us, "
              "max 1000.0 us (p999 from 1000 samples: it needs 10000 or more)\n");

    samples.resize(kSamplesForP999, 7000);
    const LatencySummary enough = summarize(samples, 1);
    EXPECT_TRUE(enough.p999Sound);
    Printed js;
    Report(true, js.out, js.err).summary("bench: x", {{"threads", 2}}, enough);
    const json o = json::parse(js.out.str());
    EXPECT_EQ(o["command"], "summary");
    EXPECT_EQ(o["threads"], 2);
    EXPECT_EQ(o["calls"], kSamplesForP999);
    EXPECT_EQ(o["p999_sound"], true);
    EXPECT_EQ(summarize({}, 1).calls, 0u);
}

}  // namespace
}  // namespace zvsr::client
