// A service and its client in two real processes: every request, every callback with its
// RadioResponseInfo and payload, both meta-transactions in both directions, error statuses,
// and a client that dies while the service is calling it back.
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "peer_program.h"
#include "test_peers.h"

#ifndef ZVSR_E2E_PEER
#error "ZVSR_E2E_PEER names the peer program"
#endif

namespace {

using namespace aidl::vendor::zorva::hardware::zvsimradio;
using Clock = std::chrono::steady_clock;

const std::string kHash = "7662ca28265134f85083234568fae1dd11fbc36c";
constexpr auto kPatience = std::chrono::seconds(10);

// One run of the peer program, killed by its pid when the object goes.
class Peer : public zvsr_test::PeerProgram {
public:
    Peer(const char* mode, const std::string& socketPath)
        : PeerProgram(ZVSR_E2E_PEER, {mode, socketPath}) {}

    // Waits up to kPatience for the peer to print `line`.
    bool waitForLine(const std::string& line) { return PeerProgram::waitForLine(line, kPatience); }
};

// Retries `probe` until it holds or kPatience has passed.
bool eventually(const std::function<bool()>& probe) {
    Clock::time_point deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        if (probe()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return probe();
}

class EndToEnd : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ABinderHost_setThreadPoolMaxThreadCount(4);
        ABinderHost_startThreadPool();
    }

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "zvsr-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        socket_ = dir_ + "/service";
        service_ = std::make_unique<Peer>("service", socket_);
        ASSERT_TRUE(service_->waitForLine("ready"));
        ndk::SpAIBinder root;
        ASSERT_EQ(ABinderHost_connect(socket_.c_str(), root.getR()), STATUS_OK);
        client_ = IZvsimradio::fromBinder(root);
        ASSERT_NE(client_, nullptr);
        callback_ = ndk::SharedRefBase::createShared<zvsr_test::RecordingCallback>();
        ASSERT_TRUE(client_->setResponseFunctions(callback_).isOk());
    }

    void TearDown() override {
        client_.reset();
        service_.reset();
        unlink(socket_.c_str());
        rmdir(dir_.c_str());
    }

    // The status of the service's last callback, as it reports it.
    int32_t lastCallbackStatus() {
        ZvSimlockInfo report;
        EXPECT_TRUE(client_->GetSimlockDetail(&report).isOk());
        return report.value;
    }

    std::string dir_;
    std::string socket_;
    std::unique_ptr<Peer> service_;
    std::shared_ptr<IZvsimradio> client_;
    std::shared_ptr<zvsr_test::RecordingCallback> callback_;
};

TEST_F(EndToEnd, RequestsAndMetaTransactions) {
    EXPECT_TRUE(client_->isRemote());
    int32_t version = 0;
    std::string hash;
    EXPECT_TRUE(client_->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 1);
    EXPECT_TRUE(client_->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(hash, kHash);

    ZvSimPowerInfo power;
    EXPECT_TRUE(client_->SetSimPowerState(5, &power).isOk());
    EXPECT_EQ(power.value, 105);
    ZvSimlockInfo simlock;
    EXPECT_TRUE(client_->GetSimlockDetail(&simlock).isOk());
    EXPECT_EQ(simlock.value, 0);
}

TEST_F(EndToEnd, ServiceErrorStatusesReachTheClientAlone) {
    ZvSimPowerInfo power{7};
    ndk::UniqueAStatus status = client_->SetSimPowerState(STATUS_PERMISSION_DENIED, &power);
    EXPECT_EQ(status.getStatus(), STATUS_PERMISSION_DENIED);
    EXPECT_EQ(power.value, 7);
    status = client_->SetSimPowerState(STATUS_INVALID_OPERATION, &power);
    EXPECT_EQ(status.getStatus(), STATUS_INVALID_OPERATION);
    EXPECT_EQ(power.value, 7);
}

TEST_F(EndToEnd, EveryRequestIsAnsweredByItsCallback) {
    EXPECT_TRUE(client_->getImsi(1).isOk());
    EXPECT_TRUE(client_->getDcxoInfo(2).isOk());
    EXPECT_TRUE(client_->getImei(3).isOk());
    EXPECT_TRUE(client_->requestSimAuthentication(4, -5, {0x01, 0x02, 0xff}).isOk());
    EXPECT_TRUE(client_->requestSimAuthentication(6, 7, {}).isOk());
    ASSERT_TRUE(callback_->log.waitFor(5, kPatience));
    std::vector<std::string> lines = callback_->log.lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                             "getDcxoInfoResponse({2,0,7},4)",
                             "getImeiResponse({3,0,8},\"imei-3\")",
                             "getImsiResponse({1,0,6},\"imsi-1\")",
                             "requestSimAuthenticationResponse({4,-5,5},[ff 02 01])",
                             "requestSimAuthenticationResponse({6,7,5},[])",
                     }));
    EXPECT_TRUE(eventually([&] { return lastCallbackStatus() == STATUS_OK; }));
}

// The service asks the client's callback object for its version and hash.
TEST_F(EndToEnd, ServiceAsksTheCallbackObjectForVersionAndHash) {
    EXPECT_TRUE(client_->responseAcknowledgement().isOk());
    EXPECT_TRUE(eventually([&] {
        ZvSimlockInfo report;
        return client_->GetSimlockDetail(&report).isOk() && report.text == "v=1;h=" + kHash;
    }));
}

TEST_F(EndToEnd, CallbackErrorStatusReachesTheService) {
    callback_->status = STATUS_NO_INIT;
    EXPECT_TRUE(client_->getDcxoInfo(1).isOk());
    ASSERT_TRUE(callback_->log.waitFor(1, kPatience));
    EXPECT_TRUE(eventually([&] { return lastCallbackStatus() == STATUS_NO_INIT; }));
}

// A second client sets its own callback object, which blocks; when that client is killed the
// service's callback fails with STATUS_DEAD_OBJECT and the service goes on serving.
TEST_F(EndToEnd, ClientDyingDuringACallbackLeavesTheServiceServing) {
    {
        Peer doomed("client", socket_);
        ASSERT_TRUE(doomed.waitForLine("ready"));
        ASSERT_TRUE(doomed.waitForLine("in-callback"));
        doomed.kill();
    }
    EXPECT_TRUE(eventually([&] { return lastCallbackStatus() == STATUS_DEAD_OBJECT; }));

    ZvSimPowerInfo power;
    EXPECT_TRUE(client_->SetSimPowerState(1, &power).isOk());
    EXPECT_EQ(power.value, 101);
    ASSERT_TRUE(client_->setResponseFunctions(callback_).isOk());
    EXPECT_TRUE(client_->getImei(8).isOk());
    ASSERT_TRUE(callback_->log.waitFor(1, kPatience));
    EXPECT_EQ(callback_->log.lines()[0], "getImeiResponse({8,0,8},\"imei-8\")");
}

}  // namespace
