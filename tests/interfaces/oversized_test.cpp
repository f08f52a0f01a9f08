// A byte array or string of 2^31 bytes or more cannot be described by the int32 count that
// carries it: the call fails with STATUS_BAD_VALUE and nothing is sent. Each case holds 2 GiB,
// so this binary runs alone.
#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/BpZvsimradioResponse.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "test_peers.h"

namespace {

using namespace aidl::vendor::zorva::hardware::zvsimradio;
using zvsr_test::ScriptedPeer;

constexpr size_t kTooLong = size_t{1} << 31;

TEST(Oversized, ByteArraysFailBeforeSending) {
    ScriptedPeer request(IZvsimradio::descriptor);
    ScriptedPeer response(IZvsimradioResponse::descriptor);
    auto proxy = ndk::SharedRefBase::createShared<BpZvsimradio>(request.binder());
    auto callbackProxy = ndk::SharedRefBase::createShared<BpZvsimradioResponse>(response.binder());
    std::vector<uint8_t> data(kTooLong);
    EXPECT_EQ(proxy->requestSimAuthentication(1, 2, data).getStatus(), STATUS_BAD_VALUE);
    EXPECT_EQ(callbackProxy->requestSimAuthenticationResponse({}, data).getStatus(),
              STATUS_BAD_VALUE);
    EXPECT_EQ(request.count(), 0u);
    EXPECT_EQ(response.count(), 0u);
}

TEST(Oversized, StringsFailBeforeSending) {
    ScriptedPeer response(IZvsimradioResponse::descriptor);
    auto callbackProxy = ndk::SharedRefBase::createShared<BpZvsimradioResponse>(response.binder());
    std::string text(kTooLong, 'x');
    EXPECT_EQ(callbackProxy->getImsiResponse({}, text).getStatus(), STATUS_BAD_VALUE);
    EXPECT_EQ(callbackProxy->getImeiResponse({}, text).getStatus(), STATUS_BAD_VALUE);
    EXPECT_EQ(response.count(), 0u);
}

}  // namespace
