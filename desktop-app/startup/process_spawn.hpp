#pragma once

#include <map>
#include <string>
#include <vector>

namespace tolvaro::process {

using Environment = std::map<std::string, std::string>;

// A copy of this process's environment.
Environment current_environment();

// Starts `argv` (argv[0] is the program's full path) in `cwd` with exactly
// `env`, without waiting for it and without keeping a handle to it; no shell
// is involved. False, with `error` set, when the program could not be started.
bool spawn_detached(const std::vector<std::string>& argv, const std::string& cwd, const Environment& env,
                    std::string* error = nullptr);

}  // namespace tolvaro::process
