// zvsimradio-client monitor on the trace taps of a running client and of the service: lines
// by method name with the arguments decoded, authentication bytes redacted unless asked for,
// JSON lines, and a tap that refuses a uid it does not allow. The programs run as separate
// processes on sockets in a temporary folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace zvsr_e2e {
namespace {

using nlohmann::json;

const std::string kService = ZVSR_SERVICE_BIN;
const std::string kClient = ZVSR_CLIENT_BIN;

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// The service with the known settings (the reversing authentication rule) and `flags`.
class MonitorTest : public ::testing::Test {
protected:
    void startService(std::vector<std::string> flags = {}) {
        socket_ = dir_.file("svc.sock");
        std::vector<std::string> argv = {kService, "--socket", socket_, "--config",
                                         dir_.write("s.toml", kKnownSettings)};
        argv.insert(argv.end(), flags.begin(), flags.end());
        service_ = std::make_unique<ChildProcess>(argv, outputIn(dir_.path()));
        ASSERT_TRUE(service_->waitForError("serving on", milliseconds(10000))) << service_->err();
    }
    void TearDown() override {
        if (!service_) return;
        service_->signal(SIGTERM);
        EXPECT_EQ(service_->wait(milliseconds(10000)), 0) << service_->err();
        EXPECT_FALSE(exists(socket_ + ".tap")) << "the service removes its tap when it stops";
    }
    Exit client(std::vector<std::string> args, milliseconds timeout = milliseconds(60000)) const {
        args.insert(args.begin(), {kClient, "--socket", socket_});
        return run(args, dir_.path(), timeout);
    }
    // A client that keeps asking for authentication, with a tap of its own at `tap`.
    std::unique_ptr<ChildProcess> authenticatingClient(const std::string& tap) const {
        ChildProcess::Options options;
        options.outputDir = dir_.path() + "/bench";
        mkdir(options.outputDir.c_str(), 0700);
        options.env = {"BINDER_HOST_TRACE_TAP=" + tap};
        return std::make_unique<ChildProcess>(
                std::vector<std::string>{kClient, "--socket", socket_, "bench", "auth", "0", "7", "a1b2c3d4",
                                         "--duration", "60"},
                options);
    }

