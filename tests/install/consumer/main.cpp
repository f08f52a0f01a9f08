// A consumer of the installed library: a service object, served over a socket pair, called
// through the client proxy. Exits 0 when every answer is right.
#include <aidl/vendor/zorva/hardware/zvsimradio/BnZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <binder_host/binder_host.h>
#include <binder_host/death_link.h>

#include <cstdio>
#include <string>

using namespace aidl::vendor::zorva::hardware::zvsimradio;

namespace {

class Service : public BnZvsimradio {
public:
    ndk::UniqueAStatus GetSimlockDetail(ZvSimlockInfo* info) override {
        info->value = 2;
        info->text = "locked";
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus SetSimPowerState(int32_t state, ZvSimPowerInfo* info) override {
        info->value = state;
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus setResponseFunctions(const std::shared_ptr<IZvsimradioResponse>&) override {
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus responseAcknowledgement() override { return ndk::UniqueAStatus::ok(); }
    ndk::UniqueAStatus requestSimAuthentication(int32_t, int32_t,
                                                const std::vector<uint8_t>&) override {
        return ndk::UniqueAStatus::ok();
    }
    ndk::UniqueAStatus getImsi(int32_t) override { return ndk::UniqueAStatus::ok(); }
    ndk::UniqueAStatus getDcxoInfo(int32_t) override { return ndk::UniqueAStatus::ok(); }
    ndk::UniqueAStatus getImei(int32_t) override { return ndk::UniqueAStatus::ok(); }
};

}  // namespace

int main() {
    auto service = ndk::SharedRefBase::createShared<Service>();
    ndk::SpAIBinder remote;
    if (ABinderHost_socketpair(service->asBinder().get(), remote.getR()) != STATUS_OK) {
        std::fprintf(stderr, "socketpair session failed\n");
        return 1;
    }
    std::shared_ptr<IZvsimradio> client = IZvsimradio::fromBinder(remote);
    if (!client || !client->isRemote()) {
        std::fprintf(stderr, "no proxy\n");
        return 1;
    }
    // The runtime's C++ owner of a death link comes with the other runtime headers.
    binder_host::ScopedDeathLink deathLink;
    const bool linked =
            binder_host::ScopedDeathLink::link(remote.get(), [] {}, &deathLink) == STATUS_OK &&
            deathLink.linked();
    ZvSimlockInfo lock;
    ZvSimPowerInfo power;
    int32_t version = 0;
    std::string hash;
    bool ok = linked && client->GetSimlockDetail(&lock).isOk() && lock.value == 2 && lock.text == "locked" &&
              client->SetSimPowerState(5, &power).isOk() && power.value == 5 &&
              client->getInterfaceVersion(&version).isOk() && version == 1 &&
              client->getInterfaceHash(&hash).isOk() && hash == IZvsimradio::hash;
    std::printf("consumer: %s (version %d, hash %s)\n", ok ? "ok" : "FAILED", version, hash.c_str());
    return ok ? 0 : 1;
}
