// `zvsimradio-client conform` and `fuzz` against live services: ours, and small services of
// conform_peer, each broken in one way, which conform must fail on the right row.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace zvsr_e2e {
namespace {

using nlohmann::json;

const std::string kService = ZVSR_SERVICE_BIN;
const std::string kClient = ZVSR_CLIENT_BIN;
const std::string kPeer = ZVSR_CONFORM_PEER_BIN;

constexpr milliseconds kStart{10000};
// For the services that answer: long, since the waits end as the answers come.
const std::string kAnswering = "10000";
// For the broken ones: short, so that the checks a broken service hangs in end soon.
const std::string kBroken = "3000";

// One row of `--json conform`, or its summary.
struct ConformRun {
    Exit exit;
    std::vector<json> rows;
    json summary;

    const json* row(const std::string& check) const {
        for (const json& r : rows) {
            if (r["check"] == check) return &r;
        }
        return nullptr;
    }
    std::vector<std::string> failed() const {
        std::vector<std::string> names;
        for (const json& r : rows) {
            if (r["result"] == "fail") names.push_back(r["check"]);
        }
        return names;
    }
    std::string text() const { return exit.out + exit.err; }
};

class ConformTest : public ::testing::Test {
protected:
    // Our service, with the settings the end-to-end tests know.
    void startOurs() {
        socket_ = dir_.file("ours.sock");
        service_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{kService, "--socket", socket_, "--config", dir_.write("s.toml", kKnownSettings)},
                outputIn(dir_.path()));
        ASSERT_TRUE(service_->waitForError("serving on", kStart)) << service_->err();
    }
    void startPeer(const std::string& fault) {
        socket_ = dir_.file(fault + ".sock");
        service_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{kPeer, "--socket", socket_, "--fault", fault}, outputIn(dir_.path()));
        ASSERT_TRUE(service_->waitForOutput("serving", kStart)) << service_->err();
    }
    Exit client(std::vector<std::string> args) const {
        args.insert(args.begin(), {kClient, "--socket", socket_, "--timeout", timeout_});
        return run(args, dir_.path(), milliseconds(120000));
    }
    ConformRun conform(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> args = {"--json", "conform"};
        args.insert(args.end(), more.begin(), more.end());
        ConformRun r;
        r.exit = client(args);
        for (const std::string& line : lines(r.exit.out)) {
            const json o = json::parse(line, nullptr, false);
            if (o.is_discarded()) {
                ADD_FAILURE() << "not JSON: " << line;
                continue;
            }
            (o.contains("summary") ? r.summary : r.rows.emplace_back()) = o;
        }
        return r;
    }

    TempDir dir_;
    std::string socket_;
    std::string timeout_ = kAnswering;
    std::unique_ptr<ChildProcess> service_;
};

TEST_F(ConformTest, OurServicePassesEveryCheckWithItsOwnConventions) {
    startOurs();
    const ConformRun r = conform({"--reference"});
    EXPECT_EQ(r.exit.code, 0) << r.text();
    EXPECT_EQ(r.failed(), std::vector<std::string>{}) << r.text();
    EXPECT_EQ(r.summary["ok"], true);
    EXPECT_EQ(r.summary["failed"], 0);
    EXPECT_EQ(r.summary["skipped"], 0);
    EXPECT_EQ(r.summary["passed"], r.rows.size());
    // A row of each kind of check is there, named from the operations table.
    for (const char* check :
         {"descriptor", "meta getInterfaceVersion", "meta getInterfaceHash", "unknown code 0", "unknown code 9",
          "unknown code 16777213", "reply GetSimlockDetail", "reply setResponseFunctions response=self",
          "answer getImsi -> getImsiResponse", "answer requestSimAuthentication -> requestSimAuthenticationResponse",
          "no answer responseAcknowledgement", "answers: one per request", "reference slot in value2",
          "reference serials count from 1", "reference error codes",
          "boundary requestSimAuthentication param1=0 param2=0 data=empty", "malformed getImei without param",
          "malformed requestSimAuthentication with data of a null byte[]", "concurrent clients",
          "race setResponseFunctions with requests", "alive at the end"}) {
        EXPECT_NE(r.row(check), nullptr) << check << "\n" << r.text();
    }
    ASSERT_NE(r.row("answer getImsi -> getImsiResponse"), nullptr);
    EXPECT_EQ((*r.row("answer getImsi -> getImsiResponse"))["detail"],
              "getImsiResponse value1=2 value2=0 value3=0 result=\"310150123456789\"");

    // The table in text: one line per check and the count.
    const Exit text = client({"conform"});
    EXPECT_EQ(text.code, 0) << text.out << text.err;
    const std::string count = std::to_string(r.rows.size() - 3);  // without the reference rows
    EXPECT_NE(text.out.find("\nconform: " + count + " checks, " + count + " passed, 0 failed, 0 skipped\n"),
              std::string::npos)
            << text.out;
    EXPECT_NE(text.out.find("\npass  unknown code 0 "), std::string::npos) << text.out;
}

