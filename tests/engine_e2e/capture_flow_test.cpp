// A capture as a person makes it: a subtitle on the screen, another program
// focused, Ctrl+Shift+S; then what the panel shows, and that the program
// keeps the keyboard until the user clicks into the panel.
#include "engine_desktop.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>
#include <string>
#include <vector>

using namespace tolvaro::testing;
using ::testing::IsSupersetOf;

namespace {

const std::string PANEL_ARTEFACT = std::string(TOLVARO_E2E_ARTEFACT_DIR) + "/engine-panel.png";

// Real (not synthetic) KeyPress events xev reported for `window`: each
// event's state mask and keysym.
std::vector<std::pair<unsigned long, unsigned long>> key_presses(const std::string& events, const std::string& window) {
    static const std::regex PRESS(R"(KeyPress event, serial \d+, synthetic NO, window (0x[0-9a-f]+),\n[^\n]*\n)"
                                  R"(\s*state (0x[0-9a-f]+), keycode \d+ \(keysym (0x[0-9a-f]+),)");
    std::vector<std::pair<unsigned long, unsigned long>> out;
    for (std::sregex_iterator it(events.begin(), events.end(), PRESS), end; it != end; ++it) {
        if (std::stoul((*it)[1], nullptr, 16) != std::stoul(window)) continue;
        out.emplace_back(std::stoul((*it)[2], nullptr, 16), std::stoul((*it)[3], nullptr, 16));
    }
    return out;
}

}  // namespace

TEST_F(EngineDesktop, HotKeyInAnotherAppCapturesTranslatesAndShowsACardPerWord) {
    std::string panel;
    ChildProcess engine = start_over_subtitle(&panel);
    ASSERT_FALSE(panel.empty());

    EventTester xev(*x);
    ASSERT_TRUE(xev.ok()) << "xev did not show its window";
    ASSERT_TRUE(focus_steadily(xev.window)) << "xev never kept the focus; focused: " << x->focused_window();
    const std::size_t events_before = xev.events().size();
    press_hotkey();

    ASSERT_TRUE(wait_until([&] { return !captured_text(log_of()).empty(); }, STEP_TIMEOUT)) << log_of();
    EXPECT_EQ(captured_text(log_of()), SENTENCE);
    // The sentence, then every word as its card shows it (lower case).
    const std::vector<std::string> expected_texts = {SENTENCE, "the", "quick", "brown", "fox"};
    EXPECT_TRUE(wait_until([&] { return ::testing::Value(translated_texts(), IsSupersetOf(expected_texts)); },
                           STEP_TIMEOUT))
        << ::testing::PrintToString(translated_texts());

    // Observed, not grabbed: the focused program got the keys, s included.
    bool s_reached_xev = false;
    for (auto [state, keysym] : key_presses(xev.events(), xev.window))
        if ((keysym == 0x73 || keysym == 0x53) && (state & 0x5) == 0x5) s_reached_xev = true;
    EXPECT_TRUE(s_reached_xev) << xev.events();

    // What a person sees: the sentence, its translation and four cards.
    std::filesystem::create_directories(TOLVARO_E2E_ARTEFACT_DIR);
    const PanelView view = watch_panel(
        panel,
        [](const PanelView& v) { return card_buttons(v.shot).size() == 4 && v.text.find("TR:") != std::string::npos; },
        PANEL_ARTEFACT);
    const std::string& text = view.text;
    ASSERT_EQ(card_buttons(view.shot).size(), 4u) << "text read:\n" << text;
    EXPECT_EQ(words_of(line_with(text, "EN:")), words_of("EN: " + SENTENCE)) << text;
    // The Turkish lines read with the Turkish data, the English with the English.
    const std::string turkish = read_text(view.shot, true, TURKISH);
    EXPECT_EQ(words_of(line_with(turkish, "TR:")), words_of("TR: " + TRANSLATIONS.at(SENTENCE))) << turkish;
    // The cards in sentence order, each its word, translation and add button.
    const std::vector<std::string> english_lines = lines_after(text, "TR:");
    const std::vector<std::string> turkish_lines = lines_after(turkish, "TR:");
    ASSERT_EQ(english_lines.size(), 12u) << text;
    ASSERT_EQ(turkish_lines.size(), 12u) << turkish;
    std::size_t card = 0;
    for (const char* word : {"the", "quick", "brown", "fox"}) {
        EXPECT_EQ(english_lines[card * 3], word) << text;
        EXPECT_EQ(turkish_lines[card * 3 + 1], TRANSLATIONS.at(word)) << turkish;
        EXPECT_EQ(turkish_lines[card * 3 + 2], "Sözlüğe Ekle") << turkish;
        ++card;
    }
    // One key stroke, one capture.
    EXPECT_EQ(count_of(log_of(), "Captured text: "), 1) << log_of();

    // The result came without taking the keyboard: xev kept the focus, and
    // what is typed after the capture still reaches it.
    std::vector<std::string> focus_seen;
    for (int i = 0; i < 15; ++i) {
        if (const std::string focused = x->focused_window(); focused != xev.window) focus_seen.push_back(focused);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(focus_seen.empty()) << "panel " << panel << ", others focused: " << ::testing::PrintToString(focus_seen);
    const std::size_t events_after = xev.events().size();
    x->xdotool({"key", "--delay", "60", "o", "k", "space"});
    auto typed_reached_xev = [&] {
        std::vector<unsigned long> keysyms;
        for (auto [state, keysym] : key_presses(xev.events().substr(events_after), xev.window)) keysyms.push_back(keysym);
        return keysyms == std::vector<unsigned long>{0x6f, 0x6b, 0x20};
    };
    EXPECT_TRUE(wait_until(typed_reached_xev, STEP_TIMEOUT)) << xev.events().substr(events_after);
    EXPECT_EQ(xev.events().substr(events_before).find("FocusOut"), std::string::npos)
        << xev.events().substr(events_before);

    // A click into the panel (on its title, away from every button) gives it the focus.
    const WindowGeometry g = geometry(panel);
    click_at(g.x + 100, g.y + 30);
    EXPECT_TRUE(wait_until([&] { return x->focused_window() == panel; }, STEP_TIMEOUT))
        << "focused: " << x->focused_window() << ", panel " << panel;
    EXPECT_TRUE(engine.running());
}
