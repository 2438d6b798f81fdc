#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tolvaro::session_client {

// The local server's base; the deployment setting TOLVARO_LOCAL_SERVER_URL
// moves it (tests do, so they need not hold port 5000).
inline constexpr const char* DEFAULT_LOCAL_SERVER_URL = "http://127.0.0.1:5000";
inline constexpr double SESSION_TIMEOUT_SECONDS = 2.0;

// The local server's base URL, without a trailing slash.
std::string LOCAL_SERVER_URL();
// <local server>/api/session
std::string SESSION_URL();

// Where a session's dictionary is: its REST and auth paths hang off `base_url`.
struct DictionaryTarget {
    std::string base_url;  // "" when the deployment names no project
    std::string anon_key;  // "" for the local server, which takes none
    bool local = false;    // the local server: never through a proxy or a redirect
};

// The place a session names: "backend":"cloud" with its `backend_url` and
// `anon_key`, "backend":"local" the local server; without the field the
// deployment's SUPABASE_URL and SUPABASE_ANON_KEY, as before sessions named
// one. Nothing, with `failure` set, when the session names one unusably.
std::optional<DictionaryTarget> dictionary_target(const nlohmann::json& session, std::string* failure = nullptr);

// The reply object of the local server when it names a session (a non-empty
// `access_token` and `user_id`), else nothing. `answered`, when given, says
// whether the server replied at all. Keeps no state, logs nothing.
std::optional<nlohmann::json> get_active_session(double timeout = SESSION_TIMEOUT_SECONDS, bool* answered = nullptr);

}  // namespace tolvaro::session_client
