#pragma once

#include <string>

namespace tolvaro::process {

// Opens `url` in the user's default browser without waiting for it; false
// when no browser could be started. Platform layer: one source per OS.
bool open_browser(const std::string& url);

}  // namespace tolvaro::process
