// Saving from a word card against the backend stand-in (backend/standin/):
// duplicates and the daily limit come from a real PostgreSQL with the schema.
#include "engine_fixture.hpp"

#include "net/http_client.hpp"
#include "overlay/ui_test_helpers.hpp"
#include "support/service_standins.hpp"

using namespace tolvaro;
using namespace tolvaro::testing;

namespace {

constexpr int DAILY_LIMIT = 3;

// The tests share one backend process and its database, but each signs up its own user. The engine
// learns of that user through the session local_server hands out, and rows() reads the result back
// from the backend, not from the engine.
class WordSaving : public EngineTest {
protected:
    static void SetUpTestSuite() { _backend = new BackendStandin({"--daily-capture-limit", std::to_string(DAILY_LIMIT)}); }
    static void TearDownTestSuite() {
        delete _backend;
        _backend = nullptr;
    }

    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(_backend->ok()) << "the backend stand-in did not start: " << _backend->output();
        url = _backend->url();
        key = _backend->anon_key();
        ::setenv("SUPABASE_URL", url.c_str(), 1);
        ::setenv("SUPABASE_ANON_KEY", key.c_str(), 1);
        // A user of each test's own, so that daily limits never carry over.
        static int users = 0;
        std::string error;
        // The counter lives as long as the test process, so the addresses run user1, user2, user3
        // and a sign-up never meets an address already taken in this run.
        auto signed_up = _backend->sign_up("user" + std::to_string(++users) + "@example.com", "pass-1234", &error);
        ASSERT_TRUE(signed_up) << error;
        user = *signed_up;
        token = user.access_token;
        session = user.session;
        signed_in_now(true);
        write_config({{"ocr_languages", "eng"}});
    }

    // Being signed out is still a 200 answer, only with a null token. The body is captured by
    // value because the handler outlives this call.
    void signed_in_now(bool yes) {
        const std::string body = yes ? session.dump() : R"({"access_token":null,"user_id":null})";
        local_server.set_handler([body](const StubRequest&) { return StubResponse::json(200, body); });
    }

    // The card's request; returns the status line once the save has ended.
    QString save(const QString& word) {
        // Emits the overlay's own signal in place of a click on a card. The saving line is
        // expected right after it, with no wait.
        emit app->overlay()->add_to_dictionary(word, "çeviri", "A sentence with " + word + ".", "noun", "İngilizce");
        EXPECT_EQ(status(), "'" + word + "' kaydediliyor…");
        // The wait's result is not checked: after 20 seconds without an end the saving line itself
        // is returned, and the caller's comparison fails showing it.
        qt_wait_until([&] { return !status().endsWith("kaydediliyor…"); }, std::chrono::seconds(20));
        return status();
    }

    // The user's rows as the backend holds them.
    nlohmann::json rows() const {
        return _backend->rows(user, "english,turkish,example,level,category,language,word_type,source");
    }

    // Writes straight to the REST interface with the user's token, past the engine, so that the
    // row exists in the database while the client has not heard of it.
    void insert_elsewhere(const std::string& english) const {
        net::HttpRequest post;
        post.method = "POST";
        post.url = url + "/rest/v1/words";
        post.headers = {{"apikey", key}, {"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
        post.body = nlohmann::json{{"user_id", session["user_id"]}, {"english", english}, {"turkish", "x"}}.dump();
        net::HttpResponse r = net::http_request(post);
        ASSERT_EQ(r.status, 201) << r.body;
    }

    std::string url, key, token;
    nlohmann::json session;
    BackendStandin::User user;

    static inline BackendStandin* _backend = nullptr;
};

}  // namespace

TEST_F(WordSaving, EveryOutcomeBecomesItsStatusLine) {
    app = start_engine();

    // The signed-out try comes first and with the same word: it must leave neither a row nor a
    // memory of banana, or the save after it would not count as new.
    signed_in_now(false);
    EXPECT_EQ(save("banana"), "'banana' kaydedilemedi - önce web panelinde giriş yapmalısın.");

    signed_in_now(true);
    EXPECT_EQ(save("banana"), "'banana' sözlüğe eklendi!");
    EXPECT_EQ(logs->count("Added word to dictionary: banana"), 1);
    // Level and category come from the curated list, the rest from the card.
    nlohmann::json saved = rows();
    ASSERT_EQ(saved.size(), 1u) << saved.dump();
    EXPECT_EQ(saved[0]["english"], "banana");
    EXPECT_EQ(saved[0]["turkish"], "çeviri");
    EXPECT_EQ(saved[0]["example"], "A sentence with banana.");
    EXPECT_EQ(saved[0]["level"], "A1");
    EXPECT_FALSE(saved[0]["category"].get<std::string>().empty());
    EXPECT_EQ(saved[0]["language"], "İngilizce");
    EXPECT_EQ(saved[0]["word_type"], "noun");

    // Known to the client's cache, then known only to the database (409).
    EXPECT_EQ(save("banana"), "'banana' zaten sözlüğünüzde mevcut.");
    insert_elsewhere("cherry");
    EXPECT_EQ(save("cherry"), "'cherry' zaten sözlüğünüzde mevcut.");

    // A word outside the list gets an estimated level and no category.
    EXPECT_EQ(save("zyxwvutsr"), "'zyxwvutsr' sözlüğe eklendi!");
    for (const auto& row : rows()) {
        if (row["english"] != "zyxwvutsr") continue;
        EXPECT_EQ(row["category"], "");
    }
    EXPECT_EQ(save("grape"), "'grape' sözlüğe eklendi!");
    // Three captured saves today (cherry came from elsewhere).
    EXPECT_EQ(save("melon"), "Günlük yakalama limitine ulaştın - yarın devam edebilirsin.");
}

TEST_F(WordSaving, ServerAndNetworkFailuresSaySo) {
    // The engine starts before SUPABASE_URL is changed, so both failures show only if the address
    // is read again for each save.
    app = start_engine();
    StubHttpServer busy([](const StubRequest& r) {
        // Reads succeed with an empty list, so the word counts as new and the failure comes from
        // the write.
        if (r.method == "GET") return StubResponse::json(200, "[]");
        return StubResponse::json(503, R"({"message":"unavailable"})");
    });
    ::setenv("SUPABASE_URL", busy.base_url().c_str(), 1);
    EXPECT_EQ(save("window"), "'window' kaydedilemedi: Sunucu hatası (503)");

    ::setenv("SUPABASE_URL", "http://127.0.0.1:9", 1);
    EXPECT_EQ(save("window"), "'window' kaydedilemedi - internet bağlantını kontrol et.");
    EXPECT_EQ(logs->count("Added word to dictionary"), 0);
}

TEST_F(WordSaving, TwoSavesInFlightBothLandAndTheLastToFinishStays) {
    app = start_engine();
    // Nothing waits between the two signals, so the second save starts while the first may still
    // be running.
    emit app->overlay()->add_to_dictionary("orange", "portakal", "", "noun", "");
    emit app->overlay()->add_to_dictionary("lemon", "limon", "", "noun", "");
    ASSERT_TRUE(qt_wait_until([&] { return rows().size() == 2u && !status().endsWith("kaydediliyor…"); },
                              std::chrono::seconds(20)));
    // Leaves time for a late status change to arrive, so that the line checked next is the one
    // that stays.
    QTest::qWait(200);
    // Either save may finish last, so both lines are right; a leftover saving line is not.
    EXPECT_TRUE(status() == "'orange' sözlüğe eklendi!" || status() == "'lemon' sözlüğe eklendi!")
        << status().toStdString();
    EXPECT_EQ(logs->count("Added word to dictionary: "), 2);
}
