/*
 * Answers the auth, REST and default-session requests of the local dictionary, with the sessions
 * kept in memory. LocalApi::answer picks a State method by path and HTTP method; where a route
 * needs a user, that method turns the bearer or refresh token into a session and then asks the
 * dictionary. One mutex guards the session and token tables. It is not held during dictionary
 * calls, so a route that goes back to the tables after such a call has to check them again.
 */
#include "roles/server/local_api.hpp"
#include "roles/server/session_store.hpp"

#include "common/utf8_path.hpp"
#include "localdict/local_dictionary.hpp"
#include "localdict/random_bytes.hpp"
#include "localdict/values.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <variant>

namespace tolvaro::server {

using Json = nlohmann::ordered_json;
using localdict::LocalDictionary;

namespace {

constexpr std::string_view REST_PREFIX = "/rest/v1/";
constexpr std::string_view AUTH_PREFIX = "/auth/v1/";
constexpr std::size_t ACCESS_TOKEN_RANDOM_BYTES = 32;  // 256 bits
constexpr std::size_t REFRESH_TOKEN_RANDOM_BYTES = 24;

// Whole seconds since the Unix epoch, the unit of iat, exp and used_at.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// -1 marks a character that is no hex digit; url_decode tests for it before doing any arithmetic.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding of one query component: %XX and '+' for a space.
std::string url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // "%C3" gives 12 * 16 + 3 = 195, a single byte, so a non-ASCII letter in UTF-8 is put
            // together from several escapes.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            // A '%' without two hex digits after it is kept as it stands: "100%" stays "100%".
            out += c;
        }
    }
    return out;
}

