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

// The web app, as the local server serves it.
inline const std::string WEB_APP_URL = "http://localhost:" + std::to_string(SERVER_PORT);

// The server (no argument), started with the browser suppressed.
std::vector<std::string> server_command();
process::Environment server_env();
// The same, for a user who asked for the web app: the browser suppression
// this process may have inherited is not passed on.
process::Environment server_env_with_browser();
// The capture engine.
std::vector<std::string> engine_command();
process::Environment engine_env();

// Starts `command` detached in the application root with `env`, its output
// appended to `log_file` in the user-data folder's logs (discarded when that
// folder cannot be had); false when it could not be started.
bool spawn_role(const std::vector<std::string>& command, const process::Environment& env, const char* log_file);

// What opening the web app came to.
enum class DictionaryOpen {
    opened,          // the browser was started on the running server's page
    server_starting, // no server answered: one was started, which opens the browser once it serves
    port_taken,      // another program answers on the server's port
    no_browser,      // the server runs but no browser could be started
    not_started,     // no server answered and none could be started
};
// The dictionary one click away: the browser on the running local server's
// page, else the server started (`server` is its command line), which opens
// the page itself. Blocks for the identity probe (PROBE_TIMEOUT at most).
DictionaryOpen open_dictionary(const std::vector<std::string>& server = server_command());

}  // namespace tolvaro::role_launch
