/*
 * Stands in for remote services in the suites. A Node script runs as a child process in a
 * temporary folder, and the constructor waits for the JSON banner it prints. After that sign_up()
 * yields a User, whose access token rows() sends with its query. google_reply() is independent of
 * the backend and only builds a reply body.
 */
#include "support/service_standins.hpp"

#include "net/http_client.hpp"

#include <sstream>

namespace tolvaro::testing {

// For "Hallo", "Hello" and "en" the result is [[["Hallo","Hello",null,null,10]],null,"en"].
std::string google_reply(const std::string& translated, const std::string& source_text,
                         const std::string& source_lang) {
    nlohmann::json reply = nlohmann::json::array();
    reply.push_back({{translated, source_text, nullptr, nullptr, 10}});
    reply.push_back(nullptr);
    reply.push_back(source_lang);
    return reply.dump();
}

BackendStandin::BackendStandin(const std::vector<std::string>& args) : _dir(make_temp_dir("tolvaro-backend")) {
    std::vector<std::string> argv{TOLVARO_NODE, std::string(TOLVARO_TEST_SOURCE_DIR) + "/backend/standin/cli.js"};
    argv.insert(argv.end(), args.begin(), args.end());
    _process = ChildProcess(argv, {}, _dir, _dir + "/standin.out");
    // One JSON line on stdout once it serves.
    wait_until(
        [&] {
            std::istringstream lines(output());
            for (std::string line; std::getline(lines, line);) {
                // With exceptions off, a line that is no JSON or only half written parses to a
                // discarded value, fails is_object() and is passed over; a later poll can then
                // find it complete.
                auto j = nlohmann::json::parse(line, nullptr, false);
                if (j.is_object() && j.contains("anon_key")) {
                    _banner = j;
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(90));
}

// Creates the account, then signs in with the same credentials; the second request is a copy with
// only the URL changed. Any status but 200 gives an empty optional and, if error is not null, a
// text with URL, status and body.
std::optional<BackendStandin::User> BackendStandin::sign_up(const std::string& email, const std::string& password,
                                                            std::string* error) const {
    net::HttpRequest sign_up;
    sign_up.method = "POST";
    sign_up.url = url() + "/auth/v1/signup";
    sign_up.headers = {{"apikey", anon_key()}, {"Content-Type", "application/json"}};
    sign_up.body = nlohmann::json{{"email", email}, {"password", password}}.dump();
    net::HttpRequest sign_in = sign_up;
    sign_in.url = url() + "/auth/v1/token?grant_type=password";
    auto failed = [&](const net::HttpRequest& request, const net::HttpResponse& reply) {
        if (error) *error = request.url + ": " + std::to_string(reply.status) + " " + reply.body + reply.error;
        return std::nullopt;
    };
    const net::HttpResponse signed_up = net::http_request(sign_up);
    if (signed_up.status != 200) return failed(sign_up, signed_up);
    const net::HttpResponse signed_in = net::http_request(sign_in);
    if (signed_in.status != 200) return failed(sign_in, signed_in);
    const auto auth = nlohmann::json::parse(signed_in.body, nullptr, false);
    User user;
    user.access_token = auth.value("access_token", "");
    user.session = {{"access_token", user.access_token}, {"user_id", auth["user"]["id"]}};
    return user;
}

// The status is not examined: an error reply comes back as whatever JSON it holds, and a body that
// is no JSON as a discarded value.
nlohmann::json BackendStandin::rows(const User& user, const std::string& columns) const {
    net::HttpRequest get;
    get.url = url() + "/rest/v1/words?select=" + columns;
    get.headers = {{"apikey", anon_key()}, {"Authorization", "Bearer " + user.access_token}};
    return nlohmann::json::parse(net::http_request(get).body, nullptr, false);
}

}  // namespace tolvaro::testing
