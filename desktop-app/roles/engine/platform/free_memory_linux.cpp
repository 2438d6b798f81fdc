#include "roles/engine/free_memory.hpp"

#include <malloc.h>

namespace tolvaro::engine {

// glibc keeps freed arenas resident until asked (about 12 MB after a few
// dozen captures; a trim takes some 4 ms).
void return_free_memory() { malloc_trim(0); }

}  // namespace tolvaro::engine
