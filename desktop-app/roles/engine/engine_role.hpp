#pragma once

#include <string>
#include <vector>

namespace tolvaro::engine {

// The capture engine role; returns the process's exit status.
int run(const std::vector<std::string>& args);

}  // namespace tolvaro::engine
