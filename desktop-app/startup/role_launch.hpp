#pragma once

// What more than one role needs to start or find another: the local server's
// address and identity probe, and the command lines of the server and the
// engine.

#include "startup/local_identity.hpp"
#include "startup/process_spawn.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvaro::role_launch {

inline constexpr const char* SERVER_HOST = "127.0.0.1";
inline constexpr std::uint16_t SERVER_PORT = 5000;
inline constexpr double PROBE_TIMEOUT = 1.5;
// The server's identity route: only Tolvaro's answer counts as the server.
inline constexpr const char* PROBE_PATH = local_identity::PATH;
inline constexpr std::size_t MAX_IDENTITY_BYTES = 4096;
inline constexpr const char* NO_AUTOBROWSER_VARIABLE = "TOLVARO_NO_AUTOBROWSER";

inline constexpr const char* MESSAGE_PORT_TAKEN =
    "5000 numaralı port başka bir program tarafından kullanılıyor; Tolvaro sunucusu çalıştırılamıyor. "
    "O programı kapatıp yeniden deneyin.";

// Who answers on a loopback port: no one with a whole HTTP reply (nothing
// listens, or it never answers), Tolvaro's server (its identity reply), or
// another program (any other HTTP reply).
enum class PortHolder { no_answer, tolvaro, other };
PortHolder port_holder(std::uint16_t port = SERVER_PORT, double timeout = PROBE_TIMEOUT);

// The server (no argument), started with the browser suppressed.
std::vector<std::string> server_command();
process::Environment server_env();
// The capture engine.
std::vector<std::string> engine_command();
process::Environment engine_env();

}  // namespace tolvaro::role_launch
