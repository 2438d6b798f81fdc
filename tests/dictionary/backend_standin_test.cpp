// add_word and load_words against the backend stand-in (backend/standin/):
// the duplicate answer and the daily limit come from a real PostgreSQL.
#include "dictionary/dictionary_bridge.hpp"

#include "net/http_client.hpp"
#include "server/server_harness.hpp"
#include "support/service_standins.hpp"
#include "support/stub_http_server.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

using namespace tolvaro;
using namespace tolvaro::testing;

namespace {

// A word with only the fields a case looks at.
NewWord new_word(const std::string& english, const std::string& turkish, const std::string& level) {
    return {.english = english, .turkish = turkish, .level = level};
}

}  // namespace

TEST(BackendStandin, DuplicatesAndTheDailyLimitComeFromTheDatabase) {
    BackendStandin backend({"--user", "ayse@example.com:pass-1234", "--daily-capture-limit", "3"});
    ASSERT_TRUE(backend.ok()) << "the stand-in did not start: " << backend.output();
    const std::string url = backend.url(), key = backend.anon_key();

    net::HttpRequest sign_in;
    sign_in.method = "POST";
    sign_in.url = url + "/auth/v1/token?grant_type=password";
    sign_in.headers = {{"apikey", key}, {"Content-Type", "application/json"}};
    sign_in.body = R"({"email":"ayse@example.com","password":"pass-1234"})";
    net::HttpResponse signed_in = net::http_request(sign_in);
    ASSERT_EQ(signed_in.status, 200) << signed_in.body << signed_in.error;
    nlohmann::json auth = nlohmann::json::parse(signed_in.body);
    nlohmann::json session = {{"access_token", auth["access_token"]}, {"user_id", auth["user"]["id"]}};

    StubHttpServer local([&](const StubRequest&) { return StubResponse::json(200, session.dump()); });
    ::setenv("TOLVARO_LOCAL_SERVER_URL", local.base_url().c_str(), 1);
    ::setenv("SUPABASE_URL", url.c_str(), 1);
    ::setenv("SUPABASE_ANON_KEY", key.c_str(), 1);

    DictionaryBridge first, second;
    EXPECT_TRUE(second.load_words().empty());  // its cache now misses what `first` saves
    EXPECT_EQ(first.add_word({.english = "Banana",
                              .turkish = "muz",
                              .example = "A ripe banana.",
                              .level = "A1",
                              .category = "Yiyecek",
                              .language = "İngilizce",
                              .word_type = "noun"}),
              SaveResult{SaveOutcome::saved});
    EXPECT_EQ(first.load_words(), SavedWords{"banana"});
    // The backend's unique rule on the lower-cased word answers 409.
    EXPECT_EQ(second.add_word(new_word("banana", "muz", "A1")).outcome, SaveOutcome::duplicate);

    EXPECT_EQ(first.add_word(new_word("cherry", "kiraz", "A2")).outcome, SaveOutcome::saved);
    EXPECT_EQ(first.add_word(new_word("grape", "üzüm", "A2")).outcome, SaveOutcome::saved);
    EXPECT_EQ(first.add_word(new_word("melon", "kavun", "A2")), SaveResult{SaveOutcome::daily_limit});
    EXPECT_EQ(first.load_words().size(), 3u);
}

// The engine's bridge through the real local server while the user moves the
// dictionary from one project to another: each choice is checked by the
// server against its stand-in, and the same bridge saves into the project
// chosen last.
TEST(BackendStandin, OneBridgeFollowsTheProjectChosenAtRunTime) {
    BackendStandin one, two;
    ASSERT_TRUE(one.ok() && two.ok()) << one.output() << two.output();
    std::string error;
    auto ayse = one.sign_up("ayse@example.com", "pass-1234", &error);
    ASSERT_TRUE(ayse) << error;
    auto bora = two.sign_up("bora@example.com", "pass-5678", &error);
    ASSERT_TRUE(bora) << error;

    const std::string data = make_temp_dir("tolvaro-choice-data");
    ServerUnderTest server;
    ASSERT_TRUE(server.start({{"XDG_DATA_HOME", data}, {"-APPDATA", ""}, {"-SUPABASE_URL", ""}, {"-SUPABASE_ANON_KEY", ""}}))
        << server.output();
    ::unsetenv("TOLVARO_LOCAL_SERVER_URL");  // the real server on its port
    auto choose = [&](const BackendStandin& project, const BackendStandin::User& user) {
        nlohmann::json choice = {{"mode", "cloud"}, {"url", project.url()}, {"anon_key", project.anon_key()}};
        RawReply chosen = raw_exchange(make_request("POST", "/api/backend", {}, choice.dump()));
        ASSERT_EQ(chosen.status, 200) << chosen.body;
        // The web app signs in to the chosen project and pushes its session.
        ASSERT_EQ(raw_exchange(make_request("POST", "/api/session", {}, user.session.dump())).status, 200);
    };

    DictionaryBridge bridge;
    choose(one, *ayse);
    EXPECT_EQ(bridge.add_word(new_word("Banana", "muz", "A1")).outcome, SaveOutcome::saved);
    choose(two, *bora);
    EXPECT_EQ(bridge.add_word(new_word("banana", "muz", "A1")).outcome, SaveOutcome::saved);  // new in this project
    EXPECT_EQ(bridge.add_word(new_word("cherry", "kiraz", "A2")).outcome, SaveOutcome::saved);
    EXPECT_EQ(bridge.add_word(new_word("Cherry", "kiraz", "A2")).outcome, SaveOutcome::duplicate);

    EXPECT_EQ(one.rows(*ayse, "english"), nlohmann::json::parse(R"([{"english":"Banana"}])"));
    EXPECT_EQ(two.rows(*bora, "english").size(), 2u);
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
}
