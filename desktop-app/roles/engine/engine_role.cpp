#include "roles/engine/engine_role.hpp"

namespace tolvaro::engine {

int run(const std::vector<std::string>&) { return 0; }

}  // namespace tolvaro::engine