TEST_F(ConformTest, AnotherServiceMeetsTheContractButNotOurConventions) {
    startPeer("none");
    const ConformRun plain = conform();
    EXPECT_EQ(plain.exit.code, 0) << plain.text();
    EXPECT_EQ(plain.failed(), std::vector<std::string>{}) << plain.text();

    // Its answers carry no slot and no serial.
    const ConformRun reference = conform({"--reference"});
    EXPECT_EQ(reference.exit.code, 1) << reference.text();
    EXPECT_EQ(reference.failed(), (std::vector<std::string>{"reference slot in value2", "reference serials count from 1",
                                                            "reference error codes"}))
            << reference.text();
}

struct Broken {
    const char* fault;
    // The first row that fails and what it says.
    const char* firstFailure;
    const char* detail;
    // Prefixes of the rows that may fail besides it (any row when empty).
    std::vector<std::string> mayFail;
};

class ConformBrokenTest : public ConformTest, public ::testing::WithParamInterface<Broken> {};

TEST_P(ConformBrokenTest, FailsOnTheRowOfItsFault) {
    const Broken& b = GetParam();
    startPeer(b.fault);
    timeout_ = kBroken;
    const ConformRun r = conform();
    EXPECT_EQ(r.exit.code, 1) << r.text();
    EXPECT_EQ(r.summary["ok"], false);
    const std::vector<std::string> failed = r.failed();
    ASSERT_FALSE(failed.empty()) << r.text();
    EXPECT_EQ(failed.front(), b.firstFailure) << r.text();
    const json* first = r.row(b.firstFailure);
    ASSERT_NE(first, nullptr);
    EXPECT_NE((*first)["detail"].get<std::string>().find(b.detail), std::string::npos) << (*first)["detail"];
    for (const std::string& name : failed) {
        bool allowed = b.mayFail.empty();
        for (const std::string& prefix : b.mayFail) allowed = allowed || name.rfind(prefix, 0) == 0;
        EXPECT_TRUE(allowed) << name << "\n" << r.text();
    }
}

INSTANTIATE_TEST_SUITE_P(
        Faults, ConformBrokenTest,
        ::testing::Values(
                Broken{"wrong-callback", "answer getImsi -> getImsiResponse",
                       "answered by getImeiResponse (code 4), not getImsiResponse",
                       {"answer getImsi", "boundary getImsi", "concurrent clients"}},
                Broken{"no-callback", "answer requestSimAuthentication -> requestSimAuthenticationResponse",
                       "no callback within 3000 ms: a hang", {"answer"}},
                Broken{"unknown-ok", "unknown code 0",
                       "answered 0 (STATUS_OK) with 0 reply bytes, not -74 (STATUS_UNKNOWN_TRANSACTION)",
                       {"unknown code "}},
                Broken{"hang", "reply GetSimlockDetail", "no reply within 3000 ms: a hang", {}},
                Broken{"bad-record", "answer getDcxoInfo -> getDcxoInfoResponse",
                       "getDcxoInfoResponse is malformed: RadioResponseInfo's size prefix is 12, but its fields take "
                       "16 bytes",
                       {"answer getDcxoInfo", "boundary getDcxoInfo", "concurrent clients", "race "}}),
        [](const ::testing::TestParamInfo<Broken>& info) {
            std::string name = info.param.fault;
            for (char& c : name) c = c == '-' ? '_' : c;
            return name;
        });

