#pragma once

#include "net/socket.hpp"
#include "startup/process_spawn.hpp"
#include "startup/role_launch.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvaro::protocol_launcher {

inline constexpr const char* SERVER_HOST = role_launch::SERVER_HOST;
inline constexpr std::uint16_t SERVER_PORT = role_launch::SERVER_PORT;
inline constexpr int STARTUP_WAIT_TRIES = 24;
inline constexpr double STARTUP_WAIT_INTERVAL = 0.25;  // seconds, before each probe
inline constexpr std::uint16_t BOOTSTRAP_LOCK_PORT = 51478;
inline constexpr int BOOTSTRAP_LOCK_BACKLOG = 1;
inline constexpr double PROBE_TIMEOUT = role_launch::PROBE_TIMEOUT;
inline constexpr double LAUNCH_TIMEOUT = 3.0;
inline constexpr double FALLBACK_POKE_TIMEOUT = 0.8;
inline constexpr const char* PROBE_PATH = role_launch::PROBE_PATH;
inline constexpr const char* LAUNCH_PATH = "/api/launch-capture";

inline constexpr const char* MESSAGE_PORT_TAKEN = role_launch::MESSAGE_PORT_TAKEN;
inline constexpr const char* MESSAGE_LAUNCH_FAILED = "Tolvaro sunucusu ekran okuyucuyu başlatamadı.";
inline constexpr const char* MESSAGE_NOTHING_STARTED = "Ne Tolvaro sunucusu ne ekran okuyucu başlatılabildi.";

// The tolvaro:// launcher role: one pass, silent when it works. Makes sure
// the local server runs, then has it launch the engine, else pokes or starts
// the engine itself. The link is never read. Returns the exit status: not 0
// (with one Turkish line on standard error) when another program holds the
// server's port or nothing could be started.
int run();

using role_launch::PortHolder;
using role_launch::port_holder;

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

// The identity probe of the server's port.
PortHolder _server_port_holder();
// Starts the server (no argument) with the browser suppressed; false when it could not be started.
bool _spawn_server();
// POST /api/launch-capture; true when the server answered 200.
bool _trigger_capture_launch();
// Pokes a running engine, else starts one; false when neither worked.
bool _fallback_direct_launch();

}  // namespace tolvaro::protocol_launcher
