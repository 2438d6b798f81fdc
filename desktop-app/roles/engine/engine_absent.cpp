#include "roles/engine/engine_role.hpp"

#include <cstdio>

namespace tolvaro::engine {

// The core-only build has no Qt and so no capture engine; a caller that asks
// for it gets a plain answer instead of a missing program.
int run(const std::vector<std::string>&) {
    std::fputs("tolvaro: this build has no capture engine (--engine is not available)\n", stderr);
    return 2;
}

}  // namespace tolvaro::engine
