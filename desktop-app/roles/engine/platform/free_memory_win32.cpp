#include "roles/engine/free_memory.hpp"

namespace tolvaro::engine {

// The Windows heap decommits freed pages on its own.
void return_free_memory() {}

}  // namespace tolvaro::engine
