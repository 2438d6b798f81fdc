#pragma once

#include <string>
#include <vector>

namespace tolvaro::app_entry {

enum class Role { engine, launcher, server };

// Picks the role from the arguments (without the program path): an exact
// "--engine" anywhere wins, then an exact "--protocol", else the server.
Role choose_role(const std::vector<std::string>& args);

// Runs the chosen role and returns the process's exit status.
int main(const std::vector<std::string>& args);

}  // namespace tolvaro::app_entry
