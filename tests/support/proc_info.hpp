#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tolvaro::testing {

// Looks at other processes through /proc without touching their sockets:
// connecting to a lock port would count as a poke.

// Whether some socket listens on 127.0.0.1:`port` (or on any address).
bool port_listening(std::uint16_t port);
// The processes holding that listening socket (empty when none or unknown).
std::vector<pid_t> pids_listening_on(std::uint16_t port);
// Live processes whose executable is exactly `exe_path`.
std::vector<pid_t> pids_running(const std::string& exe_path);

std::vector<std::string> process_args(pid_t pid);  // argv, argv[0] included
std::map<std::string, std::string> process_environment(pid_t pid);
std::string process_cwd(pid_t pid);
std::string process_exe(pid_t pid);

// SIGTERM, then SIGKILL after `grace_ms`; returns once the process is gone or a zombie.
void kill_and_wait(pid_t pid, int grace_ms = 3000);

}  // namespace tolvaro::testing
