/*
 * Tests the dictionary bridge and the session client over real HTTP against two stub servers, one
 * in the role of the local server that hands out the session, the other in that of the backend
 * that keeps the words. The fixture names both through environment variables; a test then changes
 * a stub's answers, the saved rows or the clock, and checks the results, the requests that arrived
 * and the log lines. A bridge call first asks for the session and then talks to the backend, while
 * a list still fresh in the cache needs neither. The variables are process-wide, so the fixture
 * removes them after each test.
 */
#include "dictionary/dictionary_bridge.hpp"
#include "dictionary/session_client.hpp"
#include "common/supabase_config.hpp"

#include "support/log_capture.hpp"
#include "support/refusing_port.hpp"
#include "support/stub_http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace tolvaro;
using tolvaro::testing::LogCapture;
using tolvaro::testing::RefusingPort;
using tolvaro::testing::StubHttpServer;
using tolvaro::testing::StubRequest;
using tolvaro::testing::StubResponse;

namespace {

constexpr int WARNING = static_cast<int>(logging::Level::warning);
constexpr int ERROR = static_cast<int>(logging::Level::error);
// Both texts are distinctive, so that finding either one in a log line can only mean that a
// credential was written there.
const std::string TOKEN = "secret-access-token";
const std::string KEY = "public-anon-key-xyz";

std::string session_body(const std::string& user_id = "user-1") {
    return nlohmann::json{{"access_token", TOKEN}, {"user_id", user_id}}.dump();
}

// A word with only the fields a case looks at.
NewWord new_word(const std::string& english, const std::string& turkish, const std::string& level) {
    return {.english = english, .turkish = turkish, .level = level};
}

// Stand-ins for the local server and the backend, found through the
// deployment settings.
class Dictionary : public ::testing::Test {
protected:
    // The backend address gets a trailing slash on purpose: the tests compare request paths with
    // "/rest/v1/words", so a doubled slash would fail them.
    void SetUp() override {
        ::setenv("TOLVARO_LOCAL_SERVER_URL", local.base_url().c_str(), 1);
        ::setenv("SUPABASE_URL", (backend.base_url() + "/").c_str(), 1);
        ::setenv("SUPABASE_ANON_KEY", KEY.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TOLVARO_LOCAL_SERVER_URL");
        ::unsetenv("SUPABASE_URL");
        ::unsetenv("SUPABASE_ANON_KEY");
    }

    // Counts inserts only. The bridge also sends GETs to the same server, to fetch the rows for
    // its duplicate test.
    std::size_t backend_posts() const {
        std::size_t n = 0;
        for (const auto& r : backend.requests()) n += r.method == "POST";
        return n;
    }
    // The bridge reads `now` through the fixture at each look at the clock, so a test can move
    // time under a bridge that already exists. The bridge must not outlive the fixture.
    DictionaryBridge bridge_at_time() {
        return DictionaryBridge([this] { return now.load(); });
    }

    RefusingPort refusing;  // a local server or backend that is down
    // The clock in seconds; it moves only when a test changes it.
    std::atomic<double> now{1000.0};
    // Four rows but three words: "hello", "world", and one empty word shared by the last two rows,
    // which have no text in `english`. The sizes of 3 expected below come from this.
    std::string saved_json = R"([{"english":"hello"},{"english":"World"},{"id":3},{"english":null}])";
    // The servers are declared after the data their handlers use, so they are destroyed before it.
    StubHttpServer local{[this](const StubRequest&) { return StubResponse::json(200, session_body()); }};
    StubHttpServer backend{[this](const StubRequest& r) {
        if (r.method == "POST") return StubResponse::json(201, "");
        return StubResponse::json(200, saved_json);
    }};
};

}  // namespace

TEST_F(Dictionary, SessionCountsOnlyWithATokenAndAUserId) {
    struct Case {
        int status;
        std::string body;
        bool counts;
    };
    // The status counts as well as the body: a perfect session sent with a 500 is refused. Null,
    // empty, missing or undecodable fields must give no session rather than an exception.
    const std::vector<Case> cases = {
        {200, session_body(), true},
        {200, R"({"access_token":"t","user_id":"u","extra":[1,2]})", true},
        {200, R"({"access_token":null,"user_id":null})", false},
        {200, R"({"access_token":"t","user_id":null})", false},
        {200, R"({"access_token":"t","user_id":""})", false},
        {200, R"({"user_id":"u"})", false},
        {500, session_body(), false},
        {200, "[1,2]", false},
        {200, "not json", false},
        {200, "{\"access_token\":\"t\",\"user_id\":\"\xff\xfe\"}", false},  // invalid UTF-8
    };
    // Atomic because the handler reads it on another thread while the test thread waits for the
    // reply.
    std::atomic<std::size_t> current{0};
    local.set_handler([&](const StubRequest&) {
        return StubResponse::json(cases[current].status, cases[current].body);
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        current = i;
        auto session = session_client::get_active_session();
        EXPECT_EQ(session.has_value(), cases[i].counts) << cases[i].body;
    }
    current = 1;
    // Fields the client does not need are passed on as they came, so the caller gets the whole
    // object.
    EXPECT_EQ(session_client::get_active_session()->at("extra"), nlohmann::json({1, 2}));
    EXPECT_EQ(local.requests().at(0).target, "/api/session");
    EXPECT_EQ(local.requests().at(0).method, "GET");
}

TEST_F(Dictionary, SessionRequestIsBoundedByItsTimeOut) {
    local.set_handler([](const StubRequest&) {
        auto r = StubResponse::json(200, session_body());
        r.delay_ms = 5000;
        return r;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session_client::get_active_session(0.5));
    // The limit is 0.5 s and the reply takes 5 s. Returning within 3 s shows that the call gave up
    // by itself and did not sit out the delay.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ::setenv("TOLVARO_LOCAL_SERVER_URL", refusing.url().c_str(), 1);
    // A refused connection also gives an empty result, not an exception.
    EXPECT_FALSE(session_client::get_active_session());
    ::unsetenv("TOLVARO_LOCAL_SERVER_URL");
    // The address is looked up at each call, so removing the variable brings back the default at
    // once.
    EXPECT_EQ(session_client::SESSION_URL(), "http://127.0.0.1:5000/api/session");
}

// The reply carries the access token: it must come from the local server
// itself, neither through a proxy from the environment nor from wherever a
// redirect points.
TEST_F(Dictionary, SessionComesStraightFromTheLocalServer) {
    // Answers with a valid session for another user, so a request that strayed here would be
    // noticed by its user id and by the request count.
    StubHttpServer elsewhere([](const StubRequest&) { return StubResponse::json(200, session_body("elsewhere")); });
    // An inherited exception for the loopback address would bypass the proxy, and the test would
    // then pass without testing anything.
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
    for (const char* variable : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
        ::setenv(variable, elsewhere.base_url().c_str(), 1);
        // The variable is removed again before the asserts, so a failing one cannot leave the
        // proxy set for the tests that follow.
        auto session = session_client::get_active_session();
        ::unsetenv(variable);
        ASSERT_TRUE(session) << variable;
        EXPECT_EQ(session->at("user_id"), "user-1") << variable;
    }
    EXPECT_EQ(local.request_count(), 3u);

    for (int status : {301, 302, 303, 307, 308}) {
        local.set_handler([&](const StubRequest&) {
            // The redirect carries a valid session body itself. This catches a client that reads
            // the body of a 3xx reply as well as one that follows the Location.
            StubResponse moved = StubResponse::json(status, session_body());
            moved.headers.emplace_back("Location", elsewhere.base_url() + "/api/session");
            return moved;
        });
        EXPECT_FALSE(session_client::get_active_session()) << status;
    }
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(Dictionary, LoadWordsAsksForTheUsersEnglishColumnWithItsHeaders) {
    local.set_handler([](const StubRequest&) { return StubResponse::json(200, session_body("u&or=(id.gt.0)")); });
    DictionaryBridge bridge;
    // Lower-cased; the rows without a text `english` give the one empty word.
    EXPECT_EQ(bridge.load_words(), (SavedWords{"hello", "world", ""}));
    auto r = backend.requests().at(0);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/rest/v1/words");
    // The user id cannot add conditions of its own to the query.
    EXPECT_EQ(r.query, "select=english&user_id=eq.u%26or%3D%28id.gt.0%29");
    EXPECT_EQ(r.param("user_id"), "eq.u&or=(id.gt.0)");
    EXPECT_EQ(r.headers.at("apikey"), KEY);
    EXPECT_EQ(r.headers.at("authorization"), "Bearer " + TOKEN);
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    // The Prefer header belongs to inserts only.
    EXPECT_EQ(r.headers.count("prefer"), 0u);
}

TEST_F(Dictionary, LoadWordsGivesTheLowerCasedWordsOfTheRows) {
    saved_json = R"([{"english":"Banana"},{"english":"İSTANBUL"},{"english":42},{"turkish":"muz"},"not a row"])";
    DictionaryBridge bridge;
    // "İ" lower-cases to an "i" followed by a combining dot, which the expected text contains. The
    // number 42 and the missing field both become the empty word, and a row that is not an object
    // must not spoil the rest.
    EXPECT_EQ(bridge.load_words(), (SavedWords{"banana", "i̇stanbul", ""}));
}

TEST_F(Dictionary, LoadWordsCachesFifteenSecondsFromTheFetchStart) {
    DictionaryBridge bridge = bridge_at_time();
    bridge.load_words();
    EXPECT_EQ(local.request_count(), 1u);
    EXPECT_EQ(backend.request_count(), 1u);
    // The clock is at 1014.9, still inside the window that began at 1000. The backend's rows
    // change as well, so a hidden refetch would give 0 words instead of 3.
    now = now + 14.9;
    saved_json = "[]";
    EXPECT_EQ(bridge.load_words().size(), 3u);  // no request at all, not even for the session
    EXPECT_EQ(local.request_count(), 1u);
    EXPECT_EQ(backend.request_count(), 1u);
    // Exactly 15 seconds after the fetch already counts as expired. The time is set outright,
    // because adding 0.1 to 1014.9 could miss 1015 by a rounding error.
    now = 1015.0;
    EXPECT_EQ(bridge.load_words().size(), 0u);
    EXPECT_EQ(backend.request_count(), 2u);
}

TEST_F(Dictionary, LoadWordsWithoutSessionKeepsTheCachedRowsSilently) {
    local.set_handler([](const StubRequest&) { return StubResponse::json(200, R"({"access_token":null,"user_id":null})"); });
    DictionaryBridge bridge = bridge_at_time();
    LogCapture logs;
    EXPECT_TRUE(bridge.load_words().empty());
    EXPECT_TRUE(bridge.load_words().empty());
    EXPECT_EQ(local.request_count(), 2u);  // the cache time never got set
    EXPECT_EQ(backend.request_count(), 0u);
    // Being signed out is no error for reading the list, so nothing is logged; add_word does warn
    // in the same situation.
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Dictionary, LoadWordsFailuresWarnAndFallBackToTheCache) {
    DictionaryBridge bridge = bridge_at_time();
    // Fills the cache with the three words that each failure below has to fall back to.
    ASSERT_EQ(bridge.load_words().size(), 3u);
    struct Case {
        int status;
        std::string body;
        int delay_ms;
    };
    // Error statuses, a body that is not JSON, an object in place of a list, invalid UTF-8 and a
    // late reply all count as failures. The last body is a valid empty list, so accepting it late
    // would show as 0 words.
    const std::vector<Case> cases = {
        {500, R"({"message":"boom","code":"XX000","details":null,"hint":null})", 0},
        {401, R"({"message":"JWT expired","code":"PGRST301"})", 0},
        {200, "not json", 0},
        {200, R"({"english":"x"})", 0},
        {200, "[{\"english\":\"\xff\"}]", 0},
        {200, "[]", 6000},  // beyond the list's 4 s bound
    };
    for (const auto& c : cases) {
        // Beyond the fifteen seconds, so each case really sends a request.
        now = now + 20.0;
        backend.set_handler([c](const StubRequest&) {
            auto r = StubResponse::json(c.status, c.body);
            r.delay_ms = c.delay_ms;
            return r;
        });
        LogCapture logs;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(bridge.load_words().size(), 3u) << c.body;
        // Lies between the 4 s bound and the 6 s delay, so only a call that gave up in time
        // passes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5500));
        EXPECT_EQ(logs.count("Kelime listesi çekilemedi: ", WARNING), 1) << c.body;
    }
    // The cache time was left alone, so the next call asks again.
    backend.set_handler([](const StubRequest&) { return StubResponse::json(200, "[]"); });
    std::size_t before = backend.request_count();
    EXPECT_EQ(bridge.load_words().size(), 0u);
    EXPECT_EQ(backend.request_count(), before + 1);
}

TEST_F(Dictionary, AddWordInsertsTheRowAndExpiresTheCache) {
    DictionaryBridge bridge = bridge_at_time();
    auto result = bridge.add_word({.english = "Çay",
                                   .turkish = "tea",
                                   .example = "A cup of çay.",
                                   .level = "A1",
                                   .category = "Yiyecek",
                                   .language = "İngilizce",
                                   .word_type = "noun"});
    EXPECT_EQ(result, SaveResult{SaveOutcome::saved});
    ASSERT_EQ(backend_posts(), 1u);
    auto post = backend.requests().back();
    EXPECT_EQ(post.path, "/rest/v1/words");
    // Compared as text, so the order of the fields is checked too. The notes and the source are
    // not in the word passed in; the bridge adds them.
    EXPECT_EQ(post.body,
              R"({"user_id":"user-1","english":"Çay","turkish":"tea","example":"A cup of çay.","level":"A1",)"
              R"("category":"Yiyecek","language":"İngilizce","word_type":"noun","notes":"captured from screen",)"
              R"("source":"capture"})");
    EXPECT_EQ(post.headers.at("apikey"), KEY);
    EXPECT_EQ(post.headers.at("authorization"), "Bearer " + TOKEN);
    EXPECT_EQ(post.headers.at("content-type"), "application/json");
    EXPECT_EQ(post.headers.at("prefer"), "return=minimal");
    // Fetched once for the duplicate test; the insert expires it at once.
    std::size_t gets = backend.request_count() - 1;
    saved_json = R"([{"english":"Çay"}])";
    EXPECT_EQ(bridge.load_words().size(), 1u);
    EXPECT_EQ(backend.request_count() - 1, gets + 1);
}

TEST_F(Dictionary, AddWordRefusesASavedWordWithoutAnInsert) {
    DictionaryBridge bridge = bridge_at_time();
    LogCapture logs;
    // Case is ignored on both sides: "Hello" meets the saved "hello", and "WORLD" meets the saved
    // "World".
    EXPECT_EQ(bridge.add_word(new_word("Hello", "merhaba", "A1")), SaveResult{SaveOutcome::duplicate});
    EXPECT_EQ(bridge.add_word(new_word("WORLD", "dünya", "A1")), SaveResult{SaveOutcome::duplicate});
    EXPECT_EQ(backend_posts(), 0u);
    EXPECT_EQ(backend.request_count(), 1u);  // the second test used the cached rows
    EXPECT_TRUE(logs.lines().empty());
    // A row without a text `english` matches only the empty word.
    EXPECT_EQ(bridge.add_word(new_word("", "", "A1")).outcome, SaveOutcome::duplicate);
}

TEST_F(Dictionary, AddWordWithoutSessionSaysSo) {
    local.set_handler([](const StubRequest&) { return StubResponse::json(200, R"({"access_token":"t","user_id":null})"); });
    DictionaryBridge bridge;
    LogCapture logs;
    // A token without a user id counts as nobody signed in, and the backend is not contacted at
    // all.
    EXPECT_EQ(bridge.add_word(new_word("cat", "kedi", "A1")), SaveResult{SaveOutcome::no_session});
    EXPECT_EQ(logs.count("Aktif oturum yok - kelime kaydedilemedi.", WARNING), 1);
    EXPECT_EQ(backend.request_count(), 0u);
    // No server at all is not "nobody signed in": the local dictionary needs no account.
    ::setenv("TOLVARO_LOCAL_SERVER_URL", refusing.url().c_str(), 1);
    EXPECT_EQ(bridge.add_word(new_word("cat", "kedi", "A1")).outcome, SaveOutcome::no_server);
    EXPECT_EQ(logs.count("Tolvaro sunucusu yanıt vermedi - kelime kaydedilemedi.", WARNING), 1);
    EXPECT_EQ(backend.request_count(), 0u);
}

TEST_F(Dictionary, AddWordMapsErrorReplies) {
    struct Case {
        int status;
        std::string body;
        SaveResult result;
        bool logs_error;
    };
    const SaveResult duplicate{SaveOutcome::duplicate};
    // A 409 means duplicate whatever its body. Otherwise the message can decide: the word
    // "duplicate" is enough without a code and wins over the limit's name, which must match in
    // exact case. A 401 is an expired session, and what remains is a server error that keeps its
    // status.
    const std::vector<Case> cases = {
        {409, R"({"message":"conflict","code":"23505","details":null})", duplicate, false},
        {409, "", duplicate, false},
        {400, R"({"message":"Duplicate key value violates unique constraint","code":"23505"})", duplicate, false},
        {403, R"({"message":"daily_capture_limit_exceeded","code":"P0001","details":"50 per day"})",
         {SaveOutcome::daily_limit}, false},
        {400, R"({"message":"duplicate or daily_capture_limit_exceeded"})", duplicate, false},
        {400, R"({"message":"DAILY_CAPTURE_LIMIT_EXCEEDED"})", {SaveOutcome::server_error, 400}, true},
        {500, R"({"message":"boom","code":"XX000"})", {SaveOutcome::server_error, 500}, true},
        {401, R"({"code":"PGRST301","message":"JWT expired"})", {SaveOutcome::session_expired}, true},
        {503, "\xff\xfe" "down", {SaveOutcome::server_error, 503}, true},
    };
    DictionaryBridge bridge = bridge_at_time();
    for (const auto& c : cases) {
        backend.set_handler([&](const StubRequest& r) {
            if (r.method == "POST") return StubResponse::json(c.status, c.body);
            // The list is empty, so the duplicate test lets the word through and the outcome comes
            // from the reply to the POST.
            return StubResponse::json(200, "[]");
        });
        LogCapture logs;
        auto result = bridge.add_word(new_word("new", "yeni", "A1"));
        EXPECT_EQ(result, c.result) << c.body;
        int expected_logs = c.logs_error ? 1 : 0;
        EXPECT_EQ(logs.count("Kelime kaydedilemedi: " + std::to_string(c.status) + " ", ERROR), expected_logs) << c.body;
        // The total is checked as well as the one message: a duplicate or a reached limit is a
        // normal answer and must leave no line of any kind.
        EXPECT_EQ(static_cast<int>(logs.lines().size()), expected_logs) << c.body;
    }
    LogCapture logs;
    backend.set_handler([](const StubRequest& r) {
        return r.method == "POST" ? StubResponse::json(500, "\xff" "oops") : StubResponse::json(200, "[]");
    });
    bridge.add_word(new_word("new", "yeni", "A1"));
    EXPECT_EQ(logs.count("Kelime kaydedilemedi: 500 oops", ERROR), 1);  // invalid bytes dropped
}

TEST_F(Dictionary, AddWordWithoutReplyIsATimeOutOrAConnectionErrorWithinItsBound) {
    DictionaryBridge bridge = bridge_at_time();
    backend.set_handler([](const StubRequest& r) {
        auto out = r.method == "POST" ? StubResponse::json(201, "") : StubResponse::json(200, "[]");
        // Only the insert is slow. The list answers at once, so the time measured below is that of
        // the POST.
        if (r.method == "POST") out.delay_ms = 9000;
        return out;
    });
    LogCapture logs;
    auto start = std::chrono::steady_clock::now();
    // The row may have landed: not the same as no connection.
    EXPECT_EQ(bridge.add_word(new_word("slow", "yavaş", "A2")), SaveResult{SaveOutcome::timeout});
    auto took = std::chrono::steady_clock::now() - start;
    // Ending before the 9 s delay shows that the bridge's own bound stopped the wait; lasting at
    // least 4.5 s shows that the bound was not cut short.
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    EXPECT_LT(took, std::chrono::milliseconds(8000));
    EXPECT_EQ(logs.count("Kelime kaydedilemedi: ", ERROR), 1);

    ::setenv("SUPABASE_URL", refusing.url().c_str(), 1);
    // The same bridge takes up the new address. A refused connection cannot have stored the row,
    // so it has an outcome of its own.
    EXPECT_EQ(bridge.add_word(new_word("gone", "", "A1")).outcome, SaveOutcome::connection_error);
}

TEST_F(Dictionary, UnsetBackendUrlIsAConnectionErrorWithALogLine) {
    ::unsetenv("SUPABASE_URL");
    // Even with the variable unset the configuration may supply an address, and then the situation
    // tested here does not arise.
    if (!supabase_config::SUPABASE_URL().empty()) GTEST_SKIP() << "this build carries a backend URL";
    DictionaryBridge bridge;
    LogCapture logs;
    EXPECT_TRUE(bridge.load_words().empty());
    EXPECT_EQ(logs.count("Kelime listesi çekilemedi: ", WARNING), 1);
    EXPECT_EQ(bridge.add_word(new_word("cat", "kedi", "A1")).outcome, SaveOutcome::connection_error);
    EXPECT_EQ(logs.count("Kelime kaydedilemedi: ", ERROR), 1);
    EXPECT_EQ(backend.request_count(), 0u);
}

TEST_F(Dictionary, NeverLogsTheTokenOrTheKey) {
    backend.set_handler([](const StubRequest& r) {
        // An error body that echoes the credentials it was sent.
        return StubResponse::json(r.method == "POST" ? 500 : 401,
                                  "{\"message\":\"bad " + r.headers.at("apikey") + "\",\"details\":\"" +
                                      r.headers.at("authorization") + "\"}");
    });
    DictionaryBridge bridge = bridge_at_time();
    LogCapture logs;
    bridge.load_words();
    bridge.add_word(new_word("cat", "kedi", "A1"));
    ::setenv("SUPABASE_URL", refusing.url().c_str(), 1);
    // Far past the fifteen seconds, so no cached list can stand in for the request to the refusing
    // port.
    now = now + 60;
    bridge.load_words();
    bridge.add_word(new_word("cat", "kedi", "A1"));
    // An empty log would pass the loop below without checking anything. Each of the four calls
    // above fails, so at least four lines are expected.
    ASSERT_GE(logs.lines().size(), 4u);
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.message.find(TOKEN), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find(KEY), std::string::npos) << line.message;
    }
}

TEST_F(Dictionary, ConcurrentReadsAndInsertsShareTheCacheSafely) {
    std::atomic<int> inserted{0};
    // The list stays the same after inserts: one row, "hello". Each read must therefore see
    // exactly one word, however the threads interleave.
    backend.set_handler([&](const StubRequest& r) {
        if (r.method == "POST") {
            ++inserted;
            return StubResponse::json(201, "");
        }
        return StubResponse::json(200, R"([{"english":"hello"}])");
    });
    DictionaryBridge bridge;  // the real clock: expiries happen while threads run
    std::vector<std::thread> threads;
    std::atomic<int> duplicates{0}, saved{0}, reads{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                // The parity of t + i gives each thread three reads and three inserts, so 8
                // threads make 24 of each.
                if ((t + i) % 2 == 0) {
                    reads += bridge.load_words().size() == 1;
                } else {
                    // Each thread tries "Hello" once, at step 3 if t is even and at step 0 if it
                    // is odd. The other words carry thread and step, such as "w2_1", and so never
                    // collide.
                    auto word = (i % 3 == 0) ? std::string("Hello") : "w" + std::to_string(t) + "_" + std::to_string(i);
                    const SaveOutcome outcome = bridge.add_word(new_word(word, "", "A1")).outcome;
                    if (outcome == SaveOutcome::saved) ++saved;
                    else if (outcome == SaveOutcome::duplicate) ++duplicates;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(reads.load(), 24);
    // The backend counts the POSTs it receives. Equality means that each reported save was one
    // insert, none lost and none sent twice.
    EXPECT_EQ(saved.load(), inserted.load());
    EXPECT_EQ(saved.load() + duplicates.load(), 24);
    EXPECT_GT(duplicates.load(), 0);
}

// The session names where the words are; one bridge follows every change of
// it (local server, one project, another, back), and rows fetched from one
// place never answer for another.
TEST_F(Dictionary, FollowsTheBackendTheSessionNamesWithoutANewBridge) {
    // Guards `session`, which a handler reads on a server thread while the test thread replaces
    // it.
    std::mutex mutex;
    nlohmann::json session = {{"access_token", TOKEN}, {"user_id", "user-1"}, {"backend", "local"}};
    std::vector<std::string> local_words = {"apple"};
    // The local server answers the session and, for the local dictionary, the REST paths.
    local.set_handler([&](const StubRequest& r) {
        std::lock_guard lock(mutex);
        if (r.path == "/api/session") return StubResponse::json(200, session.dump());
        if (r.method == "POST") return StubResponse::json(201, "");
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& w : local_words) rows.push_back({{"english", w}});
        return StubResponse::json(200, rows.dump());
    });
    auto project = [](const StubRequest& r) {
        return r.method == "POST" ? StubResponse::json(201, "") : StubResponse::json(200, "[]");
    };
    StubHttpServer first(project), second(project);
    // Builds the session anew from the token and the user before adding the fields, so no address
    // or key of the previous backend is left behind.
    auto use = [&](nlohmann::json fields) {
        std::lock_guard lock(mutex);
        session = {{"access_token", TOKEN}, {"user_id", "user-1"}};
        session.update(fields);
    };
    auto posts_to = [](const StubHttpServer& server) {
        std::vector<StubRequest> out;
        for (const auto& r : server.requests())
            if (r.method == "POST") out.push_back(r);
        return out;
    };

    DictionaryBridge bridge = bridge_at_time();  // the clock stands still: the cache never expires by itself
    EXPECT_EQ(bridge.add_word(new_word("pear", "armut", "A1")), SaveResult{SaveOutcome::saved});
    ASSERT_EQ(posts_to(local).size(), 1u);
    EXPECT_EQ(posts_to(local)[0].path, "/rest/v1/words");
    EXPECT_EQ(posts_to(local)[0].headers.count("apikey"), 0u);  // the local server takes no key
    EXPECT_EQ(posts_to(local)[0].headers.at("authorization"), "Bearer " + TOKEN);
    // "Apple" matches the local row "apple". The insert of "pear" expired the cache, so this list
    // is fetched again.
    EXPECT_EQ(bridge.add_word(new_word("Apple", "elma", "A1")).outcome, SaveOutcome::duplicate);

    use({{"backend", "cloud"}, {"backend_url", first.base_url() + "/"}, {"anon_key", "first-key"}});
    // "apple" is saved on this computer, not in this project.
    EXPECT_EQ(bridge.add_word(new_word("apple", "elma", "A1")).outcome, SaveOutcome::saved);
    ASSERT_EQ(posts_to(first).size(), 1u);
    EXPECT_EQ(posts_to(first)[0].headers.at("apikey"), "first-key");
    EXPECT_EQ(first.requests().at(0).path, "/rest/v1/words");

    use({{"backend", "cloud"}, {"backend_url", second.base_url()}, {"anon_key", "second-key"}});
    // The first project accepted this same word a moment ago; that must not count against the
    // second.
    EXPECT_EQ(bridge.add_word(new_word("apple", "elma", "A1")).outcome, SaveOutcome::saved);
    ASSERT_EQ(posts_to(second).size(), 1u);
    EXPECT_EQ(posts_to(second)[0].headers.at("apikey"), "second-key");

    use({{"backend", "local"}});
    // Back on the local server, "apple" is a saved word again, so nothing is posted.
    EXPECT_EQ(bridge.add_word(new_word("apple", "elma", "A1")).outcome, SaveOutcome::duplicate);
    // Without the field: the deployment's project, as before sessions named one.
    use(nlohmann::json::object());
    EXPECT_EQ(bridge.add_word(new_word("apple", "elma", "A1")).outcome, SaveOutcome::saved);
    ASSERT_EQ(backend_posts(), 1u);
    EXPECT_EQ(posts_to(backend)[0].headers.at("apikey"), KEY);
    // The totals at the end: each place received exactly one insert. The local server's one is
    // "pear", so no later word went there as well.
    EXPECT_EQ(posts_to(local).size(), 1u);
    EXPECT_EQ(posts_to(first).size(), 1u);
    EXPECT_EQ(posts_to(second).size(), 1u);
}

TEST_F(Dictionary, ASessionNamingAnUnusableBackendSendsNothing) {
    std::atomic<std::size_t> current{0};
    // In turn: no address, no key, a scheme that is not HTTP, an unknown name, and a name that is
    // not text. The environment still names a working backend, so quietly falling back to it would
    // show up in the request count at the end.
    const std::vector<nlohmann::json> sessions = {
        {{"backend", "cloud"}, {"anon_key", "k"}},
        {{"backend", "cloud"}, {"backend_url", backend.base_url()}},
        {{"backend", "cloud"}, {"backend_url", "ftp://127.0.0.1/"}, {"anon_key", "k"}},
        {{"backend", "elsewhere"}},
        {{"backend", 7}},
    };
    local.set_handler([&](const StubRequest&) {
        nlohmann::json s = {{"access_token", TOKEN}, {"user_id", "user-1"}};
        s.update(sessions[current]);
        return StubResponse::json(200, s.dump());
    });
    DictionaryBridge bridge = bridge_at_time();
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        current = i;
        LogCapture logs;
        // The session itself is valid, so the outcome is a connection error and not a missing
        // session, with one log line for each attempt.
        EXPECT_EQ(bridge.add_word(new_word("cat", "kedi", "A1")).outcome, SaveOutcome::connection_error) << sessions[i].dump();
        EXPECT_EQ(logs.count("Kelime kaydedilemedi: ", ERROR), 1) << sessions[i].dump();
    }
    EXPECT_EQ(backend.request_count(), 0u);
}
