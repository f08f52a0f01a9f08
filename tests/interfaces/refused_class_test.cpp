// When the platform refuses the library's class definitions at load, no binder of either
// interface can be made or recognised, and nothing crashes. This binary stands in for the
// platform's AIBinder_Class_define, refusing the library's definitions of the two interfaces
// and passing every other definition (the tests' own classes among them) on to the runtime.
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "test_peers.h"

namespace {

std::atomic<int> gRefused{0};

bool isInterfaceDescriptor(const char* descriptor) {
    return descriptor != nullptr &&
           (std::strcmp(descriptor, "vendor.zorva.hardware.zvsimradio.IZvsimradio") == 0 ||
            std::strcmp(descriptor, "vendor.zorva.hardware.zvsimradio.IZvsimradioResponse") == 0);
}

}  // namespace

extern "C" AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                                 AIBinder_Class_onCreate onCreate,
                                                 AIBinder_Class_onDestroy onDestroy,
                                                 AIBinder_Class_onTransact onTransact) {
    if (isInterfaceDescriptor(interfaceDescriptor) &&
        onCreate == &ndk::ICInterface::ICInterfaceData::onCreate) {
        gRefused.fetch_add(1);
        return nullptr;
    }
    using Define = AIBinder_Class* (*)(const char*, AIBinder_Class_onCreate,
                                       AIBinder_Class_onDestroy, AIBinder_Class_onTransact);
    static Define runtime = reinterpret_cast<Define>(dlsym(RTLD_NEXT, "AIBinder_Class_define"));
    return runtime(interfaceDescriptor, onCreate, onDestroy, onTransact);
}

namespace {

using namespace aidl::vendor::zorva::hardware::zvsimradio;

TEST(RefusedClasses, BothDefinitionsWereAttemptedAtLoad) { EXPECT_EQ(gRefused.load(), 2); }

TEST(RefusedClasses, ObjectsGetNoBinderAndWorkLocally) {
    auto service = ndk::SharedRefBase::createShared<zvsr_test::RecordingService>();
    auto callback = ndk::SharedRefBase::createShared<zvsr_test::RecordingCallback>();
    EXPECT_EQ(service->asBinder().get(), nullptr);
    EXPECT_EQ(callback->asBinder().get(), nullptr);

    ndk::UniqueAParcel parcel(AParcel_create());
    EXPECT_EQ(IZvsimradioResponse::writeToParcel(parcel.get(), callback), STATUS_OK);
    EXPECT_EQ(zvsr_support::hex(zvsr_test::dataOf(parcel.get())),
              zvsr_support::hex(zvsr_support::ParcelBytes().nullBinder()));

    ZvSimPowerInfo power;
    service->power = {4};
    EXPECT_TRUE(service->SetSimPowerState(1, &power).isOk());
    EXPECT_EQ(power.value, 4);
}

TEST(RefusedClasses, NoBinderIsRecognised) {
    zvsr_test::ScriptedPeer request(IZvsimradio::descriptor);
    zvsr_test::ScriptedPeer response(IZvsimradioResponse::descriptor);
    ASSERT_NE(request.binder().get(), nullptr);
    EXPECT_EQ(IZvsimradio::fromBinder(request.binder()), nullptr);
    EXPECT_EQ(IZvsimradioResponse::fromBinder(response.binder()), nullptr);
    EXPECT_EQ(IZvsimradio::fromBinder(ndk::SpAIBinder()), nullptr);

    ndk::SpAIBinder remote = zvsr_test::reach(zvsr_test::Transport::kSocketpair, request.binder());
    if (remote.get() != nullptr) {
        EXPECT_EQ(IZvsimradio::fromBinder(remote), nullptr);
    }
    ndk::UniqueAParcel parcel(AParcel_create());
    AParcel_writeStrongBinder(parcel.get(), response.binder().get());
    AParcel_setDataPosition(parcel.get(), 0);
    std::shared_ptr<IZvsimradioResponse> read =
            ndk::SharedRefBase::createShared<IZvsimradioResponseDefault>();
    EXPECT_EQ(IZvsimradioResponse::readFromParcel(parcel.get(), &read), STATUS_OK);
    EXPECT_EQ(read, nullptr);
}

}  // namespace