TEST_F(ConformTest, AServiceThatCrashesIsReportedWhereItDiedWithTheRequestToReplay) {
    startPeer("crash-empty-bytes");
    timeout_ = kBroken;
    const ConformRun r = conform();
    EXPECT_EQ(r.exit.code, 1) << r.text();
    const std::string where = "boundary requestSimAuthentication param1=0 param2=0 data=empty";
    ASSERT_EQ(r.failed(), std::vector<std::string>{where}) << r.text();
    const json& row = *r.row(where);
    EXPECT_EQ(row["detail"], "the service died");
    // The record says what went on the wire: code 5, oneway, param1 0, param2 0, no bytes.
    EXPECT_EQ(row["request"], json::parse(R"({"code":5,"flags":268435457,"data":"000000000000000000000000"})"));
    // Every check after it is skipped, none passed.
    bool after = false;
    for (const json& each : r.rows) {
        if (after) {
            EXPECT_EQ(each["result"], "skip") << each;
        }
        after = after || each["check"] == where;
    }
    EXPECT_GT(r.summary["skipped"].get<int>(), 10);
    EXPECT_EQ(service_->wait(milliseconds(5000)), -SIGABRT);
}

TEST_F(ConformTest, FuzzRunsAgainstOurServiceAndFindsNothing) {
    startOurs();
    const Exit e = client({"--json", "fuzz", "--seconds", "2", "--seed", "11"});
    ASSERT_EQ(e.code, 0) << e.out << e.err;
    const std::vector<std::string> out = lines(e.out);
    ASSERT_FALSE(out.empty());
    const json summary = json::parse(out.back());
    EXPECT_EQ(summary["summary"], true);
    EXPECT_EQ(summary["findings"], 0);
    EXPECT_EQ(summary["seed"], 11);
    EXPECT_GT(summary["requests"].get<int>(), 100) << e.out;
    EXPECT_GT(summary["callbacks"].get<int>(), 0) << e.out;
    // The service is still there and answers as before.
    const Exit after = client({"simlock"});
    EXPECT_EQ(after.code, 0) << after.err;
    EXPECT_EQ(after.out, "simlock: value=3 text=\"network locked\"\n");
    EXPECT_TRUE(service_->running());
}

TEST_F(ConformTest, FuzzReportsACrashWithTheRequestsThatLedToIt) {
    startPeer("crash-empty-bytes");
    const Exit e = client({"--json", "fuzz", "--seconds", "20", "--seed", "5"});
    EXPECT_EQ(e.code, 1) << e.out << e.err;
    json crash;
    for (const std::string& line : lines(e.out)) {
        const json o = json::parse(line);
        if (o.value("finding", "") == "crash") crash = o;
    }
    ASSERT_FALSE(crash.is_null()) << e.out;
    // The request that crashed it is among those shown: an authentication request.
    bool authentication = crash["request"]["code"] == 5;
    for (const json& r : crash["recent"]) authentication = authentication || r.value("code", 0) == 5;
    EXPECT_TRUE(authentication) << crash.dump();
    EXPECT_EQ(service_->wait(milliseconds(5000)), -SIGABRT);
}

TEST_F(ConformTest, FuzzRefusesTheDefaultSocketWithoutYes) {
    startOurs();
    // No --socket at all.
    const Exit none = run({kClient, "fuzz", "--seconds", "1"}, dir_.path());
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.err.find("fuzz needs --socket"), std::string::npos) << none.err;
    // --socket naming the default one, here set by the environment.
    ChildProcess::Options options = outputIn(dir_.path());
    options.env = {"ZVSIMRADIO_SOCKET=" + socket_};
    ChildProcess same({kClient, "--socket", socket_, "fuzz", "--seconds", "1"}, options);
    EXPECT_EQ(same.wait(milliseconds(30000)), 2);
    EXPECT_NE(same.err().find("fuzz refuses the default socket"), std::string::npos) << same.err();
    // With --yes it runs.
    ChildProcess yes({kClient, "fuzz", "--seconds", "0.5", "--yes"}, options);
    EXPECT_EQ(yes.wait(milliseconds(30000)), 0) << yes.out() << yes.err();
    EXPECT_NE(yes.out().find(" 0 findings in "), std::string::npos) << yes.out();
}

}  // namespace
}  // namespace zvsr_e2e
