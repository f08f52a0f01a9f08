// The service-side base of IZvsimradio. A service derives from it, implements the eight
// operations and creates its object with ndk::SharedRefBase::createShared; asBinder gives the
// binder to publish.
#pragma once

#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <ndk/binder_auto_utils.h>
#include <ndk/binder_interface_utils.h>

#include <cstdint>
#include <string>

namespace aidl::vendor::zorva::hardware::zvsimradio {

// Incoming transactions run on the platform's binder threads, several at once for one object;
// each holds its own reference to the object while it runs.
class BnZvsimradio : public ndk::BnCInterface<IZvsimradio> {
public:
    BnZvsimradio();
    ~BnZvsimradio() override;

    // The library's own answers, which the meta-transactions give as well.
    ndk::UniqueAStatus getInterfaceVersion(int32_t* version) final;
    ndk::UniqueAStatus getInterfaceHash(std::string* interfaceHash) final;

protected:
    // ---- ndk::BnCInterface ----
    // A new local binder of the interface's class, stable across the vendor interface; empty
    // when the platform refused the class at load.
    ndk::SpAIBinder createBinder() override;
};

}  // namespace aidl::vendor::zorva::hardware::zvsimradio