// Splits at '&' and '=' before decoding, so an escaped %26 or %3D stays inside its value. Order
// and repeated names are kept. "a=1&&b" gives ("a", "1") and ("b", ""): an empty pair is dropped,
// and a name without '=' gets an empty value.
localdict::QueryParams parse_query(std::string_view query) {
    localdict::QueryParams out;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            out.emplace_back(url_decode(pair.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

// The first value of a repeated name wins. A missing name and an empty value both give "", so
// callers cannot tell them apart.
std::string query_value(std::string_view query, std::string_view name) {
    for (const auto& [key, value] : parse_query(query))
        if (key == name) return value;
    return {};
}

// `name` must be in lower case, as the map's keys are; the look-up is exact.
std::string header(const LocalApiRequest& request, const std::string& name) {
    auto it = request.headers.find(name);
    return it == request.headers.end() ? std::string() : it->second;
}

// The scheme matches in any letter case, and extra spaces are dropped: "BEARER  abc" gives "abc".
// Nothing means that no bearer scheme was sent; the scheme with nothing after its space gives an
// empty token, which counts as a token that was sent.
std::optional<std::string> bearer_token(const LocalApiRequest& request) {
    std::string value = header(request, "authorization");
    if (value.size() < 7) return std::nullopt;
    std::string scheme = value.substr(0, 7);
    // The cast is needed because std::tolower is undefined for a negative char.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "bearer ") return std::nullopt;
    std::string token = value.substr(7);
    while (!token.empty() && token.front() == ' ') token.erase(token.begin());
    return token;
}

// Invalid UTF-8 in a string is written as U+FFFD; under the default error handler dump() would
// throw on it.
LocalApiReply json_reply(int status, const Json& body) {
    return {status, body.dump(-1, ' ', false, Json::error_handler_t::replace), {}};
}

// Auth errors in the backend's legacy form, which the client library reads.
LocalApiReply auth_error(int status, const std::string& error_code, const std::string& message) {
    return json_reply(status, Json{{"code", status}, {"error_code", error_code}, {"msg", message}});
}

// Absent details and hint are written as null, so the reply has the same four keys either way.
// Auth routes use this form too when the dictionary itself reports the error.
LocalApiReply rest_error(const localdict::RestError& error) {
    Json body{{"code", error.code},
              {"details", error.details ? Json(*error.details) : Json()},
              {"hint", error.hint ? Json(*error.hint) : Json()},
              {"message", error.message}};
    return json_reply(error.status, body);
}

// The /api/* form of a failure, as /api/session and /api/launch-capture answer.
LocalApiReply api_error(int status, const std::string& message) {
    return json_reply(status, Json{{"status", "error"}, {"message", message}});
}

// Only the id and creation time come from the dictionary. The update and last sign-in times repeat
// the creation time, so a refresh does not move them.
Json user_json(const localdict::LocalUser& user) {
    std::string created = localdict::format_timestamp(user.created_at);
    return Json{{"id", user.id},
                {"aud", "authenticated"},
                {"role", "authenticated"},
                {"email", ""},
                {"phone", ""},
                {"app_metadata", Json{{"provider", "anonymous"}, {"providers", Json::array({"anonymous"})}}},
                {"user_metadata", Json::object()},
                {"identities", Json::array()},
                {"created_at", created},
                {"updated_at", created},
                {"last_sign_in_at", created},
                {"is_anonymous", true}};
}

}  // namespace

// The two prefixes cover whole subtrees, while /api/local-session must match exactly.
// local_api_unavailable.cpp repeats this list for core-only builds, so a new path belongs in both.
bool is_local_api_path(std::string_view path) {
    return path.starts_with(REST_PREFIX) || path.starts_with(AUTH_PREFIX) || path == "/api/local-session";
}

// The dictionary and the tables behind one LocalApi, with the route methods that use them. The
// tables refer to each other by session id, and end_session is the one place that takes a session
// out of them.
struct LocalApi::State {
    std::unique_ptr<LocalDictionary> dictionary;  // null when the folder is unusable
    std::string open_problem;

    // access_token is the newest one issued; issue replaces it on each refresh.
    struct Session {
        std::string user_id;
        std::string access_token;
    };
    // used_at is the second of the first use, empty until then. Used tokens stay until their
    // session ends, which lets token() tell a late reuse from an unknown token.
    struct Refresh {
        std::string session_id;
        std::optional<std::int64_t> used_at;
    };
    // Guards the tables below, not `dictionary`. It is not recursive: issue, end_session and
    // token_owner expect it to be held and must not lock it themselves.
    std::mutex mutex;
    std::map<std::string, Session> sessions;             // by session id
    std::deque<std::string> session_order;               // oldest first
    std::map<std::string, std::string> access_tokens;    // token -> session id
    std::map<std::string, Refresh> refresh_tokens;
    std::string default_session;

    std::string problem() const { return dictionary ? dictionary->problem() : open_problem; }

    // --- sessions (caller holds the lock) ---

    std::string new_access_token(const std::string& session_id, const std::string& user_id, std::int64_t issued) {
        Json header{{"alg", "none"}, {"typ", "JWT"}};
        // A token issued at second 1,000 gets exp 1,000 + 31,536,000 = 31,537,000, which is 365
        // days later.
        Json claims{{"aud", "authenticated"},
                    {"exp", issued + ACCESS_TOKEN_LIFETIME.count()},
                    {"iat", issued},
                    {"iss", "tolvaro-local"},
                    {"sub", user_id},
                    {"role", "authenticated"},
                    {"session_id", session_id},
                    {"is_anonymous", true}};
        // JWT-shaped so that clients can read the claims; the last part is
        // random, and only the token kept here is valid.
        return localdict::base64url(header.dump()) + "." + localdict::base64url(claims.dump()) + "." +
               localdict::random_base64url(ACCESS_TOKEN_RANDOM_BYTES);
    }

    // Removes the session, its refresh tokens and its newest access token; an unknown id changes
    // nothing. Clearing default_session makes the next default_local_session call start a new one.
    void end_session(const std::string& session_id) {
        auto it = sessions.find(session_id);
        if (it == sessions.end()) return;
        access_tokens.erase(it->second.access_token);
        for (auto r = refresh_tokens.begin(); r != refresh_tokens.end();)
            r = r->second.session_id == session_id ? refresh_tokens.erase(r) : std::next(r);
        sessions.erase(it);
        std::erase(session_order, session_id);
        if (default_session == session_id) default_session.clear();
    }

    // A new token pair for the session (a new session when `session_id` is empty).
    Json issue(const localdict::LocalUser& user, std::string session_id) {
        if (session_id.empty()) {
            session_id = localdict::random_uuid();
            // Room is made before the new session goes in: with 1,000 held, one ends and the new
            // one brings the count back to 1,000.
            while (sessions.size() >= MAX_LOCAL_SESSIONS) {
                // Looks past the default session wherever it stands in the order, so the next
                // oldest ends instead.
                auto oldest = std::find_if(session_order.begin(), session_order.end(),
                                           [&](const std::string& id) { return id != default_session; });
                // Nothing but the default session is left to end; without this the loop would not
                // stop.
                if (oldest == session_order.end()) break;
                // Passed as a copy, because end_session erases this element from session_order and
                // still reads the id afterwards.
                end_session(std::string(*oldest));
            }
            sessions[session_id] = Session{user.id, ""};
            // default_local_session relies on the new id being the last one here.
            session_order.push_back(session_id);
        }
        // When an id was passed in, the session must still exist: operator[] would otherwise
        // create one with no user and no place in session_order.
        Session& session = sessions[session_id];
        std::int64_t issued = now_seconds();
        // Earlier access tokens of the session stay valid, as signed ones would.
        session.access_token = new_access_token(session_id, user.id, issued);
        access_tokens[session.access_token] = session_id;
        std::string refresh = localdict::random_base64url(REFRESH_TOKEN_RANDOM_BYTES);
        // Earlier refresh tokens of the session stay in the table with their own used_at.
        refresh_tokens[refresh] = Refresh{session_id, std::nullopt};
        return Json{{"access_token", session.access_token},
                    {"token_type", "bearer"},
                    {"expires_in", ACCESS_TOKEN_LIFETIME.count()},
                    {"expires_at", issued + ACCESS_TOKEN_LIFETIME.count()},
                    {"refresh_token", refresh},
                    {"user", user_json(user)}};
    }

    // The session id and user of an access token.
    std::optional<std::pair<std::string, std::string>> token_owner(const std::string& token) {
        auto it = access_tokens.find(token);
        if (it == access_tokens.end()) return std::nullopt;
        // An older access token can still be in the map after its session has ended, so finding
        // the token is not enough.
        auto session = sessions.find(it->second);
        if (session == sessions.end()) return std::nullopt;
        return std::make_pair(it->second, session->second.user_id);
    }

    // --- routes ---

    LocalApiReply unavailable() const {
        // Callers come here when `dictionary` is null, so the reason is open_problem; the fixed
        // text fills in for an empty one.
        std::string why = problem();
        return rest_error({503, "58030", why.empty() ? "Yerel sözlük kullanılamıyor." : why, std::nullopt, std::nullopt});
    }

    // The default local user's session, made on first need; else why not.
    std::variant<LocalSession, std::string> default_local_session() {
        if (!dictionary) return open_problem;
        // Asked before the lock is taken, so that other requests do not wait on the dictionary.
        auto user = dictionary->default_user();
        if (auto* error = std::get_if<localdict::RestError>(&user)) return error->message;
        const auto& local = std::get<localdict::LocalUser>(user);
        std::lock_guard lock(mutex);
        if (default_session.empty() || !sessions.contains(default_session)) {
            issue(local, "");
            // issue returns the reply JSON, not the id. The lock has been held since, so the last
            // id in the order is the one just made.
            default_session = session_order.back();
        }
        // This is the session's newest token: once a client has refreshed the shared session,
        // later callers get the token from that refresh.
        return LocalSession{sessions[default_session].access_token, local.id};
    }

    LocalApiReply local_session() {
        auto session = default_local_session();
        if (auto* why = std::get_if<std::string>(&session)) return api_error(503, *why);
        const auto& local = std::get<LocalSession>(session);
        return json_reply(200, Json{{"access_token", local.access_token}, {"user_id", local.user_id}, {"backend", "local"}});
    }

    // Makes a new user and a first session for it. The body is checked in full before create_user,
    // so a refused request leaves no user behind. An empty body counts as {}.
    LocalApiReply signup(const LocalApiRequest& request) {
        Json body = Json::object();
        if (!request.body.empty()) {
            try {
                body = Json::parse(request.body);
            } catch (const Json::exception&) {
                return auth_error(400, "bad_json", "Could not parse request body as JSON");
            }
        }
        if (!body.is_object()) return auth_error(400, "bad_json", "Could not parse request body as JSON");
        // null and "" count as not given, so {"email": ""} still signs up anonymously; other
        // values, even 0 or false, count as given.
        auto given = [&](const char* key) {
            auto it = body.find(key);
            return it != body.end() && !(it->is_string() && it->get_ref<const std::string&>().empty()) && !it->is_null();
        };
        // This computer's users have no e-mail or password: sign-up is anonymous.
        if (given("email") || given("password") || given("phone"))
            return auth_error(422, "email_provider_disabled", "Email signups are disabled");
        if (!dictionary) return unavailable();
        auto user = dictionary->create_user();
        if (auto* error = std::get_if<localdict::RestError>(&user)) return rest_error(*error);
        std::lock_guard lock(mutex);
        return json_reply(200, issue(std::get<localdict::LocalUser>(user), ""));
    }

    // Trades a refresh token for a new token pair in the same session. The lock is taken twice,
    // with the dictionary look-up in between.
    LocalApiReply token(const LocalApiRequest& request) {
        std::string grant = query_value(request.query, "grant_type");
        if (grant == "password" || grant == "pkce" || grant == "id_token")
            return auth_error(400, "email_provider_disabled", "Email logins are disabled");
        if (grant != "refresh_token") return auth_error(400, "unsupported_grant_type", "Unsupported grant type");
        std::string refresh;
        try {
            // A body without a string refresh_token leaves `refresh` empty, and the request is
            // then answered like one with an unknown token.
            Json body = Json::parse(request.body.empty() ? "{}" : request.body);
            if (body.is_object() && body.contains("refresh_token") && body["refresh_token"].is_string())
                refresh = body["refresh_token"].get<std::string>();
        } catch (const Json::exception&) {
            return auth_error(400, "bad_json", "Could not parse request body as JSON");
        }
        std::string session_id, user_id;
        {
            std::lock_guard lock(mutex);
            auto it = refresh_tokens.find(refresh);
            if (it == refresh_tokens.end() || !sessions.contains(it->second.session_id))
                return auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
            std::int64_t now = now_seconds();
            // For a token first used at second 100, a repeat at 110 still passes (10 is not more
            // than 10) and one at 111 is refused.
            if (it->second.used_at && now - *it->second.used_at > REFRESH_REUSE_WINDOW.count())
                return auth_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
            // Only the first use sets the time, so repeats do not stretch the window.
            if (!it->second.used_at) it->second.used_at = now;
            // Copied out, because the iterator may no longer be valid once the lock is released.
            session_id = it->second.session_id;
            user_id = sessions[session_id].user_id;
        }
        if (!dictionary) return unavailable();
        auto user = dictionary->find_user(user_id);
        if (auto* error = std::get_if<localdict::RestError>(&user)) return rest_error(*error);
        const auto& found = std::get<std::optional<localdict::LocalUser>>(user);
        if (!found) return auth_error(403, "user_not_found", "User from sub claim in JWT does not exist");
        std::lock_guard lock(mutex);
        // A logout or the session limit may have ended the session while the lock was free, and
        // issue must not bring it back.
        if (!sessions.contains(session_id))
            return auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
        return json_reply(200, issue(*found, session_id));
    }

    // A missing token, an unknown one and one whose session has ended all get the same 403. The
    // owner is copied out under the lock and the dictionary asked after it.
    LocalApiReply user(const LocalApiRequest& request) {
        auto token = bearer_token(request);
        std::optional<std::pair<std::string, std::string>> owner;
        {
            std::lock_guard lock(mutex);
            if (token) owner = token_owner(*token);
        }
        if (!owner) return auth_error(403, "bad_jwt", "invalid JWT");
        if (!dictionary) return unavailable();
        auto found = dictionary->find_user(owner->second);
        if (auto* error = std::get_if<localdict::RestError>(&found)) return rest_error(*error);
        const auto& local = std::get<std::optional<localdict::LocalUser>>(found);
        if (!local) return auth_error(403, "user_not_found", "User from sub claim in JWT does not exist");
        return json_reply(200, user_json(*local));
    }

    // The scope is checked before the token, so an unknown scope gives 400 even without a valid
    // token. No dictionary call is made, so one lock covers finding the sessions and ending them.
    LocalApiReply logout(const LocalApiRequest& request) {
        std::string scope = query_value(request.query, "scope");
        if (scope.empty()) scope = "global";
        if (scope != "global" && scope != "local" && scope != "others")
            return auth_error(400, "validation_failed", "Unsupported logout scope");
        auto token = bearer_token(request);
        std::lock_guard lock(mutex);
        auto owner = token ? token_owner(*token) : std::nullopt;
        if (!owner) return auth_error(403, "bad_jwt", "invalid JWT");
        const auto& [session_id, user_id] = *owner;
        // Ids are collected first, since end_session erases from the map being walked.
        std::vector<std::string> ending;
        for (const auto& [id, session] : sessions) {
            bool same = id == session_id;
            // With sessions A and B of one user and a call from A, "local" ends A, "others" ends B
            // and "global" ends both.
            if (scope == "local" ? same : session.user_id == user_id && (scope == "global" || !same)) ending.push_back(id);
        }
        // The default session can be among these; the next call that needs it makes a new one.
        for (const std::string& id : ending) end_session(id);
        return {204, "", {}};
    }

    // Without a bearer token user_id stays empty and the dictionary decides what to answer. A
    // token that was sent but has no session gets 401 here and is not treated as absent.
    LocalApiReply rest(const LocalApiRequest& request) {
        std::optional<std::string> user_id;
        if (auto token = bearer_token(request)) {
            std::lock_guard lock(mutex);
            auto owner = token_owner(*token);
            if (!owner) return rest_error({401, "PGRST301", "No suitable key or wrong key type", std::nullopt, std::nullopt});
            user_id = owner->second;
        }
        if (!dictionary) return unavailable();
        localdict::RestRequest rest;
        rest.method = request.method;
        // "/rest/v1/words" gives the table name "words".
        rest.table = url_decode(request.path.substr(REST_PREFIX.size()));
        rest.params = parse_query(request.query);
        rest.prefer = header(request, "prefer");
        // A substring search, so the type is also found in a list or with parameters after it.
        rest.single_object = header(request, "accept").find("application/vnd.pgrst.object+json") != std::string::npos;
        rest.body = request.body;
        localdict::RestReply answer = dictionary->rest(user_id, rest);
        LocalApiReply reply{answer.status, std::move(answer.body), {}};
        if (!answer.content_range.empty()) reply.headers.emplace_back("Content-Range", answer.content_range);
        return reply;
    }
};

LocalApi::LocalApi(std::unique_ptr<State> state) : _state(std::move(state)) {}
// Defined here, where State is complete: destroying the unique_ptr needs the full type, and the
// header only declares it.
LocalApi::~LocalApi() = default;

// folder_error is used only when there is no folder; trouble with a given folder is reported
// through the dictionary's own problem().
std::shared_ptr<LocalApi> LocalApi::open(const std::optional<std::filesystem::path>& folder,
                                         const std::string& folder_error) {
    auto state = std::make_unique<State>();
    if (folder) {
        state->dictionary = LocalDictionary::open(*folder);
    } else {
        state->open_problem = "Yerel sözlük açılamadı: kullanıcı veri klasörü kullanılamıyor (" + folder_error + ").";
    }
    // std::make_shared cannot reach the private constructor.
    return std::shared_ptr<LocalApi>(new LocalApi(std::move(state)));
}

// The null test has to come first, since the later lines ask the dictionary itself.
std::string LocalApi::status_line() const {
    if (!_state->dictionary) return " Yerel sözlük kullanılamıyor: " + _state->open_problem;
    if (_state->dictionary->health() != LocalDictionary::Health::ok) return " Yerel sözlük: " + _state->dictionary->problem();
    return " Yerel sözlük: " + utf8_string(_state->dictionary->file());
}

// Drops the reason for a failure; local_session reports it.
std::optional<LocalSession> LocalApi::default_session() {
    auto session = _state->default_local_session();
    if (auto* local = std::get_if<LocalSession>(&session)) return *local;
    return std::nullopt;
}

LocalApiReply LocalApi::answer(const LocalApiRequest& request) {
    State& s = *_state;
    const std::string& path = request.path;
    const std::string& method = request.method;
    try {
        if (path == "/api/local-session") {
            if (method != "GET" && method != "HEAD") return api_error(405, "Bu adres yalnızca GET ile çağrılır.");
            return s.local_session();
        }
        if (path.starts_with(REST_PREFIX)) return s.rest(request);
        // Any path left here is taken for an auth path and cut by length without comparing the
        // prefix, so the caller must have tested it with is_local_api_path.
        std::string_view route = std::string_view(path).substr(AUTH_PREFIX.size());
        // A known route called with another method falls through to the 404 below; health answers
        // whatever the method.
        if (route == "signup" && method == "POST") return s.signup(request);
        if (route == "token" && method == "POST") return s.token(request);
        if (route == "user" && method == "GET") return s.user(request);
        if (route == "logout" && method == "POST") return s.logout(request);
        if (route == "health") return json_reply(200, Json{{"name", "GoTrue"}, {"description", "Tolvaro local dictionary"}});
        return json_reply(404, Json{{"message", "no Route matched with those values"}});
    } catch (const std::exception& e) {
        // The random source failing is the one thing that throws here.
        return api_error(500, std::string("Yerel sözlük isteği yanıtlanamadı: ") + e.what());
    }
}

}  // namespace tolvaro::server
