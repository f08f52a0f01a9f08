// "Did you mean ...": the known word nearest to a mistyped one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zvsr::client {

// Edits (insertions, deletions, substitutions, swaps of neighbours) from `a` to `b`.
size_t editDistance(std::string_view a, std::string_view b);

// The candidate fewest edits away, if it is near enough to be a typo (at most a third of the
// word's length, at least one edit), or one the word is a prefix of; empty otherwise. Ties go
// to the earlier candidate.
std::string closest(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace zvsr::client
