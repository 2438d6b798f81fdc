#pragma once

namespace tolvaro::server {

// The local companion server role; returns the process's exit status.
int run();

}  // namespace tolvaro::server
