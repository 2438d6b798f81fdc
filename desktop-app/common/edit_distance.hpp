#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tolvaro {

// Levenshtein distance between two sequences (bytes, code points, ...): the
// fewest insertions, deletions and substitutions that make one the other.
template <class Sequence>
std::size_t edit_distance(const Sequence& a, const Sequence& b) {
    // One row of the table at a time.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace tolvaro
