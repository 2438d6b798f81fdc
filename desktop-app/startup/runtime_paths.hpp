#pragma once

#include <optional>
#include <string>

namespace tolvaro::runtime_paths {

// Absolute path of the running executable. Paths here are UTF-8 text.
std::string executable_path();

// The folder that holds web-app/, shared/ and assets/: the executable's
// folder's parent (bin/ layout, build tree and install alike), else the
// executable's own folder. Falls back to the parent when neither holds them.
std::string app_root();

// <APPDATA or XDG_DATA_HOME or ~/.local/share>/Tolvaro, whether or not it exists.
std::string user_data_path();

// user_data_path(), created if missing.
// Nothing is cached: the environment is read on every call. Returns nothing,
// with `error` set, when the folder cannot be created.
std::optional<std::string> user_data_dir(std::string* error = nullptr);

// The current user's home folder (platform layer).
std::string home_dir();

// An environment variable's value as UTF-8 text, or "" when unset (platform
// layer: Windows keeps the environment in UTF-16).
std::string environment_value(const char* name);

}  // namespace tolvaro::runtime_paths
