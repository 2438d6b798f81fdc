#include "dictionary/session_client.hpp"

#include "common/deployment.hpp"
#include "net/http_client.hpp"

namespace tolvaro::session_client {
namespace {

bool non_empty_text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

std::string SESSION_URL() {
    std::string base = deployment_setting("TOLVARO_LOCAL_SERVER_URL", DEFAULT_LOCAL_SERVER_URL);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/api/session";
}

std::optional<nlohmann::json> get_active_session(double timeout) {
    net::HttpRequest request;
    request.url = SESSION_URL();
    request.timeout_seconds = timeout;
    // The reply carries the access token: it comes from the local server
    // directly, never through a proxy or from wherever a redirect points.
    request.use_proxy = false;
    request.follow_redirects = false;
    net::HttpResponse response = net::http_request(request);
    if (!response.ok || response.status < 200 || response.status > 299) return std::nullopt;
    // The parser rejects invalid UTF-8 as well as invalid JSON.
    nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
    if (!non_empty_text(reply, "access_token") || !non_empty_text(reply, "user_id")) return std::nullopt;
    return reply;
}

}  // namespace tolvaro::session_client
