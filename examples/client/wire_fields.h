// The bytes of a transaction read back by the operations table: each value in the table's JSON
// form (operations.h) with the bytes it takes. `record` uses the places to redact and to copy
// a request on; `replay` compares what two parcels carry field by field.
//
// Reads only through the platform's parcel operations and the records' own readers: nothing
// here knows a layout that the library does not already write.
#pragma once

#include <ndk/binder_platform.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/operations.h"

namespace zvsr::client {

struct WireValue {
    const Parameter* parameter = nullptr;
    // Bytes as hex, a record as an object of its fields, a record sent as absent (marker 0)
    // as null, a callback binder as "self" (any binder) or null.
    nlohmann::json value;
    // The bytes it takes from the parcel's start, the record's non-null marker included.
    size_t begin = 0;
    size_t end = 0;
};

struct WireContents {
    // Empty when every value was read; otherwise the value that failed and why.
    std::string error;
    // A reply's status header.
    std::optional<int32_t> statusHeader;
    std::vector<WireValue> values;
    // Bytes after the last value read (none in what the library writes).
    size_t trailing = 0;
};

// The values of `parameters` from the parcel's position on, in order. A binder argument is
// read as a binder where the parcel holds one; in bytes alone (which cannot carry one) any
// non-null binder reads as "self".
WireContents readValues(const std::vector<Parameter>& parameters, const AParcel* parcel);

// The same from parcel bytes: a request's or a callback's arguments (`op.in`), or with
// `reply` a two-way reply: its status header, then `op.out` when the status is OK.
WireContents readWire(const Operation& op, const std::vector<uint8_t>& bytes, bool reply);

// The bytes of a parcel from `start` to its end, binder objects included as the bytes that
// stand for them there.
std::vector<uint8_t> parcelBytes(const AParcel* parcel, size_t start);

}  // namespace zvsr::client
