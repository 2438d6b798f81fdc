#pragma once

namespace tolvaro::server {

// The local companion server role. It returns (with the process's exit
// status) only when another server already holds the port; otherwise the
// process ends inside it.
int run();

}  // namespace tolvaro::server
