// Reads the wire vector files: one session frame (or the start of one) per file, as annotated
// hex, with the outcome the decoder must give and, for a valid frame, the fields it must
// decode to. The format is described in tests/host/wire_vectors/README.md.
//
// Pure functions over files; any thread.
#pragma once

#include "wire_bytes.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zvsr_support {

struct WireVector {
    std::string path;
    std::string name;            // "v1/hello_with_root": version folder and file name
    uint32_t version = 0;        // the `version:` line; the folder's number
    std::string expect;          // "ok", or the name of a decoder fault ("kBadSize")
    uint64_t limit = 1 << 20;    // the frame limit to decode with (`limit:`)
    // The `decoded:` lines in file order: a header field ("handle") or an object's part
    // ("object[0].kind"), and its value.
    std::vector<std::pair<std::string, uint32_t>> decoded;
    Bytes bytes;
};

// Parses the file at `path`; false, with *error naming the file and line, when it is not a
// well-formed vector file.
bool readWireVector(const std::string& path, WireVector* vector, std::string* error);

// Every vector file (`*.frame`) in the version folders (`v1/`, `v2/`, ...) under `root`,
// sorted. Empty when there are none or `root` cannot be read.
std::vector<std::string> findWireVectors(const std::string& root);

}  // namespace zvsr_support
