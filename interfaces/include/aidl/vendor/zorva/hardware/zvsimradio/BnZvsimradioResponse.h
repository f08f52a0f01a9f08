// The base of a client's callback object. The client derives from it, implements the four
// callbacks, creates the object with ndk::SharedRefBase::createShared and passes it to
// IZvsimradio::setResponseFunctions.
#pragma once

#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>
#include <ndk/binder_auto_utils.h>
#include <ndk/binder_interface_utils.h>

#include <cstdint>
#include <string>

namespace aidl::vendor::zorva::hardware::zvsimradio {

// Callbacks run on the platform's binder threads, several at once for one object; each holds
// its own reference to the object while it runs.
class BnZvsimradioResponse : public ndk::BnCInterface<IZvsimradioResponse> {
public:
    BnZvsimradioResponse();
    ~BnZvsimradioResponse() override;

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
