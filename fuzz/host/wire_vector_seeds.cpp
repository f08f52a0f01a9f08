// Turns the wire vectors into binary seeds for the frame decoder's fuzzer: one file per vector,
// holding the bytes the vector gives the decoder, named after its version folder and file
// ("v1_hello_with_root").
//
//   wire_vector_seeds <vectors folder> <seed folder>
//
// The seed folder is the build's own: files in it that no vector made any more are removed.
// A vector file that does not parse fails the run, and with it the build.
#include "seed_folder.h"

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: wire_vector_seeds <vectors folder> <seed folder>\n");
        return 64;
    }
    std::vector<zvsr_support::WireVector> vectors;
    if (!zvsr_fuzz::readWireVectors("wire_vector_seeds", argv[1], &vectors)) return 1;
    zvsr_fuzz::SeedFolder seeds("wire_vector_seeds", argv[2]);
    for (const zvsr_support::WireVector& vector : vectors) {
        if (!seeds.write(vector.name, vector.bytes)) return 1;
    }
    seeds.removeOthers();
    return 0;
}
