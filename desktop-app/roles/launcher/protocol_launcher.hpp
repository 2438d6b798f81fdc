#pragma once

#include "net/socket.hpp"
#include "startup/process_spawn.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvaro::protocol_launcher {

inline constexpr const char* SERVER_HOST = "127.0.0.1";
inline constexpr std::uint16_t SERVER_PORT = 5000;
inline constexpr int STARTUP_WAIT_TRIES = 24;
inline constexpr double STARTUP_WAIT_INTERVAL = 0.25;  // seconds, before each probe
inline constexpr std::uint16_t BOOTSTRAP_LOCK_PORT = 51478;
inline constexpr int BOOTSTRAP_LOCK_BACKLOG = 1;
inline constexpr double PROBE_TIMEOUT = 1.5;
inline constexpr double LAUNCH_TIMEOUT = 3.0;
inline constexpr double FALLBACK_POKE_TIMEOUT = 0.8;
// The server has no such route: its 404 is proof enough that it runs.
inline constexpr const char* PROBE_PATH = "/api/dictionary";
inline constexpr const char* LAUNCH_PATH = "/api/launch-capture";
inline constexpr const char* NO_AUTOBROWSER_VARIABLE = "TOLVARO_NO_AUTOBROWSER";

// The tolvaro:// launcher role: one pass; prints and shows nothing. Makes
// sure the local server runs, then has it launch the engine, else pokes or
// starts the engine itself. The link is never read.
void run();

// The bound bootstrap-lock socket, or nothing when another launcher holds it.
std::optional<net::Socket> _acquire_bootstrap_lock();

// The HTTP status of `method path` sent to the local server, 0 when no whole
// HTTP reply arrived within `timeout`. A non-empty `body` goes as JSON. The
// reply body is dropped; redirects are not followed and no proxy is used.
long _request(const std::string& method, const std::string& path, double timeout = PROBE_TIMEOUT,
              const std::string& body = "");
// The same against any loopback port.
long request_to(std::uint16_t port, const std::string& method, const std::string& path, double timeout,
                const std::string& body = "");

// Any HTTP reply to the probe, whatever its status.
bool _server_is_running();
// Starts the server (no argument) with the browser suppressed; false when it could not be started.
bool _spawn_server();
// POST /api/launch-capture; its outcome is ignored.
void _trigger_capture_launch();
// Pokes a running engine, else starts one; false when neither worked.
bool _fallback_direct_launch();

std::vector<std::string> _build_server_command();
process::Environment _build_server_env();
std::vector<std::string> _build_capture_command();
process::Environment _build_capture_env();

}  // namespace tolvaro::protocol_launcher
