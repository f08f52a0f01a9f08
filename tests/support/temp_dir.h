// A private folder for one test's sockets and files.
//
// Owns the folder: the destructor removes it with everything in it. Not for sharing between
// threads that create and destroy it; paths may be read from any thread.
#pragma once

#include <string>

namespace zvsr_support {

class TempDir {
public:
    // A fresh folder under $TMPDIR (or /tmp) whose name starts with `prefix`.
    explicit TempDir(const std::string& prefix = "zvsr-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the folder could not be made.
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `text` to the named file and returns its path.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

}  // namespace zvsr_support
