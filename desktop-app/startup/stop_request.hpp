#pragma once

#include <functional>

namespace tolvaro::process {

// Runs `handler` once, on a thread of its own, when the console interrupts
// the process (Ctrl+C) or the system asks it to end (SIGTERM, console close).
// Platform layer: one source per OS.
void on_stop_request(std::function<void()> handler);

}  // namespace tolvaro::process
