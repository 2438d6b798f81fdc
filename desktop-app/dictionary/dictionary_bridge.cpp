#include "dictionary/dictionary_bridge.hpp"

#include "common/logging.hpp"
#include "dictionary/session_client.hpp"
#include "vocabulary/unicode_text.hpp"

#include <algorithm>
#include <chrono>

namespace tolvaro {
namespace {

const logging::Logger LOG("dictionary_bridge");

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

// Error bodies go to the log; an echoing proxy must not put credentials there.
std::string redacted(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
    }
    return text;
}

// Where a session's rows are, or nothing (logged as `failure_prefix`).
std::optional<session_client::DictionaryTarget> target_of(const nlohmann::json& session,
                                                          const std::string& failure_prefix, logging::Level level) {
    std::string why;
    auto target = session_client::dictionary_target(session, &why);
    if (!target) LOG.log(level, failure_prefix + why);
    else if (target->base_url.empty()) LOG.log(level, failure_prefix + "SUPABASE_URL is not set");
    else return target;
    return std::nullopt;
}

std::string owner_of(const session_client::DictionaryTarget& target, const nlohmann::json& session) {
    return target.base_url + "\n" + session.at("user_id").get<std::string>();
}

// The local server hands out the token itself: it goes nowhere else.
void aim(net::HttpRequest& request, const session_client::DictionaryTarget& target) {
    if (!target.local) return;
    request.use_proxy = false;
    request.follow_redirects = false;
}

// A row without a text `english` gives "", which only the empty word matches.
SavedWords words_of(const nlohmann::json& rows) {
    SavedWords words;
    for (const auto& row : rows) {
        auto it = row.is_object() ? row.find("english") : row.end();
        words.insert(it != row.end() && it->is_string() ? unicode_text::to_lower(it->get<std::string>()) : "");
    }
    return words;
}

}  // namespace

DictionaryBridge::DictionaryBridge() : DictionaryBridge(steady_seconds) {}
DictionaryBridge::DictionaryBridge(Clock clock) : _clock(std::move(clock)) {}

net::HeaderList DictionaryBridge::_headers(const session_client::DictionaryTarget& target,
                                           const std::string& access_token, const net::HeaderList& extra) const {
    net::HeaderList headers;
    if (!target.anon_key.empty()) headers.emplace_back("apikey", target.anon_key);
    headers.emplace_back("Authorization", "Bearer " + access_token);
    headers.emplace_back("Content-Type", "application/json");
    headers.insert(headers.end(), extra.begin(), extra.end());
    return headers;
}

SavedWords DictionaryBridge::_cached_words(const std::optional<std::string>& owner) {
    std::lock_guard lock(_mutex);
    if (owner && *owner != _cache_owner) return {};
    return _cache;
}

SavedWords DictionaryBridge::load_words() { return _load_words(std::nullopt); }

SavedWords DictionaryBridge::_load_words(std::optional<nlohmann::json> session) {
    double started = _clock();
    // A caller without a session gets fresh rows for no request at all; one
    // with a session (add_word) only rows fetched for its own place and user,
    // so a backend chosen meanwhile is followed at once.
    if (!session) {
        {
            std::lock_guard lock(_mutex);
            if (_cache_time && started - *_cache_time < CACHE_TTL_SECONDS) return _cache;
        }
        session = session_client::get_active_session();
    }
    if (!session) return _cached_words();
    const auto& token = session->at("access_token").get_ref<const std::string&>();

    auto target = target_of(*session, "Kelime listesi çekilemedi: ", logging::Level::warning);
    if (!target) return _cached_words(std::string());
    const std::string owner = owner_of(*target, *session);
    {
        std::lock_guard lock(_mutex);
        if (_cache_time && started - *_cache_time < CACHE_TTL_SECONDS && _cache_owner == owner) return _cache;
    }
    net::HttpRequest request;
    // The user id is encoded so that it cannot add conditions to the query.
    request.url = target->base_url + "/rest/v1/words?select=english&user_id=eq." +
                  net::url_encode(session->at("user_id").get_ref<const std::string&>());
    request.headers = _headers(*target, token);
    request.timeout_seconds = LIST_TIMEOUT_SECONDS;
    aim(request, *target);
    net::HttpResponse response = net::http_request(request);

    std::string error;
    nlohmann::json rows;
    if (!response.ok) {
        error = response.error;
    } else if (response.status < 200 || response.status > 299) {
        error = "HTTP " + std::to_string(response.status) + " " +
                redacted(unicode_text::drop_invalid_utf8(response.body), {token, target->anon_key});
    } else {
        rows = nlohmann::json::parse(response.body, nullptr, false);
        if (rows.is_discarded()) error = "reply is not JSON";
        else if (!rows.is_array()) error = "reply is not a list";
    }
    if (!error.empty()) {
        LOG.warning("Kelime listesi çekilemedi: " + error);
        return _cached_words(owner);
    }
    SavedWords fresh = words_of(rows);
    std::lock_guard lock(_mutex);
    _cache = fresh;
    _cache_time = started;
    _cache_owner = owner;
    return fresh;
}

