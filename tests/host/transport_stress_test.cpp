// The randomized stress run against a peer process, for one seed: ZVSR_STRESS_SEED (default 1),
// for ZVSR_STRESS_MS milliseconds (default 3000). ctest runs a few seeds; bench/stress runs many.
#include "transport_stress.h"

#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace transport_test {
namespace {

constexpr size_t kFrameLimit = 4096;
constexpr size_t kDefaultFrameLimit = size_t{1} << 20;
constexpr uint32_t kServiceThreads = 32;

TEST(StressTest, EveryCallEndsAndEveryAcceptedOnewayCallArrivesOnce) {
    StressOptions options = stressOptionsFromEnvironment(StressOptions{});
    ensureThreadPool();
    // Small frames on both sides: the oneway credit runs out often.
    ABinderHost_setMaxFrameSize(kFrameLimit);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string error;
    std::unique_ptr<ProbeEndpoint> endpoint = ProbeEndpoint::create(
        TransportKind::kPeerProcess, dir, kServiceThreads, &error, kFrameLimit);
    ASSERT_TRUE(endpoint) << error;
    StressReport report = runStress(*endpoint, options);
    std::printf("%s\n", report.summary().c_str());
    for (const std::string& failure : report.failures) ADD_FAILURE() << failure;
    EXPECT_TRUE(endpoint->finish());
    ABinderHost_setMaxFrameSize(kDefaultFrameLimit);
}

}  // namespace
}  // namespace transport_test
