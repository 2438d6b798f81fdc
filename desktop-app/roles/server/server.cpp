#include "roles/server/server.hpp"

namespace tolvaro::server {

int run() { return 0; }

}  // namespace tolvaro::server
