#pragma once

#include <cstddef>
#include <string>

namespace tolvaro::bench {

// Levenshtein distance over bytes: insertions, deletions and substitutions
// cost 1 each. The strips' texts are ASCII, so bytes are characters.
std::size_t edit_distance(const std::string& a, const std::string& b);

}  // namespace tolvaro::bench
