// The local API of a core-only build, which has no SQLite or ICU: every
// route answers that this build keeps no dictionary.
#include "roles/server/local_api.hpp"
#include "roles/server/session_store.hpp"

#include <nlohmann/json.hpp>

namespace tolvaro::server {

namespace {
constexpr const char* MESSAGE = "Bu Tolvaro yapısında yerel sözlük yok.";
}

struct LocalApi::State {};

bool is_local_api_path(std::string_view path) {
    return path.starts_with("/rest/v1/") || path.starts_with("/auth/v1/") || path == "/api/local-session";
}

LocalApi::LocalApi(std::unique_ptr<State> state) : _state(std::move(state)) {}
LocalApi::~LocalApi() = default;

std::shared_ptr<LocalApi> LocalApi::open(const std::optional<std::filesystem::path>&, const std::string&) {
    return std::shared_ptr<LocalApi>(new LocalApi(std::make_unique<State>()));
}

std::string LocalApi::status_line() const { return std::string(" ") + MESSAGE; }

LocalApiReply LocalApi::answer(const LocalApiRequest&) {
    nlohmann::ordered_json body{{"code", "58030"}, {"details", nullptr}, {"hint", nullptr}, {"message", MESSAGE}};
    return {503, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), {}};
}

std::optional<LocalSession> LocalApi::default_session() { return std::nullopt; }

}  // namespace tolvaro::server
