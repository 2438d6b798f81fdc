#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tolvaro::testing {

// Environment changes for a child process ("-NAME" with "" removes NAME).
using XdgEnv = std::map<std::string, std::string>;

// Runs `argv` (argv[0] looked up on PATH) with `env` over this process's
// environment, as on a desktop without a known desktop environment:
// XDG_CURRENT_DESKTOP=X-Generic, so xdg-utils take their generic path without
// probing D-Bus or X properties. Its exit status, or -1 when it did not end
// within `limit`; standard output and error go to `output`.
int run_tool(const std::vector<std::string>& argv, const XdgEnv& env, std::string* output = nullptr,
             std::chrono::milliseconds limit = std::chrono::seconds(60));

// What `xdg-mime query default <mime_type>` answers, without the line break.
std::string xdg_mime_default(const XdgEnv& env, const std::string& mime_type = "x-scheme-handler/tolvaro");

// What desktop-file-validate says about the entry at `path` ("" when nothing).
std::string desktop_file_problems(const std::string& path);

}  // namespace tolvaro::testing