    TempDir dir_;
    std::string socket_;
    std::unique_ptr<ChildProcess> service_;
};

TEST_F(MonitorTest, SeesAClientsTrafficByNameWithAuthenticationBytesRedacted) {
    startService();
    const std::string tap = dir_.file("client.tap");
    std::unique_ptr<ChildProcess> bench = authenticatingClient(tap);
    ASSERT_TRUE(eventually([&] { return exists(tap); }, milliseconds(10000))) << bench->err();

    // Text: the client's requests and the service's callbacks, by name; no secret bytes.
    const Exit text = run({kClient, "monitor", "--tap", tap, "--count", "6", "--duration", "30"}, dir_.path());
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.err.find("attached to pid " + std::to_string(bench->pid())), std::string::npos) << text.err;
    const std::vector<std::string> shown = lines(text.out);
    ASSERT_EQ(shown.size(), 6u) << text.out;
    bool request = false;
    bool callback = false;
    for (const std::string& line : shown) {
        if (line.find(" out session=") != std::string::npos &&
            line.find("IZvsimradio.requestSimAuthentication param1=0 param2=7 data=<4 bytes redacted> oneway") !=
                    std::string::npos) {
            request = true;
            EXPECT_NE(line.find(" status=STATUS_OK time_us="), std::string::npos) << line;
        }
        if (line.find(" in session=") != std::string::npos &&
            line.find("IZvsimradioResponse.requestSimAuthenticationResponse serial=") != std::string::npos) {
            callback = true;
            EXPECT_NE(line.find("slot=0 error=none result=<4 bytes redacted>"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(request) << text.out;
    EXPECT_TRUE(callback) << text.out;
    EXPECT_EQ(text.out.find("a1b2c3d4"), std::string::npos) << "the challenge is shown";
    EXPECT_EQ(text.out.find("d4c3b2a1"), std::string::npos) << "the answer is shown";

    // JSON lines with --show-secrets: the bytes themselves (the service reverses them).
    const Exit js = run({kClient, "--json", "monitor", "--tap", tap, "--show-secrets", "--count", "6", "--duration",
                         "30"},
                        dir_.path());
    ASSERT_EQ(js.code, 0) << js.err;
    const std::vector<std::string> objects = lines(js.out);
    ASSERT_EQ(objects.size(), 7u) << js.out;
    const json attached = json::parse(objects[0]);
    EXPECT_EQ(attached["event"], "attached");
    EXPECT_EQ(attached["pid"], bench->pid());
    bool challenge = false;
    bool answer = false;
    for (size_t i = 1; i < objects.size(); ++i) {
        const json o = json::parse(objects[i]);
        ASSERT_EQ(o["event"], "transaction") << o.dump();
        EXPECT_EQ(o["status_name"], "STATUS_OK");
        EXPECT_TRUE(o["time_us"].is_number_unsigned());
        if (o["method"] == "requestSimAuthentication") {
            challenge = true;
            EXPECT_EQ(o["direction"], "out");
            EXPECT_EQ(o["interface"], "IZvsimradio");
            EXPECT_EQ(o["code"], 5);
            EXPECT_EQ(o["oneway"], true);
            EXPECT_EQ(o["args"], (json{{"param1", 0}, {"param2", 7}, {"data", "a1b2c3d4"}}));
        }
        if (o["method"] == "requestSimAuthenticationResponse") {
            answer = true;
            EXPECT_EQ(o["direction"], "in");
            EXPECT_EQ(o["args"]["result"], "d4c3b2a1");
            EXPECT_EQ(o["args"]["info"]["value2"], 0);
            EXPECT_EQ(o["returned_name"], "STATUS_OK");
        }
    }
    EXPECT_TRUE(challenge) << js.out;
    EXPECT_TRUE(answer) << js.out;
}

TEST_F(MonitorTest, TheServicesTapShowsItsRequestsAndRemovesItselfOnStop) {
    startService({"--trace-tap"});
    ASSERT_TRUE(exists(socket_ + ".tap"));
    ChildProcess::Options options = outputIn(dir_.path() + "/monitor");
    mkdir((dir_.path() + "/monitor").c_str(), 0700);
    // Without --tap the monitor takes the service's tap beside the socket.
    ChildProcess monitor({kClient, "--socket", socket_, "monitor", "--duration", "30"}, options);
    ASSERT_TRUE(monitor.waitForError("attached to pid " + std::to_string(service_->pid()), milliseconds(10000)))
            << monitor.err();
    ASSERT_EQ(client({"power", "3"}).code, 0);
    // The service's side: the request comes in, and its results are decoded from the reply.
    EXPECT_TRUE(monitor.waitForOutput("IZvsimradio.SetSimPowerState state=3 => value=3 request=", milliseconds(10000)))
            << monitor.out();
    EXPECT_NE(monitor.out().find(" in session="), std::string::npos) << monitor.out();
    EXPECT_NE(monitor.out().find("(descriptor query)"), std::string::npos) << monitor.out();
    monitor.kill();
}

TEST_F(MonitorTest, ATapRefusesAUidItDoesNotAllowAndAMissingTapIsSaidSo) {
    // The service lets only another uid call it, and so watch it.
    startService({"--trace-tap", "--allowed-uids", std::to_string(geteuid() + 1)});
    const Exit refused = client({"monitor", "--duration", "10"});
    EXPECT_EQ(refused.code, 3) << refused.err;
    EXPECT_NE(refused.err.find("the tap refused this uid (" + std::to_string(geteuid()) + ")"), std::string::npos)
            << refused.err;

    const Exit missing = run({kClient, "--json", "monitor", "--tap", dir_.file("none.tap")}, dir_.path());
    EXPECT_EQ(missing.code, 3) << missing.err;
    EXPECT_NE(missing.err.find("no trace tap there"), std::string::npos) << missing.err;
    const json failure = json::parse(missing.out);
    EXPECT_EQ(failure["ok"], false);
    EXPECT_EQ(failure["command"], "monitor");
}

}  // namespace
}  // namespace zvsr_e2e
