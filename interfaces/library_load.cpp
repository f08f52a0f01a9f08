// The library's load and unload sequence:
//   1. IZvsimradioResponse::hash, then IZvsimradio::hash;
//   2. the class of IZvsimradio, then the registration of its registry's release;
//   3. the class of IZvsimradioResponse, then the registration of its registry's release.
// At unload the registered releases run in reverse: the response registry, the request
// registry, IZvsimradio::hash, IZvsimradioResponse::hash. The class handles are never
// released.
//
// Only within one unit is the order of static initialisation fixed, so everything without a
// guard is defined here, after the headers. The hashes are inline members with one-time
// guards: every unit that includes the headers carries their guarded construction, and
// whichever runs first builds them, always the response interface's first, since
// IZvsimradio.h includes IZvsimradioResponse.h ahead of its own definition. Nothing else in
// the library runs at load.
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
