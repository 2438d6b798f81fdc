/*
 * Asks the local server for the signed-in session and works out from the reply where that user's
 * dictionary is. get_active_session fetches and checks the reply; the resulting JSON object then
 * goes to dictionary_target, which turns it into a base URL, a key and a local flag. The two share
 * no state, and the settings they need are looked up again on each call.
 */
#include "dictionary/session_client.hpp"

#include "common/deployment.hpp"
#include "common/supabase_config.hpp"
#include "net/http_client.hpp"

namespace tolvaro::session_client {
namespace {

bool non_empty_text(const nlohmann::json& object, const char* key) {
    // The type test must come before get_ref, which throws on a value that is not a string; a
    // missing key, null or number just gives false.
    auto it = object.find(key);
    return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

std::string LOCAL_SERVER_URL() {
    std::string base = deployment_setting("TOLVARO_LOCAL_SERVER_URL", DEFAULT_LOCAL_SERVER_URL);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string SESSION_URL() { return LOCAL_SERVER_URL() + "/api/session"; }

std::optional<DictionaryTarget> dictionary_target(const nlohmann::json& session, std::string* failure) {
    auto fail = [&](std::string why) -> std::optional<DictionaryTarget> {
        if (failure) *failure = std::move(why);
        return std::nullopt;
    };
    auto backend = session.find("backend");
    if (backend == session.end() || backend->is_null())
        return DictionaryTarget{supabase_config::SUPABASE_URL(), supabase_config::SUPABASE_ANON_KEY(), false};
    if (*backend == "local") return DictionaryTarget{LOCAL_SERVER_URL(), "", true};
    if (*backend != "cloud") return fail("the session names an unknown backend");
    if (!non_empty_text(session, "backend_url") || !non_empty_text(session, "anon_key"))
        return fail("the session names the cloud without its address or key");
    std::string url = session.at("backend_url").get<std::string>();
    // The key and the user's token go to this address only over the web's schemes.
    if (!url.starts_with("https://") && !url.starts_with("http://"))
        return fail("the session's backend address is not an http(s) URL");
    while (!url.empty() && url.back() == '/') url.pop_back();
    return DictionaryTarget{std::move(url), session.at("anon_key").get<std::string>(), false};
}

std::optional<nlohmann::json> get_active_session(double timeout, bool* answered) {
    net::HttpRequest request;
    request.url = SESSION_URL();
    request.timeout_seconds = timeout;
    // The reply carries the access token: it comes from the local server
    // directly, never through a proxy or from wherever a redirect points.
    request.use_proxy = false;
    request.follow_redirects = false;
    net::HttpResponse response = net::http_request(request);
    // Set for an error status too, so add_word can tell a server that did not answer (no_server)
    // from one that has no usable session (no_session).
    if (answered) *answered = response.ok;
    if (!response.ok || response.status < 200 || response.status > 299) return std::nullopt;
    // The parser rejects invalid UTF-8 as well as invalid JSON.
    nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
    // Callers read both fields with at() and get_ref, which throw on a missing key or a
    // non-string; this check is what lets them do so unguarded.
    if (!non_empty_text(reply, "access_token") || !non_empty_text(reply, "user_id")) return std::nullopt;
    return reply;
}

}  // namespace tolvaro::session_client
