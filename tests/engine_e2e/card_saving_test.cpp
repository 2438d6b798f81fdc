// Saving a word by clicking its card, against the backend stand-in
// (backend/standin/) with a signed-up user and the session on loopback.
#include "engine_desktop.hpp"

#include "support/service_standins.hpp"

using namespace tolvaro;
using namespace tolvaro::testing;

namespace {

class CardSaving : public EngineDesktop {
protected:
    static void SetUpTestSuite() { _backend = new BackendStandin(); }
    static void TearDownTestSuite() {
        delete _backend;
        _backend = nullptr;
    }

    void SetUp() override {
        EngineDesktop::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(_backend->ok()) << "the backend stand-in did not start: " << _backend->output();
        supabase_url = _backend->url();
        supabase_key = _backend->anon_key();
        static int users = 0;
        std::string error;
        auto signed_up = _backend->sign_up("card" + std::to_string(++users) + "@example.com", "pass-1234", &error);
        ASSERT_TRUE(signed_up) << error;
        user = *signed_up;
        // What the local server hands the engine once the web app signed in.
        const std::string session = user.session.dump();
        local_server.set_handler([session](const StubRequest&) { return StubResponse::json(200, session); });
    }

    // The user's rows as the backend holds them.
    nlohmann::json rows() const { return _backend->rows(user, "english,turkish,example,language,source"); }

    BackendStandin::User user;

    static inline BackendStandin* _backend = nullptr;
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
    // "'quick' sözlüğe eklendi!": the English word as the English data reads
    // it, the Turkish ones as the Turkish data does.
    ASSERT_FALSE(words_of(status).empty());
    EXPECT_EQ(words_of(status).front(), "quick") << status;
    const std::string turkish = read_text(view.shot, true, TURKISH);
    EXPECT_NE(line_with(turkish, "sözlüğe eklendi!"), "") << turkish;
    const auto still_gold = card_buttons(view.shot);
    ASSERT_EQ(still_gold.size(), 3u) << view.text;
    EXPECT_NEAR(still_gold[0].y, cards[0].y, 4);
    EXPECT_NEAR(still_gold[1].y, cards[2].y, 4);
    EXPECT_NEAR(still_gold[2].y, cards[3].y, 4);
    EXPECT_NE(line_with(view.text, "Eklendi"), "") << view.text;
}
