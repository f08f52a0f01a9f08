// The launcher of a run whose programs cannot start by themselves, as in a cross build whose
// tests run under an emulator: ZVSR_TEST_LAUNCHER holds its words, split at spaces, and a test
// puts them before every program of this build it starts. Header-only, so that tests linked
// from the runtime's own objects can ask too.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace zvsr_support {

// The words of ZVSR_TEST_LAUNCHER; none when it is unset or blank.
inline std::vector<std::string> launcher() {
    const char* line = std::getenv("ZVSR_TEST_LAUNCHER");
    std::vector<std::string> words;
    std::istringstream in(line != nullptr ? line : "");
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Whether programs of this build start through a launcher, and so this process itself runs
// under the emulator it names.
inline bool underLauncher() { return !launcher().empty(); }

// argv, a program of this build, with the launcher in front: what to execute for it.
inline std::vector<std::string> launched(const std::vector<std::string>& argv) {
    std::vector<std::string> words = launcher();
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

}  // namespace zvsr_support
