// The binder classes of the two interfaces and their transaction dispatchers, shared between
// the interface units and the unit that defines the classes at load. Internal to the library.
#pragma once

#include <ndk/binder_platform.h>

#define ZVSR_INTERNAL __attribute__((visibility("hidden")))

namespace aidl::vendor::zorva::hardware::zvsimradio {

// Defined once while the library loads and never released; null when the platform refused
// the definition, in which case no binder of the interface can be made or recognised.
ZVSR_INTERNAL extern AIBinder_Class* gIZvsimradioClass;
ZVSR_INTERNAL extern AIBinder_Class* gIZvsimradioResponseClass;

// The transaction callbacks of the two classes; only the platform calls them.
ZVSR_INTERNAL binder_status_t _aidl_vendor_zorva_hardware_zvsimradio_IZvsimradio_onTransact(
        AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out);
ZVSR_INTERNAL binder_status_t
_aidl_vendor_zorva_hardware_zvsimradio_IZvsimradioResponse_onTransact(AIBinder* binder,
                                                                      transaction_code_t code,
                                                                      const AParcel* in,
                                                                      AParcel* out);

}  // namespace aidl::vendor::zorva::hardware::zvsimradio
