// Saving a word by clicking its card, against the backend stand-in
// (backend/standin/) with a signed-up user and the session on loopback.
#include "engine_desktop.hpp"

#include "net/http_client.hpp"

#include <sstream>

using namespace tolvaro;
using namespace tolvaro::testing;

namespace {

class CardSaving : public EngineDesktop {
protected:
    static void SetUpTestSuite() {
        _dir = make_temp_dir("tolvaro-backend");
        _backend = new ChildProcess({TOLVARO_NODE, std::string(TOLVARO_TEST_SOURCE_DIR) + "/backend/standin/cli.js"},
                                    {}, _dir, _dir + "/standin.out");
        wait_until(
            [&] {
                std::istringstream lines(read_file(_dir + "/standin.out"));
                for (std::string line; std::getline(lines, line);) {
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
    static void TearDownTestSuite() {
        delete _backend;
        _backend = nullptr;
    }

    void SetUp() override {
        EngineDesktop::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(_banner.is_object()) << "the backend stand-in did not start: " << read_file(_dir + "/standin.out");
        supabase_url = _banner["url"];
        supabase_key = _banner["anon_key"];

        static int users = 0;
        const std::string credentials = nlohmann::json{{"email", "card" + std::to_string(++users) + "@example.com"},
                                                       {"password", "pass-1234"}}
                                            .dump();
        net::HttpRequest sign_up;
        sign_up.method = "POST";
        sign_up.url = supabase_url + "/auth/v1/signup";
        sign_up.headers = {{"apikey", supabase_key}, {"Content-Type", "application/json"}};
        sign_up.body = credentials;
        const net::HttpResponse signed_up = net::http_request(sign_up);
        ASSERT_EQ(signed_up.status, 200) << signed_up.body << signed_up.error;
        net::HttpRequest sign_in = sign_up;
        sign_in.url = supabase_url + "/auth/v1/token?grant_type=password";
        const net::HttpResponse signed_in = net::http_request(sign_in);
        ASSERT_EQ(signed_in.status, 200) << signed_in.body << signed_in.error;
        const auto auth = nlohmann::json::parse(signed_in.body);
        token = auth["access_token"];
        // What the local server hands the engine once the web app signed in.
        const std::string session = nlohmann::json{{"access_token", token}, {"user_id", auth["user"]["id"]}}.dump();
        local_server.set_handler([session](const StubRequest&) { return StubResponse::json(200, session); });
    }

    // The user's rows as the backend holds them.
    nlohmann::json rows() const {
        net::HttpRequest get;
        get.url = supabase_url + "/rest/v1/words?select=english,turkish,example,language,source";
        get.headers = {{"apikey", supabase_key}, {"Authorization", "Bearer " + token}};
        return nlohmann::json::parse(net::http_request(get).body, nullptr, false);
    }

    std::string token;

    static inline std::string _dir;
    static inline ChildProcess* _backend = nullptr;
    static inline nlohmann::json _banner;
};

}  // namespace

TEST_F(CardSaving, ClickingACardsButtonSavesItsWordAndSaysSo) {
    std::string panel;
    ChildProcess engine = start_over_subtitle(&panel);
    ASSERT_FALSE(panel.empty());

    // This time the capture comes from the panel's own Ekran Yakala button.
    const cv::Mat idle = screenshot(panel);
    const auto idle_buttons = gold_buttons(idle);
    ASSERT_EQ(idle_buttons.size(), 1u) << "only Ekran Yakala is gold before a capture";
    click_in(panel, idle_buttons[0]);
    PanelView view = watch_panel(panel, [](const PanelView& v) { return card_buttons(v.shot).size() == 4; });
    const auto cards = card_buttons(view.shot);
    ASSERT_EQ(cards.size(), 4u) << view.text << log_of();
    ASSERT_EQ(captured_text(log_of()), SENTENCE);

    // The second card is "quick".
    click_in(panel, cards[1]);
    ASSERT_TRUE(wait_until([&] { return count_of(log_of(), "Added word to dictionary: ") > 0; }, STEP_TIMEOUT))
        << log_of();
    EXPECT_EQ(count_of(log_of(), "Added word to dictionary: quick\n"), 1) << log_of();
    const nlohmann::json saved = rows();
    ASSERT_EQ(saved.size(), 1u) << saved.dump();
    EXPECT_EQ(saved[0]["english"], "quick");
    EXPECT_EQ(saved[0]["turkish"], TRANSLATIONS.at("quick"));
    EXPECT_EQ(saved[0]["example"], SENTENCE);
    EXPECT_EQ(saved[0]["language"], "İngilizce");
    EXPECT_EQ(saved[0]["source"], "capture");

    // The status line says so, and the clicked card's button is no longer an add button.
    view = watch_panel(panel, [](const PanelView& v) { return line_with(v.text, "eklendi") != ""; });
    const std::string status = line_with(view.text, "eklendi");
    // "'quick' sözlüğe eklendi!": tesseract's English reads the quotes and
    // the Turkish letters its own way, the two words as they are.
    ASSERT_FALSE(words_of(status).empty());
    EXPECT_EQ(words_of(status).front(), "quick") << status;
    EXPECT_EQ(words_of(status).back(), "eklendi") << status;
    const auto still_gold = card_buttons(view.shot);
    ASSERT_EQ(still_gold.size(), 3u) << view.text;
    EXPECT_NEAR(still_gold[0].y, cards[0].y, 4);
    EXPECT_NEAR(still_gold[1].y, cards[2].y, 4);
    EXPECT_NEAR(still_gold[2].y, cards[3].y, 4);
    EXPECT_NE(line_with(view.text, "Eklendi"), "") << view.text;
}
