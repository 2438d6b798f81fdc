#pragma once

namespace tolvaro::protocol_launcher {

// The tolvaro:// launcher role: one pass, prints nothing.
void run();

}  // namespace tolvaro::protocol_launcher
