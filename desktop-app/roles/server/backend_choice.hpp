#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

// Where the dictionary lives: the local server itself, or a Supabase project
// the user chose at run time. The choice is kept in backend.json in the
// user-data folder.
namespace tolvaro::server {

inline constexpr const char* BACKEND_FILE_NAME = "backend.json";
inline constexpr std::size_t MAX_BACKEND_FILE_BYTES = 16 * 1024;
inline constexpr std::size_t MAX_PROJECT_URL_BYTES = 2048;
inline constexpr std::size_t MAX_ANON_KEY_BYTES = 4096;
// Each check request; four of them run one after another.
inline constexpr double PROJECT_CHECK_TIMEOUT_SECONDS = 8.0;
inline constexpr double PROJECT_CONNECT_TIMEOUT_SECONDS = 5.0;
inline constexpr std::size_t MAX_CHECK_REPLY_BYTES = 64 * 1024;
// The tables both clients use: a project that lacks one has not had
// backend/schema.sql applied.
inline constexpr std::array<const char*, 4> PROJECT_TABLES = {"words", "word_reviews", "review_log",
                                                              "review_settings"};

struct Backend {
    enum class Mode { local, cloud };
    Mode mode = Mode::local;
    std::string url;       // cloud: the project's base, without a trailing slash
    std::string anon_key;  // cloud: the project's public key

    bool operator==(const Backend&) const = default;
    // {"mode":"local"} or {"mode":"cloud","url":...,"anon_key":...}
    nlohmann::ordered_json to_json() const;
};

// A choice's result: 200, or the HTTP status for the web app with a Turkish
// reason.
struct BackendOutcome {
    int status = 200;
    std::string message;
    bool ok() const { return status == 200; }
};

// The choice a request or the file describes (the URL tidied), or nothing
// with a Turkish `failure`.
std::optional<Backend> backend_from_json(const nlohmann::json& value, std::string& failure);

// Cloud with the deployment's SUPABASE_URL and SUPABASE_ANON_KEY (the build's
// values or the environment's) when both are set, else local.
Backend deployment_backend();

// Proves that `cloud` answers with its key and has every PROJECT_TABLES
// table, through the product's HTTP client; redirects are not followed.
using ProjectCheck = std::function<BackendOutcome(const Backend& cloud)>;
BackendOutcome check_project(const Backend& cloud);

// The current choice, read once from `folder`/backend.json and replaced only
// by a choice that passed its check and was written. Safe from any thread.
class BackendChoice {
public:
    // `folder`: the user-data folder, nothing when it could not be made
    // (`folder_error` says why; choices then fail with it).
    BackendChoice(std::optional<std::filesystem::path> folder, std::string folder_error = {},
                  std::function<Backend()> fallback = deployment_backend, ProjectCheck check = check_project);

    Backend current() const;
    // `request` as the web app posts it; the old choice stays on any failure.
    BackendOutcome choose(const nlohmann::json& request);

private:
    void _load();
    std::string _write(const Backend& backend) const;
    std::filesystem::path _file() const;

    std::optional<std::filesystem::path> _folder;
    std::string _folder_error;
    std::function<Backend()> _fallback;
    ProjectCheck _check;
    mutable std::mutex _mutex;    // guards _stored
    std::mutex _choose_mutex;     // one choice at a time, held across its check
    std::optional<Backend> _stored;  // nothing: no file, the fallback holds
};

}  // namespace tolvaro::server
