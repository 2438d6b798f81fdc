#pragma once

#include "net/socket.hpp"
#include "roles/server/backend_choice.hpp"
#include "roles/server/engine_launch.hpp"
#include "roles/server/local_api.hpp"
#include "roles/server/session_store.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaro::server {

inline constexpr unsigned short PORT = 5000;
inline constexpr const char* SERVER_VERSION = "TolvaroHTTP/1.0";
// GET: {"running": true|false}, whether the capture engine holds its lock.
inline constexpr const char* ENGINE_STATUS_PATH = "/api/engine-status";

// Bounds on what one client may cost the server.
inline constexpr std::size_t MAX_HEADER_BYTES = 16 * 1024;
inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
inline constexpr std::chrono::milliseconds RECV_TIMEOUT{10'000};  // one silent gap
inline constexpr std::chrono::milliseconds HEAD_DEADLINE{20'000};  // the whole request head
inline constexpr std::chrono::milliseconds BODY_DEADLINE{20'000};  // the session body after it
inline constexpr std::chrono::milliseconds SEND_TIMEOUT{10'000};
// After the reply the server ends its side and reads on for at most this
// long, so unread request bytes never turn the close into a reset that eats
// the reply.
inline constexpr std::chrono::milliseconds LINGER_TIMEOUT{2'000};
inline constexpr std::size_t MAX_LINGER_BYTES = 256 * 1024;
inline constexpr std::chrono::milliseconds REFUSAL_SEND_TIMEOUT{200};

// The state every request thread shares; one instance per server process.
struct ServerContext {
    std::filesystem::path app_root;
    std::vector<std::string> allowed_origins;
    // API requests must name the server itself, so a rebound DNS name
    // cannot read the session through a browser.
    std::vector<std::string> allowed_hosts;
    SessionStore session;
    EngineLauncher launcher;
    // Where the dictionary lives; nothing counts as local.
    std::shared_ptr<BackendChoice> backend;
    // The default local user's session, nothing when the local dictionary
    // cannot give one.
    std::function<std::optional<LocalSession>()> local_session;
    // The local dictionary's auth and REST interface; null answers 503.
    std::shared_ptr<LocalApi> local_api;
};

// Reads one request from `socket`, answers it and closes the connection.
void handle_connection(ServerContext& context, net::Socket socket, const std::string& client_ip);

// Answers a connection the server has no thread for with a quick 503.
void refuse_connection(net::Socket socket, const std::string& client_ip);

// One line on standard output, whole even when threads print at once; it is
// written soon after, in the order lines were given.
void print_line(std::string_view line);
// Waits (boundedly) until every line given so far has been written.
void flush_output();
inline constexpr std::chrono::milliseconds OUTPUT_FLUSH_TIMEOUT{2'000};

}  // namespace tolvaro::server
