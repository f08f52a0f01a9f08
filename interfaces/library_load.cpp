// The library's load and unload sequence. Everything that runs while the library loads is
// defined in this unit, in this order, because only within one unit is the order of static
// initialisation fixed:
//   1. IZvsimradioResponse::hash, then IZvsimradio::hash (inline members with one-time guards,
//      defined in that order by the headers included below);
//   2. the class of IZvsimradio, then the registration of its registry's release;
//   3. the class of IZvsimradioResponse, then the registration of its registry's release.
// At unload the registered releases run in reverse: the response registry, the request
// registry, IZvsimradio::hash, IZvsimradioResponse::hash. The class handles are never
// released. Nothing else in the library runs at load.
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>

#include "binder_classes.h"

namespace aidl::vendor::zorva::hardware::zvsimradio {

// Constants, set before any code runs.
const char* const IZvsimradio::descriptor = "vendor.zorva.hardware.zvsimradio.IZvsimradio";
const char* const IZvsimradioResponse::descriptor =
        "vendor.zorva.hardware.zvsimradio.IZvsimradioResponse";

// A refused definition leaves the handle null and is not reported; the sequence goes on.
AIBinder_Class* gIZvsimradioClass = ndk::ICInterface::createClass(
        IZvsimradio::descriptor, _aidl_vendor_zorva_hardware_zvsimradio_IZvsimradio_onTransact);
// Empty until setDefaultImpl. Defined here, after the class, so that its release is
// registered at this point of the sequence.
std::shared_ptr<IZvsimradio> IZvsimradio::default_impl;

AIBinder_Class* gIZvsimradioResponseClass = ndk::ICInterface::createClass(
        IZvsimradioResponse::descriptor,
        _aidl_vendor_zorva_hardware_zvsimradio_IZvsimradioResponse_onTransact);
std::shared_ptr<IZvsimradioResponse> IZvsimradioResponse::default_impl;

}  // namespace aidl::vendor::zorva::hardware::zvsimradio
