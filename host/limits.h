// Limits on what the host runtime accepts, in one place with their defaults.
//
// Parcels are bounded by the int32 positions of the platform operations. Frames (the unit a
// session sends and receives) are bounded by a process-wide limit that a peer can never raise:
// nothing is allocated for a frame before its declared size has been checked against it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace binder_host {

// Bytes of parcel data, positions included: every position and size is an int32.
constexpr size_t kMaxParcelBytes = INT32_MAX;

// Bytes of one frame, header included, unless ABinderHost_setMaxFrameSize changes it.
constexpr size_t kDefaultMaxFrameBytes = size_t{1} << 20;
// ABinderHost_setMaxFrameSize clamps into this range: below the floor no useful transaction
// fits, above the ceiling one hostile frame would cost too much memory.
constexpr size_t kMinMaxFrameBytes = 4096;
constexpr size_t kMaxMaxFrameBytes = size_t{256} << 20;

// Arguments of a dump that may travel to another process.
constexpr uint32_t kMaxDumpArgs = 1024;

// Parcels that each thread keeps for reuse, and the largest buffer kept with one.
constexpr size_t kParcelCacheSize = 8;
constexpr size_t kParcelCacheMaxBytes = size_t{64} << 10;

}  // namespace binder_host
