// Turns the wire vectors into binary seeds for the frame decoder's fuzzer: one file per vector,
// holding the bytes the vector gives the decoder, named after its version folder and file
// ("v1_hello_with_root").
//
//   wire_vector_seeds <vectors folder> <seed folder>
//
// The seed folder is the build's own: files in it that no vector made any more are removed.
// A vector file that does not parse fails the run, and with it the build.
#include "support/wire_vectors.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: wire_vector_seeds <vectors folder> <seed folder>\n");
        return 64;
    }
    namespace fs = std::filesystem;
    const std::vector<std::string> paths = zvsr_support::findWireVectors(argv[1]);
    if (paths.empty()) {
        std::fprintf(stderr, "wire_vector_seeds: no vectors in %s\n", argv[1]);
        return 1;
    }
    const fs::path out(argv[2]);
    std::error_code failed;
    fs::create_directories(out, failed);
    std::set<std::string> written;
    for (const std::string& path : paths) {
        zvsr_support::WireVector vector;
        std::string error;
        if (!zvsr_support::readWireVector(path, &vector, &error)) {
            std::fprintf(stderr, "wire_vector_seeds: %s\n", error.c_str());
            return 1;
        }
        std::string name = vector.name;
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        std::ofstream seed(out / name, std::ios::binary | std::ios::trunc);
        seed.write(reinterpret_cast<const char*>(vector.bytes.data()),
                   static_cast<std::streamsize>(vector.bytes.size()));
        if (!seed) {
            std::fprintf(stderr, "wire_vector_seeds: cannot write %s\n", (out / name).c_str());
            return 1;
        }
        written.insert(name);
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(out, failed)) {
        if (written.count(entry.path().filename().string()) == 0) fs::remove(entry.path(), failed);
    }
    return 0;
}