SaveResult DictionaryBridge::add_word(const NewWord& word) {
    bool answered = false;
    auto session = session_client::get_active_session(session_client::SESSION_TIMEOUT_SECONDS, &answered);
    if (!session && !answered) {
        // Not "sign in first": the words on this computer need no account.
        LOG.warning("Tolvaro sunucusu yanıt vermedi - kelime kaydedilemedi.");
        return {SaveOutcome::no_server};
    }
    if (!session) {
        LOG.warning("Aktif oturum yok - kelime kaydedilemedi.");
        return {SaveOutcome::no_session};
    }
    const auto& token = session->at("access_token").get_ref<const std::string&>();

    // The session just fetched serves the list too: one local round trip fewer.
    if (_load_words(session).count(unicode_text::to_lower(word.english))) return {SaveOutcome::duplicate};

    auto target = target_of(*session, "Kelime kaydedilemedi: ", logging::Level::error);
    if (!target) return {SaveOutcome::connection_error};
    nlohmann::ordered_json row = {
        {"user_id", session->at("user_id")},
        {"english", word.english},
        {"turkish", word.turkish},
        {"example", word.example},
        {"level", word.level},
        {"category", word.category},
        {"language", word.language},
        {"word_type", word.word_type},
        {"notes", "captured from screen"},
        {"source", "capture"},
    };
    net::HttpRequest request;
    request.method = "POST";
    request.url = target->base_url + "/rest/v1/words";
    request.headers = _headers(*target, token, {{"Prefer", "return=minimal"}});
    aim(request, *target);
    // Invalid UTF-8 in a field is replaced rather than failing the dump.
    request.body = row.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    request.timeout_seconds = INSERT_TIMEOUT_SECONDS;
    net::HttpResponse response = net::http_request(request);

    if (!response.ok) {
        LOG.error("Kelime kaydedilemedi: " + response.error);
        // A time-out may have landed: a retry then meets the row (409, duplicate).
        return {response.timed_out ? SaveOutcome::timeout : SaveOutcome::connection_error};
    }
    if (response.status >= 200 && response.status <= 299) {
        std::lock_guard lock(_mutex);
        _cache_time.reset();  // the next load_words fetches the list with the new word
        return {SaveOutcome::saved};
    }
    std::string body = unicode_text::drop_invalid_utf8(response.body);
    if (response.status == 409 || ascii_lower(body).find("duplicate") != std::string::npos)
        return {SaveOutcome::duplicate};
    if (body.find("daily_capture_limit_exceeded") != std::string::npos) return {SaveOutcome::daily_limit};
    LOG.error("Kelime kaydedilemedi: " + std::to_string(response.status) + " " +
              redacted(body, {token, target->anon_key}));
    // The backend no longer takes the token the web app handed over.
    if (response.status == 401) return {SaveOutcome::session_expired};
    return {SaveOutcome::server_error, response.status};
}

}  // namespace tolvaro
