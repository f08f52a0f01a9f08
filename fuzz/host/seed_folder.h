// For the programs the build runs to make a fuzzer's seeds: the wire vectors, read, and the
// seed folder, which is the build's own, so files no seed of this run made are removed.
#pragma once

#include "support/wire_vectors.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace zvsr_fuzz {

// Every wire vector under `root`, parsed; false (told on stderr as `program`'s) when there is
// none or one does not parse. Each vector's name is made one file name ("v1_hello_with_root").
inline bool readWireVectors(const char* program, const std::string& root,
                            std::vector<zvsr_support::WireVector>* vectors) {
    const std::vector<std::string> paths = zvsr_support::findWireVectors(root);
    if (paths.empty()) {
        std::fprintf(stderr, "%s: no vectors in %s\n", program, root.c_str());
        return false;
    }
    for (const std::string& path : paths) {
        zvsr_support::WireVector vector;
        std::string error;
        if (!zvsr_support::readWireVector(path, &vector, &error)) {
            std::fprintf(stderr, "%s: %s\n", program, error.c_str());
            return false;
        }
        for (char& c : vector.name) {
            if (c == '/') c = '_';
        }
        vectors->push_back(std::move(vector));
    }
    return true;
}

class SeedFolder {
public:
    SeedFolder(const char* program, std::filesystem::path folder)
        : program_(program), folder_(std::move(folder)) {
        std::error_code failed;
        std::filesystem::create_directories(folder_, failed);
    }

    bool write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::filesystem::path path = folder_ / name;
        std::ofstream seed(path, std::ios::binary | std::ios::trunc);
        seed.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!seed) {
            std::fprintf(stderr, "%s: cannot write %s\n", program_, path.c_str());
            return false;
        }
        written_.insert(name);
        return true;
    }

    // Removes the files this run did not write.
    void removeOthers() {
        std::error_code failed;
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder_, failed)) {
            if (written_.count(entry.path().filename().string()) == 0) std::filesystem::remove(entry.path(), failed);
        }
    }

private:
    const char* program_;
    std::filesystem::path folder_;
    std::set<std::string> written_;
};

}  // namespace zvsr_fuzz
