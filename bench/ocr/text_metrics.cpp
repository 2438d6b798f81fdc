/*
 * Forwards to the shared edit distance; the qualified name prevents endless self-recursion.
 */
#include "text_metrics.hpp"

#include "common/edit_distance.hpp"

namespace tolvaro::bench {

std::size_t edit_distance(const std::string& a, const std::string& b) { return tolvaro::edit_distance(a, b); }

}  // namespace tolvaro::bench
