// add_word and load_words against the backend stand-in (backend/standin/):
// the duplicate answer and the daily limit come from a real PostgreSQL.
#include "dictionary/dictionary_bridge.hpp"

#include "net/http_client.hpp"
#include "support/stub_http_server.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sstream>

using namespace tolvaro;
using namespace tolvaro::testing;

namespace {

// The stand-in's one JSON line on stdout, once it serves.
nlohmann::json wait_for_banner(const std::string& log_path) {
    nlohmann::json banner;
    wait_until(
        [&] {
            std::istringstream lines(read_file(log_path));
            for (std::string line; std::getline(lines, line);) {
                auto j = nlohmann::json::parse(line, nullptr, false);
                if (j.is_object() && j.contains("anon_key")) {
                    banner = j;
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(90));
    return banner;
}

}  // namespace

TEST(BackendStandin, DuplicatesAndTheDailyLimitComeFromTheDatabase) {
    std::string dir = make_temp_dir("tolvaro-backend");
    ChildProcess backend({TOLVARO_NODE, std::string(TOLVARO_TEST_SOURCE_DIR) + "/backend/standin/cli.js", "--user",
                          "ayse@example.com:pass-1234", "--daily-capture-limit", "3"},
                         {}, dir, dir + "/standin.out");
    nlohmann::json banner = wait_for_banner(dir + "/standin.out");
    ASSERT_TRUE(banner.is_object()) << "the stand-in did not start";
    const std::string url = banner["url"], key = banner["anon_key"];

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
    EXPECT_EQ(first.add_word("Banana", "muz", "A ripe banana.", "A1", "Yiyecek", "İngilizce", "noun"),
              (DictionaryBridge::AddResult{true, std::nullopt}));
    auto rows = first.load_words();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["english"], "Banana");
    // The backend's unique rule on the lower-cased word answers 409.
    EXPECT_EQ(second.add_word("banana", "muz", "", "A1", "", "", "").second, "duplicate");

    EXPECT_TRUE(first.add_word("cherry", "kiraz", "", "A2", "", "", "").first);
    EXPECT_TRUE(first.add_word("grape", "üzüm", "", "A2", "", "", "").first);
    EXPECT_EQ(first.add_word("melon", "kavun", "", "A2", "", "", ""), (DictionaryBridge::AddResult{false, "daily_limit"}));
    EXPECT_EQ(first.load_words().size(), 3u);
}
