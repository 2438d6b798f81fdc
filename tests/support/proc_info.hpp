#pragma once

#include "support/test_process.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tolvaro::testing {

// Looks at other processes without touching their sockets (connecting to a
// lock port would count as a poke): /proc on Linux; on Windows the TCP table,
// a process snapshot and the process's own parameter block.

// Whether some socket listens on 127.0.0.1:`port` (or on any address).
bool port_listening(std::uint16_t port);
// The processes holding that listening socket (empty when none or unknown).
std::vector<ProcessId> pids_listening_on(std::uint16_t port);
// Live processes whose executable is exactly `exe_path` (on Windows compared
// as a path: separators and letter case do not count).
std::vector<ProcessId> pids_running(const std::string& exe_path);

std::vector<std::string> process_args(ProcessId pid);  // argv, argv[0] included
std::map<std::string, std::string> process_environment(ProcessId pid);
// Linux: as the kernel gives it; Windows: without the trailing separator.
std::string process_cwd(ProcessId pid);
std::string process_exe(ProcessId pid);

// SIGTERM, then SIGKILL after `grace_ms`; returns once the process is gone or
// a zombie. Windows has no polite request for a console-less process: it is
// terminated at once.
void kill_and_wait(ProcessId pid, int grace_ms = 3000);

}  // namespace tolvaro::testing
