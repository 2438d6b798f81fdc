#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tolvaro::session_client {

// The local server's base; the deployment setting TOLVARO_LOCAL_SERVER_URL
// moves it (tests do, so they need not hold port 5000).
inline constexpr const char* DEFAULT_LOCAL_SERVER_URL = "http://127.0.0.1:5000";
inline constexpr double SESSION_TIMEOUT_SECONDS = 2.0;

// <local server>/api/session
std::string SESSION_URL();

// The reply object of the local server when it names a session (a non-empty
// `access_token` and `user_id`), else nothing. Keeps no state, logs nothing.
std::optional<nlohmann::json> get_active_session(double timeout = SESSION_TIMEOUT_SECONDS);

}  // namespace tolvaro::session_client
