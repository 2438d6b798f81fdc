#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The local dictionary's HTTP face: the auth and REST subset of the backend
// that the web app and the engine speak (/auth/v1/*, /rest/v1/*), and the
// default local user's session (/api/local-session). The handler reads the
// request and checks Host and Origin; everything after that is here.
namespace tolvaro::server {

struct LocalSession;

// A REST or auth request body is read up to this size (a word list import).
inline constexpr std::size_t MAX_REST_BODY_BYTES = 8 * 1024 * 1024;
// Sessions kept in memory at once; beyond it the oldest ends (never the
// default user's, which the engine and the web app share).
inline constexpr std::size_t MAX_LOCAL_SESSIONS = 1'000;
// The lifetime written in a session. Tokens stay valid until the server
// stops; clients refresh at this age.
inline constexpr std::chrono::seconds ACCESS_TOKEN_LIFETIME{std::chrono::hours(24 * 365)};
// A refresh token may be used again this long, for tabs that refresh at once.
inline constexpr std::chrono::seconds REFRESH_REUSE_WINDOW{10};

struct LocalApiRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // the raw text after '?', without a fragment
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

struct LocalApiReply {
    int status = 200;
    std::string body;  // JSON text, or empty
    std::vector<std::pair<std::string, std::string>> headers;
};

// True for the paths LocalApi answers.
bool is_local_api_path(std::string_view path);

class LocalApi {
public:
    // The dictionary in the user-data folder (nothing: `folder_error` says why
    // there is none); a folder or file that cannot be used still gives an
    // API, which answers 503 with the reason.
    static std::shared_ptr<LocalApi> open(const std::optional<std::filesystem::path>& folder,
                                          const std::string& folder_error);
    ~LocalApi();
    LocalApi(const LocalApi&) = delete;
    LocalApi& operator=(const LocalApi&) = delete;

    // One line for the console about where the dictionary is (or why not).
    std::string status_line() const;

    // Thread-safe.
    LocalApiReply answer(const LocalApiRequest& request);

    // The session /api/local-session hands out, for the engine's session
    // read; nothing while the dictionary cannot give one.
    std::optional<LocalSession> default_session();

    struct State;

private:
    explicit LocalApi(std::unique_ptr<State> state);
    std::unique_ptr<State> _state;
};

}  // namespace tolvaro::server
