#pragma once

// Stand-ins for the outside services, in their real wire formats.
#include "support/test_process.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tolvaro::testing {

// Google's web translation reply: the translated text in one segment, the
// source language at [2].
std::string google_reply(const std::string& translated, const std::string& source_text,
                         const std::string& source_lang = "en");

// The backend stand-in (backend/standin/cli.js: node over a private
// PostgreSQL with the real schema) for the life of this object.
class BackendStandin {
public:
    struct User {
        std::string access_token;
        nlohmann::json session;  // what the local server hands out: access_token, user_id
    };

    // `args`: further command-line options, e.g. {"--daily-capture-limit", "3"}.
    explicit BackendStandin(const std::vector<std::string>& args = {});
    BackendStandin(const BackendStandin&) = delete;
    BackendStandin& operator=(const BackendStandin&) = delete;

    // It printed its banner: it serves.
    bool ok() const { return _banner.is_object(); }
    std::string url() const { return ok() ? _banner["url"].get<std::string>() : ""; }
    std::string anon_key() const { return ok() ? _banner["anon_key"].get<std::string>() : ""; }
    const nlohmann::json& banner() const { return _banner; }
    // What it printed, for failure messages.
    std::string output() const { return read_file(_dir + "/standin.out"); }

    // Signs a new user up and in; nothing, with `error` set, on failure.
    std::optional<User> sign_up(const std::string& email, const std::string& password, std::string* error) const;
    // The user's `words` rows with the given columns, as the backend holds them.
    nlohmann::json rows(const User& user, const std::string& columns) const;

private:
    std::string _dir;
    ChildProcess _process;
    nlohmann::json _banner;
};

}  // namespace tolvaro::testing
